// The online backup controller over the real two-engine manager and the
// stand-in engine: its start from the daemon core's calls, its "Progress"
// messages, the session files, the one end of each run and its status, pause,
// resume and the throttle, the release, and the runs it refuses.

#include "daemon/two_engine/controllers/VexloOperationController.h"
#include "daemon/two_engine/controllers/RestoreOperationController.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "daemon/operations/controllers/OperationControllerServices.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MervoExtension.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "tests/daemon/database/search/SearchTestSupport.h"
#include "tests/daemon/two_engine/ControllerRecorders.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::fileText;
using test::RecordingHost;
using test::RecordingSessionLogs;

// Both codes are passed to pathForApplicationFile: the first gives the plist that writeBackupSet
// fills before a run, the second the settings file that the throttle test reads back after each
// change.
constexpr std::int32_t kCodeBackupset = 20;
constexpr std::int32_t kCodeDaemonPreferences = 12;

// The common ground of the backup tests. A test lays out source files and a backup set, then
// start() makes the controller and sends it the daemon core's calls. untilReleased() drives the
// world's clock until the host has recorded the release, and only then does the test look at the
// states, log records, pushes and landed files. The recorders are members of the fixture, so they
// can still be read after the run has ended.
class OnlineBackupController : public ::testing::Test {
 protected:
  explicit OnlineBackupController(std::int32_t type = 0) : w(type), host(std::make_shared<RecordingHost>(w.root.at("keys"), type)) {
    w.readyForWalkedRuns(kovra);
    // The account's login details, its storage-service marker and its computer folder.
    writeUserPlist(AccountFiles::loginDetailsPath(w.files.homeDirectory(), "anna"),
                   Value::makeDictionary({{"isVexlo", Value(true)},
                                          {"TarselUsername", Value("anna")},
                                          {"Username", Value("anna")},
                                          {"Password", Value("secret")},
                                          {"EncType", Value("DEFAULT")},
                                          {"serverName", Value("S")},
                                          {"serverIP", Value("10.0.0.1")}}));
    // becomeRsyncAccount() deletes this file again to turn the account into one of the older kind.
    // Its folder is made first, because the plist is written straight into it.
    const std::string marker = AccountFiles::vexloUserDetailsPath("anna");
    fs::create_directories(fs::path(marker).parent_path());
    (void)writePlistFile(marker, Value::makeDictionary());
    // The folder name set here, "Mac1", comes back in the server paths that landed() builds and in
    // the "Backup location: '/Mac1'" line of the session log.
    const std::string machines = AccountFiles::multiplePCStatePath();
    fs::create_directories(fs::path(machines).parent_path());
    (void)writePlistFile(machines, Value::makeDictionary({{"anna", Value::makeDictionary({{"MultipleMacFolderName",
                                                                                            Value("Mac1")}})}}));
  }
  // The controller goes first, while everything its callbacks use through the captured fixture
  // pointer still exists. Its last trace lines are then also in the list before a failed test
  // prints them.
  ~OnlineBackupController() override {
    controller.reset();
    if (!HasFailure()) return;
    for (const auto& line : traces()) std::cerr << "  trace: " << line << "\n";
    for (const auto& line : w.traceLines()) std::cerr << "  manager: " << line << "\n";
    for (const auto& s : host->states()) std::cerr << "  state: " << s << "\n";
  }

  // A file of the profile's home, owned by its user.
  void writeUserPlist(const std::string& path, const Value& value) {
    // The plist is written first and handed to uid 1000 afterwards, the user whom the tests expect
    // to own the session files and the restored files.
    fs::create_directories(fs::path(path).parent_path());
    // An ASSERT in a helper returns from the helper only. A failed write is recorded as a failure
    // and the file is not handed over, but the calling test goes on.
    ASSERT_TRUE(writePlistFile(path, value));
    (void)::chown(path.c_str(), 1000, 1000);
    // Climbs from the file's folder towards the home and hands over each folder on the way. For
    // home/mac/A/B/x.plist it changes B, then A, and stops at home/mac, whose path is no longer
    // than itself. The test compares lengths only, so the path must lie inside that home.
    for (fs::path p = fs::path(path).parent_path(); p.string().size() > w.root.at("home/mac").size(); p = p.parent_path())
      (void)::chown(p.c_str(), 1000, 1000);
  }
  // Entries are written just as given, repeats included, and an empty list gives an empty array
  // rather than no file. Tests rely on both.
  void writeBackupSet(const std::vector<std::string>& paths) {
    Value set = Value::makeArray();
    for (const auto& p : paths) set.push(Value(p));
    writeUserPlist(w.files.pathForApplicationFile(kCodeBackupset), set);
  }

  InteractiveControllerServices services(const std::string& faults) {
    InteractiveControllerServices s;
    s.clock = w.clock.get();
    // The deleter does nothing, because the accounts belong to the world. The pointer only fits
    // the interface and does not keep them alive, so a controller must be gone before the world
    // is.
    s.accounts = std::shared_ptr<const Accounts>(&w.accounts, [](const Accounts*) {});
    s.machine = machine;
    // The host is captured as a shared pointer, so it lives as long as any copy of these services.
    // The daemon controller argument is ignored, which is why the tests can pass null to
    // setMainController.
    s.hostFor = [h = host](TarselDaemonController*) { return h; };
    s.sessionLogging = &logs;
    s.manager = w.services();
    s.manager.engineEnvironment = kovra.environment(faults);
    // Without this flow the manager has no way to walk the set.
    // ARunThatNeverWalkedFailsOnceAndIsStillReleased turns it off to get a run that ends before
    // any engine starts.
    if (walks) s.flows.enumeration = VexloOperationManager::diskWalkFlow();
    s.enginePath = [](std::int32_t) { return test::kovraPath(); };
    // Keeps each push as the profile and its status number, such as "mac 0". Over these tests 0
    // goes with a run whose status is YES, 1 with a failed one and 2 with a cancelled one.
    s.stopInProgressChannel = [this](const SessionLogSubject& subject, int status) {
      std::lock_guard<std::mutex> g(pushMu);
      pushes.push_back(subject.profile + " " + std::to_string(status));
    };
    s.trace = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(traceMu);
      traceLines.push_back(line);
    };
    // The search is handed over only when the test gave one, so that the manager can tell "no
    // search" from a search that finds nothing. Of the request, only the folder is passed on to
    // the test's function.
    if (rsyncFolderSearch)
      s.rsync.folderSearch = [this](const ClientUser& user, const RsyncOperationManager::FolderSearchRequest& request) {
        return rsyncFolderSearch(user, request.folder);
      };
    return s;
  }

  // The daemon core's calls for "BackupRestore" IntBackup "Start".
  void start(const std::string& faults = "") {
    // The order matters: profile, user and database manager have to be in place before
    // backupInitialise, which begins the run with them. The controller is held by a shared pointer
    // in the fixture, so tests can still question it after its release.
    controller = std::make_shared<VexloOperationController>(services(faults));
    controller->setIsRemoteStart(false);
    controller->setMainController(nullptr);
    controller->setprofileName("mac");
    controller->setUserDetails("anna");
    controller->setDBmanager(db);
    controller->backupInitialise();
  }

  bool untilReleased() {
    // The "finished" call is the host's record of the release, which comes after the end message,
    // so on true the end, the pushes and the records can be checked. False means that the limit of
    // 240 seconds passed first.
    return test::runClockUntil(*w.clock, [&] { return host->count("finished anna IntBackup mac") > 0; },
                               std::chrono::seconds(240));
  }
  std::size_t ends() {
    // Adds up the four possible ends. A result of 1 therefore rules out a repeated end as well as
    // two different ones, such as a "Cancel" followed by a "FailWithError", which would give 2.
    std::size_t n = 0;
    for (const char* end : {"Success", "FailWithError", "Cancel", "FailWithOverQuota"}) n += host->count(end);
    return n;
  }
  std::vector<std::string> pushed() {
    // Returns a copy made under the lock, so the caller can compare it while the callback may
    // still add to the list.
    std::lock_guard<std::mutex> g(pushMu);
    return pushes;
  }
  std::vector<std::string> traces() {
    std::lock_guard<std::mutex> g(traceMu);
    return traceLines;
  }
  bool traced(const std::string& part) {
    // Looks for a part of a line in all the traces since the fixture was made. Nothing clears them
    // between the rounds of a test that loops over cases.
    for (const auto& l : traces())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // The whole source path is kept below the computer's folder: /x/set/d0/f0.txt lands at
  // /anna/home/Mac1/x/set/d0/f0.txt under the server root. An rsync-module account uses
  // /anna/mervo in place of /anna/home.
  std::string landed(const std::string& source) const { return kovra.serverRoot() + "/anna/home/Mac1" + source; }
  // The account becomes an older rsync-module one: no storage marker, its
  // module password in its login details.
  void becomeRsyncAccount() {
    // To be called before the run is started, as it replaces the account files that the
    // constructor wrote. The host is given the same encrypted password that goes into the login
    // details, so both sources agree.
    fs::remove(AccountFiles::vexloUserDetailsPath("anna"));
    host->password = MervoExtension::encryptedString("module-password");
    writeUserPlist(AccountFiles::loginDetailsPath(w.files.homeDirectory(), "anna"),
                   Value::makeDictionary({{"TarselUsername", Value("anna")},
                                          {"Username", Value("anna")},
                                          {"TarselPassword", Value(MervoExtension::encryptedString("module-password"))},
                                          {"serverName", Value("S")},
                                          {"serverIP", Value("10.0.0.1")}}));
  }
  // Gives each file a folder of its own, so the failing ones can share one name. With 100,
  // "bad.txt" and 2 the result is set/d0/bad.txt, set/d1/bad.txt, set/d2/f2.txt and so on to
  // set/d99/f99.txt. The paths returned are absolute, ready for landed().
  std::vector<std::string> sourceFiles(int count, const std::string& failing = "", int failingCount = 0) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      const bool bad = i < failingCount;
      out.push_back(kovra.sourceRoot() +
                    kovra.addSourceFile("/set/d" + std::to_string(i) + "/" + (bad ? failing : "f" + std::to_string(i) + ".txt"),
                                        "content " + std::to_string(i) + "\n"));
    }
    return out;
  }

  // Stands in for the database manager and keeps the account it was set up with and the path of
  // each backed-up file. Only the file list is locked, and the tests read both after the release.
  struct RecordingDB final : RegistryObject, TarselDBManaging {
    void setUp(const DBAccount& a) override { account = a; }
    void addBackedUpFile(const std::string& path) override {
      std::lock_guard<std::mutex> g(mu);
      files.push_back(path);
    }
    std::mutex mu;
    std::vector<std::string> files;
    DBAccount account;
  };

  // Stays the first member: the engine's world and the host are built from its root, and being
  // first it is also destroyed last, after all that borrows from it.
  test::TwoEngineWorld w;
  test::KovraWorld kovra{w.root.at("world")};
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<FakeMachineIdentity> machine = std::make_shared<FakeMachineIdentity>();
  std::shared_ptr<RecordingDB> db = std::make_shared<RecordingDB>();
  RecordingSessionLogs logs;
  std::mutex pushMu, traceMu;
  std::vector<std::string> pushes, traceLines;
  std::shared_ptr<VexloOperationController> controller;
  // Read by services(), so a change after start() has no effect on that run.
  bool walks = true;  // the manager has the disk walk flow
  // The rsync-module manager's restore search; none: not given.
  std::function<std::optional<Value>(const ClientUser&, const std::string&)> rsyncFolderSearch;
};

