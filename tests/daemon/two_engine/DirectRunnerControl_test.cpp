// The direct runner's preparation and control of a job: the busy test, the
// counters and per-job collections, the exclusion patterns, the pause control
// and its throttle files, the progress display switch, the job label and the
// monitors' notices, the multiple-Mac folder, the local file database's
// backup details, the tunnel preference and the job controls' clean-ups.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/values/Plist.h"
#include "tests/support/FakeKeyTable.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// Exercises a DirectRunner against recording test doubles and checks the state, files, log entries
// and messages each call leaves behind. The fixture gives each test its own temporary root, a
// clock the test moves by hand and a runner already set to the account acct. A test typically puts
// the runner into a chosen state through updateState, calls one method and then reads state(), the
// files under the root and the recorder. The recorder takes both job controls and messages, so
// tests that loop over cases clear it before each pass.
class FakeJob final : public ScheduledJobContextService {
 public:
  std::string account = "acct";
  // The progress test flips this while the runner holds the same job object, so the runner sees
  // the change on its next question.
  bool consoleIsJobUser = false;
  std::string currentSchedulerUser() const override { return "alice"; }
  std::string scheduleOpType() const override { return "SchOnlineBackup"; }
  std::string scheduleProfile() const override { return "alice"; }
  std::string consoleUserName() const override { return "alice"; }
  std::string tarselUserName() const override { return account; }
  std::string sessionFilePath() const override { return ""; }
  std::string schedulerStateFile() const override { return ""; }
  bool isCDPBackupRunning() const override { return false; }
  bool consoleIsSchedulerUser() const override { return consoleIsJobUser; }
  std::int32_t typeOfUser(const std::string&) const override { return 0; }
};

// The job's controls and the monitors, recorded.
struct Recorder final : public DirectRunnerJobControls, public MonitorMessageService {
  // One list for both interfaces, so a test can check the order between a control and a message,
  // such as "pause 1" before "monitor 7 * SetPauseState".
  std::vector<std::string> calls;
  // Filled by toMonitors and toClientsOfAccount but not by toClientOfProfile, so an index here
  // need not match one in calls.
  std::vector<Value> sent;
  void closeBackupProgressWindow() override { calls.push_back("close"); }
  void killFileManagers() override { calls.push_back("kill"); }
  void cleanUpSection() override { calls.push_back("cleanUp"); }
  void markCleanUpDone() override { calls.push_back("cleanUpDone"); }
  void clearSchedulerBackupStatus() override { calls.push_back("clearStatus"); }
  void notifyLocalDatabaseUpdate() override { calls.push_back("notify"); }
  void setPauseState(bool pause) override { calls.push_back(pause ? "pause 1" : "pause 0"); }
  void killPreviousMervoSchRsyncExcutables() override { calls.push_back("killPrevious"); }
  void cleanExecutables() override { calls.push_back("cleanExecutables"); }
  // An absent p is written as "*", which keeps it apart from an empty one: tag 4 with no p and
  // type ScheduledBackupStatus becomes "monitor 4 * ScheduledBackupStatus".
  void toMonitors(const Value& m, long tag, const std::optional<std::string>& p) override {
    calls.push_back("monitor " + std::to_string(tag) + " " + p.value_or("*") + " " + m.stringFor("type"));
    sent.push_back(m);
  }
  void toClientsOfAccount(const Value& m, long tag, const std::string& a) override {
    calls.push_back("clients " + std::to_string(tag) + " " + a + " " + m.stringFor("type"));
    sent.push_back(m);
  }
  void toClientOfProfile(const Value& m, long tag, const std::string& p, const std::string& a) override {
    calls.push_back("client " + std::to_string(tag) + " " + p + " " + a + " " + m.stringFor("type"));
  }
};

// The daemon's account of the local file database.
struct Kinds final : public AccountKindService {
  std::int32_t typeOfUser(const std::string&) const override { return 0; }
  bool isDedupServer(const std::string&) const override { return false; }
  // Must stay equal to FakeJob::account and to the gTarselUserName set in make(), because the
  // local database test merges its details under this name.
  std::string daemonAccount() const override { return "acct"; }
};

