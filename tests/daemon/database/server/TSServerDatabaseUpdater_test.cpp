/*
 * Checks where the updater sends backup results: in batches to the account database, or to the
 * checksum table of the backup database when the account database cannot take them. Tests add
 * records, wait until the update has come to rest, and count rows in both files. Two switches in
 * the fixture make the account database absent or not yet downloaded. The completion call matters
 * in each test, since it flushes a batch that is not full and changes what happens to a failed
 * write.
 */
#include "daemon/database/server/TSServerDatabaseUpdater.h"

#include "daemon/database/dedup/DedupBatchAccess.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;

// The default checksum "C" plus the number is the same text that seedChecksumTable() writes, so
// result(5) belongs to the seeded row C5.
ServerFileRecord result(int i, const std::string& checksum = "") {
  ServerFileRecord r;
  r.filePath = "/docs/file" + std::to_string(i) + ".txt";
  r.checksum = checksum.empty() ? "C" + std::to_string(i) : checksum;
  r.fullPathSeekId = "S" + std::to_string(i);
  r.version = 1;
  return r;
}

// Builds an updater over two real databases and starts its watcher, so a test can add records at
// once. The updater reaches the databases through a service object that reads the fixture's
// switches on each call, which lets a test change them after set-up.
class Updater : public DatabaseFixture {
 protected:
  // The fixture's databases, and its switches for their availability.
  class FixtureDatabases final : public UpdaterDatabasesService {
   public:
    explicit FixtureDatabases(Updater& f) : f_(f) {}
    std::shared_ptr<TSServerDatabaseController> accountDatabase() override {
      return f_.accountAvailable_.load() ? f_.account_ : nullptr;
    }
    std::shared_ptr<DedupBatchAccess> checksumTable() override { return DedupBatchAccess::of(f_.backup_); }
    bool isAccountDBDownloaded() override { return f_.downloaded_.load(); }

   private:
    Updater& f_;
  };

  void SetUp() override {
    // The base set-up has to run first, because the databases opened next depend on what it
    // prepares.
    DatabaseFixture::SetUp();
    backup_ = start(1);
    account_ = std::make_shared<TSServerDatabaseController>("alice", "anna", clock_.inner());
    ASSERT_TRUE(account_->initializeAccountServerDatabase());
    TSServerDatabaseUpdater::Services services;
    services.databases = std::make_shared<FixtureDatabases>(*this);
    services.clock = &clock_.inner();
    updater_ = std::make_unique<TSServerDatabaseUpdater>("alice", "anna", std::move(services));
    updater_->startServerDBWatcher();
  }
  std::string accountFiles() { return rows(account_->accountDBPath(), "SELECT count(*) FROM mvfile")[0]; }
  // Updates go on after the adding call returns, so counts are read once none is running. Records
  // waiting for a full batch do not count as running.
  void settle() { ASSERT_TRUE(eventually([&] { return !updater_->isDBUpdateRunning(); })); }
  // Checksum-table rows waiting for their backup (BACKUP_STATUS 1).
  void seedChecksumTable(int from, int to) {
    // Seeds the half-open range: from 0 to 150 gives C0 to C149. The recursion stops when the next
    // number would reach the end.
    exec(backup_->dbPath(),
         "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
         "INSERT INTO mvchecksum (HASH_VALUE, BACKUP_STATUS) SELECT 'C' || i, 1 FROM n",
         {SqlValue(from), SqlValue(to)});
  }
  // The condition is pasted into the SQL as it stands; "1" is true for each row and so counts the
  // whole table.
  std::string checksumRows(const std::string& where) {
    return rows(backup_->dbPath(), "SELECT count(*) FROM mvchecksum WHERE " + where)[0];
  }

  std::shared_ptr<DataBaseController> backup_;
  std::shared_ptr<TSServerDatabaseController> account_;
  std::unique_ptr<TSServerDatabaseUpdater> updater_;
  // Atomic, so that a test may flip a switch while the updater reads it from another thread.
  std::atomic<bool> downloaded_{true};
  std::atomic<bool> accountAvailable_{true};
};

