/*
 * Checks that a NotificationCenter hands a posted Value to the callbacks registered under that
 * name, and that owners can add, post and remove at awkward moments. An owner is just an address,
 * so the tests use local ints as tokens and never look at their values. The first tests cover
 * plain delivery and removal, the middle ones call back into the center from inside a callback,
 * and the later ones bring in other threads.
 */
#include "foundation/notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarsel {
namespace {

using namespace std::chrono_literals;

TEST(NotificationCenter, DeliversUserInfoToObserversOfTheNameInRegistrationOrder) {
  NotificationCenter nc;
  int a = 0, b = 0;
  std::vector<std::string> calls;
  nc.addObserver("NetworkReachability", &a, [&](const Value& info) {
    calls.push_back("a:" + info.stringFor("Rechability"));
  });
  nc.addObserver("logOperationStatus", &a, [&](const Value&) { calls.push_back("a:log"); });
  nc.addObserver("NetworkReachability", &b, [&](const Value& info) {
    calls.push_back("b:" + info.stringFor("Rechability"));
  });
  nc.post("NetworkReachability", Value::makeDictionary({{"Rechability", "YES"}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a:YES", "b:YES"}));
  nc.post("nobody listens");
  EXPECT_EQ(calls.size(), 2u);
}

TEST(NotificationCenter, RemoveObserverDropsEveryRegistrationOfTheOwner) {
  NotificationCenter nc;
  int a = 0, b = 0;
  int countA = 0, countB = 0;
  nc.addObserver("x", &a, [&](const Value&) { ++countA; });
  nc.addObserver("y", &a, [&](const Value&) { ++countA; });
  nc.addObserver("x", &b, [&](const Value&) { ++countB; });
  // Drops the owner's registrations under both names, while the one of b under x stays and still
  // gets its post.
  nc.removeObserver(&a);
  nc.post("x");
  nc.post("y");
  EXPECT_EQ(countA, 0);
  EXPECT_EQ(countB, 1);
  EXPECT_EQ(nc.observerCount("x"), 1u);
  EXPECT_EQ(nc.observerCount("y"), 0u);
}

TEST(NotificationCenter, RemoveObserverForOneNameKeepsTheOthers) {
  NotificationCenter nc;
  int a = 0;
  int x = 0, y = 0;
  nc.addObserver("x", &a, [&](const Value&) { ++x; });
  nc.addObserver("y", &a, [&](const Value&) { ++y; });
  nc.removeObserver(&a, "x");
  nc.post("x");
  nc.post("y");
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 1);
}

TEST(NotificationCenter, ObserverMayRemoveItselfInsideItsCallback) {
  NotificationCenter nc;
  int self = 0;
  int calls = 0;
  nc.addObserver("once", &self, [&](const Value&) {
    ++calls;
    // Removal waits for a callback running on another thread, but here the caller is that
    // callback, so waiting would never end.
    nc.removeObserver(&self);
  });
  nc.post("once");
  nc.post("once");
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, ObserverRemovedByAnEarlierCallbackOfTheSamePostIsNotCalled) {
  NotificationCenter nc;
  int first = 0, second = 0;
  bool secondCalled = false;
  // The post is already under way when the second owner goes. It must therefore check each
  // registration just before calling it, not rely on a list taken at the start.
  nc.addObserver("n", &first, [&](const Value&) { nc.removeObserver(&second); });
  nc.addObserver("n", &second, [&](const Value&) { secondCalled = true; });
  nc.post("n");
  EXPECT_FALSE(secondCalled);
}

TEST(NotificationCenter, CallbackMayPostAndAddObservers) {
  NotificationCenter nc;
  int owner = 0;
  std::vector<std::string> calls;
  nc.addObserver("outer", &owner, [&](const Value&) {
    calls.push_back("outer");
    // Adding and posting from inside a callback would deadlock if the center held a plain mutex
    // while calling observers.
    nc.addObserver("inner", &owner, [&](const Value&) { calls.push_back("inner"); });
    nc.post("inner");
  });
  nc.post("outer");
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner"}));
}

TEST(NotificationCenter, RemoveObserverWaitsForItsCallbackRunningOnAnotherThread) {
  NotificationCenter nc;
  int owner = 0;
  // entered tells the test that the callback is running; release keeps it there until the test has
  // seen the removal wait.
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> callbackFinished{false};
  nc.addObserver("slow", &owner, [&](const Value&) {
    entered.set_value();
    releaseFuture.wait();
    callbackFinished = true;
  });
  std::thread poster([&] { nc.post("slow"); });
  entered.get_future().wait();
  auto removal = std::async(std::launch::async, [&] {
    nc.removeObserver(&owner);
    return callbackFinished.load();
  });
  // A timeout means removeObserver is still blocked. The release must follow this check and come
  // before get(), which would otherwise wait forever.
  EXPECT_EQ(removal.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(removal.get());  // returned only after the callback had finished
  poster.join();
}

TEST(NotificationCenter, ConcurrentPostsAddsAndRemovals) {
  NotificationCenter nc;
  std::atomic<int> delivered{0};
  int stable = 0;
  // The counter is atomic because three threads post at once. This observer stays registered
  // throughout, so it must receive 3 x 500 = 1500 posts.
  nc.addObserver("tick", &stable, [&](const Value&) { ++delivered; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) nc.post("tick", Value(i));
    });
  threads.emplace_back([&] {
    int owners[50];
    for (int round = 0; round < 10; ++round) {
      for (auto& o : owners) nc.addObserver("tick", &o, [](const Value&) {});
      // Each round removes the 50 owners it added, so only the stable observer is left at the end.
      for (auto& o : owners) nc.removeObserver(&o);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 1500);
  EXPECT_EQ(nc.observerCount("tick"), 1u);
}

TEST(NotificationCenter, DefaultCenterIsOneObject) {
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
}  // namespace tarsel
