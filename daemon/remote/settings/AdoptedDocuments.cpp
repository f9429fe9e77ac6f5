/*
 * Turns documents pulled from another computer of the account into changes to one profile's
 * stores. The text goes through static functions that touch no object state, and the result is
 * handed to the settings store, which is fetched and checked for null on each use. For backup sets
 * and exclusions the local side is read first and a failed read ends the work, because a merge
 * without it would store a result that lacks the local entries. Store failures are traced rather
 * than thrown, and the desktop notice for settings goes out only after the store accepted them.
 */
#include "daemon/remote/settings/AdoptedDocuments.h"

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>

#include "daemon/remote/settings/SettingsDocument.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/socket/FrameReader.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/TextSplit.h"

namespace tarsel::remote {

namespace {

// Resumes the search after the inserted text, so a `to` that contains `from` cannot loop. An empty
// `from` matches at every position, hence the early return; cleanPath relies on it for paths that
// start with "/".
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The raw value of attribute `name` (first match, case ignored). The pattern
// runs on a capped text only.
std::optional<std::string> rawAttribute(const std::string& text, const char* name) {
  if (text.size() > AdoptedDocuments::kMaxDocumentBytes) return std::nullopt;
  // At least one character must stand between the quotes, so an empty attribute counts as absent.
  // The name goes into the pattern unescaped and must hold no regex special characters.
  const std::regex pattern(std::string(name) + "\\s?=\"[^\"]+\"", std::regex::icase);
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  const std::string found = match.str();
  const std::size_t open = found.find("=\"");
  // For lst_fullexclude="a" the match is 19 long and `open` is 15, so the value starts at 17 and
  // has 19 - 15 - 3 = 1 character; the 3 are the "=" and both quotes.
  return found.substr(open + 2, found.size() - open - 3);
}

// "<path>[/]<state>": the path less a folder's "/".
std::string bodyOf(const std::string& line) {
  // The last character is the state: "/a/b/1" becomes "/a/b/" and then "/a/b". The size test keeps
  // the root, so "/1" gives "/".
  std::string body = line.substr(0, line.size() - 1);
  if (body.size() > 1 && body.back() == '/') body.pop_back();
  return body;
}

}  // namespace

AdoptedDocuments::AdoptedDocuments(Services services, std::string userName, std::string profileName)
    : s_(std::move(services)), user_(std::move(userName)), profile_(std::move(profileName)) {
  // Only the getter is checked here; the store it returns may still be null, so each method that
  // uses it tests again.
  if (!s_.settingsStore) throw std::invalid_argument("AdoptedDocuments needs the settings store");
}

void AdoptedDocuments::trace(const std::string& line) const {
  remoteTrace(line + " \t\t\tUser: " + user_ + " Profile: " + profile_);
}

// ---------------------------------------------------------------- backup sets

std::optional<std::string> AdoptedDocuments::decompressedStringFromString(const std::string& text) {
  if (text.empty() || text.size() > kMaxDocumentBytes) return std::nullopt;
  auto out = MVUtility::decompressedStringFromString(text, kMaxInflatedBytes);
  // An empty result counts as a failure, and none makes pulledPaths read the text as the full
  // form.
  if (!out || out->empty()) return std::nullopt;
  return out;
}

// "C:/Users/a" has its first "/" at 2, so "C:" is taken out and "/Users/a" is standardised. A
// short-form path without "/" comes back as it is and is later dropped by updateBackupset as not
// absolute.
std::string AdoptedDocuments::cleanPath(const std::string& path, bool shortForm) {
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos) return shortForm ? path : standardizePath(path);
  std::string out = path;
  replaceAll(out, path.substr(0, slash), "");
  replaceAll(out, "\\", "");
  return standardizePath(out);
}

// The form is found by trying: text that inflates is the short form, anything else is read as
// lines. Once inflated, a text that nests too deeply or is no JSON array gives an empty list and
// does not fall back to lines.
std::vector<std::string> AdoptedDocuments::pulledPaths(const std::string& text) {
  std::vector<std::string> out;
  if (auto inflated = decompressedStringFromString(text)) {
    // The short form: a JSON array of {"path"}, parsed with a nesting limit.
    if (FrameReader::nestsDeeperThan(*inflated)) return out;
    auto parsed = Value::fromJson(*inflated);
    if (!parsed || !parsed->isArray()) return out;
    for (const Value& entry : parsed->array()) {
      if (!entry.isDictionary()) continue;
      const std::string path = entry.stringFor("path");
      if (!path.empty()) out.push_back(cleanPath(path, true));
    }
    return out;
  }
  if (text.size() > kMaxDocumentBytes) return out;
  std::string full = text;
  // Takes out doubled backslashes before the split; cleanPath removes single ones, but only from
  // lines that contain a "/".
  replaceAll(full, "\\\\", "");
  for (const auto& line : splitText(full, "\r\n"))
    if (!line.empty()) out.push_back(cleanPath(line, false));
  return out;
}

