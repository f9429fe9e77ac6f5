#pragma once
// File-system steps of the local file databases. The folders live on backup
// drives and in users' folders, which their users control: nothing here
// follows a symbolic link, folders are made 0755 and files 0644.
//
// Thread-safe (no state).

#include <optional>
#include <string>
#include <vector>

#include "foundation/files/UniqueFd.h"
#include "foundation/runtime/Clock.h"

namespace tarsel::ldbfolders {

// The folder path with exactly one trailing slash.
std::string withSlash(const std::string& folder);
// The folder opened (O_RDONLY) by a walk from "/" that never follows a link;
// with `create`, missing folders are made 0755 on the way. Invalid (errno
// set) for a relative path, "..", a link or a file at any component, or a
// folder that cannot be made.
UniqueFd openFolder(const std::string& folder, bool create);
// Makes the folder with its missing parents (0755) and sets 0755 on it; false
// when it cannot be made or a link stands at any of its components.
bool makeFolder(const std::string& folder);
// Makes an empty database file 0644 when none is there; false when the path
// is a symbolic link or not a regular file, or cannot be made.
bool prepareFile(const std::string& path);
// The same for the file `name` (one path component) in the folder open at
// `folder`; also false for a file with a second name (a hard link).
bool prepareFileIn(int folder, const std::string& name);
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

// The finished pending databases (regular files, never links, named "*.mvt")
// in the folder and below it, sorted.
std::vector<std::string> pendingDatabasesBelow(const std::string& folder);
// The stem of a new pending database: the local date and time with
// milliseconds ("2026-12-13 21:30:00.123 +0000"), so batches of one second sort
// in order.
std::string pendingStamp(Clock& clock);
// The database folder of an account on a backup drive, with its trailing
// slash: "LDBLocalFolder" filled with the destination and the account,
// standardized (<destination>/TarselLocal/<user>/LDB/). With a device id (a
// de-duplicating account's computer folder), the folder beside it:
// <destination>/TarselLocal/<user>/LDBNEW/<id>/. "" when the account or the id
// is not one path component or the destination is not absolute.
std::string driveDatabaseFolder(const std::string& destination, const std::string& user,
                                const std::optional<std::string>& deviceId = std::nullopt);
// The LDBNEW/<id>/ folder beside a drive database folder ("" for a bad id).
std::string dedupFolderBeside(const std::string& ldbFolder, const std::string& deviceId);
// The computer folder a de-duplicating account's drive rows begin with: the
// first component of "/<computer>/<path>" ("" for "/" or "").
std::string computerOfDrivePath(const std::string& drivePath);

}  // namespace tarsel::ldbfolders
