/*
 * Keeps a time that moves only when a caller moves it, and blocks threads on it. A sleeping or
 * waiting thread puts its deadline in a shared multiset under mu_ and takes it out on leaving; the
 * driving calls read that set to learn who waits and how far to step. Both sides notify changed_,
 * so a move wakes sleepers and an arrival or departure wakes the driver.
 */
#include "foundation/runtime/VirtualClock.h"

namespace tarsel {

namespace {
constexpr auto kPoll = std::chrono::milliseconds(1);

// Waiting for Duration::max() at an uptime of 5 s would overflow the signed count, so the sum
// stays at max.
Clock::Duration saturatingAdd(Clock::Duration a, Clock::Duration b) {
  if (b > Clock::Duration::zero() && a > Clock::Duration::max() - b) return Clock::Duration::max();
  return a + b;
}
}  // namespace

VirtualClock::VirtualClock(WallTime start) : wallAtZero_(start) {}

Clock::WallTime VirtualClock::defaultStart() {
  // 2024-03-05 21:07:03 UTC
  return WallTime(std::chrono::seconds(1709672823));
}

Clock::WallTime VirtualClock::now() const {
  MutexLock lock(mu_);
  return wallAtZero_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(uptime_);
}

Clock::Duration VirtualClock::uptime() const {
  MutexLock lock(mu_);
  return uptime_;
}

void VirtualClock::advance(Duration d) {
  if (d <= Duration::zero()) return;
  {
    MutexLock lock(mu_);
    uptime_ += d;
  }
  changed_.notify_all();
}

bool VirtualClock::waitForWaiters(std::size_t count, std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  return changed_.wait_for(lock.native(), limit, [&] {
    mu_.assertHeld();
    return deadlines_.size() >= count;
  });
}

bool VirtualClock::advanceToNextDeadline(std::chrono::milliseconds limit, Duration atMost) {
  MutexLock lock(mu_);
  if (deadlines_.empty()) return false;
  const Duration target = *deadlines_.begin();
  // With uptime 10 s, a deadline at 130 s and atMost 60 s, time stops at 70 s and there is no due
  // thread to wait for.
  if (atMost > Duration::zero() && target - uptime_ > atMost) {
    uptime_ += atMost;
    changed_.notify_all();
    return true;
  }
  // A due thread that has not left the set yet can leave a past deadline here; time must not step
  // back to it.
  if (target > uptime_) uptime_ = target;
  changed_.notify_all();
  // The due threads leave their waits (a waitFor notices within its poll).
  return changed_.wait_for(lock.native(), limit, [&] {
    mu_.assertHeld();
    // The set is sorted, so a first entry beyond target means no due one remains.
    return deadlines_.empty() || *deadlines_.begin() > target;
  });
}

void VirtualClock::setNow(WallTime t) {
  MutexLock lock(mu_);
  // At uptime 120 s this stores t minus 120 s, so now() gives t while deadlines stay put.
  wallAtZero_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(uptime_);
}

std::size_t VirtualClock::waiterCount() const {
  MutexLock lock(mu_);
  return deadlines_.size();
}

std::multiset<Clock::Duration>::iterator VirtualClock::registerLocked(Duration deadline) {
  const auto registration = deadlines_.insert(deadline);
  changed_.notify_all();
  return registration;
}

void VirtualClock::unregisterLocked(std::multiset<Duration>::iterator registration) {
  deadlines_.erase(registration);
  changed_.notify_all();
}

void VirtualClock::sleepFor(Duration d) {
  if (d <= Duration::zero()) return;
  MutexLock lock(mu_);
  const Duration deadline = saturatingAdd(uptime_, d);
  const auto registration = registerLocked(deadline);
  // Only advance() and its kin move time, and they notify.
  while (uptime_ < deadline) changed_.wait(lock.native());
  unregisterLocked(registration);
}

bool VirtualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                           const Predicate& pred) {
  std::multiset<Duration>::iterator registration;
  Duration deadline;
  {
    MutexLock g(mu_);
    deadline = saturatingAdd(uptime_, d);
    registration = registerLocked(deadline);
  }
  // Unregisters on every exit, a throwing predicate included; a stale deadline would hold up
  // advanceToNextDeadline().
  struct Unregister {
    VirtualClock* clock;
    std::multiset<Duration>::iterator it;
    ~Unregister() {
      MutexLock g(clock->mu_);
      clock->unregisterLocked(it);
    }
  } unregister{this, registration};
  // The state's writers notify `cv`, not this clock, and the clock cannot take
  // the caller's lock to notify `cv` itself: a short real-time poll notices a
  // move of time (it changes only when, never which, virtual time is seen).
  while (!pred()) {
    if (uptime() >= deadline) return pred();
    cv.wait_for(lock, kPoll);
  }
  return true;
}

}  // namespace tarsel
