#pragma once
// BackupSetMerge: how a list of paths to add to or remove from a backup set
// (from account or administrator propagation) changes the set.
//
// Entries are taken in ascending order of their paths. A path already in the
// set stays unless its state is 0 (then it goes). A new folder replaces the
// set's entries inside it, or is left out when an entry of the set already
// holds it; a new file (or a path that does not exist) is added unless an
// entry holds it. A new path with state 0 only undoes an earlier entry's add.
// The result holds no duplicates; its order is not kept.
//
// Paths are data: the folder test is the caller's, run with the profile
// user's rights.
//
// Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel::remote::BackupSetMerge {

using FolderTest = std::function<bool(const std::string& path)>;

// `entries`: path -> state (0 remove, any other value add).
std::vector<std::string> addToBackupset(const std::map<std::string, std::int64_t>& entries,
                                        const std::vector<std::string>& existing, const FolderTest& isFolder);

// The entries of `paths` that begin with `prefix` (the caller ends it with "/").
std::vector<std::string> isPathParentOfAnyPaths(const std::string& prefix, const std::vector<std::string>& paths);
// The first entry E of `paths` such that `path` begins with E (standardised) and "/".
std::optional<std::string> isPathChildOfAnyPaths(const std::string& path, const std::vector<std::string>& paths);

// A path whose first component holds a colon is a path of the home: every
// colon is taken out and the rest joined to `home`; any other path is
// returned as it is.
std::string macroDefinedForPath(const std::string& path, const std::string& home);
// Whether `path` (relative) is one of the home folders a set
// ("defaultbackupset", "localbackupset") holds by default.
bool isPartOfDefaultBackupSet(const std::string& setName, const std::string& path);

// The path list text of a propagation as path -> state (later lines win):
// "\\\\" becomes "\\" and "\\n" a line break; each non-empty line ends with its
// state digit; the path is the part before the first backslash, or the line
// less its last character. `administrator` also reads the administrator's
// forms ("\\1 " and "\\0 ", and pairs without line breaks).
std::map<std::string, std::int64_t> decodePathList(const std::string& text, bool administrator);

// ---- size bookkeeping (the local set, and the online set of accounts that
// are not de-duplicating): size lists map each path to its size text, "--"
// while not yet calculated.

// After an add-or-remove list: every path of the set at "--".
Value resetSizes(const std::vector<std::string>& set);

// After a whole-set replacement: a path `known` holds (the first list as it
// was before) keeps its size of `first`; each new path gets "--" in both
// lists; the first list holds only the set's paths, and the second loses
// the paths the set no longer holds. `added` tells whether a new path came
// (the size calculators are then asked to run).
struct ReplacedSizes {
  Value first;
  Value second;
  bool added = false;
};
ReplacedSizes replacementSizes(const std::vector<std::string>& set, const Value& known, const Value& first,
                               const Value& second);

}  // namespace tarsel::remote::BackupSetMerge