// One call of the runner's postLogMsgToMonitor callback. The start stays optional so that a
// missing start time can be told from an empty one.
struct LogEntry {
  std::string opType, action, status;
  std::optional<std::string> start;
  std::string end;
};

class DirectRunnerControl : public ::testing::Test {
 protected:
  DirectRunnerControl() {
    // Writing an empty file makes the logs directory exist before the log controller and the
    // runner are built. The trace checks later read files from that directory.
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    SessionLogController::Services logs;
    logs.clock = &clock;
    onlineLog = OnlineLogController::make(logs);
    ldbServices.fileDatabases.clock = &clock;
    ldbServices.fileDatabases.keys = std::make_shared<test::FakeKeyTable>();
    ldbServices.accountKinds = std::make_shared<Kinds>();
    ldb = std::make_shared<LDBSharedState>(ldbServices);
    runner = make(true);
  }

  // Builds a runner on the fixture's shared services. With withControls false only setJobControls
  // is left out; messages still reach the recorder, so a test can see what the runner does when it
  // has no controls.
  std::unique_ptr<DirectRunner> make(bool withControls) {
    DirectRunner::Services s;
    s.clock = &clock;
    s.spawner = &spawner;
    s.job = job;
    // Shared rather than copied, so a start time a test sets on onlineLog is the one the runner
    // reads for its log entries.
    s.onlineLog = onlineLog;
    s.messages = recorder;
    // The callback captures the fixture, so a runner made here must not outlive it. The member
    // runner and the local ones in the tests both keep to that.
    s.postLogMsgToMonitor = [this](const std::string& op, const std::string& action, const std::string& status,
                                   const std::optional<std::string>& start, const std::string& end) {
      entries.push_back({op, action, status, start, end});
    };
    s.localDatabaseState = ldb;
    auto r = std::make_unique<DirectRunner>(std::move(s));
    if (withControls) r->setJobControls(recorder);
    // The per-account paths, such as users/acct/VexloThrottle, follow from this name, so it has to
    // be set before any call that touches them.
    r->updateState([](DirectRunnerState& st) { st.gTarselUserName = "acct"; });
    return r;
  }

  std::string throttle() const { return root.readFile("/var/lib/tarsel/users/acct/VexloThrottle"); }
  std::string throttleB() const { return root.readFile("/var/lib/tarsel/users/acct/TSThrottleB.txt"); }
  // root.at takes a path without a leading slash and gives the real location on disk, which the
  // filesystem and plist functions need. The root's readFile and writeFile take the path as the
  // daemon names it.
  std::string statePath() const { return root.at("var/lib/tarsel/MultiplePCState.plist"); }
  std::string daemonTrace() const { return root.readFile("/var/lib/tarsel/logs/DaemonTrace.log"); }

  // Member order matters. Members are destroyed in reverse, so runner goes first, while the clock
  // and spawner it holds by plain pointer, and the entries its callback fills, still exist. The
  // root is built first and removed last.
  test::TempRoot root;
  VirtualClock clock{VirtualClock::defaultStart()};
  RealSpawner spawner;
  std::shared_ptr<FakeJob> job = std::make_shared<FakeJob>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<OnlineLogController> onlineLog;
  LocalDatabaseServices ldbServices;
  std::shared_ptr<LDBSharedState> ldb;
  std::vector<LogEntry> entries;
  std::unique_ptr<DirectRunner> runner;
};

