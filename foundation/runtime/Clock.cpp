/*
 * Implements the real clock on std::chrono: wall time comes from system_clock and uptime() from
 * steady_clock, so changing the machine's date does not move intervals.
 */
#include "foundation/runtime/Clock.h"

#include <algorithm>
#include <thread>

namespace tarsel {

double Clock::secondsSince1970() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

Clock::WallTime RealClock::now() const { return std::chrono::system_clock::now(); }

Clock::Duration RealClock::uptime() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

// A zero or negative duration returns at once.
void RealClock::sleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

bool RealClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                        const Predicate& pred) {
  return cv.wait_for(lock, d, pred);
}

}  // namespace tarsel
