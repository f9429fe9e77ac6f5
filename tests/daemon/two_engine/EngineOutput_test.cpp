// The two-engine manager reads what real engines write: the records become
// counters and progress, the error lines become failed files (reported,
// counted and, for a de-duplicating account, offered to the next backup in
// the backup database), critical errors end the run once, account conditions
// set their flags, and lines the engine writes in two halves are read whole.

#include "daemon/two_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>


#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/BackupDatabaseAreas.h"
#include "daemon/database/DataBaseController.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/database/ChecksumRecords.h"
#include "daemon/operations/TarselOperationErrorDataModel.h"
#include "foundation/process/TarselProcessLib.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

using Engine = VexloOperationManager::Engine;

class OneType final : public DatabaseAccountInfo {
 public:
  explicit OneType(int type) : type_(type) {}
  int typeOfUser(const std::string&) override { return type_; }
  std::string currentMPCNameForUser(const std::string&) override { return "Studio"; }

 private:
  int type_;
};

// The profile's backup database, as the registry hands it out.
class OneDatabase final : public BackupDatabaseLookupService {
 public:
  explicit OneDatabase(std::shared_ptr<DataBaseController> db) : db_(std::move(db)) {}
  BackupDatabaseAreas databaseOf(const std::string& user, const std::string& profile) const override {
    asked.push_back(user + "/" + profile);
    return user == "Anna" && profile == "mac" ? BackupDatabaseAreas::of(db_) : BackupDatabaseAreas{};
  }
  mutable std::vector<std::string> asked;

 private:
  std::shared_ptr<DataBaseController> db_;
};

class EngineOutput : public ::testing::Test {
 protected:
  static constexpr uid_t kProfileUser = 1000;

  EngineOutput() {
    w.root.writeFile("keys/anna.key", "not a real key");
    w.root.writeFile("keys/anna.pwd", "not a real password");
    ::chmod(w.root.path().c_str(), 0755);
    kovra.openTo(kProfileUser, kProfileUser);
  }

  std::unique_ptr<VexloOperationManager> manager(const std::string& faults, std::int32_t type = 0) {
    auto services = w.services();
    Environment environment = kovra.environment(faults);
    services.engineEnvironment = environment;
    services.backupDatabases = databases;
    auto m = std::make_unique<VexloOperationManager>(services, w.controller);
    m->setUserType(type);
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(w.accountFolder());
    m->setBackupSourceFolder("/");
    m->setDestinationPath("/Mac1");
    m->setForOB(true);
    m->setRestore(false);
    m->createTempFilePaths();
    m->setExecutorPath(test::kovraPath());
    m->setRunningState(true);
    // As the end of an engine run does: its error file is read once more.
    VexloOperationManager* raw = m.get();
    m->setEngineEndHandler([raw](Engine engine) { raw->parseErrorFileforEngine(engine); });
    return m;
  }

  std::string batch(VexloOperationManager& m, int number, const std::vector<std::string>& relatives) {
    std::string text;
    for (const auto& rel : relatives) text += (text.empty() ? "" : "\n") + kovra.sourceRoot() + rel;
    const std::string path = m.batchFileBase(false) + "_" + std::to_string(number);
    EXPECT_TRUE(m.writeFile(path, text, false));
    return path;
  }

  bool untilEnds(VexloOperationManager& m, int one, int two) {
    return test::runClockUntil(*w.clock, [&] {
      return m.engineEndCount(Engine::One) >= one && m.engineEndCount(Engine::Two) >= two;
    });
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
  std::shared_ptr<OneDatabase> databases;
};

TEST_F(EngineOutput, RecordsOfTwoEnginesBecomeCountersAndProgress) {
  const std::string a = kovra.addSourceFile("/docs/a b.txt", "alpha\n");
  const std::string b = kovra.addSourceFile("/docs/big.bin", std::string(2 * 1024 * 1024 + 5, 'b'));
  const std::string c = kovra.addSourceFile("/docs/c.txt", "gamma");
  auto m = manager("");
  const std::uint64_t total = 6 + 2 * 1024 * 1024 + 5 + 5;
  m->setTotalBytes(static_cast<std::int64_t>(total));
  m->setFilesConsidered(3, 0, 0);
  m->VexlofireBackupProcessForEngine(1, batch(*m, 0, {a, b}));
  m->VexlofireBackupProcessForEngine(2, batch(*m, 1, {c}));
  ASSERT_TRUE(untilEnds(*m, 1, 1));
  const auto counters = m->progressCounters();
  EXPECT_EQ(counters.successCount, 3);
  EXPECT_EQ(counters.totalBackedupSize, total);
  EXPECT_EQ(counters.totalTransferedBytes, total);
  EXPECT_TRUE(m->containsFileInBackupList(kovra.sourceRoot() + a));
  EXPECT_TRUE(m->containsFileInBackupList(kovra.sourceRoot() + c));
  const Value last = m->lastProgress();
  EXPECT_EQ(last.stringFor("fileTransferedStatus"), "Done");
  EXPECT_EQ(last.stringFor("totalFileCount"), "3");
  EXPECT_FALSE(w.controller.callsStartingWith("operationDidReceiveData").empty());
  // Clean runs: nothing failed, nothing to retry, no outcome from the output.
  EXPECT_EQ(m->errorState().failureCount, 0);
  EXPECT_EQ(m->retryFlags(), TwoEngineRetryFlags{});
  EXPECT_TRUE(outcomes().empty());
}

TEST_F(EngineOutput, AFailedUploadIsOneFailedFileReportedAndOfferedToTheNextBackup) {
  // The de-duplicating account's database knows both files' checksums and
  // has handed them out to this backup.
  OneType info(1);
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
  databases = std::make_shared<OneDatabase>(db);

  auto m = manager("fail-upload=b.txt", 1);
  m->VexlofireBackupProcessForEngine(1, batch(*m, 0, {a, b}));
  ASSERT_TRUE(untilEnds(*m, 1, 0));
  m->onQueue([] {});
  const std::string failed = kovra.sourceRoot() + b;
  EXPECT_EQ(m->errorState().failureCount, 1);
  const auto errors = w.controller.callsStartingWith("operationDidReceiveErrors");
  ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors[0]);
  EXPECT_NE(errors[0].find(failed + " Reason: "), std::string::npos) << errors[0];
  // Only that file's checksum is offered again.
  db->getFileCountAfterUpdate("mac", "Online");  // lands after the mark queued before it
  EXPECT_EQ(db->fetchCheckSumWithOffSet(0, "mac", "Online"), (std::vector<std::string>{"HB"}));
  EXPECT_EQ(databases->asked, (std::vector<std::string>{"Anna/mac"}));
  // A failed file is no reason to retry, nor an outcome of its own.
  EXPECT_EQ(m->retryFlags(), TwoEngineRetryFlags{});
  EXPECT_EQ(m->progressCounters().successCount, 1);
  EXPECT_TRUE(outcomes().empty());
  m.reset();
  db.reset();
}