TEST_F(OnlineBackupController, AWalkedBackupLandsWholeWithOneSuccessAndIsReleased) {
  const auto files = sourceFiles(12);
  // The same folder is given twice on purpose. The counts below stay at 12 for the 12 files, and
  // backupSet() holds the folder once.
  writeBackupSet({kovra.sourceRoot() + "/set", kovra.sourceRoot() + "/set"});
  start();
  ASSERT_TRUE(untilReleased());

  for (const auto& f : files) EXPECT_EQ(fileText(landed(f)), fileText(f)) << f;
  const auto states = host->states();
  ASSERT_FALSE(states.empty());
  // The throttle in force is reported before anything else, even before "Start", so a client knows
  // it when the run begins.
  EXPECT_EQ(states.front(), "BandwidthChanged");
  EXPECT_EQ(host->count("Start"), 1u);
  EXPECT_EQ(ends(), 1u);
  EXPECT_EQ(host->count("Success"), 1u);
  const Value success = *host->last("Success");
  EXPECT_EQ(success.stringFor("operation"), "IntBackup");
  EXPECT_EQ(success.stringFor("UserName"), "anna");
  // The keys are compared as they are spelled in the message, "succesFileCount" included.
  // Correcting the spelling on one side only would make the lookup miss.
  EXPECT_EQ(success.get("data")->stringFor("succesFileCount"), "12");
  EXPECT_EQ(success.get("data")->stringFor("filesConsideredForBackup"), "12");
  EXPECT_EQ(success.get("data")->stringFor("failureFileCount"), "0");
  EXPECT_EQ(success.get("data")->stringFor("Profile"), "mac");
  // The repeated set entry went to the manager once.
  EXPECT_EQ(controller->backupSet(), std::vector<std::string>{kovra.sourceRoot() + "/set"});
  // Session log and summary, the user's files.
  const std::string session = controller->mBackupSessionFilePath();
  const std::string log = fileText(session);
  EXPECT_NE(log.find("Username: anna\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Backup location: '/Mac1'"), std::string::npos);
  EXPECT_NE(log.find("Backed up successfully"), std::string::npos);
  EXPECT_NE(log.find("File: " + files[0] + " File size: "), std::string::npos) << log;
  // The summary lies beside the session log under the same name with ".summary" added. The error
  // lines further down use "_info" in the same way.
  EXPECT_NE(fileText(session + ".summary").find("Files backed up now: 12, Size: "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Records, status and the end in order.
  EXPECT_EQ(logs.all(),
            (std::vector<std::string>{
                "postLogNotification Backup BackupOperationDidStartSuccessfully Inprogress anna mac", "upload",
                "information - 12", "postLogNotification Backup BackupOperationDidFinishSuccesfully Success anna mac",
                "status YES -"}));
  EXPECT_EQ(pushed(), std::vector<std::string>{"mac 0"});
  EXPECT_EQ(host->count("notify bckp anna mac"), 1u);
  EXPECT_EQ(host->count("finished anna IntBackup mac"), 1u);
  EXPECT_EQ(db->account.userName, "anna");
  // One database entry for each file that landed, so the repeated set entry did not record a file
  // twice either.
  EXPECT_EQ(db->files.size(), files.size());

  // Error lines: a vanished file goes only to the "_info" file, others to the session log.
  controller->operationDidReceiveErrors("IOERROR /x/gone.txt Reason: No such file or directory", std::nullopt,
                                        *controller->manager());
  // These lines are handed over after the run has ended and been released, so the error path has
  // to go on writing to the session files by then.
  controller->operationDidReceiveErrors("IOERROR /x/locked.txt Reason: Permission denied", std::nullopt,
                                        *controller->manager());
  EXPECT_NE(fileText(session + "_info").find("gone.txt Reason: No such file or directory"), std::string::npos);
  EXPECT_EQ(fileText(session).find("gone.txt"), std::string::npos);
  EXPECT_NE(fileText(session).find("locked.txt Reason: Permission denied"), std::string::npos);
}

// A volume of the set unmounted while the backup runs (the daemon's volume
// watch tells the controller): the run still succeeds, and its session log,
// summary and operation messages carry the disconnected-drives note. A volume
// the set has nothing on changes nothing.
TEST_F(OnlineBackupController, AnUnmountedVolumeOfTheSetIsNotedInTheResult) {
  const auto files = sourceFiles(2);
  writeBackupSet({kovra.sourceRoot() + "/set"});
  start();
  // Called directly after start(), so the manager must already exist when backupInitialise
  // returns. The next line checks just that before the pointer is used.
  controller->volumeUnmountNotificationForVolumeName(w.root.at("media/Elsewhere"));
  ASSERT_TRUE(controller->manager());
  EXPECT_TRUE(controller->manager()->ejectedVolumeSetForInteractiveBackup().empty());
  // The source root is the parent of the one set entry, so the set does have something on this
  // volume. Nothing is really unmounted: the files stay readable, which is why the run can still
  // succeed and land them all.
  controller->volumeUnmountNotificationForVolumeName(kovra.sourceRoot());
  ASSERT_TRUE(untilReleased());
  EXPECT_EQ(host->count("Success"), 1u);
  EXPECT_EQ(controller->manager()->ejectedVolumeSetForInteractiveBackup(), std::vector<std::string>{kovra.sourceRoot()});
  const std::string note = "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";
  const std::string session = controller->mBackupSessionFilePath();
  // The note stands on a line of its own in the session log, and after an empty line in the
  // summary, hence one line break here and two below.
  EXPECT_NE(fileText(session).find("\n" + note), std::string::npos) << fileText(session);
  EXPECT_NE(fileText(session + ".summary").find("\n\n" + note), std::string::npos);
  for (const auto& f : files) EXPECT_EQ(fileText(landed(f)), fileText(f)) << f;
}

// Each fault ends the run once, with its message, status and push.
struct FaultCase {
  // Becomes the last part of the test's name through the generator given below, so it may hold
  // only letters, digits and underscores, and each case needs a different one.
  const char* name;
  int files;
  int failing;  // files named "bad.txt" whose upload fails
  const char* faults;
  const char* end;
  // The very last record of the run. For a run that ended over its quota this is the end post
  // itself, as no status record follows it.
  const char* statusNotification;
  const char* push;
  const char* endPost;  // the "InProgressLog" post of the end: its event and status
};

// The fixture already derives from ::testing::Test, so the parameter is added with
// WithParamInterface. TestWithParam would bring in Test a second time.
class OnlineBackupFaults : public OnlineBackupController, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OnlineBackupFaults, EndOnceWithTheirStatus) {
  const FaultCase& c = GetParam();
  (void)sourceFiles(c.files, "bad.txt", c.failing);
  writeBackupSet({kovra.sourceRoot() + "/set"});
  std::string faults = c.faults;
  // Faults are joined with a semicolon, and only when there is something to join: a case with
  // failing files and no other fault gives just "fail-upload=bad.txt".
  if (c.failing) faults = "fail-upload=bad.txt" + (faults.empty() ? "" : ";" + faults);
  start(faults);
  ASSERT_TRUE(untilReleased());
  EXPECT_EQ(ends(), 1u);
  EXPECT_EQ(host->count(c.end), 1u);
  const auto records = logs.all();
  // The end message is printed on a mismatch, because its data tells more about why the status
  // differs than the record does.
  EXPECT_EQ(records.back(), c.statusNotification) << host->last(c.end).value_or(Value()).toJson();
  EXPECT_EQ(pushed(), std::vector<std::string>{std::string("mac ") + c.push});
  EXPECT_EQ(host->count("finished anna IntBackup mac"), 1u);
  EXPECT_EQ(logs.posts(), (std::vector<std::string>{
                              "postLogNotification Backup BackupOperationDidStartSuccessfully Inprogress anna mac",
                              std::string("postLogNotification Backup ") + c.endPost + " anna mac"}));
}

// The first two cases end with the same "FailWithError" message and the same end post. Only status
// and push tell them apart: 2 failed files of 100 stay below the 5 % share and give YES and 0,
// while 6 of 100 exceed it and give NO and 1.
INSTANTIATE_TEST_SUITE_P(
    Faults, OnlineBackupFaults,
    ::testing::Values(
        // 2 % of the files failed, within the default share of 5 %: "Success*".
        FaultCase{"FewFailed", 100, 2, "", "FailWithError", "status YES -", "0",
                  "BackupOperationDidFinishWithError Error"},
        FaultCase{"ManyFailed", 100, 6, "", "FailWithError",
                  "status NO \nUnable to continue the operation.", "1", "BackupOperationDidFinishWithError Error"},
        FaultCase{"OverQuota", 5, 0, "error=[skipped-over limit]", "FailWithOverQuota",
                  "postLogNotification Backup BackupOperationDidFail Failed anna mac", "1",
                  "BackupOperationDidFail Failed"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(OnlineBackupController, AStopCancelsOnceAndPauseAndResumeReachTheEngines) {
  (void)sourceFiles(3);
  writeBackupSet({kovra.sourceRoot() + "/set"});
  const std::string hold = kovra.folder() + "/hold";
  fs::create_directories(hold);
  ASSERT_EQ(::chown(hold.c_str(), 1000, 1000), 0);
  start("pause-after-list=" + hold);
  // Waiting for the marker makes sure that pause, resume and stop meet an engine that is already
  // running, however slowly it started.
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return fs::exists(hold + "/listed"); }));

  controller->pauseProcess();
  EXPECT_TRUE(controller->mBackupPaused());
  // A pause reaches the engines through the throttle file, where "-1" stands for paused. The cast
  // is to a reference, so a manager of another kind would throw here rather than be read wrongly.
  EXPECT_EQ(fileText(dynamic_cast<VexloOperationManager&>(*controller->manager()).throttleFile()), "-1");
  controller->resumeProcess();
  EXPECT_FALSE(controller->mBackupPaused());
  EXPECT_EQ(host->count("Resume"), 1u);
  // Resuming has to replace the "-1" in the file. Were it left there, the controller would say
  // that it is no longer paused while the engines went on reading the pause.
  EXPECT_NE(fileText(dynamic_cast<VexloOperationManager&>(*controller->manager()).throttleFile()), "-1");

  controller->stopProcess();
  ASSERT_TRUE(untilReleased());
  EXPECT_EQ(ends(), 1u);
  EXPECT_EQ(host->count("Cancel"), 1u);
  EXPECT_EQ(pushed(), std::vector<std::string>{"mac 2"});
  // A cancelled run counts as a good one in its status record, YES with the reason as its text,
  // while the push carries its own number for a cancel, 2.
  EXPECT_EQ(logs.all().back(), "status YES Backup operation cancelled force fully");
  EXPECT_EQ(logs.posts().back(), "postLogNotification Backup BackupOperationDidCancel Cancelled anna mac");
  EXPECT_NE(fileText(controller->mBackupSessionFilePath() + ".summary").find("Backup operation cancelled by the user"),
            std::string::npos);
  // A late second end changes nothing.
  controller->operationDidFailWithOverQuota("late");
  EXPECT_EQ(ends(), 1u);
}

TEST_F(OnlineBackupController, AThrottleChangeIsAWholeNumberUpToAHundred) {
  const std::string prefs = w.files.pathForApplicationFile(kCodeDaemonPreferences);
  fs::create_directories(fs::path(prefs).parent_path());
  // The foreign key "Other" is there to show that a change rewrites one setting and keeps the rest
  // of the file.
  ASSERT_TRUE(writePlistFile(prefs, Value::makeDictionary({{"Other", Value("kept")}})));
  // No backup is started here. A throttle change has to work on a controller that only knows its
  // profile and its user.
  controller = std::make_shared<VexloOperationController>(services(""));
  controller->setMainController(nullptr);
  controller->setprofileName("mac");
  controller->setUserDetails("anna");
  // The manager reports the key in force.
  controller->bandwidthThrottleValueDidChanged("100", "BandwidthThrottleKey");
  EXPECT_EQ(host->last("BandwidthChanged")->get("data")->toJson(), R"(["BandwidthThrottleKey","100"])");
  struct Change {
    Value value;
    std::optional<std::int64_t> stored;
  };
  // The value integerFor falls back to when the key is missing. It lies outside 0 to 100, so it
  // cannot be mistaken for a stored throttle.
  std::int64_t expected = -9;  // nothing stored yet
  // The first four are refused, in turn as too high, too low, not a number and not whole, so the
  // expected value stays at -9. Then 40 is stored, and the text "75" is accepted as the number 75.
  for (const auto& change : std::vector<Change>{{Value(150), std::nullopt},
                                                {Value(-1), std::nullopt},
                                                {Value("abc"), std::nullopt},
                                                {Value(40.5), std::nullopt},
                                                {Value(40), 40},
                                                {Value("75"), 75}}) {
    controller->bandwidthThrottleChange(change.value);
    // Read from disk anew after each change, so the check is on what was stored and not on what
    // the controller remembers.
    const auto now = SharedSettingsFile::read(prefs);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->stringFor("Other"), "kept");
    // Moves on only for an accepted change. After a refusal the file must still hold the value
    // from before it.
    if (change.stored) expected = *change.stored;
    EXPECT_EQ(now->integerFor("BandwidthThrottleKey", -9), expected) << change.value.toJson();
  }
  EXPECT_TRUE(traced("Bandwidth change refused: not a whole number 0-100"));
}

