// The local-backup usage's totals from a backup drive's local file database:
// the visible files of the whole tree, and no database made where none is.
#include "daemon/local_database/LocalFileDatabaseTotals.h"

#include <filesystem>

#include "daemon/database/local/LocalFileTables.h"
#include "tests/daemon/database/local/LocalTestSupport.h"

namespace tarsel::test {
namespace {

// Checks, for an account's database on a backup drive, that getProperties reports the count and
// summed size of the visible files as strings, and that it answers Failure when there is no
// database to read.
class LocalFileDatabaseTotalsTest : public LocalDbTest {};

TEST_F(LocalFileDatabaseTotalsTest, TotalsTheVisibleFilesOfTheDrivesDatabase) {
  const std::string folder = ldb();
  makeMaster(folder);
  ASSERT_TRUE(wrapper()->updateMasterDatabaseTable(
      folder, "bob",
      {record("/a/x.txt", 5), record("/a/c/y.txt", 7), record("/r.txt", 1),
       record("/a/hidden.txt", 100, 1, "F1", LocalFileTables::kHiddenDate)},
      "Insert"));
  LocalFileDatabaseTotals totals(services_);
  const Value answer = totals.getProperties(folder, "bob", false, "");
  EXPECT_EQ(answer.stringFor("Status"), "Success") << answer.toJson();
  // The visible sizes are 5, 7 and 1, so three files give 13. Counting the record dated
  // kHiddenDate as well would give 4 files and 113.
  EXPECT_EQ(answer.stringFor("FileCount"), "3") << answer.toJson();
  EXPECT_EQ(std::stod(answer.stringFor("fileSize")), 13.0) << answer.toJson();
}

TEST_F(LocalFileDatabaseTotalsTest, ADriveWithoutADatabaseFailsAndGetsNone) {
  const std::string folder = ldb();
  LocalFileDatabaseTotals totals(services_);
  EXPECT_EQ(totals.getProperties(folder, "bob", false, "").stringFor("Status"), "Failure");
  EXPECT_FALSE(std::filesystem::exists(folder + "bob.mvenc"));
  // A user name that steps out of the folder gets the same Failure status.
  EXPECT_EQ(totals.getProperties(folder, "../bob", false, "").stringFor("Status"), "Failure");
}

}  // namespace
}  // namespace tarsel::test
