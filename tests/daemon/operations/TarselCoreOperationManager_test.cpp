// The operation manager's own rules: progress thinning, throttle and cancel
// files, first failure wins, pre-checks, the counters and their end-of-run
// reconciliation, and the offline-login checksum files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "tests/daemon/operations/ManagerWorld.h"
#include "tests/support/PreferenceFixtures.h"

namespace tarsel {
namespace {

using test::ManagerWorld;

// Each record counts for 100 bytes, so expected totals are 100 times the number of files. The
// percentage decides how the manager treats it: "100%" is a finished file, anything else here is
// one under way.
TarselCoreOperationProgressModel fileRecord(const std::string& name, const std::string& percent) {
  TarselCoreOperationProgressModel r;
  r.filename = name;
  r.percentageStr = percent;
  r.transferSpeed = "10.00kB/s";
  r.filesize = 100;
  return r;
}

// The failure type picks the manager's path (1 critical, 3 skipped, 4 failed), and the code then
// picks extra counters within it.
TarselOperationErrorDataModel errorOf(std::int32_t type, std::int64_t code, const std::string& text,
                                      const std::string& file = "/f") {
  TarselOperationErrorDataModel e;
  e.setFailureType(type);
  e.setErrorCode(code);
  e.setErrorDescription(text);
  e.setErrorFileName(file);
  return e;
}

// An unreadable file yields a marker in place of an empty string, so a failed comparison shows
// whether the file was absent or merely empty.
std::string fileText(const std::string& path) {
  auto r = readWholeFile(path);
  return r.isOk() ? r.value() : "<missing>";
}

// The manager is declared after the world and so is destroyed first, while the controller, data
// and services it was given still exist.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backup set must be on disk before setOperationDataWithDetails, which loads it into the
    // operation data.
    w.writeBackupSet({w.home() + "/Documents"});
    manager = w.makeManager();
    manager->setOperationDataWithDetails(test::request());
  }
  // Gives the file names of the progress reports that got through to the controller, in order of
  // arrival, so a test can compare both the choice and the sequence.
  std::vector<std::string> reportedNames() {
    std::vector<std::string> out;
    for (const auto& p : w.controller.progress) out.push_back(p.get("filename")->string());
    return out;
  }

  ManagerWorld w;
  std::unique_ptr<test::TestBackupManager> manager;
  TarselCoreOperationStatsModel engineStats;
};

// SetUp has already done the work, so this only reads the result. "1" and "100" are the starting
// contents of the cancel and throttle files, which the cancel and pause tests below see replaced.
// The .JPG check shows that file extensions match in either case.
TEST_F(ManagerTest, SetUpWritesControlFilesAndLoadsTheBackupSet) {
  EXPECT_EQ(fileText(manager->cancelStatusFilePath()), "1");
  EXPECT_EQ(fileText(manager->bandwidthThrottleEngineFilePath()), "100");
  EXPECT_EQ(w.data->operationSet(), std::vector<std::string>{w.home() + "/Documents"});
  EXPECT_EQ(manager->numberOfEngines(), 2);
  EXPECT_TRUE(manager->pathForOperationFolder().ends_with("/Operation/Backup/"));
  EXPECT_TRUE(manager->isSupportedFileType("/a/B.JPG"));
  EXPECT_FALSE(manager->isSupportedFileType("/a/b.txt"));
}

// The folder must come out under the daemon's own state directory even though the user's home
// holds a link of the same name leading elsewhere.
TEST(ManagerWorkFolder, IsTheDaemonsOwnAndALinkPlantedInTheHomeChangesNothing) {
  ManagerWorld w;
  w.writeBackupSet({w.home() + "/Documents"});
  // The user plants a link where the work folder used to be made.
  std::filesystem::create_directories(w.root.at("elsewhere/Backup"));
  // A marker in the link's target: if the manager cleared or replaced its work folder through the
  // link, this file would be gone.
  std::ofstream(w.root.at("elsewhere/Backup/keep")) << "keep";
  std::filesystem::create_symlink(w.root.at("elsewhere"), w.home() + "/.local/share/tarsel/alice/Operation");
  auto manager = w.makeManager();
  manager->setOperationDataWithDetails(test::request());
  const std::string folder = manager->pathForOperationFolder();
  // rfind with position 0 is a prefix test, so whatever follows the expected path, such as a
  // closing slash, does not matter.
  EXPECT_EQ(folder.rfind(w.root.at("var/lib/tarsel/users/alice/Operation/Backup"), 0), 0u) << folder;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode has to be
  // exactly 0700 and not merely have those permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(fileText(w.root.at("elsewhere/Backup/keep")), "keep");
}

