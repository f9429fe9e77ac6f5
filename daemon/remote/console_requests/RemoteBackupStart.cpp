/*
 * Maps a dashboard's set name to a typed interactive start, and stamps a request with its action
 * and owner.
 */
#include "daemon/remote/console_requests/RemoteBackupStart.h"

namespace tarsel::remote {

namespace {

OperationStartRequest interactiveStart(OperationType type, OperationDetailedType detailed) {
  OperationStartRequest r;
  r.operationType = type;
  r.detailedType = detailed;
  r.startType = InteractiveStartType;
  return r;
}

}  // namespace

// The whole name has to match, profile included: for profile "ann", "LocalBackupSet_ann" gives the
// local start and "LocalBackupSet_bob" gives none.
std::optional<RemoteBackupStart> remoteBackupStartForSet(const std::string& setName, const std::string& profile) {
  if (setName == "Default BackupSet_" + profile) return RemoteBackupStart{false, interactiveStart(OnlineBackup, OnlineBackupOp)};
  if (setName == "LocalBackupSet_" + profile) return RemoteBackupStart{true, interactiveStart(LocalBackup, LocalBackupOp)};
  return std::nullopt;
}

OperationStartRequest remoteOperationRequest(OperationAction action, OperationStartRequest details,
                                             const std::string& user, const std::string& profile) {
  // details is the function's own copy, so the caller's request stays unchanged.
  details.action = action;
  details.userName = user;
  details.profileName = profile;
  details.mutableData().isRemoteAction = true;
  return details;
}

}  // namespace tarsel::remote
