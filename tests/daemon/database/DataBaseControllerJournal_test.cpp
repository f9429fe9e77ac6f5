/*
 * Checks how file changes reach the database, both directly and through the cdp_temp journal that
 * collects them during a backup. A test fills mvfile, journals or merges ChangeEvents, and
 * compares the remaining rows as text. Merges by update type run on a background queue, so a test
 * must call drain before it reads their outcome, while the dedup merges are read right after they
 * return. The last tests cover the existence checks and the paged exclusion query on the same
 * tables.
 */
#include <algorithm>

#include "tests/daemon/database/DatabaseTestSupport.h"

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;

// Every file row as "<folder NAME><file NAME>|HASH_VALUE|BACKUP_STATUS|CDP_CONSIDERED", sorted.
Rows fileRows(const std::string& db) {
  // Both NAME columns hold their value inside single quotes, so folder "/a/" and file "f1.txt"
  // join to '/a/''f1.txt' with two quotes in the middle. The inner join drops a file row whose
  // folder row is missing.
  Rows out = DatabaseFixture::rows(
      db, "SELECT mvfolder.NAME || mvfile.NAME, HASH_VALUE, BACKUP_STATUS, CDP_CONSIDERED FROM mvfile JOIN mvfolder "
          "USING (DIRID)");
  // The query has no ORDER BY, so sorting is what makes the comparison stable. Expected lists must
  // be written in this order.
  std::sort(out.begin(), out.end());
  return out;
}

// The defaults suit tests that ignore date and size. Folder paths are passed without a final slash
// and marked by isFolder instead.
ChangeEvent event(const std::string& type, const std::string& path, const std::string& newPath = "",
                  bool isFolder = false, std::int64_t lmd = 1700000000, std::int64_t size = 7) {
  ChangeEvent e;
  e.type = type;
  e.filePath = path;
  e.newPath = newPath;
  e.isFolder = isFolder;
  e.lmd = lmd;
  e.fileSize = size;
  return e;
}

// What continuous protection does with a journal record before a merge.
ChangeEvent fromJournal(const JournalRecord& r, const std::string& type) {
  ChangeEvent e;
  e.type = type;
  // The journal marks a folder by a final slash, while an event wants the bare path and a flag:
  // "/d/" becomes "/d" with isFolder true, and its new name "/e/" becomes "/e".
  e.isFolder = !r.path.empty() && r.path.back() == '/';
  e.filePath = e.isFolder ? r.path.substr(0, r.path.size() - 1) : r.path;
  e.newPath = r.updatedName;
  if (!e.newPath.empty() && e.newPath.back() == '/') e.newPath.pop_back();
  e.lmd = r.lmd;
  e.fileSize = r.size;
  return e;
}

class JournalMerges : public DatabaseFixture {
 protected:
  // Each file starts as H|0|0. A row that a merge left alone therefore still reads H|0|0 at the
  // end, and any other value shows that it was touched.
  std::shared_ptr<DataBaseController> startWithFiles(const std::vector<std::string>& files) {
    auto c = start(2);
    std::vector<EnumeratedRecord> records;
    for (const auto& f : files) records.push_back(record(f));
    EXPECT_TRUE(c->addFilestoDBWithFilePathDetails(records, "anna", "Online"));
    // Backed up, with a checksum: a merge that wants a new backup shows it.
    exec(c->dbPath(), "UPDATE mvfile SET HASH_VALUE = 'H', BACKUP_STATUS = 0");
    return c;
  }
  // Merges of the journal type run queued; this waits for them.
  static void drain(DataBaseController& c) { c.getFileCountAfterUpdate("anna", "Online"); }
};

// One line of the merge table: the rows before, the update code with its events, and the rows
// after. The test does not sort expected, so it must already be in the order of fileRows.
struct MergeCase {
  const char* name;
  std::vector<std::string> files;
  int code;
  std::vector<ChangeEvent> events;
  Rows expected;
};