// The first record is shown, then each third one: 1, 4, 7 and 10 of ten. Records in between are
// dropped, not queued.
TEST_F(ManagerTest, ProgressIsThinnedToEveryThirdRecordAndEveryFinishedFile) {
  const TarselEngineDetails details{engineStats, 1, std::nullopt, std::nullopt, std::nullopt};
  for (int i = 1; i <= 10; ++i) {
    manager->engineDidRecieveProgressForFileData(fileRecord("/f" + std::to_string(i), "40%"), details);
  }
  EXPECT_EQ(reportedNames(), (std::vector<std::string>{"/f1", "/f4", "/f7", "/f10"}));
  // A finished file is always shown and restarts the spacing.
  manager->engineDidRecieveProgressForFileData(fileRecord("/f11", "40%"), details);
  // /f11 is the first after /f10 and stays hidden, /done is shown because it is finished. Without
  // the restart /f12 would be the third after /f10 and appear; with it, /f12 and /f13 are held and
  // /f14 is the third after /done.
  manager->engineDidRecieveProgressForFileData(fileRecord("/done", "100%"), details);
  manager->engineDidRecieveProgressForFileData(fileRecord("/f12", "40%"), details);
  manager->engineDidRecieveProgressForFileData(fileRecord("/f13", "40%"), details);
  manager->engineDidRecieveProgressForFileData(fileRecord("/f14", "40%"), details);
  EXPECT_EQ(reportedNames(), (std::vector<std::string>{"/f1", "/f4", "/f7", "/f10", "/done", "/f14"}));
  EXPECT_EQ(manager->getLastProgressDictionary().get("filename")->string(), "/f14");
}

// The flag after the engine number tells a file already in sync (true) from a transferred one
// (false). Two transferred files give 2 and 200 bytes, the one in sync 1 and 100 bytes, and the
// two groups do not mix. All three reach the database.
TEST_F(ManagerTest, FinishedFilesAreCountedAndRecordedForTheDatabase) {
  manager->initializeBackupDetails();
  TarselEngineDetails transferred{engineStats, 1, false, std::nullopt, std::nullopt};
  TarselEngineDetails inSync{engineStats, 2, true, std::nullopt, std::nullopt};
  manager->engineDidRecieveProgressForFileData(fileRecord("/a", "100%"), transferred);
  manager->engineDidRecieveProgressForFileData(fileRecord("/b", "100%"), inSync);
  manager->engineDidRecieveProgressForFileData(fileRecord("/private/tmp/c", "100%"), transferred);
  const auto s = manager->progressStatsModel();
  EXPECT_EQ(s.fileCountSuccessForEngine(), 2u);
  EXPECT_EQ(s.fileCountSyncForEngine(), 1u);
  EXPECT_EQ(s.totalBackedUpSizeConsideredForEngine(), 200u);
  EXPECT_EQ(s.totalSyncFileSizeForEngine(), 100u);
  // A file under /private is a file like any other.
  EXPECT_EQ(w.dbManager->files, (std::vector<std::string>{"/a", "/b", "/private/tmp/c"}));
}

// Counts the asks that reach the registry.
class CountingAccountTypes final : public AccountTypeService {
 public:
  // Holds the registry by reference, so the registry has to outlive this object; in the test below
  // it belongs to a world declared earlier.
  explicit CountingAccountTypes(UserDS& registry) : registry_(registry) {}
  std::int32_t typeOfUser(const std::string& user) const override {
    // Only this call is counted, since it is the one that may have to work the type out.
    ++asks;
    return registry_.typeOfUser(user);
  }
  // Passed on without counting, so the manager may look for a stored type as often as it likes and
  // the count still shows only full asks.
  std::optional<std::int32_t> storedTypeOf(const std::string& user) const override {
    return test::RegistryAccountType(registry_).storedTypeOf(user);
  }
  // Mutable because the counting method is const, and atomic so that asks from more than one
  // thread would not be lost.
  mutable std::atomic<int> asks{0};

 private:
  UserDS& registry_;
};

