/*
 * Exercises a run loop's timers, delayed calls, posted tasks, stop and wake-up, mostly on a
 * VirtualClock whose uptime starts at zero, so hours of waiting cost almost no real time. The
 * usual path is to build a loop on a local clock, schedule callbacks that record into locals, hand
 * a blocking run call to test::driven, which moves the clock while the loop waits, and check the
 * locals afterwards. Tests that need exact steps advance the clock by hand instead, and those that
 * do not depend on timers use the real clock.
 */
#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/RealTestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using Dur = Clock::Duration;

Dur secs(double s) { return std::chrono::duration_cast<Dur>(std::chrono::duration<double>(s)); }

TEST(RunLoop, TimerOf120SecondsFiresInVirtualTimeWithinMilliseconds) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  bool fired = false;
  Dur firedAt{};
  loop.scheduleTimer(120s, false, [&] {
    fired = true;
    firedAt = clock.uptime();
  });
  const auto realStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::driven(clock, [&] { return loop.runUntil([&] { return fired; }); }));
  EXPECT_EQ(firedAt, Dur(120s));
  // The bound on real time shows that the 120 s were skipped, not slept through.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 2s);
  EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(RunLoop, RepeatingTimerFiresOnEveryIntervalUntilInvalidated) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  std::vector<Dur> fires;
  // Declared before the timer exists because the callback captures it by reference; the loop does
  // not run until later, so the callback reads the assigned id.
  RunLoop::TimerId id = 0;
  id = loop.scheduleTimer(30s, true, [&] {
    fires.push_back(clock.uptime());
    if (fires.size() == 3) loop.invalidateTimer(id);  // from inside its own task
  });
  test::driven(clock, [&] { loop.runFor(200s); });
  EXPECT_EQ(fires, (std::vector<Dur>{Dur(30s), Dur(60s), Dur(90s)}));
  EXPECT_FALSE(loop.isTimerValid(id));
  // runFor lasts its full span although the last timer ended at 90 s.
  EXPECT_EQ(clock.uptime(), Dur(200s));
}

TEST(RunLoop, LateRepeatingTimerFiresOnceAndKeepsItsRhythm) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  int count = 0;
  loop.scheduleTimer(10s, true, [&] { ++count; });
  clock.advance(35s);  // three fires missed
  // The deadlines at 10, 20 and 30 s have all passed here, yet they collapse into one fire. The
  // false result two lines down shows that the other two are not queued up.
  EXPECT_TRUE(loop.runPending());
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(loop.runPending());
  clock.advance(4s);  // 39 s: the next fire is at 40 s, not at 45 s
  EXPECT_FALSE(loop.runPending());
  clock.advance(1s);
  EXPECT_TRUE(loop.runPending());
  EXPECT_EQ(count, 2);
}

TEST(RunLoop, CancelPreviousPerformRequestsCancelsOnlyThatOwnersDelayedCalls) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  int ownerA = 0, ownerB = 0;
  std::vector<std::string> ran;
  loop.performAfterDelay(&ownerA, 120s, [&] { ran.push_back("A retry"); });
  loop.performAfterDelay(&ownerA, 5s, [&] { ran.push_back("A recheck"); });
  loop.performAfterDelay(&ownerB, 60s, [&] { ran.push_back("B"); });
  // Has the same owner pointer as the delayed calls, so the cancel has to tell the two kinds of
  // request apart and not just match owners.
  auto timer = loop.scheduleTimer(50s, false, [&] { ran.push_back("A timer"); }, &ownerA);
  loop.cancelPreviousPerformRequestsWithTarget(&ownerA);
  EXPECT_TRUE(loop.isTimerValid(timer));  // timers are not delayed calls
  test::driven(clock, [&] { loop.runFor(300s); });
  // The run lasts 300 s, well past the 120 s retry, so a cancelled call that survived would show
  // up here.
  EXPECT_EQ(ran, (std::vector<std::string>{"A timer", "B"}));
}

TEST(RunLoop, DelayedCallCancelledByAnEarlierTaskDoesNotRun) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  int owner = 0;
  bool late = false;
  loop.performAfterDelay(&owner, 10s, [&] { late = true; });
  // Runs at 5 s and withdraws a call due at 10 s; the run to 20 s passes that deadline, so the
  // flag would be set if the cancel came to nothing.
  loop.performAfterDelay(nullptr, 5s, [&] { loop.cancelPreviousPerformRequestsWithTarget(&owner); });
  test::driven(clock, [&] { loop.runFor(20s); });
  EXPECT_FALSE(late);
}