// Reduces both lists to the outermost entries it finds. With current "/a/b" and pulled "/a" and
// "/ab", the result is "/a" and "/ab". The std::set sorts the result and drops duplicates.
std::vector<std::string> AdoptedDocuments::filterBackupset(const std::vector<std::string>& current,
                                                           const std::vector<std::string>& pulled,
                                                           const std::function<bool(const std::string&)>& onVolume) {
  std::vector<std::string> candidates = current;
  candidates.insert(candidates.end(), pulled.begin(), pulled.end());
  std::set<std::string> result;
  const bool whole = std::find(candidates.begin(), candidates.end(), "/") != candidates.end();
  if (whole) result.insert("/");
  for (const auto& candidate : candidates) {
    if (candidate.empty() || candidate == "/") continue;
    // "/" already covers what lies on the startup volume, so beside it only entries on other
    // volumes stay; without a callback none do.
    if (whole && !(onVolume && onVolume(candidate))) continue;
    std::string kept = candidate;
    for (const auto& outer : candidates) {
      if (outer.empty() || outer == "/" || outer == candidate) continue;
      // The added "/" makes this a test on whole components: "/a/b" lies inside "/a", but "/ab"
      // does not.
      if (candidate.compare(0, outer.size() + 1, outer + "/") == 0) {
        kept = outer;
        break;
      }
    }
    result.insert(kept);
  }
  return {result.begin(), result.end()};
}

bool AdoptedDocuments::updateBackupset(const std::vector<std::string>& pulled, const std::string& type) const {
  auto store = s_.settingsStore();
  if (!store) {
    trace("Adopted " + type + " dropped: no settings store");
    return false;
  }
  // None means the read failed and must stop here, since the merged result is stored as the set;
  // an empty text is a valid empty set and goes on.
  const auto text = store->getBackupsetChanges(type, profile_, user_);
  if (!text) {
    trace("Adopted " + type + " not applied: the current set cannot be read");
    return false;
  }
  std::vector<std::string> current;
  for (const auto& line : splitText(*text, "\r\n")) {
    if (line.empty()) continue;
    // Without the trailing "/", the entries "/a/" and "/a" count as one and the containment test
    // in filterBackupset works; "/" itself is kept.
    current.push_back(line.size() > 1 && line.back() == '/' ? line.substr(0, line.size() - 1) : line);
  }
  // Only absolute paths reach a set; anything else is dropped here, so one
  // odd line cannot refuse the whole set.
  std::vector<std::string> absolute;
  for (const auto& path : pulled) {
    if (!path.empty() && path.front() == '/') absolute.push_back(path);
    else trace("Adopted " + type + ": path left out (not absolute): " + path);
  }
  const MountTable* mounts = s_.mounts;
  const auto onVolume = [mounts](const std::string& path) {
    if (!mounts) return false;
    // Only paths strictly inside a mount root count: for the root "/mnt/x", "/mnt/x/b" does, while
    // "/mnt/x" and "/mnt/x/" do not.
    for (const auto& root : mounts->mountRoots())
      if (!root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size() + 1, root + "/") == 0)
        return true;
    return false;
  };
  const auto merged = filterBackupset(current, absolute, onVolume);
  const Status stored = store->updateBackupset(merged, type, profile_, user_);
  if (!stored.isOk()) {
    trace("Adopted " + type + " not applied: " + stored.message());
    return false;
  }
  return true;
}

// The result can be ignored because updateBackupset traces its failures. Text that yields no paths
// still stores the current set again, merged with nothing.
void AdoptedDocuments::backupsetChanged(const std::string& text, const std::string& type) const {
  (void)updateBackupset(pulledPaths(text), type);
}

// ---------------------------------------------------------------- settings

std::optional<std::string> AdoptedDocuments::getContentFullExclude(const std::string& text) {
  return rawAttribute(text, "lst_fullexclude");
}

// Each line gets its CR LF in front so that the result can be appended straight to the local
// partial text, which settingsChanged does.
std::string AdoptedDocuments::getContent(const std::string& text) {
  const auto value = rawAttribute(text, "lst_partexclude");
  if (!value) return "";
  std::string out;
  for (const auto& line : splitText(*value, "\r\n"))
    if (!line.empty()) out += "\r\n" + line;
  return out;
}

// An empty value and "0" both mean no exclusions. Without `isDefault` every line long enough is
// kept.
std::string AdoptedDocuments::keptFullExclusions(const std::string& value,
                                                 const std::function<bool(const std::string&)>& isDefault) {
  if (value.empty() || value == "0") return "";
  std::string out;
  for (const auto& line : splitText(value, "\r\n")) {
    // A line needs a path and a state character, so a shorter one cannot name anything.
    if (line.size() < 2) continue;
    if (isDefault && isDefault(bodyOf(line))) continue;
    out += line + "\r\n";
  }
  return out;
}

