// Batches of a de-duplicating backup on a real main database: every row is
// handed out exactly once, however the join orders its rows, and the rows
// are sorted into unique, duplicate, unlinkable and already-backed-up records.
#include <set>

#include "tests/daemon/database/DatabaseTestSupport.h"

namespace tarsel::test {
namespace {

// Adds a bulk loader to the shared database fixture. Tests load rows through the controller and
// then set checksums, seek ids and statuses by direct SQL, which gives exact starting states
// without running a backup.
class BatchesTest : public DatabaseFixture {
 protected:
  // `n` files alternating between two folders, so that rows of one folder
  // are interleaved by row id with the other's (a join read without order
  // returns one folder's rows first).
  void addInterleaved(DataBaseController& c, int n) {
    std::vector<EnumeratedRecord> records;
    // Even numbers go to folder a and odd ones to b, so f0 is in a and f1 in b. With 9001 files
    // that makes 4501 and 4500.
    for (int i = 0; i < n; ++i)
      records.push_back(record(std::string(i % 2 ? "/Users/b/" : "/Users/a/") + "f" + std::to_string(i) + ".txt"));
    ASSERT_TRUE(c.addFilestoDBWithFilePathDetails(records, "anna", "Online"));
  }
};

// The offset of each call is the last row id of the batch before. This only works if a batch takes
// its rows in row id order: otherwise a high id returned early would make the next call skip the
// lower ones.
TEST_F(BatchesTest, MasterPendingAndMissedBatchesCoverEveryRowExactlyOnce) {
  auto c = start(1);
  addInterleaved(*c, 9001);
  // With row ids 1 to 9001 the remainder gives 3000 checksums, three rows each and a fourth for h1
  // (1, 3001, 6001, 9001). Files with equal checksums therefore lie far apart, while each seek id
  // stays distinct.
  exec(c->dbPath(),
       "UPDATE mvfile SET HASH_VALUE = 'h' || (rowid % 3000), FULLPATHSEEK_ID = 'fp' || rowid, BACKUP_STATUS = 1");

  // A multiset keeps repeats. Its size alone could hide one lost row behind one repeated row, so
  // the number of distinct paths is compared as well.
  std::multiset<std::string> master;
  std::uint64_t offset = 0;
  // The guard ends the loop if the offset stops advancing, so that fault shows as a failed count
  // instead of a hang.
  for (int guard = 0; guard < 10; ++guard) {
    MasterBatch b = c->fetchRecordsFromMasterDB(offset, "anna", "Online", 0, 1, false);
    ASSERT_TRUE(b.rowId);
    if (b.totalFileCount == 0) break;
    // A row lands in one of four places, so all four must be added up to account for the whole
    // batch.
    for (auto& [k, r] : b.uniqueRecords) master.insert(r.filePath);
    for (auto& [k, list] : b.duplicateRecords)
      for (auto& r : list) master.insert(r.filePath);
    for (auto& r : b.recordsWithNAChecksum) master.insert(r.filePath);
    for (auto& r : b.syncRecords) master.insert(r.filePath);
    offset = *b.rowId;
  }
  EXPECT_EQ(master.size(), 9001u);
  EXPECT_EQ(std::set<std::string>(master.begin(), master.end()).size(), 9001u);

  std::multiset<std::string> pending;
  offset = 0;
  std::uint64_t maxRowId = 0;
  for (int guard = 0; guard < 10; ++guard) {
    PendingBatch b = c->fetchPendingRecordsFromMasterDB(offset, "anna", "Online", 0, 1);
    // Leave before reading rowId: this loop does not check that it is set for an empty batch.
    if (b.totalFileCount == 0) break;
    // Pending batches are read from duplicateRecords alone, unlike the master batches above; the
    // total of 9001 shows that no row is reported elsewhere.
    for (auto& [k, list] : b.duplicateRecords)
      for (auto& r : list) pending.insert(r.filePath);
    offset = *b.rowId;
    // Remembers the highest row id reached, which becomes the upper end of the missed range below.
    maxRowId = std::max(maxRowId, offset);
  }
  EXPECT_EQ(pending.size(), 9001u);
  EXPECT_EQ(std::set<std::string>(pending.begin(), pending.end()).size(), 9001u);

  // A missed batch over the whole range reads its rows in order too.
  std::multiset<std::string> missed;
  offset = 0;
  for (int guard = 0; guard < 10; ++guard) {
    // The upper bound has to be inclusive: the row at maxRowId is in the pending set, so leaving
    // it out would break the final comparison.
    PendingBatch b = c->fetchMissedRecordsFromMasterDB(offset, maxRowId, "anna", "Online", 0, 1);
    if (b.totalFileCount == 0) break;
    for (auto& [k, list] : b.duplicateRecords)
      for (auto& r : list) missed.insert(r.filePath);
    offset = *b.rowId;
  }
  EXPECT_EQ(missed, pending);
}

TEST_F(BatchesTest, MasterBatchSortsRecordsByChecksumStatusAndPath) {
  auto c = start(1);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(
      {record("/Users/a/one.txt"), record("/Users/a/two.txt"), record("/Users/a/three.txt"),
       record("/Users/a/na.txt"), record("/Users/a/co:lon.txt"), record("/Users/a/done.txt"),
       record("/Users/a/empty.txt")},
      "anna", "Online"));
  const std::string db = c->dbPath();
  // The order of these updates matters. All rows first get the same checksum and status, then
  // single rows are changed; run later, this statement would overwrite those exceptions.
  exec(db, "UPDATE mvfile SET BACKUP_STATUS = 1, HASH_VALUE = 'same', FULLPATHSEEK_ID = NAME");
  exec(db, "UPDATE mvfile SET HASH_VALUE = 'NA' WHERE NAME = '''na.txt'''");
  exec(db, "UPDATE mvfile SET BACKUP_STATUS = 0, HASH_VALUE = 'other' WHERE NAME = '''done.txt'''");
  exec(db, "UPDATE mvfile SET HASH_VALUE = '' WHERE NAME = '''empty.txt'''");

