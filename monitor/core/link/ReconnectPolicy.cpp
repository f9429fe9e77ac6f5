/*
 * Counts failures since the last connect; successive waits are 0, 500, 1000, 2000, 4000, then 5000
 * ms.
 */
#include "monitor/core/link/ReconnectPolicy.h"

#include <algorithm>

namespace tarsel::monitor {

ReconnectPolicy::Duration ReconnectPolicy::nextDelay() {
  ++failures_;
  if (failures_ == 1) return Duration{0};
  Duration pause = kFirstPause;
  for (int i = 2; i < failures_ && pause < kLongestPause; ++i) pause *= 2;
  return std::min(pause, kLongestPause);
}

}  // namespace tarsel::monitor
