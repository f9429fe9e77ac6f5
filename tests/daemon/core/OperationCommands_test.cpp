// The scheduled job's commands: pause file, throttle value, show progress,
// cancel and its finishing step, and killing helper processes.
#include "daemon/core/controller/OperationCommands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/values/Plist.h"
#include "platform/processes/RealProcessTable.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Runs the scheduled job's commands against a temporary root folder and a fake that stands in for
// the surrounding services. The commands write real files and look at real processes, while their
// calls to other layers end up in the fixture's fields as counters, lists and messages like this
// one. A test sets the fields that the fake answers from, calls a command, then reads the files
// and fields. The finishing step runs once per job, so a test that needs it again must call
// prepareForJob() first.
struct Sent {
  std::string json;
  long tag;
  std::string to;
};

// Declared ahead because the fake and the fixture need each other: the fake holds a reference to
// the fixture, and the fixture's constructor makes the fake.
class OperationCommandsTest;

// The job, its messages, its stop reasons and the other layers' work, as the
// fixture's fields say (a table the tests change).
class FakeJobWorld final : public ScheduledJobContextService,
                           public MonitorMessageService,
                           public JobStopReasonService,
                           public JobFollowUpService,
                           public DirectRunnerService {
 public:
  // Keeps a plain reference and owns nothing, so the fixture has to outlive the fake.
  explicit FakeJobWorld(OperationCommandsTest& t) : t_(t) {}
  // ScheduledJobContextService
  std::string currentSchedulerUser() const override;
  std::string scheduleOpType() const override { return "2"; }
  // The profile follows the scheduler user, so a test that changes `schedulerUser` changes both.
  std::string scheduleProfile() const override { return currentSchedulerUser(); }
  std::string consoleUserName() const override { return "alice"; }
  // Differs from the scheduler user "alice" so that account and profile can't be mixed up
  // unnoticed: the expected database update reads "ann alice".
  std::string tarselUserName() const override { return "ann"; }
  std::string sessionFilePath() const override;
  std::string schedulerStateFile() const override;
  bool isCDPBackupRunning() const override { return false; }
  bool consoleIsSchedulerUser() const override { return false; }
  std::int32_t typeOfUser(const std::string&) const override;
  // MonitorMessageService
  void toMonitors(const Value& m, long tag, const std::optional<std::string>& p) override;
  void toClientsOfAccount(const Value& m, long tag, const std::string& account) override;
  // Recorded as a message to the account's clients; the profile is dropped, so a test can't tell
  // the two kinds of delivery apart by `to`.
  void toClientOfProfile(const Value& m, long tag, const std::string&, const std::string& account) override {
    toClientsOfAccount(m, tag, account);
  }
  // JobStopReasonService
  bool backupSetChanged(bool) override;
  bool verifyNowPressed(bool clear) override;
  // This reason and the ejected disk are fixed to false, so a cancel in these tests can only be
  // explained by a changed backup set, by Verify Now, or by the user.
  bool excludeSettingsModified(bool) override { return false; }
  bool diskEjected() override { return false; }
  // JobFollowUpService
  void stopEnumeration(const std::string&, const std::string&) override {}
  void resetChecksumTable(const std::string&, const std::string&) override;
  void updateDatabaseAfterJob() override;
  void stopProgressChannel(const Value&) override {}
  void endOfRunReport(const std::string& status) override;
  void clearSchedulerBackupStatus() override;
  void notifyLocalDatabaseUpdate(const std::string& account, const std::string& profile) override;
  // DirectRunnerService: each call recorded by name.
  void parseError() override;
  void deleteProcessFileList() override;
  bool isQuotaExceededforUser(const std::string&) override { return false; }
  void createEngineRunners() override;
  void releaseRequiredDictionaryForBackup() override;
  bool hardLimitReached() override { return false; }
  void writeHardLimitDetailsToLogSendnotification() override {}
  void writeQuotaExcededDetailsToLogSendnotification() override {}
  std::string cleanUpStatus() override;

 private:
  OperationCommandsTest& t_;
};

