#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarsel {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, SleepOf120SecondsReturnsAtOnceAndMovesTime) {
  VirtualClock clock(VirtualClock::defaultStart());
  auto start = clock.now();
  auto realStart = std::chrono::steady_clock::now();
  test::driven(clock, [&] { clock.sleepFor(120s); });
  EXPECT_EQ(clock.now() - start, 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 2s);
}

TEST(VirtualClock, WaitForSeesAnotherThreadsChangeBeforeItsDeadline) {
  VirtualClock clock(VirtualClock::defaultStart());
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    ASSERT_TRUE(clock.waitForWaiters(1));  // the change comes while the test's thread waits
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
  VirtualClock clock(VirtualClock::defaultStart());
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_FALSE(test::driven(clock, [&] { return clock.waitFor(lk, cv, 1800s, [] { return false; }); }));
  EXPECT_EQ(clock.uptime(), std::chrono::duration_cast<Clock::Duration>(1800s));
}

TEST(VirtualClock, ManualModeWaitsForAdvance) {
  VirtualClock clock(VirtualClock::defaultStart());
  std::thread t([&] {
    // Advance only once the sleeper waits: an advance before it starts would
    // move its deadline along and leave it sleeping for good.
    EXPECT_TRUE(clock.waitForWaiters(1));
    clock.advance(30s);
  });
  clock.sleepFor(30s);
  EXPECT_EQ(clock.uptime(), std::chrono::duration_cast<Clock::Duration>(30s));
  t.join();
}

TEST(VirtualClock, SteppingWakesEachSleeperAtExactlyItsDeadlineEarliestFirst) {
  VirtualClock clock(VirtualClock::defaultStart());
  std::mutex mu;
  std::map<int, Clock::Duration> wokeAt;
  auto sleeper = [&](int id, std::chrono::seconds d) {
    clock.sleepFor(d);
    const auto at = clock.uptime();
    std::lock_guard<std::mutex> g(mu);
    wokeAt[id] = at;
  };
  std::thread late(sleeper, 1, 90s);
  std::thread early(sleeper, 2, 30s);
  struct JoinAtEnd {  // lets the sleepers end whatever an assertion cut short
    VirtualClock& clock;
    std::thread& a;
    std::thread& b;
    ~JoinAtEnd() {
      test::driven(clock, [&] {
        if (a.joinable()) a.join();
        if (b.joinable()) b.join();
      });
    }
  } joinAtEnd{clock, late, early};
  ASSERT_TRUE(clock.waitForWaiters(2));
  ASSERT_TRUE(clock.advanceToNextDeadline());  // the early one has left its sleep on return
  early.join();
  EXPECT_EQ(clock.uptime(), Clock::Duration(30s));
  EXPECT_EQ(clock.waiterCount(), 1u);
  // A bounded step stops short of the late deadline: nobody wakes.
  ASSERT_TRUE(clock.advanceToNextDeadline(VirtualClock::kSettleLimit, 20s));
  EXPECT_EQ(clock.uptime(), Clock::Duration(50s));
  EXPECT_EQ(clock.waiterCount(), 1u);
  // A bound beyond it goes to the deadline exactly.
  ASSERT_TRUE(clock.advanceToNextDeadline(VirtualClock::kSettleLimit, 60s));
  late.join();
  EXPECT_EQ(wokeAt, (std::map<int, Clock::Duration>{{1, 90s}, {2, 30s}}));
  // Nobody waits: there is no next deadline, and no waiter comes.
  EXPECT_FALSE(clock.advanceToNextDeadline());
  EXPECT_FALSE(clock.waitForWaiters(1, 10ms));
  EXPECT_EQ(clock.uptime(), Clock::Duration(90s));
}

TEST(VirtualClock, RunUntilStepsDeadlinesAndHoldsTimeWhileAWokenThreadWorks) {
  VirtualClock clock(VirtualClock::defaultStart());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::Duration, Clock::Duration>> ticks;  // (woke at, after its work)
  Clock::Duration timedOutAt{};
  bool timedOut = false;
  std::thread ticker([&] {
    for (int i = 0; i < 6; ++i) {
      clock.sleepFor(10s);
      const auto woke = clock.uptime();
      std::this_thread::sleep_for(20ms);  // real work: time must not move meanwhile
      std::lock_guard<std::mutex> g(mu);
      ticks.emplace_back(woke, clock.uptime());
    }
    clock.sleepFor(3600s);  // stays, as the waiter does
  });
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_FALSE(clock.waitFor(lk, cv, 35s, [] { return false; }));
    timedOutAt = clock.uptime();
    timedOut = true;
    lk.unlock();
    clock.sleepFor(3600s);  // still there: each step finds as many waiters as before
  });
  // Both wait before time first moves (a sleep starts from the time it begins).
  EXPECT_TRUE(clock.waitForWaiters(2));
  const bool finished = test::runClockUntil(clock, [&] {
    std::lock_guard<std::mutex> g(mu);
    return ticks.size() == 6 && timedOut;
  });
  test::driven(clock, [&] {  // lets the threads end whatever failed
    ticker.join();
    waiter.join();
  });
  ASSERT_TRUE(finished);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].first, Clock::Duration(10s * (i + 1))) << i;
    EXPECT_EQ(ticks[i].second, ticks[i].first) << "time moved while tick " << i << " worked";
  }
  EXPECT_EQ(timedOutAt, Clock::Duration(35s));
  // Nothing waits and the condition never holds: it gives up after its limit.
  EXPECT_FALSE(test::runClockUntil(clock, [] { return false; }, 50ms));
}

}  // namespace
}  // namespace tarsel
