// The direct runner's end-of-run error report (its two variants, the file
// rules of a storage-service account, the quoted names of an rsync-module
// account, the counters, each line once per run), the folders the walk could
// not read, the removal of the job's list folder, the quota answer, the
// older per-line handlers and the engine runners.

#include "daemon/two_engine/direct_runner/DirectRunner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/process/RealSpawner.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Occurrences.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

using test::occurrences;

// The job as a table the tests change.
class FakeJob final : public ScheduledJobContextService {
 public:
  // Both the runner, through tarselUserName(), and the fixture's path helpers read this, so a test
  // that changes it moves the folders of both at once.
  std::string account = "acct";
  // Answered for whatever name is asked about. A test sets 1 to get the de-duplicating kind of
  // account, whose failed files are also marked.
  std::int32_t type = 0;
  std::string currentSchedulerUser() const override { return "alice"; }
  std::string scheduleOpType() const override { return "SchOnlineBackup"; }
  std::string scheduleProfile() const override { return "alice"; }
  std::string consoleUserName() const override { return "alice"; }
  std::string tarselUserName() const override { return account; }
  std::string sessionFilePath() const override { return ""; }
  std::string schedulerStateFile() const override { return ""; }
  bool isCDPBackupRunning() const override { return false; }
  bool consoleIsSchedulerUser() const override { return false; }
  std::int32_t typeOfUser(const std::string&) const override { return type; }
};

// The job's controls, the monitors and the scheduler's reports, recorded.
struct Recorder final : public DirectRunnerJobControls, public MonitorMessageService, public SchedulerService {
  // One list for all three interfaces, so a test can compare the order of calls across them, such
  // as the display closing before a report goes out.
  std::vector<std::string> calls;
  void closeBackupProgressWindow() override { calls.push_back("close"); }
  void killFileManagers() override { calls.push_back("kill"); }
  void cleanUpSection() override { calls.push_back("cleanUp"); }
  void markCleanUpDone() override { calls.push_back("cleanUpDone"); }
  // The whole monitor messages, because the entry in calls keeps only the tag, the profile and the
  // type. A test that runs several cases has to clear both lists.
  std::vector<Value> monitorMessages;
  void setPauseState(bool pause) override { calls.push_back(pause ? "pause 1" : "pause 0"); }
  void killPreviousMervoSchRsyncExcutables() override { calls.push_back("killPrevious"); }
  void cleanExecutables() override { calls.push_back("cleanExecutables"); }
  void clearSchedulerBackupStatus() override { calls.push_back("clearStatus"); }
  void notifyLocalDatabaseUpdate() override { calls.push_back("notify"); }
  // A message without a profile is written with "*" in its place. One for alice with tag 1 reads
  // "monitor 1 alice ShowDesktopNotification", the form the expected lists use.
  void toMonitors(const Value& m, long tag, const std::optional<std::string>& p) override {
    calls.push_back("monitor " + std::to_string(tag) + " " + p.value_or("*") + " " + m.stringFor("type"));
    monitorMessages.push_back(m);
  }
  void toClientsOfAccount(const Value& m, long tag, const std::string& a) override {
    calls.push_back("clients " + std::to_string(tag) + " " + a + " " + m.stringFor("type"));
  }
  void toClientOfProfile(const Value& m, long tag, const std::string& p, const std::string& a) override {
    calls.push_back("client " + std::to_string(tag) + " " + p + " " + a + " " + m.stringFor("type"));
  }
  // The empty overrides from here on, and stopProgressChannel below, leave no entry in calls, so
  // an exact comparison of the list says nothing about them.
  void inititalizeScheduler() override {}
  void startScheduleWatching() override {}
  void setDaemonController(TarselDaemonController*) override {}
  void setIsCDP(bool) override {}
  std::optional<std::string> operationStartTime() const override { return std::nullopt; }
  void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string&, const std::string&) override {}
  void stopProgressChannel(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void sendNotificationReports(const std::string& status) override { calls.push_back("report " + status); }
  void postScheduleSettings() override { calls.push_back("postSchedule"); }
};

