#pragma once
// ClockPause: a runner's pause of Clock time that ends early once the runner
// is gone, so a runner being torn down never waits out its pacing pauses.

#include <condition_variable>
#include <mutex>

#include "foundation/runtime/Clock.h"

namespace tarsel {

class ClockPause {
 public:
  // Waits `d` of `clock` time, or until `ended()` holds after a wake().
  template <typename Ended>
  void pause(Clock& clock, Clock::Duration d, Ended ended) {
    std::unique_lock<std::mutex> lock(mu_);
    clock.waitFor(lock, cv_, d, ended);
  }
  // Lets every pause look at its end condition again. Any thread.
  void wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tarsel