TEST(ManagerAccountType, ARunAsksTheRegistryOnceAndAgainOnlyAfterATypeIsStored) {
  ManagerWorld w(0);
  w.writeBackupSet({w.home() + "/Documents"});
  // Nothing stored: the registry works the type out from the account's files
  // at every ask.
  w.registry.setUserNameType({});
  auto types = std::make_shared<CountingAccountTypes>(w.registry);
  auto services = w.services();
  // The counting service has to be in place before the manager is built from these services. That
  // is why the manager is put together by hand here and not by makeManager.
  services.accountTypes = types;
  auto manager = std::make_unique<test::TestBackupManager>(services);
  manager->setUserObject(w.user);
  manager->setOperationData(w.data);
  manager->setProfile("anna");
  manager->setRecordingController(&w.controller);
  manager->setEngineInputFilesCreator(w.creator);
  manager->setOperationDataWithDetails(test::request());
  manager->initializeBackupDetails();
  TarselCoreOperationStatsModel stats;
  const TarselEngineDetails details{stats, 1, false, std::nullopt, std::nullopt};
  // Fifty finished files, yet one ask for the whole run including its start: the answer is kept
  // between files.
  for (int i = 0; i < 50; ++i) {
    manager->engineDidRecieveProgressForFileData(fileRecord("/f" + std::to_string(i), "100%"), details);
  }
  EXPECT_EQ(types->asks.load(), 1);
  EXPECT_EQ(manager->progressStatsModel().fileCountSuccessForEngine(), 50u);

  // A type stored meanwhile (a login naming it) is followed from the next file on.
  w.registry.setUserType(0, "alice");
  for (int i = 50; i < 60; ++i) {
    manager->engineDidRecieveProgressForFileData(fileRecord("/f" + std::to_string(i), "100%"), details);
  }
  EXPECT_EQ(types->asks.load(), 2);
  EXPECT_EQ(manager->accountType(), 0);
  // Reading accountType() must be answered from the kept value, so the count has not moved.
  EXPECT_EQ(types->asks.load(), 2);
}

// The throttle file doubles as the pause signal: "-1" means paused. A new limit written during the
// pause would wipe out that mark.
TEST_F(ManagerTest, PauseWritesMinusOneAndABandwidthChangeWaitsForTheResume) {
  w.writeDaemonPreferences(Value::makeDictionary({{"BandwidthThrottleKey", 50}}));
  manager->resetBandwidthThrottle();
  EXPECT_EQ(fileText(manager->bandwidthThrottleEngineFilePath()), "50");
  manager->pauseOperation();
  EXPECT_EQ(fileText(manager->bandwidthThrottleEngineFilePath()), "-1");
  w.writeDaemonPreferences(Value::makeDictionary({{"BandwidthThrottleKey", 30}}));
  manager->resetBandwidthThrottle();
  EXPECT_EQ(fileText(manager->bandwidthThrottleEngineFilePath()), "-1");
  // Resuming reads the preferences afresh, so the file gets 30, set during the pause, and not the
  // 50 from before it.
  manager->resumeOperation();
  EXPECT_EQ(fileText(manager->bandwidthThrottleEngineFilePath()), "30");
  EXPECT_EQ(w.data->operationCurrentState(), TarselOperationDataModel::kStateRunning);
}

// The user's own map wins over the top-level value, so 70 never appears. The idle state matters
// only with the setting enabled: 20 while busy and 90 while idle; disabled, both states give 40.
TEST_F(ManagerTest, ThrottleSettingFollowsTheUserMapAndTheIdleState) {
  struct Case {
    bool enable;
    bool idle;
    std::string expected;
  };
  const Case cases[] = {{false, false, "40"}, {true, false, "20"}, {true, true, "90"}, {false, true, "40"}};
  for (const auto& c : cases) {
    Value user = Value::makeDictionary({{"EnableBandwidthThrottleKey", c.enable},
                                        {"BandwidthThrottleKey", 40},
                                        {"BandwidthThrottleAutoPauseKey", 20},
                                        {"BandwidthThrottleForIdleKey", 90}});
    w.writeDaemonPreferences(Value::makeDictionary({{"BandwidthThrottleKey", 70}, {"alice", user}}));
    // Idleness is the mere existence of a marker file, so its content is empty. Removing one that
    // is not there is no error, which lets the cases run in any order.
    if (c.idle) w.root.writeFile("run/tarsel/SystemIdle", "");
    else std::filesystem::remove(w.root.at("run/tarsel/SystemIdle"));
    manager->resetBandwidthThrottle();
    EXPECT_EQ(fileText(manager->bandwidthThrottleEngineFilePath()), c.expected) << c.enable << c.idle;
  }
}