// Gives each test a fresh temporary root with a runner on it, a real clock and a real spawner,
// while the job, the accounts and the outgoing messages are fakes. Tests set the runner's state
// directly through updateState, call one method, then read the state, the log files under the root
// and the recorder's list.
class DirectRunnerTest : public ::testing::Test {
 protected:
  DirectRunnerTest() {
    // Brings the logs folder into being before the log controller and the runner are made.
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    SessionLogController::Services logs;
    logs.clock = &test::realClock();
    onlineLog = OnlineLogController::make(logs);
    DirectRunner::Services s;
    s.clock = &test::realClock();
    s.spawner = &spawner;
    // The runner shares this object with the test, so a later change of job->account or job->type
    // is seen by the runner already built.
    s.job = job;
    s.onlineLog = onlineLog;
    // The same recorder stands for the messages, the scheduler and, below, the job controls, which
    // is what puts all their calls into one ordered list.
    s.messages = recorder;
    s.scheduler = recorder;
    s.accounts = accounts;
    // Stands in for the account's details. The fatal-text test expects these two entries inside
    // the desktop notice, next to the notice's own.
    s.notificationDetails = [](const std::string& account) {
      return Value::makeDictionary({{"Username", Value(account)}, {"UsedQuota", Value("1 MB")}});
    };
    runner = std::make_unique<DirectRunner>(std::move(s));
    runner->setJobControls(recorder);
  }

  // An empty text leaves that engine's file as it is; it neither empties nor removes it. A file
  // written earlier in the same test therefore stays for later calls.
  void errorFiles(const std::string& one, const std::string& two) {
    if (!one.empty()) root.writeFile("/var/lib/tarsel/users/" + job->account + "/Scheduler/Engine1Error.txt", one);
    if (!two.empty()) root.writeFile("/var/lib/tarsel/users/" + job->account + "/Scheduler/Engine2Error.txt", two);
  }
  std::string sessionLog() const { return root.readFile("/var/lib/tarsel/logs/ScheduledBackupSession.log"); }
  std::string daemonTrace() const { return root.readFile("/var/lib/tarsel/logs/DaemonTrace.log"); }
  // Every line of the shared online log's session files of the account.
  std::string onlineLogText() const {
    std::string all;
    // With the error code, a folder that does not exist gives an empty walk instead of an
    // exception. The tests that expect "" here rely on this when nothing was ever written for the
    // account.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(
             root.at("var/lib/tarsel/users/" + job->account + "/SessionUpload/Sch"), ec))
      if (e.is_regular_file()) all += root.readFile(e.path().string().substr(root.path().size()));
    // The walk has no fixed order over the files, so callers count or search for a line and do not
    // compare the whole text.
    return all;
  }

  // Members are destroyed from the last to the first: the runner goes before the spawner it points
  // to, and the root folder goes after everything that may still write into it. Keep this order
  // when adding members.
  test::TempRoot root;
  RealSpawner spawner;
  std::shared_ptr<FakeJob> job = std::make_shared<FakeJob>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<OnlineLogController> onlineLog;
  std::unique_ptr<DirectRunner> runner;
};

TEST_F(DirectRunnerTest, AMissingRequiredServiceIsNamed) {
  DirectRunner::Services s;
  s.clock = &test::realClock();
  s.spawner = &spawner;
  s.job = job;
  // The table is passed as a named object and used again below, so each case differs from a usable
  // one by the service left out: first the online log, then the job.
  EXPECT_THROW(DirectRunner{s}, std::invalid_argument);
  s.onlineLog = onlineLog;
  s.job = nullptr;
  EXPECT_THROW(DirectRunner{s}, std::invalid_argument);
}

// Between jobs (a cancel's clean-up) the report reads the account's engine
// error files; an rsync-module account's lines name their file in quotes.
TEST_F(DirectRunnerTest, TheErrorFilesOfTheAccountAreReportedOncePerRun) {
  // The "sent 10 bytes" line is ordinary engine output. The count of two "Error: [" lines further
  // down shows that it is not reported as an error.
  errorFiles("IOERROR: \"/Users/alice/a.txt\", Input/output error (5)\nsent 10 bytes\n",
             "IOERROR: \"/Users/alice/b.txt\", failed: No such file or directory (2)\n");
  runner->parseError();
  runner->parseError();  // a second clean-up of the same run adds nothing

  for (const char* name : {"/Users/alice/a.txt  Input/output error (5)", "/Users/alice/b.txt  failed: No such"}) {
    EXPECT_EQ(occurrences(sessionLog(), name), 1u) << sessionLog();
    EXPECT_EQ(occurrences(onlineLogText(), name), 1u) << onlineLogText();
  }
  EXPECT_EQ(occurrences(sessionLog(), "Error: ["), 2u) << sessionLog();
  const auto s = runner->state();
  EXPECT_TRUE(s.mIsErrorInTransferFlag);
  EXPECT_EQ(s.mFailureCount, 1);  // the online report does not count a missing file
  // A new job reports its own lines again.
  runner->initializeRequiredDictionaryForBackup();
  // The error files are still on disk unchanged. Only the memory of lines already written was
  // reset, so the same line appears a second time in the session log.
  runner->parseError();
  EXPECT_EQ(occurrences(sessionLog(), "/Users/alice/a.txt  Input/output error (5)"), 2u) << sessionLog();
}

