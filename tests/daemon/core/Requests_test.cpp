// Interactive backups and restores asked for by the main desktop application.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/core/local_storage/LocalDatabaseUpdateQueue.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

using test::ControllerHarness;
using test::dict;

// Hands interactive requests to the controller and follows each through three places: the call log
// of the fake services, the registry of running operations and the job record on disk. A request
// goes through the parser first, as the controller takes only the parsed form. An accepted Start
// leaves a record and a registration, and both go when the controller is told that the operation
// finished. Stop, Pause and BandwidthChanged act on a job started earlier, so tests send them
// after a Start. The account below is the one the request helper puts into what it builds.
constexpr const char* kUser = "alice@example.com";

class RequestsTest : public ::testing::Test {
 protected:
  // The extra pairs are set after the four base fields, so a pair with the name of a base field
  // would replace it.
  Value request(const char* job, const char* state, std::initializer_list<std::pair<const std::string, Value>> more = {}) {
    Value r = dict({{"JobType", job}, {"State", state}, {"UserName", kUser}, {"Profile", "alice"}});
    for (const auto& [k, v] : more) r.set(k, v);
    return r;
  }
  // The request as the door reads it.
  void checkForBackup(const Value& frame) {
    auto request = BackupRestoreRequest::fromValue(frame);
    // A fatal assertion leaves only this helper: on a parse error the controller is not called,
    // but the calling test runs on with the failure recorded.
    ASSERT_TRUE(request.isOk()) << request.status().message();
    h.controller->checkForBackup(*request);
  }
  // A missing or unreadable file gives a default Value. A record whose last job has ended is
  // different: the file is still there and reads as {}.
  Value jobs() {
    auto plist = readPlistFile(h.root.at("var/lib/tarsel/CurrentJobs.plist"));
    return plist ? *plist : Value();
  }
  ControllerHarness h;
};

TEST_F(RequestsTest, AnOnlineBackupIsRecordedConfiguredStartedAndRegistered) {
  checkForBackup(request("IntBackup", "Start", {{"isRemoteStart", true}}));
  // The record is nested as account, then job kind, then profile.
  EXPECT_EQ(jobs().toJson(), R"({"alice@example.com":{"IntBackup":"alice"}})");
  EXPECT_TRUE(h.registry->doesOperation("IntBackup", kUser));
  const auto calls = h.fakes.log.calls();
  // Only the last six calls are compared, and their order counts: every setting has to reach the
  // controller before backupInitialise. What the start logs before them is left open.
  const std::vector<std::string> tail(calls.end() - 6, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"online.setIsRemoteStart(YES)", "online.setMainController",
                                            "online.setprofileName(alice)", "online.setUserDetails(alice@example.com)",
                                            "online.setDBmanager", "online.backupInitialise"}));
  // A second start of either backup kind starts nothing new.
  h.fakes.log.clear();
  checkForBackup(request("IntLocalBackup", "Start"));
  checkForBackup(request("IntBackup", "Start"));
  // The log was emptied after the first start, so a controller made by either of these two would
  // show. The local start is refused as well, although the running backup is an online one.
  EXPECT_FALSE(h.fakes.log.contains("controllers.make"));
  // Pause, throttle and stop reach the running one.
  checkForBackup(request("IntBackup", "Pause"));
  checkForBackup(request("IntBackup", "BandwidthChanged", {{"Bandwidthvalue", 30}}));
  // Both flags of the Stop are passed on to the running controller as settings of their own,
  // besides the stop itself.
  checkForBackup(request("IntBackup", "Stop", {{"BackupSetChanged", true}, {"excludeSettingsModified", true}}));
  for (const char* call : {"online.pauseProcess", "online.bandwidthThrottleChange(30)", "online.setIsBackupSetChange",
                           "online.setIsExcludeModified", "online.stopProcess"})
    EXPECT_TRUE(h.fakes.log.contains(call)) << call;
  // The controller reports the end: record and registration go.
  h.controller->OperationFinishedForUser(kUser, "IntBackup", "alice");
  EXPECT_EQ(jobs().toJson(), "{}");
  EXPECT_FALSE(h.registry->doesOperation("IntBackup", kUser));
}

