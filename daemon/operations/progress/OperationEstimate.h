#pragma once
// The time left of a running operation, from the operation's own rate: the
// bytes done over the active time (elapsed minus paused). Every manager that
// shows an estimate (the core pipeline, the two-engine manager) calls this one
// function, so they never disagree and none makes a figure up.

#include <cstdint>

namespace tarsel::operation_estimate {

// Whole seconds left for `remaining` bytes when `done` bytes took the active
// time: floor(active x remaining / done), active being the whole seconds of
// `elapsedSeconds` minus `pausedSeconds`. A figure that cannot be computed
// (nothing done yet, no active time) or comes to less than one second is 5.
// Never capped below a printable limit: a slow rate reads as many hours.
std::uint64_t secondsLeft(double remaining, double done, double elapsedSeconds, double pausedSeconds);

}  // namespace tarsel::operation_estimate