// Uses WithParamInterface because the fixture already derives from the GoogleTest base class;
// TestWithParam would bring in that base a second time.
class StandardMerges : public JournalMerges, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(StandardMerges, LeaveTheRowsOfTheTable) {
  const MergeCase& k = GetParam();
  auto c = startWithFiles(k.files);
  c->mergeCdpChangesIntoDbWithUpdateType(k.code, k.events, "anna", "Online");
  // The merge is only queued at this point. Reading without waiting could still find the old rows.
  drain(*c);
  EXPECT_EQ(fileRows(c->dbPath()), k.expected) << k.name;
}

// Several cases guard the path matching. "/A/xy" must not count as lying below "/A/x", and in
// "/A/x/A/x/h" only the leading part may change, giving "/A/y/A/x/h". "/a%" and "/p_q" would match
// "/ab" and "/pxq" if they were used as unescaped LIKE patterns. Renamed, moved and changed files
// end with an empty checksum and status 1, so the next backup takes them again.
const std::vector<MergeCase> kStandardCases = {
    {"creation of a file inserts its row to be backed up",
     {"/a/f1.txt"},
     kCdpCreation,
     {event("Creation", "/n/new.txt")},
     {"'/a/''f1.txt'|H|0|0", "'/n/''new.txt'||1|0"}},
    {"creation of a folder merges nothing", {"/a/f1.txt"}, kCdpCreation, {event("Creation", "/n", "", true)},
     {"'/a/''f1.txt'|H|0|0"}},
    {"content change loses the checksum and is to be backed up",
     {"/a/f1.txt", "/a/f2.txt"},
     kCdpContentModified,
     {event("Content_Modified", "/a/f1.txt")},
     {"'/a/''f1.txt'||1|0", "'/a/''f2.txt'|H|0|0"}},
    {"rename of a file gives the row its new name",
     {"/a/f1.txt"},
     kCdpRename,
     {event("Rename", "/a/f1.txt", "/a/g.txt")},
     {"'/a/''g.txt'||1|0"}},
    {"rename onto a name that has a row leaves one row of the new name",
     {"/a/f1.txt", "/a/f2.txt"},
     kCdpRename,
     {event("Rename", "/a/f1.txt", "/a/f2.txt")},
     {"'/a/''f2.txt'||1|0"}},
    {"rename of a folder moves its rows and every folder below it, not a sibling",
     {"/A/x/f", "/A/x/sub/deep/g", "/A/x/A/x/h", "/A/xy/s"},
     kCdpRename,
     {event("Rename", "/A/x", "/A/y", true)},
     {"'/A/xy/''s'|H|0|0", "'/A/y/''f'||1|0", "'/A/y/A/x/''h'||1|0", "'/A/y/sub/deep/''g'||1|0"}},
    {"move of a file keeps its name in the new folder",
     {"/a/f1.txt"},
     kCdpParentRename,
     {event("Parent_Rename", "/a/f1.txt", "/b/c/f1.txt")},
     {"'/b/c/''f1.txt'||1|0"}},
    {"a file moved and renamed at once gets its new row",
     {"/a/f1.txt", "/a/f2.txt"},
     kCdpParentRename,
     {event("Parent_Rename", "/a/f1.txt", "/b/z.txt")},
     {"'/a/''f2.txt'|H|0|0", "'/b/''z.txt'||1|0"}},
    {"a folder moved and renamed at once moves its file rows too",
     {"/a/f1.txt", "/a/s/t.txt", "/keep/k"},
     kCdpParentRename,
     {event("Parent_Rename", "/a", "/c/q", true)},
     {"'/c/q/''f1.txt'||1|0", "'/c/q/s/''t.txt'||1|0", "'/keep/''k'|H|0|0"}},
    {"a folder moved under its name keeps its rows together",
     {"/a/f1.txt", "/a/s/t.txt"},
     kCdpParentRename,
     {event("Parent_Rename", "/a", "/z/a", true)},
     {"'/z/a/''f1.txt'||1|0", "'/z/a/s/''t.txt'||1|0"}},
    {"deletion of a file deletes its row only",
     {"/a/f1.txt", "/a/f2.txt"},
     kCdpDelete,
     {event("Delete", "/a/f1.txt")},
     {"'/a/''f2.txt'|H|0|0"}},
    {"deletion of a folder deletes the rows in and below it",
     {"/a/f1.txt", "/a/s/t.txt", "/ab/u"},
     kCdpDelete,
     {event("Delete", "/a", "", true)},
     {"'/ab/''u'|H|0|0"}},
    {"percent and underscore in a folder name mean themselves",
     {"/p_q/f", "/pxq/g", "/a%/h", "/ab/i"},
     kCdpDelete,
     {event("Delete", "/a%", "", true), event("Delete", "/p_q", "", true)},
     {"'/ab/''i'|H|0|0", "'/pxq/''g'|H|0|0"}},
    {"a code outside the five merges nothing", {"/a/f1.txt"}, 7, {event("Delete", "/a/f1.txt")},
     {"'/a/''f1.txt'|H|0|0"}},
};

