/*
 * Checks the counts, size sums and file lists that DataBaseController reads from mvfile. One
 * fixture starts without rows. The other inserts six rows through addFilestoDBWithFilePathDetails
 * and then sets status, checksum and flags with direct SQL, so that the rows a query returns show
 * which conditions it applies. A failed query is visible only in the optional count-and-size
 * results; plain counts and lists then look the same as for an empty set.
 */
#include "tests/daemon/database/DatabaseTestSupport.h"

namespace tarsel::test {
namespace {

using Counts = DatabaseFixture;

TEST_F(Counts, AnEmptyBackupSetCountsZeroEverywhere) {
  auto c = start(2);
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 0);
  EXPECT_EQ(c->getSyncCountForProfile("anna", "Online"), 0);
  EXPECT_EQ(c->getEmptyChecksumTotalFileCountForProfile("anna", "Online"), 0);
  for (auto r : {c->getFileCountAndFileSizeForProfile("anna", "Online"),
                 c->getSyncCountAndFileSizeForProfile("anna", "Online"),
                 c->getNonSyncCountAndFileSizeForProfileCDPDedup("anna", "Online")}) {
    // An empty set must still give a value holding zeros. No value at all means that the query
    // failed, as the test with the dropped table expects.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fileCount, 0);
    EXPECT_EQ(r->fileSize, 0);
  }
  EXPECT_TRUE(c->fetchFilesfailedToBackupForProfile("anna").empty());
}

// One backup set with a row of every kind that the counts tell apart.
class CountsOfASet : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    c_ = start(2);
    struct Row {
      const char* path;
      std::int64_t size;
      int status;
      const char* hash;
      int considered;
      int cdp;
      int excluded;
    };
    // Each size is twice the one before, so a sum tells which rows are in it: 1200 can only be 400
    // + 800, rows d and e. An excluded row that slipped in would add at least 1600.
    const Row table[] = {
        {"/Users/a/b.txt", 100, 1, "abc", 0, 0, 0},    // to back up, checksum, not considered
        {"/Users/a/c.txt", 200, 0, "def", 1, 0, 0},    // backed up, considered
        {"/Users/a/d.txt", 400, 1, "", 0, 1, 0},       // no checksum yet, changed for CDP
        {"/Users/a/e.txt", 800, 0, "ghi", 0, 1, 0},    // backed up, not considered, changed for CDP
        {"/Users/a/x.txt", 1600, 1, "", 0, 1, 1},      // excluded: never counted
        {"/Users/a/y.txt", 3200, 0, "jkl", 1, 1, 1},   // excluded: never counted
    };
    std::vector<EnumeratedRecord> records;
    for (const Row& r : table) records.push_back(record(r.path, "03-01-2024 09:15:00", r.size, r.excluded));
    // A fatal failure here makes GoogleTest skip the test body, so no count runs on a half-filled
    // table.
    ASSERT_TRUE(c_->addFilestoDBWithFilePathDetails(records, "anna", "Online"));
    // NAME holds the file name inside single quotes, so the bound value must carry them too.
    // Without them the UPDATE would match no row.
    for (const Row& r : table)
      exec(c_->dbPath(), "UPDATE mvfile SET BACKUP_STATUS = ?, HASH_VALUE = ?, CONSIDERED = ?, CDP_CONSIDERED = ? "
                         "WHERE NAME = ?",
           {SqlValue(r.status), SqlValue(r.hash), SqlValue(r.considered), SqlValue(r.cdp),
            SqlValue("'" + dbforms::lastPathComponent(r.path) + "'")});
  }
  // Maps a missing result to (-1, -1), so that a failed query cannot pass for an empty set, which
  // is (0, 0).
  static std::pair<std::int64_t, std::int64_t> pair(const std::optional<FileCountAndSize>& r) {
    return r ? std::make_pair(r->fileCount, r->fileSize) : std::make_pair<std::int64_t, std::int64_t>(-1, -1);
  }
  std::shared_ptr<DataBaseController> c_;
};

TEST_F(CountsOfASet, EachCountSeesItsOwnRowsAndNeverTheExcludedOnes) {
  auto& c = *c_;
  EXPECT_EQ(c.getTotalFileCountForProfile("anna", "Online"), 4);
  EXPECT_EQ(c.getEmptyChecksumTotalFileCountForDedupUserForProfile("anna", "Online"), 1);  // d
  // A file with a checksum but not considered (b, e) counts here and not above.
  EXPECT_EQ(c.getEmptyChecksumTotalFileCountForProfile("anna", "Online"), 3);  // b, d, e
  EXPECT_EQ(c.getTotalFileCountNotConsideredForProfile("anna", "Online"), 3);
  EXPECT_EQ(c.getSyncCountForProfile("anna", "Online"), 2);
  // 100 + 200 + 400 + 800: status and checksum play no part here.
  EXPECT_EQ(pair(c.getFileCountAndFileSizeForProfile("anna", "Online")), std::make_pair(4L, 1500L));
  // The CDP variants keep only rows with CDP_CONSIDERED 1, so d and e remain; the two below split
  // them by status into e (800) and d (400).
  EXPECT_EQ(pair(c.getFileCountAndFileSizeForProfileCDPDedup("anna", "Online")), std::make_pair(2L, 1200L));
  EXPECT_EQ(pair(c.getSyncCountAndFileSizeForProfile("anna", "Online")), std::make_pair(2L, 1000L));
  EXPECT_EQ(pair(c.getNonSyncCountAndFileSizeForProfile("anna", "Online")), std::make_pair(2L, 500L));
  EXPECT_EQ(pair(c.getSyncCountAndFileSizeForProfileCDPDedup("anna", "Online")), std::make_pair(1L, 800L));
  EXPECT_EQ(pair(c.getNonSyncCountAndFileSizeForProfileCDPDedup("anna", "Online")), std::make_pair(1L, 400L));
  // Narrower than the plain sync count: e is backed up too, but its CONSIDERED is 0, so only c is
  // left.
  EXPECT_EQ(pair(c.getSyncCountAndFileSizeFromSyncModuleForProfile("anna", "Online")), std::make_pair(1L, 200L));
  // The backup type does not change the set.
  EXPECT_EQ(c.getTotalFileCountForProfile("anna", "Local"), 4);
  EXPECT_EQ(c.getTotalFileCountForProfile("other", "Online"), 0);
}

