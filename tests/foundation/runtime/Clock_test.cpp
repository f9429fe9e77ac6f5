#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarsel {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, SleepOf120SecondsReturnsAtOnceAndMovesTime) {
  VirtualClock clock;
  auto start = clock.now();
  auto realStart = std::chrono::steady_clock::now();
  clock.sleepFor(120s);
  EXPECT_EQ(clock.now() - start, 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 2s);
}

TEST(VirtualClock, WaitForSeesAnotherThreadsChangeBeforeItsDeadline) {
  VirtualClock clock(VirtualClock::defaultStart(), /*autoAdvance=*/false);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_TRUE(clock.waitFor(lk, cv, 2s, [&] { return done; }));
  EXPECT_EQ(clock.uptime(), Clock::Duration::zero());
  lk.unlock();
  t.join();
}

TEST(VirtualClock, WaitForTimesOutInVirtualTime) {
  VirtualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_FALSE(clock.waitFor(lk, cv, 1800s, [] { return false; }));
  EXPECT_GE(clock.uptime(), std::chrono::duration_cast<Clock::Duration>(1800s));
}

TEST(VirtualClock, ManualModeWaitsForAdvance) {
  VirtualClock clock(VirtualClock::defaultStart(), false);
  std::thread t([&] {
    // Advance only once the sleeper waits: an advance before it starts would
    // move its deadline along and leave it sleeping for good.
    while (clock.waiterCount() == 0) std::this_thread::sleep_for(1ms);
    clock.advance(30s);
  });
  clock.sleepFor(30s);
  EXPECT_EQ(clock.uptime(), std::chrono::duration_cast<Clock::Duration>(30s));
  t.join();
}

}  // namespace
}  // namespace tarsel
