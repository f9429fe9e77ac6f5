/*
 * Pins how the facts of a finished operation become a status, a code and the texts shown to the
 * user. Most cases start from the facts that backup() builds out of a few counts and change one or
 * two fields, so each row isolates the fact that decides it. Further tests cover the reasoning
 * traces, the cancel reasons, the count lines and notes, and the status rule of the daemon's own
 * runner.
 */
#include "daemon/schedule_logs/scheduler/OperationResultRule.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarsel {
namespace {

// Filled by position, so the order of the fields matters: {100, 95, 5, 6} means 100 considered, 95
// transferred, 5 failed and 6 special, with none present and no mismatch.
struct Counts {
  std::uint64_t considered = 0, transferred = 0, failed = 0, special = 0, present = 0;
  bool mismatch = false;
};

// Leaves the thresholds, the error fields and the cancellation fields at their defaults; a test
// that depends on one of them sets it afterwards.
OperationResultFacts backup(Counts c) {
  OperationResultFacts f;
  f.detailName = "Backup";
  f.typeName = "Backup";
  f.locationType = "account";
  f.stats.setFileCountConsideredForEngine(c.considered);
  f.stats.setFileCountSuccessForEngine(c.transferred);
  f.stats.setFileCountFailureForEngine(c.failed);
  f.stats.setFileCountSpecialErrorForEngine(c.special);
  f.stats.setFileCountSyncForEngine(c.present);
  f.stats.setDidFailureCountMismatchOccur(c.mismatch);
  // Both names turn up in the sentence expected for the refused backup-set folders.
  f.applicationExecName = "Tarsel";
  f.daemonExecName = "TarselDaemon";
  return f;
}

struct Case {
  const char* name;
  OperationResultFacts facts;
  const char* status;
  std::int64_t code;
  const char* sentence;
};

TEST(OperationResultRule, DecidesTheResultOfEachCase) {
  // Takes the facts by value, changes the copy and returns it, so no row can affect another.
  auto with = [](OperationResultFacts f, auto change) {
    change(f);
    return f;
  };
  // The first rows sit on the edge of the share rule: 5 failed of 100 is exactly 5 % and still
  // passes, while 6 of 100 does not, and the special count has its own limit that behaves the same
  // way. Code 0 goes with both Success and Success*, 1 with Failure and 2 with Cancelled. A
  // stopped run is not always Cancelled: cancellation type 8 turns status 3 into a Failure. An
  // error with current state 3 fails even when all 10 files were transferred.
  const Case cases[] = {
      {"five percent failed is mostly success", backup({100, 95, 5}), "Success*", 0,
       "Backup operation completed successfully*."},
      {"six percent failed fails", backup({100, 94, 6}), "Failure", 1, "Backup operation failed."},
      {"special share above its threshold fails", backup({100, 95, 5, 6}), "Failure", 1, "Backup operation failed."},
      {"special share within both thresholds", backup({100, 95, 5, 5}), "Success*", 0,
       "Backup operation completed successfully*."},
      {"threshold 0 fails every failed file",
       with(backup({100, 99, 1}), [](auto& f) { f.failureThreshold = 0; }), "Failure", 1,
       "Backup operation failed."},
      {"within the share but a count mismatch", backup({100, 95, 5, 0, 0, true}), "Failure", 1,
       "Backup operation failed."},
      {"a restore with one failed file",
       with(backup({10, 9, 1}), [](auto& f) { f.operationType = 2, f.detailName = "Restore"; }), "Failure", 1,
       "Restore operation failed."},
      {"nothing considered and no error", backup({0, 0, 0}), "Failure", 1,
       "Backup operation failed.\nThere are no files to backup."},
      {"all transferred", backup({10, 10, 0}), "Success", 0, "Backup operation completed successfully."},
      {"all transferred but a mismatch", backup({10, 10, 0, 0, 0, true}), "Failure", 1, "Backup operation failed."},
      {"retried error with failed files is decided by the counts",
       with(backup({10, 9, 1}), [](auto& f) { f.hasError = true, f.errorFailureType = 2; }), "Success", 0,
       "Backup operation completed successfully."},
      {"stopped by the user", with(backup({10, 2, 0}), [](auto& f) { f.status = 3; }), "Cancelled", 2,
       "Backup operation cancelled by the user."},
      {"device deleted", with(backup({10, 2, 0}), [](auto& f) { f.status = 3, f.cancellationType = 8; }), "Failure", 1,
       "Unable to perform the backup operation.\nReason: Device deleted from account"},
      {"cut-off time",
       with(backup({10, 2, 0}), [](auto& f) { f.status = 3, f.cancellationType = 1, f.cutOffTime = "22:00:00"; }),
       "Cancelled", 2,
       "Backup operation cancelled due to cut off time (22:00:00) set by you.\nSome files selected for backup may not "
       "have been backed up."},
      {"stopped on an error", with(backup({10, 10, 0}), [](auto& f) { f.currentState = 3, f.hasError = true; }),
       "Failure", 1, "Backup operation failed."},
      {"missing backup-set folder",
       with(backup({10, 10, 0}), [](auto& f) { f.extraData["EDMissingBackupsetContent"] = 1; }), "Failure", 1,
       "Backup operation failed.\nReason(s): \nOne or more folder(s) in the backup set are missing. "},
      {"missing folder ignored when the user turned the check off",
       with(backup({10, 10, 0}),
            [](auto& f) { f.extraData["EDMissingBackupsetContent"] = 1, f.notifySpecialFailureState = false; }),
       "Success", 0, "Backup operation completed successfully."},
      {"refused backup-set folders",
       with(backup({10, 10, 0}), [](auto& f) { f.extraData["EDPermissionDeniedBackupsetFolders"] = 1; }), "Failure",
       1,
       "Backup operation failed. Reason: Missing permission for one or more files / folders in the backup set "
       "content. To enable access, add Tarsel and TarselDaemon under Full Disk Access in Security and Privacy pane "
       "from System Preferences."},
  };
  for (const auto& c : cases) {
    // The row's name is added to each failure message, and EXPECT lets the remaining rows run
    // after one fails.
    SCOPED_TRACE(c.name);
    const OperationResult r = decideOperationResult(c.facts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.statusCode, c.code);
    EXPECT_EQ(r.finalStatusStr, c.sentence);
  }
}

TEST(OperationResultRule, ShareRuleTracesItsReasoning) {
  // The 5 failed files are within the limit of 5 and only the 6 special ones exceed theirs, yet
  // that alone rules out Success*.
  const OperationResult r = decideOperationResult(backup({100, 95, 5, 6}));
  ASSERT_FALSE(r.traces.empty());
  EXPECT_EQ(r.traces.front(),
            "Operation Failed With failurenotification percentage 5 failed files count 5 | \"no such file directory\" "
            "filefailurenotification percentage 5 failed files count with specific error 6 | Total count 100");
  // Only the first trace has a fixed position; this one may stand anywhere in the list.
  EXPECT_NE(std::find(r.traces.begin(), r.traces.end(),
                      "Not Considering Overall success* as shouldConsiderSuccessStarForNormalFailure = NO "
                      "shouldConsiderSuccessStarForSpecialFailure = NO"),
            r.traces.end());
}

TEST(OperationResultRule, CancelReasons) {
  // The same first argument gives different reasons depending on the second, as this pair shows.
  EXPECT_EQ(reasonForCancel(6, 2, ""), "as interactive/scheduled backup is initiated");
  EXPECT_EQ(reasonForCancel(6, 0, ""), "by the user");
  EXPECT_EQ(reasonForCancel(9, 0, ""), "as user modified CPU optimization settings");
  // Values without a reason of their own give an empty text.
  EXPECT_EQ(reasonForCancel(7, 0, ""), "");
  EXPECT_EQ(reasonForCancel(12, 0, ""), "");
}

TEST(OperationResultRule, CountLinesNotesAndErrorText) {
  // The counts add up, 90 transferred, 5 failed and 5 already present making 100, and the mismatch
  // flag is set separately to bring out its note.
  OperationResultFacts f = backup({100, 90, 5, 0, 5, true});
  f.extraData["EDExcludeDuringEnumeration"] = 1;
  f.applicationName = "Tarsel";
  f.hasError = true;
  f.currentState = 3;
  f.errorDescription = "Network down";
  OperationResult r;
  // The status is set by hand because operationResultTexts takes the result as input; it is what
  // calls for the closing Success* note.
  r.status = "Success*";
  const OperationResultTexts t = operationResultTexts(f, r);
  EXPECT_EQ(t.fileCountInfoStr,
            "\nFiles considered for backup: 100\nFiles already present* in your account: 5\nFiles backed up now: 90  "
            "Size: 0 bytes\nFiles failed to backup: 5");
  // The mismatch note comes first, the Success* note last.
  EXPECT_EQ(t.opExtraData.rfind("Some files / folders could not be backed up due to an unexpected error.\n\n", 0), 0u);
  // Only fragments are looked for here, so the wording around them and the order of the middle
  // notes stay open.
  EXPECT_NE(t.opExtraData.find("\"Exclude Files / Folders from backup\" section of Settings tab in Tarsel application."),
            std::string::npos);
  EXPECT_NE(t.opExtraData.find("These files will be included in the 'Files already present' count."),
            std::string::npos);
  EXPECT_TRUE(t.opExtraData.ends_with(
      "\n\nNOTE: Success* denotes 'mostly success' or 'majority of files are successfully backed up'."));
  // The error description follows the general sentence on a line of its own.
  EXPECT_EQ(t.errorStr, "Unable to perform the backup operation.\nNetwork down");

  // With no failed file the line about failures is left out, and without notes or an error the
  // other two texts stay empty.
  OperationResultFacts restore = backup({3, 3, 0, 0, 1});
  restore.operationType = 2;
  restore.typeName = "Restore";
  restore.locationType = "restore location";
  // Sizes are shown in decimal units: 2048 / 1000 = 2.048, rounded to 2.05 KB.
  restore.stats.setTotalBackedUpFileSizeForEngine(2048);
  const OperationResultTexts rt = operationResultTexts(restore, OperationResult{});
  EXPECT_EQ(rt.fileCountInfoStr,
            "\nFiles considered for restore: 3\nFiles already present in your restore location: 1\nFiles restored now: "
            "3  Size: 2.05 KB");
  EXPECT_EQ(rt.opExtraData, "");
  EXPECT_EQ(rt.errorStr, "");
}

// The status of a finished run of the daemon's own runner.
TEST(OperationResultRule, FindOperationStatusWeighsFailedFilesAndTheConnection) {
  // Hides the outer Case inside this test, since the runner's rule works on plain numbers instead
  // of OperationResultFacts.
  struct Case {
    bool connection;
    std::int64_t failed, succeeded, threshold;
    std::int32_t status;
  };
  // The share is taken of failed plus succeeded files: 5 of 5 + 95 is 5 % and gives 1, 6 of 6 + 94
  // is 6 % and gives 2. The connection matters only when no file failed, where it turns 0 into 2.
  const Case cases[] = {
      {false, 0, 10, 5, 0},   // nothing failed
      {true, 0, 10, 5, 2},    // the connection failed and no file did
      {false, 5, 95, 5, 1},   // 5 % at the default limit: success with exceptions
      {false, 6, 94, 5, 2},   // above it
      {true, 1, 99, 5, 1},    // failed files decide even after a lost connection
      {false, 1, 0, 5, 2},    // every file failed
      {false, 10, 90, 10, 1}, // the account's own limit
      {false, 1, 99, 0, 2},   // a limit of 0 lets no failure pass
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindOperationStatus(c.connection, c.failed, c.succeeded, c.threshold), c.status)
        << c.connection << " " << c.failed << "/" << c.succeeded << " limit " << c.threshold;
  EXPECT_EQ(FindOperationStatus(false, 6, 94), 2);  // the default limit is 5
}

}  // namespace
}  // namespace tarsel
