// The direct runner's jobs run end to end in-process: lists written through
// its list writer, its two engine starts on real stand-in engines of a
// storage-service account, the waits on a virtual clock; the end notices hand
// the later lists to the engine that ended, retry a failed connection, give
// up after the last try, stop at the cut-off and close the small-file pass;
// each job ends once with its texts, its reports and its monitors' messages.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/two_engine/direct_runner/DirectRunnerEnd.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/AccountSettingsFiles.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Occurrences.h"

namespace tarsel {
namespace {

namespace dre = direct_runner_end;
using namespace std::chrono_literals;

using test::occurrences;

std::size_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i] == call) return i;
  return calls.size();
}

const char* kConnectionText = "Unable to continue backup operation. Reason: Connection to the server failed. Try later.";

// One job of alice's storage-service account "acct" on a virtual clock: the
// source files, the lists the writer wrote, the job's state at its start.
class RunJob {
 public:
  // `faults`: the stand-in's faults for every engine run ("network": no
  // connection unless the profile's port is 4437).
  explicit RunJob(const std::string& faults = "")
      : world(faults.empty() ? std::map<std::string, std::string>{}
                             : std::map<std::string, std::string>{{"KOVRA_FAULTS", faults}},
              test::onClockRecorded(clock, recorder)) {
    session = world.root.at("sessions/job.log");
    world.root.writeFile("/sessions/job.log", "");
  }

  // `count` source files under `folder`, each of its own content; their
  // absolute paths.
  std::vector<std::string> sourceFiles(const std::string& folder, int count, std::size_t size = 40) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      const std::string name = "/" + folder + "/f" + std::to_string(i) + ".txt";
      std::string content = name + "\n";
      while (content.size() < size) content += static_cast<char>('a' + (content.size() * 7 + i) % 26);
      paths.push_back(world.kovra.sourceRoot() + world.kovra.addSourceFile(name, content));
    }
    return paths;
  }

  // List `number` of the pass, written by the runner's list writer; its path.
  std::string writeList(std::int64_t number, const std::vector<std::string>& paths, bool small = false) {
    std::string text;
    for (std::size_t i = 0; i < paths.size(); ++i) text += (i ? "\n" : "") + paths[i];
    const std::string path = test::numberedListPath(number, small);
    EXPECT_TRUE(world.runner->writeFile(path, text)) << path;
    return path;
  }

  // The job as its start leaves it: `lists` written by the finished walk
  // (and `smallLists` of the small-file pass), `files` in its set.
  void started(std::int64_t lists, std::int64_t files, std::int64_t smallLists = 0) {
    world.runner->updateState([&](DirectRunnerState& s) {
      s.isDefaultKey = true;
      s.CurrentSchedulerUser = "alice";
      s.ScheduleOpType = "SchOnlineBackup";
      s.mIsVexloUser = true;
      s.mISScheduleBackup = true;
      s.mIsBackupRunning = s.mIsRunning = true;
      s.mSessionFilePath = session;
      s.mBackupsetFileCount = lists;
      s.mBackupsetCountOnTheFly = -1;
      s.mBackupsetFileCount_LessThan3MB = smallLists;
      s.shouldStartBackupForLessThan3MBSchB = smallLists > 0;
      s.mFilesEnumerationDone = true;
      s.mTotalFileCount = static_cast<std::int32_t>(files);
    });
  }

  // The profile's storage-service port: 4437 gets through the "network" fault.
  void openPort() {
    const std::string loginDetails = MVUtility::pathForApplicationFile("alice", world.accounts);
    std::filesystem::create_directories(std::filesystem::path(loginDetails).parent_path());
    ASSERT_TRUE(writePlistFile(loginDetails, Value::makeDictionary({{"vexlosrvrport", Value("4437")}})));
  }

  std::string serverCopy(const std::string& sourcePath) const {
    return world.kovra.serverRoot() + "/alice/mervo" + sourcePath;
  }
  std::string engineErrorFile(int engine) const {
    return world.root.at(std::string("var/lib/tarsel/users/acct/Scheduler/Engine") + std::to_string(engine) +
                         "Error.txt");
  }
  // The engine runs the runner traced (each names its engine's error file).
  std::size_t runsOf(int engine) const { return occurrences(world.scheduleTrace(), "--e=" + engineErrorFile(engine) + " "); }
  // The job controls' calls named `call`.
  std::size_t controlCalls(const std::string& call) const {
    const auto all = world.reports->all();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }
  std::string jobSession() const { return world.text("sessions/job.log"); }
  std::string daemonSession() const { return world.text("var/lib/tarsel/logs/ScheduledBackupSession.log"); }
  bool listFolderGone() const { return !world.root.exists("var/lib/tarsel/users/acct/ScheduleBackup"); }

  VirtualClock clock;
  std::shared_ptr<test::RunRecorder> recorder = std::make_shared<test::RunRecorder>();
  test::DirectRunnerWorld world;  // after the clock: its runner waits on it
  std::string session;
};

