#pragma once
// SystemIdleTimer: tells its delegate when nobody has used keyboard or mouse
// for `interval` seconds, and when someone does again.
//
// Waiting: a one-shot check after (interval - idle time); when the idle time
// reaches the interval the delegate hears timerBeginsIdling, and from then a
// check every second until the idle time is 1 s or less (timerFinishedIdling,
// then waiting again after a full interval). A delegate that wants them gets
// timerContinuesIdling every interval while idle.
//
// Threads: every timer runs on the run loop given at creation; the object is
// used and destroyed on that loop's thread. The delegate outlives the timer.

#include <cstdint>

#include "foundation/platform_api/IdleTime.h"
#include "foundation/runtime/RunLoop.h"

namespace tarsel {

class SystemIdleTimer;

class SystemIdleTimerDelegate {
 public:
  virtual ~SystemIdleTimerDelegate() = default;
  virtual void timerBeginsIdling(SystemIdleTimer& timer) = 0;
  virtual void timerFinishedIdling(SystemIdleTimer& timer) = 0;
  // Only delegates that answer wantsContinuingIdleCalls get these.
  virtual bool wantsContinuingIdleCalls() const { return false; }
  virtual void timerContinuesIdling(SystemIdleTimer&) {}
};

class SystemIdleTimer {
 public:
  // Schedules the first check after `intervalSeconds`.
  SystemIdleTimer(double intervalSeconds, const IdleTime& idle, RunLoop& loop, SystemIdleTimerDelegate* delegate);
  ~SystemIdleTimer();
  SystemIdleTimer(const SystemIdleTimer&) = delete;
  SystemIdleTimer& operator=(const SystemIdleTimer&) = delete;

  std::uint32_t systemIdleTime() const { return idle_.systemIdleTime(); }
  void checkIdleStatus();
  void checkIfStillIdle();
  void invalidate();
  bool isIdling() const { return idling_; }

 private:
  void scheduleOnce(double seconds, void (SystemIdleTimer::*step)());

  double interval_;
  const IdleTime& idle_;
  RunLoop& loop_;
  SystemIdleTimerDelegate* delegate_;
  RunLoop::TimerId idleTimer_ = 0;
  RunLoop::TimerId continuingIdleTimer_ = 0;
  bool idling_ = false;
};

}  // namespace tarsel
