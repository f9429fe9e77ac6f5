// The two-engine manager reads what real engines write during whole backups
// (the walk, the batch files, the engine ends): the records become counters
// and progress, the error lines become failed files (reported, counted and,
// for a de-duplicating account, offered to the next backup in the backup
// database), critical errors and account conditions end the run with their
// description, lines the engine writes in two halves are read whole, and
// every run ends in exactly one outcome.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/database/backup/ChecksumRecords.h"
#include "foundation/process/TarselProcessLib.h"
#include "tests/daemon/two_engine/DedupFixtures.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"
#include "foundation/values/Plist.h"

namespace tarsel {
namespace {

using Engine = VexloOperationManager::Engine;

class EngineOutput : public ::testing::Test {
 protected:
  static constexpr uid_t kProfileUser = 1000;
  static constexpr std::int32_t kCodeDeviceInfo = 117;

  EngineOutput() { w.readyForWalkedRuns(kovra); }
  ~EngineOutput() override {
    if (!HasFailure()) return;
    for (const auto& line : w.traceLines()) std::cerr << "  trace: " << line << "\n";
    for (const auto& call : w.controller.calls()) std::cerr << "  call: " << call << "\n";
  }

  // An online backup of `folder` (its files one batch each, so that both
  // engines run); the engines see `faults`.
  std::unique_ptr<VexloOperationManager> manager(const std::string& folder, const std::string& faults,
                                                 std::int32_t type = 0) {
    auto services = w.services();
    services.engineEnvironment = kovra.environment(faults);
    services.backupDatabases = databases;
    auto m = w.walkingBackupManager(services, 1, {kovra.sourceRoot() + folder});
    m->setUserType(type);
    return m;
  }

  // Runs the clock until the run has given its outcome and no engine is left.
  bool untilOver() {
    return test::runClockUntil(*w.clock, [&] { return w.controller.outcomes() > 0 && w.controller.inFlight() == 0; },
                               std::chrono::seconds(240));
  }

  // The outcomes the controller heard.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& c : w.controller.calls())
      if (c.rfind("operationDidFinish", 0) == 0 || c.rfind("operationDidFail", 0) == 0 ||
          c.rfind("operationDidCancel", 0) == 0)
        out.push_back(c);
    return out;
  }

  test::TwoEngineWorld w;
  test::KovraWorld kovra{w.root.at("world")};
  std::shared_ptr<test::OneDatabase> databases;
};

TEST_F(EngineOutput, RecordsOfTwoEnginesBecomeCountersAndProgress) {
  const std::string a = kovra.addSourceFile("/docs/a b.txt", "alpha\n");
  const std::string b = kovra.addSourceFile("/docs/big.bin", std::string(2 * 1024 * 1024 + 5, 'b'));
  const std::string c = kovra.addSourceFile("/docs/c.txt", "gamma");
  auto m = manager("/docs", "");
  m->startBackup();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"operationDidFinishSuccessfully"}));
  const std::uint64_t total = 6 + 2 * 1024 * 1024 + 5 + 5;
  // The walk and the list writer gave the figures the progress measures against.
  EXPECT_EQ(m->totalBytes(), total);
  EXPECT_EQ(m->filesConsideredforOp(), 3u);
  EXPECT_EQ(m->filesConsideredForBackup(), 3);
  const auto counters = m->progressCounters();
  EXPECT_EQ(counters.successCount, 3);
  EXPECT_EQ(m->succesFileCount(), 3);
  EXPECT_EQ(counters.totalBackedupSize, total);
  EXPECT_EQ(counters.totalTransferedBytes, total);
  const Value last = m->lastProgress();
  EXPECT_EQ(last.stringFor("fileTransferedStatus"), "Done");
  EXPECT_EQ(last.stringFor("totalFileCount"), "3");
  EXPECT_FALSE(w.controller.callsStartingWith("operationDidReceiveData").empty());
  // Clean runs: nothing failed, nothing to retry.
  EXPECT_EQ(m->failureFileCount(), 0);
  EXPECT_EQ(m->errorState().failureCount, 0);
  EXPECT_EQ(m->retryFlags(), TwoEngineRetryFlags{});
  EXPECT_TRUE(w.controller.callsStartingWith("operationStartedRetrying").empty());
}

