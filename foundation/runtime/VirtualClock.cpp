#include "foundation/runtime/VirtualClock.h"

#include <algorithm>

namespace tarsel {

namespace {
constexpr auto kPoll = std::chrono::milliseconds(1);
constexpr auto kQuiet = std::chrono::milliseconds(5);
constexpr auto kGrace = std::chrono::milliseconds(50);

Clock::Duration saturatingAdd(Clock::Duration a, Clock::Duration b) {
  if (b > Clock::Duration::zero() && a > Clock::Duration::max() - b) return Clock::Duration::max();
  return a + b;
}
}  // namespace

VirtualClock::VirtualClock(WallTime start, bool autoAdvance) : wallAtZero_(start), auto_(autoAdvance) {}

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
  if (atMost > Duration::zero() && target - uptime_ > atMost) {
    uptime_ += atMost;
    changed_.notify_all();
    return true;
  }
  if (target > uptime_) uptime_ = target;
  changed_.notify_all();
  // The due threads leave their waits (a waitFor notices within its poll).
  return changed_.wait_for(lock.native(), limit, [&] {
    mu_.assertHeld();
    return deadlines_.empty() || *deadlines_.begin() > target;
  });
}

void VirtualClock::setNow(WallTime t) {
  MutexLock lock(mu_);
  wallAtZero_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(uptime_);
}

void VirtualClock::setAutoAdvance(bool on) {
  {
    MutexLock lock(mu_);
    auto_ = on;
  }
  changed_.notify_all();
}

std::size_t VirtualClock::waiterCount() const {
  MutexLock lock(mu_);
  return deadlines_.size();
}

void VirtualClock::noteActivityLocked() {
  lastActivity_ = std::chrono::steady_clock::now();
  lastActor_ = std::this_thread::get_id();
}

std::multiset<Clock::Duration>::iterator VirtualClock::registerLocked(Duration deadline) {
  justWoken_.erase(std::this_thread::get_id());
  noteActivityLocked();
  const auto registration = deadlines_.insert(deadline);
  changed_.notify_all();
  return registration;
}

void VirtualClock::unregisterLocked(std::multiset<Duration>::iterator registration) {
  deadlines_.erase(registration);
  noteActivityLocked();
  justWoken_[lastActor_] = lastActivity_;
  changed_.notify_all();
}

bool VirtualClock::autoAdvanceLocked(bool mayJumpAtOnce) {
  if (!auto_ || deadlines_.empty() || uptime_ >= *deadlines_.begin()) return false;
  const auto realNow = std::chrono::steady_clock::now();
  // A thread that has just stopped waiting is most likely acting on what woke
  // it and about to wait again, perhaps for an earlier deadline: let it.
  std::erase_if(justWoken_, [&](const auto& w) { return realNow - w.second >= kGrace; });
  const auto self = std::this_thread::get_id();
  if (std::any_of(justWoken_.begin(), justWoken_.end(), [&](const auto& w) { return w.first != self; }))
    return false;
  const bool quiet = realNow - lastActivity_ >= kQuiet;
  if (!quiet && !mayJumpAtOnce) return false;
  uptime_ = *deadlines_.begin();
  noteActivityLocked();
  changed_.notify_all();
  return true;
}

void VirtualClock::sleepFor(Duration d) {
  if (d <= Duration::zero()) return;
  MutexLock lock(mu_);
  const Duration deadline = saturatingAdd(uptime_, d);
  const auto registration = registerLocked(deadline);
  while (uptime_ < deadline) {
    if (!auto_) {
      // Manual: only advance() and its kin move time, and they notify.
      changed_.wait(lock.native());
      continue;
    }
    // The earliest sleeper moves time at once, unless another thread has just
    // come or gone (it may be about to wait for an earlier deadline).
    const bool earliest = *deadlines_.begin() == deadline;
    if (autoAdvanceLocked(earliest && lastActor_ == std::this_thread::get_id()) && uptime_ >= deadline) break;
    changed_.wait_for(lock.native(), kPoll);
  }
  unregisterLocked(registration);
  lock.unlock();
  std::this_thread::yield();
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
    lock.unlock();
    {
      MutexLock g(mu_);
      autoAdvanceLocked(false);
    }
    lock.lock();
  }
  return true;
}

}  // namespace tarsel
