#pragma once
// Driving a VirtualClock deterministically:
// time moves only from one deadline of the threads waiting on the clock to the
// next, and stands still while the threads it woke work.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "foundation/runtime/VirtualClock.h"

namespace tarsel::test {

// Steps `clock` until `done` holds: each step moves time to the earliest
// deadline of the threads waiting now, waits until those due have woken (as
// long as the machine takes), then until as many threads wait on the clock
// again as before the step (at most `settle` of real time: a woken thread may
// have ended for good). When no thread waits, it waits for one. False when
// `done` still does not hold after `limit` of real time. `done` is looked at
// between steps only.
// `stop`, when given, ends the stepping at once, even while it settles.
// `maxStep` bounds each step (see VirtualClock::advanceToNextDeadline): for
// threads that start work on other threads, where the waiter count can look
// settled while the first is still at work.
inline bool runClockUntil(VirtualClock& clock, const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(120),
                          std::chrono::milliseconds settle = std::chrono::seconds(2),
                          const std::atomic<bool>* stop = nullptr,
                          Clock::Duration maxStep = Clock::Duration::max()) {
  using std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(2);  // how often `done` or `stop` is looked at
  const auto end = steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now()));
  };
  while (steady_clock::now() < end) {
    if (done()) return true;
    const std::size_t waiting = clock.waiterCount();
    if (waiting == 0) {  // the threads under test are all at work
      (void)clock.waitForWaiters(1, kPoll);
      continue;
    }
    if (!clock.advanceToNextDeadline(left(), maxStep)) continue;  // nobody waited any more, or out of time
    // `done` is not looked at meanwhile: it may take what the woken threads
    // take (a file's lock), and they would then wait on the clock for it.
    const auto settled = std::min(end, steady_clock::now() + settle);
    while (!(stop && *stop) && clock.waiterCount() < waiting && steady_clock::now() < settled)
      (void)clock.waitForWaiters(waiting, kPoll);
  }
  return done();
}

// Runs `body` on this thread while another thread steps `clock` (as
// runClockUntil) until it returns: for code the test calls that sleeps or
// waits on the clock itself (a run loop run here, a call that pauses).
template <typename F>
decltype(auto) driven(VirtualClock& clock, F&& body) {
  struct Driver {
    explicit Driver(VirtualClock& c)
        : thread([this, &c] {
            while (!stop) (void)runClockUntil(c, [this] { return stop.load(); }, std::chrono::seconds(120),
                                              std::chrono::seconds(2), &stop);
          }) {}
    ~Driver() {
      stop = true;
      thread.join();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
  } driver(clock);
  return std::forward<F>(body)();
}

}  // namespace tarsel::test

namespace tarsel::test {

// Steps `clock` (as runClockUntil) on a thread of its own from construction
// until stop() or destruction: for a test world whose threads and processes
// pause on the clock in the background (throttling pauses, busy retries,
// timers, a run's tick while an engine works, a pause after it ends) while
// the test waits for their results, where no one call of the test can be
// wrapped in `driven`. Declare it after the clock and before what waits on
// it, so that it still drives while those parts end (their destructors may
// wait on the clock). `settle` as in runClockUntil.
// A test that needs time to stand still for a while (to look at a state
// before a timer fires, or to step the clock itself) stops it and may start
// it again.
class BackgroundClockDriver {
 public:
  explicit BackgroundClockDriver(VirtualClock& clock, std::chrono::milliseconds settle = std::chrono::seconds(2))
      : clock_(clock), settle_(settle) {
    start();
  }
  BackgroundClockDriver(const BackgroundClockDriver&) = delete;
  BackgroundClockDriver& operator=(const BackgroundClockDriver&) = delete;
  ~BackgroundClockDriver() { stop(); }
  // Time stands still from here on (until the clock is driven otherwise).
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_) (void)runClockUntil(clock_, [this] { return stop_.load(); }, std::chrono::seconds(120), settle_,
                                         &stop_);
    });
  }

 private:
  VirtualClock& clock_;
  std::chrono::milliseconds settle_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarsel::test
