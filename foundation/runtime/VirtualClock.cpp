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
  std::lock_guard<std::mutex> g(mu_);
  return wallAtZero_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(uptime_);
}

Clock::Duration VirtualClock::uptime() const {
  std::lock_guard<std::mutex> g(mu_);
  return uptime_;
}

void VirtualClock::advance(Duration d) {
  if (d <= Duration::zero()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    uptime_ += d;
  }
  changed_.notify_all();
}

void VirtualClock::setNow(WallTime t) {
  std::lock_guard<std::mutex> g(mu_);
  wallAtZero_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(uptime_);
}

void VirtualClock::setAutoAdvance(bool on) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto_ = on;
  }
  changed_.notify_all();
}

std::size_t VirtualClock::waiterCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return deadlines_.size();
}

void VirtualClock::noteActivityLocked() {
  lastActivity_ = std::chrono::steady_clock::now();
  lastActor_ = std::this_thread::get_id();
}

void VirtualClock::registerLocked() {
  justWoken_.erase(std::this_thread::get_id());
  noteActivityLocked();
}

void VirtualClock::unregisterLocked() {
  noteActivityLocked();
  justWoken_[lastActor_] = lastActivity_;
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
  std::unique_lock<std::mutex> lk(mu_);
  const Duration deadline = saturatingAdd(uptime_, d);
  const auto registration = deadlines_.insert(deadline);
  registerLocked();
  while (uptime_ < deadline) {
    // The earliest sleeper moves time at once, unless another thread has just
    // come or gone (it may be about to wait for an earlier deadline).
    const bool earliest = *deadlines_.begin() == deadline;
    if (autoAdvanceLocked(earliest && lastActor_ == std::this_thread::get_id()) && uptime_ >= deadline) break;
    changed_.wait_for(lk, kPoll);
  }
  deadlines_.erase(registration);
  unregisterLocked();
  lk.unlock();
  changed_.notify_all();
  std::this_thread::yield();
}

bool VirtualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                           const Predicate& pred) {
  std::multiset<Duration>::iterator registration;
  Duration deadline;
  {
    std::lock_guard<std::mutex> g(mu_);
    deadline = saturatingAdd(uptime_, d);
    registration = deadlines_.insert(deadline);
    registerLocked();
  }
  struct Unregister {
    VirtualClock* clock;
    std::multiset<Duration>::iterator it;
    ~Unregister() {
      std::lock_guard<std::mutex> g(clock->mu_);
      clock->deadlines_.erase(it);
      clock->unregisterLocked();
    }
  } unregister{this, registration};
  // Time moves on only after a quiet moment, which gives other threads a
  // real-time chance to make the predicate true first.
  while (!pred()) {
    if (uptime() >= deadline) return pred();
    cv.wait_for(lock, kPoll);
    lock.unlock();
    {
      std::lock_guard<std::mutex> g(mu_);
      autoAdvanceLocked(false);
    }
    lock.lock();
  }
  return true;
}

}  // namespace tarsel
