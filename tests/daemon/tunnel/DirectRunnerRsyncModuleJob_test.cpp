// A whole job of the direct runner for an rsync-module account, in-process,
// against a real rsync daemon (module "mervo", user "alice") on loopback and
// a TLS server in front of it: three lists of 950 paths written by the test,
// the first two started on two engines, the third handed to the engine that
// ends first, the job ended through the completion; every file lands in the
// module byte for byte, straight on the plain port or through the runner's
// own tunnel (the key table's program, accepting on 127.0.0.1, verifying the
// test server's chain). The runner's waits run on a VirtualClock. The ports are the product's fixed ones, so the
// tests run in a network of their own.
//
// The backup entry on the same account: a backup set walked into lists of
// 950 and run to its end, straight or through the tunnel as the daemon's
// "SKeyL" preference says (a missing one: through the tunnel).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/local_database/ldb/LDBQuota.h"
#include "daemon/managers/SecureTunnel.h"
#include "daemon/managers/TarselRsyncBackupManager.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/tunnel/RsyncServers.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/TestPki.h"
#include "tests/support/Occurrences.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::occurrences;

class DirectRunnerRsyncModuleJob : public ::testing::Test {
 protected:
  DirectRunnerRsyncModuleJob()
      : pki(w.root.at("pki")), servers(w.root.at("rsync"), "AccountPassword!", pki.server.chainFile, pki.server.keyFile) {
    test::placeTunnelProgramAndTrust(w.root.path(), pki.rootFile);
  }
  ~DirectRunnerRsyncModuleJob() override { w.runner->stopStunnel(); }

  // A new job of the account: nothing handed out yet, room in the quota.
  void newJob(bool tunnel) {
    w.root.writeFile("/sessions/job.log", "");
    w.runner->updateState([&](DirectRunnerState& s) {
      describeAccount(s);
      s.ScheduleOpType = "SchOnlineBackup";
      s.mIsUseSSL = tunnel;
      s.mIsBackupRunning = s.mIsRunning = true;
      s.mFilesEnumerationDone = true;
      s.mTotalAvailableQuota = 1000;
    });
  }
  // A fresh state with alice's rsync-module account on the loopback server.
  void describeAccount(DirectRunnerState& s) const {
    s = DirectRunnerState{};
    s.gTarselUserName = "acct";
    s.guserName = "alice";
    s.gServerName = "localhost";
    s.gPasswordString = s.scriptPassword = "AccountPassword!";
    s.mMervoExecutorPath = test::kovraPath();
    s.CurrentSchedulerUser = "alice";
    s.mSessionFilePath = w.root.at("sessions/job.log");
  }
  // Runs `body`, which waits on the clock for a real program (the tunnel) to
  // listen: the clock moves at the pace of real time meanwhile.
  void atRealPace(const std::function<void()>& body) {
    std::atomic<bool> returned{false};
    std::thread pace([&] {
      while (!returned) {
        std::this_thread::sleep_for(20ms);
        clock.advance(20ms);
      }
    });
    body();
    returned = true;
    pace.join();
  }
  bool ended() {
    return test::runClockUntil(clock, [&] { return !w.runner->state().mIsBackupRunning; }, 240s);
  }

  test::PrivateNetwork network;  // first: everything below is made inside it
  VirtualClock clock;            // the runner's queue and engines wait on it
  // The account is an rsync-module account (kind 3).
  test::DirectRunnerWorld w{{{"KOVRA_RSYNC_DAEMON", "1"}},
                            [](DirectRunner::Services& s) { s.job = std::make_shared<test::RunnerJob>(3); },
                            &clock};
  test::TestPki pki;
  test::RsyncServerFiles servers;
};

