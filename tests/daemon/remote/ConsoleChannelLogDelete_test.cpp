// A console's log deletion reaches the profile's monitor over the daemon's
// real socket, and is acknowledged only while that monitor is connected.
#include <gtest/gtest.h>

#include <chrono>

#include "daemon/remote/channels/ChannelReadWriteOperation.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/daemon/remote/StoreFakes.h"

namespace tarsel::test {
namespace {

// Each wait below is for a message or a disconnection that does come; the
// bound is only a safety net, wide enough for a loaded machine.
constexpr std::chrono::seconds kEventBound{60};

TEST(ConsoleChannelLogDelete, TheMonitorOnTheSocketGetsDeleteLogAndOnlyThenIsItAcknowledged) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  ControllerHarness h;
  h.listen();
  FakeMountTable mounts;
  auto facts = std::make_shared<FakeFacts>();
  auto targets = std::make_shared<RecordingTargets>();
  auto bound = std::make_shared<FakeProfileAccounts>();
  remote::persistentStorageReadWrite store(withMounts({&h.clock, h.accounts.get(), facts, targets, bound}));
  remote::ChannelReadWriteOperation::Services s;
  s.clock = &h.clock;
  s.accounts = h.accounts.get();
  s.mounts = &mounts;
  s.monitors = &h.controller->monitorMessages();
  s.store = &store;
  s.pollingFlow = [] { return true; };
  s.serverTime = [] { return std::string("1"); };
  s.version = "1.0.0";
  s.mpcName = [] { return std::string("/alice-pc"); };
  s.nextScheduledTime = [] { return std::optional<Clock::WallTime>(); };
  s.listing = LocalFileDatabaseServices{&h.clock, nullptr, nullptr};
  s.applicationRunning = [] { return true; };
  s.uploadLocalBackupQuota = [] {};
  remote::ConsoleChannelIdentity id;
  id.userName = "a@example.com";
  id.profileName = "alice";
  id.browserId = "b1";
  remote::ChannelReadWriteOperation channel(std::move(s), id);
  const Value request(R"(<item channel="log" cmd="logdelete" filename="03-01-2026.log" optype="Backup"/>)");

  // No monitor yet: nobody deletes it, so nothing is acknowledged.
  EXPECT_FALSE(channel.parseWebSockData(request, std::nullopt));
  {
    Peer monitor(h.port());
    ASSERT_TRUE(monitor.send("PingFromMonitor", dict({{"profileName", "alice"}, {"tarselUserName", "a@example.com"}})));
    ASSERT_TRUE(monitor.receiveType("ResetProfileUser", kEventBound));
    const auto answer = channel.parseWebSockData(request, std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->asString(), R"(<item cmd="ok"/>)");
    const auto got = monitor.receiveType("RemoteManage", kEventBound);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get("data")->toJson(),
              R"({"ChannelType":"DeleteLog","logFile":"03-01-2026.log","operation":"Backup","profile":"alice"})");
  }
  // The monitor went away: its slot stays, but it is no longer connected.
  // The daemon's handling of the close empties its list of sockets before it
  // marks the profile's monitor gone: the main queue is drained so that the
  // whole of it has run.
  ASSERT_TRUE(eventually([&] { return h.controller->connectedSockets().empty(); }, kEventBound));
  h.drain();
  EXPECT_FALSE(channel.parseWebSockData(request, std::nullopt));
}

}  // namespace
}  // namespace tarsel::test