TEST_F(OnlineBackupController, ARunThatNeverWalkedFailsOnceAndIsStillReleased) {
  (void)sourceFiles(2);
  writeBackupSet({kovra.sourceRoot() + "/set"});
  // Has to come before start(), which builds the services and with them the manager's flows.
  walks = false;
  start();
  ASSERT_TRUE(untilReleased());
  EXPECT_EQ(ends(), 1u);
  EXPECT_EQ(host->count("FailWithError"), 1u);
  EXPECT_EQ(pushed(), std::vector<std::string>{"mac 1"});
  // The engine was never launched: without a walk there is no list of files to give it.
  EXPECT_EQ(kovra.invocationCount(), 0u);
}

TEST_F(OnlineBackupController, AnEmptyBackupSetFailsAndReleases) {
  writeBackupSet({});
  start();
  ASSERT_TRUE(untilReleased());
  EXPECT_EQ(ends(), 1u);
  EXPECT_EQ(host->count("FailWithError"), 1u);
  // The client is told of the failure without having seen a "Start". The release still follows,
  // since the daemon core would otherwise go on counting the operation as running.
  EXPECT_EQ(host->count("Start"), 0u);
  EXPECT_EQ(kovra.invocationCount(), 0u);
}

TEST_F(OnlineBackupController, AnRsyncProtocolAccountBacksUpIntoItsModuleThroughItsOwnManager) {
  becomeRsyncAccount();
  const auto files = sourceFiles(3);
  writeBackupSet({kovra.sourceRoot() + "/set"});
  start();
  ASSERT_TRUE(untilReleased());
  // Shows that the account's files alone chose the manager. The test made the same controller with
  // the same calls as for the other kind of account.
  ASSERT_NE(dynamic_cast<RsyncOperationManager*>(controller->manager()), nullptr);
  // The module's folder is /anna/mervo, so landed(), which builds paths below /anna/home, cannot
  // be used here.
  for (const auto& f : files) EXPECT_EQ(fileText(kovra.serverRoot() + "/anna/mervo/Mac1" + f), fileText(f)) << f;
  EXPECT_EQ(host->count("Start"), 1u);
  EXPECT_EQ(ends(), 1u);
  ASSERT_EQ(host->count("Success"), 1u);
  const Value success = *host->last("Success");
  const Value* data = success.get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->stringFor("succesFileCount"), "3");
  EXPECT_EQ(data->stringFor("filesConsideredForBackup"), "3");
  EXPECT_EQ(data->stringFor("failureFileCount"), "0");
  // The queries only the two-engine manager can answer: no de-duplicated
  // files, no lost volume.
  EXPECT_EQ(controller->manager()->syncFileCountForDedupUser(), 0);
  EXPECT_TRUE(controller->manager()->ejectedVolumeSetForInteractiveBackup().empty());
  EXPECT_FALSE(controller->manager()->mIsLocalBackup());
  EXPECT_NE(fileText(controller->mBackupSessionFilePath()).find("Backed up successfully"), std::string::npos);
  EXPECT_EQ(host->count("finished anna IntBackup mac"), 1u);
  for (const auto& run : kovra.invocations()) {
    // The manager may start the engine for other purposes too; only the backup runs are checked
    // for user and password.
    if (run.value("mode", "") != "backup") continue;
    EXPECT_EQ(run["env"].value("RSYNC_PASSWORD", ""), "module-password");
    EXPECT_EQ(run["uid"], 1000);
  }
  // The password is put into the environment of the engine's process alone. Set in the daemon's
  // own environment, it would be passed on to each process started later.
  EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
}