TEST_F(DirectRunnerTest, ALocalBackupOfAStorageServiceAccountWritesEachLineWhereItsReasonSays) {
  const std::string sessionFile = root.at("var/lib/tarsel/logs/job.txt");
  const std::string errorLog = root.at("var/lib/tarsel/logs/job-errors.txt");
  // The file has to exist with a known size, because the "File too large" line is reported with
  // the size of the file it names: 1500 bytes become "1.5 KB". The path put into the engine's text
  // is the real one under the temporary root.
  root.writeFile("/vol/big.iso", std::string(1500, 'x'));
  const std::string big = root.at("vol/big.iso");
  runner->updateState([&](DirectRunnerState& s) {
    // With this set, parseError takes the local variant: lines go to the session file and the
    // error log named in the state, and nothing reaches the online log.
    s.mIsLocalBackup = true;
    s.mIsVexloUser = true;
    s.mSessionFilePath = sessionFile;
    s.mErrorLogsFilePath = errorLog;
    s.mTotalFileCount = 10;
    // Allows the report to take files that were missing or had too long a name off the failure and
    // total counters. How many there are is gathered in mTempCount.
    s.shouldDecreaseCount = true;
    s.mEngineOneErrorStr = "IOERROR [/a/io], : Input/output error (5)\n"
                           "IOERROR [/a/gone], : No such file or directory\n"
                           "kovra: [/a/long] File name too long\n";
    s.mEngineTwoErrorStr = "error in file write: File too large for [" + big + "]\n"
                           "WARNING: /a/v failed verification -- update retained (will try again).\n";
  });
  errorFiles("IOERROR [/never/read], : x\n", "");  // the kept text stands for engine one's file
  runner->parseError();

  const std::string session = root.readFile("/var/lib/tarsel/logs/job.txt");
  const std::string errors = root.readFile("/var/lib/tarsel/logs/job-errors.txt");
  // Four of the five lines belong in the session file, each reworded by its reason. Only the
  // missing file goes to the separate error log, and it must not show up in both.
  EXPECT_NE(session.find("/a/io  Input/output error (5)"), std::string::npos) << session;
  EXPECT_NE(session.find("[/a/long]  Reason: file name too long"), std::string::npos) << session;
  EXPECT_NE(session.find("[Error] File: " + big + ", Reason: error in file write File size: 1.5 KB Description: The "
                         "destination drive format is of FAT32"),
            std::string::npos)
      << session;
  EXPECT_NE(session.find("Error: /a/v Reason: failed verification -- update retained"), std::string::npos) << session;
  EXPECT_EQ(session.find("/a/gone"), std::string::npos) << session;
  EXPECT_NE(errors.find("/a/gone  Reason: No such file or directory"), std::string::npos) << errors;
  EXPECT_EQ(sessionLog().find("/never/read"), std::string::npos);
  EXPECT_EQ(onlineLogText(), "");  // a local backup stays out of the online log

  const auto s = runner->state();
  EXPECT_EQ(s.mVerificationFailedCount, 1);
  // Four counted lines; the missing file and the long name were files of the
  // run too, and are taken off both counters.
  EXPECT_EQ(s.mFailureCount, 4 - 2);
  EXPECT_EQ(s.mTotalFileCount, 10 - 2);
  EXPECT_EQ(s.mTempCount, 0);
  // The trace holds the counters on both sides of the subtraction: mTempCount is 2, so failures go
  // from 4 to 2 and the total from 10 to 8, and mTempCount itself ends at 0.
  EXPECT_NE(daemonTrace().find("Before parseError mTempCount:2 mFailureCount:4 mTotalFileCount:10"),
            std::string::npos);
  EXPECT_NE(daemonTrace().find("After parseError mTempCount:0 mFailureCount:2 mTotalFileCount:8"),
            std::string::npos);
}

TEST_F(DirectRunnerTest, TheOnlineReportCountsAFileMissingForBothEnginesOnce) {
  runner->updateState([&](DirectRunnerState& s) {
    s.mIsVexloUser = true;
    s.mTotalFileCount = 5;
    s.mFailureCount = 3;
    s.shouldDecreaseCount = true;
    s.mEngineOneErrorStr = "IOERROR [/a/gone], : No such file or directory\n";
    // The extra ending makes the two lines differ as text, so the path in the brackets is what
    // ties them to one file.
    s.mEngineTwoErrorStr = "IOERROR [/a/gone], : No such file or directory (engine two)\n";
  });
  runner->parseErrorForOnlineBackup();
  const auto s = runner->state();
  EXPECT_EQ(s.mfilesToBeSkippedForEngineTwo, std::vector<std::string>{"/a/gone"});
  // Two lines name the file but it is one file of the run, so the total drops by one, from 5 to 4,
  // and not by two.
  EXPECT_EQ(s.mTotalFileCount, 4);
  EXPECT_EQ(s.mFailureCount, 3);  // neither line counts as a failure online
  // The report uses up the kept texts of both engines, which leaves nothing of them for a
  // following report.
  EXPECT_TRUE(s.mEngineOneErrorStr.empty());
  EXPECT_TRUE(s.mEngineTwoErrorStr.empty());
  // Missing files go to the error log file only, never to the online log.
  EXPECT_EQ(onlineLogText(), "");
  // Counting the file once does not shorten the log: each engine's line is still written.
  EXPECT_EQ(occurrences(sessionLog(), "Error Info: ["), 2u) << sessionLog();
}

