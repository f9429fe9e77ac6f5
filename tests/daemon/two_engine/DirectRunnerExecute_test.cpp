// The direct runner's backup entry on real engine runs: a backup set walked
// into lists of 950 that two stand-in engines share and the completion ends;
// a second start while the job runs; the ends before any engine (an empty
// backup set, a cut-off at the schedule time, a local de-duplicating backup
// without its folder, a failing step); a continuous backup's silence; and
// this computer's own server folder.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/AccountSettingsFiles.h"
#include "tests/support/Occurrences.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::occurrences;

class DirectRunnerExecute : public ::testing::Test {
 protected:
  DirectRunnerExecute() {
    w.root.writeFile("/sessions/job.log", "");
    // The account's de-duplication status: the backup set is walked.
    EXPECT_TRUE(w.writeDedupStatus("0"));
  }

  // alice's scheduled online backup of the storage-service account "acct" of `entries`.
  void describeJob(const std::vector<std::string>& entries,
                   const std::function<void(DirectRunnerState&)>& more = {}) {
    w.runner->updateState([&](DirectRunnerState& s) {
      s.mIsVexloUser = true;
      s.isDefaultKey = true;
      s.CurrentSchedulerUser = "alice";
      s.mSessionFilePath = w.root.at("sessions/job.log");
      s.mSelectedFilePaths = entries;
      s.mIsLocalBackup = s.isDedupAccount = s.mISCDPBackupRunning = false;
      if (more) more(s);
    });
  }
  // `count` files under the stand-in's source tree, in a folder `folder`.
  std::string tree(const std::string& folder, int count) const {
    for (int i = 0; i < count; ++i)
      w.kovra.addSourceFile("/" + folder + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + " of " + folder);
    return w.kovra.sourceRoot() + "/" + folder;
  }
  std::string onServer(const std::string& path, const std::string& folder = "") const {
    return w.kovra.serverRoot() + "/alice/mervo" + (folder.empty() ? "" : "/" + folder) + path;
  }
  // The job has ended: nothing runs, the runner is idle.
  bool jobEnded() const {
    return test::eventually(
        [&] {
          const DirectRunnerState s = w.runner->state();
          return !s.mIsBackupRunning && !w.runner->mEngineOne()->isRunning() && !w.runner->mEngineTwo()->isRunning();
        },
        std::chrono::seconds(120));
  }
  std::size_t reportsOf(const std::string& call) {
    const auto calls = w.reports->all();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
  std::string sessionFile() const { return w.text("sessions/job.log"); }
  std::string daemonSession() const { return w.text("var/lib/tarsel/logs/ScheduledBackupSession.log"); }

  test::DirectRunnerWorld w;
};

// A little over two lists of 950: engine one runs list 0, engine two list 1,
// the engine that ends first takes list 2; the completion ends the job. A
// second start while the job runs changes nothing of it.
TEST_F(DirectRunnerExecute, ABackupSetIsWalkedIntoListsThatTwoEnginesShareAndTheCompletionEnds) {
  const std::string folder = tree("set", 1901);
  describeJob({folder});
  w.runner->ExecuteBackup();
  EXPECT_TRUE(w.runner->state().mIsBackupRunning);  // the walk goes on off the caller's thread
  // Kept by the running job: a second start must not reset it.
  w.runner->updateState([](DirectRunnerState& s) { s.mTotalPausedTime = 7.5; });

  // The second start: busy, nothing reset, nothing sent.
  w.runner->ExecuteBackup();
  EXPECT_EQ(w.runner->state().mTotalPausedTime, 7.5);
  EXPECT_TRUE(w.runner->state().mIsBackupRunning);
  EXPECT_NE(w.scheduleTrace().find("ExecuteBackup : Job already in progress, return"), std::string::npos);

  ASSERT_TRUE(test::eventually([&] { return w.runner->state().mLogOnce; }, std::chrono::seconds(120)))
      << w.scheduleTrace();
  ASSERT_TRUE(jobEnded());

  // Three engine runs: lists of 950, 950 and 1, every file once.
  const auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 3u);
  std::set<std::string> listed;
  std::vector<std::size_t> sizes;
  for (const auto& run : runs) {
    ASSERT_TRUE(run.contains("list")) << run.dump();
    sizes.push_back(run["list"].size());
    for (const auto& line : run["list"]) listed.insert(line.get<std::string>());
    EXPECT_EQ(run["uid"].get<int>(), 1000);  // the profile's rights
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{950, 950, 1}));
  EXPECT_EQ(listed.size(), 1901u);

  // The third list went to the engine that ended first.
  const std::string trace = w.scheduleTrace();
  const auto oneEnded = trace.find("ProcessFinishedOfEngine :  1");
  const auto twoEnded = trace.find("ProcessFinishedOfEngine :  2");
  ASSERT_TRUE(oneEnded != std::string::npos && twoEnded != std::string::npos) << trace;
  const int firstToEnd = oneEnded < twoEnded ? 1 : 2;
  const auto restartAt = trace.find("Start of processLoadSharingForEngine:");
  ASSERT_NE(restartAt, std::string::npos) << trace;
  const std::string restart = trace.substr(restartAt, trace.find("Exit of processLoadSharingForEngine:", restartAt) - restartAt);
  EXPECT_NE(restart.find("Scheduler/Engine" + std::to_string(firstToEnd) + "Error.txt"), std::string::npos) << restart;

  // Byte-identical on the server.
  for (int i = 0; i < 1901; ++i) {
    const std::string path = folder + "/f" + std::to_string(i) + ".txt";
    ASSERT_EQ(test::contentOf(onServer(path)), test::contentOf(path)) << path;
  }
  // The session-log lines and the monitors' notices, each once.
  EXPECT_NE(sessionFile().find("Contents of the Backup set: \n" + folder), std::string::npos);
  EXPECT_EQ(occurrences(sessionFile(), "Backup completed successfully"), 1u) << sessionFile();
  EXPECT_EQ(w.peers->count("log Schedule Backup Inprogress"), 1u);
  EXPECT_EQ(w.peers->count("monitor 100 Progress Start"), 1u);
  EXPECT_EQ(w.peers->count("monitor 4 ScheduledBackupStatus Start"), 1u);
  EXPECT_EQ(w.peers->count("monitor 2 SetToolTip Scheduled Backup is in progress."), 1u);
  EXPECT_EQ(w.peers->count("monitor 100 Progress SizeCalculated"), 1u);
  EXPECT_EQ(w.peers->count("monitor 100 Progress Success"), 1u);
  EXPECT_EQ(reportsOf("upload Backup completed successfully."), 1u);
  EXPECT_EQ(w.runner->state().mTotalPausedTime, 7.5);
}