// From the runner's schedule trace: each list handed over by an end notice,
// the engine whose end handed it over, and the engine then started on it.
struct HandOver {
  std::string list;
  int ended = 0;
  int started = 0;
};

std::vector<HandOver> handOvers(const std::string& trace, const std::string& errorFileOne,
                                const std::string& errorFileTwo) {
  std::vector<HandOver> out;
  std::istringstream in(trace);
  std::string line;
  int ended = 0;
  std::optional<HandOver> pending;
  while (std::getline(in, line)) {
    if (line.find("ProcessFinishedOfEngine :  1") != std::string::npos) ended = 1;
    if (line.find("ProcessFinishedOfEngine :  2") != std::string::npos) ended = 2;
    if (const auto at = line.find("continueBackupOrRestoreForEngine:"); at != std::string::npos) {
      std::string path = line.substr(at + 33);
      path.erase(path.find_last_not_of(" \t\r") + 1);  // trace lines end in a blank
      if (std::filesystem::path(path).filename().string().find("Progress_") != std::string::npos)
        pending = HandOver{path, ended, 0};
    }
    const bool one = line.find("--e=" + errorFileOne + " ") != std::string::npos;
    const bool two = line.find("--e=" + errorFileTwo + " ") != std::string::npos;
    if (pending && (one || two)) {
      pending->started = one ? 1 : 2;
      out.push_back(*pending);
      pending.reset();
    }
  }
  return out;
}