TEST_F(RequestsTest, ALocalBackupToARefusedDriveLeavesNoJobBehind) {
  // A drive marked 0 is refused and one marked 1 is accepted, so the first start below is turned
  // away and the second goes through.
  h.root.writeFile("home/alice/.local/share/tarsel/localDrivesPermissions.plist",
                   R"(<plist version="1.0"><dict><key>/media/alice/USB</key><integer>0</integer>
                      <key>/media/alice/OK</key><integer>1</integer></dict></plist>)");
  checkForBackup(request("IntLocalBackup", "Start", {{"DriveName", "/media/alice/USB"}}));
  EXPECT_TRUE(h.fakes.log.contains("scheduler.stopProgressChannel(Backup,2,alice,alice@example.com)"));
  EXPECT_FALSE(h.registry->doesOperation("IntLocalBackup", kUser));
  // The file does not exist at all, whereas a job that was recorded and then ended would have left
  // one holding {}.
  EXPECT_FALSE(h.root.exists("var/lib/tarsel/CurrentJobs.plist"));

  checkForBackup(request("IntLocalBackup", "Start", {{"DriveName", "/media/alice/OK"}, {"isFat32", true}}));
  EXPECT_TRUE(h.registry->doesOperation("IntLocalBackup", kUser));
  EXPECT_EQ(jobs().toJson(), R"({"alice@example.com":{"IntLocalBackup":"alice"}})");
  // The one DriveName becomes both the destination drive and the selected volume. isFat32 turns
  // into setIsFatFS(YES), and as the request says nothing of a wifi device, that setting is NO.
  for (const char* call : {"local.setMCurrentDestinationDrive(/media/alice/OK)", "local.setMSelectedVolume(/media/alice/OK)",
                           "local.setIsFatFS(YES)", "local.setMIsWifiDevice(NO)", "local.backupInitialise"})
    EXPECT_TRUE(h.fakes.log.contains(call)) << call;
}

TEST_F(RequestsTest, ABackupAboutToRestartAnswersBackupWillRestartInstead) {
  h.controller->runState().setBackupAboutToRestart(true);
  checkForBackup(request("IntBackup", "Start"));
  EXPECT_FALSE(h.fakes.log.contains("controllers.make"));
  EXPECT_TRUE(h.traceHas("Skipping backup as backup is about to restart", "DeduplicationTrace.log"));
  // The about-to-restart state is still set from above; ResetBackupFlag in the request is what
  // lets this start through.
  checkForBackup(request("IntBackup", "Start", {{"ResetBackupFlag", true}}));
  EXPECT_TRUE(h.fakes.log.contains("online.backupInitialise"));
}

TEST_F(RequestsTest, ABackupOfTheCorePipelineBlocksAnInteractiveOne) {
  // No backup is registered here, so the refusal rests only on the enumeration service reporting
  // one of its own as running.
  h.fakes.enumeration->backupRunning = true;
  checkForBackup(request("IntBackup", "Start"));
  EXPECT_FALSE(h.fakes.log.contains("controllers.make"));
  EXPECT_FALSE(h.root.exists("var/lib/tarsel/CurrentJobs.plist"));
}

TEST_F(RequestsTest, AVersionRestoreIsKeptAsIntRestoreAndStoppedUnderEitherName) {
  checkForBackup(request("VersionRestore", "Start", {{"isFolderVersionRestore", true}, {"folderVersion", 3}}));
  // The kind is changed on the way in: registry and record both hold IntRestore. A later Stop that
  // still says VersionRestore must therefore be matched to that name.
  EXPECT_TRUE(h.registry->doesOperation("IntRestore", kUser));
  EXPECT_EQ(jobs().toJson(), R"({"alice@example.com":{"IntRestore":"alice"}})");
  EXPECT_TRUE(h.fakes.log.contains("restore.setFolderVersion(3)"));
  EXPECT_TRUE(h.fakes.log.contains("restore.performVersionRestore"));
  checkForBackup(request("VersionRestore", "Stop"));
  EXPECT_TRUE(h.fakes.log.contains("restore.stopProcess"));
  h.fakes.log.clear();
  checkForBackup(request("IntRestore", "Pause"));
  checkForBackup(request("IntRestore", "BandwidthChanged", {{"Bandwidthvalue", 10}}));
  // The exact list shows that Pause reaches the restore and that the bandwidth change makes no
  // call on it.
  EXPECT_EQ(h.fakes.log.calls(), std::vector<std::string>{"restore.pauseProcess"});
}

TEST_F(RequestsTest, ARestoreOfDraggedItemsStartsAtTheirLocation) {
  checkForBackup(request("LocalIntRestore", "Start",
                                       {{"isLocalRestore", true},
                                        {"destDrive", "/media/alice/USB"},
                                        {"dragDrop", dict({{"restoreLocation", "/home/alice/Desktop"},
                                                           {"restoreFiles", Value::makeArray({Value("/a")})},
                                                           {"restoreFilesSize", Value::makeArray({Value(1)})}})}}));
  EXPECT_TRUE(h.registry->doesOperation("LocalIntRestore", kUser));
  EXPECT_TRUE(h.fakes.log.contains("restore.setDestDrive(/media/alice/USB)"));
  // A request with dragDrop starts the restore through initializeRestoreAtLocation, with the
  // dropped items' restoreLocation as its argument.
  EXPECT_TRUE(h.fakes.log.contains(R"(restore.initializeRestoreAtLocation("/home/alice/Desktop"))"));
}

