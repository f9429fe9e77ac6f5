// The cleanup-table statements on a real cleanup database file: what a
// backup-set path selects (folder trees by byte range, files by equality,
// the computer name without case for reads and exactly for removals), the
// periodic candidates, the copy of backed-up rows and the path-only rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/CleanupTable.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

// The set that the calls and the SQL rows share. One row of a "_ben" set sits beside it, in a
// folder the selections cover, so a statement that forgot its set name would show an extra path or
// count.
constexpr const char* kSet = "Default Backupset_anna";
using Paths = std::vector<std::string>;

class CleanupTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.openWithOutKey());
    BackupDatabase db(h_);
    ASSERT_TRUE(db.createFolderTable(false));  // one folder NAME per computer
    ASSERT_TRUE(db.createFileTable());
    ASSERT_TRUE(db.createCleanupTable());
    // The tripled quotes put single quotes into the stored value, so the name is '/a_b/' with its
    // quotes. "/axb/" is there because "_" in a LIKE pattern matches any one character: a pattern
    // search for /a_b/ would pick it up too. Folder 4 repeats folder 1's name on another computer.
    exec("INSERT INTO mvfolder (DIRID, NAME, MPC_NAME) VALUES (1, '''/a_b/''', 'Studio'), "
         "(2, '''/a_b/sub/''', 'Studio'), (3, '''/axb/''', 'Studio'), (4, '''/a_b/''', 'Office')");
    // Only kept.txt carries T1 and only deep.txt has a SYNC_DATE; the periodic test depends on
    // these two differences.
    exec("INSERT INTO mvfile_cleanup (DIRID, NAME, BKSET_LMD, SYNC_DATE, BKSET_NAME) VALUES "
         "(1, '''kept.txt''', 'T1', NULL, 'Default Backupset_anna'), "
         "(2, '''deep.txt''', 'T0', '2026-01-01', 'Default Backupset_anna'), "
         "(3, '''other.txt''', 'T0', NULL, 'Default Backupset_anna'), "
         "(4, '''twin.txt''', 'T0', NULL, 'Default Backupset_anna'), "
         "(1, '''ben.txt''', 'T0', NULL, 'Default Backupset_ben')");
  }
  // A failed ASSERT here ends this helper, not the test that called it, so the message carries the
  // statement and the database's error.
  void exec(const std::string& sql) { ASSERT_TRUE(h_.executeUpdate(sql)) << sql << ": " << h_.lastErrorMessage(); }
  // Reads only the first column and turns NULL into the text "NULL". Row order is the query's own,
  // so a query that can return several rows needs ORDER BY.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    ResultSet rs = h_.executeQuery(sql);
    while (rs.next()) out.push_back(rs.isNull(0) ? "NULL" : rs.text(0));
    return out;
  }
  Paths listed(const std::string& path, const std::optional<std::string>& mpc) {
    Paths out;
    EXPECT_TRUE(CleanupTable(h_).forEachListedFile(CleanupTable::PathSelection::of(path), kSet, mpc,
                                                   [&](std::string p) { out.push_back(std::move(p)); }));
    // The callback order is no part of what is compared, so the paths are sorted before the check.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before the handle: members are initialised in this order and the handle's
  // path comes from the root. They are destroyed in reverse, so the handle goes before the root.
  TempRoot root_;
  DatabaseHandle h_{root_.at("alice_ac.mv"), test::realClock()};
};

TEST(CleanupTablePathSelection, AFolderPathSelectsItsTreeAndAFilePathItsRow) {
  auto tree = CleanupTable::PathSelection::of("/a_b/");
  EXPECT_TRUE(tree.folderTree);
  // The lower bound has the opening quote but no closing one. Stored names '/a_b/' and '/a_b/sub/'
  // both begin with it, whereas with a closing quote only the folder itself would.
  EXPECT_EQ(tree.range.low, "'/a_b/");
  auto file = CleanupTable::PathSelection::of("/a_b/c.txt");
  EXPECT_FALSE(file.folderTree);
  EXPECT_EQ(file.fileName, "'c.txt'");
  EXPECT_EQ(file.folderName, "'/a_b/'");
  EXPECT_EQ(CleanupTable::PathSelection::of("/top.txt").folderName, "'/'");
}

TEST_F(CleanupTableTest, ListingSelectsByRangeOrEqualityAndTheComputerWithoutCase) {
  struct Case {
    const char* path;
    std::optional<std::string> mpc;
    Paths expected;
  };
  // No computer means both: "/a_b/" then yields twin.txt from Office as well. Asking for kept.txt
  // on Office finds nothing, although Office has a folder of that name.
  const std::vector<Case> cases = {
      {"/a_b/", std::nullopt, {"/a_b/kept.txt", "/a_b/sub/deep.txt", "/a_b/twin.txt"}},
      {"/a_b/", "studio", {"/a_b/kept.txt", "/a_b/sub/deep.txt"}},
      {"/a_b/", "OFFICE", {"/a_b/twin.txt"}},
      {"/a_b/sub/", std::nullopt, {"/a_b/sub/deep.txt"}},
      {"/a_b/kept.txt", std::nullopt, {"/a_b/kept.txt"}},
      {"/a_b/kept.txt", "Office", {}},
      {"/a_b/nope.txt", std::nullopt, {}},
      {"/a%b/", std::nullopt, {}},  // no pattern: "%" is a plain character
      {"/a/", std::nullopt, {}},    // "/a" is no prefix of "/a_b"
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.path, c.mpc), c.expected) << c.path << " " << c.mpc.value_or("-");
}