void AdoptedDocuments::settingsChanged(const std::string& text) const {
  if (text.size() > kMaxDocumentBytes) {
    trace("Adopted settings dropped: too large");
    return;
  }
  auto store = s_.settingsStore();
  if (!store) {
    trace("Adopted settings dropped: no settings store");
    return;
  }
  // The parse result is ignored on purpose of the check below: a first element that was read is
  // enough, unlike in scheduleItems, where a piece must parse whole.
  MVXMLParserController parser(text);
  (void)parser.parseXML();
  if (parser.iTemArray().empty() || !parser.iTemArray().front().isDictionary()) {
    trace("Adopted settings dropped: no element");
    return;
  }
  const Value element = parser.iTemArray().front();
  Value settings = element;
  // This computer keeps its own nickname.
  settings.erase("txt_mpc");
  // Removed here and set again below only if the document carried the field, so the other
  // computer's raw value never reaches the store.
  settings.erase("lst_partexclude");
  const auto local = store->localExclusionTexts(profile_, user_);
  if (!local) {
    trace("Adopted settings not applied: the local exclusions cannot be read");
    return;
  }
  // The pulled lines come from the raw text, not from the element, because XML attribute
  // normalisation turns literal line breaks into spaces and would join the lines.
  if (element.contains("lst_partexclude")) settings.set("lst_partexclude", local->partial + getContent(text));
  std::string full;
  if (element.contains("lst_fullexclude")) full = getContentFullExclude(text).value_or("");
  const std::string homes = store->homesFolder(profile_, user_).value_or("");
  std::string list = keptFullExclusions(full, [&homes](const std::string& path) {
    return SettingsDocument::checkForDefaultExcludeContainsObject(path, homes);
  });
  // Each kept line ends in CR LF, so the defaults start on a line of their own. The field is set
  // even when the document has none, and then holds the defaults alone.
  list += local->profileDefaults;
  settings.set("lst_fullexclude", list);
  const Status applied = store->updateSettingsInClient(profile_, user_, settings);
  if (!applied.isOk()) {
    trace("Adopted settings not applied: " + applied.message());
    return;
  }
  if (s_.monitors)
    s_.monitors->toClientOfProfile(
        Value::makeDictionary({{"type", "RemoteManage"},
                               {"data", Value::makeDictionary({{"ChannelType", "Settings"},
                                                               {"profile", profile_},
                                                               {"UserName", user_}})}}),
        100, profile_, user_);
}

// ---------------------------------------------------------------- schedule

std::vector<Value> AdoptedDocuments::scheduleItems(const std::string& text, const std::string& profile) {
  std::vector<Value> out;
  if (text.size() > kMaxDocumentBytes) return out;
  // The split takes the "<item " marker away, so it is put back before each piece is parsed.
  for (const auto& piece : splitText(text, "<item ")) {
    if (piece.empty()) continue;
    // A piece that does not parse whole yields no element.
    MVXMLParserController parser("<item " + piece);
    if (!parser.parseXML() || parser.iTemArray().empty() || !parser.iTemArray().front().isDictionary()) continue;
    Value item = parser.iTemArray().front();
    bool otherOnline = false;
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"desknoti", "desknoti_mac"},
                                   std::pair<const char*, const char*>{"misssch", "misssch_mac"}}) {
      // The value is copied before the erase, because `v` points into `item`. Either of the two
      // fields is enough to mark the other computer's online item.
      if (const Value* v = item.get(from)) {
        const Value moved = *v;
        item.erase(from);
        item.set(to, moved);
        otherOnline = true;
      }
    }
    if (otherOnline) {
      item.set("bksetname", "Default BackupSet_" + profile);
      out.push_back(item);
      item.set("bksetname", "LocalBackupSet_" + profile);
      out.push_back(item);
    } else {
      const std::string name = item.stringFor("bksetname");
      // Keeps the name up to its first "_": "LocalBackupSet_home" becomes "LocalBackupSet_work"
      // for the profile "work". Without a "_" the whole name is kept and the profile appended.
      item.set("bksetname", name.substr(0, name.find('_')) + "_" + profile);
      out.push_back(item);
    }
  }
  return out;
}

void AdoptedDocuments::schedulerChanged(const std::string& text) const {
  auto store = s_.settingsStore();
  if (!store) {
    trace("Adopted schedule dropped: no settings store");
    return;
  }
  // Items are saved one by one, so a failure is traced and the remaining items are still tried.
  for (const Value& item : scheduleItems(text, profile_)) {
    const Status saved = store->updateSchedulerDetailsInClient(profile_, user_, Value::makeArray({item}));
    if (!saved.isOk()) trace("Adopted schedule item not saved: " + saved.message());
  }
}

}  // namespace tarsel::remote
