/*
 * Turns the link announcement and its answer into Value objects and back. Both readers pull every
 * member through FrameFields first and ask its status once, before any result is returned.
 * toMessage wraps what toValue builds, so the two message types differ only in their "type" text.
 */
#include "foundation/protocol/PingFrames.h"

#include "foundation/protocol/FrameFields.h"
#include "foundation/protocol/MessageTypes.h"

namespace tarsel {

Result<PingFrame> PingFrame::fromValue(const Value& data) {
  protocol::FrameFields f(data, "PingFromMonitor");
  PingFrame r;
  r.profileName = f.string("profileName", true).value_or("");
  r.tarselUserName = f.string("tarselUserName").value_or("");
  r.inProgress = f.strings("inProgress");
  if (auto s = f.status(); !s.isOk()) return s;
  return r;
}

Value PingFrame::toValue() const {
  Value out = Value::makeDictionary({{"profileName", Value(profileName)}, {"tarselUserName", Value(tarselUserName)}});
  // An empty list is still written as an empty array; only an absent one leaves the key out.
  if (inProgress) {
    Value list = Value::makeArray();
    for (const auto& name : *inProgress) list.push(Value(name));
    out.set("inProgress", std::move(list));
  }
  return out;
}

Value PingFrame::toMessage(bool fromMonitor) const {
  return Value::makeDictionary(
      {{"type", Value(fromMonitor ? message_types::kPingFromMonitor : message_types::kPingMessage)},
       {"data", toValue()}});
}

// A client's announcement has this same type but a dictionary as "data", so reading "data" as text
// tells the two apart.
Result<PingAnswer> PingAnswer::fromValue(const Value& message) {
  protocol::FrameFields f(message, "PingMessage");
  const auto type = f.string("type", true);
  const auto data = f.string("data", true);
  if (auto s = f.status(); !s.isOk()) return s;
  if (*type != message_types::kPingMessage) return Status::error("PingMessage: the message is of type \"" + *type + "\"");
  if (!data->empty()) return Status::error("PingMessage: member \"data\" is not the empty text");
  return PingAnswer{};
}

Value PingAnswer::toValue() {
  return Value::makeDictionary({{"type", Value(message_types::kPingMessage)}, {"data", Value("")}});
}

}  // namespace tarsel
