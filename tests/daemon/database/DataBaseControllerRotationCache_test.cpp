/*
 * Checks table rotation, the separate cache copy of the database, and folder rows kept per
 * computer. Rotation moves the filled mvfile table to a free mvfile_old name and puts an empty one
 * in its place, until deleteOldTables drops the old ones. The cache copy must first be made by
 * copyMainDBToCacheDB; its status methods then change that copy alone, and succeed without effect
 * when there is none. Type 0 accounts get no cache, and their folder rows carry a computer name.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/daemon/database/DatabaseTestSupport.h"

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;
using Rotation = DatabaseFixture;
using Cache = DatabaseFixture;
using MultiComputer = DatabaseFixture;

TEST_F(Rotation, RotationEmptiesTheFileTableAndKeepsEverythingElse) {
  auto c = start(1);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/r/a"), record("/r/b")}, "anna", "Online"));
  // Puts one row into each of two other tables, to show that rotation leaves them alone. The
  // mvchecksum table is there for type 1 but not for type 2.
  exec(c->dbPath(), "INSERT INTO mvchecksum (HASH_VALUE) VALUES ('h1')");
  exec(c->dbPath(), "INSERT INTO mvfile_cleanup (DIRID, NAME) VALUES (1, '''x''')");
  ASSERT_TRUE(c->deleteAllRecordsforProfileName("anna", "Online"));
  // The counter is the number for the next rotated table: mvfile_old0 is taken, so it stands at 1.
  EXPECT_EQ(c->oldtableCount(), 1);
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "0");
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile_old0")[0], "2");
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfolder")[0], "2");
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvchecksum")[0], "1");
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile_cleanup")[0], "1");
  // The new table has every column and takes new rows.
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/r/c")}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME, LINK_CONSIDERED, CDP_CONSIDERED FROM mvfile"), (Rows{"'c'|0|0"}));
}

TEST_F(Rotation, ALeftoverRotatedTableDoesNotStopTheNextRotation) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/r/a")}, "anna", "Online"));
  // Both leftovers lack the columns of mvfile, so they cannot pass for rotated tables. Rotation
  // skips 0 and 1, uses mvfile_old2 and leaves the counter at 3.
  exec(c->dbPath(), "CREATE TABLE mvfile_old0 (leftover INTEGER)");
  exec(c->dbPath(), "CREATE TABLE mvfile_old1 (leftover INTEGER)");
  ASSERT_TRUE(c->deleteAllRecordsforProfileName("anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile_old2")[0], "1");
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "0");
  EXPECT_EQ(c->oldtableCount(), 3);
}

TEST_F(Rotation, DeleteOldTablesDropsEveryRotatedTableAndNothingElse) {
  auto c = start(2);
  exec(c->dbPath(), "CREATE TABLE mvfile_old0 (x)");
  // The gap between 0 and 17 means the drop has to find tables by name; counting up to the first
  // missing number would miss this one.
  exec(c->dbPath(), "CREATE TABLE mvfile_old17 (x)");
  exec(c->dbPath(), "CREATE TABLE keep_me (x)");
  c->deleteOldTables();
  ASSERT_TRUE(c->getFileCountAfterUpdate("anna", "Online"));  // runs after the queued drop
  EXPECT_EQ(rows(c->dbPath(), "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name"),
            (Rows{"keep_me", "mvfile", "mvfile_cleanup", "mvfolder"}));
}

TEST_F(Cache, ATypeZeroAccountOnlyRemovesAStaleCacheFile) {
  auto c = start(0);
  // The inner braces on the next line close the stream, so the stale file is fully written before
  // the copy call looks for it.
  const std::string cache = c->dbPath_Prev();
  { std::ofstream(cache) << "stale"; }
  c->copyMainDBToCacheDB();
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(c->databaseq_prev(), nullptr);
  // With no cache open, the three update methods return true and do nothing, so callers need not
  // check the account type first.
  EXPECT_TRUE(c->updateStatusinCacheDBForFilePaths({"/a"}, "anna", "Online", false));
  EXPECT_TRUE(c->resetBackupStatusForAllFilesInCacheDBMvfileForProfile("anna", "Online"));
  EXPECT_TRUE(c->updateBackupStatusInCacheDBMvfileForFolderPaths({"/a/"}, "anna", "Online"));
}

TEST_F(Cache, TheCacheCopyTakesStatusChangesOfItsOwn) {
  auto c = start(1);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/k/a"), record("/k/b"), record("/k/sub/c")}, "anna",
                                                 "Online"));
  // Runs before the copy, so both databases begin with status 0 and CONSIDERED 1 and later
  // differences come from the cache calls.
  exec(c->dbPath(), "UPDATE mvfile SET BACKUP_STATUS = 0, CONSIDERED = 1");
  c->copyMainDBToCacheDB();
  ASSERT_TRUE(c->isCacheDBExists());
  ASSERT_TRUE(c->databaseq_prev());
  const std::string cache = c->dbPath_Prev();
  const std::string q = "SELECT NAME, BACKUP_STATUS, CONSIDERED FROM mvfile ORDER BY FILEID";
  EXPECT_EQ(rows(cache, q), (Rows{"'a'|0|1", "'b'|0|1", "'c'|0|1"}));

  ASSERT_TRUE(c->updateStatusinCacheDBForFilePaths({"/k/a"}, "anna", "Online", true));
  EXPECT_EQ(rows(cache, q), (Rows{"'a'|1|0", "'b'|0|1", "'c'|0|1"}));
  EXPECT_EQ(rows(c->dbPath(), q), (Rows{"'a'|0|1", "'b'|0|1", "'c'|0|1"})) << "the main database is untouched";
  // Updating the cache writes no cleanup rows, unlike a backed-up report to the main database.
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT count(*) FROM mvfile_cleanup")[0], "0");

  // Folder names need their closing "/" to match a folder row.
  ASSERT_TRUE(c->updateBackupStatusInCacheDBMvfileForFolderPaths({"/k/sub"}, "anna", "Online"));
  EXPECT_EQ(rows(cache, q), (Rows{"'a'|1|0", "'b'|0|1", "'c'|0|1"}));
  ASSERT_TRUE(c->updateBackupStatusInCacheDBMvfileForFolderPaths({"/k/sub/"}, "anna", "Online"));
  EXPECT_EQ(rows(cache, q), (Rows{"'a'|1|0", "'b'|0|1", "'c'|1|0"}));

  // Reset means due for backup again: every row gets BACKUP_STATUS 1 and CONSIDERED 0, not status
  // 0.
  ASSERT_TRUE(c->resetBackupStatusForAllFilesInCacheDBMvfileForProfile("anna", "Online"));
  EXPECT_EQ(rows(cache, q), (Rows{"'a'|1|0", "'b'|1|0", "'c'|1|0"}));

  c->removeCacheDB();
  EXPECT_FALSE(c->isCacheDBExists());
  EXPECT_EQ(c->databaseq_prev(), nullptr);
  EXPECT_TRUE(c->updateStatusinCacheDBForFilePaths({"/k/a"}, "anna", "Online", false));
}

TEST_F(Cache, TheCopyIsAWholeDatabaseEvenWhileInsertsRun) {
  auto c = start(2);
  std::vector<EnumeratedRecord> batch;
  for (int i = 0; i < 3000; ++i) batch.push_back(record("/w/d" + std::to_string(i % 30) + "/f" + std::to_string(i)));
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(batch, "anna", "Online"));
  std::vector<EnumeratedRecord> more;
  for (int i = 0; i < 3000; ++i) more.push_back(record("/w2/f" + std::to_string(i)));
  // Races the copy on purpose; either may reach the database first. The thread must be joined
  // before it goes out of scope, or the program ends.
  std::thread writer([&] { EXPECT_TRUE(c->addFilestoDBWithFilePathDetails(more, "anna", "Online")); });
  c->copyMainDBToCacheDB();
  writer.join();
  const std::string cache = c->dbPath_Prev();
  EXPECT_EQ(rows(cache, "PRAGMA integrity_check"), (Rows{"ok"}));
  const std::string n = rows(cache, "SELECT count(*) FROM mvfile")[0];
  // A batch is copied whole or not at all: 3000 if the copy came first, 6000 if the second insert
  // did. A number in between would mean half a batch.
  EXPECT_TRUE(n == "3000" || n == "6000") << n;
}

TEST_F(MultiComputer, ANewComputerNameGetsItsOwnFolderRowsAndFileRows) {
  auto c = start(0, "Studio");
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/a/x.txt")}, "anna", "Online"));
  // Changes the computer name while the controller is running. The next insert uses it, so the
  // name is not fixed at start.
  info_.set("alice", 0, "Laptop");
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/a/x.txt")}, "anna", "Online"));
  // Folders are told apart by name and computer together, so "/a/" has two rows and x.txt gets a
  // file row under each.
  EXPECT_EQ(rows(c->dbPath(), "SELECT DIRID, NAME, MPC_NAME FROM mvfolder ORDER BY DIRID"),
            (Rows{"1|'/a/'|Studio", "2|'/a/'|Laptop"}));
  EXPECT_EQ(rows(c->dbPath(), "SELECT DIRID, NAME FROM mvfile ORDER BY FILEID"), (Rows{"1|'x.txt'", "2|'x.txt'"}));
}

TEST_F(MultiComputer, AKnownFileWithALaterDateIsLeftAsItIs) {
  auto c = start(0, "Studio");
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/a/x.txt", "03-01-2024 09:15:00")}, "anna", "Online"));
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({"/a/x.txt"}, "anna", "Online", false));
  // For type 2 this later date would update the row and set BACKUP_STATUS to 1. For type 0 the
  // known row keeps its old date and its 0.
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/a/x.txt", "03-02-2024 09:15:00")}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT FILE_LMD, BACKUP_STATUS FROM mvfile"), (Rows{"03-01-2024 09:15:00|0"}));
  // The status update found the file by this computer's folder row; the
  // cleanup table holds it under a folder row of this computer.
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT mvfolder.NAME, MPC_NAME, mvfile_cleanup.NAME, BKSET_LMD FROM "
                                     "mvfile_cleanup JOIN mvfolder USING (DIRID)"),
            (Rows{"'/a/'|Studio|'x.txt'|"}));
}

}  // namespace
}  // namespace tarsel::test