TEST_F(CountsOfASet, ListsGiveFullPathsAndTheFailedFileLines) {
  auto& c = *c_;
  auto synced = c.getSyncFileDetailsForProfile("anna", "Online");
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].filePath, "/Users/a/c.txt");
  EXPECT_EQ(synced[0].fileSize, 200);
  EXPECT_EQ(synced[1].filePath, "/Users/a/e.txt");
  // The two lines are the rows still to be backed up. The checksum of d is empty, which leaves two
  // spaces in its line; the text is compared exactly.
  EXPECT_EQ(c.fetchFilesfailedToBackupForProfile("anna"),
            (std::vector<std::string>{"/Users/a/b.txt Hash value abc considered 0",
                                      "/Users/a/d.txt Hash value  considered 0"}));
  // Here CONSIDERED 0 alone decides, so e is listed although it is backed up.
  EXPECT_EQ(c.fetchFilesfailedForConsideredFileForProfile("anna"),
            (std::vector<std::string>{"/Users/a/b.txt", "/Users/a/d.txt", "/Users/a/e.txt"}));
  auto page = c.fetchFilesForDedupUserFromDBwithOffSet(0, "anna", "Online");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].filePath, "/Users/a/b.txt");
  EXPECT_EQ(page[1].filePath, "/Users/a/d.txt");
  // The offset counts rows, not pages: 1 skips b and leaves d.
  EXPECT_EQ(c.fetchFilesForDedupUserFromDBwithOffSet(1, "anna", "Online").size(), 1u);
  // Another type reads the "Local Backupset" set, which only this row is in.
  exec(c.dbPath(), "INSERT INTO mvfile (DIRID, NAME, FILE_SIZE, BACKUP_STATUS, BKSET_NAME, CONSIDERED) VALUES "
                   "(2, '''local.txt''', 7, 1, 'Local Backupset_anna', 0)");
  // Unlike the total count, which gives 4 for "Local" as well, this page takes its set from the
  // type, so b and d must not show up.
  auto local = c.fetchFilesForDedupUserFromDBwithOffSet(0, "anna", "Local");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].filePath, "/Users/a/local.txt");
  EXPECT_EQ(local[0].fileSize, 7);
}

TEST_F(CountsOfASet, TheDiagnosticTextsOfTheListCreator) {
  auto& c = *c_;
  EXPECT_EQ(c.getChecksumTotalFileCountForProfile("anna", "Online"), 1);  // c (considered)
  // Only d qualifies, as b has a checksum. Names keep their stored quotes, and a blank line closes
  // the text.
  EXPECT_EQ(c.getDetailsOfFilesForDedupUser("anna", "Online"),
            "Unexpected Error For Files ::\nName: 'd.txt' Hash_Value:  Consider: 0 Backup_Stasus: 1\n\n");
  // This text has another layout: the first row follows the heading directly and the fields run
  // together without spaces.
  EXPECT_EQ(c.getDetailsOfFiles("anna", "Online"),
            "Unexpected Error For Files :: Name: 'b.txt'Hash_Value: abcConsider: 0Backup_Stasus: 1\n"
            "Name: 'd.txt'Hash_Value: Consider: 0Backup_Stasus: 1\n"
            "Name: 'e.txt'Hash_Value: ghiConsider: 0Backup_Stasus: 0\n\n");
}

TEST_F(CountsOfASet, AFailingQueryGivesTheEmptyResult) {
  auto& c = *c_;
  // Without the table each query below fails in SQLite, and the caller gets zero, no value or an
  // empty list instead of an error.
  exec(c.dbPath(), "DROP TABLE mvfile");
  EXPECT_EQ(c.getTotalFileCountForProfile("anna", "Online"), 0);
  EXPECT_FALSE(c.getFileCountAndFileSizeForProfile("anna", "Online"));
  EXPECT_TRUE(c.getSyncFileDetailsForProfile("anna", "Online").empty());
  EXPECT_TRUE(c.fetchFilesfailedToBackupForProfile("anna").empty());
}

}  // namespace
}  // namespace tarsel::test
