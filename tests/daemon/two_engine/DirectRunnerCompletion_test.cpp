// The direct runner's engine completion on real engine runs: a failed engine
// retried after its wait on the runner's clock, the next list handed to the
// engine that ends first, the run ended through the completion with its
// session-log lines and the monitors' messages; the hand-over's counters; and
// the quota texts of the daemon core's clean-up.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/controller/OperationCommands.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/VirtualClock.h"
#include "platform/FakeAccounts.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Occurrences.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

using test::occurrences;

class Job final : public ScheduledJobContextService {
 public:
  std::string account = "acct";
  std::string session;
  std::string currentSchedulerUser() const override { return "alice"; }
  std::string scheduleOpType() const override { return "SchOnlineBackup"; }
  std::string scheduleProfile() const override { return "alice"; }
  std::string consoleUserName() const override { return "alice"; }
  std::string tarselUserName() const override { return account; }
  std::string sessionFilePath() const override { return session; }
  std::string schedulerStateFile() const override { return ""; }
  bool isCDPBackupRunning() const override { return false; }
  bool consoleIsSchedulerUser() const override { return false; }
  std::int32_t typeOfUser(const std::string&) const override { return 0; }
};

// The job's controls, the monitors and the scheduler's reports, recorded.
struct Calls final : public DirectRunnerJobControls, public MonitorMessageService, public SchedulerService {
  mutable Mutex mu;
  std::vector<std::string> calls TARSEL_GUARDED_BY(mu);
  void add(std::string c) {
    MutexLock lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> all() const {
    MutexLock lock(mu);
    return calls;
  }
  // The calls that begin with `prefix`.
  std::size_t count(const std::string& prefix) const {
    MutexLock lock(mu);
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  void closeBackupProgressWindow() override { add("close"); }
  void killFileManagers() override { add("kill"); }
  void cleanUpSection() override { add("cleanUp"); }
  void markCleanUpDone() override { add("cleanUpDone"); }
  void setPauseState(bool pause) override { add(pause ? "pause 1" : "pause 0"); }
  void killPreviousMervoSchRsyncExcutables() override { add("killPrevious"); }
  void clearSchedulerBackupStatus() override { add("clearStatus"); }
  void cleanExecutables() override { add("cleanExecutables"); }
  void notifyLocalDatabaseUpdate() override { add("notify"); }
  void toMonitors(const Value& m, long tag, const std::optional<std::string>& p) override {
    add("monitor " + std::to_string(tag) + " " + p.value_or("*") + " " + m.stringFor("type") + " " +
        m.stringFor("State") + " " + m.stringFor("UserName"));
  }
  void toClientsOfAccount(const Value& m, long tag, const std::string& a) override {
    add("clients " + std::to_string(tag) + " " + a + " " + m.stringFor("type") + " " + m.stringFor("State"));
  }
  void toClientOfProfile(const Value& m, long tag, const std::string& p, const std::string& a) override {
    add("client " + std::to_string(tag) + " " + p + " " + a + " " + m.stringFor("type"));
  }
  void inititalizeScheduler() override {}
  void startScheduleWatching() override {}
  void setDaemonController(TarselDaemonController*) override {}
  void setIsCDP(bool) override {}
  std::optional<std::string> operationStartTime() const override { return std::nullopt; }
  void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string&, const std::string&) override {}
  void stopProgressChannel(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void sendNotificationReports(const std::string& status) override { add("report " + status); }
  void uploadSessionLog(const std::string& status) override { add("upload " + status); }
  void postScheduleSettings() override { add("postSchedule"); }
};

class DirectRunnerCompletion : public ::testing::Test {
 protected:
  // `virtualTime`: the runner's clock is the test's VirtualClock; else the real one.
  explicit DirectRunnerCompletion(bool virtualTime) {
    // The engines' restarts run with the profile's rights.
    ::chmod(root.path().c_str(), 0755);
    kovra.openTo(1000, 1000);
    accounts.add("alice", 1000, root.at("home/alice"));
    std::filesystem::create_directories(root.at("home/alice"));
    (void)::chown(root.at("home/alice").c_str(), 1000, 1000);
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    job->session = root.at("sessions/job.log");
    root.writeFile("/sessions/job.log", "");
    SessionLogController::Services logs;
    logs.clock = &test::realClock();
    DirectRunner::Services s;
    s.clock = virtualTime ? static_cast<Clock*>(&clock) : &test::realClock();
    s.spawner = &spawner;
    s.job = job;
    s.onlineLog = OnlineLogController::make(logs);
    s.messages = calls;
    s.scheduler = calls;
    s.accounts = std::shared_ptr<const Accounts>(&accounts, [](const Accounts*) {});
    // The network is down unless an engine is started on the port 4437.
    s.engineEnvironment = kovra.environment("network");
    runner = std::make_unique<DirectRunner>(std::move(s));
    runner->setJobControls(calls);
    runner->createEngineRunners();
  }

  std::string userFile(const std::string& name) const { return "/var/lib/tarsel/users/" + job->account + "/" + name; }
  std::string sessionLog() const { return root.readFile("/var/lib/tarsel/logs/ScheduledBackupSession.log"); }
  std::string scheduleTrace() const { return root.readFile("/var/lib/tarsel/logs/ScheduleTrace.log"); }

  VirtualClock clock;
  test::TempRoot root;
  test::KovraWorld kovra{(std::filesystem::create_directories(root.at("world")), root.at("world"))};
  FakeAccounts accounts;
  RealSpawner spawner;
  std::shared_ptr<Job> job = std::make_shared<Job>();
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::unique_ptr<DirectRunner> runner;  // goes first: its queue and engines wait on the clock
};

class DirectRunnerCompletionRuns : public DirectRunnerCompletion {
 protected:
  DirectRunnerCompletionRuns() : DirectRunnerCompletion(true) {}
};

class DirectRunnerCompletionNow : public DirectRunnerCompletion {
 protected:
  DirectRunnerCompletionNow() : DirectRunnerCompletion(false) {}
};

// Engine one's first run finds the network down: it is tried again on the
// same list after 10 s of the runner's clock, while engine two takes the next
// list; the run then ends through the completion.
TEST_F(DirectRunnerCompletionRuns, AFailedEngineIsRetriedAfterTenSecondsAndTheRunEndsThroughTheCompletion) {
  std::vector<std::string> files;
  for (const char* name : {"/docs/a.txt", "/docs/b.bin", "/docs/c.txt", "/docs/d.txt"})
    files.push_back(kovra.sourceRoot() + kovra.addSourceFile(name, std::string(name) + std::string(3000, 'x')));
  // Three lists the writer wrote: list 0 for engine one, list 1 for engine
  // two, list 2 for whichever ends first.
  const std::vector<std::vector<std::string>> lists = {{files[0], files[1]}, {files[2]}, {files[3]}};
  std::vector<std::string> listPaths;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::string text;
    for (const auto& f : lists[i]) text += f + "\n";
    listPaths.push_back(root.at(userFile("ScheduleBackup/Progress_" + std::to_string(i) + ".txt")));
    root.writeFile(userFile("ScheduleBackup/Progress_" + std::to_string(i) + ".txt"), text);
  }
  runner->updateState([&](DirectRunnerState& s) {
    s.gTarselUserName = "acct";
    s.guserName = "Alice";
    s.gServerName = "server.example";
    s.gPasswordString = "Account-Password!";
    s.mMervoExecutorPath = test::kovraPath();
    s.isDefaultKey = true;
    s.CurrentSchedulerUser = "alice";
    s.ScheduleOpType = "SchOnlineBackup";
    s.mIsVexloUser = true;
    s.shouldStartEngineTwo = true;
    s.mIsBackupRunning = s.mIsRunning = true;
    s.mSessionFilePath = job->session;
    s.mBackupsetFileCount = 3;
    s.mFilesEnumerationDone = true;
  });
  // The start: engine one on list 0, on the default port, where the network is down.
  runner->VexlofireBackupProcessForEngine(1, listPaths[0]);

  // The engine reads its files as descriptors: its starts are told by the
  // command lines the runner traced, each naming engine one's error file.
  const std::string engineOneStart = "--e=" + root.at(userFile("Scheduler/Engine1Error.txt")) + " ";
  auto runsOfEngineOne = [&] { return occurrences(scheduleTrace(), engineOneStart); };
  // Engine one's end asks for its first retry.
  ASSERT_TRUE(test::runClockUntil(clock, [&] { return runner->state().mRetryCountEngine1 == 1; }));
  const auto failedAt = clock.uptime();
  EXPECT_NE(scheduleTrace().find("Retrying Engine 1 with retyTime 10"), std::string::npos) << scheduleTrace();
  // The profile's port becomes the open one; engine two starts on list 1.
  const std::string loginDetails = MVUtility::pathForApplicationFile("alice", accounts);
  std::filesystem::create_directories(std::filesystem::path(loginDetails).parent_path());
  ASSERT_TRUE(writePlistFile(loginDetails, Value::makeDictionary({{"vexlosrvrport", Value("4437")}})));
  runner->VexlofireBackupProcessForEngine(2, listPaths[1]);
  // The retry comes 10 s after the end: it writes "Retrying..." on the
  // runner's queue as it fires, before the engine is started again (a real
  // process, whose start a loaded machine may take seconds of real time to
  // trace while the elapsed-time clock ticks on).
  ASSERT_TRUE(test::runClockUntil(clock, [&] { return occurrences(sessionLog(), "Retrying...") == 1; }, 120s, 20s))
      << sessionLog();
  EXPECT_GE(clock.uptime() - failedAt, 9s);
  EXPECT_LE(clock.uptime() - failedAt, 11s);
  // Engine one's retry restarts it on its list through the open port.
  ASSERT_TRUE(test::runClockUntil(clock, [&] { return runsOfEngineOne() == 2; }, 120s, 20s)) << scheduleTrace();
  EXPECT_TRUE(test::runClockUntil(clock, [&] { return runner->state().mIsScheduleJobFinished; }, 120s));

  // Engine one ran list 0 twice; engine two ran lists 1 and 2 (it ended first).
  EXPECT_EQ(kovra.invocationCount(), 4u);
  for (const auto& f : files)
    EXPECT_EQ(root.readFile(kovra.serverRoot().substr(root.path().size()) + "/alice/mervo" + f),
              root.readFile(f.substr(root.path().size())))
        << f;

  // The completion: its session-log lines once, the monitors' "Retry" and "Success".
  EXPECT_EQ(occurrences(sessionLog(), "Backup completed successfully"), 1u) << sessionLog();
  EXPECT_EQ(occurrences(root.readFile("/sessions/job.log"), "\nBackup completed successfully"), 1u);
  EXPECT_EQ(occurrences(sessionLog(), "Retrying..."), 1u) << sessionLog();
  EXPECT_EQ(calls->count("monitor 100 * Progress Retry alice"), 1u);
  EXPECT_EQ(calls->count("monitor 100 * Progress Success alice"), 1u);
  EXPECT_EQ(calls->count("upload Backup completed successfully."), 1u);
  EXPECT_EQ(calls->count("clearStatus"), 1u);
  EXPECT_EQ(calls->count("cleanUp"), 0u);  // the cancel's clean-up is not this end
  const DirectRunnerState s = runner->state();
  EXPECT_EQ(s.mRetryCountEngine1, 0);
  EXPECT_FALSE(s.mEngineOneRetryFlag);
  EXPECT_TRUE(s.mLogOnce);
  EXPECT_EQ(s.mSchedulerState, "0");
  EXPECT_FALSE(root.exists(userFile("ScheduleBackup")));  // the list folder went
}

// Each end of a job, reached from a real engine end: its texts in the job's
// session file (and summary), and the report the scheduler sends.
TEST_F(DirectRunnerCompletionRuns, EachEndOfTheJobWritesItsTextsAndSendsItsReport) {
  const std::string file = kovra.sourceRoot() + kovra.addSourceFile("/e.txt", "e");
  const std::string timeout = "Unable to continue backup operation. Reason: Connection to the server failed. Try later.";
  struct Case {
    const char* name;
    std::function<void(DirectRunnerState&)> change;
    const char* sessionText;
    const char* summaryText;  // "" for none
    const char* call;         // the scheduler's report or upload
    const char* faults = "";  // the engine's run
  };
  const Case cases[] = {
      {"cancel", [](DirectRunnerState& s) { s.mIsBackupCancel = true; }, "Backup operation cancelled by the user", "",
       "report  The scheduled backup has been cancelled."},
      {"maintenance", [](DirectRunnerState& s) { s.mAccountUnderMaintananceErrFlag = true; },
       "Backup operation stopped. Reason: Account is under maintenance", "",
       "report Backup operation stopped. Reason: Account is under maintenance"},
      {"cut-off",
       [](DirectRunnerState& s) {
         s.mIsCutoffBackup = true;
         s.cutOffTime = VirtualClock::defaultStart();
       },
       " Backup stopped due to cut-off time (", "Click here to edit the cut-off time.",
       "report  Backup stopped due to cut-off time ("},
      {"connection",
       [](DirectRunnerState& s) {
         // Engines that fail every time never report again: they still show as retrying.
         s.mRetryCountEngine1 = s.mRetryCountEngine2 = 20;
         s.engineOneRetryMarker = s.engineTwoRetryMarker = true;
       },
       "Reason: Connection to the server failed. Try later.", "Reason: Connection to the server failed. Try later.",
       "upload Unable to establish connection with the server.", "network"},
      {"encryption", [](DirectRunnerState& s) { s.mISEncFailedCount = 1; },
       "[Unable to continue the backup operation. Reason : encryption verification failed]",
       "Reason : encryption verification failed", "report encryption verification failed"},
      {"quota", [](DirectRunnerState& s) { s.mVexloQuotaExceeded = true; },
       "One or more files could not be transferred. Reason: You have exceeded the allocated quota limit.",
       "You have exceeded the allocated quota limit.",
       "report You have exceeded the allocated quota limit. For further backups you have to upgrade your account."},
      {"completion", [](DirectRunnerState&) {}, "Backup completed successfully", "",
       "upload Backup completed successfully."},
      // The engine's file is one success: one failed file is half of the
      // files, which the account's failure share (50) still counts a success.
      {"failures within the account's share", [](DirectRunnerState& s) { s.mFailureCount = 1; }, "", "",
       "upload Backup completed successfully*."},
      {"failures above the account's share", [](DirectRunnerState& s) { s.mFailureCount = 2; }, "", "",
       "upload Backup failed."},
  };
  const std::string defaults = fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {root.at("home/alice")});
  std::filesystem::create_directories(std::filesystem::path(defaults).parent_path());
  ASSERT_TRUE(writePlistFile(
      defaults, Value::makeDictionary({{"acct", Value::makeDictionary({{"NotifyFaiulreValue", Value(50)}})}})));
  root.writeFile(userFile("ScheduleBackup/Progress_0.txt"), file + "\n");
  root.writeFile(userFile("Scheduler/SourceA.txt"), file + "\n");
  TarselProcessLib& one = *runner->mEngineOne();
  one.setOutDataText(root.at("world/outA.txt"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    one.setEnvironment(kovra.environment(c.faults));
    root.writeFile("/sessions/job.log", "");
    root.writeFile("/sessions/job.summary", "");
    runner->updateState([&](DirectRunnerState& s) {
      s = DirectRunnerState{};
      s.gTarselUserName = "acct";
      s.CurrentSchedulerUser = "alice";
      s.mIsVexloUser = true;
      s.mISScheduleBackup = true;
      s.mIsBackupRunning = s.mIsRunning = true;
      s.mSessionFilePath = job->session;
      s.mBackupsetFileCount = 1;
      s.mBackupsetCountOnTheFly = 0;
      s.mFilesEnumerationDone = true;
      c.change(s);
    });
    const std::size_t before = calls->count(c.call);
    const std::size_t schedulesBefore = calls->count("postSchedule");
    one.setArguments({test::kovraPath(), "--o=" + root.at("world/outA.txt"),
                      "--files-from=" + root.at(userFile("Scheduler/SourceA.txt")), "/", "acct@S::home/Mac1"});
    one.startProcess();
    EXPECT_TRUE(test::runClockUntil(clock, [&] { return calls->count(c.call) > before; }, 60s)) << c.call;
    EXPECT_TRUE(test::runClockUntil(clock, [&] { return !runner->state().mIsBackupRunning; }, 60s));
    const std::string session = root.readFile("/sessions/job.log");
    if (*c.sessionText) {
      EXPECT_EQ(occurrences(session, c.sessionText), 1u) << session;
    }
    if (*c.summaryText) {
      EXPECT_EQ(occurrences(root.readFile("/sessions/job.summary"), c.summaryText), 1u);
    }
    EXPECT_EQ(calls->count(c.call) - before, 1u);
    // Every end refreshes the schedule once.
    EXPECT_EQ(calls->count("postSchedule") - schedulesBefore, 1u);
    EXPECT_EQ(runner->state().mSchedulerState, "0");
  }
}

// A list number is offered once: the counter moves on also when no list file
// is there, and a list is handed only to one of the runner's engines.
TEST_F(DirectRunnerCompletionNow, TheContinuationHandsOutEachWrittenListOnce) {
  root.writeFile(userFile("ScheduleBackup/Progress_1.txt"), "/x\n");
  root.writeFile(userFile("ScheduleBackup/Progress_3.txt"), "/z\n");
  runner->updateState([](DirectRunnerState& s) {
    s.mBackupsetFileCount = 3;
    s.mBackupsetCountOnTheFly = 0;
    s.mEngineTwoBackupFileList["/old"] = "1";
  });
  TarselProcessLib& two = *runner->mEngineTwo();
  // List 1 waits: asked for, and handed over into engine two's list file.
  EXPECT_TRUE(runner->IsContinueBackupOrRestoreForEngineRequire(two));
  EXPECT_TRUE(runner->continueBackupOrRestoreForEngine(two));
  EXPECT_EQ(root.readFile(userFile("Scheduler/SourceB.txt")), "/x\n");
  EXPECT_FALSE(runner->containsFileInBackupFileLists("/old", 2));  // a new list starts a new file list
  // List 2 is missing: no hand-over, and its number is not offered again.
  EXPECT_FALSE(runner->IsContinueBackupOrRestoreForEngineRequire(two));
  EXPECT_FALSE(runner->continueBackupOrRestoreForEngine(two));
  EXPECT_EQ(runner->state().mBackupsetCountOnTheFly, 2);
  // List 3 exists: the continuation takes numbers up to the count itself,
  // while the waiting test stops below it.
  EXPECT_FALSE(runner->IsContinueBackupOrRestoreForEngineRequire(two));
  EXPECT_TRUE(runner->continueBackupOrRestoreForEngine(two));
  EXPECT_FALSE(runner->continueBackupOrRestoreForEngine(two));
  EXPECT_EQ(runner->state().mBackupsetCountOnTheFly, 4);
}

// A list whose number is given out counts as written only once its writer is
// done with it, and with every list before it: an engine that ends meanwhile
// finds no list waiting (the end then waits for the writer) instead of
// passing over a list whose file is not there yet.
TEST_F(DirectRunnerCompletionNow, AListIsHandedOverOnlyOnceItsWriterIsDone) {
  runner->updateState([](DirectRunnerState& s) { s.mBackupsetCountOnTheFly = 0; });
  auto listFile = [&](std::int64_t n) { return userFile("ScheduleBackup/Progress_" + std::to_string(n) + ".txt"); };
  std::vector<std::int64_t> numbers;
  for (int i = 0; i < 5; ++i) numbers.push_back(runner->numberNextList(false));
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  for (std::int64_t n : {0, 1}) {
    root.writeFile(listFile(n), "/l" + std::to_string(n) + "\n");
    runner->listWritten(n, false);
  }
  EXPECT_EQ(runner->state().mBackupsetFileCount, 2);
  TarselProcessLib& two = *runner->mEngineTwo();
  EXPECT_TRUE(runner->continueBackupOrRestoreForEngine(two));
  EXPECT_EQ(root.readFile(userFile("Scheduler/SourceB.txt")), "/l1\n");
  // List 2 is being written: nothing waits, its number is not taken.
  EXPECT_FALSE(runner->IsContinueBackupOrRestoreForEngineRequire(two));
  EXPECT_EQ(runner->state().mBackupsetCountOnTheFly, 1);
  // Lists that end out of order count from the lowest one still written.
  root.writeFile(listFile(3), "/l3\n");
  runner->listWritten(3, false);
  EXPECT_EQ(runner->state().mBackupsetFileCount, 2);
  root.writeFile(listFile(2), "/l2\n");
  runner->listWritten(2, false);
  EXPECT_EQ(runner->state().mBackupsetFileCount, 4);
  EXPECT_TRUE(runner->IsContinueBackupOrRestoreForEngineRequire(two));
  EXPECT_TRUE(runner->continueBackupOrRestoreForEngine(two));
  EXPECT_EQ(root.readFile(userFile("Scheduler/SourceB.txt")), "/l2\n");
  // A list that could not be written counts too (its number is passed over).
  runner->listWritten(4, false);
  EXPECT_EQ(runner->state().mBackupsetFileCount, 5);
  // The small-file series keeps its own numbers.
  EXPECT_EQ(runner->numberNextList(true), 0);
  EXPECT_EQ(runner->state().mBackupsetFileCount_LessThan3MB, 0);
  runner->listWritten(0, true);
  EXPECT_EQ(runner->state().mBackupsetFileCount_LessThan3MB, 1);
}

TEST_F(DirectRunnerCompletionNow, TheListsAreLookedUpPerEngine) {
  runner->updateState([](DirectRunnerState& s) {
    s.mTotalSyncFileList["/a"] = "1";
    s.mEngineOneBackupFileList["/b"] = "1";
    s.mEngineTwoBackupFileList["/c"] = "1";
  });
  EXPECT_TRUE(runner->containsFileInSyncList("/a"));
  EXPECT_FALSE(runner->containsFileInSyncList("/b"));
  EXPECT_TRUE(runner->containsFileInBackupFileLists("/b", 1));
  EXPECT_FALSE(runner->containsFileInBackupFileLists("/b", 2));
  EXPECT_TRUE(runner->containsFileInBackupFileLists("/c", 2));
  EXPECT_FALSE(runner->containsFileInBackupFileLists("/c", 3));
}

// The daemon core's clean-up of a job the storage service refused more data:
// the quota texts and one report; nothing for a business account, nothing
// without the flag.
TEST_F(DirectRunnerCompletionNow, TheCleanUpWritesTheHardLimitTextsOnceWhenTheQuotaStoppedTheJob) {
  const std::string text =
      "One or more files could not be transferred. Reason: You have exceeded the allocated quota limit. For further "
      "backups you have to upgrade your account.";
  const std::string report = "report You have exceeded the allocated quota limit. For further backups you have to "
                             "upgrade your account.";
  struct Case {
    const char* name;
    bool quota, business, continuous;
    std::size_t expected;
    bool summary;
  };
  const Case cases[] = {
      {"quota", true, false, false, 1, true},
      {"continuous", true, false, true, 1, false},
      {"business", true, true, false, 0, false},
      {"no quota flag", false, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile("/sessions/job.log", "");
    root.writeFile("/sessions/job.summary", "");
    root.writeFile("/var/lib/tarsel/logs/ScheduledBackupSession.log", "");
    runner->updateState([&](DirectRunnerState& s) {
      s.mSessionFilePath = job->session;
      s.mVexloQuotaExceeded = c.quota;
      s.mIsBusinessUser = c.business;
      s.mISCDPBackupRunning = c.continuous;
      s.isUpdatedquotaDetailsMsg = false;
    });
    const std::size_t before = calls->count(report);
    OperationCommands::Services services;
    services.clock = &test::realClock();
    services.job = job;
    services.directRunner = std::shared_ptr<DirectRunnerService>(runner.get(), [](DirectRunnerService*) {});
    OperationCommands commands(std::move(services));
    commands.cleanUpSection();
    commands.prepareForJob();
    commands.cleanUpSection();  // a second clean-up of the same job
    EXPECT_EQ(calls->count(report) - before, c.expected);
    EXPECT_EQ(occurrences(sessionLog(), text), c.expected) << sessionLog();
    EXPECT_EQ(occurrences(root.readFile("/sessions/job.log"), text), c.expected);
    EXPECT_EQ(occurrences(root.readFile("/sessions/job.summary"), text), c.summary ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tarsel
