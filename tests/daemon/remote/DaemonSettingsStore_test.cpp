// What a settings apply tells the daemon's services, as the program wires
// them (recording fakes of the services themselves).
#include "daemon/remote/settings/DaemonSettingsStore.h"

#include <gtest/gtest.h>

#include "tests/daemon/core/FakeServices.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using remote::DaemonSettingsApplyTargets;

// Adds the exclusion notice to the shared log with its whole JSON, so a test can compare the
// account and profile passed on and not just that the call happened.
struct Enumeration final : FakeEnumeration {
  using FakeEnumeration::FakeEnumeration;
  void excludeSettingsChangesObservedForDedupUserFromRemote(const Value& d) override {
    log.add("enumeration.excludeFromRemote" + d.toJson());
  }
};
struct Protection final : FakeContinuousProtection {
  using FakeContinuousProtection::FakeContinuousProtection;
  void excludeChanged() override { log.add("cdp.excludeChanged"); }
};
// Writes each kind of recipient under its own prefix, with the tag and the JSON. A message sent to
// a wider audience than intended therefore gives a different log line.
struct Messages final : MonitorMessageService {
  explicit Messages(CallLog& l) : log(l) {}
  CallLog& log;
  void toMonitors(const Value& m, long tag, const std::optional<std::string>&) override {
    log.add("monitors " + std::to_string(tag) + m.toJson());
  }
  void toClientsOfAccount(const Value& m, long tag, const std::string& a) override {
    log.add("clientsOf " + a + " " + std::to_string(tag) + m.toJson());
  }
  void toClientOfProfile(const Value& m, long tag, const std::string& p, const std::string& a) override {
    log.add("clientOf " + p + " " + a + " " + std::to_string(tag) + m.toJson());
  }
};

// The fakes write to one log, so the order of calls across different services can be compared as a
// single list.
class DaemonSettingsTargets : public ::testing::Test {
 protected:
  // Writing a placeholder makes the logs folder, where the trace read by the tests is kept.
  DaemonSettingsTargets() { root_.writeFile("var/lib/tarsel/logs/.keep", ""); }
  // Each call builds new targets around the same cdp_ and enumeration_, so a test can change the
  // watcher's state between calls and have it seen.
  DaemonSettingsApplyTargets targets() {
    return DaemonSettingsApplyTargets({cdp_, std::make_shared<FakeCoreOperations>(log_), enumeration_,
                                       std::make_shared<Messages>(log_)});
  }
  TempRoot root_;
  // Must stay above cdp_ and enumeration_: members are initialized in this order, and both take
  // the log in their initializers.
  CallLog log_;
  std::shared_ptr<Protection> cdp_ = std::make_shared<Protection>(log_);
  std::shared_ptr<Enumeration> enumeration_ = std::make_shared<Enumeration>(log_);
};

// Two separate decisions are checked. The watcher is told when it is running for the changed
// account; the restart depends on the type, expected for 1 and 2 but not for 0 and 3. The third
// row has the right account but a stopped watcher, so just the restart remains.
TEST_F(DaemonSettingsTargets, AnExclusionChangeReachesTheAccountsWatcherAndItsDedupRestart) {
  struct Case {
    std::string watcherUser;
    bool running;
    std::int64_t type;
    std::vector<std::string> calls;
  };
  // This notice spells its keys Profile and UserName, unlike the profileName and userName of the
  // other messages, and the comparison is on exact text.
  const std::string restart = "enumeration.excludeFromRemote{\"Profile\":\"alice\",\"UserName\":\"acct\"}";
  const Case cases[] = {
      {"acct", true, 0, {"cdp.excludeChanged"}},
      {"acct", true, 1, {"cdp.excludeChanged", restart}},
      {"acct", false, 2, {restart}},
      {"other", true, 2, {restart}},  // another account's watcher is not this change's
      {"other", true, 3, {}},
  };
  for (const Case& c : cases) {
    // Without this the calls of earlier rows would pile up and each later comparison would fail.
    log_.clear();
    cdp_->user = c.watcherUser;
    cdp_->running = c.running;
    targets().exclusionsChanged("acct", "alice", c.type);
    EXPECT_EQ(log_.calls(), c.calls) << c.watcherUser << " " << c.running << " " << c.type;
  }
}

