/*
 * Checks how the stored record of failing scheduled backups changes with each result, using a
 * fixed time so that ages are exact. A failure creates the record or raises its count, and a
 * success sets the count back to zero. Each call takes the old record and returns the next one, or
 * nothing when no change is due. Only the fields of that result are compared, so no file or daemon
 * is needed.
 */
#include "daemon/schedule_logs/scheduler/RepeatedFailureRecord.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

using namespace std::chrono_literals;

const Clock::WallTime kNow = Clock::WallTime(std::chrono::seconds(1709672823));

Value date(Clock::WallTime t) { return Value::dateFromSeconds1970(std::chrono::duration<double>(t.time_since_epoch()).count()); }

TEST(RepeatedFailureRecord, FirstFailureCreatesTheMissingRecord) {
  const auto made = RepeatedFailureRecord::afterScheduledBackup(std::nullopt, 2, "Backup failed", kNow - 1h, "acct", kNow);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->integerFor("BackuoFailCount"), 1);
  EXPECT_EQ(made->stringFor("BackupFailUser"), "acct");
  EXPECT_EQ(made->stringFor("BackupFailureMsg"), "Backup failed");
  // The schedule time passed in marks the start of the failures, while the failure time is the
  // current time.
  EXPECT_EQ(*made->get("ScheduleTime"), date(kNow - 1h));
  EXPECT_EQ(*made->get("BackupFailTime"), date(kNow));
  EXPECT_FALSE(made->boolFor("IsPopShown", true));
}

TEST(RepeatedFailureRecord, LaterFailuresCountOnlyAfterAWholeDayForTheSameAccount) {
  // The failures began 30 hours ago, more than a day, so the count goes from 1 to 2. The old
  // failure time stays, and the present moment goes into PoupNotifyTime instead.
  Value record = Value::makeDictionary({{"ScheduleTime", date(kNow - 30h)},
                                        {"BackuoFailCount", Value(1)},
                                        {"BackupFailUser", Value("acct")},
                                        {"BackupFailTime", date(kNow - 30h)}});
  const auto next = RepeatedFailureRecord::afterScheduledBackup(record, 2, "again", std::nullopt, "acct", kNow);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->integerFor("BackuoFailCount"), 2);
  EXPECT_EQ(*next->get("ScheduleTime"), date(kNow - 30h));  // the start of the failures stays
  EXPECT_EQ(*next->get("BackupFailTime"), date(kNow - 30h));
  EXPECT_EQ(*next->get("PoupNotifyTime"), date(kNow));

  EXPECT_FALSE(RepeatedFailureRecord::afterScheduledBackup(record, 2, "m", std::nullopt, "other", kNow));
  // Only ScheduleTime moves to 23 hours ago; BackupFailTime is still 30 hours old. The result is
  // empty, so the day is measured from ScheduleTime.
  record.set("ScheduleTime", date(kNow - 23h));
  EXPECT_FALSE(RepeatedFailureRecord::afterScheduledBackup(record, 2, "m", std::nullopt, "acct", kNow));
}

TEST(RepeatedFailureRecord, SuccessResetsARecordWithoutScheduleTime) {
  const Value record = Value::makeDictionary({{"BackuoFailCount", Value(3)}, {"PoupNotifyTime", date(kNow - 1h)}});
  const auto next = RepeatedFailureRecord::afterScheduledBackup(record, 0, "", std::nullopt, "acct", kNow);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->integerFor("BackuoFailCount"), 0);
  EXPECT_FALSE(next->contains("ScheduleTime"));
  EXPECT_FALSE(next->contains("PoupNotifyTime"));
  EXPECT_EQ(*next->get("BackupSuccessTime"), date(kNow));

  // Unlike a first failure, a success time does not create a missing record.
  EXPECT_FALSE(RepeatedFailureRecord::withSuccessTime(std::nullopt, kNow));
  EXPECT_EQ(*RepeatedFailureRecord::withSuccessTime(record, kNow)->get("BackupSuccessTime"), date(kNow));
}

}  // namespace
}  // namespace tarsel
