// The end of one Wi-Fi batch on the drive's database folder: its finished
// change files completed, its files still in progress listed, other batches
// (batch 30 beside batch 3) untouched, and the in-progress list written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "daemon/local_database/DriveDatabaseRefresh.h"
#include "foundation/values/Plist.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

class WifiBatchCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LDB/100.mvt.wifi_3", "LDB/101.mvt.wifi_3.progress", "LDB/102.mvt.wifi_30",
                             "LDB/103.mvt.wifi_30.progress", "LDB/sub/104.mvt.wifi_3", "LDB/105.mvt",
                             "elsewhere/106.mvt.wifi_3"})
      root.writeFile(name, "rows");
  }
  std::string folder() const { return root.at("LDB"); }
  test::TempRoot root;
};

TEST_F(WifiBatchCompletion, BatchThreeIsCompletedAndBatchThirtyIsNot) {
  auto progress = DriveDatabaseRefresh::completeWifiBatch(folder(), "3");
  EXPECT_EQ(progress, std::vector<std::string>{root.at("LDB/101.mvt.wifi_3.progress")});
  EXPECT_TRUE(root.exists("LDB/100.mvt"));
  EXPECT_FALSE(root.exists("LDB/100.mvt.wifi_3"));
  EXPECT_TRUE(root.exists("LDB/sub/104.mvt"));
  EXPECT_TRUE(root.exists("LDB/102.mvt.wifi_30"));  // another batch's
  EXPECT_TRUE(root.exists("LDB/103.mvt.wifi_30.progress"));
  EXPECT_TRUE(root.exists("elsewhere/106.mvt.wifi_3"));

  // The end of the run completes every batch and lists what is in progress.
  progress = DriveDatabaseRefresh::completeWifiBatch(folder(), "");
  std::sort(progress.begin(), progress.end());
  EXPECT_EQ(progress, (std::vector<std::string>{root.at("LDB/101.mvt.wifi_3.progress"),
                                                root.at("LDB/103.mvt.wifi_30.progress")}));
  EXPECT_TRUE(root.exists("LDB/102.mvt"));
  DriveDatabaseRefresh::saveWifiInProgress(folder(), progress, true);
  auto list = readPlistFile(root.at("LDB/wifiMvt"));
  ASSERT_TRUE(list.isOk());
  ASSERT_TRUE(list->isArray());
  ASSERT_EQ(list->array().size(), 2u);
  EXPECT_EQ(list->array()[0].string(), progress[0]);
}

TEST_F(WifiBatchCompletion, ACompletionNeverReplacesAFileNorFollowsALink) {
  root.writeFile("LDB/100.mvt", "older rows");  // the target already exists
  fs::create_directory_symlink(root.at("elsewhere"), root.at("LDB/linked"));
  (void)DriveDatabaseRefresh::completeWifiBatch(folder(), "3");
  EXPECT_EQ(root.readFile("LDB/100.mvt"), "older rows");
  EXPECT_TRUE(root.exists("LDB/100.mvt.wifi_3"));   // kept for a later pass
  EXPECT_TRUE(root.exists("elsewhere/106.mvt.wifi_3"));  // not walked through the link
  // A database folder that is itself a link is left alone.
  fs::create_directory_symlink(root.at("elsewhere"), root.at("LDBlink"));
  EXPECT_TRUE(DriveDatabaseRefresh::completeWifiBatch(root.at("LDBlink"), "3").empty());
  EXPECT_TRUE(root.exists("elsewhere/106.mvt.wifi_3"));
  // An index that is not a number matches nothing.
  EXPECT_TRUE(DriveDatabaseRefresh::completeWifiBatch(folder(), "3/..").empty());
}

TEST_F(WifiBatchCompletion, TheInProgressListIsWrittenOnlyWhenThereIsSomethingToSay) {
  DriveDatabaseRefresh::saveWifiInProgress(folder(), {}, false);
  EXPECT_FALSE(root.exists("LDB/wifiMvt"));
  DriveDatabaseRefresh::saveWifiInProgress(folder(), {}, true);
  auto list = readPlistFile(root.at("LDB/wifiMvt"));
  ASSERT_TRUE(list.isOk());
  EXPECT_EQ(*list, Value(Value::Array{Value("")}));
}

}  // namespace
}  // namespace tarsel