INSTANTIATE_TEST_SUITE_P(Table, StandardMerges, ::testing::ValuesIn(kStandardCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the sentence in name cannot serve. The number is the
                           // position in the table, counted from 0: the folder rename is Case5. A
                           // case inserted in the middle renumbers those after it.
                           return "Case" + std::to_string(info.index);
                         });

TEST_F(JournalMerges, FolderRowsOfMovedFoldersStay) {
  auto c = startWithFiles({"/A/x/f"});
  c->mergeCdpChangesIntoDbWithUpdateType(kCdpRename, {event("Rename", "/A/x", "/A/y", true)}, "anna", "Online");
  drain(*c);
  auto folders = rows(c->dbPath(), "SELECT NAME FROM mvfolder");
  std::sort(folders.begin(), folders.end());
  // "/A/x/" keeps its row although its only file has moved to "/A/y/". A row in mvfolder is
  // therefore no proof that the folder still holds files.
  EXPECT_EQ(folders, (Rows{"'/'", "'/A/'", "'/A/x/'", "'/A/y/'"}));
}

TEST_F(JournalMerges, DedupMergesKeepTheChecksumAndFlagTheRowsForContinuousProtection) {
  auto c = startWithFiles({"/a/f1.txt", "/a/f2.txt", "/d/s/t", "/gone/x", "/m/q"});
  // These merges return a result and their rows are read without drain, so the work must be
  // finished when the call returns.
  EXPECT_TRUE(c->mergeDedupCDPRenamingChangesforFileDetails(
      {event("Rename", "/a/f1.txt", "/a/g.txt"), event("Rename", "/d", "/e", true)}, "anna", "Online"));
  EXPECT_TRUE(c->mergeDedupCdpParentRenamingChangesforFileDetails({event("Parent_Rename", "/m/q", "/n/r")}, "anna",
                                                                  "Online"));
  EXPECT_TRUE(c->mergeDedupCDPDeleteChangesforFileDetails({event("Delete", "/gone", "", true)}, "anna", "Online"));
  // In contrast to the standard merges, moved rows keep checksum H and get CDP_CONSIDERED 1 along
  // with status 1. The untouched f2.txt shows that the flag is not set for the whole backup set.
  EXPECT_EQ(fileRows(c->dbPath()), (Rows{"'/a/''f2.txt'|H|0|0", "'/a/''g.txt'|H|1|1", "'/e/s/''t'|H|1|1",
                                         "'/n/''r'|H|1|1"}));
  EXPECT_TRUE(c->checkCDPChangesAvailablity("anna", "Online"));
  // Backed-up rows and rows without a checksum leave the continuous-protection set.
  exec(c->dbPath(), "UPDATE mvfile SET BACKUP_STATUS = 0 WHERE NAME = '''g.txt'''");
  // In SQL a doubled quote inside a literal stands for one quote, so '''t''' is the stored value
  // 't' including its quotes.
  exec(c->dbPath(), "UPDATE mvfile SET HASH_VALUE = '' WHERE NAME = '''t'''");
  EXPECT_TRUE(c->resetCDPConsideredState("anna", "Online"));
  // Of the three flagged rows, g.txt drops out by its status and t by its empty checksum. Only r
  // still has both status 1 and a checksum.
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfile WHERE CDP_CONSIDERED = 1"), (Rows{"'r'"}));
}

