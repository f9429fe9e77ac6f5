#pragma once
// ServerPathForms: the text forms in which the plain local databases, the
// server and the drive databases name a file, and the steps they are built
// from. Pure functions on texts; any thread. Every replacement replaces all
// occurrences, left to right.
//
// Stored form (the plain databases' FILEPATH and the server's lists): "/"
// becomes "\", apostrophes are doubled, one "\" leads, so an absolute path
// begins with two backslashes; a storage-service account also keeps a "\" of
// a file name as "!%" (the backslash rule). The folder of this computer in a
// multiple-computer account may stand first.
//
// The members that read the account's files (state plist, detail plist, the
// storage-service mark) live with the local-database service; the ones here
// take everything as arguments.

#include <optional>
#include <string>

namespace tarsel::pathforms {

// "/" in front of `name` and `path` joined as path components (exactly one
// "/" between them); an empty name gives "/" in front of the path.
std::string folderJoin(const std::string& name, const std::string& path);
// "/" + name + path, nothing added.
std::string folderConcat(const std::string& name, const std::string& path);
// Every "\" becomes "!%".
std::string backslashRule(const std::string& text);
// Backslash rule (when asked), separators, apostrophes, lead and (when asked)
// the trim of a third leading backslash.
std::string storedForm(const std::string& path, bool applyBackslashRule, bool trim);
// The reverse: "\" -> "/", "''" -> "'", "!%" -> "\" (when asked), first
// character removed. "" for "".
std::string macPath(const std::string& stored, bool applyBackslashRule);
// The path less its first folder level: /STUDIO/Users/a -> /Users/a; a path
// with fewer levels gives "/".
std::string removeLevel(const std::string& path);

// The merge wrapper's pair: no folder level, no backslash rule, no trim; the
// reverse turns only "\" into "/" and drops two characters ("" for a text
// shorter than 3).
std::string dataBaseWrapperStoredForm(const std::optional<std::string>& path);
std::string dataBaseWrapperMacPath(const std::optional<std::string>& stored);

// The online database manager's form: `mpcName` put in front unchanged when
// `forBackup`, it is set and the path does not begin with it; the backslash
// rule for a storage-service account. A nil path gives the stored form of
// `mpcName` alone ("" when it is empty).
std::string dbManagerStoredForm(const std::optional<std::string>& path, bool forBackup,
                                const std::optional<std::string>& mpcName, bool isVexloUser);

// The drive databases' form (Mac separators kept), as the daemon writes it
// for a local backup: nil -> stored form of "/" + name; not a local backup ->
// the path; de-duplicating -> "/" + serverRoot + path; otherwise the path
// under "/" + name unless it already begins with it (or with the name alone,
// which gets a "/" in front).
std::string driveForm(const std::optional<std::string>& path, bool forLocalBackup, const std::string& mpcName,
                      bool isDedupServer, const std::string& serverRoot);
// The local destination manager's variant: de-duplicating -> "/" + diskId +
// path; otherwise under `mpcName` (which carries its own leading "/").
std::string localManagerDriveForm(const std::optional<std::string>& path, bool forBackup, bool isDedupServer,
                                  const std::string& diskId, const std::optional<std::string>& mpcName);
// The Wi-Fi device variant: nil -> stored form of "/" + name; else the path.
std::string wifiDriveForm(const std::optional<std::string>& path, const std::string& mpcName);

}  // namespace tarsel::pathforms