TEST_F(Updater, RecordsReachTheAccountDatabaseInBatchesOfAHundred) {
  for (int i = 0; i < 99; ++i) updater_->addBackupRecords(result(i));
  settle();
  EXPECT_EQ(accountFiles(), "0");  // 99 wait
  EXPECT_TRUE(updater_->hasPendingBackupRecords());
  // Record 99 is the hundredth and completes the first batch; record 199 completes the second, and
  // 50 are left.
  for (int i = 99; i < 250; ++i) updater_->addBackupRecords(result(i));
  settle();
  EXPECT_EQ(accountFiles(), "200");  // 100 + 100, the rest waits
  updater_->setCompletionStatus();
  settle();
  EXPECT_EQ(accountFiles(), "250");  // and the last 50
  EXPECT_FALSE(updater_->hasPendingBackupRecords());
  // Counts records and not batches, which would be 3.
  EXPECT_EQ(updater_->updateCount(), 250);
  // Link records the same way, marked as links.
  updater_->startServerDBWatcher();
  // Ten records never fill a batch, so they reach the file through the completion call. The
  // numbers from 300 give paths not yet stored, so each becomes a new row.
  for (int i = 300; i < 310; ++i) {
    ServerFileRecord r = result(i);
    r.softLink = "1";
    updater_->addLinkRecords(r);
  }
  updater_->setCompletionStatus();
  settle();
  EXPECT_EQ(rows(account_->accountDBPath(), "SELECT count(*) FROM mvfile WHERE SOFT_LINK = '1'")[0], "10");
}

TEST_F(Updater, WhileTheAccountDatabaseDownloadsUploadsGoToTheChecksumTableAndLinksAreDropped) {
  downloaded_ = false;  // its marker is there
  seedChecksumTable(0, 150);
  for (int i = 0; i < 120; ++i) updater_->addBackupRecords(result(i));
  for (int i = 0; i < 120; ++i) updater_->addLinkRecords(result(i));
  // Writes out the batch that is not full: 100 of the 120 uploads had gone by themselves, and the
  // other 20 follow here.
  updater_->completePedingBackupRecordsUpdates();
  EXPECT_FALSE(updater_->hasPendingBackupRecords());
  settle();
  // C0 to C119 are marked as backed up; the 30 seeded rows from C120 on keep status 1.
  EXPECT_EQ(checksumRows("BACKUP_STATUS = 0"), "120");
  EXPECT_EQ(accountFiles(), "0");
  // At the end pending uploads are dropped (nothing to fall back on), then the table is emptied.
  for (int i = 120; i < 130; ++i) updater_->addBackupRecords(result(i));
  updater_->setCompletionStatus();
  updater_->updateMasterDBOnBackupCompletion();
  settle();
  EXPECT_EQ(checksumRows("1"), "0");
  EXPECT_EQ(accountFiles(), "0");
}

TEST_F(Updater, AFailedAccountWriteFallsBackToTheChecksumTableOnlyDuringTheBackup) {
  // The service now hands out no controller, while the download check still says the database is
  // there, so the updater tries the account write and it fails.
  accountAvailable_ = false;  // the write answers NO
  seedChecksumTable(0, 300);
  for (int i = 0; i < 100; ++i) updater_->addBackupRecords(result(i));
  settle();
  EXPECT_EQ(checksumRows("BACKUP_STATUS = 0"), "100");
  // Fifty records stay below the batch size, so their write is first tried on completion, when the
  // fallback no longer applies.
  for (int i = 100; i < 150; ++i) updater_->addBackupRecords(result(i));
  updater_->setCompletionStatus();
  settle();
  EXPECT_EQ(checksumRows("BACKUP_STATUS = 0"), "100");  // after completion only logged
}

}  // namespace
}  // namespace tarsel::test