TEST_F(EngineOutput, LinesWrittenInTwoHalvesAreReadWhole) {
  const std::string a = kovra.addSourceFile("/x/a.txt", "alpha\n");
  const std::string b = kovra.addSourceFile("/x/broken name.txt", "beta\n");
  auto m = manager("split-lines=1500;fail-upload=broken name.txt");
  m->setTotalBytes(11);
  m->VexlofireBackupProcessForEngine(2, batch(*m, 0, {a, b}));
  ASSERT_TRUE(untilEnds(*m, 0, 1));
  m->onQueue([] {});
  EXPECT_EQ(m->errorState().failureCount, 1);
  const auto errors = w.controller.callsStartingWith("operationDidReceiveErrors");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(kovra.sourceRoot() + b + " Reason: "), std::string::npos) << errors[0];
  EXPECT_EQ(m->progressCounters().successCount, 1);
  EXPECT_TRUE(m->containsFileInBackupList(kovra.sourceRoot() + a));
  // No half line was taken for a record or an error of its own.
  EXPECT_FALSE(w.traced("Parsing failed"));
  EXPECT_EQ(m->retryFlags(), TwoEngineRetryFlags{});
  EXPECT_TRUE(outcomes().empty());
}

TEST_F(EngineOutput, ServerRefusalsEndTheRunOnceOrSetTheirFlag) {
  struct Case {
    std::string critical;
    std::vector<std::string> outcomes;
    bool blocked;
  };
  const Case cases[] = {
      {"@ERROR: account has been expired", {"operationDidFailWithError Error: Account has been expired"}, false},
      {"kovra error: invalid device id", {}, false},  // "Invalid device id" is told apart by its case
      {"@ERROR: password mismatch", {"operationDidFailWithError Error: Password Mismatch"}, false},
      // A blocked account ends the run when the engine ends; the error lines only flag it.
      {"ERROR: account has been blocked", {}, true},
  };
  const std::string a = kovra.addSourceFile("/a.txt", "alpha\n");
  for (const Case& c : cases) {
    w.controller.clear();
    auto m = manager("critical=" + c.critical);
    m->VexlofireBackupProcessForEngine(1, batch(*m, 0, {a}));
    ASSERT_TRUE(untilEnds(*m, 1, 0)) << c.critical;
    m->onQueue([] {});
    EXPECT_EQ(outcomes(), c.outcomes) << c.critical;
    EXPECT_EQ(m->errorState().accountBlocked, c.blocked) << c.critical;
    if (c.blocked) {
      EXPECT_EQ(TarselOperationErrorDataModel::getErrorDescription(c.critical), "Error: Account has been blocked.");
    }
  }
}

TEST_F(EngineOutput, BothEnginesRefusedGiveOneFailure) {
  const std::string a = kovra.addSourceFile("/a.txt", "alpha\n");
  const std::string b = kovra.addSourceFile("/b.txt", "beta\n");
  auto m = manager("critical=@ERROR: account has been cancelled");
  m->VexlofireBackupProcessForEngine(1, batch(*m, 0, {a}));
  m->VexlofireBackupProcessForEngine(2, batch(*m, 1, {b}));
  ASSERT_TRUE(untilEnds(*m, 1, 1));
  m->onQueue([] {});
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"operationDidFailWithError Error: Account has been cancelled"}));
  EXPECT_EQ(m->errorState().errorCode, 1001);
  EXPECT_TRUE(m->errorState().criticalErrorCalledOnce);
}

}  // namespace
}  // namespace tarsel
