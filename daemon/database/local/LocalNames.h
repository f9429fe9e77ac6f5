#pragma once
// Stored-name forms of the local file databases and the byte ranges that
// select a folder subtree.
//
// A folder row's NAME is its path with a trailing slash between single quotes
// ('/a/b/', the root '/'); a file row's NAME is its last path component between
// single quotes ('c.txt'). NAME compares byte for byte, so the rows of a folder
// and everything below it are exactly the names in [low, high) of
// subtreeRange(): "'/a/b/" <= NAME < "'/a/b0" ('0' follows '/'). "%", "_" and
// letter case in a path have no special meaning, and /a never reaches /ab.
//
// Pure functions on texts; safe from any thread.

#include <string>
#include <string_view>

namespace tarsel::ldb {

// The text less its trailing slashes (the root "/" stays "/"; "" stays "").
std::string withoutTrailingSlash(std::string_view path);
// The parent folder of a path: "/a/b/c.txt" -> "/a/b", "/a/b/" -> "/a",
// "/a" -> "/", "a" -> "".
std::string parentPath(std::string_view path);
// The last component: "/a/b/c.txt" -> "c.txt", "/a/b/" -> "b", "/" -> "/".
std::string lastComponent(std::string_view path);
// "'/a/b/'" of "/a/b" or "/a/b/"; "'/'" for "/" and "".
std::string folderName(std::string_view folderPath);
// "'c.txt'".
std::string fileName(std::string_view name);
// The text without its first and last character (the quotes of a stored name).
std::string unquoted(std::string_view storedName);

struct NameRange {
  std::string low;   // inclusive
  std::string high;  // exclusive
};
// Folder rows of the folder and of everything below it ("" and "/": all rows).
NameRange subtreeRange(std::string_view folderPath);

// A LIKE pattern (ESCAPE '\') matching any text that contains `key` as typed:
// "%", "_" and "\" in the key match only themselves.
std::string likeContains(std::string_view key);

// Whether a folder NAME inside `range` names a direct child of the range's
// folder ('/a/x/' under '/a/', not '/a/x/y/').
bool isDirectChildName(std::string_view name, const NameRange& range);

}  // namespace tarsel::ldb
