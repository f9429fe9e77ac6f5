/*
 * Runs the controller's file-record operations against real SQLite databases and checks the tables
 * they leave behind. A test starts a controller through the fixture, usually feeds it records for
 * "anna" and "Online", then reads rows back with raw SQL as text joined by "|". Stored names carry
 * their own single quotes, so expected rows show 'x.txt' in quotes and SQL literals need the
 * quotes tripled. BACKUP_STATUS 1 means still to be sent and 0 means backed up. Exclusion and
 * rename changes are queued, so a waiting call must come before their rows are read.
 */
#include <filesystem>
#include <set>
#include <thread>

#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using Records = DatabaseFixture;
using Rows = std::vector<std::string>;

// "2024-03-0<5..9> hh:mm:ss +0000": a time on the days the test clock can reach.
bool isInsertTime(const std::string& t) {
  // A 'd' in the pattern stands for one digit and every other character must match itself. The
  // length is compared first, which keeps t[9], the last digit of the day, and the loop's t[i]
  // within range.
  const std::string form = "2024-03-0d dd:dd:dd +0000";
  if (t.size() != form.size() || t[9] < '5' || t[9] > '9') return false;
  for (std::size_t i = 0; i < form.size(); ++i)
    if (form[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != form[i]) return false;
  return true;
}

// Joins each file row to its folder row, so a file whose DIRID has no folder would drop out of the
// result. FILEID order lists the rows as they were inserted.
const char* kFileColumns =
    "SELECT mvfolder.NAME, mvfile.NAME, mvfile.FILE_LMD, mvfile.FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, mvfile.SYNC_DATE, "
    "BACKUP_STATUS, BKSET_NAME, HASH_VALUE, THUMB, EXCLUDED, CONSIDERED, mvfile.SEEK_ID, FULLPATHSEEK_ID FROM mvfile "
    "JOIN mvfolder ON mvfile.DIRID = mvfolder.DIRID ORDER BY FILEID";

// The root holds DIRID 1, so "/a/b/" gets 2 and its parent "/a/" gets 3. Both files share "/a/b/",
// and the second one adds no further folder rows.
TEST_F(Records, InsertCreatesEveryMissingAncestorFolderDeepestFirstThenTheFile) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(
      {record("/a/b/report.txt", "03-01-2024 09:15:00", 120), record("/a/b/photo.JPG", "03-01-2024 09:15:00", 5, 1)},
      "anna", "Online"));
  // Folders not on disk get the time of the insert and the size 1024.
  EXPECT_EQ(rows(c->dbPath(), "SELECT DIRID, NAME, FILE_SIZE, LEVEL_NO, SEEK_ID FROM mvfolder ORDER BY DIRID"),
            (Rows{"1|'/'|1024|0|NULL", "2|'/a/b/'|1024|0|", "3|'/a/'|1024|0|"}));
  // DIRID > 1 skips the root row, whose date is not checked here.
  for (const auto& lmd : rows(c->dbPath(), "SELECT FILE_LMD FROM mvfolder WHERE DIRID > 1"))
    EXPECT_TRUE(isInsertTime(lmd)) << lmd;
  // THUMB is 1 for photo.JPG, so an upper-case image ending counts too. EXCLUDED 1 comes from the
  // record's fourth argument. New rows start with BACKUP_STATUS 1 and CONSIDERED 0.
  EXPECT_EQ(rows(c->dbPath(), kFileColumns),
            (Rows{"'/a/b/'|'report.txt'|03-01-2024 09:15:00|120||NA|NA|1|Default Backupset_anna||0|0|0||",
                  "'/a/b/'|'photo.JPG'|03-01-2024 09:15:00|5||NA|NA|1|Default Backupset_anna||1|1|0||"}));
}

