// The daemon's run-wide facts: the one-shot stop reasons are used once, and a
// new run clears the reasons a previous one left.
#include "daemon/core/DaemonRunState.h"

#include <gtest/gtest.h>

namespace tarsel::test {
namespace {

// The two cases show that a backup-set change raises its own flag either way, while the exclusion
// flag follows the argument.
TEST(DaemonRunState, BackupSetChangeSetsTheExclusionReasonOnlyWhenTheRulesChanged) {
  struct Case {
    bool excludeRules;
    bool expectExclude;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    // A fresh state for each case, since a flag raised by one would still be up in the next.
    DaemonRunState state;
    state.noteBackupSetChanged(c.excludeRules);
    EXPECT_TRUE(state.backupSetModified());
    EXPECT_EQ(state.excludeSettingsModified(), c.expectExclude) << c.excludeRules;
  }
}

TEST(DaemonRunState, TakingAReasonClearsItSoASecondReaderSeesNone) {
  DaemonRunState state;
  state.noteBackupSetChanged(true);
  state.setVerifyNowPressed(true);
  // The first take returns true and lowers the flag in the same call, so the second take gets
  // false.
  EXPECT_TRUE(state.takeBackupSetModified());
  EXPECT_FALSE(state.takeBackupSetModified());
  EXPECT_TRUE(state.takeExcludeSettingsModified());
  EXPECT_FALSE(state.excludeSettingsModified());
  EXPECT_TRUE(state.takeVerifyNowPressed());
  EXPECT_FALSE(state.verifyNowPressed());
}

TEST(DaemonRunState, ANewRunClearsThePendingRestartTheVerificationAndTheLostDisk) {
  DaemonRunState state;
  state.setBackupAboutToRestart(true);
  state.setVerifyNowPressed(true);
  state.setDiskEjectedDuringBackup(true);
  // Passing false raises the backup-set flag alone, the one that must outlive the clear below.
  state.noteBackupSetChanged(false);
  state.clearJobStopReasons();
  EXPECT_FALSE(state.backupAboutToRestart());
  EXPECT_FALSE(state.verifyNowPressed());
  EXPECT_FALSE(state.diskEjectedDuringBackup());
  EXPECT_TRUE(state.backupSetModified()) << "the backup-set change is cleared by the backup that uses it";
}

}  // namespace
}  // namespace tarsel::test
