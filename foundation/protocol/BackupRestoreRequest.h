#pragma once
// BackupRestoreRequest: the "BackupRestore" frame's data, typed. The main
// desktop application asks with it to start, stop, pause, resume or
// re-throttle one of its interactive backups and restores. The daemon reads a
// frame into this struct once, where it arrives; the daemon core and the
// operation controllers take their settings from the struct, never from the
// frame.
//
// fromValue refuses a frame that is not an object, names no job this daemon
// runs or no state it knows, or has a member of the wrong type; the error
// text names the member. Members it does not read are let through: the
// application may send more than the daemon uses. A flag the application
// writes as a boolean may also come as a number (0 is NO); a member whose
// presence is what counts ("ResetBackupFlag", "isDedupTrashRestore", ...) is
// read as whether it is there, whatever its value.
//
// Plain data; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

// "JobType": which interactive operation the request is about.
enum class BackupRestoreJob : std::uint8_t {
  IntBackup,        // online backup
  IntLocalBackup,   // backup to a mounted volume or the Wi-Fi storage device
  IntRestore,       // online restore
  LocalIntRestore,  // restore from a local drive
  VersionRestore,   // restore of one chosen version of one file
};

// "State": what to do with it.
enum class BackupRestoreState : std::uint8_t { Start, Stop, Pause, Resume, BandwidthChanged };

// The frame's spellings ("IntBackup", "Start", ...).
std::string_view backupRestoreJobName(BackupRestoreJob job);
std::optional<BackupRestoreJob> backupRestoreJobForName(std::string_view name);
std::string_view backupRestoreStateName(BackupRestoreState state);
std::optional<BackupRestoreState> backupRestoreStateForName(std::string_view name);

// The items dragged onto a restore location ("dragDrop").
struct DraggedRestoreItems {
  std::optional<std::string> restoreLocation;
  std::optional<Value> restoreFiles;      // handed on unchanged
  std::optional<Value> restoreFilesSize;  // handed on unchanged (the file records)

  bool operator==(const DraggedRestoreItems&) const = default;
};

// The version of one file that a "VersionRestore" restores.
struct VersionRestoreChoice {
  std::string versionSelected;   // the version number, as text ("" when not given)
  std::string modificationDate;
  std::string fileSize;          // the size as the application shows it
  double sizeInBytes = 0;        // the number "sizeInBytes" (or its text) reads as
  std::string versionFilePath;   // the file's path on the server
  std::string displayFilePath;
  std::string mpcName;           // the computer's folder in the account

  // Reads the version members of a request's data (every member optional).
  static Result<VersionRestoreChoice> fromValue(const Value& object);
  bool operator==(const VersionRestoreChoice&) const = default;
};

struct BackupRestoreRequest {
  BackupRestoreJob job = BackupRestoreJob::IntBackup;
  BackupRestoreState state = BackupRestoreState::Start;
  std::string userName;  // "UserName"; "" when not given
  std::string profile;   // "Profile"; "" when not given
  bool isRemoteStart = false;
  std::string mpcName;

  // Backups.
  bool resetBackupFlag = false;  // "ResetBackupFlag" present
  bool isTimerBackup = false;    // "isTimerBackup" present
  std::string driveName;         // "DriveName": the local backup's volume
  bool isFat32 = false;
  bool isWifiDevice = false;
  // With a stop (each present or not).
  bool backupSetChanged = false;
  bool excludeSettingsModified = false;
  bool isBackupStoppedDueToTimer = false;
  bool isDiskEjectedWhileBackupIsInProgress = false;
  // With "BandwidthChanged": the new throttle, handed on as it came.
  std::optional<Value> bandwidthValue;

  // Restores.
  bool isLocalRestore = false;
  bool isWifiRestore = false;
  bool isSearchTrash = false;
  bool isDedupTrashRestore = false;  // "isDedupTrashRestore" present
  std::string deviceId;              // "device_id"
  std::string nickName;              // "nick_name"
  std::optional<std::string> destDrive;
  // A restore reads the flag's value, a version restore only its presence.
  std::optional<bool> isFolderVersionRestore;
  std::int64_t folderVersion = 0;
  bool isSnapShotForDedup = false;  // "isSnapShotForDedup" present
  std::optional<std::string> snapShotEndDate;
  std::optional<DraggedRestoreItems> dragDrop;
  // Set for a "VersionRestore" only.
  std::optional<VersionRestoreChoice> version;

  bool isBackup() const { return job == BackupRestoreJob::IntBackup || job == BackupRestoreJob::IntLocalBackup; }
  // The name the operation is recorded and registered under: a version
  // restore is an "IntRestore".
  std::string_view registeredName() const;

  static Result<BackupRestoreRequest> fromValue(const Value& object);
  bool operator==(const BackupRestoreRequest&) const = default;
};

}  // namespace tarsel