class OperationCommandsTest : public ::testing::Test {
 protected:
  // The fixture's fields are protected, and the fake reads and writes them directly.
  friend class FakeJobWorld;
  // Creates the folders by writing a file into each, then hands the same fake to five services, so
  // that whatever a command does through any of them lands in this one fixture. The process table
  // is the real one, which the test that kills a tool depends on.
  OperationCommandsTest() {
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    root.writeFile("/var/lib/tarsel/shared/.keep", "");  // the shared folder the daemon makes at start
    auto world = std::make_shared<FakeJobWorld>(*this);
    OperationCommands::Services s;
    s.clock = &tarsel::test::realClock();
    s.processes = std::make_shared<RealProcessTable>();
    s.job = world;
    s.messages = world;
    s.reasons = world;
    s.followUp = world;
    s.directRunner = world;
    commands = std::make_unique<OperationCommands>(std::move(s));
  }

  // Counts messages by searching their text, which works because they were stored as compact JSON,
  // with no space after the colon.
  int countSent(const std::string& type) const {
    int n = 0;
    for (const auto& m : sent)
      if (m.json.find("\"type\":\"" + type + "\"") != std::string::npos) ++n;
    return n;
  }

  TempRoot root;
  std::vector<std::string> runnerCalls;
  std::string schedulerUser = "alice";
  std::int32_t accountType = 1;
  bool backupSetChanged = false;
  // Not only an input: the fake resets it when the code under test asks for the reason with
  // `clear` set, so a test can see that the press was used up.
  bool verifyNow = false;
  int databaseUpdates = 0;
  int checksumResets = 0;
  int statusClears = 0;
  std::vector<std::string> localDatabaseUpdates;
  std::string runnerStatus;                // what the runner saw end the job
  std::vector<std::string> endOfRunReports;  // the statuses reported
  std::vector<Sent> sent;
  // Declared last and so destroyed first, while the root folder and the fields that the fake
  // refers to still exist.
  std::unique_ptr<OperationCommands> commands;
};

// The fake's methods that touch the fixture are defined from here on, because its fields can't be
// used before the class is complete.
std::string FakeJobWorld::currentSchedulerUser() const { return t_.schedulerUser; }
std::string FakeJobWorld::sessionFilePath() const { return t_.root.at("/var/lib/tarsel/logs/job.log"); }
std::string FakeJobWorld::schedulerStateFile() const { return t_.root.at("/var/lib/tarsel/SchedulerState.txt"); }
std::int32_t FakeJobWorld::typeOfUser(const std::string&) const { return t_.accountType; }
// A message without a profile is stored as "<monitors>", which sets it apart from one meant for a
// single profile's monitor.
void FakeJobWorld::toMonitors(const Value& m, long tag, const std::optional<std::string>& p) {
  t_.sent.push_back({m.toJson(false), tag, p.value_or("<monitors>")});
}
void FakeJobWorld::toClientsOfAccount(const Value& m, long tag, const std::string& account) {
  t_.sent.push_back({m.toJson(false), tag, "clients of " + account});
}
bool FakeJobWorld::backupSetChanged(bool) { return t_.backupSetChanged; }
// Returns the value from before the reset; clearing first would always report that nothing was
// pressed.
bool FakeJobWorld::verifyNowPressed(bool clear) {
  const bool v = t_.verifyNow;
  if (clear) t_.verifyNow = false;
  return v;
}
void FakeJobWorld::resetChecksumTable(const std::string&, const std::string&) { ++t_.checksumResets; }
void FakeJobWorld::updateDatabaseAfterJob() { ++t_.databaseUpdates; }
void FakeJobWorld::clearSchedulerBackupStatus() { ++t_.statusClears; }
void FakeJobWorld::notifyLocalDatabaseUpdate(const std::string& account, const std::string& profile) {
  t_.localDatabaseUpdates.push_back(account + " " + profile);
}
void FakeJobWorld::endOfRunReport(const std::string& status) { t_.endOfRunReports.push_back(status); }
std::string FakeJobWorld::cleanUpStatus() { return t_.runnerStatus; }
void FakeJobWorld::parseError() { t_.runnerCalls.push_back("parseError"); }
void FakeJobWorld::deleteProcessFileList() { t_.runnerCalls.push_back("deleteProcessFileList"); }
void FakeJobWorld::createEngineRunners() { t_.runnerCalls.push_back("createEngineRunners"); }
void FakeJobWorld::releaseRequiredDictionaryForBackup() { t_.runnerCalls.push_back("releaseRequiredDictionaryForBackup"); }

TEST_F(OperationCommandsTest, TheRunnersEngineRunnersAndCollectionsAreTheRunners) {
  commands->createEngineRunners();
  commands->releaseRequiredDictionaryForBackup();
  EXPECT_EQ(runnerCalls, (std::vector<std::string>{"createEngineRunners", "releaseRequiredDictionaryForBackup"}));
}