// Four lists of 950 files each: engine one's first run finds no connection
// and is tried again on its list after a virtual 10 s; meanwhile engine two
// runs list 1, and each later list goes to the engine whose end handed it
// over. The job ends once through the completion: every file byte-identical
// on the server, one session line per file, the completion's texts, and the
// monitors' "Start", "SizeCalculated", "Retry" and "Success" in that order.
TEST(DirectRunnerRun, FourListsRunOnTwoEnginesWithARetriedConnectionAndEndThroughTheCompletion) {
  RunJob job("network");
  constexpr int kLists = 4;
  constexpr int kPerList = 950;
  std::vector<std::vector<std::string>> files;
  std::vector<std::string> lists;
  for (int i = 0; i < kLists; ++i) {
    files.push_back(job.sourceFiles("set" + std::to_string(i), kPerList, 40 + static_cast<std::size_t>(i) * 300));
    lists.push_back(job.writeList(i, files.back()));
  }
  job.started(kLists, kLists * kPerList);
  DirectRunner& runner = *job.world.runner;
  // The two notices the start sends before the engines run.
  runner.sendProgressNotice("Start");
  runner.sendProgressNotice("SizeCalculated");

  runner.VexlofireBackupProcessForEngine(1, lists[0]);
  ASSERT_TRUE(test::runClockUntil(job.clock, [&] { return runner.state().mRetryCountEngine1 == 1; }))
      << job.world.scheduleTrace();
  const auto failedAt = job.clock.uptime();
  EXPECT_NE(job.world.scheduleTrace().find("Retrying Engine 1 with retyTime 10"), std::string::npos);
  // The list stays with its engine for the retry: engine two starts on list 1.
  job.openPort();
  runner.VexlofireBackupProcessForEngine(2, lists[1]);
  // The retry comes 10 s after the end: it writes "Retrying..." on the
  // runner's queue as it fires, before engine one is started again (a real
  // process, whose run a loaded machine may take seconds of real time to
  // show while the elapsed-time clock ticks on).
  ASSERT_TRUE(test::runClockUntil(job.clock, [&] { return occurrences(job.daemonSession(), "Retrying...") >= 1; }))
      << job.daemonSession();
  EXPECT_GE(job.clock.uptime() - failedAt, 9s);
  EXPECT_LE(job.clock.uptime() - failedAt, 11s);
  ASSERT_TRUE(test::runClockUntil(job.clock, [&] { return job.runsOf(1) >= 2; })) << job.world.scheduleTrace();
  ASSERT_TRUE(test::runClockUntil(job.clock, [&] { return runner.state().mIsScheduleJobFinished; }, 240s))
      << job.world.scheduleTrace();
  // The end's last steps (the elapsed-time clock's stop) run on the runner's queue.
  EXPECT_TRUE(test::runClockUntil(job.clock, [&] { return runner.state().backupRestoreElapsedTimer == 0; }));

  // Every file reached the server as it is, and was logged once.
  const std::string session = job.jobSession();
  for (const auto& list : files)
    for (const auto& f : list) {
      ASSERT_EQ(test::contentOf(job.serverCopy(f)), test::contentOf(f)) << f;
      ASSERT_EQ(occurrences(session, "Backed up file: " + f + " File Size:"), 1u) << f;
    }
  const DirectRunnerState s = runner.state();
  EXPECT_EQ(s.mSuccessCount, kLists * kPerList);
  EXPECT_EQ(s.mFailureCount, 0);

  // List 0 ran twice on engine one; lists 1 to 3 once each; the two lists
  // handed over by end notices each went to the engine that had just ended.
  std::map<std::string, int> runsOfList;
  for (const auto& run : job.world.kovra.invocations())
    if (run.contains("list") && !run["list"].empty()) ++runsOfList[run["list"][0].get<std::string>()];
  EXPECT_EQ(runsOfList[files[0][0]], 2);
  for (int i = 1; i < kLists; ++i) EXPECT_EQ(runsOfList[files[i][0]], 1) << i;
  const auto handed = handOvers(job.world.scheduleTrace(), job.engineErrorFile(1), job.engineErrorFile(2));
  ASSERT_EQ(handed.size(), 2u) << job.world.scheduleTrace();
  std::set<std::string> handedLists;
  for (const auto& h : handed) {
    EXPECT_NE(h.ended, 0) << h.list;
    EXPECT_EQ(h.started, h.ended) << h.list;
    handedLists.insert(h.list);
  }
  EXPECT_EQ(handedLists, (std::set<std::string>{lists[2], lists[3]}));

  // The completion, once.
  EXPECT_EQ(occurrences(job.daemonSession(), "Backup completed successfully"), 1u);
  EXPECT_EQ(occurrences(session, "\nBackup completed successfully"), 1u);
  EXPECT_EQ(occurrences(session, "Retrying..."), 1u);
  const auto calls = job.recorder->all();
  const std::string progress = "monitor 100 Progress ";
  for (const char* state : {"Start", "SizeCalculated", "Retry", "Success"})
    EXPECT_EQ(job.recorder->count(progress + state + " alice"), 1u) << state;
  EXPECT_LT(indexOf(calls, progress + "Start alice"), indexOf(calls, progress + "SizeCalculated alice"));
  EXPECT_LT(indexOf(calls, progress + "SizeCalculated alice"), indexOf(calls, progress + "Retry alice"));
  EXPECT_LT(indexOf(calls, progress + "Retry alice"), indexOf(calls, progress + "Success alice"));
  EXPECT_EQ(job.recorder->count("upload Backup completed successfully."), 1u);
  EXPECT_EQ(job.recorder->count("upload "), 1u);
  EXPECT_TRUE(s.mLogOnce);
  EXPECT_FALSE(s.mIsBackupRunning);
  EXPECT_EQ(s.mSchedulerState, "0");
  EXPECT_EQ(s.mRetryCountEngine1, 0);
  EXPECT_TRUE(job.listFolderGone());
}


