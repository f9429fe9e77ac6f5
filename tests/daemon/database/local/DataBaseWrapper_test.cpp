/*
 * Drives the wrapper that folds the pending ".mvt" databases of a folder into the user's master
 * "bob.mvenc", and the comparator that finds rows shared by two client databases. Both work on
 * real SQLite files. Notifications go to a recording fake, so a test can tell from the posts
 * whether the views were told. The concurrency test stops the driver of the test clock to hold one
 * merge in its pause, makes further calls, then moves time on and joins the thread.
 */
#include <filesystem>
#include <thread>

#include "daemon/database/local/DataBaseWrapper.h"
#include "daemon/database/local/TSDatabaseComparator.h"
#include "tests/daemon/database/local/LocalTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Counts the posts by name.
class CountingNotifications final : public DistributedNotifications {
 public:
  ObserverId addObserver(const std::string&, Handler) override { return 0; }
  void removeObserver(ObserverId) override {}
  // An entry is the name, then the object if there is one, then " +info" if user info came along.
  // A bare "org.tarsel.updateRestoreView" therefore also proves that neither was passed. The lock
  // is needed because a merge may post from another thread than the one that reads.
  Status post(const std::string& name, const std::string& object, const Value& userInfo) override {
    std::lock_guard<std::mutex> g(mu_);
    posts_.push_back(name + (object.empty() ? "" : " " + object) + (userInfo.isNull() ? "" : " +info"));
    return Status::ok();
  }
  std::vector<std::string> posts() {
    std::lock_guard<std::mutex> g(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> posts_;
};

class DataBaseWrapperTest : public LocalDbTest {
 protected:
  std::vector<std::string> folderFiles() {
    // Sorted because a directory iterator gives its entries in no particular order, and the tests
    // compare whole lists.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  const std::string folder_ = ldb();
  CountingNotifications notifications_;
};

TEST_F(DataBaseWrapperTest, MergesOnlyFinishedPendingDatabasesOfOurLayout) {
  makeMaster(folder_);
  // The fixed names make the folder listing predictable. Only the ending differs between the two
  // files: "a.mvt" is finished, "b.mvt.progress" is still being written and has to be left alone.
  fs::rename(writePending(folder_, {record("/x/a.txt")}), folder_ + "a.mvt");
  fs::rename(writePending(folder_, {record("/x/b.txt")}), folder_ + "b.mvt.progress");
  root_.writeFile("drive/TarselLocal/bob/LDBNEW/7/c.txt", "not a database");
  {
    // The enclosing block closes this handle before the wrapper gets to the folder.
    DatabaseHandle older(folder_ + "d.mvt", tarsel::test::realClock());
    ASSERT_TRUE(older.open());
    ASSERT_TRUE(older.executeUpdate(
        "CREATE TABLE FILE_TABLE_TEMP(FILEPATH char(1024) primary key, FILE_LMD char(256), FILE_SIZE __int64, "
        "ENC_METHOD char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, OPERATION_TYPE char(32), BKSET_LMD "
        "char(50), SYNC_DATE char(50))"));
  }
  DataBaseWrapper wrapper(&notifications_, services_);
  EXPECT_TRUE(wrapper.updateMasterDataBase(folder_, "bob"));
  // Only "a.mvt" is gone, since its rows are in the master now. The exact list also rules out
  // leftover "-wal" and "-shm" files.
  EXPECT_EQ(folderFiles(), (std::vector<std::string>{"b.mvt.progress", "bob.mvenc", "c.txt", "d.mvt"}));
  // Names are stored with single quotes around them, so the quotes are part of the value.
  EXPECT_EQ(rows(folder_ + "bob.mvenc", "SELECT NAME FROM mvfile"), std::vector<std::string>{"'a.txt'"});
  EXPECT_EQ(notifications_.posts(), std::vector<std::string>{"org.tarsel.updateRestoreView"});

  // Only the pending database of another layout is left: it stays, and the
  // views are still told.
  EXPECT_FALSE(wrapper.updateMasterDataBase(folder_, "bob"));
  EXPECT_TRUE(fs::exists(folder_ + "d.mvt"));
  EXPECT_EQ(notifications_.posts().size(), 2u);
}

TEST_F(DataBaseWrapperTest, BrokenPendingDatabaseStaysAndMissingFolderPostsNothing) {
  makeMaster(folder_);
  root_.writeFile("drive/TarselLocal/bob/LDBNEW/7/broken.mvt", std::string(4096, 'x'));
  DataBaseWrapper wrapper(&notifications_, services_);
  // The answer is no, yet one post is made; the missing folder below adds none, so the count stays
  // at 1.
  EXPECT_FALSE(wrapper.updateMasterDataBase(folder_, "bob"));
  EXPECT_TRUE(fs::exists(folder_ + "broken.mvt"));
  EXPECT_EQ(notifications_.posts().size(), 1u);
  EXPECT_FALSE(wrapper.updateMasterDataBase(root_.at("nowhere/"), "bob"));
  EXPECT_EQ(notifications_.posts().size(), 1u);
}

TEST_F(DataBaseWrapperTest, SecondMergeWhileOneRunsAnswersNoAtOnce) {
  makeMaster(folder_);
  writePending(folder_, {record("/x/a.txt")});
  driver_->stop();  // the first merge stays in its first pause
  DataBaseWrapper first(&notifications_, services_);
  DataBaseWrapper second(&notifications_, services_);
  bool firstAnswer = false;
  std::thread running([&] { firstAnswer = first.updateMasterDataBase(folder_, "bob"); });
  ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));  // paused before its first file
  // Both calls run on the test's own thread while time stands still, so one that waited for the
  // first merge would never return.
  EXPECT_FALSE(second.updateMasterDataBase(root_.at("other/"), "alice"));
  EXPECT_FALSE(first.updateMasterDataBase(folder_, "bob"));
  // Time has to move again for the paused merge to end. The join also comes before firstAnswer is
  // read, because the other thread writes it.
  driven(*clock_, [&] { running.join(); });
  EXPECT_TRUE(firstAnswer);
  EXPECT_EQ(notifications_.posts().size(), 1u);
}

TEST_F(DataBaseWrapperTest, ComparatorListsTheRowsBothDatabasesHold) {
  root_.addUser("mac", 1000);
  TableAccounts accounts;
  accounts.add(AccountEntry{"mac", 1000, 1000, "", root_.at("home/mac"), "/bin/sh"});
  const std::string folder = root_.at("home/mac/.local/share/tarsel/Databases/Dedup/bob");
  fs::create_directories(folder);
  // Each database gets the same "x.txt" row and one row of its own, "only-bob.mv" or
  // "only-bobcopy.mv", so exactly one row is common.
  for (std::string file : {"bob.mv", "bobcopy.mv"}) {
    DatabaseHandle db(folder + "/" + file, tarsel::test::realClock());
    ASSERT_TRUE(db.openWithOutKey());
    ASSERT_TRUE(db.executeUpdate("CREATE TABLE mvfile (NAME, FILE_LMD, FILE_SIZE, HASH_VALUE, SEEK_ID, FULLPATHSEEK_ID)"));
    ASSERT_TRUE(db.executeUpdate("INSERT INTO mvfile VALUES ('x.txt', 'd', 5, 'h', NULL, 9)"));
    ASSERT_TRUE(db.executeUpdate("INSERT INTO mvfile VALUES (?, 'd', 5, 'h', 1, 9)", SqlArguments{"only-" + file}));
  }
  TSDatabaseComparator comparator(accounts, tarsel::test::realClock(), std::make_shared<test::FakeKeyTable>(&shippedKey));
  // Without a user name there is nothing to compare, and the answer is empty.
  EXPECT_TRUE(comparator.compareClientServerDataBaseWithPath("", "").empty());
  comparator.SetUserName("bob", "mac");
  const auto common = comparator.compareClientServerDataBaseWithPath("", "");
  ASSERT_EQ(common.size(), 1u);
  // Values come back as text: the number 5 as "5" and the NULL of SEEK_ID as an empty string.
  EXPECT_EQ(common[0], Value::makeDictionary({{"NAME", "x.txt"}, {"FILE_LMD", "d"}, {"FILE_SIZE", "5"},
                                              {"HASH_VALUE", "h"}, {"SEEK_ID", ""}, {"FULLPATHSEEK_ID", "9"}}));
}

}  // namespace
}  // namespace tarsel::test
