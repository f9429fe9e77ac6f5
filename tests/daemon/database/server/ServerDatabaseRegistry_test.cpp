/*
 * Checks that the user registry hands one account database to everything that works on it, without
 * running a download. The fixture fills a registry of its own with factories; each test then
 * changes or queries the account database through another object, such as the sync check, the
 * backup database's cleanup or the updater, and compares the outcome with that database. Teardown
 * follows a fixed order: background work ends, the registered objects are dropped, the factories
 * are emptied, and the base fixture goes last.
 */
#include "daemon/database/server/ServerDatabaseRegistry.h"

#include "daemon/database/controller/DataBaseControllerRegistry.h"
#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/database/server/TSServerDatabaseUpdater.h"
#include "foundation/users/UserDS.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;

// A user registry with the server-database factories, and the fixture's
// backup database as the pair's; everything is dropped afterwards.
class RegistryWiring : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    backup_ = start(1);
    RegistryFactories f;
    addServerDatabaseFactories(f, registry_, clock_.inner());
    // Ignores its arguments and wraps the one backup database anew for each request. It reads
    // backup_ through the captured fixture when called, so it must not outlive the fixture.
    f.dataBaseController = [this](const std::string&, const std::string&, bool) -> std::shared_ptr<RegistryObject> {
      return std::make_shared<RegisteredDataBaseController>(backup_);
    };
    // Comes last, when f holds both the server-database factories and the backup one, so nothing
    // depends on whether the registry copies f.
    registry_.setFactories(f);
  }
  // Uses EXPECT_TRUE for the wait, so the registry is still emptied when the wait times out.
  void TearDown() override {
    // The sync check's cleanup-table work ends before the backup database goes.
    EXPECT_TRUE(eventually([&] { return backup_->cleanupBackgroundQueue().operationCount() == 0; }));
    UserDS& ds = registry_;
    ds.removeDataBaseControllerForUser(UserDS::accountDBKey("alice"));
    ds.removeDataBaseControllerForUser(UserDS::repoDBKey("alice"));
    ds.removeDataBaseControllerForUser(UserDS::profileUserKey("anna", "alice"));
    ds.removeDataBaseUpdaterForUser("alice", "anna");
    // Empty factories replace the function that captured this fixture, before the base teardown
    // starts.
    ds.setFactories(RegistryFactories{});
    DatabaseFixture::TearDown();
  }
  static ServerFileRecord rec(const std::string& path, const std::string& checksum, const std::string& seek) {
    ServerFileRecord r;
    r.filePath = path;
    r.checksum = checksum;
    r.fullPathSeekId = seek;
    return r;
  }
  UserDS registry_{UserDS::Services{}};
  std::shared_ptr<DataBaseController> backup_;
};

TEST_F(RegistryWiring, TheSyncCheckMarksWhatTheDownloadedAccountDatabaseHolds) {
  std::map<std::string, ChecksumRecord> batch;
  ChecksumRecord known;
  known.fileName = "/Users/anna/a.txt";
  known.checksum = "C1";
  known.fullPathSeekId = "S1";
  // Shares the checksum C1 with known but has another seek id, so its key is "C1_S2" and equal
  // content alone must not count as a match.
  ChecksumRecord fresh = known;
  fresh.fileName = "/Users/anna/new.txt";
  fresh.fullPathSeekId = "S2";
  batch[syncCheckKey(known)] = known;
  batch[syncCheckKey(fresh)] = fresh;

  // No account database yet: nothing is asked, and no empty one is made.
  TarselSyncCheckDedup check("alice", "anna", registrySyncCheckDatabases(registry_));
  check.syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(batch);
  EXPECT_EQ(batch["C1_S1"].considered, 0);
  EXPECT_FALSE(dbfiles::exists(ServerDatabaseFiles::accountDatabasePath("alice")));

  auto account = registryServerDatabase(registry_, "alice", "anna", ServerDatabaseType::Account);
  ASSERT_TRUE(account);
  EXPECT_EQ(registryServerDatabase(registry_, "alice", "bob", ServerDatabaseType::Account), account);  // one per user
  ASSERT_TRUE(account->updateDataIntoAccountDB({rec("/Users/anna/a.txt", "C1", "S1")}));
  // The same check object is asked again, so it has to notice that the database now exists rather
  // than remember its absence.
  check.syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(batch);
  EXPECT_EQ(batch["C1_S1"].considered, 1);
  EXPECT_EQ(batch["C1_S1"].backupStatus, 0);
  EXPECT_EQ(batch["C1_S2"].considered, 0);
}

TEST_F(RegistryWiring, ACleanupRemovalOfTheBackupDatabaseReachesTheAccountDatabase) {
  auto account = registryServerDatabase(registry_, "alice", "anna", ServerDatabaseType::Account);
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->updateDataIntoAccountDB(
      {rec("/Users/anna/gone.txt", "C1", "S1"), rec("/Users/anna/kept.txt", "C2", "S2"),
       rec("/Users/anna/old/x.txt", "C3", "S3")}));
  // This link has to be set before the cleanup call, since it is what carries the removal over to
  // the account database.
  backup_->setAccountDatabaseRemoval(accountDatabaseRemovalFor(registry_, "alice"));
  // One entry is an exact file path and one a folder with a trailing slash. The first takes out
  // gone.txt, the second old/x.txt below it, and kept.txt matches neither.
  backup_->removeDeletedFilesFromMvfile_cleanup({"/Users/anna/gone.txt", "/Users/anna/old/"}, "anna", "Online");
  ASSERT_TRUE(account->updateRecordsAccountDBForIndexingWithFiles({}, "anna", "Online"));  // after the removal
  EXPECT_EQ(rows(account->accountDBPath(), "SELECT NAME FROM mvfile"), (Rows{"'kept.txt'"}));
}

TEST_F(RegistryWiring, TheUpdaterOfThePairWritesIntoTheRegistrysAccountDatabase) {
  auto object = registry_.serverAccountDatabaseUpdaterForUser("alice", "anna");
  // The cast gives null for a missing object as well as for one of another type, so the next
  // assertion covers both.
  auto updater = std::dynamic_pointer_cast<TSServerDatabaseUpdater>(object);
  ASSERT_TRUE(updater);
  auto account = registryServerDatabase(registry_, "alice", "anna", ServerDatabaseType::Account);
  ASSERT_TRUE(account);  // downloaded: the file is there, no marker
  updater->startServerDBWatcher();
  updater->addBackupRecords(rec("/Users/anna/up.txt", "C9", "S9"));
  updater->completePedingBackupRecordsUpdates();
  // The rows are read only once the updater reports that it is idle; an earlier read could miss
  // the record.
  ASSERT_TRUE(eventually([&] { return !updater->isDBUpdateRunning(); }));
  EXPECT_EQ(rows(account->accountDBPath(), "SELECT HASH_VALUE FROM mvfile"), (Rows{"C9"}));
}

}  // namespace
}  // namespace tarsel::test