// An engine whose list fails every time is tried 21 times (10 s six times,
// 120 s thirteen times, 10 s twice); the 22nd failure is not tried again. The
// job then ends (the give-up through the clean-up when the list was its
// last, the stopped end when the other engine's lists are done, the
// connection end when both engines ran out), counts the failed day in the
// account's repeated-failure record once, and starts no engine afterwards.
TEST(DirectRunnerRun, TheRetriesUsedUpEndTheJobAndCountTheFailedDay) {
  struct Case {
    const char* name;
    int lists;
    bool engineTwo;                // engine two runs list 1 and fails as well
    std::int64_t handedOutBefore;  // the normal pass's counter before the start
    const char* endCall;           // the recorded call of the end
    const char* endTrace;
  };
  const char* upload = "upload Unable to establish connection with the server.";
  const char* kStoppedTrace = "Stopping both the engines since oneengine count>10 and one engine encounterd retry.";
  const Case cases[] = {
      {"its list was the last: the give-up", 1, false, -1, "cleanUp",
       "CleanUpSection Normal 9 when one or both engines has exceeded count"},
      {"the other engine's lists are done: the stopped end", 2, false, 1, upload, kStoppedTrace},
      {"both engines ran out: the connection end", 2, true, -1, upload,
       "ProcessFinishedOfEngine : Retry count of both the engines have exceeded 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunJob job("network");
    std::vector<std::string> lists;
    std::vector<std::vector<std::string>> files;
    for (int i = 0; i < c.lists; ++i) {
      files.push_back(job.sourceFiles("set" + std::to_string(i), 3));
      lists.push_back(job.writeList(i, files.back()));
    }
    job.started(c.lists, 3 * c.lists);
    DirectRunner& runner = *job.world.runner;
    runner.updateState([&](DirectRunnerState& s) { s.mBackupsetCountOnTheFly = c.handedOutBefore; });
    runner.VexlofireBackupProcessForEngine(1, lists[0]);
    if (c.engineTwo) runner.VexlofireBackupProcessForEngine(2, lists[1]);
    const bool giveUp = std::string(c.endCall) == "cleanUp";
    auto endCalls = [&] { return giveUp ? job.controlCalls(c.endCall) : job.recorder->count(c.endCall); };
    // The engines' runs are short: the clock need not wait long for the threads it woke.
    ASSERT_TRUE(test::runClockUntil(job.clock, [&] { return endCalls() > 0; }, 240s, 200ms))
        << job.world.scheduleTrace();
    // Nothing more starts once the job has ended.
    (void)test::runClockUntil(job.clock, [] { return false; }, 3s);
    EXPECT_EQ(endCalls(), 1u);
    // Two engines that run out together end through the connection end; one
    // that ran out while the other still had tries (the clock does not wait
    // for an engine's run) through the stopped end.
    const std::string trace = job.world.scheduleTrace();
    EXPECT_TRUE(trace.find(c.endTrace) != std::string::npos ||
                (c.engineTwo && trace.find(kStoppedTrace) != std::string::npos))
        << trace;
    if (!c.engineTwo) {
      EXPECT_EQ(job.runsOf(1), 22u);
      EXPECT_EQ(occurrences(job.world.scheduleTrace(), "Retrying Engine 1 with retyTime 120"), 13u);
      EXPECT_EQ(occurrences(job.world.scheduleTrace(), "Retrying Engine 1 with retyTime 10"), 8u);
    } else {
      // One engine's 22nd failure ended the job; the other's try that still
      // waited then did not start afterwards.
      EXPECT_EQ(std::max(job.runsOf(1), job.runsOf(2)), 22u);
      EXPECT_LE(std::min(job.runsOf(1), job.runsOf(2)), 22u);
    }
    EXPECT_EQ(runner.state().cleanUpSectionCalledAsRetryCountExceeded, giveUp);
    if (giveUp) {
      EXPECT_EQ(job.recorder->count("upload "), 0u);
    } else {
      EXPECT_EQ(occurrences(job.jobSession(), kConnectionText), 1u) << job.jobSession();
    }
    // The failed day, once.
    const std::string recordPath =
        standardizePath(fillPlaceholders(MVLocalizedString("BackupFailCountFilePath"), {"acct"}));
    const auto record = readPlistFile(recordPath);
    ASSERT_TRUE(record && record->isDictionary()) << recordPath;
    EXPECT_EQ(record->get("BackuoFailCount") ? record->get("BackuoFailCount")->asInteger() : -1, 1);
    EXPECT_EQ(record->stringFor("BackupFailUser"), "acct");
    EXPECT_EQ(record->stringFor("BackupFailureMsg"), kConnectionText);
    EXPECT_TRUE(record->get("ScheduleTime") && record->get("ScheduleTime")->isDate());
    EXPECT_EQ(record->get("IsPopShown") ? record->get("IsPopShown")->asBool(true) : true, false);
  }
}

// A caller that stops the job through the cut-off's stop (whatever flag it
// set itself): the engines' end ends the job as a cut-off, once, without a
// retry of the stopped engine.
TEST(DirectRunnerRun, TheCutOffsStopEndsTheJobAsACutOff) {
  RunJob job("slow=300");
  const auto files = job.sourceFiles("set", 40);
  const std::string list = job.writeList(0, files);
  job.started(1, 40);
  job.openPort();
  DirectRunner& runner = *job.world.runner;
  runner.VexlofireBackupProcessForEngine(1, list);
  // The engine moves files: its first record has reached the progress.
  ASSERT_TRUE(test::runClockUntil(job.clock, [&] { return runner.state().mSuccessCount > 0; }))
      << job.world.scheduleTrace();
  ASSERT_TRUE(runner.mEngineOne()->isRunning());
  runner.stopBackupDueToCutoff();
  const std::string report = "report  Backup stopped due to cut-off time (";
  ASSERT_TRUE(test::runClockUntil(job.clock, [&] { return job.recorder->count(report) > 0; }, 120s))
      << job.world.scheduleTrace();
  (void)test::runClockUntil(job.clock, [] { return false; }, 3s);
  EXPECT_EQ(job.recorder->count(report), 1u);
  EXPECT_EQ(occurrences(job.jobSession(), " Backup stopped due to cut-off time ("), 1u) << job.jobSession();
  EXPECT_EQ(job.runsOf(1), 1u);
  EXPECT_EQ(job.world.scheduleTrace().find("Retrying Engine"), std::string::npos);
  EXPECT_EQ(job.recorder->count("upload "), 0u);  // no final status of a cut-off job
  EXPECT_FALSE(runner.state().mIsBackupRunning);
  EXPECT_TRUE(job.listFolderGone());
}

// The retry step's cut-off check is the progress's: the first cut-off of its
// time of day after the job's start. While the only engine fails every time
// and moves no file, a cut-off 260 s after the start ends the job as a
// cut-off long before its tries run out; a cut-off earlier in the day than
// the start (the next one is tomorrow) stops nothing, and the tries run out.
TEST(DirectRunnerRun, TheRetryStepStopsTheJobAtTheFirstCutOffAfterItsStart) {
  struct Case {
    const char* name;
    std::chrono::seconds fromStart;
    bool cutOff;
  };
  const Case cases[] = {
      {"260 s after the start", 260s, true},
      {"an hour earlier in the day than the start", -3600s, false},
  };
  const std::string report = "report  Backup stopped due to cut-off time (";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunJob job("network");
    const double at =
        std::chrono::duration<double>((job.clock.now() + c.fromStart).time_since_epoch()).count();
    job.world.root.addUser("alice", 1000, 1000);
    ASSERT_FALSE(test::writeAccountSettings(
                     "NotificationDetailsRootFilePath", "alice", 1000, "acct",
                     *serializePlist(Value::makeDictionary({{"EnableCutoffTimeKey", Value(true)},
                                                            {"CutoffTimeKey", Value::dateFromSeconds1970(at)}})))
                     .empty());
    const auto files = job.sourceFiles("set", 3);
    const std::string list = job.writeList(0, files);
    job.started(1, 3);
    DirectRunner& runner = *job.world.runner;
    runner.VexlofireBackupProcessForEngine(1, list);
    auto ended = [&] { return job.recorder->count(report) > 0 || job.controlCalls("cleanUp") > 0; };
    ASSERT_TRUE(test::runClockUntil(job.clock, ended, 240s, 200ms)) << job.world.scheduleTrace();
    (void)test::runClockUntil(job.clock, [] { return false; }, 3s);
    EXPECT_EQ(job.recorder->count(report), c.cutOff ? 1u : 0u);
    EXPECT_EQ(job.world.scheduleTrace().find("Cut-off time reached while engine 1 waits for its retry") !=
                  std::string::npos,
              c.cutOff);
    EXPECT_EQ(runner.state().cleanUpSectionCalledAsRetryCountExceeded, !c.cutOff);
    if (c.cutOff) EXPECT_LT(job.runsOf(1), 22u);
    else EXPECT_EQ(job.runsOf(1), 22u);
  }
}

