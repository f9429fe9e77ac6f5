/*
 * Maps the two per-profile default set names to ready start details and builds the dictionary a
 * remote action is carried in. Any other set name gives nullopt.
 */
#include "daemon/remote/RemoteBackupStart.h"

namespace tarsel::remote {

std::optional<RemoteBackupStart> remoteBackupStartForSet(const std::string& setName, const std::string& profile) {
  if (setName == "Default BackupSet_" + profile)
    return RemoteBackupStart{
        false,
        Value::makeDictionary({{"operationType", 0}, {"operationStartType", 0}, {"operationDetailedType", 0}})};
  if (setName == "LocalBackupSet_" + profile)
    return RemoteBackupStart{
        true, Value::makeDictionary({{"operationType", 1}, {"operationStartType", 0}, {"operationDetailedType", 8}})};
  return std::nullopt;
}

// Other fields of `details` survive, while actionType, userName and profileName replace fields of
// the same names. Details that are no dictionary start from an empty one.
Value remoteOperationRequest(int action, const Value& details, const std::string& user, const std::string& profile) {
  Value request = details.isDictionary() ? details : Value::makeDictionary();
  request.set("actionType", action);
  request.set("userName", user);
  request.set("profileName", profile);
  Value data = Value::makeDictionary();
  if (const Value* given = details.get("operationData"); given && given->isDictionary()) data = *given;
  // Set after the given operationData is copied, so its own isRemoteAction cannot win.
  data.set("isRemoteAction", true);
  request.set("operationData", data);
  return request;
}

}  // namespace tarsel::remote
