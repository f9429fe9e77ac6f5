// The local backup controller over the real two-engine manager and the
// stand-in engine, writing to a folder that stands for a mounted volume: the
// destination it chooses and refuses, its "Progress" messages, the session
// files, the drive database's records, the one end of each run with its
// status, and the release.

#include "daemon/two_engine/controllers/VexloLocalOperationController.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "daemon/database/local/LocalFolders.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/values/Plist.h"
#include "platform/machine/FakeMachineIdentity.h"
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

// Runs the local backup controller from start to release on a temporary root. The fixture prepares
// the account, the mounted volume and the source files, start() hands the controller its services
// and settings, and untilReleased() steps the virtual clock until the recording host notes the
// release. Tests then compare what the host, the session logs and the drive database recorded with
// what is on the disk. Callbacks can come from other threads, so the fixture's shared lists are
// read and written under a mutex. File owners are checked too, which is why folders are handed to
// user 1000 along the way.
constexpr std::int32_t kCodeLocalBackupset = 21;
constexpr std::int32_t kCodeUserFolder = 58;

// The drive's database manager as the controller sees it. Like the real one,
// its set-up makes its folder on the drive as root.
struct RecordingDriveDB final : RegistryObject, TarselDBManaging {
  // The folders made here belong to the test process. Parents that the controller has not made
  // beforehand would get that owner, and the owner checks of the first test would fail. The
  // account is stored without the lock, so read it only after the run's release.
  void setUp(const DBAccount& a) override {
    account = a;
    fs::create_directories(a.destination + "/" + MVLocalizedString("ApplicationName") + "Local/" + a.userName + "/LDB");
  }
  void addBackedUpFileDetails(const Value& record) override {
    std::lock_guard<std::mutex> g(mu);
    records.push_back(record);
  }
  void setMIsLocalBackupRunning(bool running) override { note(running ? "running YES" : "running NO"); }
  void stopDBOperation() override { note("stop"); }
  void backupOperationFinished() override { note("finished"); }
  void note(std::string c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(c));
  }
  // Keeps the order of arrival, which need not be the order of the source files; sort before
  // comparing. Records with a status other than "Done" are passed over.
  std::vector<std::string> finishedNames() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& r : records)
      if (r.stringFor("fileTransferedStatus") == "Done") out.push_back(r.stringFor("filename"));
    return out;
  }
  std::mutex mu;
  std::vector<Value> records;
  std::vector<std::string> calls;
  DBAccount account;
};

class LocalBackupController : public ::testing::Test {
 protected:
  LocalBackupController() : host(std::make_shared<RecordingHost>(w.root.at("keys"), 0)) {
    w.readyForWalkedRuns(kovra);
    writeUserPlist(AccountFiles::loginDetailsPath(w.files.homeDirectory(), "anna"),
                   Value::makeDictionary({{"isVexlo", Value(true)},
                                          {"TarselUsername", Value("anna")},
                                          {"Username", Value("anna")},
                                          {"Password", Value("secret")},
                                          {"EncType", Value("DEFAULT")},
                                          {"serverName", Value("S")},
                                          {"serverIP", Value("10.0.0.1")}}));
    // Inside this constructor the name hides the fixture's marker(), which is a different file.
    const std::string marker = AccountFiles::vexloUserDetailsPath("anna");
    fs::create_directories(fs::path(marker).parent_path());
    (void)writePlistFile(marker, Value::makeDictionary());
    // The volume: a folder of the profile's user, mounted inside the mount root.
    volume = w.root.at("media/Disk");
    fs::create_directories(volume);
    ::chmod(w.root.at("media").c_str(), 0755);
    // Giving the folder to another user needs root's rights, so this expectation fails when an
    // ordinary user other than 1000 runs the tests.
    EXPECT_EQ(::chown(volume.c_str(), 1000, 1000), 0);
    // What makes the folder a volume is this entry, not its place under "media": a plain folder
    // beside it is refused as a drive.
    w.mounts->add(volume, "ext4", "/dev/sdb1", MountEntry::Kind::Removable);
  }
  ~LocalBackupController() override {
    // The controller is declared before mu, pushes and traceLines, so by default it would be
    // destroyed after them, and a late trace would lock a mutex that is gone. Letting go of it
    // first also gets its last lines into the output below.
    controller.reset();
    if (!HasFailure()) return;
    for (const auto& line : traces()) std::cerr << "  trace: " << line << "\n";
    for (const auto& line : w.traceLines()) std::cerr << "  manager: " << line << "\n";
    for (const auto& s : host->states()) std::cerr << "  state: " << s << "\n";
  }