// With a small-file pass, the lists of both passes run (each once, on the
// engine that ended) and the job ends once, through the completion, only
// after the last of them: every file of both passes is on the server.
TEST(DirectRunnerRun, TheSmallFilePassEndsTheJobOnlyWhenBothPassesAreDone) {
  RunJob job;
  std::vector<std::vector<std::string>> files;
  std::vector<std::string> lists;
  for (int i = 0; i < 2; ++i) {
    files.push_back(job.sourceFiles("big" + std::to_string(i), 120, 5000));
    lists.push_back(job.writeList(i, files.back()));
  }
  for (int i = 0; i < 2; ++i) {
    files.push_back(job.sourceFiles("small" + std::to_string(i), 120));
    (void)job.writeList(i, files.back(), true);
  }
  job.started(2, 480, 2);
  job.openPort();
  DirectRunner& runner = *job.world.runner;
  runner.VexlofireBackupProcessForEngine(1, lists[0]);
  runner.VexlofireBackupProcessForEngine(2, lists[1]);
  ASSERT_TRUE(test::runClockUntil(job.clock, [&] { return runner.state().mIsScheduleJobFinished; }, 240s))
      << job.world.scheduleTrace();
  (void)test::runClockUntil(job.clock, [] { return false; }, 3s);
  for (const auto& list : files)
    for (const auto& f : list) ASSERT_EQ(test::contentOf(job.serverCopy(f)), test::contentOf(f)) << f;
  std::map<std::string, int> runsOfList;
  for (const auto& run : job.world.kovra.invocations())
    if (run.contains("list") && !run["list"].empty()) ++runsOfList[run["list"][0].get<std::string>()];
  for (const auto& list : files) EXPECT_EQ(runsOfList[list[0]], 1) << list[0];
  EXPECT_EQ(job.world.kovra.invocationCount(), 4u);
  EXPECT_EQ(occurrences(job.jobSession(), "\nBackup completed successfully"), 1u);
  EXPECT_EQ(job.recorder->count("upload Backup completed successfully."), 1u);
  EXPECT_EQ(job.recorder->count("monitor 100 Progress Success alice"), 1u);
  EXPECT_EQ(runner.state().mSuccessCount, 480);
  EXPECT_EQ(runner.state().scheduleCleanupTimer, 0u);
  EXPECT_TRUE(job.listFolderGone());
}