TEST_F(DirectRunnerTest, ADeDuplicatingAccountsFailedFileIsCountedOnce) {
  // This type makes the online report also mark the failed file, on top of counting the line.
  job->type = 1;
  runner->updateState([&](DirectRunnerState& s) {
    s.mIsVexloUser = true;
    // The first two lines name the same file with different reasons, so the file is marked once
    // while both lines count. The third name does not begin with a slash and is not marked, yet
    // its line counts: 3 lines plus 1 marked file give 4.
    s.mEngineOneErrorStr = "IOERROR [/a/x], : Input/output error\nIOERROR [/a/x], : Input/output error again\n"
                           "IOERROR [noslash], : Input/output error\n";
  });
  runner->parseErrorForOnlineBackup();
  const auto s = runner->state();
  EXPECT_EQ(s.mFailedBackupFiles, std::vector<std::string>{"/a/x"});
  // Three counted lines, and one more for the file marked in the database.
  EXPECT_EQ(s.mFailureCount, 4);
  // The fixture supplies no backup database. The runner then writes this trace line and goes on,
  // and the file still enters mFailedBackupFiles.
  EXPECT_NE(daemonTrace().find("No backup database service: the failed file is not marked: /a/x"),
            std::string::npos);
}

TEST_F(DirectRunnerTest, WithNoErrorsOnlyTheUnreadableFoldersAreLoggedAndOnlyOnce) {
  // Only the folder list is filled, with no error text and no error files. The first report writes
  // the folder and empties the list, so the second finds nothing to write.
  runner->updateState([](DirectRunnerState& s) { s.mPermissionDeniedFoldersArr = {"/Users/alice/Private"}; });
  runner->parseError();
  runner->parseError();
  EXPECT_EQ(occurrences(sessionLog(), "Error: /Users/alice/Private Reason: Permission denied"), 1u) << sessionLog();
  // The trace line with the complete error text is left out when there is no such text.
  EXPECT_EQ(daemonTrace().find("ParseError :Complete error string"), std::string::npos);
  EXPECT_TRUE(runner->state().mPermissionDeniedFoldersArr.empty());
}

TEST_F(DirectRunnerTest, TheListFolderGoesWithoutFollowingALinkAndOnlyForAPlainName) {
  root.writeFile("/var/lib/tarsel/users/acct/ScheduleBackup/File_0", "/Users/alice/a.txt\n");
  root.writeFile("/elsewhere/keep.txt", "kept");
  // The link lies inside the folder to be removed and leads out of it. The removal has to take
  // away the link itself; going through it would delete keep.txt.
  fs::create_symlink(root.at("elsewhere"), root.at("var/lib/tarsel/users/acct/ScheduleBackup/link"));
  runner->deleteProcessFileList();
  EXPECT_FALSE(root.exists("/var/lib/tarsel/users/acct/ScheduleBackup"));
  EXPECT_EQ(root.readFile("/elsewhere/keep.txt"), "kept");

  // This is where a careless path would lead: users/../users/ScheduleBackup and
  // users//ScheduleBackup both resolve to this folder. If the account name were not checked first,
  // the names "../users" and "" would delete it.
  root.writeFile("/var/lib/tarsel/users/ScheduleBackup/File_0", "x");
  for (const char* name : {"../users", "a/b", ""}) {
    job->account = name;
    runner->deleteProcessFileList();
  }
  EXPECT_TRUE(root.exists("/var/lib/tarsel/users/ScheduleBackup/File_0"));
}

TEST_F(DirectRunnerTest, TheQuotaIsNeverExceeded) {
  // An ordinary name, an empty one, one shaped like a path and one shaped like a mail address all
  // get the same answer. The state's mVexloQuotaExceeded, set from an engine's error text, is a
  // separate matter.
  for (const char* name : {"acct", "", "../x", "a@x.com"}) EXPECT_FALSE(runner->isQuotaExceededforUser(name)) << name;
}