  // The ASSERT leaves only this helper when a write fails; the caller goes on with the failure
  // recorded.
  void writeUserPlist(const std::string& path, const Value& value) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, value));
    (void)::chown(path.c_str(), 1000, 1000);
    // Hands over each folder above the file up to, but not including, the home folder: for
    // "home/mac/x/y/f" these are "y" and "x". The end is found by comparing path lengths, so the
    // path must lie below "home/mac".
    for (fs::path p = fs::path(path).parent_path(); p.string().size() > w.root.at("home/mac").size(); p = p.parent_path())
      (void)::chown(p.c_str(), 1000, 1000);
  }
  // An empty list still writes a file, holding an empty array; the run without a selection relies
  // on that.
  void writeLocalSet(const std::vector<std::string>& paths) {
    Value set = Value::makeArray();
    for (const auto& p : paths) set.push(Value(p));
    writeUserPlist(w.files.pathForApplicationFile(kCodeLocalBackupset), set);
  }
  std::vector<std::string> sourceFiles(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
      out.push_back(kovra.sourceRoot() + kovra.addSourceFile("/set/d" + std::to_string(i % 2) + "/f" +
                                                                 std::to_string(i) + ".txt",
                                                             "content " + std::to_string(i) + "\n"));
    return out;
  }

  InteractiveControllerServices services(const std::string& faults) {
    InteractiveControllerServices s;
    s.clock = w.clock.get();
    // The accounts are a member of the world, so the deleter does nothing; the pointer is good
    // only as long as the fixture lives.
    s.accounts = std::shared_ptr<const Accounts>(&w.accounts, [](const Accounts*) {});
    s.machine = machine;
    // Copies the host pointer as it is now. A test that wants a new host must replace it before
    // start(), since a later change would not reach this controller.
    s.hostFor = [h = host](TarselDaemonController*) { return h; };
    s.sessionLogging = &logs;
    s.manager = w.services();
    // Has to follow the assignment above, which would overwrite the environment carrying the
    // faults.
    s.manager.engineEnvironment = kovra.environment(faults);
    s.flows.enumeration = VexloOperationManager::diskWalkFlow();
    s.enginePath = [](std::int32_t) { return test::kovraPath(); };
    // Each push is kept as profile and status, so a success reads "mac 0".
    s.stopInProgressChannel = [this](const SessionLogSubject& subject, int status) {
      std::lock_guard<std::mutex> g(mu);
      pushes.push_back(subject.profile + " " + std::to_string(status));
    };
    s.trace = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      traceLines.push_back(line);
    };
    return s;
  }

  // The daemon core's calls for "BackupRestore" IntLocalBackup "Start".
  void start(const std::string& drive = "Disk", const std::string& mpc = "Mac1", const std::string& faults = "") {
    controller = std::make_shared<VexloLocalOperationController>(services(faults));
    controller->setMpcName(mpc);
    controller->setMCurrentDestinationDrive(drive);
    controller->setMSelectedVolume(drive);
    controller->setIsFatFS(false);
    controller->setMIsWifiDevice(false);
    controller->setIsRemoteStart(false);
    // No daemon controller is needed, because hostFor ignores its argument and returns the
    // recording host.
    controller->setMainController(nullptr);
    controller->setprofileName("mac");
    controller->setUserDetails("anna");
    controller->setDBmanager(db);
    // Comes last, as the run begins here with whatever was set before. The call returns while the
    // run may still be going on, so a test waits with untilReleased() before it reads results.
    controller->backupInitialise();
  }

  bool untilReleased() {
    // Waits for the release, not merely for an end message. The count is never reset, so a test
    // with several runs needs a new host for each; otherwise the release of the run before would
    // satisfy the wait at once.
    return test::runClockUntil(*w.clock, [&] { return host->count("finished anna IntLocalBackup mac") > 0; },
                               std::chrono::seconds(240));
  }
  // Adds up the three kinds of end, so a check for 1 catches a missing end, a repeated one and two
  // of different kinds.
  std::size_t ends() {
    std::size_t n = 0;
    for (const char* end : {"Success", "FailWithError", "Cancel"}) n += host->count(end);
    return n;
  }
  std::vector<std::string> pushed() {
    std::lock_guard<std::mutex> g(mu);
    return pushes;
  }
  std::vector<std::string> traces() {
    std::lock_guard<std::mutex> g(mu);
    return traceLines;
  }
  // Put together here without the controller's own destinationFolder(), which keeps the comparison
  // with controller->destination() meaningful.
  std::string destination() const {
    return volume + "/" + MVLocalizedString("ApplicationName") + "Local/anna/Mac1";
  }
  // Expected to exist after a success and to be absent after a cancelled or failed run.
  std::string marker() const { return w.files.pathForApplicationFile(kCodeUserFolder) + "/localBackup"; }

  // Stays the first member: kovra and host are built from its root, and the services hold plain
  // pointers to its clock and spawner, so it must be destroyed last.
  test::TwoEngineWorld w;
  test::KovraWorld kovra{w.root.at("world")};
  std::shared_ptr<RecordingHost> host;
  RecordingSessionLogs logs;
  std::shared_ptr<const MachineIdentity> machine = std::make_shared<FakeMachineIdentity>();
  std::shared_ptr<RecordingDriveDB> db = std::make_shared<RecordingDriveDB>();
  std::string volume;
  std::shared_ptr<VexloLocalOperationController> controller;
  std::mutex mu;
  std::vector<std::string> pushes;
  std::vector<std::string> traceLines;
};

