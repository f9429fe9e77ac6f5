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

void VirtualClock::advanceTo(Duration deadline) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (uptime_ < deadline) uptime_ = deadline;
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

void VirtualClock::sleepFor(Duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  const Duration deadline = uptime_ + d;
  while (uptime_ < deadline) {
    if (auto_) {
      uptime_ = deadline;
      lk.unlock();
      changed_.notify_all();
      std::this_thread::yield();
      return;
    }
    changed_.wait_for(lk, kPoll);
  }
}

bool VirtualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                           const Predicate& pred) {
  const Duration deadline = uptime() + d;
  // Give other threads a short real-time chance to make the predicate true
  // before virtual time jumps to the deadline.
  int idleRounds = 0;
  while (!pred()) {
    if (uptime() >= deadline) return pred();
    cv.wait_for(lock, kPoll);
    bool autoOn;
    {
      std::lock_guard<std::mutex> g(mu_);
      autoOn = auto_;
    }
    if (autoOn && ++idleRounds >= 5) {
      lock.unlock();
      advanceTo(deadline);
      lock.lock();
    }
  }
  return true;
}

}  // namespace tarsel