TEST_F(DirectRunnerTest, TheOlderLineHandlersRecordTheirFileAndKeepTheText) {
  runner->mMVErrorHandling("send \"/a/b.txt\" failed: No such file or directory (2)");
  runner->mMVErrorHandling("open \"/a/c.txt\", continuing: Permission denied (13)");
  // This text has no quoted file, so it only reaches the session log and adds no entry to the list
  // of files not transferred.
  runner->mMVErrorHandling("kovra: Connection refused");
  auto s = runner->state();
  // The key is the path between the quotes. The reason loses the words before it, "failed:" or
  // "continuing:", and the number in brackets at the end.
  EXPECT_EQ(s.mUnTransferredBackupFileList.at("/a/b.txt"), "Reason: No such file or directory");
  EXPECT_EQ(s.mUnTransferredBackupFileList.at("/a/c.txt"), "Reason: Permission denied");
  EXPECT_NE(sessionLog().find("File not backedup: /a/b.txt, Reason: No such file or directory"), std::string::npos);
  EXPECT_NE(sessionLog().find("Connection refused"), std::string::npos);

  // The second argument is the engine's number. Each text is kept in that engine's own string with
  // a line break added, and these strings are what the end-of-run report reads.
  runner->ErrorLog("IOERROR [/a], : x", 1);
  runner->ErrorLog("IOERROR [/b], : y", 2);
  s = runner->state();
  EXPECT_EQ(s.mEngineOneErrorStr, "IOERROR [/a], : x\n");
  EXPECT_EQ(s.mEngineTwoErrorStr, "IOERROR [/b], : y\n");
}

TEST_F(DirectRunnerTest, TheEngineRunnersAreMadeOnceAndTheCollectionsReleased) {
  EXPECT_EQ(runner->mEngineOne(), nullptr);
  runner->createEngineRunners();
  TarselProcessLib* one = runner->mEngineOne();
  ASSERT_NE(one, nullptr);
  ASSERT_NE(runner->mEngineTwo(), nullptr);
  EXPECT_NE(one, runner->mEngineTwo());
  // A second call must not replace the runners, because mEngineOne() hands out a plain pointer
  // that a caller may still hold.
  runner->createEngineRunners();
  EXPECT_EQ(runner->mEngineOne(), one);

  runner->updateState([](DirectRunnerState& s) {
    s.mEngineOneBackupFileList["/a"] = "1";
    s.mfilesToBeSkippedForEngineTwo = {"/b"};
  });
  runner->releaseRequiredDictionaryForBackup();
  EXPECT_TRUE(runner->state().mEngineOneBackupFileList.empty());
  EXPECT_TRUE(runner->state().mfilesToBeSkippedForEngineTwo.empty());
}