// The file as the monitor's bandwidth pane writes it (the pane's test writes
// the same fixture); values outside 1..100 from a group-writable file are
// brought into range.
TEST_F(ManagerTest, ThrottleReadsThePanesFileAndKeepsValuesInRange) {
  w.writeDaemonPreferences(*parsePlist(test::kPaneDaemonPreferences));
  // Cleared first so that the first reading is the busy value; creating the marker then switches
  // the same preferences from 30 to 80.
  std::filesystem::remove(w.root.at("run/tarsel/SystemIdle"));
  manager->resetBandwidthThrottle();
  EXPECT_EQ(fileText(manager->bandwidthThrottleEngineFilePath()), "30");
  w.root.writeFile("run/tarsel/SystemIdle", "");
  manager->resetBandwidthThrottle();
  EXPECT_EQ(fileText(manager->bandwidthThrottleEngineFilePath()), "80");

  // Low values become 1 and high ones 100. The text "100000000000" does not fit in 32 bits and
  // must still end at the upper bound. A negative value matters most, since "-1" in this file
  // means paused.
  const std::pair<Value, std::string> cases[] = {{Value(0), "1"}, {Value(-5), "1"}, {Value(250), "100"},
                                                 {Value("100000000000"), "100"}, {Value(100), "100"}};
  for (const auto& [stored, expected] : cases) {
    w.writeDaemonPreferences(Value::makeDictionary({{"BandwidthThrottleKey", stored}}));
    manager->resetBandwidthThrottle();
    EXPECT_EQ(fileText(manager->bandwidthThrottleEngineFilePath()), expected) << stored.toJson();
  }
}

// Two critical errors arrive, and both the stored code and the final report stay with the first,
// 2001. The state changes to failed at once, but the controller's status is checked only after
// complete().
TEST_F(ManagerTest, FirstCriticalErrorWinsAndIsReported) {
  const TarselEngineDetails details{engineStats, 1, std::nullopt, std::nullopt, std::nullopt};
  manager->engineDidReceiveErrorForFileData(errorOf(1, 2001, "account has been blocked"), details);
  manager->engineDidReceiveErrorForFileData(errorOf(1, 2002, "quota exceeded"), details);
  EXPECT_EQ(w.data->operationCurrentState(), TarselOperationDataModel::kStateFailed);
  EXPECT_EQ(w.data->operationErrorCode(), 2001);
  manager->complete();
  ASSERT_TRUE(w.controller.status);
  EXPECT_EQ(*w.controller.status, 2);
  ASSERT_TRUE(w.controller.error);
  EXPECT_EQ(w.controller.error->errorDescription(), "account has been blocked");
}

// While paused, the call must leave the state alone, so that the operation can still be resumed.
// Once it runs again the first call fails it, and the second leaves that outcome as it is.
TEST_F(ManagerTest, RetryLimitFailsARunningOperationButNotAPausedOne) {
  manager->pauseOperation();
  manager->stopBackupAsEngineExceededRetryLimit();
  EXPECT_EQ(w.data->operationCurrentState(), TarselOperationDataModel::kStatePaused);
  manager->resumeOperation();
  manager->stopBackupAsEngineExceededRetryLimit();
  manager->stopBackupAsEngineExceededRetryLimit();
  manager->complete();
  EXPECT_EQ(*w.controller.status, 2);
  EXPECT_EQ(w.controller.error->errorDescription(), "Connection Failed. Unable to connect to the server. Try later");
  EXPECT_EQ(w.controller.error->FailureType(), 2);
}

// Cancelling does two things at once: it writes "3" for the engines to the status file and stops
// the creation of their input lists. The final report then carries status 3 and no error, unlike a
// failure with status 2.
TEST_F(ManagerTest, CancelledBackupReportsStatusThreeWithoutErrorData) {
  manager->cancelOperation();
  EXPECT_EQ(fileText(manager->cancelStatusFilePath()), "3");
  EXPECT_EQ(w.creator->stops, 1);
  manager->complete();
  EXPECT_EQ(*w.controller.status, 3);
  EXPECT_FALSE(w.controller.error);
}

