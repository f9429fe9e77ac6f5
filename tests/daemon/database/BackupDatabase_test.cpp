// Statements of the backup database file read by continuous protection and
// the existence checks, on a real file: which rows count as the same file,
// which flags are counted and cleared.
#include <gtest/gtest.h>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

constexpr const char* kSet = "Default Backupset_anna";

class BackupDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.openWithOutKey());
    ASSERT_TRUE(db_.createFolderTable(true));
    ASSERT_TRUE(db_.createFileTable());
    exec("INSERT INTO mvfolder (DIRID, NAME) VALUES (1, '''/a/'''), (2, '''/a/b/''')");
    // NAME, checksum, seek ids, date, size, status, flags, set.
    exec("INSERT INTO mvfile (DIRID, NAME, HASH_VALUE, SEEK_ID, FULLPATHSEEK_ID, FILE_LMD, FILE_SIZE, "
         "BACKUP_STATUS, CDP_CONSIDERED, EXCLUDED, BKSET_NAME) VALUES "
         "(1, '''f.txt''', 'h', 's', 'fp', 'D1', 10, 1, 1, 0, 'Default Backupset_anna'), "
         "(1, '''done.txt''', 'h2', 's', 'fp2', 'D1', 10, 0, 1, 0, 'Default Backupset_anna'), "
         "(1, '''new.txt''', '', 's', 'fp3', 'D1', 10, 1, 1, 0, 'Default Backupset_anna'), "
         "(2, '''skip.txt''', 'h4', 's', 'fp4', 'D1', 10, 1, 1, 1, 'Default Backupset_anna'), "
         "(1, '''ben.txt''', 'h5', 's', 'fp5', 'D1', 10, 0, 1, 0, 'Default Backupset_ben')");
  }
  void exec(const std::string& sql) { ASSERT_TRUE(h_.executeUpdate(sql)) << sql << ": " << h_.lastErrorMessage(); }

  TempRoot root_;
  DatabaseHandle h_{root_.at("alice.mv"), test::realClock()};
  BackupDatabase db_{h_};
};

TEST_F(BackupDatabaseTest, TheSameFileIsFoundByItsContentAndWhenAskedByDateAndSize) {
  EXPECT_EQ(db_.fileRowCount(1, "'f.txt'", kSet), 1);
  EXPECT_EQ(db_.fileRowCount(2, "'f.txt'", kSet), 0);
  EXPECT_EQ(db_.fileRowCount(1, "'f.txt'", "Default Backupset_ben"), 0);
  using LmdAndSize = std::optional<std::pair<std::string_view, std::int64_t>>;
  struct Case {
    const char* checksum;
    const char* seekId;
    const char* fullPathSeekId;
    LmdAndSize lmdAndSize;
    std::int64_t expected;
  } cases[] = {
      {"h", "s", "fp", std::nullopt, 1},
      {"h", "s", "fp", LmdAndSize({"D1", 10}), 1},
      {"h", "s", "fp", LmdAndSize({"D2", 10}), 0},  // another date
      {"h", "s", "fp", LmdAndSize({"D1", 11}), 0},  // another size
      {"x", "s", "fp", std::nullopt, 0},             // other content
      {"h", "t", "fp", std::nullopt, 0},
      {"h", "s", "other", std::nullopt, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db_.sameDataRowCount(1, "'f.txt'", kSet,
                                   BackupDatabase::SameData{c.checksum, c.seekId, c.fullPathSeekId, c.lmdAndSize}),
              c.expected)
        << c.checksum << " " << c.seekId << " " << c.fullPathSeekId;
}

TEST_F(BackupDatabaseTest, TheContinuousProtectionFlagIsCountedAndClearedForBackedUpOrUnsummedFiles) {
  EXPECT_EQ(db_.changedForCdpCount(kSet), 3);  // the excluded file does not count
  ASSERT_TRUE(db_.resetChangedForCdp(kSet));
  // done.txt (backed up) and new.txt (no checksum yet) lose the flag; f.txt
  // still waits for its upload; the other set is untouched.
  EXPECT_EQ(db_.changedForCdpCount(kSet), 1);
  EXPECT_EQ(db_.changedForCdpCount("Default Backupset_ben"), 1);
  auto page = db_.exclusionPageOfFolderTree(kSet, dbforms::folderSubtreeRange("/a/b"), 10, 0);
  EXPECT_EQ(page, (std::map<std::string, int>{{"/a/b/skip.txt", 1}}));
}

}  // namespace
}  // namespace tarsel::test