// Each fatal account text ends a running backup once: its reason in the
// logs, the client's messages, one report, the size tools stopped, the list
// folder gone and the clean-up marked done.
TEST_F(DirectRunnerTest, AFatalAccountTextEndsTheRunOnce) {
  struct Case {
    const char* text;
    const char* reason;
    // The client and monitor messages the text should cause, spelled as the recorder writes them.
    std::vector<std::string> messages;
  };
  // The last text carries two fatal lines. The encryption failure gives the reason although it
  // comes second, and both client messages go out, the encryption one first.
  const Case cases[] = {
      {"@ERROR: password mismatch", "Unable to login to account 'acct'.\nReason: Password mismatch.",
       {"monitor 1 alice ShowDesktopNotification"}},
      {"@ERROR: account has been blocked",
       "The scheduled backup has failed. Reason: Your account has been blocked. Contact your Administrator.", {}},
      {"@ERROR: failed to get the device information",
       "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information",
       {"client 100 alice acct InvalidDeviceId"}},
      {"Invalid device id\nencryption verification failed",
       "Unable to perform backup operation.\nReason: encryption verification failed",
       {"client 100 alice acct IncorrectEncryptionKey", "client 100 alice acct InvalidDeviceId"}},
  };
  for (const auto& c : cases) {
    recorder->calls.clear();
    // The case before removed this folder, so it is made anew; otherwise the check that it is gone
    // would prove nothing.
    root.writeFile("/var/lib/tarsel/users/acct/ScheduleBackup/File_0", "x");
    runner->updateState([](DirectRunnerState& s) {
      // The whole state is replaced, because the previous case left mCleanupCalledOnce set, and
      // that mark must not carry over into this end of a run.
      s = DirectRunnerState{};
      s.mIsVexloUser = true;
      s.mIsBackupRunning = true;
      s.mEngineOneRetryFlag = true;
      // Lets the desktop notice go out. Without it a password mismatch sends none, as a later test
      // shows.
      s.shouldDisplayDesktopNotificationForEnterpriseAccount = true;
    });
    ASSERT_TRUE(runner->handleCancelAccount(c.text)) << c.text;
    // The desktop notice goes before the display closes, the client's messages after.
    std::vector<std::string> expected{"close"};
    // Monitor entries are put before "close", the others after it in their given order. For the
    // password mismatch the list becomes: monitor, close, postSchedule, report, kill, cleanUpDone.
    for (const auto& m : c.messages) expected.insert(m.rfind("monitor", 0) == 0 ? expected.begin() : expected.end(), m);
    // A running backup's item is timed anew before the report.
    expected.push_back("postSchedule");
    expected.push_back(std::string("report ") + c.reason);
    expected.push_back("kill");
    expected.push_back("cleanUpDone");
    EXPECT_EQ(recorder->calls, expected) << c.text;
    // The desktop notice carries the account's details besides its own.
    for (const auto& m : recorder->monitorMessages) {
      // Only the password mismatch sends a monitor message, so for the other cases this loop has
      // nothing to check.
      const Value* d = m.get("data");
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->stringFor("Username"), "acct");
      EXPECT_EQ(d->stringFor("UsedQuota"), "1 MB");
      EXPECT_EQ(d->stringFor("ScheduledType"), "Backup");
      EXPECT_EQ(d->stringFor("ErrorMessage"), "Unable to perform the backup operation. Reason: Password mismatch.");
    }
    recorder->monitorMessages.clear();
    // The day counts as a failed scheduled backup of the account.
    auto record = parsePlist(root.readFile("/var/lib/tarsel/users/acct/BackupFailCount.plist"));
    ASSERT_TRUE(record.isOk()) << c.text;
    EXPECT_EQ(record.value().stringFor("BackupFailureMsg"), "Backup failed");
    EXPECT_EQ(record.value().stringFor("BackupFailUser"), "acct");
    EXPECT_EQ(record.value().integerFor("BackuoFailCount", 0), 1);  // one failed day, however many ends
    EXPECT_NE(sessionLog().find(c.reason), std::string::npos) << c.text;
    EXPECT_FALSE(root.exists("/var/lib/tarsel/users/acct/ScheduleBackup")) << c.text;
    const auto s = runner->state();
    EXPECT_FALSE(s.mIsBackupRunning);
    EXPECT_FALSE(s.mEngineOneRetryFlag);
    EXPECT_TRUE(s.mCleanupCalledOnce);
  }
  // An error about a single file is not fatal: the answer is false and the run is not ended.
  EXPECT_FALSE(runner->handleCancelAccount("IOERROR [/a], : x"));
}