TEST_F(JournalMerges, TheDirectMergeAppliesEachEntryAsItsOwnType) {
  auto c = startWithFiles({"/a/f1.txt", "/a/f2.txt"});
  // The code in front of each event selects the merge, not the type text inside it. Code 9 is none
  // of the five, so its Delete must leave f1.txt in place for the rename that follows.
  c->mergeCdpChangesIntoMainDbForFileDetails({{kCdpCreation, event("Creation", "/a/n.txt")},
                                              {kCdpDelete, event("Delete", "/a/f2.txt")},
                                              {9, event("Delete", "/a/f1.txt")},
                                              {kCdpRename, event("Rename", "/a/f1.txt", "/a/r.txt")}},
                                             "anna", "Online");
  drain(*c);
  EXPECT_EQ(fileRows(c->dbPath()), (Rows{"'/a/''n.txt'||1|0", "'/a/''r.txt'||1|0"}));
}

// --- the journal ---------------------------------------------------------------------------------

TEST_F(JournalMerges, ALaterEventForAPathReplacesTheEarlierOne) {
  auto c = start(2);
  // Journals seven events of which four rows remain: the second event for one.txt and for two.txt
  // replaces the first, and the creation of a folder is not journalled.
  ASSERT_TRUE(c->updateCDPChangesDuringBackupWithDetails(
      {event("Creation", "/a/one.txt", "", false, 100, 5), event("Content_Modified", "/a/one.txt", "", false, 200, 6),
       event("Creation", "/a/two.txt"), event("Delete", "/a/two.txt"), event("Creation", "/folder", "", true),
       event("Rename", "/d", "/e", true), event("Parent_Rename", "/f.txt", "/g/f.txt", false, 300)},
      "anna", "Online"));
  // The row of one.txt has the date, size and type of its second event. Date and size are kept for
  // the content change but stay empty for deletes, renames and moves, even for "/f.txt", whose
  // event carried date 300. Folder paths get their final slash here.
  EXPECT_EQ(rows(c->cdpDbPath(), "SELECT FILE_PATH, FILE_LMD, FILE_SIZE, UPDATED_NAME, UPDATE_TYPE, BKSET_NAME FROM "
                                 "cdp_temp ORDER BY FILE_PATH"),
            (Rows{"'/a/one.txt'|200|6||3|Default Backupset_anna", "'/a/two.txt'||||4|Default Backupset_anna",
                  "'/d/'|||'/e/'|1|Default Backupset_anna", "'/f.txt'|||'/g/f.txt'|2|Default Backupset_anna"}));
  auto records = c->fetchCdp_tempDataForUpdateType(kCdpRename, "anna", "Online");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "/d/");
  EXPECT_EQ(records[0].updatedName, "/e/");
  // The date column of a rename is empty, and the record reports that as 0.
  EXPECT_EQ(records[0].lmd, 0);
  // An event without a type, or with an unknown one, journals nothing.
  EXPECT_FALSE(c->updateCDPChangesDuringBackupWithDetails({event("", "/x")}, "anna", "Online"));
  EXPECT_FALSE(c->updateCDPChangesDuringBackupWithDetails({event("Touched", "/x")}, "anna", "Online"));
}

