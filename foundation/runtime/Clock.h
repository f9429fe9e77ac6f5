#pragma once
// Clock: every "now", sleep, wait and timeout of the system goes through one.
// RealClock follows the machine's clocks; VirtualClock (VirtualClock.h) lets
// tests run the long waits (120 s retries, 30 s passes, 1800 s retries) in
// milliseconds.
//
// Thread safety: all members may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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
};

class RealClock final : public Clock {
 public:
  WallTime now() const override;
  Duration uptime() const override;
  void sleepFor(Duration d) override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const Predicate& pred) override;
};

}  // namespace tarsel