TEST_F(ManagerTest, EmptyBackupSetFailsThePreCheck) {
  w.writeBackupSet({});
  // A new manager is needed because the fixture's one loaded its non-empty set in SetUp.
  auto m = w.makeManager();
  m->startOperationExecutionWithDetails(test::request());
  ASSERT_TRUE(w.controller.status);
  EXPECT_EQ(*w.controller.status, 2);
  EXPECT_EQ(w.controller.error->errorDescription(),
            "There are no items found in the backup set. Please check the contents of the backup set.");
  // The pre-check has to end the run before an engine process is started, not after.
  EXPECT_TRUE(w.kovra.invocationCount() == 0);
}

TEST_F(ManagerTest, LocalBackupWithoutPermissionCheckFileFailsThePreCheck) {
  const std::string drive = w.root.at("media/Backup");
  std::filesystem::create_directories(drive);
  // The drive is registered as a mounted volume, so the refusal comes from the missing permission
  // check file and not from an absent drive.
  w.mounts.add(drive, "ext4", "/dev/sdb1");
  w.data->setOperationType(LocalBackup);
  w.data->setOperationDetailedType(LocalBackupOp);
  w.data->setLocalBackupDrivePath(drive);
  // A non-empty set keeps the empty-set check, tested above, from being the reason for the
  // refusal.
  w.data->setOperationSet({"/x"});
  EXPECT_FALSE(manager->shouldContinueOperation());
  EXPECT_EQ(manager->errorDataModel().errorDescription(),
            "Destination volume has been ejected or lack proper permissions. Please choose another volume.");
}

// Skipped files must leave the considered count, but that count is still growing while lists are
// written. Until then they are only gathered in skipCount: 10 considered and 2 skipped stay 10 and
// 2.
TEST_F(ManagerTest, SkipsWaitUntilAllListsAreWritten) {
  manager->addConsideredFiles(10, 1000);
  const TarselEngineDetails details{engineStats, 1, std::nullopt, std::nullopt, std::nullopt};
  manager->engineDidReceiveErrorForFileData(errorOf(3, 0, "skipped"), details);
  manager->engineDidReceiveErrorForFileData(errorOf(3, 0, "skipped"), details);
  EXPECT_EQ(manager->progressStatsModel().fileCountConsideredForEngine(), 10u);
  EXPECT_EQ(manager->skipCount(), 2u);
  // The lists must be marked complete before the engine's end is handled; only then is the
  // gathered number taken off, 10 - 2 = 8, and skipCount set back to 0 so that a later engine end
  // does not subtract it again.
  w.data->setEngineFileCreationState(TarselOperationDataModel::kEngineFileCreationComplete);
  manager->engineDidCompleteProcessingwithEngineDetails(details);
  EXPECT_EQ(manager->progressStatsModel().fileCountConsideredForEngine(), 8u);
  EXPECT_EQ(manager->totalFilesConsidered(), 8u);
  EXPECT_EQ(manager->skipCount(), 0u);
  // The postponement concerns the counts only; both skip records reached the controller.
  EXPECT_EQ(w.controller.errors.size(), 2u);
}

// The directory notice is matched regardless of case and is neither counted nor reported. Each of
// the other three counts as a failure, 3 in all; 3001 also raises the special count and 1012 the
// verification count, while 5 raises neither.
TEST_F(ManagerTest, FailuresCountByCodeAndTheExistingDirectoryTextIsNotCounted) {
  const TarselEngineDetails details{engineStats, 1, std::nullopt, std::nullopt, std::nullopt};
  manager->engineDidReceiveErrorForFileData(
      errorOf(4, 0, "KOVRA:(directory) a FILE name with the same directory name already exists", ""), details);
  EXPECT_EQ(manager->progressStatsModel().fileCountFailureForEngine(), 0u);
  EXPECT_TRUE(w.controller.errors.empty());
  manager->engineDidReceiveErrorForFileData(errorOf(4, 3001, "not found"), details);
  manager->engineDidReceiveErrorForFileData(errorOf(4, 1012, "update retained"), details);
  manager->engineDidReceiveErrorForFileData(errorOf(4, 5, "other"), details);
  const auto s = manager->progressStatsModel();
  EXPECT_EQ(s.fileCountFailureForEngine(), 3u);
  EXPECT_EQ(s.fileCountSpecialErrorForEngine(), 1u);
  EXPECT_EQ(manager->verificationFailedCount(), 1);
  // A verification failure was counted as transferred too: taken off at the run's end.
  TarselEngineDetails success{engineStats, 1, false, std::nullopt, std::nullopt};
  // One finished file and one failed verification: at the engine's end 1 - 1 = 0 successes remain,
  // and the verification count returns to 0 so that it is not taken off twice.
  manager->engineDidRecieveProgressForFileData(fileRecord("/a", "100%"), success);
  manager->engineDidCompleteProcessingwithEngineDetails(details);
  EXPECT_EQ(manager->progressStatsModel().fileCountSuccessForEngine(), 0u);
  EXPECT_EQ(manager->verificationFailedCount(), 0);
}