// A second start while a job runs changes nothing of it; a job left over
// with neither an engine, a walk nor a restore's search is ended by the
// clean-up first; a finished restore is no job.
TEST_F(DirectRunnerControl, TheBusyTestLeavesARunningJobAloneAndEndsAStaleOne) {
  struct Case {
    const char* name;
    bool backupRunning, restore, walkDone, searchFinished;
    // Each row that expects a clean-up also expects busy: the call that ends a stale job still
    // answers true. Only a later call can find the runner idle.
    bool busy, cleanedUp;
  };
  for (const Case& c : {Case{"idle", false, false, false, false, false, false},
                        Case{"backup still walking", true, false, false, false, true, false},
                        Case{"backup with walk done and no engine", true, false, true, false, true, true},
                        // isRestore stays set after a restore until the next job's reset
                        Case{"a finished restore: nothing runs", false, true, false, true, false, false},
                        Case{"restore still searching its folders", true, true, false, false, true, false},
                        Case{"restore searched, with no engine", true, true, false, true, true, true}}) {
    SCOPED_TRACE(c.name);
    recorder->calls.clear();
    runner->updateState([&](DirectRunnerState& s) {
      s.mIsBackupRunning = c.backupRunning;
      s.isRestore = c.restore;
      s.mFilesEnumerationDone = c.walkDone;
      s.isSearchFinished = c.searchFinished;
      // Also true for the finished restore, where the expected answer is still false, so
      // mIsRunning alone cannot decide the busy test.
      s.mIsRunning = c.backupRunning || c.restore;
      // Non-zero counts and a one-entry list, so that any reset made by the busy test would show
      // in the checks below.
      s.mSuccessCount = 7;
      s.mTotalFileCount = 12;
      s.mEngineOneBackupFileList = {{"/a", "1"}};
    });
    // More than a query: for a stale job this call also runs the clean-up, so the state has to be
    // read after it.
    EXPECT_EQ(runner->isJobAlreadyInProgress(), c.busy);
    const DirectRunnerState s = runner->state();
    // The job's counters and lists are never touched by the test.
    EXPECT_EQ(s.mSuccessCount, 7);
    EXPECT_EQ(s.mTotalFileCount, 12);
    EXPECT_EQ(s.mEngineOneBackupFileList.size(), 1u);
    EXPECT_EQ(recorder->calls, c.cleanedUp ? std::vector<std::string>{"cleanUp"} : std::vector<std::string>{});
    // A flag survives only if it was set and no clean-up ran. For a backup with its walk done and
    // no engine, true && !true gives false.
    EXPECT_EQ(s.mIsBackupRunning, c.backupRunning && !c.cleanedUp);
    EXPECT_EQ(s.mIsRunning, (c.backupRunning || c.restore) && !c.cleanedUp);
  }
  // The trace gathers lines from all the rows, so this is checked once after the loop and shows
  // that at least one busy row wrote it.
  EXPECT_NE(root.readFile("/var/lib/tarsel/logs/ScheduleTrace.log").find("ExecuteBackup : Job already in progress, return"),
            std::string::npos);
}

// A backup whose walk has ended but whose engine still runs is a running job.
TEST_F(DirectRunnerControl, TheBusyTestCountsARunningEngineAsARunningJob) {
  // mEngineOne() is dereferenced on the next line, so the engine runners have to be created first.
  runner->createEngineRunners();
  TarselProcessLib& engine = *runner->mEngineOne();
  engine.setOutDataText(root.at("out.txt"));
  engine.setErrorDataText(root.at("err.txt"));
  // A real child process that ignores the virtual clock. Thirty seconds is far longer than the
  // checks need, so the engine is still running when they are made.
  engine.setArguments({"/bin/sleep", "30"});
  engine.startProcess();
  ASSERT_TRUE(engine.isRunning());
  // The same flags as the stale row of the test above, a backup with its walk done. Only the
  // running engine differs, and it must turn the clean-up into a plain busy answer.
  runner->updateState([](DirectRunnerState& s) {
    s.mIsBackupRunning = true;
    s.mFilesEnumerationDone = true;
    s.mSuccessCount = 7;
  });
  EXPECT_TRUE(runner->isJobAlreadyInProgress());
  EXPECT_TRUE(recorder->calls.empty());
  EXPECT_TRUE(runner->state().mIsBackupRunning);
  EXPECT_EQ(runner->state().mSuccessCount, 7);
  // Ends the child now instead of leaving it asleep for the rest of its thirty seconds.
  engine.stopProcess();
}

