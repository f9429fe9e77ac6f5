#include "foundation/runtime/Clock.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarsel {

namespace {
std::mutex gSystemMu;
std::shared_ptr<Clock>& systemSlot() {
  static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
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

Clock& requireClock(Clock* clock, const char* who) {
  if (!clock) throw std::invalid_argument(std::string(who) + " was built without a clock");
  return *clock;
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

}  // namespace tarsel
