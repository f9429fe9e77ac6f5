/*
 * Holds one process-wide clock pointer; `logNow` loads it once, so the clock tested is the clock
 * called.
 */
#include "foundation/logging/LogClock.h"

#include <atomic>

namespace tarsel {

namespace {

std::atomic<Clock*> gLogClock{nullptr};

}  // namespace

void setLogClock(Clock* clock) { gLogClock.store(clock); }

Clock::WallTime logNow() {
  if (Clock* clock = gLogClock.load()) return clock->now();
  return std::chrono::system_clock::now();
}

}  // namespace tarsel
