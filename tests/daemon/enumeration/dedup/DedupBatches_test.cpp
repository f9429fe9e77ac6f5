// Batches of found files: plain file records of storage-service accounts in
// batches of 4000 on the insertion queue, and the database checksum pass that
// completes rows without checksum in engine runs of at most 4000 names.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/daemon/enumeration/dedup/DedupWorld.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Files data/f<i> of i + 1 bytes (sparse), so each has a size of its own.
void sizedFiles(DedupWorld& w, int count) {
  fs::create_directories(w.home() + "/data");
  for (int i = 0; i < count; ++i) {
    const std::string path = w.home() + "/data/f" + std::to_string(i);
    std::ofstream(path).close();
    ASSERT_EQ(::truncate(path.c_str(), i + 1), 0);
  }
}

TEST(DedupBatches, StorageAccountInsertsRecordsInBatchesOf4000LargestFirst) {
  DedupWorld w(0);
  sizedFiles(w, 9000);
  w.openFolders();
  w.setBackupSet({w.home() + "/data"});
  auto e = w.make();

  e->startEnumeration();

  EXPECT_EQ(e->fileCountUpdation(), 9000);
  EXPECT_EQ(e->fileSizeUpdation(), 9000LL * 9001 / 2);
  // Each batch is stored largest first: the runs of falling sizes in row
  // order are the batches.
  const auto sizes = DatabaseFixture::rows(w.db().dbPath(), "SELECT FILE_SIZE FROM mvfile WHERE NAME LIKE '%f%' "
                                                            "ORDER BY FILEID");
  ASSERT_EQ(sizes.size(), 9000u);
  std::vector<int> batches{1};
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    if (std::stoll(sizes[i]) < std::stoll(sizes[i - 1])) ++batches.back();
    else batches.push_back(1);
  }
  EXPECT_EQ(batches, (std::vector<int>{4000, 4000, 1000}));
  // The pass over rows without checksum comes next for these accounts.
  EXPECT_EQ(e->checksumCreationStatus(), 2);
}

TEST(DedupBatches, DatabasePassCompletesRowsWithoutChecksumInPagesOf4000) {
  DedupWorld w(0);
  fs::create_directories(w.home() + "/data");
  std::vector<EnumeratedRecord> records;
  for (int i = 0; i < 4001; ++i) {
    const std::string path = w.file("data/r" + std::to_string(i), "x");
    records.push_back(EnumeratedRecord{path, "03-01-2024 09:15:00", 1, 0});
  }
  w.db().addRootToVexloUserFolderforProfileName("anna", "Online");
  ASSERT_TRUE(w.db().addFilestoDBWithFilePathDetails(records, "anna", "Online"));
  ASSERT_EQ(w.db().getEmptyChecksumTotalFileCountForProfile("anna", "Online"), 4001);
  auto e = w.make();

  e->startCheckSumCalculation();

  EXPECT_EQ(e->checksumCreationStatus(), 2);
  const auto runs = w.kovra().invocations();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    EXPECT_EQ(run["options"][1].get<std::string>(), "--no-checksum");
    EXPECT_EQ(run["name"].get<std::string>(), "kovra") << "storage accounts use the plain engine";
  }
  EXPECT_EQ(w.db().getEmptyChecksumTotalFileCountForProfile("anna", "Online"), 0);
  EXPECT_EQ(e->checksumConsideredFileCount(), 4001);
}

TEST(DedupBatches, AddedItemsOfAStorageAccountReachTheDatabase) {
  DedupWorld w(0);
  const std::string a = w.file("new/a", "1");
  const std::string b = w.file("new/sub/b", "22");
  w.openFolders();
  w.db().addRootToVexloUserFolderforProfileName("anna", "Online");
  auto e = w.make();
  // A repeated item is walked once.
  e->startEnumerationForSelectedFoldersOrFiles({w.home() + "/new", w.home() + "/new"});
  EXPECT_FALSE(e->isEnumerationProgress());
  EXPECT_EQ(e->fileCountUpdation(), 2);
  EXPECT_EQ(DatabaseFixture::rows(w.db().dbPath(), "SELECT FILE_SIZE FROM mvfile WHERE NAME LIKE '%a%' OR NAME LIKE "
                                                   "'%b%' ORDER BY FILE_SIZE"),
            (std::vector<std::string>{"1", "2"}));
}

TEST(DedupBatches, DatabasePassLeavesType1AccountsAlone) {
  DedupWorld w(1);
  auto e = w.make();
  e->startCheckSumCalculation();
  EXPECT_EQ(e->checksumCreationStatus(), 0);
  EXPECT_EQ(w.engineRuns(), 0u);
}

}  // namespace
}  // namespace tarsel::test
