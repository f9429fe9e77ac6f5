/*
 * Checks how an OperationQueue schedules operations: its width limit, dependencies within and
 * across queues, cancelling, destruction and completion blocks. Many tests park an operation at a
 * Gate, which fixes what is running and what still waits while the test cancels or counts, and
 * then open it to let the queue drain. Results are read after waiting for the queue, the operation
 * or the completion notes. A cancelled operation that never started still counts as finished, and
 * its dependents and waiters rely on that.
 */
#include "foundation/runtime/OperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// A gate the operations wait at until the test opens it.
class Gate {
 public:
  // Counts the caller in before it blocks, so waitForInside can see operations that are held here.
  // Once the gate is open it stays open, and later callers pass straight through.
  void enter() {
    std::unique_lock<std::mutex> lk(mu_);
    ++inside_;
    maxInside_ = std::max(maxInside_, inside_);
    // Test and operations wait on the same condition variable for different conditions, so
    // notify_all is needed: a single wake-up could go to the wrong one.
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false after five seconds, so a queue that starts too few operations fails the test
  // instead of hanging it.
  bool waitForInside(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard<std::mutex> g(mu_);
    return inside_;
  }
  int maxInside() {
    std::lock_guard<std::mutex> g(mu_);
    return maxInside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
  // The highest count ever reached. It does not drop when operations leave, so it can be checked
  // after the run.
  int maxInside_ = 0;
};

TEST(OperationQueue, NeverRunsMoreThanItsWidthAtOnce) {
  OperationQueue q("width");
  q.setMaxConcurrentOperationCount(2);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) q.addOperation([&] {
      gate.enter();
      ++done;
    });
  ASSERT_TRUE(gate.waitForInside(2));
  // The workers take an operation only below the width (maxInside below holds
  // it over the whole run), so no third one is taken while two are inside.
  EXPECT_EQ(gate.inside(), 2);
  // The count covers running and waiting operations alike: 2 at the gate and 4 behind them.
  EXPECT_EQ(q.operationCount(), 6u);
  gate.open();
  q.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(gate.maxInside(), 2);
  EXPECT_EQ(q.operationCount(), 0u);
}

TEST(OperationQueue, WidthOneRunsInOrderOfAdding) {
  OperationQueue q;
  q.setMaxConcurrentOperationCount(1);
  // Needs no lock, because with a width of one no two operations append at the same time.
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) q.addOperation([&order, i] { order.push_back(i); });
  q.waitUntilAllOperationsAreFinished();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(OperationQueue, DependenciesRunFirstEvenWhenAddedLast) {
  OperationQueue q;
  q.setMaxConcurrentOperationCount(4);
  std::mutex mu;
  std::string order;
  auto step = [&](char c) {
    return Operation::make([&, c](Operation&) {
      std::lock_guard<std::mutex> g(mu);
      order += c;
    });
  };
  auto a = step('a'), b = step('b'), c = step('c'), d = step('d');
  d->addDependency(b);
  d->addDependency(c);
  b->addDependency(a);
  c->addDependency(a);
  EXPECT_FALSE(d->isReady());
  // Added in reverse, with room for four at once, so only the dependencies can hold d back. b and
  // c may run in either order, which is why just the first and last letters are checked.
  q.addOperation(d);
  q.addOperation(c);
  q.addOperation(b);
  q.addOperation(a);
  q.waitUntilAllOperationsAreFinished();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), 'a');
  EXPECT_EQ(order.back(), 'd');
}

TEST(OperationQueue, DependencyOnAnOperationOfAnotherQueue) {
  OperationQueue first, second;
  Gate gate;
  std::atomic<bool> upstreamDone{false};
  bool sawUpstreamDone = false;
  auto upstream = Operation::make([&](Operation&) {
    gate.enter();
    upstreamDone = true;
  });
  auto downstream = Operation::make([&](Operation&) { sawUpstreamDone = upstreamDone.load(); });
  downstream->addDependency(upstream);
  // The dependent goes in first, and its own queue has nothing else to run, so what holds it back
  // is the upstream operation in the other queue.
  second.addOperation(downstream);
  first.addOperation(upstream);
  ASSERT_TRUE(gate.waitForInside(1));
  EXPECT_FALSE(downstream->isFinished());
  gate.open();
  downstream->waitUntilFinished();
  EXPECT_TRUE(sawUpstreamDone);
}

TEST(OperationQueue, CancelledOperationSkipsItsBodyAndReleasesItsDependents) {
  OperationQueue q;
  q.setMaxConcurrentOperationCount(1);
  Gate gate;
  bool cancelledRan = false, dependentRan = false, dependentSawCancel = false;
  // With the only slot taken, the victim is sure to be cancelled before it could start.
  q.addOperation([&] { gate.enter(); });  // holds the only slot
  auto victim = Operation::make([&](Operation&) { cancelledRan = true; });
  auto dependent = Operation::make([&](Operation&) {
    dependentRan = true;
    dependentSawCancel = victim->isCancelled();
  });
  dependent->addDependency(victim);
  q.addOperation(victim);
  q.addOperation(dependent);
  ASSERT_TRUE(gate.waitForInside(1));
  victim->cancel();
  gate.open();
  q.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(cancelledRan);
  EXPECT_TRUE(victim->isFinished());
  EXPECT_TRUE(dependentRan);
  EXPECT_TRUE(dependentSawCancel);
}