// During a continuous-protection run a fatal account text files the job's
// session log under the console user's day log of continuous protection:
// moved there when the day has none yet, added to it when it has one, with
// the user's rights. An expired account leaves it and sends no report; a
// session file outside the user's session-log folder stays; a link at the
// day's name is neither followed nor replaced.
TEST_F(DirectRunnerTest, AContinuousRunFilesItsSessionLogUnderTheDaysLog) {
  // The test gives files to another user and expects the runner to act with that user's rights,
  // and both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kAlice = 1000;
  const std::string home = root.at("home/alice");
  const std::string logs = home + "/.local/share/tarsel/SessionLogsNew";
  // One file per day: the first ten characters of the session-log time followed by a fixed ending.
  // The space after the last slash is part of the file name.
  const std::string day = logs + "/Backup/ " + MVUtility::getSessionLogTime(test::realClock()).substr(0, 10) + "-00-00-00";
  fs::create_directories(logs + "/Backup");
  // Walks up from the Backup folder to the home folder and gives each one to alice, so that she
  // may create, move and remove files there. Every parent path is shorter, so the length
  // comparison ends the loop just after the home folder.
  for (std::string p = logs + "/Backup"; p.size() >= home.size(); p = fs::path(p).parent_path().string())
    ASSERT_EQ(::chown(p.c_str(), kAlice, kAlice), 0) << p;
  // The folders above the home, up to the temporary root, stay root's but are opened for passing
  // through. Without this alice could not reach her own home.
  for (std::string p = fs::path(home).parent_path().string(); p.size() >= root.path().size();
       p = fs::path(p).parent_path().string())
    ::chmod(p.c_str(), 0755);
  accounts->add("alice", kAlice, home);
  const std::string secret = root.at("secret.txt");
  const std::string outside = root.at("var/lib/tarsel/logs/cdp-session.txt");

  struct Case {
    const char* title;
    const char* text;
    std::optional<std::string> dayBefore;  // the day's log before; "->" marks a link to the secret
    bool inside;                           // the session file is in the user's session-log folder
    bool filed;                            // it ends up in the day's log
    bool reported;
  };
  const Case cases[] = {
      {"no day log yet: moved there", "@ERROR: password mismatch", std::nullopt, true, true, true},
      {"a day log: added to it", "@ERROR: account has been blocked", std::string("earlier run\n"), true, true, true},
      {"an expired account: stays, no report", "@ERROR: account has been expired", std::nullopt, true, false, false},
      {"outside the session-log folder: stays", "Invalid device id", std::nullopt, false, false, true},
      {"a link at the day's name: stays", "device is deleted/removed.", std::string("->"), true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    recorder->calls.clear();
    // Removes a link itself, not what it points to, so the secret survives the clearing between
    // cases.
    fs::remove(day);
    root.writeFile("/secret.txt", "secret");
    if (c.dayBefore && *c.dayBefore == "->") fs::create_symlink(secret, day);
    else if (c.dayBefore) {
      std::ofstream(day) << *c.dayBefore;
      // Adding to the day's log happens with alice's rights, so the file must belong to her.
      ASSERT_EQ(::chown(day.c_str(), kAlice, kAlice), 0);
    }
    const std::string session = c.inside ? logs + "/Backup/Backup12-16-2026-10-0-0" : outside;
    fs::create_directories(fs::path(session).parent_path());
    std::ofstream(session) << "session lines\n";
    if (c.inside) {
      ASSERT_EQ(::chown(session.c_str(), kAlice, kAlice), 0);
    }
    runner->updateState([&](DirectRunnerState& s) {
      s = DirectRunnerState{};
      s.mIsVexloUser = true;
      // Only the continuous-protection flag is set, not mIsBackupRunning, and a report is still
      // expected in the cases marked so.
      s.mISCDPBackupRunning = true;
      s.mSessionFilePath = session;
    });
    ASSERT_TRUE(runner->handleCancelAccount(c.text));

    // Whether the text was moved or added, the session file is gone afterwards; in the other cases
    // it must still be where it was.
    EXPECT_EQ(fs::exists(session), !c.filed);
    if (c.filed) {
      std::ifstream in(day);
      std::stringstream read;
      read << in.rdbuf();
      const std::string text = read.str();
      // With an earlier day log its text stays at the front and the session's lines follow it:
      // "earlier run", then "session lines". Without one the file begins with the session's own
      // lines.
      EXPECT_EQ(text.rfind(c.dayBefore.value_or("session lines"), 0), 0u) << text;
      EXPECT_NE(text.find("session lines"), std::string::npos) << text;
      EXPECT_EQ(fs::status(day).type(), fs::file_type::regular);
    }
    if (c.dayBefore && *c.dayBefore == "->") {
      // Both halves matter: the link is still a link, so it was not replaced, and its target has
      // the old text, so nothing was written through it.
      EXPECT_TRUE(fs::is_symlink(day));
      EXPECT_EQ(root.readFile("/secret.txt"), "secret");
    }
    if (!c.dayBefore && !c.filed) {
      EXPECT_FALSE(fs::exists(day));
    }
    // No summary during a continuous run; no re-timing of a scheduled item.
    EXPECT_FALSE(fs::exists(session + ".summary"));
    const bool reported = std::any_of(recorder->calls.begin(), recorder->calls.end(),
                                      [](const std::string& call) { return call.rfind("report", 0) == 0; });
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(std::count(recorder->calls.begin(), recorder->calls.end(), "postSchedule"), 0);
    fs::remove(session);
  }
}

TEST_F(DirectRunnerTest, APasswordMismatchCountsAFailureEvenWithoutTheDesktopNotice) {
  // Neither the desktop notice nor a running backup is set, so the failure counter is the only one
  // of the three effects left to see.
  runner->updateState([](DirectRunnerState& s) { s.mIsVexloUser = true; });
  ASSERT_TRUE(runner->handleCancelAccount("@ERROR: password mismatch"));
  EXPECT_EQ(runner->state().mFailureCount, 1);
  for (const auto& call : recorder->calls) EXPECT_EQ(call.find("ShowDesktopNotification"), std::string::npos);
  // No backup was marked running: no report.
  for (const auto& call : recorder->calls) EXPECT_NE(call.rfind("report", 0), 0u) << call;
}

TEST_F(DirectRunnerTest, AFailedEncryptionKeyIsToldToTheClientEvenAfterACancel) {
  runner->updateState([](DirectRunnerState& s) {
    s.mIsVexloUser = true;
    s.mIsBackupCancel = true;
  });
  runner->getErrorOfEngine(1, "kovra: encryption verification failed\n", 0);
  // After a cancel just the display is closed and the client told; the exact list shows that no
  // report and no clean-up are started.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"close", "client 100 alice acct IncorrectEncryptionKey"}));
  EXPECT_EQ(runner->state().mISEncFailedCount, 1);
  // Any other text of a cancelled run changes nothing.
  runner->getErrorOfEngine(1, "kovra error: error in socket IO (code 10)", 0);
  EXPECT_FALSE(runner->state().mEngineOneRetryFlag);
}

TEST_F(DirectRunnerTest, ARunningEnginesTextsSetItsRetryStopTheJobOrMarkItsFiles) {
  job->type = 1;
  runner->updateState([](DirectRunnerState& s) { s.mIsVexloUser = true; });
  // The first argument picks the engine, so the socket error sets the retry of engine two alone.
  runner->getErrorOfEngine(2, "kovra error: error in socket IO (code 10)\n", 0);
  auto s = runner->state();
  EXPECT_TRUE(s.mEngineTwoRetryFlag);
  EXPECT_TRUE(s.mEngineTwoRetryInProgress);
  EXPECT_FALSE(s.mEngineOneRetryFlag);

  // Classified by its first line; its file is marked once however often it comes.
  const std::string text = "kovra: send [/a/x] failed: Permission denied (13)\n"
                           "kovra error: some files could not be transferred (code 23)\n";
  runner->getErrorOfEngine(1, text, 0);
  runner->getErrorOfEngine(1, text, 0);
  s = runner->state();
  EXPECT_EQ(s.mFailedBackupFiles, std::vector<std::string>{"/a/x"});
  // Four lines came in over the two calls, yet the counter is 1: it rises with the marking of the
  // file, and the second call finds the file marked already.
  EXPECT_EQ(s.mFailureCount, 1);
  EXPECT_FALSE(s.mEngineOneRetryFlag);

  runner->getErrorOfEngine(1, "@ERROR: account is under maintenance", 0);
  EXPECT_TRUE(runner->state().mAccountUnderMaintananceErrFlag);
  // The maintenance text starts the clean-up. Being the only entry, it also shows that the socket
  // error and the failed file made no calls.
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"cleanUp"});
  // A text of only line breaks changes nothing.
  runner->getErrorOfEngine(1, "\n\n", 12);
  EXPECT_FALSE(runner->state().mEngineOneRetryFlag);
}

