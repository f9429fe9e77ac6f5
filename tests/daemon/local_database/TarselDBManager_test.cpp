// The online database manager: rsync-protocol accounts write pending records
// of their plain database per tick and stop after the end of the backup once
// a tick finds nothing; other accounts mark paths in the backup database in
// batches of 2000. The updater thread ticks on the virtual clock beside the
// test's own calls, so the checks hold whichever tick comes first.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/local_database/TarselDBManager.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/daemon/local_database/LocalDatabaseWorld.h"
#include "tests/support/Eventually.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

class OnlineManager : public test::LocalDatabaseWorld {
 protected:
  std::string ldb() const { return root_.at("var/lib/tarsel/users/rs@x.com/LDB/"); }
  // "OPERATION_TYPE|FILEPATH" of every waiting pending database.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ldb())) {
      if (e.path().extension() != ".mvt") continue;
      DatabaseHandle db(e.path().string(), *clock_);
      EXPECT_TRUE(db.openWithOutKey());
      ResultSet rs = db.executeQuery("SELECT OPERATION_TYPE, FILEPATH FROM FILE_TABLE_TEMP");
      while (rs.next()) out.push_back(rs.text(0) + "|" + rs.text(1));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<LDBSharedState> state_ = std::make_shared<LDBSharedState>(services_);
};

TEST_F(OnlineManager, RsyncTicksWriteInsertsAndDeletesAndStopOnceAllIsWritten) {
  TarselDBManager manager(state_, false);
  TarselDBManager::Account a;
  a.userName = "rs@x.com";
  a.profile = "ann";
  a.serverType = 3;
  a.mpcName = "/STUDIO";
  a.loginUserName = "rs";
  a.loginPassword = "pw";
  manager.setUp(a);
  auto details = state_->detailsOf("rs@x.com");
  ASSERT_TRUE(details);
  EXPECT_EQ(MervoExtension::decryptedString(details->stringFor("Password")), "pw");
  EXPECT_TRUE(details->boolFor("Should perform listing for recalculate"));
  EXPECT_FALSE(details->boolFor("Account Type"));

  const std::string f = file("home/ann/a.txt");
  manager.addBackedUpFile(f);
  manager.addFileToDelete("/Users/ann/Old/");
  manager.stopDBOperation();  // the backup ended: the manager stops once all is written
  std::string storedFile = "\\\\STUDIO" + f;
  for (auto& c : storedFile)
    if (c == '/') c = '\\';
  const std::vector<std::string> want{"DELETE|\\\\STUDIO\\Users\\ann\\Old\\", "INSERT|" + storedFile};
  ASSERT_TRUE(test::eventually([&] { return manager.mDBOperationDone(); }, std::chrono::seconds(20)));
  EXPECT_EQ(pending(), want);
}

TEST_F(OnlineManager, DeDuplicatingAccountRecordsNothingInThePlainDatabase) {
  TarselDBManager manager(state_, true);
  TarselDBManager::Account a;
  a.userName = "rs@x.com";
  a.serverType = 3;
  manager.setUp(a);
  manager.addBackedUpFile(file("home/ann/a.txt"));
  manager.updaterTimer();
  EXPECT_TRUE(pending().empty());
}

class StorageManager : public test::DatabaseFixture {
 protected:
  // Alice's backup database for profile anna, holding `paths` not yet backed
  // up, and a manager marking them, its timer on a clock of its own.
  struct Marking {
    explicit Marking(std::shared_ptr<DataBaseController> controller) : c(std::move(controller)) {
      services.fileDatabases.clock = &clock;
      services.backupDatabases = std::make_shared<test::FakeBackupDatabases>(c);
      state = std::make_shared<LDBSharedState>(services);
      manager = std::make_unique<TarselDBManager>(state, false);
      TarselDBManager::Account a;
      a.userName = "alice";
      a.profile = "anna";
      a.serverType = 0;
      a.isVexloUser = true;
      manager->setUp(a);
    }
    int backedUp() const {
      return std::stoi(rows(c->dbPath(), "SELECT COUNT(*) FROM mvfile WHERE BACKUP_STATUS = 0").front());
    }
    std::shared_ptr<DataBaseController> c;
    VirtualClock clock{VirtualClock::defaultStart()};
    test::BackgroundClockDriver driver{clock};  // the manager's timer waits on the clock
    LocalDatabaseServices services;             // the shared state keeps a reference
    std::shared_ptr<LDBSharedState> state;
    std::unique_ptr<TarselDBManager> manager;
  };
  std::unique_ptr<Marking> marking(int paths) {
    auto c = start(0);
    std::vector<EnumeratedRecord> files;
    for (int i = 0; i < paths; ++i) files.push_back(record("/s/f" + std::to_string(i)));
    EXPECT_TRUE(c->addFilestoDBWithFilePathDetails(files, "anna", "Online"));
    return std::make_unique<Marking>(std::move(c));
  }
};

TEST_F(StorageManager, PathsReachTheBackupDatabaseInBatchesOf2000AndAtTheEnd) {
  auto w = marking(2001);
  TarselDBManager& manager = *w->manager;
  auto backedUp = [&] { return w->backedUp(); };
  const int before = backedUp();
  for (int i = 0; i < 1999; ++i) manager.addBackedUpFile("/s/f" + std::to_string(i));
  manager.updaterTimer();
  EXPECT_EQ(backedUp(), before);
  // The manager's own tick may take the full batch first and still be writing
  // it when the test's call returns: the counts are awaited, with a bound.
  manager.addBackedUpFile("/s/f1999");
  manager.updaterTimer();
  EXPECT_TRUE(test::eventually([&] { return backedUp() == before + 2000; }, std::chrono::seconds(20))) << backedUp();
  manager.addBackedUpFile("/s/f2000");
  manager.updateDBinBackground();  // the end of the backup
  manager.updateDataIntoMainDB();
  EXPECT_TRUE(test::eventually([&] { return backedUp() == before + 2001; }, std::chrono::seconds(20))) << backedUp();
}

// A batch the backup database refuses (held busy past the retries) stays with
// the manager and is written by a later update: before, it was dropped, and
// those files stayed unmarked although they were on the server.
TEST_F(StorageManager, ABatchTheDatabaseRefusedIsKeptAndWrittenByALaterUpdate) {
  auto w = marking(2000);
  TarselDBManager& manager = *w->manager;
  auto backedUp = [&] { return w->backedUp(); };
  const int before = backedUp();
  {
    DatabaseHandle holder(w->c->dbPath(), test::realClock());
    ASSERT_TRUE(holder.openWithOutKey());
    ASSERT_TRUE(holder.executeUpdate("BEGIN EXCLUSIVE")) << holder.lastErrorMessage();
    for (int i = 0; i < 2000; ++i) manager.addBackedUpFile("/s/f" + std::to_string(i));
    manager.updateDBinBackground();  // the full batch meets the held database
    // Whichever thread took the batch gives up while the lock is still held
    // (its retries wait on the driven clock).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(holder.executeUpdate("ROLLBACK")) << holder.lastErrorMessage();
  }
  manager.updateDataIntoMainDB();  // the end of the backup
  EXPECT_TRUE(test::eventually([&] { return backedUp() == before + 2000; }, std::chrono::seconds(20))) << backedUp();
}

}  // namespace
}  // namespace tarsel
