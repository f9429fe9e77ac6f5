// The de-duplication batch statements on a real backup database file: which
// rows each batch reads (set, exclusion, status, flags, row-id window), the
// lists bound through temporary tables, the link marks and the checksum table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/dedup/DedupBatchTables.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

// Row::set defaults to this name, so a row belongs to another set only when its initializer runs
// on to the eleventh value, as the rows of "Default Backupset_ben" do.
constexpr const char* kSet = "Default Backupset_anna";

// GoogleTest builds a new fixture for each test, so each one starts with its own folder, its own
// database file and empty file and checksum tables. Only the two folders are there beforehand.
class DedupBatchTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.openWithOutKey());
    BackupDatabase db(h_);
    // The tables come from BackupDatabase rather than from SQL written here, so the batch
    // statements run against the schema it creates.
    ASSERT_TRUE(db.createFolderTable(true));
    ASSERT_TRUE(db.createFileTable());
    ASSERT_TRUE(db.createChecksumTable());
    // Folder 1 "/a" (no seek id), folder 2 "/b" (seek id "sb").
    exec("INSERT INTO mvfolder (DIRID, NAME, SEEK_ID) VALUES (1, '''/a/''', NULL), (2, '''/b/''', 'sb')");
  }
  // One file row: rowid, folder, name, checksum, status, full-path seek id,
  // then EXCLUDED, CDP_CONSIDERED, LINK_CONSIDERED, CONSIDERED and the set.
  struct Row {
    // Goes into FILEID, yet the tests compare it with BatchRow::rowId and sort by rowid. They rely
    // on that column being the table's row id.
    int rowId;
    int dirId;
    // Given bare. add() puts single quotes around it, because names are stored quoted, as the two
    // folder names above are. The batches are expected to hand paths back without these quotes.
    const char* name;
    const char* hash;
    // The expectations below treat 1 as still to be backed up, 0 as backed up and -1 as failed.
    int status;
    const char* fullSeek;
    // The flags and the set come last and have defaults, so a test row spells out values only as
    // far as the flag it is about.
    int excluded = 0;
    int cdp = 0;
    int linked = 0;
    int considered = 0;
    const char* set = kSet;
  };
  // An ASSERT in a helper returns from the helper alone. A failed insert fails the test, but the
  // test body still goes on with the rows it has.
  void add(const std::vector<Row>& rows) {
    for (const Row& r : rows)
      ASSERT_TRUE(h_.executeUpdate(
          "INSERT INTO mvfile (FILEID, DIRID, NAME, FILE_LMD, FILE_SIZE, BACKUP_STATUS, BKSET_NAME, HASH_VALUE, "
          "SEEK_ID, FULLPATHSEEK_ID, EXCLUDED, CDP_CONSIDERED, LINK_CONSIDERED, CONSIDERED) "
          "VALUES (?,?,?,'01-02-2026 10:00:00',10,?,?,?,'s',?,?,?,?,?)",
          {SqlValue(r.rowId), SqlValue(r.dirId), SqlValue(std::string("'") + r.name + "'"), SqlValue(r.status),
           SqlValue(r.set), SqlValue(r.hash), SqlValue(r.fullSeek), SqlValue(r.excluded), SqlValue(r.cdp),
           SqlValue(r.linked), SqlValue(r.considered)}))
          << h_.lastErrorMessage();
  }
  void exec(const std::string& sql) { ASSERT_TRUE(h_.executeUpdate(sql)) << sql << ": " << h_.lastErrorMessage(); }
  // Reads the database directly instead of through DedupBatchTables, so that marks are checked by
  // what is stored. It takes only the first column, which is why callers join several columns with
  // ||.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    ResultSet rs = h_.executeQuery(sql);
    while (rs.next()) out.push_back(rs.isNull(0) ? "NULL" : rs.text(0));
    return out;
  }
  static std::vector<std::string> paths(const std::vector<DedupBatchTables::BatchRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.record.filePath);
    return out;
  }
  // Needed beside the overload above because some reads return bare records and others wrap the
  // record together with its row id.
  static std::vector<std::string> paths(const std::vector<MasterRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.filePath);
    return out;
  }

  // Must stay declared before h_: the handle's path is made from it, and members are destroyed in
  // reverse order, so the database closes before its folder goes.
  TempRoot root_;
  DatabaseHandle h_{root_.at("main.mv"), test::realClock()};
};

using Filter = DedupBatchTables::MasterFilter;
using Paths = std::vector<std::string>;