// The least a controller needs to be released: no manager, engines or walk.
InteractiveControllerServices releaseServices(test::TwoEngineWorld& w, const std::shared_ptr<RecordingHost>& host,
                                              RecordingSessionLogs& logs) {
  // The manager's services keep their default values. That is enough because the release tests
  // never call backupInitialise, so no run begins. The log recorder is held by plain pointer and
  // must outlive the controller.
  InteractiveControllerServices s;
  s.clock = w.clock.get();
  s.accounts = std::shared_ptr<const Accounts>(&w.accounts, [](const Accounts*) {});
  s.machine = std::make_shared<FakeMachineIdentity>();
  s.hostFor = [host](TarselDaemonController*) { return host; };
  s.sessionLogging = &logs;
  s.trace = [](const std::string&) {};
  return s;
}

// The release waits for the engines; a type-1 account does not wait for its walk.
struct ReleaseCase {
  // The type is given both to the world and to the host. The second field is passed to
  // setMEnumerationDone, and the third says whether the release may come once no engine is left.
  std::int32_t type;
  bool walkDone;
  bool released;
};

class ControllerRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ControllerRelease, WaitsForTheEngines) {
  const ReleaseCase c = GetParam();
  test::TwoEngineWorld w(c.type);
  auto host = std::make_shared<RecordingHost>(w.root.at("keys"), c.type);
  RecordingSessionLogs logs;
  const InteractiveControllerServices s = releaseServices(w, host, logs);
  auto controller = std::make_shared<VexloOperationController>(s);
  controller->setMainController(nullptr);
  controller->setprofileName("mac");
  controller->setUserDetails("anna");
  // The calls are counted: true adds a running engine and false takes one away. After true, true,
  // false one engine is left and the release must wait; the second false further down brings the
  // count to zero.
  controller->setEnginesStopped(true);
  controller->setEnginesStopped(true);
  controller->setEnginesStopped(false);
  controller->setMEnumerationDone(c.walkDone);
  // Asked for twice on purpose. The second request must not lead to a second "finished" call,
  // which is checked at the end with "at most one".
  controller->deleteControllerObj();
  controller->deleteControllerObj();
  (void)test::runClockUntil(*w.clock, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(host->count("finished anna IntBackup mac"), 0u);
  controller->setEnginesStopped(false);
  // A release that should come gets up to 20 seconds. One that should not is watched for a single
  // second, as that case always uses up its whole limit.
  const bool released =
      test::runClockUntil(*w.clock, [&] { return host->count("finished anna IntBackup mac") > 0; },
                          std::chrono::seconds(c.released ? 20 : 1));
  EXPECT_EQ(released, c.released);
  EXPECT_LE(host->count("finished anna IntBackup mac"), 1u);
  controller.reset();
}

// A controller whose release keeps waiting may be freed from another thread
// while its release tick runs: the tick must never find its queue half gone.
TEST(ControllerReleaseTeardown, FreedWhileItsReleaseTicks) {
  test::TwoEngineWorld w(0);
  auto host = std::make_shared<RecordingHost>(w.root.at("keys"), 0);
  RecordingSessionLogs logs;
  const InteractiveControllerServices s = releaseServices(w, host, logs);
  // Keeps the clock moving while the rounds run, so release ticks really fire as the controllers
  // are being freed.
  test::driven(*w.clock, [&] {
    for (int round = 0; round < 40; ++round) {
      auto controller = std::make_shared<VexloOperationController>(s);
      controller->setMainController(nullptr);
      controller->setprofileName("mac");
      controller->setUserDetails("anna");
      controller->setEnginesStopped(true);  // an engine still runs: the release keeps ticking
      controller->deleteControllerObj();
      // The pause goes through 0, 200, 400 and so on to 1200 microseconds and starts again, so
      // over 40 rounds the controller is freed at different moments of a tick.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
      controller.reset();
    }
  });
  EXPECT_EQ(host->count("finished anna IntBackup mac"), 0u);
}

// Types 0 and 2 wait for their walk: once the engines are gone, {0, true} is released, while {0,
// false} and {2, false} are not. Type 1 is released although its walk never finished.
INSTANTIATE_TEST_SUITE_P(Accounts, ControllerRelease,
                         ::testing::Values(ReleaseCase{0, true, true}, ReleaseCase{0, false, false},
                                           ReleaseCase{1, false, true}, ReleaseCase{2, false, false}));

// ----- Restores ---------------------------------------------------------------------------------

// The restore controller over the same world: alice's (here the profile
// "mac" of the account "anna") backup on the stand-in server.
class RestoreController : public OnlineBackupController {
 protected:
  // The home belongs to the user before any restore starts, because the destination folders are
  // created below it and are expected to be the user's own.
  RestoreController() {
    (void)::chown(w.root.at("home/mac").c_str(), 1000, 1000);
    ::chmod(w.root.at("home/mac").c_str(), 0755);
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"Mac1/src/a.txt", "alpha\n"}, {"Mac1/src/b.txt", "beta\n"}, {"Mac1/src/Docs/x.txt", "ex\n"}})
      kovra.addServerFile("anna", path, content);
  }
  // Released here, before the base class starts to go, since the restore's services call back into
  // members of the fixture.
  ~RestoreController() override { restore.reset(); }

  static Value item(const std::string& name, const char* type) {
    return Value::makeDictionary({{"FileName", name}, {"FileType", type}, {"fileSize", 3}});
  }
  // Two files and a folder that holds one file, so three entries also mean three files. The counts
  // of 3 in the summary and the upload record rest on this.
  Value chosen() const {
    return Value::makeArray(
        {item("/Mac1/src/a.txt", "File"), item("/Mac1/src/b.txt", "File"), item("/Mac1/src/Docs", "Folder")});
  }

  // The daemon core's calls for "BackupRestore" IntRestore "Start".
  void startRestore(const Value& location, const Value& sizes, bool local = false) {
    // The search databases are added before the controller is made, because it gets its services
    // in the constructor. An empty location value means that the request names no destination. The
    // list of chosen items goes in as the last argument.
    auto s = services("");
    s.manager.searchDatabases = std::make_shared<test::FakeSearchDatabases>();
    restore = std::make_shared<RestoreOperationController>(s);
    restore->setIsRemoteStart(false);
    restore->setIsSearchRestore(false);
    restore->setMIsLocalDiskRestore(local);
    restore->setMIsWifiDevice(false);
    restore->setMainController(nullptr);
    restore->setProfileName("mac");
    restore->setUserDetails("anna");
    restore->setMpcName("Mac1");
    restore->setIsFolderVersionRestore(false);
    restore->initializeRestoreAtLocation(location, Value(), sizes);
  }
  bool untilRestoreReleased(const char* name = "IntRestore") {
    // The name is the one the operation was recorded under: "IntRestore", or "LocalIntRestore" for
    // a restore from a drive. Waiting for the wrong one runs into the time limit.
    return test::runClockUntil(*w.clock, [&] { return host->count(std::string("finished anna ") + name + " mac") > 0; },
                               std::chrono::seconds(240));
  }
  static uid_t ownerOf(const std::string& path) {
    // Uses lstat, so a link is judged by its own owner and not by its target's. A missing path
    // gives the uid -1, which cannot equal the 1000 expected by the callers.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  std::shared_ptr<RestoreOperationController> restore;
};

