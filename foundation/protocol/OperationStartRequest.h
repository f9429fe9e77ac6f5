#pragma once
// OperationStartRequest: the "clientCoreOperation" frame's data, typed. One
// form for every action on a core operation (start, pause, resume, stop) and
// for every sender: a monitor's frame, the scheduler's due job, continuous
// protection, the enumeration's restarts and the pipeline's own stops all
// build this struct, and the daemon reads a frame into it once, at its entry.
//
// Members the wire may leave out are optional here, so that toValue gives
// back exactly the object fromValue read. fromValue refuses a frame with a
// member of the wrong type, a member it does not know, or (for a start) a
// request that is not complete; the error text names the member.
//
// Plain data; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/protocol/OperationTypes.h"
#include "foundation/protocol/ServerType.h"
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
inline constexpr const char* kRestoreSetSize = "restoreSetSize";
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

// The request's "operationData".
struct OperationRequestData {
  std::optional<bool> isRemoteAction;
  // Each 0 asks that the account's running backup stop first.
  std::optional<std::vector<std::int64_t>> extraOperationSetting;
  std::optional<std::string> localBackupDestination;
  std::optional<std::string> restoreLocation;
  // The items chosen for a restore, handed on unchanged (an object).
  std::optional<Value> restoreSetDictionary;
  std::optional<Value> restoreSetSize;  // a number
  std::optional<std::string> snapShotEndDate;
  std::optional<std::string> deviceID;
  std::optional<std::string> nickName;
  // Its presence is what counts (a trash restore of the newer kind).
  std::optional<Value> newDBVexlo;
  std::optional<std::int64_t> versionRestoreType;
  std::optional<std::int64_t> versionForRestore;
  std::optional<std::string> versionRestoreFileName;
  std::optional<std::string> versionFileModificationDate;
  std::optional<std::string> versionFileSize;
  std::optional<Value> versionFileSizeInBytes;  // a number
  std::optional<std::int64_t> cancelType;

  static Result<OperationRequestData> fromValue(const Value& object);
  Value toValue() const;
  bool operator==(const OperationRequestData&) const = default;
};

struct OperationStartRequest {
  std::string userName;
  std::optional<std::string> profileName;
  std::optional<OperationType> operationType;
  std::optional<OperationDetailedType> detailedType;
  std::optional<OperationStartType> startType;
  std::optional<ServerType> serverType;
  std::optional<OperationAction> action;
  std::optional<OperationRequestData> operationData;
  // Start type 2: the paths the continuous backup covers.
  std::optional<std::vector<std::string>> vexloCDPBackupSet;

  // The readings with the wire's defaults for absent members.
  std::string profile() const { return profileName.value_or(""); }
  OperationType type() const { return operationType.value_or(OnlineBackup); }
  OperationDetailedType detailed() const { return detailedType.value_or(OnlineBackupOp); }
  OperationStartType start() const { return startType.value_or(InteractiveStartType); }
  ServerType server() const { return serverType.value_or(StorageServiceServerType); }
  OperationAction actionType() const { return action.value_or(EStartAction); }
  const OperationRequestData& data() const;
  OperationRequestData& mutableData();
  bool isRemoteAction() const { return data().isRemoteAction.value_or(false); }
  const std::vector<std::string>& cdpBackupSet() const;

  // "Backup" for operation types 0 and 1, "Restore" for 2 and 3.
  std::string slot() const;
  bool isBackup() const { return isBackupOperation(type()); }

  // Reads a frame's data. Types are checked for every action; a start (no
  // action, or 0) must also be complete (checkStart).
  static Result<OperationStartRequest> fromValue(const Value& object);
  Value toValue() const;
  // Whether a start request is complete: userName and profileName as
  // non-empty single path components, operationType, operationDetailedType
  // (one that goes with the operation type, and for a backup 0, 1 or 8) and
  // operationStartType present.
  Status checkStart() const;

  bool operator==(const OperationStartRequest&) const = default;
};

}  // namespace tarsel
