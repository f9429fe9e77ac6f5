// The web-socket parser's exclusion merges: propagated exclusion lists laid
// over the account's current ones, so that a propagation changes the entries
// it names and keeps the others.
#include <algorithm>
#include <set>

#include "daemon/remote/settings/SettingsDocument.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "foundation/utils/TextSplit.h"

namespace tarsel::remote {
namespace {

// "<key><state>" for every non-empty key of the list `name` in `entry`.
void appendEntries(const Value& entry, const char* name, std::vector<std::string>& out) {
  const Value* list = entry.get(name);
  if (!list || !list->isDictionary()) return;
  for (const auto& [key, state] : list->dictionary())
    if (!key.empty()) out.push_back(key + (state.asInteger(0) != 0 ? "1" : "0"));
}

// An entry's path or name: the text before its state.
std::string withoutState(const std::string& entry) { return entry.empty() ? entry : entry.substr(0, entry.size() - 1); }

// A folder is written with a "/" before its state; the lists store it without.
std::string withoutFolderMark(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> WebSocketMessageParser::getCurrentPartialExcludePaths() {
  auto store = s_.settingsStore ? s_.settingsStore() : nullptr;
  if (!store) return std::nullopt;
  const auto entry = store->exclusionEntry(id_.profileName, id_.userName);
  if (!entry) return std::nullopt;
  std::vector<std::string> out;
  appendEntries(*entry, "Partial File Exclusion", out);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> WebSocketMessageParser::getCurrentUserSpecifiedFullExcludePaths() {
  auto store = s_.settingsStore ? s_.settingsStore() : nullptr;
  if (!store) return std::nullopt;
  const auto entry = store->exclusionEntry(id_.profileName, id_.userName);
  if (!entry) return std::nullopt;
  std::vector<std::string> out;
  appendEntries(*entry, "User specified Exclusion", out);
  appendEntries(*entry, "User Profile Default Exclusion", out);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> WebSocketMessageParser::mergeCurrentPartialExcludePathsWithPropagatedPaths(
    const Value& propagated) {
  if (!propagated.isString()) return std::nullopt;
  std::string text = propagated.string();
  text.erase(std::remove(text.begin(), text.end(), '\\'), text.end());
  std::vector<std::string> lines = splitText(text, text.find("\r\n") != std::string::npos ? "\r\n" : "\n");
  const auto current = getCurrentPartialExcludePaths();
  if (!current) return joinedLines(lines);
  std::set<std::string> names;
  for (const auto& line : lines)
    if (!line.empty()) names.insert(withoutState(line));
  for (const auto& entry : *current)
    if (!names.count(withoutState(entry))) lines.push_back(entry);
  return joinedLines(lines);
}

std::vector<std::string> WebSocketMessageParser::mergeFullExcludePaths(const std::vector<std::string>& propagated) {
  std::string homes;
  if (auto store = s_.settingsStore ? s_.settingsStore() : nullptr)
    homes = store->homesFolder(id_.profileName, id_.userName).value_or("");
  const auto isDefault = [&](const std::string& path) {
    return SettingsDocument::checkForDefaultExcludeContainsObject(path, homes);
  };
  // A current entry the propagation names gives way to it, whether or not
  // the propagated one marks the path as a folder.
  std::set<std::string> named;
  for (const auto& entry : propagated)
    if (!entry.empty()) named.insert(withoutFolderMark(withoutState(entry)));

  std::vector<std::string> out;
  std::set<std::string> seen;
  const auto add = [&](const std::string& entry) {
    if (seen.insert(entry).second) out.push_back(entry);
  };
  for (const auto& entry : propagated) {
    if (entry.size() < 2) continue;
    const std::string path = withoutState(entry);
    const char state = entry.back();
    if (path.size() > 1 && path.back() == '/') {
      const std::string folder = path.substr(0, path.size() - 1);
      if (!isDefault(folder)) add(folder + state);
    } else if (!isDefault(path)) {
      add(entry);
    }
  }
  if (const auto current = getCurrentUserSpecifiedFullExcludePaths())
    for (const auto& entry : *current)
      if (!named.count(withoutState(entry))) add(entry);
  return out;
}

}  // namespace tarsel::remote
