// The daemon's deliveries to the monitors and clients on its socket, over real
// loopback connections: an account's clients, one profile's client (only while
// it is signed in to the account), and a profile's monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

using test::ControllerHarness;
using test::dict;
using test::Peer;

constexpr const char* kShared = "shared@example.com";
constexpr const char* kOther = "other@example.com";

Value registration(const std::string& profile, const std::string& account) {
  return dict({{"profileName", Value(profile)}, {"tarselUserName", Value(account)}});
}

Value typed(const std::string& type) { return dict({{"type", Value(type)}, {"data", ""}}); }

// The types a peer receives up to and including `marker`. Frames on one
// connection arrive in order, so a type missing here was never sent to it.
std::set<std::string> typesUntil(Peer& peer, const std::string& marker) {
  std::set<std::string> seen;
  while (auto m = peer.receive()) {
    const std::string type = m->stringFor("type");
    seen.insert(type);
    if (type == marker) break;
  }
  return seen;
}

class MonitorMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root: a root peer may register for any profile";
    h = std::make_unique<ControllerHarness>();
    h->listen();
    // Alice's and bob's clients are signed in to one account; alice also has
    // a monitor.
    aliceClient = std::make_unique<Peer>(h->port());
    bobClient = std::make_unique<Peer>(h->port());
    aliceMonitor = std::make_unique<Peer>(h->port());
    for (auto& [peer, profile] : {std::pair{aliceClient.get(), "alice"}, std::pair{bobClient.get(), "bob"}}) {
      ASSERT_TRUE(peer->send("PingMessage", registration(profile, kShared)));
      ASSERT_TRUE(peer->receiveType("RemoteManage")) << profile;  // the registration's last answer
    }
    ASSERT_TRUE(aliceMonitor->send("PingFromMonitor", registration("alice", kShared)));
    ASSERT_TRUE(aliceMonitor->receiveType("ResetProfileUser"));
  }

  std::unique_ptr<ControllerHarness> h;
  std::unique_ptr<Peer> aliceClient, bobClient, aliceMonitor;
};

TEST_F(MonitorMessagesTest, EachDeliveryReachesOnlyTheConnectionsItNames) {
  MonitorMessageService& messages = h->controller->monitorMessages();
  messages.toClientsOfAccount(typed("ForTheAccount"), 0, kShared);
  messages.toClientOfProfile(typed("ForBob"), 0, "bob", kShared);
  // Bob's profile is signed in to another account than the one named.
  messages.toClientOfProfile(typed("ForBobAtAnotherAccount"), 0, "bob", kOther);
  messages.toClientsOfAccount(typed("ForAnotherAccount"), 0, kOther);
  messages.toMonitors(typed("ForAlicesMonitor"), 0, std::string("alice"));
  messages.toMonitors(typed("ForBobsMonitor"), 0, std::string("bob"));  // bob has none
  // Last, a marker to each connection.
  messages.toClientsOfAccount(typed("Marker"), 0, kShared);
  messages.toMonitors(typed("Marker"), 0, std::string("alice"));

  const std::set<std::string> alice = typesUntil(*aliceClient, "Marker");
  const std::set<std::string> bob = typesUntil(*bobClient, "Marker");
  const std::set<std::string> monitor = typesUntil(*aliceMonitor, "Marker");
  ASSERT_TRUE(alice.count("Marker") && bob.count("Marker") && monitor.count("Marker"));

  EXPECT_TRUE(alice.count("ForTheAccount"));
  EXPECT_TRUE(bob.count("ForTheAccount"));
  EXPECT_FALSE(monitor.count("ForTheAccount"));

  EXPECT_TRUE(bob.count("ForBob"));
  EXPECT_FALSE(alice.count("ForBob"));
  EXPECT_FALSE(monitor.count("ForBob"));

  EXPECT_TRUE(monitor.count("ForAlicesMonitor"));
  EXPECT_FALSE(alice.count("ForAlicesMonitor"));

  for (const auto* seen : {&alice, &bob, &monitor}) {
    EXPECT_FALSE(seen->count("ForBobAtAnotherAccount"));
    EXPECT_FALSE(seen->count("ForAnotherAccount"));
    EXPECT_FALSE(seen->count("ForBobsMonitor"));
  }
}

TEST_F(MonitorMessagesTest, AProfileSignedInToAnotherAccountNoLongerGetsTheFirstAccountsMessages) {
  // Bob's client signs in again, to another account: its slot now answers to that one.
  ASSERT_TRUE(bobClient->send("PingMessage", registration("bob", kOther)));
  ASSERT_TRUE(bobClient->receiveType("RemoteManage"));
  MonitorMessageService& messages = h->controller->monitorMessages();
  messages.toClientOfProfile(typed("ForBobAtTheSharedAccount"), 0, "bob", kShared);
  messages.toClientsOfAccount(typed("ForTheSharedAccount"), 0, kShared);
  messages.toClientOfProfile(typed("ForBobAtTheOtherAccount"), 0, "bob", kOther);
  messages.toClientsOfAccount(typed("Marker"), 0, kShared);
  messages.toClientsOfAccount(typed("Marker"), 0, kOther);

  const std::set<std::string> alice = typesUntil(*aliceClient, "Marker");
  const std::set<std::string> bob = typesUntil(*bobClient, "Marker");
  EXPECT_TRUE(alice.count("ForTheSharedAccount"));
  EXPECT_FALSE(bob.count("ForTheSharedAccount"));
  EXPECT_FALSE(bob.count("ForBobAtTheSharedAccount"));
  EXPECT_TRUE(bob.count("ForBobAtTheOtherAccount"));
}

}  // namespace
}  // namespace tarsel