TEST_F(DirectRunnerControl, CountersCollectionsAndPatternsStartAfresh) {
  runner->updateState([](DirectRunnerState& s) {
    s.mSuccessCount = 3;
    s.mFailureCount = 4;
    s.mTotalFileCount = 5;
    s.mFileInSyncCount = 6;
    s.mVerificationFailedCount = 2;
    s.mTotalSyncFileList = {{"/x", "10"}};
    s.mTotalSyncFileListSize = 10;
    s.mBackupsetTableDict = {{"/x", "1"}};
    s.mfilesToBeSkippedForEngineOne = {"/y"};
    // The names to exclude are the keys, given out of order and each holding one special
    // character. The "stale" entry below shows that the escaped list is rebuilt and not appended
    // to.
    s.mUserPartialFilenameDict = {{"c|d", "1"}, {"a?b", "1"}, {"b_x", "1"}, {"x\\y", "1"}};
    s.mUserPartialFilenameDictEscaped = {"stale"};
  });
  runner->resetBackupCountVariables();
  runner->initializeRequiredDictionaryForBackup();
  runner->patternReformation();
  const DirectRunnerState s = runner->state();
  // The four counters started as 3 + 4 + 5 + 6 = 18. As counts are not negative, a sum of 0 means
  // each one was cleared.
  EXPECT_EQ(s.mSuccessCount + s.mFailureCount + s.mTotalFileCount + s.mFileInSyncCount, 0);
  EXPECT_EQ(s.mVerificationFailedCount, 2);  // not one of the reset's counters
  EXPECT_TRUE(s.mTotalSyncFileList.empty());
  EXPECT_EQ(s.mTotalSyncFileListSize, 0.0);
  EXPECT_TRUE(s.mBackupsetTableDict.empty());
  EXPECT_TRUE(s.mfilesToBeSkippedForEngineOne.empty());
  // Each name is wrapped in asterisks and the list comes out in key order. The ? turns into *, so
  // a?b gives *a*b*, while _, | and the backslash each get a backslash in front, so b_x gives
  // *b\_x*. The literals here double every backslash once more for C++.
  EXPECT_EQ(s.mUserPartialFilenameDictEscaped,
            (std::vector<std::string>{"*a*b*", "*b\\_x*", "*c\\|d*", "*x\\\\y*"}));
}

