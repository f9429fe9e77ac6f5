#pragma once
// ServerDatabaseFiles: where the local copies of a de-duplicating account's
// server databases and their bookkeeping files lie, and the small files the
// downloads read (login record, device id) and write (markers, last row ids,
// failure times).
//
// A cloud user name reaches the daemon from messages, plists and search keys:
// it names a file only as one path component. Every member answers the empty
// path (which names no file) for any other name. The server-database folder
// is the daemon's own: 0700, its files 0600.
//
// All members are static and thread-safe.

#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ServerDatabaseFiles {
 public:
  // "<LDB_NEW_DEDUP>/" for the user, ending with "/".
  static std::string folder(const std::string& user);
  static std::string accountDatabasePath(const std::string& user);  // "<folder><user>_account.mv"
  static std::string repoDatabasePath(const std::string& user);     // "<folder><user>_repo.mv"
  static std::string accountMarkerPath(const std::string& user);    // "AccountDBTempTextFile"
  static std::string repoMarkerPath(const std::string& user);       // "RepoDBTempTextFile"
  static std::string accountRowIdPath(const std::string& user);     // "AccountDBLastRowIDDetails"
  static std::string repoRowIdPath(const std::string& user);        // "RepoDBLastRowIDDetails"
  static std::string accountErrorTimePath(const std::string& user); // "AccountDBDownloadErrorTimeDetails"
  static std::string lastDownloadDetailsPath();                     // "ServerDatabaseLastDownloadDetails"
  // The root-owned work folder of the account's downloads ("<RootUserFolder>/Operation").
  static std::string operationFolder(const std::string& user);
  // "<RootUserFolder>/tempSoftLink.plist": the backup's record that it created links.
  static std::string softLinkRecordPath(const std::string& user);

  // Creates the folder (and its parents) 0700.
  static Status ensureFolder(const std::string& user);

  // {"lastServerDownloadTime": now} written atomically, 0600.
  static Status writeDownloadTime(const std::string& path, Clock& clock);
  // The "lastServerDownloadTime" of such a file, seconds since 1970.
  static std::optional<double> readDownloadTime(const std::string& path);

  // The profile's login record ("LastUserLoginDetailsFilePath" in its home).
  static std::optional<Value> loginRecord(const std::string& home);
  // "device_id" of the user's device file, else of the user's entry in the
  // machine-wide one; nullopt when neither holds one.
  static std::optional<std::string> deviceId(const std::string& user);
  // Whether either device file exists for the user (or, with an empty user, the machine-wide one).
  static bool deviceInformationExists(const std::string& user);

  // UTF-8 text of a small file; nullopt when it cannot be read.
  static std::optional<std::string> readText(const std::string& path);
  // Removes a file when present, never following a link; true when it is gone.
  static bool removeFile(const std::string& path);
};

}  // namespace tarsel