TEST_F(DirectRunnerRsyncModuleJob, ThreeListsOfNineHundredFiftyLandInTheModuleStraightOrThroughTheTunnel) {
  if (!test::RsyncServers::available()) GTEST_SKIP() << "needs root, rsync and stunnel4 (scripts/install-deps.sh)";
  ASSERT_FALSE(network.broken()) << "the test's own network has no loopback";
  test::RsyncServers running(servers);
  ASSERT_TRUE(running.ready());

  struct Case {
    const char* name;
    bool tunnel;
    const char* port;
  };
  for (const Case& c : {Case{"straight to the module", false, "--port=65368"},
                        Case{"through the runner's tunnel", true, "--port=43721"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(w.kovra.logPath());
    w.kovra.openTo(1000, 1000);
    // The logs of this case: what follows their present ends.
    const std::size_t traceFrom = w.scheduleTrace().size();
    const std::size_t sessionFrom = w.sessionLog().size();
    newJob(c.tunnel);
    const std::size_t successesBefore = w.peers->count("monitor 100 Progress Success");
    // Three lists of 950 files, as the backup-set walk writes them.
    const std::string tag = c.tunnel ? "tunnel" : "plain";
    std::vector<std::string> files;
    std::vector<std::string> lists;
    for (int list = 0; list < 3; ++list) {
      std::vector<std::string> entries;
      for (int i = 0; i < 950; ++i) {
        const int n = list * 950 + i;
        const std::string relative = "/" + tag + "/d" + std::to_string(n / 100) + "/f" + std::to_string(n) + ".txt";
        const std::string content =
            "file " + std::to_string(n) + " " + tag + "\n" + std::string(n % 100 == 0 ? 70000 : n % 7, 'x');
        entries.push_back(w.kovra.sourceRoot() + w.kovra.addSourceFile(relative, content));
      }
      files.insert(files.end(), entries.begin(), entries.end());
      lists.push_back(w.writeList(list, entries));
    }
    w.runner->updateState([](DirectRunnerState& s) {
      s.mBackupsetFileCount = 3;
      s.mTotalFileCount = 3 * 950;
    });
    if (c.tunnel) {
      // The job's start starts the tunnel.
      atRealPace([&] { w.runner->launchStunnel(); });
      ASSERT_TRUE(w.runner->isStunnelRunning());
      ASSERT_TRUE(test::isListeningOnLoopback(SecureTunnel::kBackupAcceptPort));
    }
    w.runner->fireBackupProcessForEnginge1WithFile(lists[0]);
    w.runner->fireBackupProcessForEnginge2WithFile(lists[1]);
    ASSERT_TRUE(ended());

    // Every file, byte for byte, in the module.
    std::size_t different = 0;
    for (const auto& f : files) different += test::contentOf(servers.module + f) != test::contentOf(f);
    EXPECT_EQ(different, 0u);
    // Three engine runs on the port of the case, the password in each one's environment only.
    const auto runs = w.engineRuns();
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& run : runs) {
      const std::string options = run["options"].dump();
      EXPECT_NE(options.find(c.port), std::string::npos) << options;
      EXPECT_NE(options.find("alice@localhost::mervo"), std::string::npos) << options;
      EXPECT_EQ(run["env"].value("RSYNC_PASSWORD", ""), "AccountPassword!");
      EXPECT_EQ(run["uid"].get<int>(), 1000);
      EXPECT_EQ(run["list"].size(), 950u);
    }
    EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
    // List 2 went to the engine that ended first: its end notice handed it over.
    const std::string trace = w.scheduleTrace().substr(traceFrom);
    const auto firstEnd = trace.find("ProcessFinishedOfEngine :  ");
    ASSERT_NE(firstEnd, std::string::npos) << trace;
    const auto handOver =
        trace.find("continueBackupOrRestoreForEngine:" + w.root.at("var/lib/tarsel/users/acct/ScheduleBackup/Progress_2.txt"));
    const auto secondEnd = trace.find("ProcessFinishedOfEngine :  ", firstEnd + 1);
    ASSERT_NE(handOver, std::string::npos) << trace;
    EXPECT_GT(handOver, firstEnd);
    EXPECT_LT(handOver, secondEnd);
    // Each list's quota check (a size run, through the tunnel on its accept port too) came first.
    for (const auto& run : w.kovra.invocations()) {
      if (run.value("mode", "") == "size") {
        EXPECT_NE(run["options"].dump().find(c.port), std::string::npos);
      }
    }
    EXPECT_EQ(w.sizeRuns(), 3u);
    // The completion: its session-log lines and the monitors' "Success", once.
    const std::string session = w.sessionLog().substr(sessionFrom);
    EXPECT_EQ(occurrences(session, "Backup completed successfully"), 1u) << session;
    EXPECT_EQ(occurrences(test::contentOf(w.root.at("sessions/job.log")), "\nBackup completed successfully"), 1u);
    EXPECT_EQ(w.peers->count("monitor 100 Progress Success") - successesBefore, 1u);
    const DirectRunnerState s = w.runner->state();
    EXPECT_TRUE(s.mLogOnce);
    EXPECT_EQ(s.mSchedulerState, "0");
    EXPECT_FALSE(s.bNoBackup2GBLimit);
    EXPECT_FALSE(w.root.exists("/var/lib/tarsel/users/acct/ScheduleBackup"));  // the list folder went
    w.runner->stopStunnel();
  }
}

// The backup entry over a backup set of a little over two lists of 950:
// engine one runs list 0, engine two list 1, the engine that ends first the
// last one; the completion ends the job. Straight to the module when the
// daemon's "SKeyL" preference says no, through the runner's own tunnel when
// it is missing.
TEST_F(DirectRunnerRsyncModuleJob, TheBackupEntryRunsABackupSetIntoTheModuleStraightOrThroughTheTunnel) {
  if (!test::RsyncServers::available()) GTEST_SKIP() << "needs root, rsync and stunnel4 (scripts/install-deps.sh)";
  ASSERT_FALSE(network.broken()) << "the test's own network has no loopback";
  test::RsyncServers running(servers);
  ASSERT_TRUE(running.ready());
  // Room in the account's quota (MiB) for every size check of the job.
  LDBQuota::updateQuotaDetails(Value::makeDictionary({{"TOTALQUOTASIZE", Value(1000.0)}, {"USEDQUOTASIZE", Value(0.0)}}),
                               "acct", true);
  ASSERT_EQ(LDBQuota::getQuotaDetails("acct", 0).realFor("TOTALQUOTASIZE"), 1000.0);
  const std::string preference = MVLocalizedString("DaemonTunnelPreferencePath");

  struct Case {
    const char* name;
    bool preferenceWritten;  // "SKeyL" false; otherwise no preference at all
    bool tunnel;
    const char* port;
  };
  for (const Case& c : {Case{"SKeyL no: straight to the module", true, false, "--port=65368"},
                        Case{"no preference: through the runner's tunnel", false, true, "--port=43721"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(w.kovra.logPath());
    w.kovra.openTo(1000, 1000);
    fs::remove(preference);
    if (c.preferenceWritten) TunnelPreference::storeSSLEnabled(false);
    const std::size_t sessionFrom = w.sessionLog().size();
    const std::size_t traceFrom = w.scheduleTrace().size();
    w.root.writeFile("/sessions/job.log", "");
    const std::size_t startsBefore = w.peers->count("monitor 100 Progress Start");
    const std::size_t statusBefore = w.peers->count("monitor 4 ScheduledBackupStatus Start");
    const std::size_t sizesBefore = w.peers->count("monitor 100 Progress SizeCalculated");
    const std::size_t successesBefore = w.peers->count("monitor 100 Progress Success");
    // The backup set: one folder of 1901 files.
    const std::string tag = c.tunnel ? "tunnel" : "plain";
    std::vector<std::string> files;
    for (int n = 0; n < 1901; ++n) {
      const std::string relative = "/" + tag + "/d" + std::to_string(n / 100) + "/f" + std::to_string(n) + ".txt";
      const std::string content =
          "file " + std::to_string(n) + " " + tag + "\n" + std::string(n % 100 == 0 ? 70000 : n % 7, 'x');
      files.push_back(w.kovra.sourceRoot() + w.kovra.addSourceFile(relative, content));
    }
    w.runner->updateState([&](DirectRunnerState& s) {
      describeAccount(s);
      s.mSelectedFilePaths = {w.kovra.sourceRoot() + "/" + tag};
    });

    // The entry starts the tunnel.
    atRealPace([&] { w.runner->ExecuteBackup(); });
    EXPECT_EQ(w.runner->state().mIsUseSSL, c.tunnel);
    EXPECT_EQ(w.runner->isStunnelRunning(), c.tunnel);
    ASSERT_TRUE(test::runClockUntil(
        clock,
        [&] {
          const DirectRunnerState s = w.runner->state();
          return s.mLogOnce && !s.mIsBackupRunning && !w.runner->mEngineOne()->isRunning() &&
                 !w.runner->mEngineTwo()->isRunning();
        },
        240s))
        << w.scheduleTrace();

    // Every file, byte for byte, in the module.
    std::size_t different = 0;
    for (const auto& f : files) different += test::contentOf(servers.module + f) != test::contentOf(f);
    EXPECT_EQ(different, 0u);
    // Three engine runs of 950, 950 and 1 on the port of the case, as alice,
    // the password in each one's environment only.
    const auto runs = w.engineRuns();
    ASSERT_EQ(runs.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& run : runs) {
      const std::string options = run["options"].dump();
      EXPECT_NE(options.find(c.port), std::string::npos) << options;
      EXPECT_NE(options.find("alice@localhost::mervo"), std::string::npos) << options;
      EXPECT_EQ(run["env"].value("RSYNC_PASSWORD", ""), "AccountPassword!");
      EXPECT_EQ(run["uid"].get<int>(), 1000);
      sizes.push_back(run["list"].size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{950, 950, 1}));
    EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
    // The last list went to the engine that ended first.
    const std::string trace = w.scheduleTrace().substr(traceFrom);
    const auto oneEnded = trace.find("ProcessFinishedOfEngine :  1");
    const auto twoEnded = trace.find("ProcessFinishedOfEngine :  2");
    ASSERT_TRUE(oneEnded != std::string::npos && twoEnded != std::string::npos) << trace;
    const int firstToEnd = oneEnded < twoEnded ? 1 : 2;
    const auto restartAt = trace.find("Start of processLoadSharingForEngine:");
    ASSERT_NE(restartAt, std::string::npos) << trace;
    const std::string restart =
        trace.substr(restartAt, trace.find("Exit of processLoadSharingForEngine:", restartAt) - restartAt);
    EXPECT_NE(restart.find("Scheduler/Engine" + std::to_string(firstToEnd) + "Error.txt"), std::string::npos) << restart;
    // The completion: "Success" once, its session-log line, the monitors' notices.
    const std::string session = w.sessionLog().substr(sessionFrom);
    EXPECT_EQ(occurrences(session, "Backup completed successfully"), 1u) << session;
    EXPECT_EQ(occurrences(test::contentOf(w.root.at("sessions/job.log")), "Backup completed successfully"), 1u);
    EXPECT_EQ(w.peers->count("monitor 100 Progress Start") - startsBefore, 1u);
    EXPECT_EQ(w.peers->count("monitor 4 ScheduledBackupStatus Start") - statusBefore, 1u);
    EXPECT_EQ(w.peers->count("monitor 100 Progress SizeCalculated") - sizesBefore, 1u);
    EXPECT_EQ(w.peers->count("monitor 100 Progress Success") - successesBefore, 1u);
    EXPECT_FALSE(w.runner->state().bNoBackup2GBLimit);
    w.runner->stopStunnel();
  }
  fs::remove(preference);
}

}  // namespace
}  // namespace tarsel