// Both engines end their first lists while the walk still writes its last
// one: they wait for it, and the job ends only once that list has run.
TEST_F(DirectRunnerExecute, EnginesThatEndBeforeTheLastListIsWrittenWaitForIt) {
  const std::string folder = tree("late", 1901);
  // The walk holds its last list back until both engines have ended.
  w.peers->onCall = [&](const std::string& call) {
    if (call != "monitor 100 Progress SizeCalculated") return;
    (void)test::eventually(
        [&] {
          return w.kovra.invocationCount() == 2 && !w.runner->mEngineOne()->isRunning() &&
                 !w.runner->mEngineTwo()->isRunning();
        },
        60s);
  };
  describeJob({folder});
  w.runner->ExecuteBackup();
  ASSERT_TRUE(test::eventually([&] { return w.runner->state().mLogOnce; }, std::chrono::seconds(120)));
  ASSERT_TRUE(jobEnded());
  w.peers->onCall = nullptr;
  const auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 3u);
  ASSERT_EQ(runs[2]["list"].size(), 1u);
  const std::string last = runs[2]["list"][0].get<std::string>();
  EXPECT_EQ(test::contentOf(onServer(last)), test::contentOf(last)) << last;
  EXPECT_EQ(w.peers->count("monitor 100 Progress Success"), 1u);
}

