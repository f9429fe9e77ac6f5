#pragma once
// The announcement a monitor sends when its link to the daemon is made
// ("PingFromMonitor", and "PingMessage" from a client) and the daemon's
// answer ("PingMessage" with empty text as its data).
//
// fromValue refuses a member of the wrong type or one it does not know;
// toValue gives back what fromValue read. Plain data; any thread.

#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

struct PingFrame {
  std::string profileName;
  std::string tarselUserName;
  // The rows the monitor showed as running when its last link was lost.
  std::optional<std::vector<std::string>> inProgress;

  static Result<PingFrame> fromValue(const Value& data);
  Value toValue() const;  // the message's "data"
  // The whole message, of the monitor's type ("PingFromMonitor") or a client's ("PingMessage").
  Value toMessage(bool fromMonitor = true) const;
  bool operator==(const PingFrame&) const = default;
};

// The daemon's answer: the message's data is the empty text.
struct PingAnswer {
  static Result<PingAnswer> fromValue(const Value& message);
  static Value toValue();
  bool operator==(const PingAnswer&) const = default;
};

}  // namespace tarsel
