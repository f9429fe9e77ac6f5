/*
 * Detects idle periods by polling the system's idle time with one-shot timers on the given run
 * loop. Two steps alternate: checkIdleStatus waits for the interval to be reached, then
 * checkIfStillIdle polls each second until activity returns, and each step schedules the next.
 */
#include "daemon/core/watchers/SystemIdleTimer.h"

#include <chrono>

namespace tarsel {

namespace {

Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

SystemIdleTimer::SystemIdleTimer(double intervalSeconds, const IdleTime& idle, RunLoop& loop,
                                 SystemIdleTimerDelegate* delegate)
    : interval_(intervalSeconds), idle_(idle), loop_(loop), delegate_(delegate) {
  scheduleOnce(interval_, &SystemIdleTimer::checkIdleStatus);
}

// The timers' blocks hold this object, so all timers registered under it are removed.
SystemIdleTimer::~SystemIdleTimer() { loop_.invalidateTimers(this); }

void SystemIdleTimer::scheduleOnce(double s, void (SystemIdleTimer::*step)()) {
  idleTimer_ = loop_.scheduleTimer(seconds(s), false, [this, step] { (this->*step)(); }, this);
}

void SystemIdleTimer::checkIdleStatus() {
  // Waits just for the missing part: with an interval of 60 and 45 seconds idle, the next check
  // comes in 15. Activity meanwhile only lengthens the wait again.
  const double remaining = interval_ - static_cast<double>(systemIdleTime());
  if (remaining > 0) {
    scheduleOnce(remaining, &SystemIdleTimer::checkIdleStatus);
    return;
  }
  idling_ = true;
  if (delegate_) delegate_->timerBeginsIdling(*this);
  scheduleOnce(1.0, &SystemIdleTimer::checkIfStillIdle);
  if (delegate_ && delegate_->wantsContinuingIdleCalls()) {
    if (continuingIdleTimer_) loop_.invalidateTimer(continuingIdleTimer_);
    continuingIdleTimer_ = loop_.scheduleTimer(
        seconds(interval_), true, [this] { delegate_->timerContinuesIdling(*this); }, this);
  }
}

void SystemIdleTimer::checkIfStillIdle() {
  // An idle time of 0 or 1 means recent activity; a larger value keeps the idle state.
  if (systemIdleTime() > 1) {
    scheduleOnce(1.0, &SystemIdleTimer::checkIfStillIdle);
    return;
  }
  if (continuingIdleTimer_) loop_.invalidateTimer(continuingIdleTimer_);
  continuingIdleTimer_ = 0;
  idling_ = false;
  if (delegate_) delegate_->timerFinishedIdling(*this);
  scheduleOnce(interval_, &SystemIdleTimer::checkIdleStatus);
}

void SystemIdleTimer::invalidate() {
  if (idleTimer_) loop_.invalidateTimer(idleTimer_);
  idleTimer_ = 0;
}

}  // namespace tarsel
