// Rsync-protocol operations over the stand-in engine: the relaunch without the
// secure tunnel, the engines' environment, and no engine start while paused.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/operations/engine/TarselCoreOperationEngineOperation.h"
#include "tests/daemon/operations/EngineOperationWorld.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

using test::EngineWorld;

// An rsync-protocol online backup of "Alice" (as she signed in), through the
// local secure tunnel; the tunnel-free option set goes to the server on its own port.
struct RsyncWorld : EngineWorld {
  RsyncWorld() : EngineWorld("alice", 3) {
    data->setServerType(RsyncServerType);
    manager.user->setLoggedUserName("Alice");
    manager.user->setIsSSL(true);
  }
  void setUp(std::int64_t engines, const std::string& faults) {
    setUpController(engines, faults);
    manager.user->setIsSSL(false);
    manager.user->setPort("--port=65368");
    auto direct = backupOptions();
    manager.user->setIsSSL(true);
    manager.user->setPort("--port=443");
    controller.setEngineArgumentsForRsyncAccountWithDisabledSSl(direct);
  }
  std::string bwlimitOf(const nlohmann::json& run) const {
    for (const auto& o : test::optionsOf(run))
      if (o.rfind("--bwlimit=", 0) == 0) return o;
    return {};
  }
};

TEST(RsyncEngines, FourFailuresThroughTheTunnelRelaunchEveryEngineWithoutIt) {
  RsyncWorld w;
  w.writeBackupList(0, 2);
  w.writeBackupList(1, 2);
  // The tunnel: a process the manager started and ends by its id.
  w.manager.tunnel = std::make_shared<ProcessRun>(test::realSpawner(), w.clock);
  ASSERT_TRUE(w.manager.tunnel->start(ProcessRunSpec{{"/bin/sleep", "600"}, std::nullopt, "", false, false}));
  const pid_t tunnelPid = w.manager.tunnel->pid();
  w.setUp(2, "tunnel-down");
  w.announce(0);
  w.announce(1);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());

  EXPECT_FALSE(w.manager.user->isSSL());
  EXPECT_EQ(w.manager.tunnelKills, 1);
  w.manager.tunnel->waitForExit();
  EXPECT_TRUE(w.manager.tunnel->hasExited());
  EXPECT_TRUE(w.manager.tunnel->exitStatus().signaled);
  EXPECT_GT(tunnelPid, 0);

  auto runs = w.kovra.invocations();
  std::map<std::string, int> throughTunnel, direct;
  for (const auto& r : runs) {
    const auto options = test::optionsOf(r);
    const std::string dest = options.back();
    if (dest == "Alice@localhost::mervo/") {
      ++throughTunnel[test::listOf(r)];
      // Every try through the tunnel goes to the tunnel's port, reruns too.
      EXPECT_EQ(options[options.size() - 2], "--port=443");
    } else {
      EXPECT_EQ(dest, "alice@backup.example::mervo/");
      EXPECT_EQ(options[options.size() - 2], "--port=65368");
      ++direct[test::listOf(r)];
    }
    // The account password reaches the engine in its environment, never as an option.
    EXPECT_EQ(r["env"]["RSYNC_PASSWORD"], "AccountPassword!");
    EXPECT_EQ(r["env"]["SHELL"], "/bin/sh");
  }
  // Each list ran again exactly once without the tunnel, after at most four tries through it.
  ASSERT_EQ(direct.size(), 2u);
  for (const auto& [list, count] : direct) EXPECT_EQ(count, 1) << list;
  for (const auto& [list, count] : throughTunnel) EXPECT_LE(count, 4) << list;
  EXPECT_EQ(w.manager.finishedFiles().size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(w.kovra.serverRoot() + "/alice/mervo" + w.kovra.sourceRoot() +
                                      "/Users/alice/list1/file-1.txt"));
  // Two stopped, two relaunched under the same numbers; one completion.
  EXPECT_EQ(w.controller.numberOfEnginesLaunched(), 4);
  EXPECT_EQ(w.controller.numberOfEnginesCompletedProcessing(), 4);
  EXPECT_EQ(w.manager.engineNumbers(), (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(w.manager.allDone, 1);
}

TEST(RsyncEngines, NoEngineStartsWhilePausedAndTheLimitIsTheResumedOne) {
  RsyncWorld w;
  w.manager.user->setIsSSL(false);
  w.writeBackupList(0, 1);
  w.writeBackupList(1, 1);
  w.setThrottle("-1");  // paused before the first list is announced
  w.setUp(2, "");
  EXPECT_EQ(w.controller.engineArguments().text(EngineOption::BandwidthLimit), "--bwlimit=-327");
  w.announce(0);
  w.announce(1);
  w.allListsWritten();
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(w.controller.numberOfEnginesLaunched(), 0);
  EXPECT_TRUE(w.kovra.invocationCount() == 0);

  w.setThrottle("100");  // the resume
  w.controller.setLatestBandwidthThrottleValueForRsync();
  ASSERT_TRUE(w.manager.waitForAllDone());
  auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) EXPECT_EQ(w.bwlimitOf(r), "--bwlimit=32765");
  EXPECT_EQ(w.manager.finishedFiles().size(), 2u);
  // A new bandwidth setting alone changes the file, not the limit: that waits
  // for the next pause or resume.
  w.setThrottle("25");
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(w.controller.engineArguments().text(EngineOption::BandwidthLimit), "--bwlimit=32765");
}

TEST(RsyncEngines, APauseAfterTheFirstEngineHoldsTheNextListUntilTheResume) {
  RsyncWorld w;
  w.manager.user->setIsSSL(false);
  w.writeBackupList(0, 1);
  w.writeBackupList(1, 1);
  w.setUp(1, "");
  w.announce(0);
  w.announce(1);
  w.allListsWritten();
  // The first engine runs; the operation is paused before it ends.
  ASSERT_TRUE(test::eventually([&] { return w.controller.numberOfEnginesLaunched() >= 1; }, std::chrono::seconds(60)));
  w.setThrottle("-1");
  w.controller.setLatestBandwidthThrottleValueForRsync();
  ASSERT_TRUE(
      test::eventually([&] { return w.controller.numberOfEnginesCompletedProcessing() >= 1; }, std::chrono::seconds(60)));
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(w.controller.numberOfEnginesLaunched(), 1);
  EXPECT_EQ(w.manager.allDone, 0);  // a list is left: no completion while paused

  w.setThrottle("50");
  w.controller.setLatestBandwidthThrottleValueForRsync();
  ASSERT_TRUE(w.manager.waitForAllDone());
  auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(w.bwlimitOf(runs[1]), "--bwlimit=16383");
  for (const auto& r : runs) EXPECT_NE(w.bwlimitOf(r), "--bwlimit=-327");
}

}  // namespace
}  // namespace tarsel
