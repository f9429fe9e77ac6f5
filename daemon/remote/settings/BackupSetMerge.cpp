/*
 * Works out what a backup set and its size lists become when a propagated or replaced list of
 * paths arrives, without reading or writing a file itself. decodePathList turns the received text
 * into a map of path to state, the caller resolves those paths (macroDefinedForPath handles the
 * ones with a colon), and addToBackupset folds them into the existing set. resetSizes and
 * replacementSizes then give size lists that match the new set. No state is kept between calls, so
 * reading, locking and storing are the caller's.
 */
#include "daemon/remote/settings/BackupSetMerge.h"

#include <algorithm>
#include <set>

#include "foundation/paths/StandardizePath.h"

namespace tarsel::remote::BackupSetMerge {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void erase(std::vector<std::string>& v, const std::string& path) {
  v.erase(std::remove(v.begin(), v.end(), path), v.end());
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text, as when a line break is added behind \1, is not matched again.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::vector<std::string> isPathParentOfAnyPaths(const std::string& prefix, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (startsWith(p, prefix)) out.push_back(p);
  return out;
}

std::optional<std::string> isPathChildOfAnyPaths(const std::string& path, const std::vector<std::string>& paths) {
  for (const auto& e : paths)
    if (startsWith(path, standardizePath(e) + "/")) return e;
  return std::nullopt;
}

std::vector<std::string> addToBackupset(const std::map<std::string, std::int64_t>& entries,
                                        const std::vector<std::string>& existing, const FolderTest& isFolder) {
  std::vector<std::string> result = existing;
  for (const auto& [path, state] : entries) {
    // Membership is tested in the set as it was, not in result. With /a/b in the set and both /a
    // and /a/b listed with state 1, the folder /a takes /a/b out, and /a/b is not put back at its
    // turn.
    if (std::find(existing.begin(), existing.end(), path) != existing.end()) {
      if (state == 0) erase(result, path);
      continue;
    }
    if (state == 0) {
      erase(result, path);
      continue;
    }
    if (isFolder && isFolder(path)) {
      // The closing slash keeps /a from claiming /ab. With /a/b and /c in the set, adding the
      // folder /a gives /c, /a.
      const auto inside = isPathParentOfAnyPaths(standardizePath(path) + "/", result);
      if (!inside.empty()) {
        for (const auto& i : inside) erase(result, i);
        result.push_back(path);
      } else if (!isPathChildOfAnyPaths(path, result)) {
        result.push_back(path);
      }
      continue;
    }
    // A folder sorts before the paths inside it, so one added earlier from this same list is
    // already in result and covers this path.
    if (!isPathChildOfAnyPaths(path, result)) result.push_back(path);
  }
  std::set<std::string> seen;
  std::vector<std::string> unique;
  for (auto& p : result)
    if (seen.insert(p).second) unique.push_back(std::move(p));
  return unique;
}

std::map<std::string, std::int64_t> decodePathList(const std::string& received, bool administrator) {
  std::string text;
  text.reserve(received.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i] == '\\' && i + 1 < received.size() && received[i + 1] == '\\') {
      text += '\\';
      ++i;
    } else if (received[i] == '\\' && i + 1 < received.size() && received[i + 1] == 'n') {
      text += '\n';
      ++i;
    } else {
      text += received[i];
    }
  }
  if (administrator) {
    replaceAll(text, "\\1 ", "\\1");
    replaceAll(text, "\\0 ", "\\0");
    // Without line breaks one is put behind each pair: A\1B\0 is read as A with state 1 and B with
    // state 0.
    if (text.find('\n') == std::string::npos) {
      replaceAll(text, "\\1", "\\1\n");
      replaceAll(text, "\\0", "\\0\n");
    }
  }
  std::map<std::string, std::int64_t> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    const char state = line.back();
    const std::size_t slash = line.find('\\');
    const std::string path = slash == std::string::npos ? line.substr(0, line.size() - 1) : line.substr(0, slash);
    out[path] = state >= '0' && state <= '9' ? state - '0' : 0;
  }
  return out;
}

Value resetSizes(const std::vector<std::string>& set) {
  Value sizes = Value::makeDictionary();
  for (const auto& path : set) sizes.set(path, Value("--"));
  return sizes;
}

ReplacedSizes replacementSizes(const std::vector<std::string>& set, const Value& known, const Value& first,
                               const Value& second) {
  ReplacedSizes out{Value::makeDictionary(), second.isDictionary() ? second : Value::makeDictionary(), false};
  for (const auto& path : set) {
    const Value* size = first.get(path);
    // Set A, B with A known at 5 MB and a second list of A and C gives A at 5 MB and B at "--" in
    // both lists; C leaves the second.
    if (known.contains(path) && size) {
      out.first.set(path, *size);
      continue;
    }
    out.first.set(path, Value("--"));
    out.second.set(path, Value("--"));
    out.added = true;
  }
  // Collected first, because erasing while walking the dictionary would disturb the walk.
  std::vector<std::string> gone;
  for (const auto& [path, size] : out.second.dictionary())
    if (std::find(set.begin(), set.end(), path) == set.end()) gone.push_back(path);
  for (const auto& path : gone) out.second.erase(path);
  return out;
}

std::string macroDefinedForPath(const std::string& path, const std::string& home) {
  const std::size_t from = !path.empty() && path[0] == '/' ? 1 : 0;
  const std::size_t end = path.find('/', from);
  const std::string first = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
  if (first.find(':') == std::string::npos) return path;
  std::string out = path;
  // With home /Users/u, ":Docs:/a" becomes /Users/u/Docs/a; leading slashes go so that the join
  // has just one.
  out.erase(std::remove(out.begin(), out.end(), ':'), out.end());
  while (!out.empty() && out[0] == '/') out.erase(0, 1);
  return home + "/" + out;
}

bool isPartOfDefaultBackupSet(const std::string& setName, const std::string& path) {
  static const std::vector<std::string> kOnline{"Desktop", "Documents", "Pictures", "Library", "Library/Mail", "Music"};
  static const std::vector<std::string> kLocal{"Desktop", "Documents", "Pictures", "Music", "Library"};
  const auto* names = setName == "defaultbackupset" ? &kOnline : setName == "localbackupset" ? &kLocal : nullptr;
  return names && std::find(names->begin(), names->end(), path) != names->end();
}

}  // namespace tarsel::remote::BackupSetMerge