TEST_F(OperationCommandsTest, PauseFileFollowsThePauseStateAndNeedsASchedulerUser) {
  commands->setPauseState(true);
  EXPECT_EQ(root.readFile("/var/lib/tarsel/users/alice/pause.txt"), "1");
  commands->setPauseState(false);
  EXPECT_EQ(root.readFile("/var/lib/tarsel/users/alice/pause.txt"), "0");

  // Names that can't serve as one folder name: empty, climbing out of the users folder, and
  // containing a slash.
  for (const char* user : {"", "../etc", "a/b"}) {
    SCOPED_TRACE(user);
    schedulerUser = user;
    commands->setPauseState(true);
  }
  // These are the places the file would land in if the name were simply put into the path: the
  // empty name gives users/pause.txt, and "../etc" leads from users to
  // /var/lib/tarsel/etc/pause.txt.
  EXPECT_FALSE(root.exists("/var/lib/tarsel/users/pause.txt"));
  EXPECT_FALSE(root.exists("/var/lib/tarsel/etc/pause.txt"));
}

TEST_F(OperationCommandsTest, ThrottleValueIsStoredUnderTheKeyInForce) {
  commands->bandwidthThrottleVaclueChange(Value(75));
  EXPECT_FALSE(root.exists("/var/lib/tarsel/shared/DaemonPreferences.plist"));  // no file: nothing written

  ASSERT_TRUE(writePlistFile(root.at("/var/lib/tarsel/shared/DaemonPreferences.plist"),
                             Value::makeDictionary({{"Other", Value("kept")}})));
  // Before any key is set the value goes under BandwidthThrottleKey. Once the key is changed, the
  // text "40" is stored as the number 40 under the new one and the 75 stays where it was.
  commands->bandwidthThrottleVaclueChange(Value(75));
  commands->setMCurrentBandWidthKey("BandwidthThrottleForIdleKey");
  commands->bandwidthThrottleVaclueChange(Value("40"));
  commands->bandwidthThrottleVaclueChange(Value::makeArray());  // not a number: ignored
  const Value prefs = *readPlistFile(root.at("/var/lib/tarsel/shared/DaemonPreferences.plist"));
  EXPECT_EQ(prefs.get("BandwidthThrottleKey")->integer(), 75);
  EXPECT_EQ(prefs.get("BandwidthThrottleForIdleKey")->integer(), 40);
  // The change rewrites one key and has to keep the rest of the file.
  EXPECT_EQ(prefs.stringFor("Other"), "kept");
}