// The ends before any engine runs: their texts, reports and what is left.
TEST_F(DirectRunnerExecute, EndsBeforeAnyEngine) {
  const std::string file = w.kovra.sourceRoot() + w.kovra.addSourceFile("/one.txt", "one");
  const auto start = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::function<void(DirectRunnerState&)> change;
    std::function<void()> world;  // more of the world
    std::vector<std::string> reports;
    const char* trace;         // in the schedule or daemon trace
    const char* sessionLine;   // "" for none
  };
  const Case cases[] = {
      {"an empty online backup set",
       {},
       {},
       {},
       {"postSchedule",
        "report Unable to perform the Backup operation, as there are no items found in the Backup set. Check the "
        "contents of the Backup set.",
        "clearStatus"},
       "ExecuteBackup : Backupset empty",
       "Unable to perform the Backup operation, Reason : There are no items found in the Backup set. Please check the "
       "contents of the Backup set."},
      {"an empty local backup set",
       {},
       [](DirectRunnerState& s) { s.mIsLocalBackup = true; },
       {},
       {"report Unable to perform the local Backup operation, as there are no items found in the Backup set. Check "
        "the contents of the Backup set."},
       "ExecuteBackup : sendNotificationReports, return",
       "Unable to perform the Backup operation, Reason : There are no items found in the Backup set. Please check the "
       "contents of the Backup set."},
      {"a cut-off at the job's schedule time",
       {file},
       {},
       [&] {
         w.peers->scheduleTime = start;
         const double seconds = std::chrono::duration<double>(start.time_since_epoch()).count();
         ASSERT_FALSE(test::writeAccountSettings(
                          "NotificationDetailsRootFilePath", "alice", 1000, "acct",
                          *serializePlist(Value::makeDictionary({{"EnableCutoffTimeKey", Value(true)},
                                                                 {"CutoffTimeKey", Value::dateFromSeconds1970(seconds)}})))
                          .empty());
       },
       {"postSchedule", "clearStatus", "cleanExecutables"},
       "ExecuteBackup : Cutoff time before start, return",
       ""},
      {"a local de-duplicating backup without its folder on the drive",
       {file},
       [](DirectRunnerState& s) {
         s.mIsLocalBackup = true;
         s.isDedupAccount = true;
       },
       {},
       {},
       "ExecuteBackup : No diskid , return",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.reports->calls.clear();
    w.peers->calls.clear();
    w.peers->scheduleTime.reset();
    w.root.writeFile("/sessions/job.log", "");
    if (c.world) c.world();
    describeJob(c.entries, c.change);
    w.runner->ExecuteBackup();
    for (const auto& r : c.reports) EXPECT_EQ(reportsOf(r), 1u) << r << testing::PrintToString(w.reports->all());
    EXPECT_NE((w.scheduleTrace() + w.daemonTrace()).find(c.trace), std::string::npos) << c.trace;
    if (*c.sessionLine) {
      EXPECT_NE(sessionFile().find(c.sessionLine), std::string::npos) << sessionFile();
    }
    const DirectRunnerState s = w.runner->state();
    EXPECT_FALSE(s.mIsBackupRunning);
    EXPECT_FALSE(s.mIsRunning);
    EXPECT_EQ(w.kovra.invocationCount(), 0u);
  }
  // The empty set's record of the failed day and its texts in the daemon's session log.
  EXPECT_NE(daemonSession().find("There are no items found in the Backup set . Please check the contents of the Backup set."),
            std::string::npos)
      << daemonSession();
}

// A cut-off at another time than the job's start lets the job run.
TEST_F(DirectRunnerExecute, ACutOffAtAnotherTimeLetsTheJobRun) {
  const std::string file = w.kovra.sourceRoot() + w.kovra.addSourceFile("/one.txt", "one");
  const auto start = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  w.peers->scheduleTime = start;
  const double seconds = std::chrono::duration<double>((start + 1s).time_since_epoch()).count();
  ASSERT_FALSE(test::writeAccountSettings(
                   "NotificationDetailsRootFilePath", "alice", 1000, "acct",
                   *serializePlist(Value::makeDictionary({{"EnableCutoffTimeKey", Value(false)},
                                                          {"CutoffTimeKey", Value::dateFromSeconds1970(seconds)}})))
                   .empty());
  describeJob({file});
  w.runner->ExecuteBackup();
  const DirectRunnerState s = w.runner->state();
  ASSERT_TRUE(s.cutOffTime.has_value());
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(*s.cutOffTime), start + 1s);
  EXPECT_FALSE(s.mEnableCutoffFlag);
  ASSERT_TRUE(jobEnded());
  EXPECT_EQ(test::contentOf(onServer(file)), "one");
}

