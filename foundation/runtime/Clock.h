#pragma once
// Clock: every "now", sleep, wait and timeout of the system goes through one.
// RealClock follows the machine's clocks; VirtualClock lets tests run the long
// waits (120 s retries, 30 s passes, 1800 s retries) in milliseconds.
//
// Thread safety: all members may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tarsel {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  using Predicate = std::function<bool()>;

  virtual ~Clock() = default;

  // Wall-clock time (dates in logs, files and messages).
  virtual WallTime now() const = 0;
  // Elapsed time since an arbitrary start, never going back (intervals, timers).
  virtual Duration uptime() const = 0;
  // Blocks the calling thread for d of this clock's time.
  virtual void sleepFor(Duration d) = 0;
  // Waits until pred() holds or d of this clock's time has passed; returns pred().
  // `lock` must hold the mutex that guards the state pred() reads; `cv` is the
  // condition variable the state's writers notify.
  virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                       const Predicate& pred) = 0;

  // Seconds since the Unix epoch as a real number (the form most files store).
  double secondsSince1970() const;

  // The process-wide clock used where no clock is handed in (real by default).
  // Tests install a VirtualClock before they build the objects under test.
  static Clock& system();
  static void setSystem(std::shared_ptr<Clock> clock);
};

class RealClock final : public Clock {
 public:
  WallTime now() const override;
  Duration uptime() const override;
  void sleepFor(Duration d) override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const Predicate& pred) override;
};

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
  mutable std::mutex mu_;
  std::multiset<Duration> deadlines_;  // of the threads sleeping or waiting now
  std::chrono::steady_clock::time_point lastActivity_{};  // real time a waiter last came or went
  std::thread::id lastActor_{};
  std::condition_variable changed_;
  WallTime wallAtZero_;
  Duration uptime_{0};
  bool auto_;
};

}  // namespace tarsel