TEST_F(Records, ATypeZeroInsertMarksRowsWithEmptyTextAndItsComputersFolders) {
  auto c = start(0, "Studio");
  // A type 0 insert of "/a/x.txt" creates no "/" row by itself. Adding the root first puts it
  // ahead of "/a/", and "/top.txt" then has its folder.
  c->addRootToVexloUserFolderforProfileName("anna", "Online");
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/a/x.txt"), record("/top.txt")}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME, MPC_NAME FROM mvfolder ORDER BY DIRID"),
            (Rows{"'/'|Studio", "'/a/'|Studio"}));
  // Types 1 and 2 store NA in BKSET_LMD and SYNC_DATE; type 0 leaves both empty.
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME, BKSET_LMD, SYNC_DATE FROM mvfile ORDER BY FILEID"),
            (Rows{"'x.txt'||", "'top.txt'||"}));
}

TEST_F(Records, AKnownFileIsMarkedForBackupOnlyWhenItsDateIsLater) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/a/f.txt", "03-01-2024 09:15:00", 10)}, "anna", "Online"));
  // Moves BACKUP_STATUS from 1 to 0, so that a return to 1 further down can only come from an
  // insert.
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({"/a/f.txt"}, "anna", "Online", false));
  const std::string q = "SELECT FILE_LMD, FILE_SIZE, BACKUP_STATUS, EXCLUDED FROM mvfile";
  EXPECT_EQ(rows(c->dbPath(), q), (Rows{"03-01-2024 09:15:00|10|0|0"}));
  struct Case {
    const char* lmd;
    const char* expected;
  };
  // The cases act on one row in turn, so the later date has to come last: it overwrites the stored
  // date the others are compared with. As plain text "garbage" sorts after "03-01-2024", yet the
  // row stays as it is, so text that is no date does not count as later.
  for (const Case& k : {Case{"03-01-2024 09:15:00", "03-01-2024 09:15:00|10|0|0"},   // same date
                        Case{"02-28-2024 23:00:00", "03-01-2024 09:15:00|10|0|0"},   // earlier
                        Case{"garbage", "03-01-2024 09:15:00|10|0|0"},               // no date
                        Case{"03-01-2024 09:15:01", "03-01-2024 09:15:01|10|1|0"}})  // later
  {
    // Size 999 and the exclusion flag are passed every time, but the row keeps 10 and 0. Even the
    // accepted later date leaves FILE_SIZE and EXCLUDED alone.
    ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/a/f.txt", k.lmd, 999, 1)}, "anna", "Online"));
    EXPECT_EQ(rows(c->dbPath(), q), (Rows{k.expected})) << k.lmd;
  }
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "1");
}

TEST_F(Records, TwoNamesThatDifferOnlyInCaseAreTwoFilesAndTwoFolders) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(
      {record("/d/A.txt"), record("/d/a.txt"), record("/D/a.txt")}, "anna", "Online"));
  // Both names keep their own quotes, so joining '/d/' and 'A.txt' puts two quotes side by side.
  EXPECT_EQ(rows(c->dbPath(), "SELECT mvfolder.NAME || mvfile.NAME FROM mvfile JOIN mvfolder USING (DIRID) ORDER BY "
                              "FILEID"),
            (Rows{"'/d/''A.txt'", "'/d/''a.txt'", "'/D/''a.txt'"}));
  // The two rows left are "/d/a.txt" and "/D/a.txt": the delete must not take "a.txt" along with
  // "A.txt" from the same folder.
  ASSERT_TRUE(c->deleteRecordswithFilePaths({"/d/A.txt"}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfile ORDER BY FILEID"), (Rows{"'a.txt'", "'a.txt'"}));
}

TEST_F(Records, PathsWithAwkwardBytesRoundTripThroughInsertReadAndDelete) {
  auto c = start(1);
  // The names hold both kinds of quotes, the LIKE wildcards, a newline, bytes that are not UTF-8,
  // a backslash and spaces at either end. One path has quotes and wildcards in its folder names,
  // because folder and file names are stored in separate tables.
  const std::vector<std::string> paths = {
      "/q/it's.txt",          "/q/say \"hi\".txt", "/q/100%.txt",      "/q/a_b.txt",
      "/q/line\nbreak.txt",   "/q/\xff\xfe.bin",   "/q'x\"/y%_z/f.txt", "/q/back\\slash",
      "/q/with space/ f ",
  };
  std::vector<EnumeratedRecord> records;
  for (const auto& p : paths) records.push_back(record(p));
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(records, "anna", "Online"));
  EnumeratedFilesPage page = c->fetchEnumeratedFilesFromDBwithOffSet(0, "anna", "Online");
  std::vector<std::string> got;
  for (const auto& f : page.allFiles) got.push_back(f.filePath);
  // Comparing whole vectors also checks the order: the page lists files as they were inserted.
  EXPECT_EQ(got, paths);
  auto statuses = c->getSyncStatusForMissingFilePaths(paths, "anna", "Online");
  ASSERT_EQ(statuses.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(statuses[i].filePath, paths[i]);
    EXPECT_EQ(statuses[i].backupStatus, 1);
  }
  // "%" and "_" are no wildcards: deleting "a_b.txt" leaves "100%.txt" and the rest.
  ASSERT_TRUE(c->deleteRecordswithFilePaths({"/q/a_b.txt"}, "anna", "Online"));
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), static_cast<int>(paths.size()) - 1);
  // The list still names "/q/a_b.txt", which is already gone; a path without a row does not make
  // the call fail.
  ASSERT_TRUE(c->deleteMissingFilePathsBeforeBackup(paths, "anna", "Online"));
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 0);
}

