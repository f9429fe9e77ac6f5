// The profile's status record for the administrator dashboard: root's, 0644,
// outside the home; backup statuses and alert codes; every writer under one
// lock, so writers at once keep each other's codes.

#include "daemon/core/accounts/ProfileStatusFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "foundation/users/AccountFiles.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

class ProfileStatusFileTest : public ::testing::Test {
 protected:
  TempRoot root_;
};

TEST_F(ProfileStatusFileTest, LivesOutsideTheHomeRootsAndReadableAndRefusesNamesThatAreNoComponent) {
  EXPECT_EQ(AccountFiles::profileStatusPath("alice"), root_.at("/var/lib/tarsel/remote/alice/lastOperationStatus.plist"));
  EXPECT_EQ(AccountFiles::userGroupCallInfoPath("alice", "a@x.com"),
            root_.at("/var/lib/tarsel/users/a@x.com/UserGroupCallInfo-alice.plist"));
  for (const char* bad : {"", "..", "a/b", "x\ny"}) {
    EXPECT_EQ(AccountFiles::profileStatusPath(bad), "");
    EXPECT_EQ(AccountFiles::userGroupCallInfoPath("alice", bad), "");
    EXPECT_FALSE(ProfileStatusFile::writeAlert(bad, 201, true).isOk());
  }
  ASSERT_TRUE(ProfileStatusFile::writeAlert("alice", 201, true).isOk());
  struct stat st {};
  ASSERT_EQ(::stat(AccountFiles::profileStatusPath("alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// A failed backup with an alert sets its one code; a following status whose
// first digit is 0 or 2 removes it; the monitor's codes stay throughout.
TEST_F(ProfileStatusFileTest, BackupStatusesSetAndClearTheBackupAlertAndKeepTheMonitorsCodes) {
  ASSERT_TRUE(ProfileStatusFile::writeAlert("alice", 202, true).isOk());
  struct Step {
    const char* status;
    std::optional<int> alert;
    std::vector<int> codes;
  };
  const Step steps[] = {
      {"1_Backup failed", 109, {109, 202}},
      {"3_Stopped", 112, {112, 202}},
      {"3_Stopped", std::nullopt, {112, 202}},
      {"0_Completed", std::nullopt, {202}},
      {"1_Backup failed", 108, {108, 202}},
      {"2_Completed with errors", 108, {202}},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(ProfileStatusFile::recordBackupStatus("alice", "1700000000", s.status, s.alert).isOk());
    EXPECT_EQ(ProfileStatusFile::alertCodes("alice"), s.codes) << s.status;
    EXPECT_EQ(ProfileStatusFile::lastBackupStatus("alice"), std::string("1700000000_") + s.status);
  }
  ASSERT_TRUE(ProfileStatusFile::writeAlert("alice", 202, false).isOk());
  EXPECT_TRUE(ProfileStatusFile::alertCodes("alice").empty());
}

TEST_F(ProfileStatusFileTest, RemovingBackupAlertsMakesNoRecordAndRemoveTakesItAway) {
  ASSERT_TRUE(ProfileStatusFile::removeAllAlertsCodesOnBackupSuccess("bob").isOk());
  EXPECT_FALSE(ProfileStatusFile::exists("bob"));
  EXPECT_EQ(ProfileStatusFile::lastBackupStatus("bob"), std::nullopt);
  ASSERT_TRUE(ProfileStatusFile::writeBackupAlert("bob", 104).isOk());
  EXPECT_EQ(ProfileStatusFile::alertCodes("bob"), std::vector<int>{104});
  ASSERT_TRUE(ProfileStatusFile::removeAllAlertsCodesOnBackupSuccess("bob").isOk());
  EXPECT_TRUE(ProfileStatusFile::exists("bob"));
  EXPECT_TRUE(ProfileStatusFile::alertCodes("bob").empty());
  ASSERT_TRUE(ProfileStatusFile::remove("bob").isOk());
  EXPECT_FALSE(ProfileStatusFile::exists("bob"));
  EXPECT_TRUE(ProfileStatusFile::remove("bob").isOk()) << "a missing record is no failure";
}

// Two unlocked writers read the same record and the later rename drops the
// other's code; under the one lock every code registered is there.
TEST_F(ProfileStatusFileTest, WritersAtOnceLoseNoAlertCodes) {
  constexpr int kPerWriter = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (w == 2) (void)ProfileStatusFile::recordBackupStatus("alice", "1", "1_failed", 100 + i);
        else (void)ProfileStatusFile::writeAlert("alice", 1000 * (w + 1) + i, true);
      }
    });
  for (auto& t : writers) t.join();
  const auto codes = ProfileStatusFile::alertCodes("alice");
  int registered = 0;
  for (int c : codes) registered += c >= 1000 ? 1 : 0;
  EXPECT_EQ(registered, 2 * kPerWriter);
  EXPECT_EQ(ProfileStatusFile::lastBackupStatus("alice"), "1_1_failed");
}

}  // namespace
}  // namespace tarsel::test
