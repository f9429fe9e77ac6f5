// The controller's table of monitor connections, their unfinished-work
// reports and the message held for a profile's monitor until it registers.
#include "daemon/core/messages/MonitorRegistry.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarsel::test {
namespace {

// Checks a table that keeps accepted connections in order, holds one message per profile until it
// is taken, and stores the latest in-progress report for each account and profile. Every test
// makes its own registry, so nothing carries over. Connections are built by one helper, differ in
// their port and are compared by pointer, and the last test accepts and drops them from several
// threads at once.
std::shared_ptr<LocalSocketConnection> connection(std::uint16_t port) {
  return std::make_shared<LocalSocketConnection>(-1, port, 2, 0, LocalSocketConnection::ServerLink{});
}

TEST(MonitorRegistry, ConnectionsStayInOrderUntilTheyDisconnectAndASecondDisconnectIsANoOp) {
  MonitorRegistry monitors;
  auto first = connection(1), second = connection(2), third = connection(3);
  monitors.accepted(first);
  monitors.accepted(second);
  monitors.accepted(third);
  EXPECT_TRUE(monitors.disconnected(second));
  EXPECT_FALSE(monitors.disconnected(second)) << "already gone";
  EXPECT_FALSE(monitors.disconnected(connection(9))) << "never accepted";
  const auto left = monitors.connectedSockets();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], first);
  EXPECT_EQ(left[1], third);
}

TEST(MonitorRegistry, AHeldMessageGoesToItsProfilesMonitorOnceAndTheLatestWins) {
  MonitorRegistry monitors;
  monitors.holdForMonitor("alice", Value::makeDictionary({{"type", Value("Disable")}}));
  monitors.holdForMonitor("alice", Value::makeDictionary({{"type", Value("Enable")}}));
  // Asking for bob must not use up alice's message, which is taken next.
  EXPECT_FALSE(monitors.takeHeldMessage("bob")) << "held for alice only";
  auto held = monitors.takeHeldMessage("alice");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->stringFor("type"), "Enable");
  EXPECT_FALSE(monitors.takeHeldMessage("alice")) << "handed out once";
}

TEST(MonitorRegistry, InProgressReportsAreKeptPerAccountAndProfile) {
  MonitorRegistry monitors;
  monitors.recordInProgress("a@example.com", "alice", Value::makeArray({Value("Backup")}));
  monitors.recordInProgress("a@example.com", "bob", Value::makeArray({Value("Restore")}));
  monitors.recordInProgress("a@example.com", "alice", Value::makeArray({Value("Restore")}));
  // Three reports leave two entries: alice's second replaces her first under the key "account:
  // profile", while bob's stands apart although the account is the same.
  const auto reports = monitors.incompleteInprogress();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.at("a@example.com: alice").toJson(), R"(["Restore"])");
  EXPECT_EQ(reports.at("a@example.com: bob").toJson(), R"(["Restore"])");
}

TEST(MonitorRegistry, ConnectionsAcceptedAndDroppedFromManyThreadsLeaveNoneBehind) {
  MonitorRegistry monitors;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&monitors, t] {
      for (int i = 0; i < 50; ++i) {
        // The ports never repeat: thread 0 uses 0 to 49 and thread 3 uses 300 to 349. Each thread
        // drops only what it accepted, so every disconnect must succeed.
        auto c = connection(static_cast<std::uint16_t>(t * 100 + i));
        monitors.accepted(c);
        EXPECT_TRUE(monitors.disconnected(c));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(monitors.connectedSockets().empty());
}

}  // namespace
}  // namespace tarsel::test