TEST(RunLoop, InvalidateTimersOfOwnerLeavesOthers) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  int a = 0, b = 0, countA = 0, countB = 0;
  loop.scheduleTimer(1s, true, [&] { ++countA; }, &a);
  loop.scheduleTimer(1s, true, [&] { ++countB; }, &b);
  loop.invalidateTimers(&a);
  // Ends halfway between the third fire at 3 s and the fourth at 4 s, so the expected count does
  // not hang on what happens exactly at a deadline.
  test::driven(clock, [&] { loop.runFor(secs(3.5)); });
  EXPECT_EQ(countA, 0);
  EXPECT_EQ(countB, 3);
}

TEST(RunLoop, TimersFireByTimeThenBySchedulingOrder) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  std::string order;
  loop.scheduleTimer(20s, false, [&] { order += "c"; });
  loop.scheduleTimer(10s, false, [&] { order += "a"; });
  // Shares the 10 s deadline with the timer before it: timers and delayed calls are ordered
  // together, and a tie goes to the one scheduled first. The posted task has no deadline and runs
  // ahead of them all, though it is added last.
  loop.performAfterDelay(nullptr, 10s, [&] { order += "b"; });
  loop.post([&] { order += "0"; });
  test::driven(clock, [&] { loop.runFor(30s); });
  EXPECT_EQ(order, "0abc");
}

TEST(RunLoop, RunsWorkPostedFromOtherThreadsInOrderAndStopsOnRequest) {
  RunLoop loop(&test::realClock());  // nothing here waits on time
  std::vector<int> seen;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) loop.post([&seen, i] { seen.push_back(i); });
    // Stopping through a posted task puts the stop behind the 100 numbers; a direct stop() from
    // this thread could end run() before they were all handled. Only the looping thread touches
    // the vector, so it needs no lock.
    loop.post([&] { loop.stop(); });
  });
  loop.run();
  producer.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(RunLoop, StopBeforeRunIsNotLost) {
  RunLoop loop(&test::realClock());
  // The request has to be remembered until run() starts. If it were dropped, run() would wait with
  // nothing left to end it.
  loop.stop();
  loop.run();  // returns at once
  SUCCEED();
}

TEST(RunLoop, StopFromAnotherThreadEndsAnIdleRun) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  loop.scheduleTimer(3600s, false, [] {});
  std::thread t([&] {
    // Holds the stop back until the loop is really waiting on the clock, so this covers waking an
    // idle loop and not the stop-before-run case.
    ASSERT_TRUE(clock.waitForWaiters(1));  // the loop waits for its timer
    loop.stop();
  });
  loop.run();
  t.join();
  // Nobody advances the clock, so zero uptime shows that the stop ended the wait and the one-hour
  // timer did not.
  EXPECT_EQ(clock.uptime(), Dur::zero());
}

TEST(RunLoop, RunUntilTimesOutInVirtualTime) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  EXPECT_FALSE(test::driven(clock, [&] { return loop.runUntil([] { return false; }, 1800s); }));
  EXPECT_EQ(clock.uptime(), Dur(1800s));
}

TEST(RunLoop, WakeUpMakesRunUntilSeeAConditionSetElsewhere) {
  RunLoop loop(&test::realClock());
  std::atomic<bool> flag{false};
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    // Set before the wake-up on purpose: the loop looks at its condition again once woken, and
    // with the two swapped it could see the old value and go back to waiting without a time limit.
    flag = true;
    loop.wakeUp();
  });
  EXPECT_TRUE(loop.runUntil([&] { return flag.load(); }));
  t.join();
}

TEST(RunLoop, ThrowingTaskDoesNotEndTheLoop) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  bool after = false;
  loop.post([] { throw std::runtime_error("boom"); });
  // Throws an int, which a handler for std::exception does not catch, so the loop must also
  // contain exceptions of unknown type. The post above covers the standard kind.
  loop.scheduleTimer(1s, false, [] { throw 42; });
  loop.scheduleTimer(2s, false, [&] { after = true; });
  EXPECT_TRUE(test::driven(clock, [&] { return loop.runUntil([&] { return after; }, 10s); }));
}

TEST(RunLoop, TaskMayRunTheLoopAgain) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  std::string order;
  loop.post([&] {
    order += "outer ";
    loop.performAfterDelay(nullptr, 5s, [&] { order += "inner "; });
    // Runs the loop from inside one of its own tasks. The delayed call fires at 5 s within this
    // nested run, the condition then holds, and the outer task finishes before the outer runFor
    // reaches 10 s.
    bool innerDone = loop.runUntil([&] { return order.find("inner") != std::string::npos; }, 60s);
    order += innerDone ? "back" : "timeout";
  });
  test::driven(clock, [&] { loop.runFor(10s); });
  EXPECT_EQ(order, "outer inner back");
}