TEST_F(Records, AFileDirectlyInTheRootFolderIsFoundAgain) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/notes.txt")}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT DIRID FROM mvfile"), (Rows{"1"}));
  // Unknown and empty paths get no entry at all, so the result can be shorter than the input.
  // Match entries by filePath, not by index, unless all paths are known.
  auto s = c->getSyncStatusForMissingFilePaths({"/notes.txt", "/absent.txt", ""}, "anna", "Online");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].filePath, "/notes.txt");
}

TEST_F(Records, DeletingAFolderRemovesEveryFileBelowItAndNoSibling) {
  auto c = start(2);
  const std::string a = root_.at("/data/a");
  // The folders exist on disk here, unlike in the next test. Their names all begin with "/b", so a
  // bare prefix match would also take the siblings.
  for (const char* d : {"/b/c", "/b2", "/b_x"}) std::filesystem::create_directories(a + d);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record(a + "/b/one"), record(a + "/b/c/two"), record(a + "/b2/three"),
                                                  record(a + "/b_x/four"), record(a + "/bfile")},
                                                 "anna", "Online"));
  const auto foldersBefore = rows(c->dbPath(), "SELECT count(*) FROM mvfolder")[0];
  // The folder is named without a closing "/". Files in "/b/" and "/b/c/" go, while "/b2/",
  // "/b_x/" and the file "/bfile" stay.
  ASSERT_TRUE(c->deleteRecordswithFilePaths({a + "/b"}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfile ORDER BY FILEID"), (Rows{"'three'", "'four'", "'bfile'"}));
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfolder")[0], foldersBefore) << "folder rows stay";
}

TEST_F(Records, AFolderGoneFromDiskIsStillDeletedAsAFolderWhenItsRowExists) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/gone/sub/x"), record("/gone/y"), record("/gonebut/z")},
                                                 "anna", "Online"));
  // The test depends on the machine having no "/gone", as only then must the folder row decide
  // that the path is a folder.
  ASSERT_FALSE(std::filesystem::exists("/gone"));
  ASSERT_TRUE(c->deleteRecordswithFilePaths({"/gone"}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfile"), (Rows{"'z'"}));
  // A path that was never a folder is deleted as a file.
  ASSERT_TRUE(c->deleteRecordswithFilePaths({"/gonebut/z"}, "anna", "Online"));
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 0);
  // An empty list is reported as failure here, whereas updateStatusinDBForFilePaths returns true
  // for one.
  EXPECT_FALSE(c->deleteRecordswithFilePaths({}, "anna", "Online"));
}

