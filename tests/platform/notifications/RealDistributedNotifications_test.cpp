/*
 * Sends notifications over a private message bus and checks what observers receive. Delivery is
 * asynchronous: observers append to a Received under its mutex while the test waits with
 * eventually() for a count. To show that something was not delivered, a test waits for a later or
 * parallel notification that must arrive and then looks at what else came.
 */
#include "platform/notifications/RealDistributedNotifications.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/runtime/Mutex.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"

namespace tarsel {
namespace {

struct Received {
  Mutex mu;
  std::vector<DistributedNotification> notes;
  // Takes the same mutex as the observers, so the test can poll while a notification is being
  // appended. It must not be called by a thread that already holds the mutex.
  std::size_t count() {
    MutexLock lock(mu);
    return notes.size();
  }
};

TEST(RealDistributedNotifications, CarriesNameObjectAndUserInfoBetweenTwoConnections) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  auto poster = RealDistributedNotifications::onBusAddress(bus.address());
  auto observer = RealDistributedNotifications::onBusAddress(bus.address());
  ASSERT_TRUE(poster) << poster.status().message();
  ASSERT_TRUE(observer) << observer.status().message();

  Received received;
  (*observer)->addObserver("EnablePreferences", [&](const DistributedNotification& note) {
    MutexLock lock(received.mu);
    received.notes.push_back(note);
  });
  // Posted first on the same connection, so if the name were not filtered this note would come
  // ahead of the expected one and fail the checks on notes[0].
  ASSERT_TRUE((*poster)->post("SomethingElse"));
  ASSERT_TRUE((*poster)->post("EnablePreferences", "ViewExclude",
                              Value::makeDictionary({{"message", Value("signed in")}})));
  ASSERT_TRUE(test::eventually([&] { return received.count() == 1; }));
  MutexLock lock(received.mu);
  EXPECT_EQ(received.notes[0].name, "EnablePreferences");
  EXPECT_EQ(received.notes[0].object, "ViewExclude");
  EXPECT_EQ(received.notes[0].userInfo.stringFor("message"), "signed in");
}

TEST(RealDistributedNotifications, RemovedObserverHearsNothingMore) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  auto notes = RealDistributedNotifications::onBusAddress(bus.address());
  ASSERT_TRUE(notes) << notes.status().message();
  Received first, second;
  auto id = (*notes)->addObserver("N", [&](const DistributedNotification& n) {
    MutexLock lock(first.mu);
    first.notes.push_back(n);
  });
  (*notes)->addObserver("N", [&](const DistributedNotification& n) {
    MutexLock lock(second.mu);
    second.notes.push_back(n);
  });
  ASSERT_TRUE((*notes)->post("N"));
  ASSERT_TRUE(test::eventually([&] { return first.count() == 1 && second.count() == 1; }));
  (*notes)->removeObserver(id);
  ASSERT_TRUE((*notes)->post("N"));
  // The second observer serves as the marker: once it has heard the second post, that post has
  // gone through the bus, and the removed observer is expected to stand at one.
  ASSERT_TRUE(test::eventually([&] { return second.count() == 2; }));
  EXPECT_EQ(first.count(), 1u);
  // Plain user information without an object: null, not an empty dictionary.
  MutexLock lock(second.mu);
  EXPECT_TRUE(second.notes[1].userInfo.isNull());
}

TEST(RealDistributedNotifications, NoBusAtTheAddressIsAnError) {
  auto notes = RealDistributedNotifications::onBusAddress("unix:path=/nonexistent/tarsel-bus");
  EXPECT_FALSE(notes);
}

}  // namespace
}  // namespace tarsel