TEST_F(JournalMerges, ACreationAndAContentChangeHandedOverTwiceInsertTheRowAndClearTheJournalType) {
  auto c = start(2);
  ASSERT_TRUE(c->updateCDPChangesDuringBackupWithDetails(
      {event("Creation", "/n/a.txt", "", false, 1700000000, 9), event("Content_Modified", "/n/a.txt", "", false,
                                                                       1700000500, 11)},
      "anna", "Online"));
  std::vector<ChangeEvent> batch;
  for (const auto& r : c->fetchCdp_tempDataForUpdateType(kCdpContentModified, "anna", "Online"))
    batch.push_back(fromJournal(r, "Content_Modified"));
  // The content change has replaced the creation in the journal, so a single record is left and it
  // no longer says that the file is new.
  ASSERT_EQ(batch.size(), 1u);
  // The same batch therefore goes to both merges, creation first. The result must be one row, not
  // two, with size 11 from the later event.
  c->mergeCdpChangesIntoDbWithUpdateType(kCdpCreation, batch, "anna", "Online");
  c->mergeCdpChangesIntoDbWithUpdateType(kCdpContentModified, batch, "anna", "Online");
  drain(*c);
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME, FILE_SIZE, HASH_VALUE, BACKUP_STATUS FROM mvfile"),
            (Rows{"'a.txt'|11||1"}));
  EXPECT_EQ(rows(c->cdpDbPath(), "SELECT count(*) FROM cdp_temp")[0], "0");
}

TEST_F(JournalMerges, TheMergeOfATypeNeverRemovesEventsJournalledAfterItsBatchWasRead) {
  auto c = start(2);
  ASSERT_TRUE(c->updateCDPChangesDuringBackupWithDetails(
      {event("Content_Modified", "/n/a.txt", "", false, 100, 1), event("Content_Modified", "/n/b.txt", "", false, 100, 1)},
      "anna", "Online"));
  std::vector<ChangeEvent> batch;
  for (const auto& r : c->fetchCdp_tempDataForUpdateType(kCdpContentModified, "anna", "Online"))
    batch.push_back(fromJournal(r, "Content_Modified"));
  // Journalled after the read: a new date for a.txt and a new path.
  ASSERT_TRUE(c->updateCDPChangesDuringBackupWithDetails(
      {event("Content_Modified", "/n/a.txt", "", false, 200, 2), event("Content_Modified", "/n/c.txt", "", false, 100, 1)},
      "anna", "Online"));
  // The batch still holds a.txt with date 100, while the journal now has it with date 200.
  // Clearing by type, or by path alone, would lose that newer change; only b.txt, unchanged since
  // the read, may go.
  c->mergeCdpChangesIntoDbWithUpdateType(kCdpContentModified, batch, "anna", "Online");
  drain(*c);
  EXPECT_EQ(rows(c->cdpDbPath(), "SELECT FILE_PATH, FILE_LMD FROM cdp_temp ORDER BY FILE_PATH"),
            (Rows{"'/n/a.txt'|200", "'/n/c.txt'|100"}));
  // The public removal of a type takes every row of it.
  EXPECT_TRUE(c->removeCdpTempRecordsForUpdateType(kCdpContentModified, "anna", "Online"));
  // Both rows that survived the merge are of this type, so the journal ends empty.
  EXPECT_EQ(rows(c->cdpDbPath(), "SELECT count(*) FROM cdp_temp")[0], "0");
}