  MasterBatch b = c->fetchRecordsFromMasterDB(0, "anna", "Online", 0, 1, false);
  EXPECT_EQ(b.totalFileCount, 6);  // the empty checksum is never part of a batch
  ASSERT_EQ(b.uniqueRecords.size(), 1u);
  // one.txt, the first of its checksum, becomes the unique record. two.txt and three.txt follow as
  // duplicates, and the unique file is not repeated among them.
  EXPECT_EQ(b.uniqueRecords.at("same").filePath, "/Users/a/one.txt");
  ASSERT_EQ(b.duplicateRecords.at("same").size(), 2u);
  std::set<std::string> na;
  for (auto& r : b.recordsWithNAChecksum) na.insert(r.filePath);
  // co:lon.txt has the ordinary checksum "same" but is still listed with the NA files. Its path
  // decides, which is why "same" has two duplicates and not three.
  EXPECT_EQ(na, (std::set<std::string>{"/Users/a/na.txt", "/Users/a/co:lon.txt"}));
  ASSERT_EQ(b.syncRecords.size(), 1u);
  EXPECT_EQ(b.syncRecords[0].filePath, "/Users/a/done.txt");
  // No statement in this test gives the folder a seek id, and the record then carries the text
  // "NA" rather than an empty value.
  EXPECT_EQ(b.uniqueRecords.at("same").folderSeekId, "NA");
  // Six files of 10 bytes each. done.txt counts although it is already backed up; empty.txt does
  // not.
  EXPECT_EQ(b.totalFileSize, std::optional<std::uint64_t>(60));

  // An empty batch: only the count and the offset.
  MasterBatch empty = c->fetchRecordsFromMasterDB(*b.rowId, "anna", "Online", 0, 1, false);
  EXPECT_EQ(empty.totalFileCount, 0);
  // The offset comes back unchanged, so a caller that stores it after every batch does not fall
  // back to the start.
  EXPECT_EQ(empty.rowId, b.rowId);
  EXPECT_FALSE(empty.totalFileSize);
}

TEST_F(BatchesTest, ChecksumsWithQuotesAreBoundAndTheFirstBackedUpCopyStaysTheLinkTarget) {
  auto c = start(1);
  const std::string db = c->dbPath();
  // Pasted into a double-quoted SQL string, this text would close the string and make the
  // condition true for every row. Bound as a value it is just an odd checksum.
  const std::string evil = "x\") OR 1=1 --";
  exec(db, "INSERT INTO mvchecksum (HASH_VALUE, BACKUP_STATUS) VALUES (?, 1), ('b', 1), ('c', 0)",
       {SqlValue(evil)});
  // Both records name the same checksum. The second must not replace the first, so path first.txt
  // and version 3 remain.
  EXPECT_TRUE(c->updateBackupDetailsIntoChekcksumTable(
      {PostBackupRecord{"/Users/a/first.txt", 3, evil, ""}, PostBackupRecord{"/Users/a/second.txt", 4, evil, ""}}));
  // An empty list is answered with false, not with success.
  EXPECT_FALSE(c->updateBackupDetailsIntoChekcksumTable({}));
  ChecksumTableMatch m = c->fetchMatchingFilesInChecksumTableForChecksums({evil, "b", "zzz"}, 0, "anna", "Online");
  ASSERT_EQ(m.backedUp.count(evil), 1u);
  EXPECT_EQ(m.backedUp.at(evil).filePath, "/Users/a/first.txt");
  EXPECT_EQ(m.backedUp.at(evil).version, 3);
  // "b" is in the table with status 1 and is reported as not backed up; "zzz" is not in the table
  // and appears in neither result.
  EXPECT_EQ(m.nonBackedUp, std::vector<std::string>{"b"});
  // Status plays no part here: "b" has 1 and "c" has 0, both are found, and only "q" is missing.
  EXPECT_EQ(c->fetchMatchedCheckSums({"b", "c", "q"}, 0, "anna", "Online").size(), 2u);
  // A changed checksum already in the table is not inserted again.
  EXPECT_TRUE(c->insertChangedChecksumIntoChekcksumTable(PostBackupRecord{"/x/y.txt", 1, "c", "s"}));
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM mvchecksum WHERE HASH_VALUE = 'c'"), std::vector<std::string>{"1"});
}

TEST_F(BatchesTest, LinkMarksAndSecondMatchingFile) {
  auto c = start(1);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(
      {record("/Users/a/1.txt"), record("/Users/a/2.txt"), record("/Users/a/3.txt")}, "anna", "Online"));
  const std::string db = c->dbPath();
  // The three rows share one checksum and differ only in seek id: fp1, fp2 and fp3.
  exec(db, "UPDATE mvfile SET BACKUP_STATUS = 1, HASH_VALUE = 'h', FULLPATHSEEK_ID = 'fp' || rowid");
  auto second = c->fetchSecondMatchinFileFromMainDBWithChecksums({"h"}, {"fp1"}, "anna", "Online", 1);
  ASSERT_EQ(second.count("h"), 1u);
  EXPECT_NE(second.at("h").fullPathSeekId, "fp1");
  EXPECT_TRUE(c->updateLinkConsideredForSeekIds({"fp2", "fp3"}, 1));
  // fp1 is excluded by the argument and the other two are now marked, so no candidate is left.
  EXPECT_TRUE(c->fetchSecondMatchinFileFromMainDBWithChecksums({"h"}, {"fp1"}, "anna", "Online", 1).empty());
  // The windowed fetch marks what it returns, and nothing when it finds nothing.
  auto files = c->fetchAllFilesForChecksums({"h"}, 0, 100, "anna", "Online", 1);
  ASSERT_EQ(files.size(), 1u);
  // fp2 and fp3 were marked before the fetch, so a count of 3 means the fetch marked fp1.
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM mvfile WHERE LINK_CONSIDERED = 1"), std::vector<std::string>{"3"});
  EXPECT_TRUE(c->resetLinkConsideredForNonBackedUpFiles());
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM mvfile WHERE LINK_CONSIDERED = 1"), std::vector<std::string>{"0"});
  EXPECT_TRUE(c->updateMasterDBBackupStatusForFailedBackup("anna", "Online", {"h"}, {"fp1"}));
  // All three rows have checksum "h", but only the one whose seek id was also named gets status
  // -1.
  EXPECT_EQ(rows(db, "SELECT FULLPATHSEEK_ID FROM mvfile WHERE BACKUP_STATUS = -1"), std::vector<std::string>{"fp1"});
}

