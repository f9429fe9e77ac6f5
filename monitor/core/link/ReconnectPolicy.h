#pragma once
// ReconnectPolicy: how long the monitor waits before its next attempt to reach
// the daemon. The first attempt after a lost link is made at once (a daemon
// that restarts is found without delay); further failures wait 0.5 s, then
// twice as long each time, never more than 5 s, so a daemon that stays away
// costs a few attempts a second at most. A successful connect starts over.
//
// A pure value; not thread-safe by itself (one link owns one).

#include <chrono>

namespace tarsel::monitor {

class ReconnectPolicy {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kFirstPause{500};
  static constexpr Duration kLongestPause{5000};

  // The wait before the next attempt, after one more failure (or loss).
  Duration nextDelay();
  // The link is up again.
  void connected() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

}  // namespace tarsel::monitor