// Row 2 is the plain case, and most other rows differ from it in one respect, so a wrong list
// points to the condition that failed. Rows 5, 6 and 9 (excluded, without a checksum, of another
// set) may appear in no batch at all.
TEST_F(DedupBatchTablesTest, MasterAndPendingRowsReadOnlyTheirFilesInRowIdOrderWithinTheWindow) {
  // Row ids out of insertion order: the batches must come back by row id.
  add({{7, 2, "late.txt", "h1", 1, "f7"},
       {2, 1, "todo.txt", "h1", 1, "f2"},
       {3, 1, "done.txt", "h2", 0, "f3"},
       {4, 1, "cdp.txt", "h3", 1, "f4", 0, 1},
       {5, 1, "excluded.txt", "h4", 1, "f5", 1},
       {6, 1, "nochecksum.txt", "", 1, "f6"},
       {8, 1, "linked.txt", "h5", 1, "f8", 0, 0, 1},
       {9, 1, "other-set.txt", "h6", 1, "f9", 0, 0, 0, 0, "Default Backupset_ben"}});
  DedupBatchTables t(h_);
  // The read is kept as a function so that master and pending batches, which take different
  // arguments, share one table and one check.
  struct Case {
    const char* what;
    std::function<std::vector<DedupBatchTables::BatchRow>()> read;
    Paths expected;
  };
  // The lower bound is exclusive and the upper one inclusive: "rows 3..6" passes 2 and 6, and of
  // those rows 3 is backed up, 5 excluded and 6 without a checksum, which leaves 4. The limit
  // counts only rows that pass the conditions: above row 3 with a limit of two, rows 5 and 6 are
  // skipped and 4 and 7 come back. Master batches keep the linked row 8, pending ones drop it.
  const std::vector<Case> cases = {
      {"master, every file", [&] { return t.masterRows(Filter::Any, kSet, 0, 100); },
       {"/a/todo.txt", "/a/done.txt", "/a/cdp.txt", "/b/late.txt", "/a/linked.txt"}},
      {"master, to back up", [&] { return t.masterRows(Filter::ToBackUp, kSet, 0, 100); },
       {"/a/todo.txt", "/a/cdp.txt", "/b/late.txt", "/a/linked.txt"}},
      {"master, flagged by continuous protection", [&] { return t.masterRows(Filter::ChangedForCdp, kSet, 0, 100); },
       {"/a/cdp.txt"}},
      {"master above row 3, two at most", [&] { return t.masterRows(Filter::Any, kSet, 3, 2); },
       {"/a/cdp.txt", "/b/late.txt"}},
      {"pending", [&] { return t.pendingRows(false, kSet, 0, std::nullopt, 100); },
       {"/a/todo.txt", "/a/cdp.txt", "/b/late.txt"}},
      {"pending, flagged only", [&] { return t.pendingRows(true, kSet, 0, std::nullopt, 100); }, {"/a/cdp.txt"}},
      {"missed: rows 3..6", [&] { return t.pendingRows(false, kSet, 2, 6, 100); }, {"/a/cdp.txt"}},
      {"missed: rows 1..7", [&] { return t.pendingRows(false, kSet, 0, 7, 100); },
       {"/a/todo.txt", "/a/cdp.txt", "/b/late.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(c.read()), c.expected) << c.what;

  // The fields of one row, with the folder's missing seek id as "NA".
  auto rows = t.masterRows(Filter::Any, kSet, 0, 1);
  // Has to stop the test on failure, since the lines below index the first element.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rowId, 2u);
  EXPECT_EQ(rows[0].record.checksum, "h1");
  EXPECT_EQ(rows[0].record.backupStatus, 1);
  EXPECT_EQ(rows[0].record.lmd, "01-02-2026 10:00:00");
  EXPECT_EQ(rows[0].record.fileSize, 10);
  EXPECT_EQ(rows[0].record.fileSeekId, "s");
  EXPECT_EQ(rows[0].record.folderSeekId, "NA");
  EXPECT_EQ(rows[0].record.fullPathSeekId, "f2");
  // The first row above 6 is row 7, which lies in folder 2, the one that has a seek id.
  EXPECT_EQ(t.masterRows(Filter::Any, kSet, 6, 1)[0].record.folderSeekId, "sb");
}

// This read takes no set name, so row 7 of the other set is expected beside those of kSet.
// Backed-up, linked and excluded rows are still left out.
TEST_F(DedupBatchTablesTest, LinkChecksumRowsSpanEverySetAndKeepNAForTheCaller) {
  add({{1, 1, "a.txt", "h1", 1, "f1"},
       {2, 1, "na.txt", "NA", 1, "f2"},
       {3, 1, "cdp.txt", "h3", 1, "f3", 0, 1},
       {4, 1, "done.txt", "h4", 0, "f4"},
       {5, 1, "linked.txt", "h5", 1, "f5", 0, 0, 1},
       {6, 1, "excluded.txt", "h6", 1, "f6", 1},
       {7, 1, "ben.txt", "h7", 1, "f7", 0, 0, 0, 0, "Default Backupset_ben"}});
  DedupBatchTables t(h_);
  // Joins checksum and row id into one string, so a single comparison checks both values and the
  // order.
  auto checksums = [](const std::vector<DedupBatchTables::ChecksumRow>& rows) {
    Paths out;
    for (const auto& r : rows) out.push_back(r.checksum + "@" + std::to_string(r.rowId));
    return out;
  };
  EXPECT_EQ(checksums(t.linkChecksumRows(false, 0, std::nullopt, 100)), (Paths{"h1@1", "NA@2", "h3@3", "h7@7"}));
  EXPECT_EQ(checksums(t.linkChecksumRows(true, 0, std::nullopt, 100)), (Paths{"h3@3"}));
  // Above row 1 and up to row 3 inclusive, which gives rows 2 and 3. In the next check the "NA"
  // row uses up one of the two places the limit allows.
  EXPECT_EQ(checksums(t.linkChecksumRows(false, 1, 3, 100)), (Paths{"NA@2", "h3@3"}));
  EXPECT_EQ(checksums(t.linkChecksumRows(false, 0, std::nullopt, 2)), (Paths{"h1@1", "NA@2"}));
}

TEST_F(DedupBatchTablesTest, FilesOfTheLoadedChecksumsAndTheLinkMarks) {
  // Pasted into a statement, this text would end the string literal and make the condition true
  // for every row. Bound as a value it matches row 5 alone, so other.txt with checksum "g" must
  // not turn up.
  const std::string quoted = "x') OR 1=1 --";
  add({{1, 1, "one.txt", "h", 1, "f1"},
       {2, 2, "two.txt", "h", 1, "f2"},
       {3, 1, "three.txt", "h", 1, "f3", 0, 1},
       {4, 1, "done.txt", "h", 0, "f4"},
       {5, 1, "quoted.txt", quoted.c_str(), 1, "f5"},
       {6, 1, "other.txt", "g", 1, "f6"}});
  DedupBatchTables t(h_);
  // The reads below take their checksums from this loaded list and not from an argument, so
  // loading has to come first.
  ASSERT_TRUE(t.loadChecksums({"h", quoted}));
  // done.txt shares checksum "h" but has status 0, so it is not among the files.
  EXPECT_EQ(paths(t.filesOfLoadedChecksums(kSet)), (Paths{"/a/one.txt", "/b/two.txt", "/a/three.txt", "/a/quoted.txt"}));
  EXPECT_EQ(paths(t.unlinkedFilesOfLoadedChecksums(false, kSet, 1, 3, 100)), (Paths{"/b/two.txt", "/a/three.txt"}));
  EXPECT_EQ(paths(t.unlinkedFilesOfLoadedChecksums(true, kSet, 0, 100, 100)), (Paths{"/a/three.txt"}));
  // Only the number is checked, because any of the three pending files of "h" could stand for it.
  auto one = t.oneFilePerLoadedChecksum(kSet, 10);
  ASSERT_EQ(one.size(), 2u);  // one per checksum

  // The other file of "h" besides the loaded seek ids, until every one is linked.
  ASSERT_TRUE(t.loadSeekIds({"f1", "f2"}));
  // With f1 and f2 loaded, three.txt is the one pending file of "h" left. The file with the quoted
  // checksum qualifies too, as its own seek id is not in the list.
  auto other = t.otherFilePerLoadedChecksum(false, kSet, 10);
  std::set<std::string> others;
  // Gathered in a set, so the order in which the checksums come back does not matter.
  for (const auto& r : other) others.insert(r.record.filePath);
  EXPECT_EQ(others, (std::set<std::string>{"/a/three.txt", "/a/quoted.txt"}));
  EXPECT_EQ(paths(t.otherFilePerLoadedChecksum(true, kSet, 10)), (Paths{"/a/three.txt"}));
  ASSERT_TRUE(t.setLinkConsideredForLoadedSeekIds(1));
  ASSERT_TRUE(t.loadSeekIds({"f3"}));  // a new list replaces the old one
  ASSERT_TRUE(t.setLinkConsideredForLoadedSeekIds(1));
  EXPECT_EQ(column("SELECT FULLPATHSEEK_ID FROM mvfile WHERE LINK_CONSIDERED = 1 ORDER BY rowid"),
            (Paths{"f1", "f2", "f3"}));
  ASSERT_TRUE(t.loadSeekIds({"f1"}));
  // Now only f1 is loaded, but two.txt and three.txt carry the link mark, so "h" has no file left
  // to offer and only the other checksum answers.
  EXPECT_EQ(paths(t.otherFilePerLoadedChecksum(false, kSet, 10)), (Paths{"/a/quoted.txt"}));
  EXPECT_TRUE(t.unlinkedFilesOfLoadedChecksums(false, kSet, 0, 3, 100).empty());

  // Only files still to be backed up lose their link mark.
  exec("UPDATE mvfile SET LINK_CONSIDERED = 1");
  ASSERT_TRUE(t.resetLinkConsideredOfFilesToBackUp());
  EXPECT_EQ(column("SELECT FULLPATHSEEK_ID FROM mvfile WHERE LINK_CONSIDERED = 1"), (Paths{"f4"}));

  // A failed upload marks the files of a loaded checksum and a loaded seek id.
  ASSERT_TRUE(t.loadChecksums({"h"}));
  ASSERT_TRUE(t.loadSeekIds({"f2", "f6"}));
  ASSERT_TRUE(t.markLoadedFilesFailed(kSet));
  // Both lists must match: f6 is a loaded seek id but has checksum "g", and f1 has checksum "h"
  // but its seek id is not loaded.
  EXPECT_EQ(column("SELECT FULLPATHSEEK_ID FROM mvfile WHERE BACKUP_STATUS = -1"), (Paths{"f2"}));
}

// The checksums start in different states: "a", "b" and "d" are still to be backed up, while "c"
// is already backed up but has no path or version recorded.
TEST_F(DedupBatchTablesTest, TheChecksumTableKeepsTheFirstBackedUpCopyAsTheLinkTarget) {
  exec("INSERT INTO mvchecksum (HASH_VALUE, BACKUP_STATUS) VALUES ('a', 1), ('b', 1), ('c', 0), ('d', 1)");
  DedupBatchTables t(h_);
  EXPECT_TRUE(t.recordBackedUpCopy(PostBackupRecord{"/docs/first.txt", 3, "a", ""}));
  // A second copy of "a" is reported as success although it changes nothing; the row must go on
  // naming first.txt with version 3.
  EXPECT_TRUE(t.recordBackedUpCopy(PostBackupRecord{"/docs/second.txt", 4, "a", ""}));
  EXPECT_TRUE(t.recordBackedUpCopy(PostBackupRecord{"/top.txt", 1, "b", ""}));
  EXPECT_EQ(column("SELECT DIR_NAME || FILE_NAME || VERSION FROM mvchecksum WHERE HASH_VALUE IN ('a','b') ORDER BY 1"),
            (Paths{"'/''top.txt'1", "'/docs/''first.txt'3"}));
  // A changed checksum is added once; one already there stays as it was.
  EXPECT_TRUE(t.insertBackedUpChecksum(PostBackupRecord{"/docs/new.txt", 2, "e", "fe"}));
  EXPECT_TRUE(t.insertBackedUpChecksum(PostBackupRecord{"/docs/other.txt", 9, "e", "fx"}));
  // The three columns joined are seek id "fe", version 2 and status 0. Had the second insert
  // replaced the row, they would read "fx90".
  EXPECT_EQ(column("SELECT FULLPATHSEEK_ID || VERSION || BACKUP_STATUS FROM mvchecksum WHERE HASH_VALUE = 'e'"),
            (Paths{"fe20"}));

  // "zzz" is not in the table, so four loaded checksums give three rows. Asking for backed-up ones
  // only drops "d" and leaves "a", whose status became 0 when its copy was recorded, and "c".
  ASSERT_TRUE(t.loadChecksums({"a", "c", "d", "zzz"}));
  auto all = t.checksumTableRowsOfLoadedChecksums(false);
  std::map<std::string, LinkTarget> byChecksum;
  for (auto& r : all) byChecksum[r.checksum] = r;
  ASSERT_EQ(byChecksum.size(), 3u);
  EXPECT_EQ(byChecksum["a"].filePath, "/docs/first.txt");
  EXPECT_EQ(byChecksum["a"].version, 3);
  EXPECT_EQ(byChecksum["a"].backupStatus, 0);
  EXPECT_EQ(byChecksum["d"].backupStatus, 1);
  std::set<std::string> backedUp;
  for (auto& r : t.checksumTableRowsOfLoadedChecksums(true)) backedUp.insert(r.checksum);
  EXPECT_EQ(backedUp, (std::set<std::string>{"a", "c"}));
  auto inTable = t.loadedChecksumsInTable();
  EXPECT_EQ(std::set<std::string>(inTable.begin(), inTable.end()), (std::set<std::string>{"a", "c", "d"}));

  // Pages of the checksums still to be backed up, by row id.
  auto page = t.checksumsToBackUpPage(0, 10);
  // "a" and "b" were recorded above, "c" began as backed up and "e" was inserted with status 0,
  // which leaves "d". Passing its row id as the next lower bound ends the paging with an empty
  // page.
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].checksum, "d");
  EXPECT_TRUE(t.checksumsToBackUpPage(page[0].rowId, 10).empty());

  EXPECT_TRUE(t.deleteAllChecksums());
  EXPECT_TRUE(column("SELECT HASH_VALUE FROM mvchecksum").empty());
}

TEST_F(DedupBatchTablesTest, TheServerListIsAttachedByBoundPathAndDetachedAgain) {
  add({{1, 1, "a.txt", "h1", 1, "f1"},
       {2, 1, "b.txt", "h2", 1, "f2"},
       {3, 1, "c.txt", "h3", 1, "f3", 0, 0, 0, 1},
       {4, 1, "d.txt", "", 1, "f4"}});
  // A quote in the folder name is part of the path, not of the statement.
  const std::string folder = root_.at("it's here");
  std::filesystem::create_directories(folder);
  const std::string server = folder + "/alice_account.mv";
  {
    // The inner scope closes this connection before the file is attached to the main database. The
    // table has just two columns, so the server lookup can depend on nothing but checksum and seek
    // id.
    DatabaseHandle s(server, tarsel::test::realClock());
    ASSERT_TRUE(s.openWithOutKey());
    ASSERT_TRUE(s.executeUpdate("CREATE TABLE mvfile (HASH_VALUE char(80), FULLPATHSEEK_ID char(50))"));
    ASSERT_TRUE(s.executeUpdate(
        "INSERT INTO mvfile VALUES ('h1', 'f1'), ('h2', 'other'), ('h3', 'f3'), ('', 'f4')"));
  }
  DedupBatchTables t(h_);
  int yields = 0;
  // A row counts as on the server only if checksum and seek id both match. Row 4 matches on both,
  // but its checksum is empty, so it is left out all the same.
  auto ids = t.rowIdsOnServer(server, kSet, 0, 100, [&] { ++yields; });
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::uint64_t>{1});  // b: other seek id; c: handed out; d: no checksum
  EXPECT_EQ(yields, 0);
  // Detached: the next read attaches again.
  ids = t.rowIdsOnServer(server, kSet, 1, 100, {});
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_FALSE(t.rowIdsOnServer(root_.at("no/such/folder/x.mv"), kSet, 0, 100, {}));

  ASSERT_TRUE(t.loadRowIds({1, 2}));
  ASSERT_TRUE(t.markLoadedRowIdsBackedUp(kSet));
  // Each string is name, status and CONSIDERED. Row 2 is marked although the server lookup did not
  // return it, because marking follows the loaded row ids alone. Row 3 had CONSIDERED set from the
  // start and keeps status 1.
  EXPECT_EQ(column("SELECT NAME || BACKUP_STATUS || CONSIDERED FROM mvfile ORDER BY rowid"),
            (Paths{"'a.txt'01", "'b.txt'01", "'c.txt'11", "'d.txt'10"}));
}

// Needs no fixture, as both functions are static and work on the path text alone.
TEST(DedupBatchTablesForms, TheChecksumTableNamesAPathAsQuotedFolderAndFile) {
  // The path is split after its last slash, so the folder keeps that slash and a file at the top
  // gets "/". An apostrophe inside a name is not doubled: these are values as the columns hold
  // them, not SQL literals.
  struct Case {
    const char* path;
    const char* folder;
    const char* file;
  } cases[] = {
      {"/top.txt", "'/'", "'top.txt'"},
      {"/a/b/c.txt", "'/a/b/'", "'c.txt'"},
      {"/a/it's.txt", "'/a/'", "'it's.txt'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DedupBatchTables::checksumTableFolder(c.path), c.folder) << c.path;
    EXPECT_EQ(DedupBatchTables::checksumTableFile(c.path), c.file) << c.path;
  }
}

}  // namespace
}  // namespace tarsel::test
