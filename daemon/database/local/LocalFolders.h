#pragma once
// File-system steps of the local file databases. The folders live on backup
// drives and in users' folders, which their users control: nothing here
// follows a symbolic link, folders are made 0755 and files 0644.
//
// Thread-safe (no state).

#include <optional>
#include <string>

namespace tarsel::ldbfolders {

// The folder path with exactly one trailing slash.
std::string withSlash(const std::string& folder);
// Makes the folder with its missing parents (0755) and sets 0755 on it; false
// when it cannot be made or is (or lies behind) a symbolic link at its end.
bool makeFolder(const std::string& folder);
// Makes an empty database file 0644 when none is there; false when the path
// is a symbolic link or not a regular file, or cannot be made.
bool prepareFile(const std::string& path);
// Claims a new file <folderWithSlash><stem><suffix> (or <stem>-<n><suffix>
// when taken) with O_EXCL, 0644; the path made, or nullopt.
std::optional<std::string> createUniqueFile(const std::string& folderWithSlash, const std::string& stem,
                                            const std::string& suffix);
// The account of a drive database folder ".../<account>/LDBNEW/<id>/": the
// component before the last of the text before "LDBNEW"; "" when none.
std::string accountFromFolder(const std::string& folder);
// Whether the folder has the form .../LDBNEW/<id>/ (trailing slash included).
bool isDriveDatabaseFolder(const std::string& folder);
// In "dbpaths.xml" two folder levels above the LDB folder, every
// "_Dedup.mvenc" becomes ".mvenc" (written atomically). False when there is
// no such regular file or it cannot be rewritten.
bool rewriteDatabaseList(const std::string& ldbFolder);

}  // namespace tarsel::ldbfolders
