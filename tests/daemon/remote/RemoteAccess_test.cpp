#include "daemon/remote/RemoteAccess.h"

#include <filesystem>
#include <mutex>

#include "daemon/core/RestartRule.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;
using remote::ClientParams;
using remote::ConnectedChannels;
using remote::RemoteAccess;

class NoMonitors final : public MonitorMessageService {
 public:
  void toMonitors(const Value&, long, const std::optional<std::string>&) override {}
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
};

class FixedRunState final : public remote::RunStateSource {
 public:
  explicit FixedRunState(DaemonRunState* state) : state_(state) {}
  DaemonRunState* runState() override { return state_; }
  DaemonRunState* state_;
};

class RemoteAccessTest : public ::testing::Test {
 protected:
  RemoteAccessTest() { root_.writeFile("/var/lib/tarsel/logs/.keep", ""); }

  std::unique_ptr<RemoteAccess> make() {
    return std::make_unique<RemoteAccess>(
        RemoteAccess::Services{&clock_, std::make_shared<FixedRunState>(&runState_), &registry_,
                               root_.at("/var/lib/tarsel/RemoteLoginCount.plist")});
  }
  std::shared_ptr<ConnectedChannels> clientFor(RemoteAccess& remote, const std::string& user,
                                               const std::string& profile, bool polling = true) {
    ClientParams p;
    p.userName = user;
    p.profileName = profile;
    p.server = "127.0.0.1";
    p.pollingFlow = polling;
    p.serverTime = urlEncode::encryptServerTime(std::int64_t{1700000000});
    ConnectedChannels::Services s;
    s.clock = &clock_;
    s.loop = &remote.runLoop();
    s.monitors = &monitors_;
    auto client = std::make_shared<ConnectedChannels>(std::move(s), std::move(p));
    remote.addClient(client);
    return client;
  }
  std::string trace() const { return root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log"); }

  TempRoot root_;
  VirtualClock clock_;
  DaemonRunState runState_;
  UserDS registry_{UserDS::Services{}};
  NoMonitors monitors_;
};

TEST_F(RemoteAccessTest, AQuickRestartSetsTheSchedulersFlagUntilTheDeferredPass) {
  auto first = make();
  first->startRemoteManage();
  EXPECT_FALSE(runState_.startedWithinFiveMinutes());
  first.reset();
  clock_.advance(119s);
  auto second = make();
  second->startRemoteManage();
  EXPECT_TRUE(runState_.startedWithinFiveMinutes());
  second->startAdminChannel();  // waits for the deferred pass
  EXPECT_TRUE(runClockUntil(clock_, [&] { return !runState_.startedWithinFiveMinutes(); }));
  EXPECT_NE(trace().find("Skipping Remote Manage due to Daemon Quit within  2 mins."), std::string::npos);
  EXPECT_NE(trace().find("the deferred start-up pass skipped"), std::string::npos);
}

TEST_F(RemoteAccessTest, NetworkAndPowerFlagsReachTheRunStateAndTheClients) {
  auto remote = make();
  auto polling = clientFor(*remote, "alice", "alice");
  auto socket = clientFor(*remote, "bob", "bob", /*polling=*/false);
  struct Case {
    Value object;
    bool reachable;
  };
  const Case cases[] = {
      {Value::makeDictionary({{"Rechability", 0}}), false},
      {Value::makeDictionary({{"Rechability", 1}}), true},
      {Value::makeDictionary({{"Rechability", "1"}}), false},  // not the number 1
      {Value(), false},
  };
  for (const Case& c : cases) {
    remote->networkReachability(c.object);
    EXPECT_EQ(runState_.networkReachable(), c.reachable) << c.object.toJson();
    EXPECT_EQ(polling->isNetworkReachable(), c.reachable);
    EXPECT_EQ(socket->isNetworkReachable(), c.reachable);
  }
  remote->receiveSleepNotification();
  EXPECT_FALSE(runState_.machineAwake());
  EXPECT_TRUE(polling->isMachineAwake()) << "the polling flow ignores sleep";
  EXPECT_FALSE(polling->stopOperation());
  EXPECT_FALSE(socket->isMachineAwake());
  EXPECT_TRUE(socket->stopOperation()) << "sleep stops the web-socket flow";
  remote->receiveWakeNotification();
  EXPECT_TRUE(runState_.machineAwake());
  EXPECT_TRUE(socket->isMachineAwake());
}

TEST_F(RemoteAccessTest, StoppingAnAccountsClientsLeavesOtherAccountsAlone) {
  auto remote = make();
  auto alice = clientFor(*remote, "alice@x.com", "alice");
  auto aliceSecond = clientFor(*remote, "alice@x.com", "alice2");
  auto bob = clientFor(*remote, "bob@x.com", "bob");
  remote->stopConnectedChannelForUser("alice@x.com");
  EXPECT_TRUE(alice->stopOperation());
  EXPECT_TRUE(aliceSecond->stopOperation());
  EXPECT_FALSE(bob->stopOperation());
  EXPECT_EQ(registry_.connChannelForProfile("alice"), nullptr);
  EXPECT_EQ(registry_.connChannelForProfile("alice2"), nullptr);
  EXPECT_EQ(remote->clientOf("bob"), bob);
  // A second client for a profile replaces and stops the first.
  auto bobAgain = clientFor(*remote, "bob@x.com", "bob");
  EXPECT_TRUE(bob->stopOperation());
  EXPECT_EQ(remote->clientOf("bob"), bobAgain);
}

TEST_F(RemoteAccessTest, BeforeTheControllerIsBoundNothingStartsAndNothingBreaks) {
  auto remote = std::make_unique<RemoteAccess>(RemoteAccess::Services{
      &clock_, std::make_shared<FixedRunState>(nullptr), &registry_, root_.at("/var/lib/tarsel/RemoteLoginCount.plist")});
  remote->startRemoteManage();
  remote->networkReachability(Value::makeDictionary({{"Rechability", 1}}));
  EXPECT_FALSE(std::filesystem::exists(root_.at("/var/lib/tarsel/RemoteLoginCount.plist")));
  EXPECT_NE(trace().find("startRemoteManage skipped: the daemon's run state is not known yet"),
            std::string::npos);
}

TEST_F(RemoteAccessTest, MembersNotBuiltYetSayWhatTheySkipped) {
  auto remote = make();
  remote->resetRemoteOnLoginForUser("alice@x.com", "alice");
  remote->pullLockDetailsForUser("alice@x.com", "alice");
  remote->invokeConnectedChannels(nullptr, Value::makeDictionary({{"ChannelType", "StopAllChannel"}}));
  EXPECT_FALSE(remote->hasAdminOperationForParentWithOtherServer("p", "s"));
  const std::string t = trace();
  EXPECT_NE(t.find("resetRemoteOnLoginForUser skipped (not built yet)"), std::string::npos) << t;
  EXPECT_NE(t.find("pullLockDetailsForUser skipped (not built yet)"), std::string::npos);
  EXPECT_NE(t.find("\"StopAllChannel\""), std::string::npos);
}

}  // namespace
}  // namespace tarsel::test
