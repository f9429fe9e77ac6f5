#pragma once
// VirtualClock: the Clock of tests.
//
// Thread safety: all members may be called from any thread.

#include <map>
#include <set>
#include <thread>

#include "foundation/runtime/Clock.h"

namespace tarsel {

// Virtual time. Two ways to drive it:
//  - auto-advance (default): a thread that sleeps or waits for d moves time
//    forward to its deadline as soon as no other progress is possible, so a
//    120 s sleep returns at once and now() reads 120 s later;
//  - manual: time stands still until the test calls advance().
// Waiters re-check their predicate every millisecond of real time, so state
// changes made by other threads are seen promptly in both modes.
// With several threads waiting at once, auto-advance moves time only to the
// earliest of their deadlines, so timers on different threads fire in order.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTime start = defaultStart(), bool autoAdvance = true);

  WallTime now() const override;
  Duration uptime() const override;
  void sleepFor(Duration d) override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const Predicate& pred) override;

  void advance(Duration d);
  void setNow(WallTime t);  // moves wall time only (a clock change), not uptime
  void setAutoAdvance(bool on);
  // Threads sleeping or waiting on this clock now (tests wait for their
  // threads to settle before letting time run).
  std::size_t waiterCount() const;
  static WallTime defaultStart();  // Tue 5 Mar 2024 21:07:03 UTC

 private:
  // Auto-advance: moves time to the earliest waiting deadline once no waiter
  // has come or gone for a short real-time moment (or at once when allowed).
  bool autoAdvanceLocked(bool mayJumpAtOnce);
  void noteActivityLocked();
  void registerLocked();
  void unregisterLocked();
  mutable std::mutex mu_;
  std::multiset<Duration> deadlines_;  // of the threads sleeping or waiting now
  std::chrono::steady_clock::time_point lastActivity_{};  // real time a waiter last came or went
  std::thread::id lastActor_{};
  // Threads that stopped waiting a moment ago (real time) and have not waited since.
  std::map<std::thread::id, std::chrono::steady_clock::time_point> justWoken_;
  std::condition_variable changed_;
  WallTime wallAtZero_;
  Duration uptime_{0};
  bool auto_;
};

}  // namespace tarsel