TEST_F(EngineOutput, AFailedUploadIsOneFailedFileReportedAndOfferedToTheNextBackup) {
  // The de-duplicating account's database knows both files' checksums and
  // has handed them out to this backup.
  test::AccountType info(1);
  std::filesystem::create_directories(w.root.at("home/mac"));
  auto db = std::make_shared<DataBaseController>("Anna", "mac",
                                                 DataBaseControllerServices(info, w.accounts, test::realClock()));
  db->initializeMainDataBase(true);
  const std::string a = kovra.addSourceFile("/docs/a.txt", "alpha\n");
  const std::string b = kovra.addSourceFile("/docs/b.txt", "beta\n");
  std::vector<ChecksumRecord> records;
  for (const auto& [rel, hash] : {std::pair{a, "HA"}, std::pair{b, "HB"}}) {
    ChecksumRecord r;
    r.fileName = kovra.sourceRoot() + rel;
    r.checksum = hash;
    r.lmd = "03-01-2024 09:15:00";
    r.fileSize = 6;
    r.fileSeekId = "fs-" + std::string(hash);
    r.folderSeekId = "ds-docs";
    r.fullPathSeekId = "ps-" + rel;
    records.push_back(r);
  }
  ASSERT_TRUE(db->insertChecksumConsideredAndBackupstatusInMvfile(records, "mac", "Online", false, false));
  ASSERT_TRUE(db->insertChecksumInmvchecksumForProfileName("mac", "Online"));
  ASSERT_EQ(db->fetchCheckSumWithOffSet(0, "mac", "Online").size(), 2u);
  ASSERT_TRUE(db->fetchCheckSumWithOffSet(0, "mac", "Online").empty());
  databases = std::make_shared<test::OneDatabase>(db);

  // The de-duplicating account's server root and device.
  const std::string device = w.files.pathForApplicationFile(kCodeDeviceInfo);
  std::filesystem::create_directories(std::filesystem::path(device).parent_path());
  (void)writePlistFile(device, Value::makeDictionary({{"server_root", "Studio"}, {"device_id", "D1"}}));
  auto m = manager("/docs", "fail-upload=b.txt", 1);
  m->startBackup();
  ASSERT_TRUE(untilOver());
  const std::string failed = kovra.sourceRoot() + b;
  // One failed file: the run fails once, with the empty text (the
  // controller tells the files from the counters).
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"operationDidFailWithError "}));
  EXPECT_EQ(m->failureFileCount(), 1);
  const auto errors = w.controller.callsStartingWith("operationDidReceiveErrors");
  ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors[0]);
  EXPECT_NE(errors[0].find(failed + " Reason: "), std::string::npos) << errors[0];
  // Only that file's checksum is offered again.
  db->getFileCountAfterUpdate("mac", "Online");  // lands after the mark queued before it
  EXPECT_EQ(db->fetchCheckSumWithOffSet(0, "mac", "Online"), (std::vector<std::string>{"HB"}));
  EXPECT_EQ(databases->asked(), (std::vector<std::string>{"Anna/mac"}));
  // A failed file is no reason to retry.
  EXPECT_EQ(m->retryFlags(), TwoEngineRetryFlags{});
  EXPECT_TRUE(w.controller.callsStartingWith("operationStartedRetrying").empty());
  EXPECT_EQ(m->succesFileCount(), 1);
  m.reset();
  db.reset();
}

// The flow is chosen once, at the start, from the account's status file in
// the user's home: that file going (or changing) while the engines run does
// not hand the run's end to a checksum flow that never ran, which would leave
// the run without an outcome.
TEST_F(EngineOutput, ADeduplicatingWalkKeepsItsEndWhenTheStatusFileGoesMidRun) {
  kovra.addSourceFile("/docs/a.txt", "alpha\n");
  const std::string device = w.files.pathForApplicationFile(kCodeDeviceInfo);
  std::filesystem::create_directories(std::filesystem::path(device).parent_path());
  (void)writePlistFile(device, Value::makeDictionary({{"server_root", "Studio"}, {"device_id", "D1"}}));
  const std::string hold = kovra.folder() + "/hold";
  std::filesystem::create_directories(hold);
  ASSERT_EQ(::chown(hold.c_str(), kProfileUser, kProfileUser), 0);
  auto m = manager("/docs", "pause-after-list=" + hold, 1);
  std::atomic<int> checksumRuns{0};
  VexloOperationManager::Flows flows;
  flows.enumeration = VexloOperationManager::diskWalkFlow();
  flows.checksum = [&](VexloOperationManager&) { ++checksumRuns; };
  m->setFlows(flows);
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return std::filesystem::exists(hold + "/listed"); }));
  constexpr std::int32_t kCodeUserStatusForDedup = 11;
  std::filesystem::remove(w.files.pathForApplicationFile(kCodeUserStatusForDedup));
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return m->batchFilesWritten(false) == 1; }));
  std::ofstream(hold + "/go").put('\n');
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"operationDidFinishSuccessfully"}));
  EXPECT_EQ(checksumRuns.load(), 0);
}

