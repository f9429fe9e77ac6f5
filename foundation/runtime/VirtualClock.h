#pragma once
// VirtualClock: the Clock of tests.
//
// Thread safety: all members may be called from any thread.

#include <set>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

// Virtual time. Every thread that sleeps or waits on the clock registers its
// deadline with it while it waits. Time stands still until the test moves it:
// with advance(d), or step by step with waitForWaiters(n) (the test's threads
// are all waiting) and advanceToNextDeadline() (the earliest of them wakes, at
// exactly its deadline, before the call returns). tests/support/ClockDriver.h
// builds the usual ways of driving it on these. Nothing here guesses from
// real time when to move it, so what a test sees does not depend on how the
// machine schedules its threads.
// Waiters in waitFor re-check their predicate every millisecond of real time
// (the clock cannot notify the caller's condition variable under the caller's
// lock), so state changes made by other threads and moves of time are seen
// promptly; which virtual time they see depends only on how the clock is
// driven.
class VirtualClock final : public Clock {
 public:
  // How long (real time) the driving calls wait for the threads under test.
  static constexpr std::chrono::milliseconds kSettleLimit{30'000};

  explicit VirtualClock(WallTime start = defaultStart());

  WallTime now() const override;
  Duration uptime() const override;
  void sleepFor(Duration d) override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const Predicate& pred) override;

  void advance(Duration d);
  // Blocks until at least `count` threads sleep or wait on this clock; false
  // when they still do not after `limit` of real time.
  [[nodiscard]] bool waitForWaiters(std::size_t count, std::chrono::milliseconds limit = kSettleLimit);
  // Moves time to the earliest deadline of the threads waiting now and returns
  // once every thread due by then has stopped waiting. False when no thread
  // waits, or the due ones do not wake within `limit` of real time. Time moves
  // by `atMost` at the most (then nobody is due and it returns true at once):
  // a thread at work does not wait on the clock, so a step must not carry time
  // past what that thread would see, e.g. to a waiting daily timer.
  [[nodiscard]] bool advanceToNextDeadline(std::chrono::milliseconds limit = kSettleLimit,
                                           Duration atMost = Duration::max());
  void setNow(WallTime t);  // moves wall time only (a clock change), not uptime
  // Threads sleeping or waiting on this clock now.
  std::size_t waiterCount() const;
  static WallTime defaultStart();  // Tue 5 Mar 2024 21:07:03 UTC

 private:
  std::multiset<Duration>::iterator registerLocked(Duration deadline) TARSEL_REQUIRES(mu_);
  void unregisterLocked(std::multiset<Duration>::iterator registration) TARSEL_REQUIRES(mu_);

  mutable Mutex mu_;
  std::multiset<Duration> deadlines_ TARSEL_GUARDED_BY(mu_);  // of the threads sleeping or waiting now
  std::condition_variable changed_;  // time moved, or a waiter came or went
  WallTime wallAtZero_ TARSEL_GUARDED_BY(mu_);
  Duration uptime_ TARSEL_GUARDED_BY(mu_){0};
};

}  // namespace tarsel