TEST_F(LocalBackupController, ABackupLandsOnTheVolumeWithOneSuccessAndEveryRecordReachesTheDrive) {
  const auto files = sourceFiles(8);
  writeLocalSet({kovra.sourceRoot() + "/set"});
  start();
  ASSERT_TRUE(untilReleased());

  EXPECT_EQ(controller->destination(), destination());
  // Made as the profile's user before the database manager made its folder.
  for (fs::path p = destination(); p != volume; p = p.parent_path()) {
    // Visits Mac1, the account folder and the application's folder, stopping below the volume. Had
    // the database's set-up come first, the upper two would belong to the test process.
    struct stat owner {};
    ASSERT_EQ(::stat(p.c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, 1000u) << p;
  }
  // The source path is absolute and is repeated in full below the destination folder.
  for (const auto& f : files) EXPECT_EQ(fileText(destination() + f), fileText(f)) << f;
  // So is the drive database's folder.
  const std::string ldb = ldbfolders::driveDatabaseFolder(volume, "anna");
  ASSERT_FALSE(ldb.empty());
  fs::path folder(ldb);
  // A path ending in a slash has an empty file name, and its parent is the same folder without the
  // slash.
  if (folder.filename().empty()) folder = folder.parent_path();
  for (fs::path p = folder; p != volume; p = p.parent_path()) {
    struct stat owner {};
    ASSERT_EQ(::stat(p.c_str(), &owner), 0) << p;
    // The recorder's create_directories leaves an existing folder as it is, so the database folder
    // belongs to user 1000 only if the controller made it earlier or handed it over afterwards.
    EXPECT_EQ(owner.st_uid, 1000u) << p;
  }
  EXPECT_EQ(host->count("Start"), 1u);
  EXPECT_EQ(ends(), 1u);
  // An ASSERT, because the next line dereferences the last success message.
  ASSERT_EQ(host->count("Success"), 1u);
  const Value success = *host->last("Success");
  EXPECT_EQ(success.stringFor("operation"), "IntLocalBackup");
  EXPECT_EQ(success.get("data")->stringFor("succesFileCount"), "8");
  EXPECT_EQ(success.get("data")->stringFor("Profile"), "mac");
  EXPECT_FALSE(success.get("data")->contains("filesConsideredForBackup"));
  // The drive's database: set up on the volume, every finished file handed over.
  EXPECT_EQ(db->account.destination, volume);
  // The computer name was given as "Mac1"; the database receives it with a leading slash.
  EXPECT_EQ(db->account.mpcName, "/Mac1");
  auto names = db->finishedNames();
  std::sort(names.begin(), names.end());
  auto expected = files;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(db->calls.front(), "running YES");
  // The marker, the profile user's; the status and the record calls.
  struct stat st {};
  // lstat looks at the marker itself, so a link to a file of the right owner would not pass for
  // it.
  ASSERT_EQ(::lstat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(pushed(), std::vector<std::string>{"mac 0"});
  EXPECT_EQ(logs.all().back(), "status YES -");
  EXPECT_EQ(logs.posts().back(),
            "postLogNotification Local Backup LocalBackupOperationDidFinishSuccesfully Success anna mac");
  const std::string summary = fileText(controller->mBackupSessionFilePath() + ".summary");
  EXPECT_NE(summary.find("Files backed up now: 8 Size: "), std::string::npos) << summary;
  const std::string log = fileText(controller->mBackupSessionFilePath());
  EXPECT_NE(log.find("Backed up successfully"), std::string::npos);
  EXPECT_NE(log.find("] File: " + files[0] + " File size: "), std::string::npos) << log;
  EXPECT_EQ(logs.uploads.back().stringFor("opType"), "Local Backup");
}

// The daemon core's volume watch reaches the local backup as it reaches the
// online one (through the registry that keeps it): a volume of the set
// unmounted while the run goes on is noted by its manager, another volume is
// not.
TEST_F(LocalBackupController, AnUnmountNoticeReachesTheManagerThroughTheRegistrysView) {
  (void)sourceFiles(2);
  writeLocalSet({kovra.sourceRoot() + "/set"});
  start();
  // The manager has to exist as soon as start() returns, before this test waits on the clock.
  ASSERT_TRUE(controller->manager());
  const std::shared_ptr<RegistryObject> kept = controller;
  // Goes through the base type on purpose of the lookup: the cast yields null unless the
  // controller also implements the observer, whatever its static type offers.
  const auto observer = std::dynamic_pointer_cast<VolumeUnmountObserver>(kept);
  ASSERT_TRUE(observer);
  observer->volumeUnmountNotificationForVolumeName(w.root.at("media/Elsewhere"));
  EXPECT_TRUE(controller->manager()->ejectedVolumeSetForInteractiveBackup().empty());
  // The volume named here is the one holding the source files, not the drive that receives the
  // backup.
  observer->volumeUnmountNotificationForVolumeName(kovra.sourceRoot());
  ASSERT_TRUE(untilReleased());
  // Read after the release, so the manager and its list must outlast the run. The whole list is
  // compared, which also shows that the other volume was never added.
  EXPECT_EQ(controller->manager()->ejectedVolumeSetForInteractiveBackup(), std::vector<std::string>{kovra.sourceRoot()});
  EXPECT_EQ(ends(), 1u);
  // The run still succeeds; its session log and summary carry the note.
  EXPECT_EQ(host->count("Success"), 1u);
  const std::string note = "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";
  const std::string session = controller->mBackupSessionFilePath();
  EXPECT_NE(fileText(session).find("\n" + note), std::string::npos) << fileText(session);
  // One line break comes before the note in the session log, but two in the summary.
  EXPECT_NE(fileText(session + ".summary").find("\n\n" + note), std::string::npos) << fileText(session + ".summary");
}

TEST_F(LocalBackupController, DriveNamesAndFolderNamesThatAreNotOneVolumeOrOneNameAreRefused) {
  fs::create_directories(w.root.at("media/Plain"));  // a folder, not a mount
  fs::create_directories(volume + "/inside");
  fs::create_directory_symlink(volume, w.root.at("linkToDisk"));
  struct Case {
    std::string drive;
    std::optional<std::string> volume;
  };
  // A bare name is looked up below the mount root, while an absolute path counts once it resolves
  // to a mount point, through a link or with a trailing slash. Lying inside a volume is not
  // enough. The last path resolves to "media/Plain", a folder that is no mount, and gives no
  // volume.
  const std::vector<Case> cases = {
      {"Disk", volume},
      {volume, volume},
      {volume + "/", volume},
      {w.root.at("linkToDisk"), volume},  // resolves to the mount point
      {volume + "/inside", std::nullopt},
      {"Plain", std::nullopt},
      {"../Disk", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {w.root.at("media/Disk/../Plain"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VexloLocalOperationController::volumeForDrive(c.drive, *w.mounts), c.volume) << c.drive;

  const std::string app = MVLocalizedString("ApplicationName");
  EXPECT_EQ(VexloLocalOperationController::destinationFolder("/v", "anna", "Mac1"), "/v/" + app + "Local/anna/Mac1");
  // Without a computer name the destination ends at the account's folder. An empty name is thus
  // allowed, whereas one with a slash or ".." gives no folder at all.
  EXPECT_EQ(VexloLocalOperationController::destinationFolder("/v", "anna", ""), "/v/" + app + "Local/anna");
  EXPECT_EQ(VexloLocalOperationController::destinationFolder("/v", "anna", "a/b"), std::nullopt);
  EXPECT_EQ(VexloLocalOperationController::destinationFolder("/v", "anna", ".."), std::nullopt);
  EXPECT_EQ(VexloLocalOperationController::destinationFolder("/v", "../x", "Mac1"), std::nullopt);
}

TEST_F(LocalBackupController, ARunThatCannotStartFailsOnceRecordsNothingAndIsReleased) {
  (void)sourceFiles(2);
  struct Case {
    const char* name;
    std::string drive;
    std::string mpc;
    bool withSet;
    const char* error;
  };
  // Each row spoils one input and leaves the others good, so the message expected can only come
  // from that input.
  const std::vector<Case> cases = {
      {"unmounted drive", "Plain", "Mac1", true, "The selected drive is not a mounted volume"},
      {"computer folder of two names", "Disk", "a/b", true, "The backup folder on the selected drive cannot be used"},
      {"empty local set", "Disk", "Mac1", false, "No files or folders are selected for local backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and database for each case, so that counts start at zero and the wait below
    // cannot be met by an earlier release.
    host = std::make_shared<RecordingHost>(w.root.at("keys"), 0);
    db = std::make_shared<RecordingDriveDB>();
    writeLocalSet(c.withSet ? std::vector<std::string>{kovra.sourceRoot() + "/set"} : std::vector<std::string>{});
    start(c.drive, c.mpc);
    ASSERT_TRUE(untilReleased());
    EXPECT_EQ(ends(), 1u);
    ASSERT_EQ(host->count("FailWithError"), 1u);
    EXPECT_EQ(host->last("FailWithError")->get("data")->stringFor("ErrorString"), c.error);
    // The failure is told without a start before it, so a listener cannot count on the two coming
    // in pairs.
    EXPECT_EQ(host->count("Start"), 0u);
    EXPECT_TRUE(db->finishedNames().empty());
    EXPECT_FALSE(fs::exists(marker()));
    controller.reset();
  }
  EXPECT_FALSE(fs::exists(volume + "/a"));
}

TEST_F(LocalBackupController, EndsByCancelEjectedDiskAndFailureCarryTheirStatus) {
  struct Case {
    const char* name;
    bool ejected;
    std::string faults;  // empty: stopped once listed
    const char* end;
    const char* push;
    const char* status;
    const char* summaryPart;
  };
  // Push status 2 goes with a plain cancel and 1 with a failure. An ejected disk changes a
  // cancel's push to 1 and its summary to the disk message, though the end is still Cancel and the
  // session status still names the user. It also turns a run without faults into FailWithError.
  const std::vector<Case> cases = {
      {"cancel", false, "", "Cancel", "mac 2", "status YES Backup operation cancelled by the user",
       "Backup operation cancelled by the user"},
      {"cancel of an ejected disk", true, "", "Cancel", "mac 1", "status YES Backup operation cancelled by the user",
       "Backup failed since the selected disk for local backup was ejected."},
      {"success of an ejected disk", true, "none", "FailWithError", "mac 1",
       "status NO Backup failed since the selected disk for local backup was ejected.",
       "Backup failed since the selected disk for local backup was ejected."},
      {"engine failure", false, "critical", "FailWithError", "mac 1", "status NO ", "Files considered for backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<RecordingHost>(w.root.at("keys"), 0);
    {
      std::lock_guard<std::mutex> g(mu);
      // The fixture serves all the cases, so what the last one pushed has to go before the exact
      // comparison below.
      pushes.clear();
    }
    logs.calls.clear();
    (void)sourceFiles(3);
    writeLocalSet({kovra.sourceRoot() + "/set"});
    const std::string hold = kovra.folder() + "/hold";
    // A "listed" file left by an earlier case would end the wait below before this engine had
    // listed anything. The folder is then given to user 1000, so that an engine running as that
    // user can write there.
    fs::remove_all(hold);
    fs::create_directories(hold);
    ASSERT_EQ(::chown(hold.c_str(), 1000, 1000), 0);
    const bool stop = c.faults.empty();
    // Three kinds of run: empty faults pause the engine after its listing, "none" becomes an empty
    // string and lets it run through, and other text is passed on as the fault.
    start("Disk", "Mac1", stop ? "pause-after-list=" + hold : c.faults == "none" ? "" : c.faults);
    // Set on the host before the clock is stepped, so the flag is there when the end reads it.
    if (c.ejected) host->ejected = true;
    if (stop) {
      // Stopping only after the listing makes the cancel hit a run that is under way, not one that
      // has yet to begin.
      ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return fs::exists(hold + "/listed"); }));
      controller->stopProcess();
    }
    ASSERT_TRUE(untilReleased());
    EXPECT_EQ(ends(), 1u);
    EXPECT_EQ(host->count(c.end), 1u);
    EXPECT_EQ(pushed(), std::vector<std::string>{c.push});
    const std::string last = logs.all().back();
    // Only the beginning is compared; "status NO " therefore accepts any reason from the failing
    // engine.
    EXPECT_EQ(last.substr(0, std::string(c.status).size()), c.status);
    EXPECT_FALSE(host->ejected.load());  // the end that read it cleared it
    EXPECT_NE(fileText(controller->mBackupSessionFilePath() + ".summary").find(c.summaryPart), std::string::npos);
    EXPECT_FALSE(fs::exists(marker()));
    // A late end changes nothing.
    controller->operationDidCancel(*controller->manager());
    EXPECT_EQ(ends(), 1u);
    controller.reset();
  }
}

// A successful end completes the finished Wi-Fi change files of the drive's
// database and lists those still in progress; a failed end touches none.
TEST_F(LocalBackupController, ASuccessCompletesTheDrivesChangeFilesAndListsThoseInProgress) {
  (void)sourceFiles(2);
  writeLocalSet({kovra.sourceRoot() + "/set"});
  const std::string ldb = volume + "/" + MVLocalizedString("ApplicationName") + "Local/anna/LDB";
  fs::create_directories(ldb);
  // As an earlier run left them: the account's folders the user's, the database's root's.
  for (fs::path p = fs::path(ldb).parent_path(); p != volume; p = p.parent_path())
    ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0);
  // Covers three names: "100.mvt.wifi_3" should become "100.mvt", "102.mvt.wifi_30" shows that a
  // longer number is cut off whole, and the one ending in ".progress" must keep its name.
  for (const char* name : {"/100.mvt.wifi_3", "/101.mvt.wifi_3.progress", "/102.mvt.wifi_30"})
    std::ofstream(ldb + name) << "rows";
  start();
  ASSERT_TRUE(untilReleased());
  ASSERT_EQ(host->count("Success"), 1u);
  EXPECT_TRUE(fs::exists(ldb + "/100.mvt"));
  EXPECT_TRUE(fs::exists(ldb + "/102.mvt"));
  EXPECT_TRUE(fs::exists(ldb + "/101.mvt.wifi_3.progress"));
  auto list = readPlistFile(ldb + "/wifiMvt");
  ASSERT_TRUE(list.isOk());
  // Comparing the whole array proves that the completed files are not listed, and that the entry
  // is a full path.
  EXPECT_EQ(*list, Value(Value::Array{Value(ldb + "/101.mvt.wifi_3.progress")}));
}

// On a FAT volume a file of 4 GiB is skipped with its line; the rest lands.
TEST_F(LocalBackupController, AFatVolumeSkipsAFileOfFourGibibytes) {
  // The last entry is the volume added by the constructor. As start() still passes false to
  // setIsFatFS, the skip has to come from the type in the mount table, which must be changed
  // before the run.
  w.mounts->entries.back().fsType = "vfat";
  const auto small = sourceFiles(1);
  const std::string big = kovra.sourceRoot() + kovra.addSourceFile("/set/big.bin", "");
  // 4294967296 is 4 * 1024^3, one byte more than the largest file FAT32 can hold. Growing the
  // empty file needs next to no disk space.
  fs::resize_file(big, 4294967296ull);  // sparse
  writeLocalSet({kovra.sourceRoot() + "/set"});
  start();
  ASSERT_TRUE(untilReleased());
  // A skipped file does not turn the run into a failure.
  EXPECT_EQ(host->count("Success"), 1u);
  EXPECT_EQ(fileText(destination() + small[0]), fileText(small[0]));
  EXPECT_FALSE(fs::exists(destination() + big));
  EXPECT_TRUE(w.traced("[Skipped] File: " + big + ", File size: ")) << big;
  // The user reads it in the session log too.
  const std::string log = fileText(controller->mBackupSessionFilePath());
  EXPECT_NE(log.find("[Skipped] File: " + big + ", File size: "), std::string::npos) << log;
  EXPECT_NE(log.find("so it can backup files only up to 4 GB in size."), std::string::npos) << log;
}

}  // namespace
}  // namespace tarsel