TEST_F(EngineOutput, LinesWrittenInTwoHalvesAreReadWhole) {
  const std::string a = kovra.addSourceFile("/x/a.txt", "alpha\n");
  const std::string b = kovra.addSourceFile("/x/broken name.txt", "beta\n");
  auto m = manager("/x", "split-lines=1500;fail-upload=broken name.txt");
  m->startBackup();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"operationDidFailWithError "}));
  EXPECT_EQ(m->errorState().failureCount, 1);
  const auto errors = w.controller.callsStartingWith("operationDidReceiveErrors");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(kovra.sourceRoot() + b + " Reason: "), std::string::npos) << errors[0];
  EXPECT_EQ(m->progressCounters().successCount, 1);
  EXPECT_TRUE(m->containsFileInBackupList(kovra.sourceRoot() + a));
  // No half line was taken for a record or an error of its own.
  EXPECT_FALSE(w.traced("Parsing failed"));
  EXPECT_EQ(m->retryFlags(), TwoEngineRetryFlags{});
}

TEST_F(EngineOutput, ServerRefusalsEndTheRunOnceWithTheirDescription) {
  struct Case {
    std::string critical;
    std::string outcome;
  };
  const Case cases[] = {
      // Critical errors: the engines stop at once.
      {"@ERROR: account has been expired", "operationDidFailWithError Error: Account has been expired"},
      {"@ERROR: password mismatch", "operationDidFailWithError Error: Password Mismatch"},
      // Account conditions take effect when the engine ends.
      {"ERROR: account has been blocked", "operationDidFailWithError Account has been blocked"},
      {"kovra: account is under maintenance", "operationDidFailWithError Account is under maintenance"},
      // An account code without a critical report is still a failure, told
      // with its description (never a success, never silence).
      {"@ERROR: protocol version mismatch", "operationDidFailWithError Error: Protocol version mismatch."},
  };
  kovra.addSourceFile("/one/a.txt", "alpha\n");
  for (const Case& c : cases) {
    w.controller.clear();
    auto m = manager("/one", "critical=" + c.critical);
    m->startBackup();
    ASSERT_TRUE(untilOver()) << c.critical;
    EXPECT_EQ(outcomes(), std::vector<std::string>{c.outcome}) << c.critical;
    EXPECT_TRUE(w.controller.callsStartingWith("operationStartedRetrying").empty()) << c.critical;
  }
}

TEST_F(EngineOutput, BothEnginesRefusedGiveOneFailure) {
  kovra.addSourceFile("/two/a.txt", "alpha\n");
  kovra.addSourceFile("/two/b.txt", "beta\n");
  auto m = manager("/two", "critical=@ERROR: account has been cancelled");
  m->startBackup();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"operationDidFailWithError Error: Account has been cancelled"}));
  EXPECT_EQ(m->errorState().errorCode, 1001);
  EXPECT_TRUE(m->errorState().criticalErrorCalledOnce);
}

TEST_F(EngineOutput, AFailedVerificationAtTheEndIsOneFailure) {
  // The engine keeps an update whose verification failed and ends cleanly:
  // the end-of-run pass counts it, and the run ends once.
  const std::string a = kovra.addSourceFile("/v/a.txt", "alpha\n");
  auto m = manager("/v", "error=WARNING: [" + kovra.sourceRoot() + a +
                             "] failed verification -- update retained (will try again).");
  m->startBackup();
  ASSERT_TRUE(untilOver());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"operationDidFailWithError "}));
  const auto e = m->errorState();
  EXPECT_EQ(e.errorCode, 1002);
  EXPECT_EQ(e.verificationFailedCount, 1);
  EXPECT_GE(e.failureCount, 1);
  // The file that failed verification is not among the succeeded ones.
  EXPECT_EQ(m->progressCounters().successCount, 1);
  EXPECT_EQ(m->succesFileCount(), 0);
}

}  // namespace
}  // namespace tarsel