TEST_F(Records, BackedUpFilesGoIntoTheCleanupTableAndFailedOnesAreSentAgain) {
  auto c = start(1);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/s/a.png"), record("/s/b.txt")}, "anna", "Online"));
  // Sets both marks to 1, so that the status update can be seen clearing them.
  exec(c->dbPath(), "UPDATE mvfile SET CONSIDERED = 1, LINK_CONSIDERED = 1");
  // The false argument stores BACKUP_STATUS 0. The empty path in the list is passed over without
  // failing the call.
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({"/s/a.png", "/s/b.txt", ""}, "anna", "Online", false));
  EXPECT_EQ(rows(c->dbPath(), "SELECT BACKUP_STATUS, CONSIDERED, LINK_CONSIDERED FROM mvfile ORDER BY FILEID"),
            (Rows{"0|0|0", "0|0|0"}));
  EXPECT_EQ(rows(c->cleanupDBPath(),
                 "SELECT mvfolder.NAME, mvfile_cleanup.NAME, mvfile_cleanup.FILE_LMD, BKSET_LMD, mvfile_cleanup.SYNC_DATE, BACKUP_STATUS, "
                 "BKSET_NAME, THUMB, EXCLUDED FROM mvfile_cleanup JOIN mvfolder USING (DIRID) ORDER BY FILEID"),
            (Rows{"'/s/'|'a.png'||NA|NA|0|Default Backupset_anna|1|", "'/s/'|'b.txt'||NA|NA|0|Default Backupset_anna|0|"}));
  // Reported again: one row each still.
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({"/s/a.png"}, "anna", "Online", false));
  // The second report of a.png must not add a duplicate, so the count stays at two.
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT count(*) FROM mvfile_cleanup")[0], "2");
  exec(c->dbPath(), "UPDATE mvfile SET CONSIDERED = 1, LINK_CONSIDERED = 1");
  // The true argument puts b.txt back to BACKUP_STATUS 1 and clears its marks. The row of a.png,
  // not in the list, keeps the 1s set just before.
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({"/s/b.txt"}, "anna", "Online", true));
  EXPECT_EQ(rows(c->dbPath(), "SELECT BACKUP_STATUS, CONSIDERED, LINK_CONSIDERED FROM mvfile ORDER BY FILEID"),
            (Rows{"0|1|1", "1|0|0"}));
  EXPECT_TRUE(c->updateStatusinDBForFilePaths({}, "anna", "Online", true));
}

TEST_F(Records, AStatusUpdateForAnUnknownFolderMakesFolderRowsButNoFileRow) {
  auto c = start(2);
  // Folder rows are made for the path even though no file row matches. Changing no file row still
  // counts as success, so true does not mean that a file was found.
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({"/new/deep/f.txt"}, "anna", "Online", true));
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfolder ORDER BY DIRID"), (Rows{"'/'", "'/new/deep/'", "'/new/'"}));
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "0");
}

TEST_F(Records, TheContinuousProtectionStatusSetsBothColumns) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/c/f")}, "anna", "Online"));
  ASSERT_TRUE(c->updateCDPStatusinDBForFilePaths({"/c/f"}, "anna", "Online", true));
  EXPECT_EQ(rows(c->dbPath(), "SELECT BACKUP_STATUS, CDP_CONSIDERED FROM mvfile"), (Rows{"1|1"}));
  // Passing false clears both columns and, like the ordinary status update, records the file in
  // the cleanup table.
  ASSERT_TRUE(c->updateCDPStatusinDBForFilePaths({"/c/f"}, "anna", "Online", false));
  EXPECT_EQ(rows(c->dbPath(), "SELECT BACKUP_STATUS, CDP_CONSIDERED FROM mvfile"), (Rows{"0|0"}));
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), (Rows{"'f'"}));
}