// The reset at a job's start leaves the control running without a message;
// each press after it sends its message and swaps the throttle files.
TEST_F(DirectRunnerControl, PauseAndResumeSwapTheThrottleFilesAndTellTheMonitors) {
  // Gives the first pause a limit to save. Without an existing value there would be nothing for
  // the resume to put back.
  root.writeFile("/var/lib/tarsel/users/acct/VexloThrottle", "250");
  runner->resetPauseControl();
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"pause 0"});  // no message: the tag was 0
  EXPECT_EQ(throttle(), "250");  // nothing saved yet: nothing written back
  // The title is one space while running and two while paused, so the two states differ only in
  // length.
  EXPECT_EQ(runner->state().mPauseButtonTitle, " ");

  struct Press {
    bool paused;
    const char* control;
    const char* monitor;
    const char* throttleText;
  };
  // Two full rounds. A pause keeps the 250 and writes -1 to both throttle files, and the resume
  // writes 250 back. The second round shows that the saved limit is the restored 250 and not the
  // -1 of the earlier pause.
  const Press presses[] = {{true, "pause 1", "monitor 7 * SetPauseState", "-1"},
                           {false, "pause 0", "monitor 8 * SetResumeState", "250"},
                           {true, "pause 1", "monitor 7 * SetPauseState", "-1"},
                           {false, "pause 0", "monitor 8 * SetResumeState", "250"}};
  for (const Press& p : presses) {
    recorder->calls.clear();
    recorder->sent.clear();
    runner->pauseResume();
    // The control is set before the monitors are told, and each press causes exactly these two
    // calls.
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{p.control, p.monitor}));
    const DirectRunnerState s = runner->state();
    EXPECT_EQ(s.isPause, p.paused);
    EXPECT_EQ(s.mPauseButtonTitle, p.paused ? "  " : " ");
    EXPECT_EQ(throttle(), p.throttleText);
    EXPECT_EQ(throttleB(), p.throttleText);
    ASSERT_EQ(recorder->sent.size(), 1u);
    // The two notices differ in shape: a pause carries data as text, a resume carries a dictionary
    // with a message inside it.
    if (p.paused) EXPECT_EQ(recorder->sent[0].stringFor("data"), "");
    else EXPECT_EQ(recorder->sent[0].get("data")->stringFor("message"), "");
    if (p.paused) clock.advance(std::chrono::seconds(30));
  }
  // Time moves only after a press that pauses, 30 seconds each round, so the total is 30 + 30 =
  // 60. It adds up over the pauses and leaves out the time spent running.
  EXPECT_DOUBLE_EQ(runner->state().mTotalPausedTime, 60.0);
  struct stat st {};
  ASSERT_EQ(::stat(root.at("var/lib/tarsel/users/acct/TSThrottleB.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // never world-writable
}

TEST_F(DirectRunnerControl, PauseWithoutControlsOrWithAnOddAccountStillTogglesAndWritesNothingOutside) {
  auto bare = make(false);
  bare->updateState([](DirectRunnerState& s) { s.gTarselUserName = "../acct"; });
  bare->pauseResume();
  EXPECT_TRUE(bare->state().isPause);
  // Joined to the users directory, "../acct" would resolve to var/lib/tarsel/acct, one level too
  // high. That is the place where a stray throttle file would turn up.
  EXPECT_FALSE(fs::exists(root.at("var/lib/tarsel/acct/VexloThrottle")));
  EXPECT_NE(daemonTrace().find("no job controls"), std::string::npos);
  EXPECT_NE(daemonTrace().find("not a plain name"), std::string::npos);
}

TEST_F(DirectRunnerControl, HidingTheProgressStoresNoAndClosesTheDisplay) {
  const std::string prefs = root.at("var/lib/tarsel/shared/DaemonPreferences.plist");
  fs::create_directories(fs::path(prefs).parent_path());
  // With a file present the switch must change and the other key must survive; with none, the call
  // has to create the file itself.
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing preferences" : "no preferences");
    fs::remove(prefs);
    if (existing) {
      ASSERT_TRUE(SharedSettingsFile::replace(prefs, Value::makeDictionary({{"ShowProgressForScheduledJob", Value(true)},
                                                                            {"Other", Value("kept")}}))
                      .isOk());
    }
    recorder->calls.clear();
    // Set again on each pass because hideShowProgress clears it, and the last check would
    // otherwise hold without the call doing anything.
    runner->updateState([](DirectRunnerState& s) { s.isProgressActivated = true; });
    runner->hideShowProgress();
    const auto read = SharedSettingsFile::read(prefs);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->get("ShowProgressForScheduledJob"));
    EXPECT_FALSE(read->get("ShowProgressForScheduledJob")->asBool());
    EXPECT_EQ(read->stringFor("Other"), existing ? "kept" : "");
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"close"});
    EXPECT_FALSE(runner->state().isProgressActivated);
  }
}

