#pragma once
// RestartRule: whether this start of the daemon follows closely on the last
// one. The start of remote management records the date of each start that
// came more than 120 seconds after the one before ("lastTimeDaemonStarted" in
// the plist at key "RemoteLoginCount"); a start less than 301 whole seconds
// after that date is a restart, and the network is then taken as reachable
// without a test.
//
// Stateless; any thread.

#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class RestartRule {
 public:
  static constexpr long long kRestartWindowSeconds = 301;

  // The recorded date; nullopt when the file or the entry is missing or the
  // entry is not a date.
  static std::optional<Value::Date> lastStart(const std::string& remoteLoginCountPath);
  // Elapsed whole seconds (truncated) below kRestartWindowSeconds.
  static bool isRestart(const std::optional<Value::Date>& lastStart, Clock::WallTime now);
};

}  // namespace tarsel