TEST_F(Records, ExclusionChangesAreAppliedInTheBackgroundAndReadPageByPage) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/e/a"), record("/e/b"), record("/top")}, "anna", "Online"));
  EXPECT_TRUE(c->updateExcludeStateinDBForFilePaths({{"/e/a", 1}, {"/top", 1}, {"", 1}}, "anna", "Online"));
  // A waiting operation on the same queue runs after the queued update.
  auto counts = c->getFileCountAfterUpdate("anna", "Online");
  ASSERT_TRUE(counts);
  // Two of the three files are now excluded, so the count of 1 is "/e/b" alone.
  EXPECT_EQ(counts->fileCount, 1);
  auto page = c->fetchFilesFromDBwithOffSetForExclude(0, "anna", "Online");
  // Unlike the enumerated pages, this one lists excluded files too, with the exclusion state as
  // the map's value.
  EXPECT_EQ(page, (std::map<std::string, int>{{"/e/a", 1}, {"/e/b", 0}, {"/top", 1}}));
  // With three rows in the table, starting from 3 is past the end and gives an empty map.
  EXPECT_TRUE(c->fetchFilesFromDBwithOffSetForExclude(3, "anna", "Online").empty());
  EXPECT_EQ(c->getExcludedFileCountForProfile("anna", "Online"), 2u);
}

TEST_F(Records, BackedUpCandidatesPageCarriesTheFullSizeAndNeedsAChecksum) {
  auto c = start(2);
  // 3 GiB is 3221225472 bytes, more than a signed 32-bit integer can hold, so a narrowed size
  // would show. The LL suffix makes the multiplication itself 64-bit.
  const std::int64_t threeGiB = 3LL * 1024 * 1024 * 1024;
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(
      {record("/p/big.iso", "03-01-2024 09:15:00", threeGiB), record("/p/nosum.txt"), record("/p/done.txt")}, "anna",
      "Online"));
  // The bound value includes the stored quotes. Without them it would match no name, and nosum.txt
  // would get a checksum as well.
  exec(c->dbPath(), "UPDATE mvfile SET HASH_VALUE = 'abc', SEEK_ID = 's1', FULLPATHSEEK_ID = 'fp1' WHERE NAME != "
                    "?",
       {SqlValue("'nosum.txt'")});
  exec(c->dbPath(), "UPDATE mvfolder SET SEEK_ID = 'dir1' WHERE NAME = '''/p/'''");
  // done.txt has a checksum but status 0, and nosum.txt has status 1 but no checksum. Only big.iso
  // meets both conditions.
  exec(c->dbPath(), "UPDATE mvfile SET BACKUP_STATUS = 0 WHERE NAME = '''done.txt'''");
  BackedUpFilesPage page = c->fetchFilesFromDBwithOffSet(0, "anna", "Online");
  ASSERT_EQ(page.files.size(), 1u);
  const BackedUpFileEntry& e = page.files.at("/p/big.iso");
  EXPECT_EQ(e.fileSize, threeGiB);
  EXPECT_EQ(e.checksum, "abc");
  EXPECT_EQ(e.fileSeekId, "s1");
  EXPECT_EQ(e.folderSeekId, "dir1");
  EXPECT_EQ(e.fullPathSeekId, "fp1");
  EXPECT_EQ(e.lmd, "03-01-2024 09:15:00");
  EXPECT_EQ(page.totalFileSize, static_cast<std::uint64_t>(threeGiB));
  // The row ID is the page's position: passing it back asks for the rows after it.
  EXPECT_EQ(page.rowId, 1u);
  BackedUpFilesPage after = c->fetchFilesFromDBwithOffSet(*page.rowId, "anna", "Online");
  EXPECT_TRUE(after.files.empty());
  // An exhausted page leaves the row ID and the total unset instead of zero, which is how a paging
  // loop knows to stop.
  EXPECT_FALSE(after.rowId);
  EXPECT_FALSE(after.totalFileSize);
  // Another backup type reads the "Local Backupset" set, which inserts never write.
  EXPECT_TRUE(c->fetchFilesFromDBwithOffSet(0, "anna", "Local").files.empty());
}