// {"type":"ScThrottlechanged","data":1e300} from any user: the real is taken
// as the nearest integer the preference can hold, never converted past its
// range (the sanitizer build stops on that).
TEST_F(OperationCommandsTest, AThrottleRealOutOfRangeIsStoredAsTheNearestEnd) {
  // The file must exist beforehand, because a throttle change without one writes nothing.
  ASSERT_TRUE(writePlistFile(root.at("/var/lib/tarsel/shared/DaemonPreferences.plist"), Value::makeDictionary()));
  // INT64_MAX is about 9.22e18, so 9.3e18 lies just above it and is stored as that maximum;
  // 18446744073709551616 is 2 to the power of 64 and ends up the same. A value in range loses its
  // fraction instead of being rounded: 60.7 becomes 60.
  struct Case {
    const char* frame;
    std::int64_t stored;
  } cases[] = {
      {R"({"type":"ScThrottlechanged","data":1e300})", INT64_MAX},
      {R"({"type":"ScThrottlechanged","data":-1e300})", INT64_MIN},
      {R"({"type":"ScThrottlechanged","data":9.3e18})", INT64_MAX},
      {R"({"type":"ScThrottlechanged","data":18446744073709551616})", INT64_MAX},
      {R"({"type":"ScThrottlechanged","data":60.7})", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // The value comes from parsed JSON and not from a Value made by hand, so it has the type that
    // a received message would give it.
    const auto frame = Value::fromJson(c.frame);
    ASSERT_TRUE(frame.isOk());
    commands->bandwidthThrottleVaclueChange(*frame->get("data"));
    const Value prefs = *readPlistFile(root.at("/var/lib/tarsel/shared/DaemonPreferences.plist"));
    EXPECT_EQ(prefs.get("BandwidthThrottleKey")->asInteger(), c.stored);
  }
}

TEST_F(OperationCommandsTest, TwoShowProgressCommandsWriteThePreferencesOnce) {
  const std::string path = root.at("/var/lib/tarsel/shared/DaemonPreferences.plist");
  // Unlike the throttle value, this command creates the preferences file if there is none. The
  // second call finds the flag already set and must leave the file alone.
  commands->showProgress();
  EXPECT_TRUE(readPlistFile(path)->get("ShowProgressForScheduledJob")->boolean());
  struct stat before {};
  ::stat(path.c_str(), &before);
  commands->showProgress();
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // an atomic rewrite would give a new inode
}

TEST_F(OperationCommandsTest, CancelTellsTheMonitorsWritesTheReasonAndRunsTheFinishingStepOncePerJob) {
  commands->cancelBackupProcess();
  // The cancel's own message, then the progress display ends twice: once by
  // the cancel and once by the finishing step.
  EXPECT_EQ(countSent("SetResumeState"), 3);
  EXPECT_EQ(countSent("ScheduledBackupStatus"), 2);
  EXPECT_EQ(countSent("Progress"), 2);
  // Nothing goes to an account's clients or to a single profile's monitor.
  for (const auto& m : sent) EXPECT_EQ(m.to, "<monitors>");
  EXPECT_EQ(sent.front().json, R"({"data":{"message":""},"type":"SetResumeState"})");
  EXPECT_EQ(sent.front().tag, 8);
  // The session logger ends every entry with a line feed of its own.
  EXPECT_EQ(root.readFile("/var/lib/tarsel/logs/job.log"), "\nBackup operation cancelled by the user\n");
  EXPECT_EQ(root.readFile("/var/lib/tarsel/logs/job.summary"), "Backup operation cancelled by the user\n\n");
  EXPECT_EQ(root.readFile("/run/tarsel/RSyncCancel"), "3");
  EXPECT_EQ(root.readFile("/var/lib/tarsel/SchedulerState.txt"), "0");
  EXPECT_EQ(databaseUpdates, 1);
  EXPECT_EQ(checksumResets, 1);
  EXPECT_TRUE(commands->mIsBackupCancel());

  // A second cancel of the same job repeats neither the finishing step nor the reset.
  commands->cancelBackupProcess();
  // The counters run on through the whole test, so a value that is still 1 means the second cancel
  // added nothing.
  EXPECT_EQ(databaseUpdates, 1);
  EXPECT_EQ(checksumResets, 1);
}

TEST_F(OperationCommandsTest, TheFinishingStepClearsTheSchedulerStatusQueuesTheDatabaseAndRemovesTheJobFiles) {
  // Called directly and twice, without a cancel: the limit of one run per job lies in the
  // finishing step itself and not in the cancel command.
  commands->cleanUpSection();
  commands->cleanUpSection();
  EXPECT_EQ(statusClears, 1);
  EXPECT_EQ(localDatabaseUpdates, std::vector<std::string>{"ann alice"});
  // The runner reports the run's errors, then removes the job's list folder, once.
  EXPECT_EQ(runnerCalls, (std::vector<std::string>{"parseError", "deleteProcessFileList"}));
}

// The finishing step reports what ended the job: the cancel, or what the
// runner saw end it; a job that ended none of those ways (its own end has
// reported it) is not reported as cancelled.
TEST_F(OperationCommandsTest, TheFinishingStepReportsWhatEndedTheJob) {
  struct Case {
    const char* what;
    bool cancel;
    std::string runner;
    std::string reported;
  };
  const std::string connection = "Unable to continue backup operation. Reason: Connection to the server failed. Try later.";
  const std::vector<Case> cases{
      {"a cancel", true, connection, " The scheduled backup has been cancelled."},
      {"retries used up", false, connection, connection},
      {"under maintenance", false, "Backup operation stopped. Reason: Account is under maintenance",
       "Backup operation stopped. Reason: Account is under maintenance"},
      {"the job's own end", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts a new job for each row. Without it the finishing step would count as done after the
    // first row, and the later ones would report nothing.
    commands->prepareForJob();
    // The fixture lives through all the rows, so the earlier reports have to go before this row's
    // single one can be compared.
    endOfRunReports.clear();
    runnerStatus = c.runner;
    const std::string log = root.at("/var/lib/tarsel/logs/ScheduledBackupSession.log");
    // Removes the previous row's text, since the cancel notice from the first row would otherwise
    // be found again in the later ones.
    std::filesystem::remove(log);
    if (c.cancel) commands->cancelBackupProcess();
    else commands->cleanUpSection();
    EXPECT_EQ(endOfRunReports, std::vector<std::string>{c.reported});
    // The file may be missing, as it was just removed and a job without a status need not write
    // it. That counts as empty text.
    const std::string written = std::filesystem::exists(log) ? root.readFile("/var/lib/tarsel/logs/ScheduledBackupSession.log") : "";
    // Checks both directions: the notice must be there after a cancel and must be absent after any
    // other end.
    EXPECT_EQ(written.find("has been cancelled") != std::string::npos, c.cancel) << written;
    if (!c.reported.empty()) {
      EXPECT_NE(written.find(c.reported), std::string::npos) << written;
    }
  }
}

TEST_F(OperationCommandsTest, CancelOfALaterJobRunsItsCleanUpToo) {
  commands->cancelBackupProcess();
  commands->prepareForJob();
  // prepareForJob() clears the mark that the finishing step has run, which lets the second cancel
  // run it again and brings both counters to 2.
  EXPECT_FALSE(commands->mCleanupCalledOnce());
  commands->cancelBackupProcess();
  EXPECT_EQ(databaseUpdates, 2);
  EXPECT_EQ(checksumResets, 2);
}

TEST_F(OperationCommandsTest, CancelReasonTexts) {
  // Both reasons hold at once, and Verify Now wins. The first cancel uses up that flag but leaves
  // this one set, so the second cancel gives the changed backup set as its reason.
  backupSetChanged = true;
  verifyNow = true;
  commands->cancelBackupProcess();
  EXPECT_EQ(root.readFile("/var/lib/tarsel/logs/job.summary"),
            "Unable to continue the backup operation. Reason : Backup operation cancelled since user clicked on Verify "
            "Now button .\n\n");
  EXPECT_FALSE(verifyNow);
  commands->prepareForJob();
  commands->cancelBackupProcess();
  EXPECT_NE(root.readFile("/var/lib/tarsel/logs/job.log")
                .find("\nBackup operation cancelled since backup set is changed during on going backup"),
            std::string::npos);
}

// Starts a copy of /bin/sleep under `name`; returns its pid.
pid_t startSleeper(const std::string& folder, const std::string& name) {
  // The name under which the program runs is what the tests tell processes apart by.
  const std::string exe = folder + "/" + name;
  // A real copy is needed: /proc/<pid>/exe names the file behind a symbolic link, so a link would
  // show up as the sleep program and not under `name`.
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms(0755));
  const pid_t pid = ::fork();
  // The child only replaces itself with the program. If that fails, _exit() ends it at once, so it
  // can't carry on running the tests as a second copy or run the parent's exit handlers.
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs the program (its exe link changes after exec).
  for (int i = 0; i < 500; ++i) {
    // With an error code a failed read gives an empty path instead of throwing, so the loop just
    // tries again, for about a second in all (500 times 2 ms).
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == name) break;
    ::usleep(2000);
  }
  return pid;
}