TEST(RunLoop, ALoopNeedsAClockAndAProcessWideLoopTimesNothingUntilTheProgramHandsItOne) {
  EXPECT_THROW(RunLoop(nullptr), std::invalid_argument);
  // A loop a thread makes for itself (as the main loop) runs on the clock the
  // program hands over: before that it runs posted tasks and refuses a timer
  // rather than pick some other clock; after that its timers run on that clock.
  bool posted = false;
  bool refused = false;
  bool fired = false;
  VirtualClock clock(VirtualClock::defaultStart());
  // A new thread gets a loop of its own from current(), so the loop under test starts without
  // anything that earlier tests did to the main thread's loop.
  std::thread t([&] {
    RunLoop& own = RunLoop::current();
    own.post([&] { posted = true; });
    own.post([&] { own.stop(); });
    own.run();
    try {
      own.performAfterDelay(nullptr, 1s, [] {});
    } catch (const std::logic_error&) {
      refused = true;
    }
    // The loop already exists and has run by now, so it must pick up the clock when it needs one
    // and not only at construction.
    RunLoop::setMainClock(&clock);
    own.performAfterDelay(nullptr, 120s, [&] { fired = true; });
    (void)test::driven(clock, [&] { return own.runUntil([&] { return fired; }, 600s); });
    // The clock is a local of this test, so the process-wide pointer must be cleared before it
    // goes out of scope.
    RunLoop::setMainClock(nullptr);
  });
  t.join();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.uptime(), Dur(120s));
}

TEST(RunLoop, CurrentIsPerThreadAndMainOnTheMainThread) {
  RunLoop* mine = &RunLoop::current();
  EXPECT_EQ(mine, &RunLoop::main());  // tests run on the main thread
  EXPECT_TRUE(RunLoop::main().isCurrent());
  RunLoop* other = nullptr;
  bool mainIsCurrentThere = true;
  std::thread t([&] {
    other = &RunLoop::current();
    EXPECT_EQ(other, &RunLoop::current());
    mainIsCurrentThere = RunLoop::main().isCurrent();
  });
  t.join();
  // The other thread has ended, so its loop's address is only compared and not dereferenced.
  EXPECT_NE(other, mine);
  EXPECT_FALSE(mainIsCurrentThere);
}

TEST(RunLoop, TimersOnTwoThreadsFireInVirtualTimeOrder) {
  // Time moves from one deadline to the next, each time once both loops wait.
  VirtualClock clock(VirtualClock::defaultStart());
  // Guards the list that both threads append to; the loop and the counter are separate for each
  // worker.
  std::mutex mu;
  std::vector<std::pair<std::string, Dur>> fires;
  auto worker = [&](std::string name, Dur interval, int times) {
    RunLoop loop(&clock);
    int n = 0;
    loop.scheduleTimer(interval, true, [&] {
      std::lock_guard<std::mutex> g(mu);
      fires.emplace_back(name, clock.uptime());
      if (++n == times) loop.stop();
    });
    loop.run();
  };
  std::thread slow(worker, "slow", Dur(120s), 1);
  std::thread fast(worker, "fast", Dur(30s), 4);
  for (int step = 0; step < 4; ++step) {  // 30 s, 60 s, 90 s, 120 s
    // Waiting for both loops before each step keeps time from passing a deadline that one thread
    // has not registered yet.
    if (!clock.waitForWaiters(2) || !clock.advanceToNextDeadline()) {
      ADD_FAILURE() << "the loops did not wait for their timers at step " << step;
      break;
    }
  }
  test::driven(clock, [&] {  // lets them end whatever failed
    slow.join();
    fast.join();
  });
  ASSERT_EQ(fires.size(), 5u);
  // Each fire happens exactly on its own deadline: the slow thread's long wait
  // never carries time past the fast thread's timers.
  for (const auto& [name, at] : fires) {
    if (name == "slow") {
      EXPECT_EQ(at, Dur(120s));
    }
  }
  // Both threads fire at 120 s and either may append first, so the times are compared per thread
  // and not as one sequence.
  std::vector<Dur> fastTimes;
  for (const auto& [name, at] : fires) {
    if (name == "fast") fastTimes.push_back(at);
  }
  EXPECT_EQ(fastTimes, (std::vector<Dur>{Dur(30s), Dur(60s), Dur(90s), Dur(120s)}));
}

}  // namespace
}  // namespace tarsel