TEST_F(Records, EnumeratedPagesCoverEveryNotExcludedFileOnceInRowOrder) {
  auto c = start(2);
  std::vector<EnumeratedRecord> records;
  // Every tenth file is excluded, 450 of 4500, which leaves 4050 spread over seven folders. File
  // 10, for example, is "/en/d3/f10" and excluded.
  for (int i = 0; i < 4500; ++i)
    records.push_back(record("/en/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "03-01-2024 09:15:00", 2,
                             i % 10 == 0 ? 1 : 0));
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(records, "anna", "Online"));
  std::set<std::string> seen;
  std::uint64_t rowId = 0;
  std::uint64_t bytes = 0;
  int pages = 0;
  while (true) {
    EnumeratedFilesPage page = c->fetchEnumeratedFilesFromDBwithOffSet(rowId, "anna", "Online");
    // This is the loop's only way out, so it relies on the row ID moving forward with each page.
    if (!page.rowId) break;
    ++pages;
    EXPECT_LE(page.allFiles.size(), 4000u);
    // The set's insert returns false in second for a path already seen, which catches overlapping
    // pages.
    for (const auto& f : page.allFiles) EXPECT_TRUE(seen.insert(f.filePath).second) << f.filePath;
    bytes += page.totalFileSize.value_or(0);
    rowId = *page.rowId;
  }
  // At most 4000 files fit a page, so 4050 make one full page and one of 50.
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen.size(), 4050u);
  // Totals belong to single pages and are added up here: 4050 files of 2 bytes give 8100.
  EXPECT_EQ(bytes, 4050u * 2);
}

TEST_F(Records, InsertsQueuedBeforeARotationOfTheirSetAreDropped) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/r/old")}, "anna", "Online"));
  // Hold the background queue so the insert and the rotation queue up behind.
  auto gate = holdBackgroundQueue(*c);
  bool inserted = false;
  std::thread inserter([&] { inserted = c->addFilestoDBWithFilePathDetails({record("/r/new")}, "anna", "Online"); });
  // The gate and the insert make two operations. Waiting for the count before starting the rotator
  // fixes the order of the queue.
  EXPECT_TRUE(eventually([&] { return c->backgroundQueue().operationCount() >= 2; }));
  bool rotated = false;
  std::thread rotator([&] { rotated = c->deleteAllRecordsforProfileName("anna", "Online"); });
  EXPECT_TRUE(eventually([&] { return c->backgroundQueue().operationCount() >= 3; }));
  // While the rotation waits, its set is already listed as due for deletion.
  EXPECT_EQ(c->toDeleteProfileBackupSetType().at("anna"), (std::vector<std::string>{"Online"}));
  // The gate has to open before the joins, or both threads would wait on the held queue forever.
  gate->release();
  inserter.join();
  rotator.join();
  // The dropped insert still returns true, so the result does not promise that rows were written.
  // Reading the flags is free of races because both threads have been joined.
  EXPECT_TRUE(inserted);
  EXPECT_TRUE(rotated);
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "0");
  EXPECT_TRUE(c->toDeleteProfileBackupSetType().empty());
  // After the rotation inserts go on.
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/r/later")}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfile"), (Rows{"'later'"}));
}

TEST_F(Records, ConsideredMarksAndTheOneRowRename) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/m/a"), record("/m/b")}, "anna", "Online"));
  ASSERT_TRUE(c->setConsideredForFilePaths({"/m/a"}, "anna", "Online"));
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME, CONSIDERED FROM mvfile ORDER BY FILEID"), (Rows{"'a'|1", "'b'|0"}));
  // Gives the row a checksum, status 0 and an exclusion, to show what a rename keeps and what it
  // changes.
  exec(c->dbPath(), "UPDATE mvfile SET HASH_VALUE = 'h', BACKUP_STATUS = 0, EXCLUDED = 1 WHERE NAME = '''a'''");
  c->renameFilePathInDBWithPath("/m/a", "/m/renamed", "anna", "Online");
  c->renameFilePathInDBWithPath("/m/b", "/elsewhere/b", "anna", "Online");  // another folder: not a rename
  // The renames return nothing and run on the queue; this waiting call ends after them.
  ASSERT_TRUE(c->getFileCountAfterUpdate("anna", "Online"));
  // The rename keeps the checksum and exclusion but sets BACKUP_STATUS to 1, so the file is due
  // again under its new name.
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME, HASH_VALUE, BACKUP_STATUS, EXCLUDED FROM mvfile ORDER BY FILEID"),
            (Rows{"'renamed'|h|1|1", "'b'||1|0"}));
}

}  // namespace
}  // namespace tarsel::test