TEST_F(JournalMerges, TheWholeJournalRemovalRunsAfterTheQueuedMerges) {
  auto c = startWithFiles({"/a/f1.txt"});
  ASSERT_TRUE(c->updateCDPChangesDuringBackupWithDetails({event("Delete", "/a/f1.txt")}, "anna", "Online"));
  // Keeps the background queue from running, so that the merge below is certain to be still
  // waiting when the removal is called.
  auto gate = holdBackgroundQueue(*c);
  std::vector<ChangeEvent> batch;
  for (const auto& r : c->fetchCdp_tempDataForUpdateType(kCdpDelete, "anna", "Online"))
    batch.push_back(fromJournal(r, "Delete"));
  c->mergeCdpChangesIntoDbWithUpdateType(kCdpDelete, batch, "anna", "Online");
  // Written by the remover thread and read by the test thread, hence atomic.
  std::atomic<bool> removed{false};
  // The removal waits for the queued merge, so calling it on this thread would block before the
  // gate could be released. Until the join, use EXPECT and not ASSERT: an early return would
  // destroy a joinable std::thread, which ends the program.
  std::thread remover([&] {
    EXPECT_TRUE(c->removeCdpAllTempRecordsForProfileName("anna", "Online"));
    removed = true;
  });
  // Gives the remover a chance to run too early. This makes a wrong order likely to show but
  // cannot prove the right one, as the thread may not have started yet.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_FALSE(removed.load());
  EXPECT_EQ(rows(c->cdpDbPath(), "SELECT count(*) FROM cdp_temp")[0], "1");
  gate->release();
  // Both checks below need the finished removal, which in turn comes after the merge.
  remover.join();
  // The file row is gone, so the merge did its work before the journal was emptied.
  EXPECT_EQ(fileRows(c->dbPath()), Rows{});
  EXPECT_TRUE(rows(c->cdpDbPath(), "SELECT count(*) FROM cdp_temp") == Rows{"0"});
}

TEST_F(JournalMerges, UnderTheStopFlagQueuedMergesDoNothingAndTheJournalStays) {
  auto c = startWithFiles({"/a/f1.txt"});
  ASSERT_TRUE(c->updateCDPChangesDuringBackupWithDetails({event("Delete", "/a/f1.txt")}, "anna", "Online"));
  // Raised before the merge is queued, so the flag is already set whenever the queue gets to it.
  c->setShouldStopDBOperation(true);
  c->mergeCdpChangesIntoDbWithUpdateType(kCdpDelete, {event("Delete", "/a/f1.txt")}, "anna", "Online");
  EXPECT_FALSE(c->updateCDPChangesDuringBackupWithDetails({event("Delete", "/b")}, "anna", "Online"));
  drain(*c);  // the merge's turn came while the flag was raised
  // Must stay after drain: lowered earlier, the flag could be down when the merge runs, and the
  // row would be deleted.
  c->setShouldStopDBOperation(false);
  EXPECT_EQ(fileRows(c->dbPath()), (Rows{"'/a/''f1.txt'|H|0|0"}));
  // The first Delete is still journalled, so the change is not lost although its merge did
  // nothing. The event for "/b" was refused and left no row.
  EXPECT_EQ(rows(c->cdpDbPath(), "SELECT FILE_PATH FROM cdp_temp"), (Rows{"'/a/f1.txt'"}));
}

TEST_F(JournalMerges, AProfileWithoutJournalJournalsNothing) {
  // Type 0 runs without a journal here. The calls then report false or an empty list, which a
  // caller must not take for a database error.
  auto c = start(0);
  EXPECT_FALSE(c->updateCDPChangesDuringBackupWithDetails({event("Creation", "/a/x")}, "anna", "Online"));
  EXPECT_TRUE(c->fetchCdp_tempDataForUpdateType(kCdpCreation, "anna", "Online").empty());
  EXPECT_FALSE(c->removeCdpAllTempRecordsForProfileName("anna", "Online"));
}

// --- existence and exclusion queries ---------------------------------------------------------------

