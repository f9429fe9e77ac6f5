#include "daemon/operations/OperationRequest.h"

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/paths/PathComponent.h"

namespace tarsel {

namespace {

// Which operation types a detailed type may go with.
bool detailedTypeFits(std::int64_t detailed, std::int64_t type) {
  switch (detailed) {
    case OnlineBackupOp:
    case OnlineBackupNetworkDriveOp:
      return type == OnlineBackup;
    case LocalBackupOp:
    case LocalBackupWifiOp:
      return type == LocalBackup;
    case OnlineRestoreOp:
    case OnlineRestoreTrashOp:
    case OnlineRestoreSearchOp:
    case OnlineRestoreSnapShotOp:
      return type == OnlineRestore;
    case ERestoreVersionOp:
    case ERestoreVersionTrashOp:
      return type == OnlineRestore || type == LocalRestore;
    case LocalRestoreOp:
    case LocalRestoreSearchOp:
      return type == LocalRestore;
    default:
      return false;
  }
}

}  // namespace

bool isRestoreType(std::int64_t operationType) { return ((operationType & ~std::int64_t{1}) == 2); }

std::string slotForOperationType(std::int64_t operationType) {
  return isRestoreType(operationType) ? "Restore" : "Backup";
}

std::string traceNameForOperationType(std::int64_t operationType) {
  switch (operationType) {
    case LocalBackup: return "LocalBackup";
    case OnlineRestore: return "OnlineRestore";
    case LocalRestore: return "LocalRestore";
    default: return "OnlineBackup";
  }
}

std::string detailedTypeName(std::int64_t detailedType) {
  static const char* const names[] = {"OnlineBackupOp",          "OnlineBackupNetworkDriveOp", "OnlineRestoreOp",
                                      "OnlineRestoreTrashOp",    "OnlineRestoreSearchOp",      "OnlineRestoreSnapShotOp",
                                      "ERestoreVersionOp",       "ERestoreVersionTrashOp",     "LocalBackupOp",
                                      "LocalBackupWifiOp",       "LocalRestoreOp",             "LocalRestoreSearchOp"};
  if (detailedType < 0 || detailedType > 11) return "";
  return names[detailedType];
}

std::string stopReasonPhrase(std::int64_t reason, const std::string& cutOffTime) {
  switch (reason) {
    case StopByUser: return "by the user";
    case StopCutOffTime:
      return fillPlaceholders(
          "due to cut off time (%@) set by you.\nSome files selected for backup may not have been backed up",
          {cutOffTime});
    case StopLowBattery: return "due to low battery";
    case StopNewEnumeration: return "since user clicked on Verify Now button";
    case StopExclusionsChanged: return "since exclude settings are modified";
    case StopBackupSetChanged: return "since backup set is changed during on going backup";
    case StopSuperseded: return "by the user";  // the logs use the other phrase for start type 2
    case StopComputerDeleted: return "Device deleted from account";
    case StopDedupSettingChanged: return "as user modified CPU optimization settings";
    default: return "";
  }
}

bool isRestartReason(std::int64_t reason) {
  return reason == StopNewEnumeration || reason == StopExclusionsChanged || reason == StopBackupSetChanged ||
         reason == StopDedupSettingChanged;
}

std::optional<std::int64_t> requestInteger(const Value& request, const char* key) {
  const Value* v = request.get(key);
  if (!v) return std::nullopt;
  if (v->isInteger()) return v->integer();
  if (v->isBool()) return v->boolean() ? 1 : 0;
  if (v->isReal()) return static_cast<std::int64_t>(v->real());
  if (v->isString()) {
    const std::string& s = v->string();
    if (s.empty()) return std::nullopt;
    std::size_t at = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (at == s.size()) return std::nullopt;
    for (std::size_t i = at; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
    return v->asInteger();
  }
  return std::nullopt;
}

Value requestOperationData(const Value& request) {
  const Value* d = request.get(request_keys::kOperationData);
  if (d && d->isDictionary()) return *d;
  return Value(Value::Dictionary{});
}

std::int64_t requestAction(const Value& request) {
  return requestInteger(request, request_keys::kActionType).value_or(EStartAction);
}

Status validateStartRequest(const Value& request) {
  using namespace request_keys;
  if (!request.isDictionary()) return Status::error("start request: not a map");
  for (const char* key : {kUserName, kProfileName}) {
    const Value* v = request.get(key);
    if (!v || !v->isString() || !isSinglePathComponent(v->string()))
      return Status::error(std::string("start request: missing or invalid ") + key);
  }
  const auto type = requestInteger(request, kOperationType);
  if (!type) return Status::error("start request: missing operationType");
  if (*type < 0 || *type > 3) return Status::error("start request: operationType outside 0-3");
  const auto detailed = requestInteger(request, kOperationDetailedType);
  if (!detailed) return Status::error("start request: missing operationDetailedType");
  if (*detailed < 0 || *detailed > 11) return Status::error("start request: operationDetailedType outside 0-11");
  // A backup runs only as 0, 1 or 8 (9 is made from 8 inside the daemon).
  if (!isRestoreType(*type) && *detailed != OnlineBackupOp && *detailed != OnlineBackupNetworkDriveOp &&
      *detailed != LocalBackupOp)
    return Status::error("start request: no backup of this detailed type");
  if (!detailedTypeFits(*detailed, *type))
    return Status::error("start request: operationDetailedType does not go with operationType");
  if (!requestInteger(request, kOperationStartType)) return Status::error("start request: missing operationStartType");
  return Status::ok();
}

}  // namespace tarsel

namespace tarsel {

Result<OperationStartRequest> parseStartRequest(const Value& request) {
  using namespace request_keys;
  if (auto valid = validateStartRequest(request); !valid.isOk()) return valid;
  const auto start = *requestInteger(request, kOperationStartType);
  if (start < InteractiveStartType || start > CDPDedupStartType)
    return Status::error("start request: operationStartType outside 0-3");
  OperationStartRequest out;
  out.userName = request.stringFor(kUserName);
  out.profileName = request.stringFor(kProfileName);
  out.operationType = static_cast<OperationType>(*requestInteger(request, kOperationType));
  out.detailedType = static_cast<OperationDetailedType>(*requestInteger(request, kOperationDetailedType));
  out.startType = static_cast<OperationStartType>(start);
  out.serverType = static_cast<std::int32_t>(requestInteger(request, kServerType).value_or(0));
  out.operationData = requestOperationData(request);
  out.isRemoteAction = out.operationData.boolFor(kIsRemoteAction, false);
  if (const Value* set = request.get(kVexloCDPBackupSet); set && set->isArray())
    for (const Value& p : set->array())
      if (p.isString()) out.vexloCDPBackupSet.push_back(p.string());
  out.details = request;
  return out;
}

}  // namespace tarsel
