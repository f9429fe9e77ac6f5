/*
 * Reads the recorded start date from a property list and compares it with the current time; no
 * record means no restart.
 */
#include "daemon/core/RestartRule.h"

#include <cmath>

#include "foundation/values/Plist.h"

namespace tarsel {

std::optional<Value::Date> RestartRule::lastStart(const std::string& remoteLoginCountPath) {
  auto plist = readPlistFile(remoteLoginCountPath);
  if (!plist || !plist->isDictionary()) return std::nullopt;
  const Value* date = plist->get("lastTimeDaemonStarted");
  if (!date || !date->isDate()) return std::nullopt;
  return date->date();
}

bool RestartRule::isRestart(const std::optional<Value::Date>& lastStart, Clock::WallTime now) {
  if (!lastStart) return false;
  const double nowSeconds =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  // Truncation makes 300.9 seconds count as 300, a restart, while 301.0 is not. A recorded date in
  // the future gives a negative value and also counts.
  const double elapsed = std::trunc(nowSeconds - lastStart->secondsSince1970);
  return elapsed < static_cast<double>(kRestartWindowSeconds);
}

}  // namespace tarsel