TEST_F(RestoreController, ChosenFilesAndAFolderComeBackIntoTheRequestedFolderAsTheUsers) {
  const std::string where = w.root.at("home/mac/Back here");
  startRestore(Value(where), chosen());
  ASSERT_TRUE(untilRestoreReleased());
  EXPECT_EQ(fileText(where + "/a.txt"), "alpha\n");
  EXPECT_EQ(fileText(where + "/b.txt"), "beta\n");
  // Chosen files land directly in the destination, and a chosen folder keeps its own name there:
  // /Mac1/src/Docs/x.txt becomes Docs/x.txt, without the computer's folder and "src".
  EXPECT_EQ(fileText(where + "/Docs/x.txt"), "ex\n");
  for (const char* p : {"", "/a.txt", "/b.txt", "/Docs", "/Docs/x.txt"}) EXPECT_EQ(ownerOf(where + p), 1000u) << p;
  EXPECT_EQ(host->count("Start"), 1u);
  EXPECT_EQ(host->count("SizeCalculated"), 1u);
  // Only a lower bound, as progress messages are thinned out by time and their number depends on
  // how the run falls on the clock.
  EXPECT_GE(host->count("InProgress"), 1u);
  EXPECT_EQ(host->count("Success"), 1u);
  EXPECT_EQ(host->count("FailWithError") + host->count("Cancel"), 0u);
  EXPECT_EQ(host->last("Success")->stringFor("operation"), "IntRestore");
  EXPECT_EQ(restore->restoreDestination(), where);
  // Session log and summary, the user's files; the records in order.
  const std::string session = restore->mRestoreSessionFilePath();
  ASSERT_FALSE(session.empty());
  const std::string log = fileText(session);
  for (const std::string& line :
       {std::string("Username: anna\n"), "Restore location: '" + where + "'\n",
        std::string("\nRestore set content:\n/Mac1/src/a.txt\n/Mac1/src/b.txt\n/Mac1/src/Docs\n"),
        std::string("] File: /Mac1/src/a.txt File size: "), std::string("\nRestored successfully\n" + std::string(50, '-'))})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  EXPECT_EQ(fileText(session + ".summary"),
            "Files considered for restore: 3\nFiles already present in the restore location: 0\n"
            "Files restored now: 3\n");
  EXPECT_EQ(ownerOf(session), 1000u);
  EXPECT_EQ(fs::path(session).parent_path().filename(), "Restore");
  EXPECT_EQ(logs.all(), (std::vector<std::string>{
                            "postLogNotification Restore RestoreOperationDidStartSuccessfully Inprogress anna mac",
                            "upload", "information - 3",
                            "postLogNotification Restore RestoreOperationDidFinishSuccessfully Success anna mac"}));
  {
    // The upload records are read directly instead of through a copying accessor, so the
    // recorder's lock is taken here.
    std::lock_guard<std::mutex> g(logs.mu);
    ASSERT_EQ(logs.uploads.size(), 1u);
    EXPECT_EQ(logs.uploads[0].stringFor("opType"), "Restore");
    EXPECT_EQ(logs.uploads[0].stringFor("FileCount"), "3");
  }
}

// A cancelled or failed restore leaves its session log, summary and day
// record; only a failure uploads its session.
TEST_F(RestoreController, ACancelOrAFailureLeavesItsSessionRecords) {
  // One row holds the faults for the engine, the one end expected, the exact order of the log
  // records, the beginning of the summary and a part of the session log.
  struct Case {
    const char* what;
    std::string faults;
    const char* end;
    std::vector<std::string> records;
    const char* summaryStart;
    const char* logPart;
  };
  const std::string hold = kovra.folder() + "/hold";
  const std::vector<Case> cases{
      {"cancel", "pause-after-list=" + hold, "Cancel",
       {"postLogNotification Restore RestoreOperationDidStartSuccessfully Inprogress anna mac", "information - 0",
        "postLogNotification Restore RestoreOperationDidCancel Cancelled anna mac"},
       "Restore operation cancelled by the user\nFiles considered for restore: ",
       "Restore operation cancelled by the user\n"},
      // The engine's error goes to the session log; retries spent, the run fails.
      {"failure", "critical=ERROR: Unexpected error in the engine", "FailWithError",
       {"postLogNotification Restore RestoreOperationDidStartSuccessfully Inprogress anna mac", "upload",
        "information - 0", "postLogNotification Restore RestoreOperationDidFail Failed anna mac"},
       "Files considered for restore: ",
       "Connection Failed. Unable to connect to the server. Try later\n\nEnd Time: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old controller goes before the recorders are emptied. Otherwise a late message from it
    // could land among the next case's records.
    restore.reset();
    logs.clear();
    {
      // The earlier "finished" call must be wiped as well, or the wait for the release would be
      // over at once in the second case.
      std::lock_guard<std::mutex> g(host->mu);
      host->messages.clear();
      host->calls.clear();
    }
    fs::create_directories(hold);
    ASSERT_EQ(::chown(hold.c_str(), 1000, 1000), 0);
    auto s = services(c.faults);
    s.manager.searchDatabases = std::make_shared<test::FakeSearchDatabases>();
    restore = std::make_shared<RestoreOperationController>(s);
    restore->setMainController(nullptr);
    restore->setProfileName("mac");
    restore->setUserDetails("anna");
    restore->setMpcName("Mac1");
    restore->initializeRestoreAtLocation(Value(w.root.at(std::string("home/mac/") + c.what)), Value(), chosen());
    // Turned into a string first, since comparing two char pointers would compare addresses and
    // not the text.
    if (std::string(c.end) == "Cancel") {
      ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return fs::exists(hold + "/listed"); }));
      restore->stopProcess();
    }
    ASSERT_TRUE(untilRestoreReleased());
    EXPECT_EQ(host->count(c.end), 1u);
    const std::string session = restore->mRestoreSessionFilePath();
    // A search from the end that is limited to position 0 finds the text only at the very start,
    // so a result of 0 means "begins with".
    EXPECT_EQ(fileText(session + ".summary").rfind(c.summaryStart, 0), 0u) << fileText(session + ".summary");
    EXPECT_NE(fileText(session).find(c.logPart), std::string::npos) << fileText(session);
    EXPECT_EQ(logs.all(), c.records);
  }
}

TEST_F(RestoreController, WithoutALocationTheRestorePathFileOrTheDefaultIsUsed) {
  // The first run below finds no file here and leaves one behind with the location it used. The
  // second run is given the file by the test.
  const std::string restorePath = w.files.pathForApplicationFile(58) + "/RestorePath";
  // No file: the default location, made as the user and remembered.
  startRestore(Value(), chosen());
  ASSERT_TRUE(untilRestoreReleased());
  const std::string fallback = w.root.at("home/mac/Restored Files");
  EXPECT_EQ(fileText(fallback + "/a.txt"), "alpha\n");
  EXPECT_EQ(ownerOf(fallback), 1000u);
  EXPECT_EQ(fileText(restorePath), fallback);
  EXPECT_EQ(ownerOf(restorePath), 1000u);

  // The file names the next location.
  restore.reset();
  // Without this the "finished" call of the first run would end the second wait before that
  // restore had done anything.
  host->calls.clear();
  const std::string named = w.root.at("home/mac/From the file");
  writeUserPlist(restorePath, Value());  // makes the folders as the user
  { std::ofstream(restorePath, std::ios::trunc) << named << "\n"; }
  startRestore(Value(), chosen());
  ASSERT_TRUE(untilRestoreReleased());
  // The file was written with a line break after the path. That the restore lands in the folder
  // without it shows that the break is cut off when the location is read.
  EXPECT_EQ(fileText(named + "/Docs/x.txt"), "ex\n");
}

