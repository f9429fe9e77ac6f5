/*
 * Reads, checks and writes the "clientCoreOperation" request and its nested operationData. Reading
 * takes the outer members first, then parses the nested object with a reader of its own, and
 * finally applies the stricter start rules when the action is a start. Writing mirrors this and
 * leaves out optional members that are not set. The accessors stand in a shared empty object for
 * an absent part, so callers can read without testing for it.
 */
#include "foundation/protocol/OperationStartRequest.h"

#include "foundation/paths/PathComponent.h"
#include "foundation/protocol/FrameFields.h"

namespace tarsel {

namespace {

// Which operation types a detailed type may go with.
bool detailedTypeFits(OperationDetailedType detailed, OperationType type) {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new one; a value without a case is refused by the final return. The version restores are the
  // only detailed types that go with two operation types.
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
  }
  return false;
}

// An absent member adds no key, while one that is set but empty, such as "", is written; the
// reader can tell the two apart again.
template <typename T>
void put(Value& out, const char* key, const std::optional<T>& member) {
  if (member) out.set(key, Value(*member));
}

// These members are already Values and go out as they came, so an integer size does not turn into
// a real.
void putValue(Value& out, const char* key, const std::optional<Value>& member) {
  if (member) out.set(key, *member);
}

// An empty vector gives an empty list, not a missing member.
template <typename T>
Value listOf(const std::vector<T>& items) {
  Value list = Value::makeArray();
  for (const auto& item : items) list.push(Value(item));
  return list;
}

}  // namespace

Result<OperationRequestData> OperationRequestData::fromValue(const Value& object) {
  using namespace request_keys;
  protocol::FrameFields f(object, "operationData");
  OperationRequestData d;
  d.isRemoteAction = f.boolean(kIsRemoteAction);
  d.extraOperationSetting = f.integers(kExtraOperationSetting);
  d.localBackupDestination = f.string(kLocalBackupDestination);
  d.restoreLocation = f.string(kRestoreLocation);
  d.restoreSetDictionary = f.dictionary(kRestoreSetDictionary);
  // Kept as a Value and not converted, so toValue can write the same number back.
  d.restoreSetSize = f.number(kRestoreSetSize);
  d.snapShotEndDate = f.string(kSnapShotEndDate);
  d.deviceID = f.string(kDeviceID);
  d.nickName = f.string(kNickName);
  // Taken with any type, so a wrong type here is not refused.
  d.newDBVexlo = f.any(kNewDBVexlo);
  d.versionRestoreType = f.integer(kVersionRestoreType);
  d.versionForRestore = f.integer(kVersionForRestore);
  d.versionRestoreFileName = f.string(kVersionRestoreFileName);
  d.versionFileModificationDate = f.string(kVersionFileModificationDate);
  d.versionFileSize = f.string(kVersionFileSize);
  d.versionFileSizeInBytes = f.number(kVersionFileSizeInBytes);
  d.cancelType = f.integer(kCancelType);
  // The strict check: an unknown member refuses the data. A new member therefore needs a reader
  // above and a matching line in toValue.
  if (auto s = f.status(); !s.isOk()) return s;
  return d;
}

Value OperationRequestData::toValue() const {
  using namespace request_keys;
  Value out(Value::Dictionary{});
  put(out, kIsRemoteAction, isRemoteAction);
  if (extraOperationSetting) out.set(kExtraOperationSetting, listOf(*extraOperationSetting));
  put(out, kLocalBackupDestination, localBackupDestination);
  put(out, kRestoreLocation, restoreLocation);
  putValue(out, kRestoreSetDictionary, restoreSetDictionary);
  putValue(out, kRestoreSetSize, restoreSetSize);
  put(out, kSnapShotEndDate, snapShotEndDate);
  put(out, kDeviceID, deviceID);
  put(out, kNickName, nickName);
  putValue(out, kNewDBVexlo, newDBVexlo);
  put(out, kVersionRestoreType, versionRestoreType);
  put(out, kVersionForRestore, versionForRestore);
  put(out, kVersionRestoreFileName, versionRestoreFileName);
  put(out, kVersionFileModificationDate, versionFileModificationDate);
  put(out, kVersionFileSize, versionFileSize);
  putValue(out, kVersionFileSizeInBytes, versionFileSizeInBytes);
  put(out, kCancelType, cancelType);
  return out;
}

// The empty object is shared and const, so nothing can be written through it; use mutableData() to
// change a member. A reference to the real data lasts only as long as operationData holds it.
const OperationRequestData& OperationStartRequest::data() const {
  static const OperationRequestData kNone;
  return operationData ? *operationData : kNone;
}

// The first call creates the data, and from then on toValue writes an operationData member even if
// nothing was filled in.
OperationRequestData& OperationStartRequest::mutableData() {
  if (!operationData) operationData.emplace();
  return *operationData;
}