// The job's label, its in-progress log entry and its status notice, by kind of job.
TEST_F(DirectRunnerControl, EachKindOfJobHasItsLabelLogEntryAndStatusNotice) {
  // The log entry of a backup shows this time rewritten as "Mar 07, 2026 09:05:01 PM", while that
  // of a restore keeps the text as given here.
  onlineLog->setOperationStartTime("03/07/2026 09:05:01 PM");
  struct Case {
    const char* name;
    bool local, continuous, restore;
    const char* opType;
    const char* label;
    const char* action;
    std::optional<std::string> start;
    const char* tip;  // nullptr: no status notice
  };
  const Case cases[] = {
      {"online", false, false, false, "SchOnlineBackup", "Schedule Backup", "Dummy Action", "Mar 07, 2026 09:05:01 PM",
       "Scheduled Backup is in progress."},
      {"local", true, false, false, "SchLocalBackup", "Schedule Local Backup", "Dummy Action",
       "Mar 07, 2026 09:05:01 PM", "Scheduled Backup is in progress."},
      {"continuous", false, true, false, "", "", nullptr, std::nullopt, nullptr},
      {"restore", false, false, true, "SchRestore", "Schedule Restore", "Schedule Restore", "03/07/2026 09:05:01 PM",
       "Scheduled Restore is in progress. Click the Tarsel icon for details."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entries.clear();
    recorder->calls.clear();
    recorder->sent.clear();
    runner->updateState([&](DirectRunnerState& s) {
      s.mIsLocalBackup = c.local;
      s.mISCDPBackupRunning = c.continuous;
      s.isRestore = c.restore;
      // A leftover value, so the check shows that setJobLabel overwrites it for each kind, even
      // with an empty string for a continuous backup.
      s.ScheduleOpType = "stale";
    });
    const std::string label = runner->setJobLabel();
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(runner->state().ScheduleOpType, c.opType);
    runner->postInProgressLogEntry(label);
    runner->sendStatusNotice();
    // A continuous backup has an empty label, and neither the log entry nor the notice may then be
    // sent. The checks below would have nothing to index.
    if (!c.action) {
      EXPECT_TRUE(entries.empty());
      EXPECT_TRUE(recorder->calls.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    // The entry carries the readable label, such as "Schedule Backup", and not the ScheduleOpType
    // "SchOnlineBackup".
    EXPECT_EQ(entries[0].opType, c.label);
    EXPECT_EQ(entries[0].action, c.action);
    EXPECT_EQ(entries[0].status, "Inprogress");
    EXPECT_EQ(entries[0].start, c.start);
    EXPECT_EQ(entries[0].end, "--:--:----");
    // One status notice is two messages in a fixed order: the "Start" status under tag 4, then the
    // tool tip under tag 2.
    EXPECT_EQ(recorder->calls,
              (std::vector<std::string>{"monitor 4 * ScheduledBackupStatus", "monitor 2 * SetToolTip"}));
    ASSERT_EQ(recorder->sent.size(), 2u);
    EXPECT_EQ(recorder->sent[0].get("data")->stringFor("message"), "Start");
    EXPECT_EQ(recorder->sent[1].get("data")->stringFor("message"), c.tip);
  }
}

// The progress notice goes to every monitor, and to the account's clients
// from the moment the console's account is the job's.
TEST_F(DirectRunnerControl, TheProgressNoticeReachesTheClientsOnceTheConsoleIsTheJobs) {
  runner->updateState([](DirectRunnerState& s) {
    s.ScheduleOpType = "SchOnlineBackup";
    s.CurrentSchedulerUser = "alice";
  });
  struct Step {
    bool console;
    const char* phase;
    std::vector<std::string> calls;
  };
  const Step steps[] = {
      {false, "Start", {"monitor 100 * Progress"}},
      {true, "Start", {"monitor 100 * Progress", "clients 100 acct Progress"}},
      {false, "SizeCalculated", {"monitor 100 * Progress", "clients 100 acct Progress"}},  // the flag stays
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.phase);
    recorder->calls.clear();
    recorder->sent.clear();
    job->consoleIsJobUser = step.console;
    runner->sendProgressNotice(step.phase);
    EXPECT_EQ(recorder->calls, step.calls);
    // The message to the monitors comes first in each step; at() throws if nothing was sent, where
    // plain indexing would be undefined.
    const Value& m = recorder->sent.at(0);
    // The type and the four keys read below make five, so a key added to the notice fails here.
    EXPECT_EQ(m.dictionary().size(), 5u);
    EXPECT_EQ(m.stringFor("data"), "");
    EXPECT_EQ(m.stringFor("operation"), "SchOnlineBackup");
    EXPECT_EQ(m.stringFor("State"), step.phase);
    EXPECT_EQ(m.stringFor("UserName"), "alice");
  }
  EXPECT_TRUE(runner->state().shouldSendScheduleProgress);
}

// Two calls are checked in order. The first picks the destination path and may store a folder name
// in the account's entry; the second reads the entry back into the flag and folder name of the
// state.
TEST_F(DirectRunnerControl, TheMultipleMacStateChoosesWhereTheBackupLands) {
  struct Case {
    const char* name;
    std::optional<Value> entry;  // the account's entry; nullopt: no file at all
    bool continuous;
    const char* destination;
    const char* storedName;  // the entry's name after the call ("" none)
    bool secondPassEnabled;
  };
  // A null name leaves the key out and "" stores an empty one; both must be treated as having no
  // name. The enable value is text, where "1" means an own folder and "2" the root.
  auto entry = [](const char* enable, const char* name) {
    Value e = Value::makeDictionary({{"EnableMultipleMacBackupKey", Value(enable)}});
    if (name) e.set("MultipleMacFolderName", Value(name));
    return e;
  };
  const Case cases[] = {
      {"enabled without a name", entry("1", nullptr), false, "MYMAC_MAC", "MYMAC_MAC", true},
      {"enabled with an empty name", entry("1", ""), false, "MYMAC_MAC", "MYMAC_MAC", true},
      {"enabled with a name", entry("1", "Studio"), false, "Studio", "Studio", true},
      {"at the root", entry("2", "Studio"), false, "/", "Studio", false},
      {"a name that is no plain name", entry("1", "../etc"), false, "/", "../etc", true},
      {"no entry", Value::makeDictionary(), false, "/", "", false},
      {"no file", std::nullopt, false, "/", "", false},
      {"continuous: the older name's entry", entry("1", "Older"), true, "Older", "Older", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(statePath());
    if (c.entry) {
      // Another account's entry shares the file, to show that writing this account's folder name
      // leaves the rest as it was.
      Value state = Value::makeDictionary({{"other", entry("1", "Theirs")}});
      // An empty dictionary stands for an account without an entry: the file is written, but with
      // only the other account in it.
      if (c.entry->isDictionary() && !c.entry->dictionary().empty())
        state.set(c.continuous ? "older" : "acct", *c.entry);
      ASSERT_TRUE(writePlistFile(statePath(), state).isOk());
    }
    runner->updateState([&](DirectRunnerState& s) {
      // A continuous backup is looked up under guserName, here "older", and the other kinds under
      // "acct", which is why the entry is stored and read back under either key.
      s.mISCDPBackupRunning = c.continuous;
      s.guserName = "older";
      s.mDestinationPath = "stale";
    });
    runner->multipleMacFolderForJob();
    EXPECT_EQ(runner->state().mDestinationPath, c.destination);
    if (c.entry) {
      const auto after = readPlistFile(statePath());
      ASSERT_TRUE(after.isOk());
      const Value* mine = after.value().get(c.continuous ? "older" : "acct");
      EXPECT_EQ(mine ? mine->stringFor("MultipleMacFolderName") : "", c.storedName);
      EXPECT_EQ(after.value().get("other")->stringFor("MultipleMacFolderName"), "Theirs");
    } else {
      EXPECT_FALSE(fs::exists(statePath()));  // the first pass creates nothing
    }
    runner->loadMultipleMacBackupState();
    // In the continuous row this is false although the first call found the entry under "older",
    // so the two calls do not look it up alike.
    EXPECT_EQ(runner->state().mIsMultipleMacBackup, c.secondPassEnabled);
    // The folder name is handed on only when the flag is set. The entry with "2" keeps "Studio" in
    // the file, yet the state gets an empty name.
    EXPECT_EQ(runner->state().mFolderNameForMultiplePCBackup, c.secondPassEnabled ? c.storedName : "");
    EXPECT_TRUE(fs::exists(statePath()));  // the second pass makes an empty one
  }
}

TEST_F(DirectRunnerControl, TheBackupDetailsOfTheLocalFileDatabaseAreRecorded) {
  // A detail set beforehand, to show at the end of each pass that recording the backup's details
  // adds to what is there and does not replace it.
  ldb->mergeDetails("acct", Value::makeDictionary({{"Password", Value("scrambled")}}));
  for (const bool multiple : {true, false}) {
    SCOPED_TRACE(multiple ? "own folder" : "at the root");
    // Removes the name left by the first pass, so the second one starts without it and shows
    // whether the call adds one for a backup at the root.
    ldb->setBackupUserDetail(std::nullopt, "MultiplePCName");
    runner->updateState([&](DirectRunnerState& s) {
      s.mIsMultipleMacBackup = multiple;
      s.mFolderNameForMultiplePCBackup = multiple ? "Studio" : "";
    });
    runner->recordBackupDetailsForLocalDatabase();
    EXPECT_EQ(ldb->backupUserDetailForKey("BKPTimestamp")->string().size(), 25u);
    EXPECT_EQ(ldb->backupUserDetailForKey("ISMultiplePCEnabled")->asBool(), multiple);
    // At the root the key is missing altogether and not stored as an empty name.
    EXPECT_EQ(ldb->backupUserDetailForKey("MultiplePCName").has_value(), multiple);
    EXPECT_TRUE(ldb->backupUserDetailForKey("IsScheduleBackupRun")->asBool());
    EXPECT_FALSE(ldb->backupUserDetailForKey("ISAutosyncEnabled")->asBool());
    EXPECT_EQ(ldb->backupUserDetailForKey("Password")->string(), "scrambled");
  }
}

TEST_F(DirectRunnerControl, TheTunnelPreferenceDecidesTheSSLFlag) {
  const std::string path = root.at("var/lib/tarsel/TunnelPreferences.plist");
  struct Case {
    const char* name;
    std::optional<bool> skeyl;
    bool useSSL;
  };
  // Without the preference file SSL is on; only a stored NO turns it off.
  for (const Case& c : {Case{"missing", std::nullopt, true}, Case{"NO", false, false}, Case{"YES", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.skeyl) {
      ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"SKeyL", Value(*c.skeyl)}})).isOk());
    }
    // Starts from the opposite of the expected value, so a call that left the flag alone would
    // fail in each row.
    runner->updateState([&](DirectRunnerState& s) { s.mIsUseSSL = !c.useSSL; });
    runner->loadUseSSLPreference();
    EXPECT_EQ(runner->state().mIsUseSSL, c.useSSL);
  }
}

// A storage-service account never has a tunnel: nothing is stopped or started.
TEST_F(DirectRunnerControl, AStorageServiceAccountStartsNoTunnelAndStopsNone) {
  runner->updateState([](DirectRunnerState& s) { s.mIsVexloUser = true; });
  runner->launchStunnel();
  // Stopping an earlier tunnel goes through the job controls, so an empty list shows that the call
  // returned before that step.
  EXPECT_TRUE(recorder->calls.empty());
  EXPECT_FALSE(runner->isStunnelRunning());
}

TEST_F(DirectRunnerControl, TheCleanUpsGoToTheJobControlsOrAreTraced) {
  runner->killPreviousMervoSchRsyncExcutables();
  runner->cleanExecutables();
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"killPrevious", "cleanExecutables"}));
  // Without job controls both calls still return normally, and each leaves its own line in the
  // daemon trace instead.
  auto bare = make(false);
  bare->killPreviousMervoSchRsyncExcutables();
  bare->cleanExecutables();
  EXPECT_NE(daemonTrace().find("Earlier engines are not stopped"), std::string::npos);
  EXPECT_NE(daemonTrace().find("The earlier tunnel is not stopped"), std::string::npos);
}

}  // namespace
}  // namespace tarsel