TEST_F(JournalMerges, ExistenceChecksFindRowsByNameAndBySameData) {
  auto c = start(2);
  // The sizes sit on both sides of the limit: 1048576 is exactly 1 MiB and still belongs to the
  // small files, one byte more does not.
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/a/small", "03-01-2024 09:15:00", 1048576),
                                                  record("/a/large", "03-01-2024 09:15:00", 1048577)},
                                                 "anna", "Online"));
  // Both rows get the same checksum and seek ids, so that only name, date and size can tell them
  // apart.
  exec(c->dbPath(), "UPDATE mvfile SET HASH_VALUE = 'H', SEEK_ID = 'S', FULLPATHSEEK_ID = 'P'");
  EXPECT_TRUE(c->checkIfFileExistsByName("/a/small", "anna", "Online"));
  EXPECT_FALSE(c->checkIfFileExistsByName("/a/none", "anna", "Online"));
  EXPECT_FALSE(c->checkIfFileExistsByName("", "anna", "Online"));
  // A file whose folder has no row is simply not found, just like an unknown name in a known
  // folder.
  EXPECT_FALSE(c->checkIfFileExistsByName("/nofolder/x", "anna", "Online"));
  ChecksumRecord r;
  r.fileName = "/a/small";
  r.checksum = "H";
  r.fileSeekId = "S";
  r.fullPathSeekId = "P";
  r.lmd = "03-01-2024 09:15:00";
  r.fileSize = 1048576;
  EXPECT_TRUE(c->checkIfFileExists(r, "anna", "Online"));
  EXPECT_TRUE(c->checkIfFileWithSameDataExists(r, "anna", "Online"));
  r.lmd = "03-02-2024 09:15:00";  // up to 1 MiB the date counts
  EXPECT_FALSE(c->checkIfFileWithSameDataExists(r, "anna", "Online"));
  r.fileName = "/a/large";
  // The record still has the changed date 03-02 while the row has 03-01, so a match here shows
  // that the date is ignored for large files.
  r.fileSize = 1048577;  // above it only checksum and seek ids count
  EXPECT_TRUE(c->checkIfFileWithSameDataExists(r, "anna", "Online"));
  // One differing seek id is enough to refuse the match, even with an equal checksum.
  r.fullPathSeekId = "other";
  EXPECT_FALSE(c->checkIfFileWithSameDataExists(r, "anna", "Online"));
}

TEST_F(JournalMerges, TheExclusionPageOfAFolderPagesThroughItsSubtreeOnly) {
  auto c = start(2);
  std::vector<EnumeratedRecord> records;
  // Three more files than a page may hold, spread over the subfolders d0 to d2, so paging has to
  // cross a page border and reach below "/w" itself.
  for (int i = 0; i < 5003; ++i) records.push_back(record("/w/d" + std::to_string(i % 3) + "/f" + std::to_string(i)));
  records.push_back(record("/wx/other"));
  records.push_back(record("/w_/other", "03-01-2024 09:15:00", 10, 1));
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(records, "anna", "Online"));
  std::map<std::string, int> all;
  std::int64_t offset = 0;
  // An empty page ends the loop. With full pages the calls return 5000, 3 and 0 files.
  while (true) {
    auto page = c->fetchFilesFromDBForCDPExclude(offset, "anna", "Online", "/w");
    if (page.empty()) break;
    EXPECT_LE(page.size(), 5000u);
    // The offset advances by the files received, not by a fixed page size, so a short page leaves
    // no gap.
    offset += static_cast<std::int64_t>(page.size());
    all.insert(page.begin(), page.end());
  }
  // The map keeps a path once. A file given twice in place of another would make the total smaller
  // than 5003.
  EXPECT_EQ(all.size(), 5003u);
  EXPECT_EQ(all.count("/wx/other"), 0u);
  EXPECT_EQ(all.count("/w_/other"), 0u);
  EXPECT_EQ(all["/w/d1/f1"], 0);
  // The value is the exclusion flag the row was inserted with, so excluded files are listed too.
  // As a LIKE wildcard the underscore would also bring in "/wx/other".
  EXPECT_EQ(c->fetchFilesFromDBForCDPExclude(0, "anna", "Online", "/w_"), (std::map<std::string, int>{{"/w_/other", 1}}));
}

}  // namespace
}  // namespace tarsel::test