// The small-file pass's end check as a table: nothing while anything is left.
TEST(DirectRunnerRunRules, TheSmallFilePassEndsWhenBothPassesAreDone) {
  dre::Facts done;
  done.backupRunning = true;
  done.filesEnumerationDone = true;
  done.smallPassDue = done.smallPassBegun = true;
  done.listsWritten = 2;
  done.listHandedOut = 2;
  done.smallListsWritten = 2;
  done.smallListHandedOut = 1;
  using S = dre::Step;
  struct Case {
    const char* name;
    std::function<void(dre::Facts&)> change;
    std::vector<S> steps;
    dre::End end;
  };
  const Case cases[] = {
      {"both passes done", [](dre::Facts&) {}, {S::FinalStatus, S::EndJob}, dre::End::Completion},
      {"the final status has run", [](dre::Facts& f) { f.finalStatusDone = true; }, {S::EndJob}, dre::End::Completion},
      {"engine two runs", [](dre::Facts& f) { f.engineTwoRunning = true; }, {}, dre::End::None},
      {"a small list waits",
       [](dre::Facts& f) {
         f.smallListHandedOut = 0;
         f.nextSmallListExists = true;
       },
       {}, dre::End::None},
      {"a normal list waits",
       [](dre::Facts& f) {
         f.listHandedOut = 0;
         f.nextListExists = true;
       },
       {}, dre::End::None},
      {"a retry waits", [](dre::Facts& f) { f.engineOneRetryFlag = true; }, {}, dre::End::None},
      {"the writer is at work", [](dre::Facts& f) { f.filesEnumerationDone = false; }, {}, dre::End::None},
      {"cancelled", [](dre::Facts& f) { f.cancelled = true; }, {S::EndJob}, dre::End::Cancel},
      {"cut off", [](dre::Facts& f) { f.cutOff = true; }, {S::EndJob}, dre::End::CutOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dre::Facts f = done;
    c.change(f);
    const dre::Decision d = dre::smallPassEnd(f);
    EXPECT_EQ(d.steps, c.steps);
    EXPECT_EQ(d.end, c.end);
  }
}

}  // namespace
}  // namespace tarsel