TEST(OperationQueue, CancelAllStopsWaitingOperationsAndTellsRunningOnes) {
  OperationQueue q;
  q.setMaxConcurrentOperationCount(2);
  std::atomic<int> started{0}, bodiesRun{0};
  std::atomic<int> sawCancel{0};
  for (int i = 0; i < 10; ++i) {
    q.addOperation(Operation::make([&](Operation& self) {
      ++bodiesRun;
      ++started;
      // The two running operations stay until they see the cancel, which keeps both slots busy and
      // the other eight waiting.
      if (test::eventually([&] { return self.isCancelled(); }, 60s)) ++sawCancel;
    }));
  }
  const bool bothStarted = test::eventually([&] { return started.load() >= 2; });
  // Comes before the assertion, so that a failed start does not leave running operations polling
  // for up to 60 seconds.
  q.cancelAllOperations();
  ASSERT_TRUE(bothStarted);
  q.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(bodiesRun.load(), 2);
  EXPECT_EQ(sawCancel.load(), 2);
  EXPECT_EQ(q.operationCount(), 0u);
}

TEST(OperationQueue, CancelAllLeavesNoWaitingOperationToStartBehindARunningOne) {
  // The running operation ends the moment it is told, so its worker looks for
  // the next one while the cancel is still on its way down the queue.
  for (int round = 0; round < 20; ++round) {
    OperationQueue q;
    q.setMaxConcurrentOperationCount(1);
    std::atomic<bool> inside{false};
    std::atomic<int> laterBodies{0};
    q.addOperation(Operation::make([&](Operation& self) {
      inside = true;
      while (!self.isCancelled()) std::this_thread::yield();
    }));
    // A long tail of waiting operations makes the cancel take longer to pass through the queue,
    // and the 20 rounds give the race more chances to show.
    for (int i = 0; i < 300; ++i) q.addOperation([&] { ++laterBodies; });
    ASSERT_TRUE(test::eventually([&] { return inside.load(); }));
    q.cancelAllOperations();
    q.waitUntilAllOperationsAreFinished();
    ASSERT_EQ(laterBodies.load(), 0) << "round " << round;
  }
}

TEST(OperationQueue, AnOperationRunsOnlyOnce) {
  OperationQueue a, b;
  std::atomic<int> runs{0};
  auto op = Operation::make([&](Operation&) { ++runs; });
  a.addOperation(op);
  // Added twice to one queue and once to another, the operation must still run its body a single
  // time.
  a.addOperation(op);
  b.addOperation(op);
  a.waitUntilAllOperationsAreFinished();
  b.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(runs.load(), 1);
}

TEST(OperationQueue, DestructorFinishesOperationsThatNeverStarted) {
  Gate gate;
  // Held outside the block, so the operation can still be asked for its state after the queue is
  // gone.
  std::shared_ptr<Operation> waiting;
  std::thread waiter, opener;
  bool waitingRan = false;
  {
    OperationQueue q;
    q.setMaxConcurrentOperationCount(1);
    q.addOperation([&] { gate.enter(); });
    waiting = Operation::make([&](Operation&) { waitingRan = true; });
    q.addOperation(waiting);
    ASSERT_TRUE(gate.waitForInside(1));
    waiter = std::thread([&] { waiting->waitUntilFinished(); });
    opener = std::thread([&] {
      // The pause gives the destructor time to begin while the gate is closed. If the gate opened
      // first, the slot would be free and the waiting operation could start.
      std::this_thread::sleep_for(10ms);
      gate.open();
    });
  }  // the queue's destructor waits for the running operation
  opener.join();
  waiter.join();
  EXPECT_TRUE(waiting->isFinished());
  EXPECT_TRUE(waiting->isCancelled());
  EXPECT_FALSE(waitingRan);
}

TEST(OperationQueue, CompletionBlockRunsOnceAfterTheOperationLeftItsQueue) {
  OperationQueue q;
  q.setMaxConcurrentOperationCount(1);
  Gate gate;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // name and the queue's count when its block ran
  // Records the count as the block sees it: "ran:1" means that only the cancelled operation was
  // left, "cancelled:0" that the queue was empty. A cancelled body that ran would add an entry of
  // its own.
  auto note = [&](const std::string& name) {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(name + ":" + std::to_string(q.operationCount()));
    cv.notify_all();
  };
  auto ran = Operation::make([&](Operation&) { gate.enter(); });
  ran->setCompletionBlock([&] { note("ran"); });
  auto cancelled = Operation::make([&](Operation&) { note("cancelled body"); });
  cancelled->setCompletionBlock([&] { note("cancelled"); });
  q.addOperation(ran);
  q.addOperation(cancelled);
  ASSERT_TRUE(gate.waitForInside(1));
  cancelled->cancel();
  gate.open();
  std::unique_lock<std::mutex> lk(mu);
  // A block runs after its operation has left the queue's count, so an empty queue would not prove
  // that the blocks are done. The test waits for the notes themselves.
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return seen.size() >= 2; }));
  // The first block runs while the cancelled one still waits; neither counts itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"ran:1", "cancelled:0"}));
}

TEST(OperationQueue, ManyProducersAndAWaiter) {
  OperationQueue q;
  q.setMaxConcurrentOperationCount(3);
  std::atomic<int> count{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) q.addOperation([&] { ++count; });
    });
  // The producers are joined first, so all 4 x 250 = 1000 operations are in the queue's hands
  // before the wait begins.
  for (auto& t : producers) t.join();
  q.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(count.load(), 1000);
}

}  // namespace
}  // namespace tarsel