TEST_F(RestoreController, ALocationTheUserMayNotUseIsRefusedOnceWithNothingWritten) {
  fs::create_directories(w.root.at("home/mac/rootsonly"));
  ::chmod(w.root.at("home/mac/rootsonly").c_str(), 0755);  // root's, not the user's to write
  fs::create_directories(w.root.at("etc"));
  // The link lies in the user's own home but leads outside it, so it is refused only if the
  // location is judged by where it really ends.
  fs::create_symlink(w.root.at("etc"), w.root.at("home/mac/to-etc"));
  // The last field names what a restore that went ahead would have created: the restored file, or
  // for two of the cases the destination folder itself.
  struct Case {
    const char* what;
    std::string location;
    std::string mustNotExist;
  };
  const std::vector<Case> cases{
      {"a link to a system folder", w.root.at("home/mac/to-etc"), w.root.at("etc/a.txt")},
      {"a folder the user may not write", w.root.at("home/mac/rootsonly"), w.root.at("home/mac/rootsonly/a.txt")},
      {"a folder outside the home", w.root.at("var/elsewhere"), w.root.at("var/elsewhere")},
      {"a relative path", "Restored", w.root.at("home/mac/Restored")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore.reset();
    {
      std::lock_guard<std::mutex> g(host->mu);
      host->messages.clear();
      host->calls.clear();
    }
    startRestore(Value(c.location), chosen());
    ASSERT_TRUE(untilRestoreReleased());
    EXPECT_EQ(host->count("FailWithError"), 1u);
    // The refusal comes before the run is announced, so the client gets the failure and no
    // "Start".
    EXPECT_EQ(host->count("Start"), 0u);
    EXPECT_FALSE(fs::exists(c.mustNotExist));
  }
  // Counted over all the cases together: none of the refused locations got as far as an engine.
  EXPECT_EQ(kovra.invocationCount(), 0u);
}

// File records reach the console user's client at most once each 0.25 s;
// none after the end.
TEST_F(RestoreController, InProgressGoesOutAtMostEachQuarterSecond) {
  restore = std::make_shared<RestoreOperationController>(services(""));
  restore->setMainController(nullptr);
  restore->setProfileName("mac");
  restore->setUserDetails("anna");
  // Only serves as the manager argument of the callbacks. No restore is started on the controller;
  // the records are handed to it directly.
  auto m = w.backupManager(w.services(), true);
  auto record = [](const char* name) {
    return Value::makeDictionary({{"filename", Value(name)}, {"totalFileCount", Value("3")}});
  };
  struct Step {
    int afterMs;
    const char* name;
    bool sent;
  };
  // "a" goes out at 0 ms; "b" at 100 and "c" at 200 are held back; "d" at 300 goes out. "e" comes
  // exactly 250 ms after "d" and is still held back, and "f" one millisecond later is sent, so the
  // gap must be longer than 250 ms. Time counts from the last message sent, not from the last
  // record.
  const std::vector<Step> steps{{0, "a", true}, {100, "b", false}, {100, "c", false}, {100, "d", true},
                                {250, "e", false}, {1, "f", true}};
  std::size_t sent = 0;
  for (const Step& s : steps) {
    w.clock->advance(std::chrono::milliseconds(s.afterMs));
    restore->operationDidReceiveData(record(s.name), *m);
    // A bool adds 0 or 1, so the running total is the number of messages expected so far.
    sent += s.sent;
    EXPECT_EQ(host->count("InProgress"), sent) << s.name;
  }
  {
    std::lock_guard<std::mutex> g(host->mu);
    // These are "a", "d" and "f". The second one is therefore "d", which the next check looks for
    // with its added slash.
    ASSERT_EQ(host->messages.size(), 3u);
    EXPECT_EQ(host->messages[1].get("data")->stringFor("filename"), "/d") << "a name gets its leading slash";
    for (const auto& p : host->toProfile) EXPECT_EQ(p, "mac");
  }
  // The last progress message, whole, is what a client connecting during a
  // retry is shown again (not a fresh "Start").
  const Value last = restore->getPauseStateInfo();
  EXPECT_EQ(last.stringFor("type"), "Progress");
  EXPECT_EQ(last.stringFor("State"), "InProgress");
  EXPECT_EQ(last.stringFor("operation"), "IntRestore");
  ASSERT_TRUE(last.get("data"));
  EXPECT_EQ(last.get("data")->stringFor("filename"), "/f");
  restore->operationDidFailWithError("gone", *m);
  // A full second is far more than the gap, so the record that follows can only be held back
  // because the run has ended.
  w.clock->advance(std::chrono::seconds(1));
  restore->operationDidReceiveData(record("late"), *m);
  EXPECT_EQ(host->count("InProgress"), sent);
  // The failure alone brings about the release, even though no run was ever started.
  ASSERT_TRUE(untilRestoreReleased());
}

// A sub-account's finished or failed restore refreshes its last activity;
// an ordinary account's does not (the other tests' records show none).
TEST_F(RestoreController, ASubAccountsRestoreEndsWithItsLastActivityNotice) {
  // Rewrites the login details with a "ParentAccount" entry, which is what makes this account a
  // sub-account. It has to happen before the restore reads them.
  writeUserPlist(AccountFiles::loginDetailsPath(w.files.homeDirectory(), "anna"),
                 Value::makeDictionary({{"isVexlo", Value(true)},
                                        {"TarselUsername", Value("anna")},
                                        {"Username", Value("anna")},
                                        {"ParentAccount", Value("boss")},
                                        {"EncType", Value("DEFAULT")},
                                        {"serverIP", Value("10.0.0.1")}}));
  const std::string where = w.root.at("home/mac/Sub");
  startRestore(Value(where), chosen());
  ASSERT_TRUE(untilRestoreReleased());
  EXPECT_EQ(host->count("Success"), 1u);
  const auto all = logs.all();
  ASSERT_FALSE(all.empty());
  // The notice comes after all the session's other records, and the count below makes sure that it
  // is sent once.
  EXPECT_EQ(all.back(), "lastActivity anna mac");
  EXPECT_EQ(std::count(all.begin(), all.end(), "lastActivity anna mac"), 1);
}

class VersionRestore : public RestoreController {
 protected:
  // A file the server holds in four versions; each older content in the
  // engine's version store.
  VersionRestore() {
    // The current content counts as version 4. The three older ones lie in the store as v.txt.v1
    // to v.txt.v3, and the store's own v.txt holds the number 4.
    kovra.addServerFile("anna", "Mac1/src/v.txt", "fourth\n");
    const std::string store = kovra.serverRoot() + "/anna/home/Mac1/src/.kovra-ver";
    fs::create_directories(store);
    std::ofstream(store + "/v.txt") << "4\n";
    for (const char* v : {"1", "2", "3"})
      std::ofstream(store + "/v.txt.v" + v) << "content of version " << v << "\n";
  }
  // Asks for version 2, whose content "content of version 2" with its line end is 21 bytes, the
  // size given here. The version number is text, while the size comes both as text and as a
  // number.
  static Value request(const std::string& path = "/Mac1/src/v.txt") {
    return Value::makeDictionary({{"versionSelected", Value("2")},
                                  {"modificationDate", Value("Dec 01, 2026")},
                                  {"fileSize", Value("21 bytes")},
                                  {"sizeInBytes", Value(21)},
                                  {"versionFilePath", Value(path)},
                                  {"displayFilePath", Value(path)},
                                  {"mpcName", Value("Mac1")}});
  }
  // The daemon core's calls for "BackupRestore" VersionRestore "Start".
  void startVersion(const std::string& faults, const Value& data) {
    // The old controller is freed first, and then the recorders are emptied, so that each call
    // starts with clean records. Tests can therefore call this in a loop.
    restore.reset();
    logs.clear();
    {
      std::lock_guard<std::mutex> g(host->mu);
      host->messages.clear();
      host->calls.clear();
    }
    restore = std::make_shared<RestoreOperationController>(services(faults));
    restore->setIsRemoteStart(false);
    restore->setMIsLocalDiskRestore(false);
    restore->setMainController(nullptr);
    restore->setProfileName("mac");
    restore->setUserDetails("anna");
    restore->setMpcName("Mac1");
    // value() throws if the request cannot be read at all. The path that climbs out of its folder
    // does get through this step, so it is the controller that has to refuse it.
    restore->performVersionRestore(VersionRestoreChoice::fromValue(data).value());
  }
  // The "versionRestore" messages' operations, in order.
  std::vector<std::string> versionMessages() {
    // Messages of other types, such as "Progress", are left out, which is why the tests check
    // those separately through the host's counts.
    std::lock_guard<std::mutex> g(host->mu);
    std::vector<std::string> out;
    for (const auto& m : host->messages)
      if (m.stringFor("type") == "versionRestore") out.push_back(m.stringFor("operation"));
    return out;
  }
  std::string fallback() const { return w.root.at("home/mac/Restored Files"); }
};

TEST_F(VersionRestore, VersionTwoComesBackAsTheUsersWithItsMessagesAndRecords) {
  startVersion("", request());
  ASSERT_TRUE(untilRestoreReleased());
  // The request names no destination, so the file comes back into the default folder under its
  // plain name, without the version in it.
  EXPECT_EQ(fileText(fallback() + "/v.txt"), "content of version 2\n");
  EXPECT_EQ(ownerOf(fallback() + "/v.txt"), 1000u);
  EXPECT_EQ(versionMessages(), (std::vector<std::string>{"versionWillStart", "versionDidFinish"}));
  {
    std::lock_guard<std::mutex> g(host->mu);
    for (const auto& m : host->messages)
      if (m.stringFor("type") == "versionRestore") {
        EXPECT_EQ(m.stringFor("destination"), fallback());
        EXPECT_EQ(m.stringFor("profile"), "mac");
        EXPECT_EQ(m.stringFor("UserName"), "anna");
      }
  }
  EXPECT_EQ(host->count("Start"), 1u);
  // A version run that succeeds sends no "Success" among its progress states. The client learns of
  // it from "versionDidFinish" alone.
  EXPECT_EQ(host->count("Success") + host->count("FailWithError") + host->count("Cancel"), 0u);
  // The engine ran as the user, on the one-line version list, with no secret on its command line.
  const auto runs = kovra.invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].value("uid", -1), 1000);
  // The version is added to the path as "_MVVER" and three digits, so version 2 becomes
  // "_MVVER002".
  EXPECT_EQ(runs[0]["list"], nlohmann::json::array({"/Mac1/src/v.txt_MVVER002"})) << runs[0].dump();
  EXPECT_EQ(runs[0].dump().find("secret"), std::string::npos);
  const std::string session = restore->mRestoreSessionFilePath();
  const std::string log = fileText(session);
  for (const std::string& part :
       {std::string("Restore Operation\nUsername: anna\n"), "Restore location: '" + fallback() + "'\n",
        std::string("\nRestore Content: \n(\n    /Mac1/src/v.txt\n)\n"),
        std::string("Version Restore File Name: /Mac1/src/v.txt  | File Version: 2 | File Size: 21 bytes \n"),
        std::string("\nRestored successfully\n")})
    EXPECT_NE(log.find(part), std::string::npos) << part << " in\n" << log;
  EXPECT_EQ(fileText(session + ".summary"),
            "Files considered for restore: 1\nFiles already present in the restore location: 0\n"
            "Files restored now: 1\n");
  EXPECT_EQ(ownerOf(session), 1000u);
  // Here the "information" record comes before "upload", the other way round than in a restore of
  // chosen files.
  EXPECT_EQ(logs.all(), (std::vector<std::string>{
                            "postLogNotification Restore RestoreOperationDidStartSuccessfully Inprogress anna mac",
                            "information - 1", "upload",
                            "postLogNotification Restore RestoreOperationDidFinishSuccessfully Success anna mac"}));
  // The cancel file and the work files stay in the account's private folder.
  const std::string work = w.files.pathForApplicationFile(59) + "/Operation/version";
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  // Mode 0700 with owner 0 keeps the user out. Whoever could write to this folder could also
  // change the file that tells the run whether it was cancelled.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(fileText(work + "/VersionRestoreCancelCheck"), "0");
}

