/*
 * Exercises the remote layer as the daemon drives it: starts and quick restarts, network and power
 * notices, clients added and stopped, and calls made before the run state or the profiles exist.
 * The fixture owns the clock, run state, registry and a temporary root, and each RemoteAccess
 * built by make() borrows them, so what one instance leaves behind is there for the next. Notices
 * go in through RemoteAccess and are checked at the run state, at the clients and at the
 * notification center. Much of the rest is checked through lines in the trace log, which is read
 * only after the background work that writes them has had time to run.
 */
#include "daemon/remote/RemoteAccess.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// Hands back the pointer it was given without owning it. A null pointer is allowed and stands for
// a daemon whose run state is not known yet.
class FixedRunState final : public remote::RunStateSource {
 public:
  explicit FixedRunState(DaemonRunState* state) : state_(state) {}
  DaemonRunState* runState() override { return state_; }
  DaemonRunState* state_;
};

class RemoteAccessTest : public ::testing::Test {
 protected:
  RemoteAccessTest() { root_.writeFile("/var/lib/tarsel/logs/.keep", ""); }

  // Each call makes a new instance over the same run state, registry and login count file, so
  // destroying one and making another plays a restart of the daemon.
  std::unique_ptr<RemoteAccess> make() {
    return std::make_unique<RemoteAccess>(
        RemoteAccess::Services{&clock_, std::make_shared<FixedRunState>(&runState_), &registry_,
                               root_.at("/var/lib/tarsel/RemoteLoginCount.plist")});
  }
  // Adds a client to the remote layer and returns the same shared object, so tests can compare it
  // with what clientOf() gives. The client works on the remote's own run loop, which is why the
  // tests create the remote before its clients.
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
  // Returns the whole log since the test's root was set up, so a line found in it may stem from an
  // earlier step of the same test.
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
  // The first instance has to be gone before the second starts, as in a real restart; what carries
  // over is in the temporary root and the fixture's shared objects.
  first.reset();
  // One second short of the two minutes named in the trace line, so the second start still counts
  // as a quick restart.
  clock_.advance(119s);
  auto second = make();
  second->startRemoteManage();
  EXPECT_TRUE(runState_.startedWithinFiveMinutes());
  second->startAdminChannel();  // waits for the deferred pass
  // The flag is cleared by work that waits on the virtual clock, so the clock is moved until that
  // has happened.
  EXPECT_TRUE(runClockUntil(clock_, [&] { return !runState_.startedWithinFiveMinutes(); }));
  EXPECT_NE(trace().find("Skipping Remote Manage due to Daemon Quit within  2 mins."), std::string::npos);
  EXPECT_NE(trace().find("the deferred start-up pass skipped"), std::string::npos);
}

// Starts that race each other never read a restart window another start has
// already replaced (the sanitizers see any read of a freed one).
TEST_F(RemoteAccessTest, RacingStartsNeverReadAReplacedRestartWindow) {
  auto remote = make();
  std::vector<std::thread> starts;
  // Six threads with 30 starts each make 180 starts on one object. The clock stands still
  // throughout, so they share one instant and overlap as closely as the threads allow.
  for (int i = 0; i < 6; ++i)
    starts.emplace_back([&] {
      for (int k = 0; k < 30; ++k) remote->startRemoteManage();
    });
  for (auto& t : starts) t.join();
  remote.reset();
  // The later starts fell within the window the first one opened.
  EXPECT_NE(trace().find("Skipping Remote Manage due to Daemon Quit within  2 mins."), std::string::npos);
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
  // The order matters: "1" as text comes right after the number 1, so it has to turn a reachable
  // state back to unreachable and not merely leave it alone. The same flag is expected in the run
  // state and in both kinds of client.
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
  // Clients are stopped by user name but registered by profile, so one call has to find both of
  // alice's profiles and take them out of the registry too.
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
  // The run state source returns null here, so each entry point has to check the pointer before
  // using it.
  auto remote = std::make_unique<RemoteAccess>(RemoteAccess::Services{
      &clock_, std::make_shared<FixedRunState>(nullptr), &registry_, root_.at("/var/lib/tarsel/RemoteLoginCount.plist")});
  remote->startRemoteManage();
  remote->networkReachability(Value::makeDictionary({{"Rechability", 1}}));
  // The skipped start must not write the login count file, or the next start would look like a
  // quick restart.
  EXPECT_FALSE(std::filesystem::exists(root_.at("/var/lib/tarsel/RemoteLoginCount.plist")));
  EXPECT_NE(trace().find("startRemoteManage skipped: the daemon's run state is not known yet"),
            std::string::npos);
}

