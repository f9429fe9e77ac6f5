#pragma once
// The clock the loggers date their lines with. The loggers are process-wide,
// so they hold the clock the program's start-up hands over (setLogClock).
// Until then, and in a program that hands none, a line is dated from the
// machine's wall clock read directly: a trace line is never lost, nor its
// date made up, for want of a clock.
//
// Threads: any.

#include "foundation/runtime/Clock.h"

namespace tarsel {

// `clock` must outlive every line logged while it is set; nullptr takes it back.
void setLogClock(Clock* clock);
// The date of a line logged now.
Clock::WallTime logNow();

}  // namespace tarsel