// Polls for up to about a second, so a process that isn't killed fails the test and doesn't hang
// it. A normal exit or a different signal gives false. Success also reaps the child, so its pid
// must not be used afterwards.
bool endedBySignal(pid_t pid, int signal) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == signal;
    ::usleep(2000);
  }
  return false;
}

// Runs two copies of the same program that differ in file name alone, so only the name can decide
// which one is killed.
TEST_F(OperationCommandsTest, OnlyTheSizeCalculationToolIsKilled) {
  const std::string folder = root.at("/bin");
  fs::create_directories(folder);
  const pid_t tool = startSleeper(folder, "tarsel-sizecalc");
  const pid_t other = startSleeper(folder, "innocent");

  // These two values must never reach kill(): there 0 means the caller's whole process group, the
  // test included, and -1 means nearly every process that it may signal.
  commands->killFileManagerWithProcessID(0);
  commands->killFileManagerWithProcessID(-1);
  commands->killFileManagerWithProcessID(other);  // not the tool: left alone
  EXPECT_EQ(::kill(other, 0), 0);

  // No pid is given here: the command has to find the running tool by itself through the real
  // process table.
  commands->killFileManagers();
  EXPECT_TRUE(endedBySignal(tool, SIGKILL));
  EXPECT_EQ(::kill(other, 0), 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace tarsel::test
