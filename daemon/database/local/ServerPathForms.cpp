/*
 * Converts paths between the slash form and a stored form with backslashes and doubled quotes, and
 * puts machine or disk prefixes in front of them. The functions are pure string work without
 * shared state. storedForm does the encoding that the wrapper and manager variants build on, and
 * macPath undoes it. The variants differ in what a missing path yields and in when a prefix is
 * added.
 */
#include "daemon/database/local/ServerPathForms.h"

#include <vector>

namespace tarsel::pathforms {

namespace {

// Scans once from left to right and resumes after each match, so inserted text is not matched
// again and "'" can become "''". An empty search text would match forever without advancing, hence
// the early return.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size())
    out.append(text, pos, hit - pos).append(to);
  out.append(text, pos, std::string::npos);
  return out;
}

bool beginsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Joins with one slash whatever the two sides bring: "a/" and "//b" give "/a/b". folderConcat adds
// none between them, so "a" and "b" give "/ab".
std::string folderJoin(const std::string& name, const std::string& path) {
  if (name.empty()) return "/" + path;
  std::string head = name;
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  std::size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  const std::string tail = path.substr(start);
  if (tail.empty()) return "/" + head;
  return "/" + head + (head == "/" ? "" : "/") + tail;
}

std::string folderConcat(const std::string& name, const std::string& path) { return "/" + name + path; }

std::string backslashRule(const std::string& text) { return replaceAll(text, "\\", "!%"); }

// Prepends one backslash to the converted path, so "/a/it's" becomes "\\a\it''s". With trim, three
// leading backslashes, as "//a" yields, are cut to two.
std::string storedForm(const std::string& path, bool applyBackslashRule, bool trim) {
  // Must run before slashes become backslashes, or those would be turned into "!%" too.
  std::string s = applyBackslashRule ? backslashRule(path) : path;
  s = replaceAll(s, "/", "\\");
  s = replaceAll(s, "'", "''");
  s = "\\" + s;
  if (trim && beginsWith(s, "\\\\\\")) s.erase(0, 1);
  return s;
}

// Reverses storedForm, dropping the one character it prepended. "!%" is restored last, so that the
// backslashes it brings back are not turned into slashes.
std::string macPath(const std::string& stored, bool applyBackslashRule) {
  if (stored.empty()) return "";
  std::string s = replaceAll(stored, "\\", "/");
  s = replaceAll(s, "''", "'");
  if (applyBackslashRule) s = replaceAll(s, "!%", "\\");
  return s.substr(1);
}

// Drops the first two components, the leading slash being one: "/a/b/c" gives "/b/c", but "a/b/c"
// gives "/c". With nothing left the result is "/".
std::string removeLevel(const std::string& path) {
  // Components as the platform splits paths: a leading "/" is one of its own.
  std::vector<std::string> parts;
  if (!path.empty() && path[0] == '/') parts.push_back("/");
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  std::string out;
  for (std::size_t i = 2; i < parts.size(); ++i) out += (i == 2 ? "" : "/") + parts[i];
  return "/" + out;
}

std::string dataBaseWrapperStoredForm(const std::optional<std::string>& path) {
  if (!path) return "";
  return storedForm(*path, false, false);
}

// Drops two leading characters, so "\\a\b" gives "a/b". Doubled quotes stay doubled, unlike in
// macPath.
std::string dataBaseWrapperMacPath(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return "";
  const std::string s = replaceAll(*stored, "\\", "/");
  if (s.size() < 3) return "";
  return s.substr(2);
}

std::string dbManagerStoredForm(const std::optional<std::string>& path, bool forBackup,
                                const std::optional<std::string>& mpcName, bool isVexloUser) {
  if (!path) {
    if (!mpcName || mpcName->empty()) return "";
    return storedForm(*mpcName, isVexloUser, false);
  }
  std::string p = *path;
  if (forBackup && mpcName && !beginsWith(p, *mpcName)) p = *mpcName + p;
  return storedForm(p, isVexloUser, false);
}

// Keeps slashes when a path is given. For a local backup with mpcName "pc", "/pc/a" stays, while
// "pc/a" and "/a" both become "/pc/a".
std::string driveForm(const std::optional<std::string>& path, bool forLocalBackup, const std::string& mpcName,
                      bool isDedupServer, const std::string& serverRoot) {
  if (!path) return storedForm("/" + mpcName, false, false);
  if (!forLocalBackup) return *path;
  if (isDedupServer) return "/" + serverRoot + *path;
  const std::string folder = "/" + mpcName;
  if (beginsWith(*path, folder)) return *path;
  if (beginsWith(*path, mpcName)) return "/" + *path;
  return folder + *path;
}

std::string localManagerDriveForm(const std::optional<std::string>& path, bool forBackup, bool isDedupServer,
                                  const std::string& diskId, const std::optional<std::string>& mpcName) {
  if (!path) {
    if (!mpcName || mpcName->empty()) return "";
    return storedForm(*mpcName, false, false);
  }
  if (!forBackup) return *path;
  if (isDedupServer) return "/" + diskId + *path;
  // mpcName carries its own leading slash here, unlike in driveForm. The empty test must precede
  // substr(1), which throws on an empty string.
  if (!mpcName || mpcName->empty() || beginsWith(*path, *mpcName)) return *path;
  if (beginsWith(*path, mpcName->substr(1))) return "/" + *path;
  return *mpcName + *path;
}

std::string wifiDriveForm(const std::optional<std::string>& path, const std::string& mpcName) {
  if (!path) return storedForm("/" + mpcName, false, false);
  return *path;
}

}  // namespace tarsel::pathforms