// The engine's 5000 bytes are added to the running total when it ends. Its permission errors, 2
// here, become a flag with value 1 and not a number.
TEST_F(ManagerTest, EngineEndMovesBytesAndRaisesThePermissionFlag) {
  engineStats.setTotalBackedUpFileSizeForEngine(5000);
  engineStats.setPermissionDeniedErrorForFiles(2);
  manager->engineDidCompleteProcessingwithEngineDetails({engineStats, 3, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_DOUBLE_EQ(manager->cumulativeBytesTransferred(), 5000);
  EXPECT_EQ(w.data->operationExtraData().at("EDPermissionDeniedBackupsetFiles"), 1);
}

// The first call gives 5 + 2 = 7 considered and 3 - 2 = 1 failure. The second asks for 5 off a
// count of 1 and is ignored, which keeps the number from wrapping round below zero. Both
// considered counts have to move together.
TEST_F(ManagerTest, ReAdjustRaisesConsideredAndLowersFailures) {
  manager->addConsideredFiles(5, 0);
  manager->withStatsModel([](auto& s) { s.setFileCountFailureForEngine(3); });
  manager->reAdjustConsideredFilesCount(2, 2);
  manager->reAdjustConsideredFilesCount(0, 5);  // more than counted: unchanged
  EXPECT_EQ(manager->progressStatsModel().fileCountConsideredForEngine(), 7u);
  EXPECT_EQ(manager->totalFilesConsidered(), 7u);
  EXPECT_EQ(manager->progressStatsModel().fileCountFailureForEngine(), 1u);
}

// The remainder is considered minus successes, in sync and failures: in the first row 100 - 90 - 5
// - 2 = 3. It is added to the failures, and it counts as a mismatch unless the names with line
// breaks account for exactly that number.
TEST_F(ManagerTest, EndOfRunReconciliationMatchesTheExamples) {
  struct Case {
    // The counts before the call, in the order in which the setters below use them: considered,
    // success, in sync and failure.
    std::uint64_t c, s, y, f;
    int newlineFiles;
    std::uint64_t expectC, expectF;
    bool mismatch;
  };
  const Case cases[] = {
      {100, 90, 5, 2, 0, 100, 5, true},   // remainder 3 counted as failures
      {100, 90, 5, 2, 3, 100, 5, false},  // the remainder is the 3 names with line breaks
      {100, 90, 5, 2, 5, 100, 5, true},   // 5 names, remainder 3: failures rise by 3 in all
      {0, 0, 0, 0, 2, 2, 2, false},       // nothing counted: the names are the considered files
      {10, 9, 5, 1, 0, 10, 1, true},      // more accounted for than considered: F unchanged
      {10, 8, 1, 1, 0, 10, 1, false},     // balanced
  };
  const std::string listPath = w.root.at("var/lib/tarsel/users/alice/NewlineFiles.plist");
  for (const auto& c : cases) {
    // Each case gets its own manager so that the counters start from nothing and not from the case
    // before.
    auto m = w.makeManager();
    m->setOperationDataWithDetails(test::request());
    m->withStatsModel([&](auto& s) {
      s.setFileCountConsideredForEngine(c.c);
      s.setFileCountSuccessForEngine(c.s);
      s.setFileCountSyncForEngine(c.y);
      s.setFileCountFailureForEngine(c.f);
    });
    Value names = Value::makeArray();
    // The names contain a real line break, which is what puts a file on these lists. Both lists
    // get the same names, and the error count below equals one list's length, so a name is not
    // reported twice.
    for (int i = 0; i < c.newlineFiles; ++i) names.array().push_back("/Users/a/bad\nname" + std::to_string(i));
    std::filesystem::create_directories(std::filesystem::path(listPath).parent_path());
    ASSERT_TRUE(writePlistFile(listPath, Value::makeDictionary({{"OnlineNewlineFilesList", names},
                                                                {"LocalNewlineFilesList", names}}))
                    .isOk());
    // The controller belongs to the world and is shared by all the cases, so records from the
    // previous round have to go first.
    w.controller.errors.clear();
    m->checkForFailureCountMismatch();
    const auto s = m->progressStatsModel();
    EXPECT_EQ(s.fileCountConsideredForEngine(), c.expectC) << c.c << "/" << c.newlineFiles;
    EXPECT_EQ(s.fileCountFailureForEngine(), c.expectF) << c.c << "/" << c.newlineFiles;
    EXPECT_EQ(s.didFailureCountMismatchOccur(), c.mismatch) << c.c << "/" << c.newlineFiles;
    // Each name gets a record even when the count rises by less: in the third row there are 5
    // records, but the failures go up by only 3.
    EXPECT_EQ(w.controller.errors.size(), static_cast<std::size_t>(c.newlineFiles));
    // The online list stays; the local one is emptied.
    auto after = readPlistFile(listPath);
    ASSERT_TRUE(after.isOk());
    EXPECT_EQ(after.value().get("OnlineNewlineFilesList")->array().size(), static_cast<std::size_t>(c.newlineFiles));
    EXPECT_TRUE(after.value().get("LocalNewlineFilesList")->array().empty());
  }
}

// The four files raise the considered, failed and special counts alike, so the totals still
// balance. The folder gets a record but no count, which makes 5 records against 4 failures, with
// the folder last.
TEST_F(ManagerTest, MissingFilesCountAsFailuresWhenTheUserAsksForIt) {
  manager->setNotifySpecialFailureState(true);
  w.creator->missingFiles = {"/a", "/b", "/c", "/d"};
  w.creator->missingFolders = {"/gone/"};
  manager->updateFileStatsWithMissingFilesCount();
  const auto s = manager->progressStatsModel();
  EXPECT_EQ(s.fileCountConsideredForEngine(), 4u);
  EXPECT_EQ(s.fileCountFailureForEngine(), 4u);
  EXPECT_EQ(s.fileCountSpecialErrorForEngine(), 4u);
  ASSERT_EQ(w.controller.errors.size(), 5u);
  EXPECT_EQ(w.controller.errors[0].errorCode(), 3001);
  // Searched for and not compared whole, so that only the path and the reason are fixed by this
  // test.
  EXPECT_NE(w.controller.errors[0].errorDescription().find("/a Reason : File / Folder does not exist"),
            std::string::npos);
  EXPECT_EQ(w.controller.errors[4].errorFileName(), "/gone/");
}

// Ten considered files with nothing accounted for would, in a finished run, become ten failures
// and a mismatch. After a cancel such a gap is normal, so both stay untouched while the missing
// file is still recorded.
TEST_F(ManagerTest, CancelledBackupGetsMissingFileRecordsButNoReconciliation) {
  w.creator->missingFiles = {"/a"};
  manager->withStatsModel([](auto& s) { s.setFileCountConsideredForEngine(10); });
  w.data->setOperationCurrentState(TarselOperationDataModel::kStateCancelled);
  manager->updateFileStatsWithMissingFilesCount();
  EXPECT_EQ(w.controller.errors.size(), 1u);
  EXPECT_EQ(manager->progressStatsModel().fileCountFailureForEngine(), 0u);
  EXPECT_FALSE(manager->progressStatsModel().didFailureCountMismatchOccur());
}

// Fresh checksums of the account name and the key file are written to temporary files, then
// compared with stored references. createTempFileForOfflineLogin therefore has to run before
// validateCheckSumsFiles.
TEST_F(ManagerTest, OfflineLoginChecksumsMatchOnlyTheirReferences) {
  w.data->setOperationType(LocalBackup);
  const std::string key = w.root.at("var/lib/tarsel/users/alice/keys/EncKey");
  const std::string rootFolder = w.root.at("var/lib/tarsel/users/alice");
  std::filesystem::create_directories(std::filesystem::path(key).parent_path());
  ASSERT_TRUE(writeFileAtomically(key + "ENCL", "private key bytes").isOk());
  manager->createTempFileForOfflineLogin();
  EXPECT_EQ(fileText(rootFolder + "/alicetemp.chk"), "6384e2b2184bcbf58eccf10ca7a6563c");  // md5("alice")
  // The key's checksum is tested only by its length, 32 hexadecimal digits as for any MD5 value;
  // its content is used as the reference further down.
  EXPECT_EQ(fileText(key + "ENCLTEMP.chk").size(), 32u);
  // A missing reference must count as no match, otherwise an account that was never set up for
  // offline login would pass.
  EXPECT_FALSE(manager->validateCheckSumsFiles());  // no references yet
  // Copying the fresh checksums makes both references equal to them, so the next validation has to
  // succeed; each of the two has its own reference file.
  ASSERT_TRUE(writeFileAtomically(key + "ENCL.chk", fileText(key + "ENCLTEMP.chk")).isOk());
  ASSERT_TRUE(writeFileAtomically(rootFolder + "/alice.chk", fileText(rootFolder + "/alicetemp.chk")).isOk());
  EXPECT_TRUE(manager->validateCheckSumsFiles());
  // Another account name no longer matches its reference.
  w.user->setUserName("bob");
  std::filesystem::create_directories(w.root.at("var/lib/tarsel/users/bob"));
  // The path manager holds the account name separately from the user object, so both must change
  // for the files to be looked for in bob's folder.
  manager->filePathManager().setTarselUserName("bob");
  manager->createTempCheckSumsFile();
  // The reference stored for bob is the digest of "alice", so it cannot match the one freshly made
  // from the new name.
  ASSERT_TRUE(writeFileAtomically(w.root.at("var/lib/tarsel/users/bob/bob.chk"), "6384e2b2184bcbf58eccf10ca7a6563c").isOk());
  EXPECT_FALSE(manager->validateCheckSumsFiles());
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

// The expected dictionary is built by calling the option table directly with the same inputs, then
// compared as a whole with the manager's. An option added or lost on the way would show, and no
// engine has to run.
TEST(ManagerArguments, TheBackupDictionaryIsTheOptionTablesWithTheProfilesProxy) {
  test::ManagerWorld w;
  w.writeBackupSet({w.home() + "/Documents"});
  std::filesystem::create_directories(w.root.at("var/lib/tarsel/shared"));
  (void)writePlistFile(w.root.at("var/lib/tarsel/shared/Proxy-setting.plist"),
                       Value::makeDictionary({{"ProxyEnable", Value(1)},
                                              {"ProxyAddress", Value("10.0.0.8")},
                                              {"ProxyPort", Value("3128")}}));
  // Created only after the proxy settings are on disk, so that they are there whenever the manager
  // reads them.
  auto m = w.makeManager();
  m->setOperationDataWithDetails(test::request());
  m->setBackupArguments();
  TarselEngineOptionTable::BackupInputs in;
  in.operationFolder = m->pathForOperationFolder();
  in.throttleFilePath = m->bandwidthThrottleEngineFilePath();
  // The stored settings hold no proxy user or password, which leaves just the colon in front of
  // the "@".
  in.proxyArgument = "--proxy=:@10.0.0.8:3128";
  in.accountType = w.registry.typeOfUser("alice");
  in.executablePath = MVLocalizedString("ExecuterPathVexlo");
  in.dedupExecutablePath = MVLocalizedString("ExecuterPathDedupVexlo");
  auto expected = TarselEngineOptionTable::backupArguments(*w.user, *w.data, in);
  if (m->engineCredentials()) {
    // Run as the profile's user, the engine keeps its own temporary place:
    // the daemon's operation folder is root's and not the engine's to write.
    EXPECT_FALSE(m->engineArguments().has(EngineOption::TemporaryFolder));
    // Dropped from the expectation as well, since the comparison below is of whole dictionaries.
    // Without credentials the option stays in both.
    expected.erase(EngineOption::TemporaryFolder);
  }
  EXPECT_EQ(m->engineArguments(), expected);
  // The engines controller must have been given the same arguments, because setting them on the
  // manager alone would not bring them to the engines.
  EXPECT_EQ(m->enginesController().engineArguments(), expected);
  EXPECT_EQ(m->engineArguments().text(EngineOption::Proxy), "--proxy=:@10.0.0.8:3128");
  // The error parser's view of the stored backup set.
  EXPECT_EQ(m->backupSetForKey("BackupsetPath"), std::vector<std::string>{w.home() + "/Documents"});
  // The two sets are kept apart by key: for this request the items appear under the online key,
  // and the local one gives an empty list and not the same items.
  EXPECT_TRUE(m->backupSetForKey("LocalBackupsetPath").empty());
}

}  // namespace
}  // namespace tarsel
