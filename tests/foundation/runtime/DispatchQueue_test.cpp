/*
 * Checks that a DispatchQueue runs its tasks one at a time on a thread of its own, that sync
 * returns after its task, and that delayed tasks follow the clock given to the queue. The tests
 * with delays use a VirtualClock, which stands still until the test drives it. The last two use
 * the main queue, where tasks from other threads wait for the main thread's RunLoop, so they
 * expect to run on that thread.
 */
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/RealTestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarsel {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueue, RunsTasksOneAtATimeInSubmissionOrderOnItsOwnThread) {
  DispatchQueue q("test.serial", &test::realClock());
  // Neither container has a lock: the tasks are serial, and the test reads both only after the
  // sync below.
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // One submitter, so the submission order is known; tasks check they never overlap.
  for (int i = 0; i < 200; ++i) {
    q.async([&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means another task was
      // still inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      inside.fetch_sub(1);
    });
  }
  // An empty task queued behind the 200 others: once it has run, so have they.
  q.sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(DispatchQueue, AQueueWithoutAClockIsRefusedAndNamed) {
  try {
    DispatchQueue q("test.clockless", nullptr);
    // Reached only when the constructor did not throw.
    ADD_FAILURE() << "a queue without a clock was built";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("DispatchQueue test.clockless"), std::string::npos) << e.what();
  }
}

TEST(DispatchQueue, SyncWaitsForTheTaskAndSeesEarlierWork) {
  DispatchQueue q("test.sync", &test::realClock());
  std::string log;
  q.async([&] { log += "a"; });
  q.sync([&] { log += "b"; });
  EXPECT_EQ(log, "ab");  // both done when sync returns
}

TEST(DispatchQueue, SyncFromInsideTheSameQueueRunsInlineInsteadOfDeadlocking) {
  DispatchQueue q("test.reentrant", &test::realClock());
  std::string log;
  q.async([&] {
    log += "1";
    // If this were queued, it would wait for the very task that calls it and never return. Run
    // inline, it puts the 2 between the 1 and the 3.
    q.sync([&] { log += "2"; });
    log += "3";
  });
  q.async([&] { log += "4"; });
  q.sync([] {});
  EXPECT_EQ(log, "1234");
}

TEST(DispatchQueue, SyncPassesTheTasksExceptionToTheCaller) {
  DispatchQueue q("test.throw", &test::realClock());
  EXPECT_THROW(q.sync([] { throw std::runtime_error("bad"); }), std::runtime_error);
  bool stillWorks = false;
  // A task that threw must leave the queue able to run the next one.
  q.sync([&] { stillWorks = true; });
  EXPECT_TRUE(stillWorks);
}

TEST(DispatchQueue, AsyncAfterWaitsThroughTheClock) {
  // Time stands still while the test submits, then runs on its own.
  VirtualClock clock(VirtualClock::defaultStart());
  DispatchQueue q("test.after", &clock);
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::Duration>> order;
  std::promise<void> done;
  auto record = [&](std::string what) {
    std::lock_guard<std::mutex> g(mu);
    order.emplace_back(std::move(what), clock.uptime());
  };
  const auto realStart = std::chrono::steady_clock::now();
  // The longest delay is submitted first, so the expected order can come only from the due times.
  // The record precedes set_value, so the list is complete when the wait below ends.
  q.asyncAfter(120s, [&] {
    record("120s");
    done.set_value();
  });
  q.asyncAfter(30s, [&] { record("30s"); });
  q.async([&] { record("now"); });
  // Then time moves from one of the queue's deadlines to the next.
  test::driven(clock, [&] { done.get_future().wait(); });
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 2s);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].first, "now");
  EXPECT_EQ(order[1], (std::pair<std::string, Clock::Duration>{"30s", 30s}));
  EXPECT_EQ(order[2], (std::pair<std::string, Clock::Duration>{"120s", 120s}));
}

TEST(DispatchQueue, DestructorRunsWhatWasSubmittedAndDropsWhatIsNotDue) {
  // Declared outside the block so that it outlives the queue. Nothing advances it, so the 3600s
  // task never comes due.
  VirtualClock clock(VirtualClock::defaultStart());
  std::atomic<int> ran{0};
  bool delayedRan = false;
  {
    DispatchQueue q("test.dtor", &clock);
    for (int i = 0; i < 50; ++i) q.async([&] { ++ran; });
    q.asyncAfter(3600s, [&] { delayedRan = true; });
  }
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(delayedRan);
}

TEST(DispatchQueue, TaskSeesTheQueueAsCurrentAndHasItsOwnRunLoop) {
  DispatchQueue q("test.current", &test::realClock());
  bool current = false;
  bool loopIsQueues = false;
  q.sync([&] {
    current = q.isCurrent();
    loopIsQueues = &RunLoop::current() == &q.runLoop();
  });
  EXPECT_TRUE(current);
  EXPECT_TRUE(loopIsQueues);
  EXPECT_FALSE(q.isCurrent());
}

TEST(DispatchQueue, MainQueueRunsOnTheMainThreadsLoop) {
  DispatchQueue& mainQ = DispatchQueue::main();
  std::thread::id ranOn;
  std::thread other([&] {
    // The stop inside the task is what lets run() below return.
    mainQ.async([&] {
      ranOn = std::this_thread::get_id();
      RunLoop::main().stop();
    });
  });
  RunLoop::main().run();
  other.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // sync from the main thread itself runs inline.
  bool inlineRan = false;
  mainQ.sync([&] { inlineRan = true; });
  EXPECT_TRUE(inlineRan);
}

TEST(DispatchQueue, SyncToTheMainQueueFromAnotherThreadWaitsForTheMainLoop) {
  std::atomic<bool> returned{false};
  std::thread other([&] {
    DispatchQueue::main().sync([] {});
    // Set before the wake-up: the loop must find it true when it checks its condition again, or it
    // could go back to sleep for good.
    returned = true;
    RunLoop::main().wakeUp();
  });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return returned.load(); }));
  other.join();
}

}  // namespace
}  // namespace tarsel