// A continuous backup tells the monitors nothing of its start; an account
// that backs up into this computer's folder without a name gets "MYMAC_MAC",
// written into the multiple-Mac state and used on the server.
TEST_F(DirectRunnerExecute, ContinuousBackupsAreSilentAndAnUnnamedComputerFolderIsMyMac) {
  const std::string statePath = MVLocalizedString("MultiplePCStateFilePath");
  struct Case {
    const char* name;
    bool continuous;
    bool multipleMac;  // the account's multiple-Mac entry: enabled, no folder name
    const char* serverFolder;
  };
  const Case cases[] = {
      {"continuous", true, false, ""},
      {"an unnamed computer folder", false, true, "MYMAC_MAC"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.peers->calls.clear();
    fs::remove(statePath);
    if (c.multipleMac) {
      ASSERT_TRUE(writePlistFile(
          statePath, Value::makeDictionary({{"acct", Value::makeDictionary({{"EnableMultipleMacBackupKey", Value("1")}})}})));
    }
    const std::string file =
        w.kovra.sourceRoot() + w.kovra.addSourceFile("/c" + std::to_string(i++) + ".txt", "content of " + std::string(c.name));
    describeJob({file}, [&](DirectRunnerState& s) { s.mISCDPBackupRunning = c.continuous; });
    w.runner->ExecuteBackup();
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(test::contentOf(onServer(file, c.serverFolder)), "content of " + std::string(c.name));
    const auto calls = w.peers->all();
    const bool told = std::any_of(calls.begin(), calls.end(), [](const std::string& m) {
      return m.find("Progress Start") != std::string::npos || m.find("ScheduledBackupStatus") != std::string::npos ||
             m.find("SetToolTip") != std::string::npos || m.rfind("log ", 0) == 0 ||
             m.find("SizeCalculated") != std::string::npos;
    });
    EXPECT_EQ(told, !c.continuous) << testing::PrintToString(calls);
    if (c.multipleMac) {
      const auto saved = readPlistFile(statePath);
      ASSERT_TRUE(saved.isOk());
      const Value* entry = saved->get("acct");
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->stringFor("MultipleMacFolderName"), "MYMAC_MAC");
      EXPECT_EQ(w.runner->state().mDestinationPath, "MYMAC_MAC");
    }
  }
}

// A step that fails ends its job with the failure report; the local records
// of both engines are written first when the walk had begun; the runner
// stays usable.
TEST_F(DirectRunnerExecute, AFailingStepEndsTheJobWithItsFailureReport) {
  const std::string text = "Unable to continue backup operation. Verify the log information above for more details.";
  const std::string folder = tree("failing", 20);
  struct Case {
    const char* name;
    const char* failingCall;  // the peers' call that throws
    bool recordsFlushed;
  };
  const Case cases[] = {
      {"the in-progress log entry", "log Schedule Backup Inprogress", false},
      {"the walk's size notice", "monitor 100 Progress SizeCalculated", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.reports->calls.clear();
    w.root.writeFile("/var/lib/tarsel/logs/DaemonTrace.log", "");
    const std::string failing = c.failingCall;
    w.peers->onCall = [failing](const std::string& call) {
      if (call == failing) throw std::runtime_error("a failing step");
    };
    describeJob({folder});
    w.runner->ExecuteBackup();
    ASSERT_TRUE(test::eventually([&] { return reportsOf("report " + text) == 1; }, std::chrono::seconds(60)))
        << testing::PrintToString(w.reports->all());
    ASSERT_TRUE(jobEnded());
    w.peers->onCall = nullptr;
    const std::string trace = w.daemonTrace();
    EXPECT_NE(trace.find("Excecute backup  Exception rasied a failing step"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Local records of engine 2 flushed") != std::string::npos, c.recordsFlushed) << trace;
    EXPECT_EQ(reportsOf("clearStatus"), 1u);
    EXPECT_NE(sessionFile().find(text), std::string::npos);
    const DirectRunnerState s = w.runner->state();
    EXPECT_TRUE(s.isFailureMessage);
    EXPECT_FALSE(s.mIsRunning);
  }
  // The engines stopped by the failure end no job a second time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reportsOf("report " + text), 1u);
}

}  // namespace
}  // namespace tarsel