TEST_F(BatchesTest, SyncCheckAttachesTheServerListByBoundPath) {
  // The server file lists live under the temporary root, never the machine's /var.
  info_.set("alice", 1);
  // The "%@" stays in the value as a placeholder, just as the controller is given it; the lookup
  // below swaps in this folder for one key and passes the others on.
  const std::string serverFolder = root_.at("/var/lib/tarsel/users") + "/%@/ServerDB";
  auto c = std::make_shared<DataBaseController>(
      "alice", "anna",
      DataBaseControllerServices(info_, accounts_, clock_, [serverFolder](std::string_view key) -> std::string {
        return key == "LDB_NEW_DEDUP" ? serverFolder : shippedKey(key);
      }));
  c->initializeMainDataBase(true);
  // rfind with position 0 is a starts-with test. It must hold before directories and a database
  // are created at that path further down.
  ASSERT_EQ(c->accountServerDatabasePath().rfind(root_.path(), 0), 0u);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/Users/a/1.txt"), record("/Users/a/2.txt")}, "anna",
                                                 "Online"));
  exec(c->dbPath(), "UPDATE mvfile SET HASH_VALUE = 'h' || rowid, FULLPATHSEEK_ID = 'fp' || rowid, CONSIDERED = 0");
  // No server list yet: an empty result.
  SyncCheckBatch none = c->fetchConsideredFilesFromDBwithOffSetForDedup(0, "anna", "Online", false);
  EXPECT_TRUE(none.rowIds.empty());
  const std::string server = c->accountServerDatabasePath();
  // SQLite creates a missing database file but not its parent folders, so they have to exist
  // before the next statement opens it.
  std::filesystem::create_directories(std::filesystem::path(server).parent_path());
  exec(server, "CREATE TABLE mvfile (HASH_VALUE char(80), FULLPATHSEEK_ID char(50))");
  exec(server, "INSERT INTO mvfile VALUES ('h2', 'fp2')");
  SyncCheckBatch b = c->fetchConsideredFilesFromDBwithOffSetForDedup(0, "anna", "Online", false);
  ASSERT_EQ(b.rowIds.size(), 1u);
  EXPECT_TRUE(c->updateMasterDB("anna", "Online", b.rowIds));
  // Only 2.txt matches the server row in both checksum and seek id. Marking it sets BACKUP_STATUS
  // to 0 and CONSIDERED to 1, and 1.txt stays open.
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME, BACKUP_STATUS, CONSIDERED FROM mvfile WHERE CONSIDERED = 1"),
            std::vector<std::string>{"'2.txt'|0|1"});
}

}  // namespace
}  // namespace tarsel::test
