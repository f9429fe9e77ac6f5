#pragma once
// DedupEnumerationFiles: the files of one de-duplicating enumeration
// (account, profile) and how they are read and written.
//
// In the profile's home (read without following a link, as regular files with
// a size cap; written atomically as the profile's user, mode 0644):
//   "DedupBackupsetOrder"  {"0": entry, "1": entry, ...}: the online backup set
//   "BackupsetPath", "LocalBackupsetPath"  arrays of entries
//   "DedupBackupsetSize"   entry -> {"IsFile", "fileSize", "fileCount", "fileStatus"}
//   "BackupsetSizePath"    entry -> file count text (shared with the size
//                          calculation: both rewrite it under one lock)
//   "PermissionDeniedFolderFilePath"  folders the last walk could not read
//   "UserStatusForDedup"   {"EnumerationStatus": "0"} stops enumerations
// Root's, in the account's folder under /var/lib/tarsel/users:
//   "FilePathForNewineFilesList"  {"OnlineNewlineFilesList": [...], ...}
//   "DeviceInfoPath"       {"server_root": ...}
//   "DedupCheckSumFolder"  the engine's work folder of checksum runs (0700)
//
// Threads: any thread; each read-modify-write of a shared file holds a lock
// for the whole change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/local_storage/BackupSetSizeFiles.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/values/Value.h"

namespace tarsel {

class DedupEnumerationFiles {
 public:
  // `home`: the profile's home folder (under the system root); `owner`: the
  // profile's user (none: files keep the writer's ids).
  DedupEnumerationFiles(std::string home, std::optional<FileOwner> owner, std::string account);

  const std::string& home() const { return home_; }
  const std::string& account() const { return account_; }

  // --- backup sets --------------------------------------------------------
  bool dedupOrderFileExists() const;
  // The values of keys "0" .. count-1 in key order; a key missing in that
  // range is skipped. Empty when the file is missing or unreadable.
  std::vector<std::string> dedupBackupSetOrder() const;
  // The array of "LocalBackupsetPath" (local) or "BackupsetPath".
  std::vector<std::string> backupSetArray(bool local) const;

  // --- per-entry results --------------------------------------------------
  Value readSizeFile() const;  // a dictionary (empty when none)
  void writeSizeFile(const Value& sizes) const;
  // "BackupsetSizePath"[entry] := count as decimal text.
  void writeEntryFileCount(const std::string& entry, std::uint64_t count) const;
  // Deletes the permission-denied list, then writes `folders` when not empty.
  void writePermissionDeniedFolders(const std::vector<std::string>& folders) const;
  std::string sizeFilePath() const;
  std::string entryCountFilePath() const;
  std::string permissionDeniedPath() const;

  // --- state files --------------------------------------------------------
  // NO only when "EnumerationStatus" is "0".
  bool dedupStatusAllowsEnumeration() const;
  // "server_root" of the account's device information; none when absent.
  std::optional<std::string> serverRoot() const;
  // Continuous protection is on for the account ("Enabled" "1" and its
  // "Username"), as the monitor of the account's bound user set it
  // (AccountSettingsFiles).
  bool protectionOn(const Accounts& accounts) const;

  // --- newline names ------------------------------------------------------
  // "OnlineNewlineFilesList" := its entries followed by `names` (the file is
  // written even for no names when it holds a list).
  void appendOnlineNewlineNames(const std::vector<std::string>& names) const;
  // "OnlineNewlineFilesList" := [] (a missing file is not created).
  void clearOnlineNewlineNames() const;
  // After placeholders of continuous protection were stored: the online list
  // takes the union, the protection list the names in order.
  void addProtectionNewlineNames(const std::vector<std::string>& names) const;
  // The name leaves every list of the file (a deleted or renamed file).
  void removeNewlineName(const std::string& path) const;
  Value readNewlineFile() const;  // dictionary; empty when none
  std::string newlineFilePath() const;

  // --- checksum work folder ----------------------------------------------
  // "/var/lib/tarsel/users/<account>/CheckSum/" (ends in "/").
  std::string checksumFolder() const;
  // Removes the folder (links never followed) and makes it again empty,
  // root's, 0700. False when it could not be made.
  bool recreateChecksumFolder() const;
  void removeChecksumFolder() const;

 private:
  std::string homePath(const char* key) const;
  std::string accountPath(const char* key) const;
  void writeHomePlist(const std::string& path, const Value& value) const;
  void writeRootPlist(const std::string& path, const Value& value) const;

  std::string home_;
  std::optional<FileOwner> owner_;
  std::string account_;
};

}  // namespace tarsel
