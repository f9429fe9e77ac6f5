// The direct runner's run of an rsync-module account in-process, against the
// stand-in engine's own server tree (the module "mervo" as a folder), its
// waits on a VirtualClock: the quota check after each hand-over of a list
// (the first starts and load sharing) cuts the list the engine then runs, and
// measures neither a retried list again nor a restore's list; a later try of
// a run through the tunnel turns the tunnel off for later jobs ("SKeyL"),
// while a run without it leaves the preference as it was.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Occurrences.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1048576;

using test::occurrences;

// A backup job of an rsync-module account as its start leaves it: nothing
// handed out yet, room in the quota.
void startJob(test::DirectRunnerWorld& w) {
  w.root.writeFile("/sessions/job.log", "");
  w.runner->updateState([&](DirectRunnerState& s) {
    s.mIsVexloUser = false;
    s.gServerName = "127.0.0.1";
    s.scriptPassword = "Account-Password!";
    s.CurrentSchedulerUser = "alice";
    s.ScheduleOpType = "SchOnlineBackup";
    s.mIsBackupRunning = s.mIsRunning = true;
    s.mSessionFilePath = w.root.at("sessions/job.log");
    s.mBackupsetCountOnTheFly = -1;
    s.mFilesEnumerationDone = true;
    s.mTotalAvailableQuota = 1000;
  });
}

// A sparse source file of `bytes`; its full path.
std::string sourceFile(const test::DirectRunnerWorld& w, const std::string& relative, std::uint64_t bytes) {
  const std::string path = w.kovra.sourceRoot() + relative;
  fs::create_directories(fs::path(path).parent_path());
  { std::ofstream{path}; }
  fs::resize_file(path, bytes);
  return path;
}

// Where the engines put a source file in the module (the user lower-case).
std::string inModule(const test::DirectRunnerWorld& w, const std::string& path) {
  return w.kovra.serverRoot() + "/alice/mervo" + path;
}

bool jobEnded(VirtualClock& clock, test::DirectRunnerWorld& w) {
  return test::runClockUntil(clock, [&] { return !w.runner->state().mIsBackupRunning; });
}

class DirectRunnerRsyncRun : public ::testing::Test {
 protected:
  DirectRunnerRsyncRun() { startJob(w); }

  // The lists of the engines' runs.
  std::vector<std::vector<std::string>> listsRun() const {
    std::vector<std::vector<std::string>> lists;
    for (const auto& run : w.engineRuns()) lists.push_back(run["list"].get<std::vector<std::string>>());
    return lists;
  }

  VirtualClock clock;  // first: the runner's queue and engines wait on it
  test::DirectRunnerWorld w{{}, {}, &clock};
};

// Three lists against 3 MiB of free quota: list 0 (2 MiB) fits; list 1 (2 MiB)
// does not and runs empty; list 2, handed over through load sharing to the
// engine that ends first, keeps its file under 1 MiB and loses the 2 MiB one.
// The engines run the lists as the checks cut them; the size runs have the
// profile user's rights, one per hand-over; the run ends with the quota texts.
TEST_F(DirectRunnerRsyncRun, TheQuotaCheckAfterEachHandOverCutsTheListTheEngineThenRuns) {
  const std::string f0 = sourceFile(w, "/q/zero.bin", 2 * MiB);
  const std::string f1 = sourceFile(w, "/q/one.bin", 2 * MiB);
  const std::string f2 = sourceFile(w, "/q/two-small.bin", MiB / 2);
  const std::string f3 = sourceFile(w, "/q/two-big.bin", 2 * MiB);
  const std::string list0 = w.writeList(0, {f0});
  const std::string list1 = w.writeList(1, {f1});
  (void)w.writeList(2, {f2, f3});
  w.runner->updateState([](DirectRunnerState& s) {
    s.mTotalAvailableQuota = 3;
    s.mBackupsetFileCount = 3;
    s.mTotalFileCount = 4;
  });
  w.runner->fireBackupProcessForEnginge1WithFile(list0);
  w.runner->fireBackupProcessForEnginge2WithFile(list1);
  ASSERT_TRUE(jobEnded(clock, w));

  // The lists the engines ran (the two first starts run side by side).
  auto lists = listsRun();
  std::sort(lists.begin(), lists.end());
  std::vector<std::vector<std::string>> expected{{f0}, {}, {f2}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lists, expected);
  EXPECT_TRUE(fs::exists(inModule(w, f0)));
  EXPECT_TRUE(fs::exists(inModule(w, f2)));
  EXPECT_FALSE(fs::exists(inModule(w, f1)));
  EXPECT_FALSE(fs::exists(inModule(w, f3)));
  // One size run per hand-over, each with the user's rights.
  std::size_t sizeRuns = 0;
  for (const auto& run : w.kovra.invocations())
    if (run.value("mode", "") == "size") {
      ++sizeRuns;
      EXPECT_EQ(run["uid"].get<int>(), 1000);
    }
  EXPECT_EQ(sizeRuns, 3u);
  const DirectRunnerState s = w.runner->state();
  EXPECT_TRUE(s.bNoBackup2GBLimit);
  EXPECT_DOUBLE_EQ(s.mTotalAvailableQuota, 1);
  // The run ends with the quota texts, not as a success.
  EXPECT_EQ(occurrences(w.sessionLog(), "Backup completed successfully"), 0u) << w.sessionLog();
  const auto calls = w.reports->all();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "report You have exceeded the allocated quota limit. For further backups you have to upgrade "
                       "your account."),
            1);
  EXPECT_EQ(occurrences(test::contentOf(w.root.at("sessions/job.log")), "You have exceeded the allocated quota limit"),
            1u);
}

