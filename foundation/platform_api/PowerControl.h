#pragma once
// PowerControl: what the scheduler asks of the machine's power: a wake-up at
// a time, sleep now, power off now, and the idle-sleep setting that paces the
// sleep after a job. The real implementation (platform/power) uses the RTC
// wake alarm and logind over the system bus; tests use FakePowerControl,
// which records every request.
//
// Threads: any thread; calls may block briefly on the bus.

#include <cstdint>
#include <optional>

#include "foundation/runtime/Clock.h"

namespace tarsel {

class PowerControl {
 public:
  enum class Answer { Success, Error, NotReady, Other };

  virtual ~PowerControl() = default;
  // Asks the hardware to wake the machine at `at`; true when accepted.
  virtual bool scheduleWake(Clock::WallTime at) = 0;
  // Suspends the machine now. NotReady: the system is busy with another
  // power change (try again later).
  virtual Answer sleep() = 0;
  // Powers the machine off now.
  virtual Answer powerOff() = 0;
  // The machine's idle-sleep delay in seconds (0: none set); nothing when the
  // power settings cannot be read.
  virtual std::optional<std::int64_t> idleSleepSeconds() const = 0;
};

}  // namespace tarsel