// What one engine record of a version run shows the client.
TEST_F(VersionRestore, ProgressRecordsShowTheVersionsShareDone) {
  restore = std::make_shared<RestoreOperationController>(services(""));
  restore->setProfileName("mac");
  restore->setUserDetails("anna");
  // Holds a reference to the restore controller, which therefore has to stay alive for as long as
  // this object is used. Nothing is started; only the parsing of engine lines is tested.
  VersionRestoreController version(*restore);
  version.setVersionFilepath("/Mac1/src/v.txt");
  TSVersion v;
  v.size = "2 KB";
  // The number is what the percentages are worked out from. The text above is passed on to the
  // client unchanged as "filesize".
  v.mSizeinBytes = 2000;
  version.setSelectedVersionObj(v);
  auto line = [](const char* done, const char* per, const char* type) {
    return std::string("<item tottrf_sz=\"") + done + "\" per=\"" + per + "\" rate_trf=\"0.00kB/s\" trf_type=\"" +
           type + "\" fname=\"v.txt\"/>";
  };
  struct Case {
    std::string line;
    const char* status;
    const char* mode;
    const char* percentage;
  };
  // The share comes from the bytes done against the version's 2000 bytes, not from the engine's
  // own "per": 1000 gives 50 although the engine says 99.5. 2000 gives 100, and 5000 is held at
  // 100 instead of showing 250.
  const std::vector<Case> cases{
      {line("1000", "99.5", "FULL"), "Inprogress", "[Full Restore]", "50"},
      {line("2000", "100", "INCREMENTAL"), "Done", "[Incremental Restore]", "100"},
      {line("5000", "100", "SYNC"), "Done", "[Sync File]", "100"},
  };
  for (const Case& c : cases) {
    const Value r = version.parseOutputLine(c.line);
    ASSERT_TRUE(r.isDictionary()) << c.line;
    EXPECT_EQ(r.stringFor("fileTransferedStatus"), c.status) << c.line;
    EXPECT_EQ(r.stringFor("tansferMode"), c.mode) << c.line;
    EXPECT_EQ(r.stringFor("percentage"), c.percentage) << c.line;
    EXPECT_EQ(r.stringFor("filename"), "/Mac1/src/v.txt");
    EXPECT_EQ(r.stringFor("filesize"), "2 KB");
    EXPECT_EQ(r.stringFor("speed"), "0.00kB/s") << "the engine's own rate, never an invented one";
  }
  // Beyond the version's size: the whole size, shown as done.
  const Value over = version.parseOutputLine(line("5000", "100", "SYNC"));
  EXPECT_EQ(over.stringFor("cumulativetransfersize"), over.stringFor("totalsize"));
  // A line that is no record gives a value that is not a dictionary, so callers have to check for
  // that before they read any keys.
  EXPECT_FALSE(version.parseOutputLine("not a record").isDictionary());
}

// The searches number a file's versions from its first backup (file_ver, the
// current one the highest): the chosen number is that version, never one
// counted back from the current (version 1 and 3 of four differ from 1 and 3 back).
TEST_F(VersionRestore, TheChosenVersionIsTheOneTheSearchesNumber) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"1", "content of version 1\n"}, {"3", "content of version 3\n"}, {"4", "fourth\n"}};
  for (const auto& [chosen, content] : cases) {
    SCOPED_TRACE("version " + chosen);
    // Version contents land under one file name, so a file left by the round before could hide a
    // restore that wrote nothing.
    fs::remove(fallback() + "/v.txt");
    Value data = request();
    data.set("versionSelected", Value(chosen));
    startVersion("", data);
    ASSERT_TRUE(untilRestoreReleased());
    EXPECT_EQ(fileText(fallback() + "/v.txt"), content);
    EXPECT_EQ(versionMessages(), (std::vector<std::string>{"versionWillStart", "versionDidFinish"}));
  }
}

// Every version run ends once: a Stop during the run cancels it, an engine
// failure fails it (never a success), an unusable request starts nothing.
TEST_F(VersionRestore, EachRunEndsOnceAsItEnded) {
  struct Case {
    const char* what;
    std::string faults;
    Value request;
    bool stop;
    std::vector<std::string> messages;
    const char* end;  // the "Progress" end, or "" for none
    const char* logPart;
    std::size_t runs;
  };
  // The stop case holds the engine after it read its list, so the Stop comes
  // before any file is copied however slowly this machine starts it.
  const std::string hold = w.root.at("kovra-hold");
  fs::create_directories(hold);
  // Opened to everyone, because the engine runs as the user and has to create its marker in a
  // folder made by the test's own user.
  fs::permissions(hold, fs::perms::all);
  const std::vector<Case> cases{
      {"a stop during a slow run", "slow=4000;pause-after-list=" + hold, request(), true,
       {"versionWillStart", "VersiondidCancel"}, "", "\nVersion Restore: Operation cancelled\n", 1},
      {"a critical fault", "critical", request(), false,
       {"versionWillStart"}, "FailWithError", "ERROR: account has been blocked", 1},
      {"a version the server lacks", "", request("/Mac1/src/none.txt"), false,
       {"versionWillStart"}, "FailWithError", "SFERROR [/Mac1/src/none.txt_MVVER002], : Path not Found", 1},
      {"a path that climbs", "", request("/Mac1/../../etc/shadow"), false, {}, "FailWithError", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fallback() + "/v.txt");
    // The engine's runs add up over the cases, so each case is judged by the difference from this
    // count.
    const std::size_t before = kovra.invocationCount();
    startVersion(c.faults, c.request);
    if (c.stop) {
      ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return fs::exists(hold + "/listed"); }));
      restore->stopProcess();
      restore->stopProcess();  // a second Stop changes nothing
      std::ofstream(hold + "/go").put('\n');
    }
    ASSERT_TRUE(untilRestoreReleased());
    EXPECT_EQ(versionMessages(), c.messages);
    // Each end is compared with the one expected for the case. An empty text equals none of them,
    // so the cancelled run must show no "Progress" end at all; its end is the "VersiondidCancel"
    // message.
    for (const char* end : {"Success", "FailWithError", "Cancel"})
      EXPECT_EQ(host->count(end), std::string(c.end) == end ? 1u : 0u) << end;
    EXPECT_EQ(kovra.invocationCount() - before, c.runs);
    // A request that is refused before any engine ran has no log lines or file to look for.
    if (c.runs == 0) continue;
    const std::string log = fileText(restore->mRestoreSessionFilePath());
    EXPECT_NE(log.find(c.logPart), std::string::npos) << log;
    EXPECT_EQ(log.find("Restored successfully"), std::string::npos) << log;
    // Neither a cancelled nor a failed run may leave a file under the final name, where the user
    // would take it for the restored version.
    EXPECT_FALSE(fs::exists(fallback() + "/v.txt"));
  }
}

TEST_F(RestoreController, AnRsyncProtocolAccountsRestoreComesFromItsModuleAsTheUsers) {
  becomeRsyncAccount();
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"/Mac1/src/a.txt", "alpha\n"}, {"/Mac1/src/b.txt", "beta\n"}, {"/Mac1/src/Docs/x.txt", "ex\n"}})
    w.root.writeFile(kovra.serverRoot().substr(w.root.path().size()) + "/anna/mervo" + path, content);
  kovra.openTo(1000, 1000);
  std::vector<std::string> searched;
  // Set before startRestore, as services() passes a search on only if one is there. The answer
  // gives the bare file name, so the folder has to be put in front of it by the restore.
  rsyncFolderSearch = [&](const ClientUser& user, const std::string& folder) -> std::optional<Value> {
    searched.push_back(user.UserName() + " " + folder);
    return Value::makeArray({Value::makeDictionary({{"FileName", Value("x.txt")}, {"FileSize", Value("3")}})});
  };
  const std::string where = w.root.at("home/mac/Back here");
  startRestore(Value(where), chosen());
  ASSERT_TRUE(untilRestoreReleased());
  ASSERT_NE(dynamic_cast<RsyncOperationManager*>(restore->manager()), nullptr);
  EXPECT_EQ(fileText(where + "/a.txt"), "alpha\n");
  EXPECT_EQ(fileText(where + "/b.txt"), "beta\n");
  // Unlike with the other kind of account, a file found inside a chosen folder keeps its whole
  // server path below the destination. Files that were chosen singly still land directly in it.
  EXPECT_EQ(fileText(where + "/Mac1/src/Docs/x.txt"), "ex\n");
  for (const char* p : {"", "/a.txt", "/b.txt", "/Mac1/src/Docs/x.txt"}) EXPECT_EQ(ownerOf(where + p), 1000u) << p;
  // Only the folder is searched. The two chosen files go into the restore set as they are.
  EXPECT_EQ(searched, std::vector<std::string>{"anna /Mac1/src/Docs"});
  // The listing handed every entry to the final restore set, in order.
  EXPECT_EQ(restore->finalRestoreSet(),
            (std::vector<std::string>{"/Mac1/src/a.txt", "/Mac1/src/b.txt", "/Mac1/src/Docs/x.txt"}));
  EXPECT_EQ(host->count("Start"), 1u);
  EXPECT_EQ(host->count("Success"), 1u);
  EXPECT_EQ(host->count("FailWithError") + host->count("Cancel"), 0u);
  EXPECT_EQ(host->count("finished anna IntRestore mac"), 1u);
}

