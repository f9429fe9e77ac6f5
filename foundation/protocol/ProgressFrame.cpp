/*
 * Converts operation progress messages between Value objects and typed structs. ProgressFrame
 * reads the top level and hands the nested "operationData" to ProgressFrameData, whose failure
 * status it passes on unchanged. In both directions an absent optional member stays absent. A
 * member added to either struct therefore needs a line in both its fromValue and its toValue,
 * under the same key.
 */
#include "foundation/protocol/ProgressFrame.h"

#include "foundation/protocol/FrameFields.h"
#include "foundation/protocol/MessageTypes.h"

namespace tarsel {

namespace {

// Writes nothing for an absent member, so a reader can tell "not sent" from false, 0 or empty
// text.
template <typename T>
void put(Value& out, const char* key, const std::optional<T>& member) {
  if (member) out.set(key, Value(*member));
}

// For members kept as a Value, which go out as they came in, without conversion.
void putValue(Value& out, const char* key, const std::optional<Value>& member) {
  if (member) out.set(key, *member);
}

}  // namespace

Result<ProgressFrameData> ProgressFrameData::fromValue(const Value& object) {
  protocol::FrameFields f(object, "operationProgress operationData");
  ProgressFrameData d;
  d.progressData = f.dictionary("progressData");
  d.enumCompleted = f.boolean("enumCompleted");
  d.pauseState = f.boolean("pauseState");
  d.showPercentage = f.any("showPercentage");
  d.percentage = f.any("percentage");
  d.versionRestoreType = f.integer("versionRestoreType");
  // The range covers the three completion results, so a 3 is refused here and does not reach code
  // that switches on the result.
  d.completionStatus = f.integerIn("completionStatus", 0, 2);
  d.statsData = f.dictionary("statsData");
  d.errorData = f.dictionary("errorData");
  d.shouldShowDisplaySummary = f.string("shouldShowDisplaySummary");
  d.restoreLocation = f.string("restoreLocation");
  // Asked only after the last read: the status covers the members read so far, and d must not
  // leave before it is known to be good.
  if (auto s = f.status(); !s.isOk()) return s;
  return d;
}

Value ProgressFrameData::toValue() const {
  Value out(Value::Dictionary{});
  putValue(out, "progressData", progressData);
  put(out, "enumCompleted", enumCompleted);
  put(out, "pauseState", pauseState);
  putValue(out, "showPercentage", showPercentage);
  putValue(out, "percentage", percentage);
  put(out, "versionRestoreType", versionRestoreType);
  put(out, "completionStatus", completionStatus);
  putValue(out, "statsData", statsData);
  putValue(out, "errorData", errorData);
  put(out, "shouldShowDisplaySummary", shouldShowDisplaySummary);
  put(out, "restoreLocation", restoreLocation);
  return out;
}

// Lets callers read members without testing operationData first. The shared empty object is const
// and lives until the program ends, so the reference stays valid; a reference into operationData
// lasts only as long as this frame keeps it.
const ProgressFrameData& ProgressFrame::data() const {
  static const ProgressFrameData kNone;
  return operationData ? *operationData : kNone;
}

Result<ProgressFrame> ProgressFrame::fromValue(const Value& object) {
  protocol::FrameFields f(object, "operationProgress");
  ProgressFrame r;
  // Another message type is refused at once, before its other members can cause less telling
  // errors. A missing or non-text "type" skips this test and is left to f.status() below.
  if (auto type = f.string("type", true); type && *type != message_types::kOperationProgress)
    return Status::error("operationProgress: the message is of type \"" + *type + "\"");
  r.userName = f.string("userName", true).value_or("");
  r.profileName = f.string("profileName");
  // The bounds are the first and last enumerators, so the cast yields only named values: 0 to 3
  // here. An enumerator added after LocalRestore needs the upper bound moved too.
  if (auto n = f.integerIn("operationType", OnlineBackup, LocalRestore)) r.operationType = OperationType(*n);
  if (auto n = f.integerIn("operationDetailedType", OnlineBackupOp, LocalRestoreSearchOp))
    r.detailedType = OperationDetailedType(*n);
  if (auto n = f.integerIn("operationStartType", InteractiveStartType, CDPDedupStartType))
    r.startType = OperationStartType(*n);
  if (auto n = f.integerIn("progressType", ProgressStarted, ProgressCompleted, true))
    r.progressType = ProgressType(*n);
  const auto data = f.dictionary("operationData");
  if (auto s = f.status(); !s.isOk()) return s;
  // Parsed only once the outer members are good. An empty dictionary still sets operationData, so
  // toValue writes an empty dictionary back and not a missing key.
  if (data) {
    auto parsed = ProgressFrameData::fromValue(*data);
    if (!parsed.isOk()) return parsed.status();
    r.operationData = std::move(parsed.value());
  }
  return r;
}

Value ProgressFrame::toValue() const {
  Value out(Value::Dictionary{});
  out.set("type", Value(message_types::kOperationProgress));
  out.set("userName", Value(userName));
  put(out, "profileName", profileName);
  if (operationType) out.set("operationType", Value(static_cast<std::int64_t>(*operationType)));
  if (detailedType) out.set("operationDetailedType", Value(static_cast<std::int64_t>(*detailedType)));
  if (startType) out.set("operationStartType", Value(static_cast<std::int64_t>(*startType)));
  out.set("progressType", Value(static_cast<std::int64_t>(progressType)));
  if (operationData) out.set("operationData", operationData->toValue());
  return out;
}

}  // namespace tarsel
