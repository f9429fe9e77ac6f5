#include "foundation/runtime/Clock.h"

#include <thread>

namespace tarsel {

namespace {
std::mutex gSystemMu;
std::shared_ptr<Clock>& systemSlot() {
  static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}
constexpr auto kPoll = std::chrono::milliseconds(1);
constexpr auto kQuiet = std::chrono::milliseconds(5);

Clock::Duration saturatingAdd(Clock::Duration a, Clock::Duration b) {
  if (b > Clock::Duration::zero() && a > Clock::Duration::max() - b) return Clock::Duration::max();
  return a + b;
}
}  // namespace

double Clock::secondsSince1970() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

Clock& Clock::system() {
  std::lock_guard<std::mutex> g(gSystemMu);
  return *systemSlot();
}

void Clock::setSystem(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> g(gSystemMu);
  systemSlot() = clock ? std::move(clock) : std::make_shared<RealClock>();
}

Clock::WallTime RealClock::now() const { return std::chrono::system_clock::now(); }

Clock::Duration RealClock::uptime() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void RealClock::sleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

bool RealClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                        const Predicate& pred) {
  return cv.wait_for(lock, d, pred);
}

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

bool VirtualClock::autoAdvanceLocked(bool mayJumpAtOnce) {
  if (!auto_ || deadlines_.empty() || uptime_ >= *deadlines_.begin()) return false;
  const bool quiet = std::chrono::steady_clock::now() - lastActivity_ >= kQuiet;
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
  noteActivityLocked();
  while (uptime_ < deadline) {
    // The earliest sleeper moves time at once, unless another thread has just
    // come or gone (it may be about to wait for an earlier deadline).
    const bool earliest = *deadlines_.begin() == deadline;
    if (autoAdvanceLocked(earliest && lastActor_ == std::this_thread::get_id()) && uptime_ >= deadline) break;
    changed_.wait_for(lk, kPoll);
  }
  deadlines_.erase(registration);
  noteActivityLocked();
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
    noteActivityLocked();
  }
  struct Unregister {
    VirtualClock* clock;
    std::multiset<Duration>::iterator it;
    ~Unregister() {
      std::lock_guard<std::mutex> g(clock->mu_);
      clock->deadlines_.erase(it);
      clock->noteActivityLocked();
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