TEST_F(RestoreController, AnRsyncProtocolAccountsRestoreFromADriveEndsWithOneFailureAndATraceLine) {
  becomeRsyncAccount();
  // The last argument makes it a restore from a drive, so it ends as "LocalIntRestore" and has to
  // be waited for under that name.
  startRestore(Value(w.root.at("home/mac/Back here")), chosen(), true);
  ASSERT_TRUE(untilRestoreReleased("LocalIntRestore"));
  EXPECT_EQ(host->count("FailWithError"), 1u);
  EXPECT_EQ(host->count("Start"), 0u);
  EXPECT_TRUE(traced("Restores of this kind of account are not available in this daemon"));
  EXPECT_EQ(kovra.invocationCount(), 0u);
}

TEST_F(RestoreController, ALocalRestoreEndsUnderItsOwnName) {
  // No drive: the searches find nothing; the job still ends, once, as it was recorded.
  restore.reset();
  auto s = services("");
  s.manager.searchDatabases = std::make_shared<test::FakeSearchDatabases>();
  restore = std::make_shared<RestoreOperationController>(s);
  restore->setMIsLocalDiskRestore(true);
  restore->setMainController(nullptr);
  restore->setProfileName("mac");
  restore->setUserDetails("anna");
  // Names a drive that does not exist, so the restore fails for lack of anything to read, and the
  // test is about the names used at its end.
  restore->setDestDrive(w.root.at("media/NoSuchDrive"));
  restore->initializeRestoreAtLocation(Value(w.root.at("home/mac/Local")),
                                       Value(), Value::makeArray({item("/Users/a/Docs", "Folder")}));
  ASSERT_TRUE(untilRestoreReleased("LocalIntRestore"));
  // Checked as well, because a job ended under the other name would stay open in the daemon core's
  // records.
  EXPECT_EQ(host->count("finished anna IntRestore mac"), 0u);
  EXPECT_EQ(host->count("FailWithError"), 1u);
  // The clients know it as a restore from a drive.
  EXPECT_EQ(host->last("FailWithError")->stringFor("operation"), "IntLocalRestore");
}

// A local restore reads the Wi-Fi storage device when the account's local
// destination is that device, whatever the request says: it then runs one
// engine only.
TEST_F(RestoreController, ALocalRestoreKnowsTheWifiDeviceFromTheAccount) {
  // Answers the two device questions from its flags, but only for the right key: one is asked by
  // user name and the other by profile. A caller that mixes up "anna" and "mac" gets false for
  // both.
  struct Machine final : OperationMachineService {
    Machine(bool w, bool m) : wifi(w), makers(m) {}
    std::optional<AccountEntry> profileAccount(const std::string&) const override { return std::nullopt; }
    std::vector<std::string> volumes() const override { return {}; }
    bool isFATFileSystem(const std::string&) const override { return false; }
    bool isWifiDiskForUser(const std::string& user) const override { return wifi && user == "anna"; }
    bool isTarselWifiDiskForProfile(const std::string& profile) const override { return makers && profile == "mac"; }
    bool isDesktopApplicationRunning(const std::string&) const override { return false; }
    bool wifi, makers;
  };
  struct Case {
    const char* what;
    // Only a Wi-Fi device of another make leads to a single engine. The maker's own device is read
    // over Wi-Fi too, but keeps both engines.
    bool wifi, makers, oneEngine;
  } cases[] = {
      {"a drive", false, false, false},
      {"a Wi-Fi device of another make", true, false, true},
      {"the maker's Wi-Fi device", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool wifi = c.wifi;
    // The manager's trace lines add up over the cases, so only those after this point belong to
    // the present one.
    const std::size_t tracedBefore = w.traceLines().size();
    restore.reset();
    {
      std::lock_guard<std::mutex> g(host->mu);
      host->messages.clear();
      host->calls.clear();
    }
    auto s = services("");
    s.manager.searchDatabases = std::make_shared<test::FakeSearchDatabases>();
    s.operationMachine = std::make_shared<Machine>(wifi, c.makers);
    restore = std::make_shared<RestoreOperationController>(s);
    restore->setMIsLocalDiskRestore(true);
    // Set to the opposite of the truth each time, so a restore that trusted the request would fail
    // in all three cases.
    restore->setMIsWifiDevice(!wifi);  // the request's flag is not what decides
    restore->setMainController(nullptr);
    restore->setProfileName("mac");
    restore->setUserDetails("anna");
    restore->setDestDrive(w.root.at("media/NoSuchDrive"));
    restore->initializeRestoreAtLocation(Value(w.root.at("home/mac/Local")), Value(),
                                         Value::makeArray({item("/Users/a/Docs", "Folder")}));
    ASSERT_TRUE(untilRestoreReleased("LocalIntRestore"));
    // This searches the fixture's traces from all rounds so far. It works because the drive, which
    // must not leave such a line, comes first; a case without Wi-Fi placed after the others would
    // find theirs.
    EXPECT_EQ(traced("from the Wi-Fi storage device"), wifi);
    bool oneEngine = false;
    const auto lines = w.traceLines();
    for (std::size_t i = tracedBefore; i < lines.size(); ++i)
      oneEngine |= lines[i].find("Will not start Engine Two") != std::string::npos;
    EXPECT_EQ(oneEngine, c.oneEngine);
  }
}

// A Stop that says the drive of a local restore was ejected: the restore's
// summary tells of the ejected drive, not of the user's cancel, and the
// daemon core's mark is cleared. (The run reads the server, held after its
// list; it is a drive restore for its end: the drive's database is not what
// this test is about.)
TEST_F(RestoreController, ACancelAfterItsDriveWasEjectedIsNotTheUsersCancel) {
  const std::string hold = kovra.folder() + "/hold";
  fs::create_directories(hold);
  ASSERT_EQ(::chown(hold.c_str(), 1000, 1000), 0);
  restore.reset();
  auto s = services("pause-after-list=" + hold);
  s.manager.searchDatabases = std::make_shared<test::FakeSearchDatabases>();
  restore = std::make_shared<RestoreOperationController>(s);
  restore->setMainController(nullptr);
  restore->setProfileName("mac");
  restore->setUserDetails("anna");
  restore->setMpcName("Mac1");
  // Sets the name for the end by hand, because the drive flag is still off when the run starts.
  restore->setRegisteredOperation("LocalIntRestore");
  restore->initializeRestoreAtLocation(Value(w.root.at("home/mac/Ejected")), Value(), chosen());
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return fs::exists(hold + "/listed"); }));
  // Turned on only once the engine has its list. Set before the start, it would have made the run
  // read the missing drive in place of the server.
  restore->setMIsLocalDiskRestore(true);
  // The mark has to be there before the Stop, since the reason for the cancel is taken from it
  // when the run ends.
  host->ejected = true;
  restore->stopProcess();
  ASSERT_TRUE(untilRestoreReleased("LocalIntRestore"));
  EXPECT_EQ(host->count("Cancel"), 1u);
  const std::string summary = fileText(restore->mRestoreSessionFilePath() + ".summary");
  // The drive's message must be the first line of the summary, in the place where a user's cancel
  // would otherwise stand.
  EXPECT_EQ(summary.rfind("Restore failed since the selected disk for local restore was ejected. Kindly load the disk "
                          "again to continue restore.\n",
                          0),
            0u)
      << summary;
  EXPECT_EQ(summary.find("cancelled by the user"), std::string::npos) << summary;
  EXPECT_FALSE(host->ejected.load());
}

// A version restore is recorded as "IntRestore" even when it reads a drive:
// it ends under that name, and its run takes the drive's form.
TEST_F(VersionRestore, AVersionRestoreFromADriveEndsUnderTheNameItWasRecordedWith) {
  restore = std::make_shared<RestoreOperationController>(services(""));
  // Only the form of the engine's run follows from this flag here. The name at the end stays
  // "IntRestore", unlike for a restore of chosen files from a drive.
  restore->setMIsLocalDiskRestore(true);
  restore->setMainController(nullptr);
  restore->setProfileName("mac");
  restore->setUserDetails("anna");
  restore->setDestDrive(w.root.at("media/NoSuchDrive"));
  restore->performVersionRestore(VersionRestoreChoice::fromValue(request()).value());
  ASSERT_TRUE(untilRestoreReleased("IntRestore"));
  EXPECT_EQ(host->count("finished anna LocalIntRestore mac"), 0u);
  EXPECT_EQ(host->count("FailWithError"), 1u);
  const auto runs = kovra.invocations();
  // The engine is launched even though the drive is missing. The failure comes from that run, so
  // its options can be checked.
  ASSERT_EQ(runs.size(), 1u);
  const auto options = test::optionsOf(runs[0]);
  // The destination is the drive's path, then the fixed folder, the account and the computer.
  // setMpcName is not called in this test; "Mac1" is also the name carried by the request.
  EXPECT_NE(std::find(options.begin(), options.end(),
                      "--portable-dest=" + w.root.at("media/NoSuchDrive") + "/TarselLocal/anna/Mac1"),
            options.end())
      << runs[0].dump();
  // No stored checksums: the engine must not assume the default key.
  for (const auto& o : options) EXPECT_FALSE(o.starts_with("--def-local=")) << o;
}

}  // namespace
}  // namespace tarsel