TEST_F(RemoteAccessTest, MembersNotBuiltYetSayWhatTheySkipped) {
  auto remote = make();
  struct Case {
    std::function<void()> call;
    const char* line;
  };
  // The cases run in order and some depend on the one before: a call that queues work is followed
  // by a wait, and the line that work writes is looked up only after the wait.
  const Case cases[] = {
      {[&] { remote->resetRemoteOnLoginForUser("alice@x.com", "alice"); },
       "resetRemoteOnLoginForUser (Different User Case On normal login) alice@x.com profile alice"},
      {[&] { remote->waitForBackgroundWork(); },
       "resetRemoteForUser skipped: no remote clients without the profiles"},
      {[&] { remote->resetAdminChannelForAdmin("p", "alice@x.com", "alice"); },
       "resetAdminChannelForAdmin p SubAccount = alice@x.com Profile alice"},
      {[&] {
         // The user info names alice's own account, which the trace line then reports as the
         // parent account as well.
         remote->checkForRemoteManageIpChangeWithUserInfo(
             Value::makeDictionary({{"TarselUsername", "alice@x.com"}, {"remote_manage_server_https", "h"}}), "alice");
         remote->waitForBackgroundWork();
       },
       "Creating Admin channel from Reset Method for user alice@x.com profile alice parentAccount alice@x.com"},
      {[&] { remote->waitForBackgroundWork(); },
       "startAdminChannelforUser skipped: no remote clients without the profiles"},
      {[&] { remote->setDaemonControllerInstance(nullptr); },
       "setDaemonControllerInstance: the settings store has its services from the program"},
  };
  for (const Case& c : cases) {
    c.call();
    EXPECT_NE(trace().find(c.line), std::string::npos) << c.line << "\n" << trace();
  }
  // Without profiles no administrator channel starts, and nothing breaks.
  remote->pullLockDetailsForUser("alice@x.com", "alice");
  remote->stopAdminChannelForUser("alice@x.com");
  remote->stopAdminChannelForUser("alice@x.com", "alice");
  remote->startAdminChannel();
  remote->waitForBackgroundWork();
  EXPECT_TRUE(remote->adminChannels().empty());
  EXPECT_FALSE(remote->hasAdminOperationForParentWithOtherServer("p", "s"));
}

// The flags reach the program's other observers as the clients' notifications.
TEST_F(RemoteAccessTest, NetworkAndPowerChangesArePostedForTheRemoteObservers) {
  NotificationCenter center;
  std::vector<std::string> heard;
  std::mutex mu;
  // Both observers are registered under the fixture's address, so the one removeObserver at the
  // end takes them off together. The name is captured by value because the loop variable is gone
  // when a notice arrives.
  for (const char* name : {"NetworkReachbilityNotificationForRemote", "MachineSleepWakeNotificationForRemote"})
    center.addObserver(name, this, [&, name](const Value& info) {
      std::lock_guard lock(mu);
      heard.push_back(std::string(name) + " " + info.toJson());
    });
  RemoteAccess::Services s{&clock_, std::make_shared<FixedRunState>(&runState_), &registry_,
                           root_.at("/var/lib/tarsel/RemoteLoginCount.plist")};
  s.notifications = &center;
  // Declared after the center, the list and the mutex, so it is destroyed before them and cannot
  // post to objects that no longer exist.
  RemoteAccess remote(std::move(s));
  remote.networkReachability(Value::makeDictionary({{"Rechability", 0}}));
  remote.receiveSleepNotification();
  remote.receiveWakeNotification();
  std::lock_guard lock(mu);
  // Three calls give exactly three notices, in the order of the calls; a flag posted twice would
  // show up here.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], R"(NetworkReachbilityNotificationForRemote {"Rechability":0})");
  EXPECT_NE(heard[1].find("MachineSleepWakeNotificationForRemote"), std::string::npos);
  EXPECT_NE(heard[2].find("MachineDidWake"), std::string::npos);
  center.removeObserver(this);
}

}  // namespace
}  // namespace tarsel::test
