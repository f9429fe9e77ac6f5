/*
 * Retries a listen attempt on the calling thread, sleeping on the given clock between failures.
 */
#include "daemon/core/socket/ListenRetry.h"

namespace tarsel {

std::vector<Clock::Duration> ListenRetry::pauses() {
  using std::chrono::seconds;
  return {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)};
}

Result<std::uint16_t> ListenRetry::run(const Attempt& attempt, Clock& clock, const OnFailure& onFailure) {
  const auto waits = pauses();
  Status last = Status::error("local socket: no attempt made");
  for (int i = 1; i <= kAttempts; ++i) {
    auto result = attempt();
    if (result) return result;
    last = result.status();
    if (onFailure) onFailure(i, last);
    // Failure 1 sleeps waits[0], 1 second, and failure 5 sleeps waits[4], 16 seconds; the sixth
    // returns at once.
    if (i < kAttempts) clock.sleepFor(waits[static_cast<std::size_t>(i - 1)]);
  }
  return last;
}

}  // namespace tarsel