// A start that ends at once (an early failure releases the controller before
// its start returns) leaves neither a registration nor a job record: the next
// start of that kind runs. A restore ends under the name it was registered
// with, whatever its drive flag says.
TEST_F(RequestsTest, AStartThatEndsAtOnceLeavesNothingThatRefusesTheNext) {
  // The end is reported from inside the start call, before checkForBackup returns. A record or
  // registration written after the start call would then outlive the job and refuse the next one.
  h.fakes.controllers->onStart = [&](test::FakeOperationController& c) {
    std::string name = c.kind == "online" ? "IntBackup" : "IntLocalBackup";
    // The name the restore was registered with wins, and the drive flag decides only when that
    // name is empty. With IntRestore and isLocalRestore true the end is reported for IntRestore,
    // where the flag alone would give LocalIntRestore.
    if (c.kind == "restore")
      name = !c.registeredOperation.empty() ? c.registeredOperation : c.localDisk ? "LocalIntRestore" : "IntRestore";
    h.controller->OperationFinishedForUser(kUser, name, "alice");
  };
  // The registered name differs from the job only for VersionRestore. The restore cases set
  // isLocalRestore to the opposite of what their registered name suggests, so an end reported by
  // the flag would miss the registration.
  struct Case {
    const char* job;
    const char* registered;
    Value more;
  } cases[] = {
      {"IntBackup", "IntBackup", Value::makeDictionary()},
      {"IntLocalBackup", "IntLocalBackup", dict({{"DriveName", "/media/alice/OK"}})},
      {"IntRestore", "IntRestore", dict({{"isLocalRestore", true}})},
      {"LocalIntRestore", "LocalIntRestore", dict({{"isLocalRestore", false}})},
      {"VersionRestore", "IntRestore", dict({{"isLocalRestore", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    h.fakes.log.clear();
    // The second round is the real check: it can make a controller only if the first left nothing
    // behind, hence the two makes expected below.
    for (int start = 0; start < 2; ++start) {
      Value r = request(c.job, "Start");
      for (const auto& [k, v] : c.more.dictionary()) r.set(k, v);
      checkForBackup(r);
      EXPECT_FALSE(h.registry->doesOperation(c.registered, kUser));
    }
    const auto calls = h.fakes.log.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("controllers.make"); }),
              2);
    EXPECT_EQ(jobs().toJson(), "{}");
  }
}

// A Stop of a restore whose drive was ejected marks the ejection for the
// restore's end, as it does for a local backup; a plain Stop does not.
TEST_F(RequestsTest, ARestoreStopForAnEjectedDriveMarksTheEjection) {
  checkForBackup(request("LocalIntRestore", "Start", {{"isLocalRestore", true}}));
  ASSERT_TRUE(h.registry->doesOperation("LocalIntRestore", kUser));
  // The plain Stop has to come first, because nothing in the test resets the ejection mark once it
  // is set.
  checkForBackup(request("LocalIntRestore", "Stop"));
  EXPECT_FALSE(h.controller->runState().diskEjectedDuringBackup());
  checkForBackup(request("LocalIntRestore", "Stop", {{"isDiskEjectedWhileBackupIsInProgress", true}}));
  EXPECT_TRUE(h.controller->runState().diskEjectedDuringBackup());
  EXPECT_TRUE(h.fakes.log.contains("restore.stopProcess"));
}

TEST_F(RequestsTest, AStartWithoutAccountOrProfileIsRefused) {
  Value r = request("IntBackup", "Start");
  // An empty profile still parses, so it is the controller that refuses the start and writes the
  // trace.
  r.set("Profile", Value(""));
  checkForBackup(r);
  EXPECT_FALSE(h.fakes.log.contains("controllers.make"));
  EXPECT_TRUE(h.traceHas("the request names no account or no profile", "InteractiveTrace.log"));
}

TEST_F(RequestsTest, AnAccountIsQueuedForALocalDatabaseUpdateOnceWithItsFirstBackupSet) {
  // Only alice has a reference file. Bob is therefore queued under Users without an entry of his
  // own in the expected result.
  h.root.writeFile("home/alice/.local/share/tarsel/alice@example.com/backupReferenceFile.plist",
                   R"(<plist version="1.0"><array><string>/home/alice/Documents</string></array></plist>)");
  h.controller->notifyDaemonWithOpCode("bckp", std::nullopt, kUser, "alice");
  // Alice is queued already, so this call changes nothing: her entry keeps the code bckp and the
  // set from the reference file, not dscn and /other.
  h.controller->notifyDaemonWithOpCode("dscn", Value::makeArray({Value("/other")}), kUser, "alice");
  h.controller->notifyDaemonWithOpCode("rnm", std::nullopt, "bob@example.com", "bob");
  auto queue = readPlistFile(h.root.at("var/lib/tarsel/LDBPollFlag.plist"));
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->toJson(), R"({"Users":["alice@example.com","bob@example.com"],)"
                             R"("alice@example.com":{"OpCode":"bckp","backupset":["/home/alice/Documents"]}})");
}

}  // namespace
}  // namespace tarsel
