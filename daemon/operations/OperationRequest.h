#pragma once
// OperationRequest: the string-keyed map that starts, pauses, resumes or stops
// one core operation (a backup or restore of one cloud account, run for one
// Mac profile). The map itself travels whole (keys not read here ride along to
// the manager); this file names its keys and enumerations and holds the few
// rules read from it: the slot an operation type takes, whether a start request
// is complete, the names printed in traces and the stop-reason phrases.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

namespace request_keys {
inline constexpr const char* kUserName = "userName";
inline constexpr const char* kProfileName = "profileName";
inline constexpr const char* kOperationType = "operationType";
inline constexpr const char* kOperationDetailedType = "operationDetailedType";
inline constexpr const char* kOperationStartType = "operationStartType";
inline constexpr const char* kServerType = "serverType";
inline constexpr const char* kActionType = "actionType";
inline constexpr const char* kOperationData = "operationData";
inline constexpr const char* kVexloCDPBackupSet = "vexloCDPBackupSet";
// Members of operationData.
inline constexpr const char* kIsRemoteAction = "isRemoteAction";
inline constexpr const char* kExtraOperationSetting = "extraOperationSetting";
inline constexpr const char* kLocalBackupDestination = "localBackupDestination";
inline constexpr const char* kRestoreLocation = "restoreLocation";
inline constexpr const char* kRestoreSetDictionary = "restoreSetDictionary";
inline constexpr const char* kSnapShotEndDate = "snapShotEndDate";
inline constexpr const char* kDeviceID = "deviceID";
inline constexpr const char* kNickName = "nickName";
inline constexpr const char* kNewDBVexlo = "newDBVexlo";
inline constexpr const char* kVersionRestoreType = "versionRestoreType";
inline constexpr const char* kVersionForRestore = "versionForRestore";
inline constexpr const char* kVersionRestoreFileName = "versionRestoreFileName";
inline constexpr const char* kVersionFileModificationDate = "OVersionRestoreFileModificationDate";
inline constexpr const char* kVersionFileSize = "OVersionRestoreFileSize";
inline constexpr const char* kVersionFileSizeInBytes = "OVersionRestoreFileSizeInBytes";
inline constexpr const char* kCancelType = "cancelType";
}  // namespace request_keys

enum OperationType : std::int32_t { OnlineBackup = 0, LocalBackup = 1, OnlineRestore = 2, LocalRestore = 3 };

enum OperationDetailedType : std::int32_t {
  OnlineBackupOp = 0,
  OnlineBackupNetworkDriveOp = 1,
  OnlineRestoreOp = 2,
  OnlineRestoreTrashOp = 3,
  OnlineRestoreSearchOp = 4,
  OnlineRestoreSnapShotOp = 5,
  ERestoreVersionOp = 6,
  ERestoreVersionTrashOp = 7,
  LocalBackupOp = 8,
  LocalBackupWifiOp = 9,
  LocalRestoreOp = 10,
  LocalRestoreSearchOp = 11,
};

enum OperationStartType : std::int32_t {
  InteractiveStartType = 0,
  ScheduleStartType = 1,
  VexloCDPStartType = 2,
  CDPDedupStartType = 3,
};

enum OperationAction : std::int32_t { EStartAction = 0, EPauseAction = 1, EResumeAction = 2, EStopAction = 3 };

// Why an operation is stopped (`cancelType`). 7 is not used.
enum StopReason : std::int32_t {
  StopByUser = 0,
  StopCutOffTime = 1,
  StopLowBattery = 2,
  StopNewEnumeration = 3,
  StopExclusionsChanged = 4,
  StopBackupSetChanged = 5,
  StopSuperseded = 6,
  StopComputerDeleted = 8,
  StopDedupSettingChanged = 9,
};

// Progress types of the "operationProgress" message.
enum ProgressType : std::int32_t {
  ProgressStarted = 0,
  ProgressFile = 1,
  ProgressListsWritten = 2,
  ProgressRetry = 3,
  ProgressPaused = 4,
  ProgressResumed = 5,
  ProgressCompleted = 6,
};

// "Backup" for operation types 0 and 1 (and anything unknown), "Restore" for 2 and 3.
std::string slotForOperationType(std::int64_t operationType);
bool isRestoreType(std::int64_t operationType);
// "OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore" (backup names
// for unknown values, as the slot rule reads them).
std::string traceNameForOperationType(std::int64_t operationType);
// "OnlineBackupOp" ... "LocalRestoreSearchOp"; empty outside 0-11.
std::string detailedTypeName(std::int64_t detailedType);
// The phrase the operation logs attach to a stop; empty for unknown reasons.
std::string stopReasonPhrase(std::int64_t reason, const std::string& cutOffTime = "");
// Reasons after which the stopped backup starts again (3, 4, 5, 9).
bool isRestartReason(std::int64_t reason);

// Integer member of the request when present as a number (or numeric text).
std::optional<std::int64_t> requestInteger(const Value& request, const char* key);
// The request's operationData (an empty dictionary when absent or not a map).
Value requestOperationData(const Value& request);
// The action, 0 (start) when absent.
std::int64_t requestAction(const Value& request);

// Whether a start request is complete: userName and profileName as non-empty
// single path components, operationType 0-3, operationDetailedType 0-11 (and
// one that goes with the operation type), operationStartType present.
// The error text says what is wrong.
Status validateStartRequest(const Value& request);

}  // namespace tarsel