const std::vector<std::string>& OperationStartRequest::cdpBackupSet() const {
  static const std::vector<std::string> kNone;
  return vexloCDPBackupSet ? *vexloCDPBackupSet : kNone;
}

// There are two slots, and a type that isRestoreOperation does not accept goes to "Backup".
std::string OperationStartRequest::slot() const { return isRestoreOperation(type()) ? "Restore" : "Backup"; }

Result<OperationStartRequest> OperationStartRequest::fromValue(const Value& object) {
  using namespace request_keys;
  protocol::FrameFields f(object, "clientCoreOperation");
  OperationStartRequest r;
  r.userName = f.string(kUserName).value_or("");
  r.profileName = f.string(kProfileName);
  // The range is checked before the cast, so a number outside it becomes a fault and not an enum
  // value. The bounds are enumerators: a type added beyond either end is refused until the bound
  // here is changed too.
  if (auto n = f.integerIn(kOperationType, OnlineBackup, LocalRestore)) r.operationType = OperationType(*n);
  if (auto n = f.integerIn(kOperationDetailedType, OnlineBackupOp, LocalRestoreSearchOp))
    r.detailedType = OperationDetailedType(*n);
  if (auto n = f.integerIn(kOperationStartType, InteractiveStartType, CDPDedupStartType))
    r.startType = OperationStartType(*n);
  // 2 names no kind of account, but the wire has always allowed it: it is
  // kept as it came (and runs as no rsync-protocol or de-duplicating flow).
  if (auto n = f.integerIn(kServerType, 0, 3)) r.serverType = static_cast<ServerType>(*n);
  if (auto n = f.integerIn(kActionType, EStartAction, EStopAction)) r.action = OperationAction(*n);
  // Only its being an object is checked here; its members are parsed after the outer status check,
  // so faults of the outer frame are reported first.
  const auto data = f.dictionary(kOperationData);
  r.vexloCDPBackupSet = f.strings(kVexloCDPBackupSet);
  if (auto s = f.status(); !s.isOk()) return s;
  if (data) {
    auto parsed = OperationRequestData::fromValue(*data);
    // The nested reader labels its own faults, so the text begins with "clientCoreOperation:
    // operationData:".
    if (!parsed.isOk()) return Status::error("clientCoreOperation: " + parsed.status().message());
    r.operationData = std::move(parsed.value());
  }
  // Only a start must be complete. A stop passes without, for example, an operationType.
  if (r.actionType() == EStartAction)
    if (auto s = r.checkStart(); !s.isOk()) return s;
  return r;
}

Value OperationStartRequest::toValue() const {
  using namespace request_keys;
  Value out(Value::Dictionary{});
  // Written even when empty, unlike the optional members: a request read without a user name goes
  // back out with "".
  out.set(kUserName, Value(userName));
  put(out, kProfileName, profileName);
  // The enums go out as plain integers, the form integerIn reads back.
  if (operationType) out.set(kOperationType, Value(static_cast<std::int64_t>(*operationType)));
  if (detailedType) out.set(kOperationDetailedType, Value(static_cast<std::int64_t>(*detailedType)));
  if (startType) out.set(kOperationStartType, Value(static_cast<std::int64_t>(*startType)));
  if (serverType) out.set(kServerType, Value(static_cast<std::int64_t>(*serverType)));
  if (action) out.set(kActionType, Value(static_cast<std::int64_t>(*action)));
  if (operationData) out.set(kOperationData, operationData->toValue());
  if (vexloCDPBackupSet) out.set(kVexloCDPBackupSet, listOf(*vexloCDPBackupSet));
  return out;
}

// Returns the first problem found. The order matters: the two tests for missing types must precede
// the checks that dereference them.
Status OperationStartRequest::checkStart() const {
  if (!isSinglePathComponent(userName)) return Status::error("start request: missing or invalid userName");
  // The presence test comes first, so the name is dereferenced only when there is one.
  if (!profileName || !isSinglePathComponent(*profileName))
    return Status::error("start request: missing or invalid profileName");
  if (!operationType) return Status::error("start request: missing operationType");
  if (!detailedType) return Status::error("start request: missing operationDetailedType");
  // A backup runs only as 0, 1 or 8 (9 is made from 8 inside the daemon).
  if (isBackupOperation(*operationType) && *detailedType != OnlineBackupOp &&
      *detailedType != OnlineBackupNetworkDriveOp && *detailedType != LocalBackupOp)
    return Status::error("start request: no backup of this detailed type");
  // For example, LocalRestoreOp with OnlineRestore is refused, while ERestoreVersionOp passes with
  // either OnlineRestore or LocalRestore.
  if (!detailedTypeFits(*detailedType, *operationType))
    return Status::error("start request: operationDetailedType does not go with operationType");
  if (!startType) return Status::error("start request: missing operationStartType");
  return Status::ok();
}

}  // namespace tarsel
