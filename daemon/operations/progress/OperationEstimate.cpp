/*
 * Scales the active time by the ratio of bytes left to bytes done.
 */
#include "daemon/operations/progress/OperationEstimate.h"

#include <algorithm>
#include <cmath>

namespace tarsel::operation_estimate {

namespace {
constexpr double kUnknown = 5;
// Keeps the figure printable as hours, minutes and seconds.
constexpr double kPrintableLimit = 9.0e15;
}  // namespace

// With 300 bytes left, 100 done, 12.5 s elapsed and 2 s paused, active is 10 and the answer 30.
std::uint64_t secondsLeft(double remaining, double done, double elapsedSeconds, double pausedSeconds) {
  const double active = std::floor(elapsedSeconds - std::max(pausedSeconds, 0.0));
  // The negated comparisons also catch NaN, which a plain <= would let through.
  if (!(done > 0) || !(active > 0) || !std::isfinite(active)) return static_cast<std::uint64_t>(kUnknown);
  double t = std::floor(active * std::max(remaining, 0.0) / done);
  if (!(t >= 1) || !std::isfinite(t)) t = kUnknown;
  return static_cast<std::uint64_t>(std::min(t, kPrintableLimit));
}

}  // namespace tarsel::operation_estimate