TEST_F(DirectRunnerTest, AnEndedEnginesErrorFileIsClassifiedAndKept) {
  runner->updateState([](DirectRunnerState& s) { s.mIsVexloUser = true; });
  runner->parseErrorFileforEngine(1, 23);  // no error file: nothing
  EXPECT_FALSE(runner->state().mEngineOneRetryFlag);

  // The empty first text leaves engine one without a file, so only engine two has something to
  // classify.
  errorFiles("", "something new from the engine\n");
  runner->parseErrorFileforEngine(2, 23);
  auto s = runner->state();
  EXPECT_TRUE(s.mEngineTwoRetryFlag);
  // One line break comes from the file and the other is added when the text is kept.
  EXPECT_EQ(s.mEngineTwoErrorStr, "something new from the engine\n\n");

  // Over the quota a backup is not retried.
  errorFiles("[skipped-over limit] [/a/big]\nsomething new\n", "");
  runner->parseErrorFileforEngine(1, 23);
  s = runner->state();
  EXPECT_TRUE(s.mVexloQuotaExceeded);
  EXPECT_FALSE(s.mEngineOneRetryFlag);
}

TEST_F(DirectRunnerTest, TheEnginesFileListsAnswerWhetherTheyHoldAFile) {
  runner->updateState([](DirectRunnerState& s) {
    s.mEngineOneBackupFileList["/a"] = "1";
    s.mEngineTwoBackupFileList["/b"] = "1";
  });
  // One file is in each engine's list, so the answer has to look through both before it is false.
  EXPECT_TRUE(runner->containsFileInBackupList("/a"));
  EXPECT_TRUE(runner->containsFileInBackupList("/b"));
  EXPECT_FALSE(runner->containsFileInBackupList("/c"));
}

TEST(DirectRunnerEstimate, TheTimeLeftIsTheRealOne) {
  struct Case {
    double remaining, moved;
    std::int64_t elapsed, left;
  };
  // The estimate is remaining / moved * elapsed: 300 / 100 * 10 gives 30, and 1e9 / 1 * 100 gives
  // 100000000000, which needs the 64-bit result. When either amount is zero the answer is a fixed
  // 5, which also keeps the division away from zero.
  const Case cases[] = {
      {100, 0, 10, 5},        // nothing moved yet
      {0, 100, 10, 5},        // nothing left
      {300, 100, 10, 30},
      {1e9, 1, 100, 100000000000},  // a long estimate stays what it is, no random band
  };
  for (const auto& c : cases)
    EXPECT_EQ(DirectRunner::calculateEstimatedTime(c.remaining, c.moved, c.elapsed), c.left) << c.remaining;
}

}  // namespace
}  // namespace tarsel
