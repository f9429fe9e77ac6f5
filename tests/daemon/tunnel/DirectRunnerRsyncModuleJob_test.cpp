// A whole job of the direct runner for an rsync-module account, in-process,
// against a real rsync daemon (module "mervo", user "alice") on loopback and
// a TLS server in front of it: three lists of 950 paths written by the test,
// the first two started on two engines, the third handed to the engine that
// ends first, the job ended through the completion; every file lands in the
// module byte for byte, straight on the plain port or through the runner's
// own tunnel (the key table's program, accepting on 127.0.0.1, verifying the
// test server's chain). The runner's waits run on a VirtualClock. The ports are the product's fixed ones, so the
// tests run in a network of their own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/managers/SecureTunnel.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/tunnel/RsyncServers.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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
      s = DirectRunnerState{};
      s.gTarselUserName = "acct";
      s.guserName = "alice";
      s.gServerName = "localhost";
      s.gPasswordString = s.scriptPassword = "AccountPassword!";
      s.mMervoExecutorPath = test::kovraPath();
      s.CurrentSchedulerUser = "alice";
      s.ScheduleOpType = "SchOnlineBackup";
      s.mIsUseSSL = tunnel;
      s.mIsBackupRunning = s.mIsRunning = true;
      s.mSessionFilePath = w.root.at("sessions/job.log");
      s.mFilesEnumerationDone = true;
      s.mTotalAvailableQuota = 1000;
    });
  }
  bool ended() {
    return test::runClockUntil(clock, [&] { return !w.runner->state().mIsBackupRunning; }, 240s);
  }

  test::PrivateNetwork network;  // first: everything below is made inside it
  VirtualClock clock;            // the runner's queue and engines wait on it
  test::DirectRunnerWorld w{{{"KOVRA_RSYNC_DAEMON", "1"}}, {}, &clock};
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
      // The job's start starts the tunnel. It waits on the clock for a real
      // program to listen, so the clock moves at the pace of real time meanwhile.
      std::atomic<bool> started{false};
      std::thread pace([&] {
        while (!started) {
          std::this_thread::sleep_for(20ms);
          clock.advance(20ms);
        }
      });
      w.runner->launchStunnel();
      started = true;
      pace.join();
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

}  // namespace
}  // namespace tarsel
