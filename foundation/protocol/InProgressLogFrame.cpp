/*
 * Converts one log row to and from its wire dictionary. The two required texts are handled
 * directly, and the optional ones go through eachOptional, so a new optional member needs a single
 * line there to be both read and written.
 */
#include "foundation/protocol/InProgressLogFrame.h"

#include "foundation/protocol/FrameFields.h"
#include "foundation/protocol/MessageTypes.h"

namespace tarsel {

namespace {

// Wire names and members, in one list for both directions.
template <typename Frame, typename Visit>
void eachOptional(Frame& f, Visit&& visit) {
  // Called from toValue the frame is const and the visitor sees const members; from fromValue they
  // can be assigned.
  visit("OperationCode", f.operationCode);
  visit("TotalFileCount", f.totalFileCount);
  visit("SyncFileCount", f.syncFileCount);
  visit("logfile", f.logfile);
  visit("logFilePath", f.logFilePath);
  visit("StartTime", f.startTime);
  visit("duration", f.duration);
  visit("username", f.username);
  visit("tarselUserName", f.tarselUserName);
}

}  // namespace

Result<InProgressLogFrame> InProgressLogFrame::fromValue(const Value& data) {
  protocol::FrameFields f(data, "InProgressLog");
  InProgressLogFrame r;
  r.opType = f.string("opType", true).value_or("");
  r.status = f.string("Status", true).value_or("");
  eachOptional(r, [&](const char* key, std::optional<std::string>& member) { member = f.string(key); });
  // The strict check: a key that is neither required nor listed in eachOptional refuses the frame.
  if (auto s = f.status(); !s.isOk()) return s;
  return r;
}

Value InProgressLogFrame::toValue() const {
  Value out = Value::makeDictionary({{"opType", Value(opType)}, {"Status", Value(status)}});
  eachOptional(*this, [&](const char* key, const std::optional<std::string>& member) {
    // An empty string is still written; only an absent member is left out.
    if (member) out.set(key, Value(*member));
  });
  return out;
}

Value InProgressLogFrame::toMessage() const {
  return Value::makeDictionary({{"type", Value(message_types::kInProgressLog)}, {"data", toValue()}});
}

}  // namespace tarsel
