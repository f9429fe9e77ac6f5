/*
 * Lists, adds and removes autostart entries straight from the desktop entry files, with nothing
 * cached between calls. A listing takes the user's files in name order, then the system entry
 * while it is in force, and turns each Exec value back into a path. Lookup by path and removal by
 * index both work on such a listing, so an index holds only while the files stay unchanged. Adding
 * converts the other way, and the two conversions must stay inverses or an added program would not
 * be found again.
 */
#include "monitor/core/LoginItemRegistry.h"

#include <algorithm>
#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"

namespace tarsel::monitor {

namespace fs = std::filesystem;

namespace {

// Characters that make the Exec argument need quotes.
constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";

// The value of a "key=value" line of the [Desktop Entry] group, unescaped
// ("\s", "\n", "\t", "\r", "\\").
std::string entryValue(const std::string& text, const std::string& key) {
  // Keys count only inside this group, since other groups can hold an Exec of their own. The first
  // match wins, and a missing key reads the same as an empty value.
  bool inGroup = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup || line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string raw = line.substr(key.size() + 1), out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        const char n = raw[++i];
        // Any other escape yields the character after the backslash, which also covers the doubled
        // backslash.
        out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return "";
}

// A missing folder gives an empty list, because the iterator reports through ec. Directory order
// is unspecified, so the sort is what lets two listings agree on an index.
std::vector<std::string> entryFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    // is_regular_file follows links, so links need their own test to be left out.
    if (e.path().extension() == ".desktop" && e.is_regular_file(ec) && !e.is_symlink(ec))
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Works in two layers: argument quoting first, then string escaping. The path /opt/a$b becomes
// "/opt/a\$b" and is written as "/opt/a\\$b"; entryValue undoes the second layer and programOfExec
// the first.
std::string LoginItemRegistry::execValue(const std::string& path) {
  if (path.empty() || path[0] != '/') return "";
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return "";  // a line break would end the entry's line
  std::string arg;
  if (path.find_first_of(kReserved) == std::string::npos) {
    arg = path;
  } else {
    arg = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += "\"";
  }
  // The entry's own escaping of a string value, then "%" of the field codes.
  std::string value;
  for (char c : arg) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

// Expects a value that entryValue has already unescaped. Arguments after the program are dropped:
// /usr/bin/x --tray gives /usr/bin/x.
std::string LoginItemRegistry::programOfExec(const std::string& exec) {
  std::string out;
  std::size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  if (i < exec.size() && exec[i] == '"') {
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out += exec[i];
    }
  } else {
    for (; i < exec.size() && exec[i] != ' '; ++i) out += exec[i];
  }
  // "%%" stands for "%".
  std::string result;
  // Skipping the second sign of a pair turns %%%% into %%, while a single % stays.
  for (std::size_t k = 0; k < out.size(); ++k) {
    result += out[k];
    if (out[k] == '%' && k + 1 < out.size() && out[k + 1] == '%') ++k;
  }
  return result;
}

std::string LoginItemRegistry::systemEntryInForce() const {
  if (systemFolder_.empty()) return "";
  std::error_code ec;
  // Anything at the user's path displaces the system entry, even a link that entryFiles leaves out
  // or an entry with Hidden=true.
  if (fs::symlink_status(entryPath(), ec).type() != fs::file_type::not_found) return "";
  const std::string system = systemFolder_ + "/" + entryName_;
  return fs::is_regular_file(fs::symlink_status(system, ec)) ? system : "";
}

Value LoginItemRegistry::allLoginItems() const {
  Value items = Value::makeArray();
  std::vector<std::string> files = entryFiles(folder_);
  if (std::string system = systemEntryInForce(); !system.empty()) files.push_back(std::move(system));
  for (const auto& file : files) {
    auto text = readWholeFile(file, 1u << 20);
    if (!text) continue;
    const std::string hidden = entryValue(*text, "Hidden");
    // Skipped files leave no gap: an index counts listed items, not files.
    if (hidden == "true") continue;  // a removed entry
    items.push(Value::makeDictionary({{"URL", Value(programOfExec(entryValue(*text, "Exec")))},
                                      {"Hidden", Value(false)},
                                      {"File", Value(file)}}));
  }
  return items;
}

bool LoginItemRegistry::addLoginItemWithPath(const std::string& path, bool hideIt) const {
  (void)hideIt;  // no "Hidden" key: it would mean the entry is removed
  const std::string exec = execValue(path);
  if (exec.empty()) return false;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + MVLocalizedString("ApplicationFullName") +
                           " Monitor\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return static_cast<bool>(writeFileAtomically(entryPath(), text, 0644));
}

int LoginItemRegistry::indexForLoginItemWithPath(const std::string& path) const {
  const Value items = allLoginItems();
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items.at(i).stringFor("URL") == path) return static_cast<int>(i);
  return -1;
}

bool LoginItemRegistry::removeLoginItemAtIndex(int index) const {
  const Value items = allLoginItems();
  if (index < 0 || static_cast<std::size_t>(index) >= items.size()) return false;
  const std::string file = items.at(static_cast<std::size_t>(index)).stringFor("File");
  // The user's own entry is included because deleting it would bring a system entry of the same
  // name back into force.
  if (!systemFolder_.empty() && (file == entryPath() || file == systemFolder_ + "/" + entryName_)) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(systemFolder_ + "/" + entryName_, ec))) {
      // The system's entry would start the monitor again: the user's entry hides it.
      fs::create_directories(folder_, ec);
      const std::string text = "[Desktop Entry]\nType=Application\nName=" + MVLocalizedString("ApplicationFullName") +
                               " Monitor\nHidden=true\n";
      return static_cast<bool>(writeFileAtomically(entryPath(), text, 0644));
    }
  }
  std::error_code ec;
  // Without a system entry to mask, deleting is enough; the result is false when the file is
  // already gone.
  return fs::remove(file, ec);
}

// Removes the first match only, and reads the entries twice: once to find the index, once to
// resolve it.
bool LoginItemRegistry::removeLoginItemWithPath(const std::string& path) const {
  const int index = indexForLoginItemWithPath(path);
  return index >= 0 && removeLoginItemAtIndex(index);
}

}  // namespace tarsel::monitor
