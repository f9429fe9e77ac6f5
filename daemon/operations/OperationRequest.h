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
#include <vector>

#include "daemon/operations/OperationTypes.h"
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

// A start request checked once and read once: the typed fields that the
// coordinator, the controller and the manager use, and the request itself for
// the members only the flows read (operationData, restore sets, ...).
struct OperationStartRequest {
  std::string userName;
  std::string profileName;
  OperationType operationType = OnlineBackup;
  // As requested (a Wi-Fi local backup stays 8 here; the operation data says 9).
  OperationDetailedType detailedType = OnlineBackupOp;
  OperationStartType startType = InteractiveStartType;
  std::int32_t serverType = 0;
  bool isRemoteAction = false;
  // The request's operationData (an empty dictionary when it had none).
  Value operationData;
  // Start type 2: the paths the continuous backup covers.
  std::vector<std::string> vexloCDPBackupSet;
  // The request as received.
  Value details;

  std::string slot() const { return slotForOperationType(operationType); }
  bool isBackup() const { return isBackupOperation(operationType); }
};

// The typed request, or the reason the map is not a complete start request
// (the rules of validateStartRequest; the start type must be 0-3).
Result<OperationStartRequest> parseStartRequest(const Value& request);

// Whether a start request is complete: userName and profileName as non-empty
// single path components, operationType 0-3, operationDetailedType 0-11 (and
// one that goes with the operation type), operationStartType present.
// The error text says what is wrong.
Status validateStartRequest(const Value& request);

}  // namespace tarsel