TEST_F(DaemonSettingsTargets, EachChangeGoesToItsServiceAndAMissingOneIsTraced) {
  auto t = targets();
  const Value who = Value::makeDictionary({{"profileName", Value("alice")}, {"userName", Value("acct")}});
  t.receivedCDPUpdateMessageWithDetails(who);
  t.receivedBandwidthThrottleChangedMessageWithDetails(who);
  t.enumerationNowFromSetting("acct", "alice");
  t.initiateBackupTimer(who);
  // Has to reach the one profile's client: the expected line begins with "clientOf alice acct",
  // not with the prefix for an account's clients or for monitors.
  t.sendData(Value::makeDictionary({{"type", Value("RemoteManage")}}), 100, "alice", "acct");
  EXPECT_EQ(log_.calls(), (std::vector<std::string>{
                              "cdp.receivedCDPUpdateMessageWithDetails" + who.toJson(),
                              "core.receivedBandwidthThrottleChangedMessageWithDetails" + who.toJson(),
                              "enumeration.enumerationNowFromSetting(acct,alice)",
                              "enumeration.initiateBackupTimer" + who.toJson(),
                              "clientOf alice acct 100{\"type\":\"RemoteManage\"}"}));

  // Built with no services at all. Calls must then return normally and leave a trace line instead
  // of failing.
  DaemonSettingsApplyTargets none({});
  none.receivedCDPUpdateMessageWithDetails(who);
  // Type 1 is used because it asks for the restart; type 0 would never get as far as the missing
  // enumeration service.
  none.exclusionsChanged("acct", "alice", 1);
  none.sendData(Value::makeDictionary(), 100, "alice", "acct");
  const std::string trace = root_.readFile("var/lib/tarsel/logs/RemoteTrace.log");
  EXPECT_NE(trace.find("continuous protection not told (no service)"), std::string::npos);
  EXPECT_NE(trace.find("the exclusion restart not told (no service)"), std::string::npos);
  EXPECT_NE(trace.find("the change notice not told (no service)"), std::string::npos);
}

TEST_F(DaemonSettingsTargets, ADedupAccountsNewOnlineSetHasTheCacheAndWatcherFollowThenTheBackupRestartedOnTheMainQueue) {
  FakeWatchers watchers(log_);
  std::vector<std::function<void()>> mainQueue;
  DaemonSettingsApplyTargets::Services services{cdp_, std::make_shared<FakeCoreOperations>(log_), enumeration_,
                                                std::make_shared<Messages>(log_)};
  // Services are fetched through functions that return a plain pointer, here to one fake playing
  // both parts. Nothing owns it through them, so watchers is declared before the targets that use
  // it.
  services.serviceRequests = [&watchers]() -> ServiceRequestsService* { return &watchers; };
  services.sizeCalculation = [&watchers]() -> SizeCalculationService* { return &watchers; };
  // Tasks are only collected, never run by themselves, which lets the test look at the log both
  // before and after the restart.
  services.onMainQueue = [&mainQueue](std::function<void()> task) { mainQueue.push_back(std::move(task)); };
  DaemonSettingsApplyTargets t(std::move(services));
  const std::string restart =
      "core.stopBackupAndRestartEnumerationAndBackupWithDetails{\"cancelType\":5,\"profileName\":\"alice\","
      "\"userName\":\"acct\"}";

  t.onlineSetReplacedForDedupAccount("acct", "alice");
  // The restart waits for the main queue.
  EXPECT_EQ(log_.calls(), (std::vector<std::string>{"requests.updateCacheDBSkip(acct,alice)", "cdp.changeBackupSetArray"}));
  // The cache and the watcher were told at once, while the restart is still just a queued task;
  // running it by hand is what adds the last line.
  ASSERT_EQ(mainQueue.size(), 1u);
  mainQueue.front()();
  EXPECT_EQ(log_.calls().back(), restart);

  // An administrator's list: the restart alone.
  log_.clear();
  // Drops the task already run, so the size check and front() below refer to the new one.
  mainQueue.clear();
  t.onlineSetReplacedForDedupAccount("acct", "alice", /*followers=*/false);
  ASSERT_EQ(mainQueue.size(), 1u);
  mainQueue.front()();
  // The full list is compared, not just its last line, so a cache update or watcher call made
  // despite followers=false would show.
  EXPECT_EQ(log_.calls(), (std::vector<std::string>{restart}));
}

}  // namespace
}  // namespace tarsel::test