// A restore's list is no upload: it is never measured against the quota.
TEST_F(DirectRunnerRsyncRun, ARestoreListIsNeverMeasured) {
  const std::string onTheServer = w.kovra.serverRoot() + "/Alice/mervo/Docs/r.txt";
  fs::create_directories(fs::path(onTheServer).parent_path());
  { std::ofstream(onTheServer) << "restored text"; }
  w.kovra.openTo(1000, 1000);
  w.runner->updateState([](DirectRunnerState& s) {
    s.isRestore = true;
    s.mTotalAvailableQuota = 0;
  });
  w.runner->fireBackupProcessForEnginge2WithFile(w.writeList(0, {"/Docs", "r.txt"}));
  ASSERT_TRUE(test::runClockUntil(clock, [&] { return !w.runner->mEngineTwo()->isRunning(); }));
  EXPECT_EQ(test::contentOf(w.root.at("home/alice/Restored Files/r.txt")), "restored text");
  EXPECT_EQ(w.sizeRuns(), 0u);
  EXPECT_FALSE(w.runner->state().bNoBackup2GBLimit);
}

// From the second try on, a run through the tunnel goes without it and later
// jobs start without it ("SKeyL" NO); a run without the tunnel that fails
// more often leaves the preference as it was. A retried list is not measured
// again.
TEST(DirectRunnerRsyncRunTries, ALaterTryTurnsTheTunnelOffOnlyWhenTheRunUsedIt) {
  struct Case {
    const char* name;
    bool tunnel;
    const char* faults;  // the engines' connection: localhost (the tunnel) is down, or every network
    bool succeeds;
  };
  const Case cases[] = {{"through the tunnel", true, "tunnel-down", true},
                        {"straight to the module", false, "network", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    test::DirectRunnerWorld w({{"KOVRA_FAULTS", c.faults}}, {}, &clock);
    startJob(w);
    const std::string preferences = w.root.at("var/lib/tarsel/TunnelPreferences.plist");
    ASSERT_TRUE(writePlistFile(preferences, Value::makeDictionary({{"SKeyL", Value(true)}})).isOk());
    const std::string file = sourceFile(w, "/t/file.txt", 10);
    w.runner->updateState([&](DirectRunnerState& s) {
      s.mIsUseSSL = c.tunnel;
      s.mBackupsetFileCount = 1;
    });
    w.runner->fireBackupProcessForEnginge1WithFile(w.writeList(0, {file}));
    // The second retry leaves the tunnel; a run that fails on is cancelled after its third.
    ASSERT_TRUE(test::runClockUntil(
        clock, [&] { return w.runner->state().mRetryCountEngine1 >= (c.succeeds ? 2 : 3); }))
        << w.scheduleTrace();
    if (!c.succeeds) w.runner->updateState([](DirectRunnerState& s) { s.mIsBackupCancel = true; });
    ASSERT_TRUE(jobEnded(clock, w));
    const auto prefs = readPlistFile(preferences);
    ASSERT_TRUE(prefs.isOk());
    EXPECT_EQ(prefs.value().boolFor("SKeyL"), !c.tunnel);
    EXPECT_EQ(fs::exists(inModule(w, file)), c.succeeds);
    EXPECT_GE(w.engineRuns().size(), 3u);
    // The list's one hand-over was measured once, however often it was tried.
    EXPECT_EQ(w.sizeRuns(), 1u);
    if (c.tunnel) {
      // The third try went straight to the module.
      EXPECT_NE(w.engineRuns().back().dump().find("alice@127.0.0.1::mervo"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarsel
