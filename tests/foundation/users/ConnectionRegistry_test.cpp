// The registry of the monitors' and clients' connections on its own: which
// connection a frame reaches, and that no connection is written to while the
// registry's lock is held (a connection may call back into the registry).
#include "foundation/users/ConnectionRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/users/MessageFrame.h"
#include "tests/foundation/users/RegistryFakes.h"

namespace tarsel {
namespace {

using test::RecordingConnection;

// alice and bob signed in to "acct1", carol to "acct2"; each has a monitor,
// alice and carol a client.
struct ThreeProfiles {
  ThreeProfiles() {
    for (auto& [profile, account, monitor] : {std::tuple{"alice", "acct1", &aliceMonitor},
                                              std::tuple{"bob", "acct1", &bobMonitor},
                                              std::tuple{"carol", "acct2", &carolMonitor}})
      registry.add(account, profile, *monitor, false);
    registry.add("acct1", "alice", aliceClient, true);
    registry.add("acct2", "carol", carolClient, true);
  }
  std::vector<std::shared_ptr<RecordingConnection>> all() const {
    return {aliceMonitor, bobMonitor, carolMonitor, aliceClient, carolClient};
  }
  // Which of all() got the frame.
  std::vector<bool> reached() const {
    std::vector<bool> out;
    for (const auto& c : all()) out.push_back(!c->writes().empty());
    return out;
  }

  ConnectionRegistry registry;
  std::shared_ptr<RecordingConnection> aliceMonitor = std::make_shared<RecordingConnection>();
  std::shared_ptr<RecordingConnection> bobMonitor = std::make_shared<RecordingConnection>();
  std::shared_ptr<RecordingConnection> carolMonitor = std::make_shared<RecordingConnection>();
  std::shared_ptr<RecordingConnection> aliceClient = std::make_shared<RecordingConnection>();
  std::shared_ptr<RecordingConnection> carolClient = std::make_shared<RecordingConnection>();
};

TEST(ConnectionRegistry, FramesReachTheConnectionsTheyAreFor) {
  struct Case {
    const char* name;
    Value message;
    std::optional<std::string> profile;  // monitors: the profile; clients: the console profile
    bool toClients;
    std::string user;                    // clients only
    std::vector<bool> reached;           // aliceMonitor, bobMonitor, carolMonitor, aliceClient, carolClient
  };
  const Value plain = Value::makeDictionary({{"type", "Progress"}});
  const Value aboutAcct1 =
      Value::makeDictionary({{"type", "Progress"}, {"data", Value::makeDictionary({{"userName", "acct1"}})}});
  const Case cases[] = {
      {"every monitor", plain, std::nullopt, false, "", {true, true, true, false, false}},
      {"the monitors of one account", aboutAcct1, std::nullopt, false, "", {true, true, false, false, false}},
      {"one profile's monitor", aboutAcct1, "carol", false, "", {false, false, true, false, false}},
      {"a profile without a monitor", plain, "dave", false, "", {false, false, false, false, false}},
      {"every client of an account", plain, std::nullopt, true, "acct1", {false, false, false, true, false}},
      {"the console's client", plain, "carol", true, "acct2", {false, false, false, false, true}},
      {"the console signed in elsewhere", plain, "carol", true, "acct1", {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeProfiles world;
    if (c.toClients)
      world.registry.sendToClients(c.message, 7, c.profile, c.user);
    else
      world.registry.sendToMonitors(c.message, 7, c.profile);
    EXPECT_EQ(world.reached(), c.reached);
    for (const auto& conn : world.all()) {
      for (const auto& w : conn->writes()) {
        EXPECT_EQ(w.bytes, encodeMessageFrame(c.message));
        EXPECT_EQ(w.tag, 7);
      }
    }
  }
}

TEST(ConnectionRegistry, ProfilesOfAnAccountCountClientsAndLogoutDropsOnlyTheClient) {
  ThreeProfiles world;
  EXPECT_EQ(world.registry.profilesOfAccount("acct1"), ConnectionRegistry::ProfileSet{"alice"});
  EXPECT_EQ(world.registry.accountOfProfile("bob"), "acct1");
  EXPECT_EQ(world.registry.connected().size(), 5u);

  world.registry.removeClientOfProfile("alice");
  EXPECT_EQ(world.registry.clientOfProfile("alice"), nullptr);
  EXPECT_EQ(world.registry.monitorOfProfile("alice"), world.aliceMonitor);
  EXPECT_EQ(world.registry.connected().size(), 4u);
  world.registry.removeClientOfProfile("alice");  // nothing left to remove
  EXPECT_EQ(world.registry.connected().size(), 4u);

  world.registry.remove(world.bobMonitor);
  EXPECT_EQ(world.registry.connected().size(), 3u);
  // The slot stays until it is replaced: a closed socket drops the bytes.
  EXPECT_EQ(world.registry.monitorOfProfile("bob"), world.bobMonitor);
}

// A connection that, when written to, closes itself in the registry: a write
// made under the registry's lock would deadlock here.
class ClosingConnection : public RecordingConnection {
 public:
  explicit ClosingConnection(ConnectionRegistry& registry) : registry_(registry) {}
  void writeData(std::string bytes, long tag) override {
    RecordingConnection::writeData(std::move(bytes), tag);
    registry_.remove(self.lock());
    (void)registry_.allMonitors();
  }
  std::weak_ptr<ClosingConnection> self;

 private:
  ConnectionRegistry& registry_;
};

TEST(ConnectionRegistry, AConnectionMayCallTheRegistryWhileBeingWritten) {
  ConnectionRegistry registry;
  auto closing = std::make_shared<ClosingConnection>(registry);
  closing->self = closing;
  registry.add("acct1", "alice", closing, false);
  registry.add("acct1", "alice", closing, true);
  registry.sendToMonitors(Value::makeDictionary({{"type", "Status"}}), 1, std::nullopt);
  registry.sendToClients(Value::makeDictionary({{"type", "Status"}}), 2, std::nullopt, "acct1");
  EXPECT_EQ(closing->writes().size(), 2u);
  EXPECT_TRUE(registry.connected().empty());
}

TEST(ConnectionRegistry, ANullConnectionIsNotRegistered) {
  ConnectionRegistry registry;
  registry.add("acct1", "alice", nullptr, true);
  EXPECT_TRUE(registry.connected().empty());
  EXPECT_EQ(registry.accountOfProfile("alice"), std::nullopt);
  EXPECT_EQ(registry.profilesOfAccount("acct1"), std::nullopt);
}

}  // namespace
}  // namespace tarsel