TEST_F(CleanupTableTest, PeriodicCandidatesAreTheRowsTheLatestBackupDidNotSee) {
  CleanupTable t(h_);
  auto all = t.periodicCandidates(CleanupTable::PathSelection::of("/a_b/"), "T1", kSet, std::nullopt);
  ASSERT_EQ(all.size(), 2u);  // kept.txt was seen by backup T1
  std::map<std::string, PeriodicCleanupRecord> byPath;
  for (auto& r : all) byPath[r.filePath] = r;
  ASSERT_EQ(byPath.count("/a_b/sub/deep.txt"), 1u);
  EXPECT_EQ(byPath["/a_b/sub/deep.txt"].syncDate, std::optional<std::string>("2026-01-01"));
  EXPECT_EQ(byPath["/a_b/sub/deep.txt"].bksetLmd, std::optional<std::string>("T0"));
  ASSERT_EQ(byPath.count("/a_b/twin.txt"), 1u);
  // twin.txt is stored with BKSET_LMD T0, yet its record is expected without it: neither field is
  // filled for this row, whose SYNC_DATE is NULL.
  EXPECT_FALSE(byPath["/a_b/twin.txt"].syncDate);
  EXPECT_FALSE(byPath["/a_b/twin.txt"].bksetLmd);

  auto studio = t.periodicCandidates(CleanupTable::PathSelection::of("/a_b/"), "T1", kSet, "STUDIO");
  ASSERT_EQ(studio.size(), 1u);
  EXPECT_EQ(studio[0].filePath, "/a_b/sub/deep.txt");
  auto file = t.periodicCandidates(CleanupTable::PathSelection::of("/axb/other.txt"), "T1", kSet, std::nullopt);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].filePath, "/axb/other.txt");
  // The row itself carries T0, so with T0 as the latest backup it counts as seen and is no
  // candidate.
  EXPECT_TRUE(t.periodicCandidates(CleanupTable::PathSelection::of("/axb/other.txt"), "T0", kSet, std::nullopt)
                  .empty());
}

TEST_F(CleanupTableTest, RemovalsCompareTheComputerExactlyAndKeepOtherSets) {
  CleanupTable t(h_);
  // Matching no row is still a success; only the unchanged count of 4 shows that "studio" did not
  // match "Studio".
  ASSERT_TRUE(t.removeSelected(CleanupTable::PathSelection::of("/a_b/"), kSet, "studio"));
  EXPECT_EQ(t.rowCount(kSet), 4);
  ASSERT_TRUE(t.removeSelected(CleanupTable::PathSelection::of("/a_b/"), kSet, "Studio"));
  EXPECT_EQ(column("SELECT NAME FROM mvfile_cleanup WHERE BKSET_NAME = 'Default Backupset_anna' ORDER BY NAME"),
            (Paths{"'other.txt'", "'twin.txt'"}));
  ASSERT_TRUE(t.removeSelected(CleanupTable::PathSelection::of("/axb/other.txt"), kSet, std::nullopt));
  EXPECT_EQ(t.rowCount(kSet), 1);
  // ben.txt lies in folder 1 on Studio, inside the tree just removed, and survives through its set
  // name alone.
  EXPECT_EQ(t.rowCount("Default Backupset_ben"), 1);
}

TEST_F(CleanupTableTest, BackedUpRowsAreCopiedOnceAndPathOnlyRowsRefuseATwin) {
  exec("INSERT INTO mvfile (DIRID, NAME, BKSET_LMD, BACKUP_STATUS, BKSET_NAME) VALUES "
       "(1, '''up.txt''', 'T2', 0, 'Default Backupset_anna'), "
       "(1, '''todo.txt''', 'T2', 1, 'Default Backupset_anna'), "
       "(1, '''kept.txt''', 'T2', 0, 'Default Backupset_anna'), "
       "(1, '''ben2.txt''', 'T2', 0, 'Default Backupset_ben')");
  CleanupTable t(h_);
  ASSERT_TRUE(t.copyBackedUpFiles(kSet));
  EXPECT_EQ(t.rowCount(kSet), 5);  // four rows and up.txt
  EXPECT_EQ(column("SELECT NAME FROM mvfile_cleanup WHERE BKSET_LMD = 'T2'"), (Paths{"'up.txt'"}));
  // A row already there keeps what it had.
  EXPECT_EQ(column("SELECT BKSET_LMD FROM mvfile_cleanup WHERE NAME = '''kept.txt'''"), (Paths{"T1"}));

  ASSERT_TRUE(t.insertPathOnlyEntry(3, "'new.jpg'", "NA", kSet, true));
  // Joining with || gives NULL as soon as one part is NULL, so this text also proves that all five
  // columns were filled: NA, NA, 1, 1, 0.
  EXPECT_EQ(column("SELECT BKSET_LMD || SYNC_DATE || BACKUP_STATUS || THUMB || EXCLUDED FROM mvfile_cleanup "
                   "WHERE NAME = '''new.jpg'''"),
            (Paths{"NANA110"}));
  EXPECT_FALSE(t.insertPathOnlyEntry(3, "'new.jpg'", "NA", kSet, false));
  // 19 is SQLITE_CONSTRAINT: the table itself refuses the second row, even though the last
  // argument differs. Read the code before running another statement on this handle.
  EXPECT_EQ(h_.lastErrorCode(), 19);

  ASSERT_TRUE(t.setSyncDate("2026-02-02", "'new.jpg'", kSet, 3));
  ASSERT_TRUE(t.setSyncDate("2026-02-02", "'new.jpg'", "Default Backupset_ben", 3));  // no row: nothing changes
  // The query names no set, so a row wrongly added for ben would appear here as a second value.
  EXPECT_EQ(column("SELECT SYNC_DATE FROM mvfile_cleanup WHERE NAME = '''new.jpg'''"), (Paths{"2026-02-02"}));
}

}  // namespace
}  // namespace tarsel::test
