// The rows a de-duplicating backup uploaded are in sync in the backup
// database once it has ended, also when the account's server database has
// not been downloaded (nothing to check them against): the account's online
// database manager marks them from the engine's own records of the run.
#include <gtest/gtest.h>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/local_database/TarselDBManager.h"
#include "foundation/keys/KeyTableService.h"
#include "tests/daemon/managers/DBFetchWorld.h"

namespace tarsel {
namespace {

class OneDatabase final : public BackupDatabaseLookupService {
 public:
  explicit OneDatabase(std::shared_ptr<DataBaseController> db) : db_(std::move(db)) {}
  BackupDatabaseAreas databaseOf(const std::string&, const std::string&) const override {
    return BackupDatabaseAreas::of(db_);
  }

 private:
  std::shared_ptr<DataBaseController> db_;
};

TEST(DBFetchSyncMarks, UploadedRowsAreInSyncAfterTheBackupWithoutAServerDatabase) {
  test::DBFetchWorld w(1);
  const auto paths = w.addFiles({{"/docs/one.txt", "first content"}, {"/docs/two.txt", "second content"}});
  LocalDatabaseServices local;
  local.fileDatabases.clock = w.clock.get();
  local.fileDatabases.keys = std::make_shared<ShippedKeyTable>();  // the account's files under the test's root
  local.backupDatabases = std::make_shared<OneDatabase>(w.db);
  auto state = std::make_shared<LDBSharedState>(local);
  auto objects = w.objects();
  objects->database = w.db;
  objects->manager = std::make_shared<TarselDBManager>(state, /*isDedupServer=*/true);
  auto services = w.services();
  services.objects = objects;
  TarselDBFetchBackupManager m(services, w.options());  // the options' server database: none downloaded
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  for (const auto& p : paths) EXPECT_EQ(w.stored(p), test::DBFetchWorld::contentOf(p)) << p;
  EXPECT_EQ(test::DatabaseFixture::rows(w.db->dbPath(), "SELECT count(*) FROM mvfile WHERE BACKUP_STATUS = 1"),
            (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace tarsel
