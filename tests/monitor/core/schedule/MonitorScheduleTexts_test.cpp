// The schedule window's wording of a job, its comparison without the profile
// and the copy it keeps for editing, over the shared schedule item.
#include "monitor/core/schedule/MonitorScheduleTexts.h"

#include <gtest/gtest.h>

#include "tests/monitor/core/schedule/ScheduleFixtures.h"

namespace tarsel::monitor {
namespace {

using test::local;
using test::ScopedTimeZone;
using T = MonitorScheduleTexts;

// The same backupType reads differently by kind: type 2 is a drive backup for kind 0 but "-" for
// kind 1. An unknown type such as 7 gives no text at all for kind 0 and "-" for kind 1, so callers
// must allow for an empty optional.
TEST(MonitorScheduleTexts, BackupTypeByKindAndType) {
  struct Case {
    int scheduleType, backupType;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, 0, "Online Backup"}, {0, 1, "Local Backup"}, {0, 3, "-"},
      {1, 3, "-"},             {1, 2, "-"},            {0, 2, "NetworkAndExternal Drive Backup"},
      {0, 7, std::nullopt},    {1, 7, "-"},            {1, 0, "Online Backup"},
  };
  for (const auto& c : cases) {
    TarselScheduleItem i{Clock::WallTime{}};
    i.scheduleType = c.scheduleType;
    i.backupType = c.backupType;
    EXPECT_EQ(T::backupTypeString(i), c.text) << c.scheduleType << "/" << c.backupType;
  }
}

TEST(MonitorScheduleTexts, FrequencyDaysAndStatus) {
  struct Case {
    int frequency;
    std::vector<std::int64_t> days;
    std::string text;
  };
  // The day list counts only for frequency 5: a daily job with days 1 and 3 still reads "Daily".
  // Days run from 0 for Sunday to 6 for Saturday, so {1, 3, 9} gives "Monday,Wednesday" and drops
  // the 9. No days, or a frequency outside 0 to 5, gives "None".
  const Case cases[] = {
      {0, {}, "Immediate"}, {1, {}, "Hourly"},   {2, {1, 3}, "Daily"},  {3, {}, "Weekdays"},
      {4, {}, "Monthly"},   {5, {1, 3, 9}, "Monday,Wednesday"},        {5, {}, "None"},
      {5, {6, 0}, "Saturday,Sunday"}, {6, {}, "None"}, {-1, {}, "None"},
  };
  for (const auto& c : cases) {
    TarselScheduleItem i{Clock::WallTime{}};
    i.frequency = c.frequency;
    i.selectedDaysForSchedule = c.days;
    EXPECT_EQ(T::frequencyString(i), c.text) << c.frequency;
    EXPECT_EQ(T::scheduledDays(i), c.text) << c.frequency;
  }
  // Status 0 has an empty text, while values on either side of 0 to 3 read "InvalidStatus".
  const std::pair<int, std::string> statuses[] = {
      {0, ""}, {1, "Inprogress"}, {2, "Canceled"}, {3, "Completed"}, {4, "InvalidStatus"}, {-1, "InvalidStatus"}};
  for (const auto& [status, text] : statuses) {
    TarselScheduleItem i{Clock::WallTime{}};
    i.status = status;
    EXPECT_EQ(T::statusString(i), text);
  }
}

TEST(MonitorScheduleTexts, StartTimeOnBothClocks) {
  // Set before the first local(), so that the times are made and printed on the same clock.
  ScopedTimeZone berlin("Europe/Berlin");
  // The 42 seconds are cut off, not rounded: 14:05:42 shows as 14:05.
  TarselScheduleItem i(local(2025, 3, 3, 14, 5, 42));
  EXPECT_EQ(T::scheduleTimeString(i, true), "03/03/2025 14:05");
  EXPECT_EQ(T::scheduleTimeString(i, false), "03/03/2025 02:05 PM");
  // Half past midnight must read 12:30 AM, not 00:30 AM. Berlin leaves summer time on this date,
  // but only later in the night, so 0:30 occurs once.
  i.setScheduleTime(local(2025, 10, 26, 0, 30));
  EXPECT_EQ(T::scheduleTimeString(i, false), "10/26/2025 12:30 AM");
}

// The first argument may lie up to 60 seconds after the second and still be equal; 61 seconds is
// too much. Each case changes one field in a fresh copy, so the result can be put down to that
// field.
TEST(MonitorScheduleTexts, EqualityIsOneSidedAndIgnoresTheProfile) {
  ScopedTimeZone berlin("Europe/Berlin");
  const TarselScheduleItem earlier = test::job("a@x.com: alice", local(2025, 1, 31, 10, 0, 0));
  struct Case {
    const char* what;
    std::function<void(TarselScheduleItem&)> change;
    bool laterEqualsEarlier;
  };
  const Case cases[] = {
      {"60 s later", [](TarselScheduleItem& i) { i.scheduleTime += std::chrono::seconds(60); }, true},
      {"61 s later", [](TarselScheduleItem& i) { i.scheduleTime += std::chrono::seconds(61); }, false},
      {"same time, other profile", [](TarselScheduleItem& i) { i.profileName = "bob"; }, true},
      {"other status", [](TarselScheduleItem& i) { i.status = 1; }, false},
      {"other kind", [](TarselScheduleItem& i) { i.scheduleType = 1; }, false},
      {"other addresses", [](TarselScheduleItem& i) { i.emailids = "x@y.z"; }, false},
      {"other log extract", [](TarselScheduleItem& i) { i.sendLogExtract = true; }, false},
      {"other backup type (not compared)", [](TarselScheduleItem& i) { i.backupType = 1; }, true},
  };
  for (const auto& c : cases) {
    TarselScheduleItem later = earlier;
    c.change(later);
    EXPECT_EQ(T::isEqualToScheduleItem(later, earlier), c.laterEqualsEarlier) << c.what;
  }
  TarselScheduleItem later = earlier;
  later.scheduleTime += std::chrono::seconds(60);
  // The same 60 seconds fail when the arguments are swapped, so the order of the arguments matters
  // to every caller.
  EXPECT_FALSE(T::isEqualToScheduleItem(earlier, later)) << "asked of the earlier one";
}

TEST(MonitorScheduleTexts, CopyForEditingDropsDaysSettingAndNotifyMeKeepsTheRest) {
  TarselScheduleItem i = test::job("a@x.com: alice", std::chrono::system_clock::from_time_t(1735689600),
                                   TarselScheduleItem::SelectedDays);
  i.selectedDaysForSchedule = {1, 3};
  // The values are non-zero so that a reset to 0 in the copy can be seen.
  i.scheduleTimeSettings = 4;
  i.notifyMe = 2;
  i.isBackupNow = true;
  i.scheduleBackupWillRestart = true;
  i.emailids = "a@x.com";
  // A member outside the item's own fields has to survive the copy, otherwise saving an edited job
  // would lose it.
  i.otherMembers.push_back({"retryBudget", ArchiveValue(Value(std::int64_t{3})), true});
  const TarselScheduleItem c = T::copyForEditing(i);
  EXPECT_TRUE(c.selectedDaysForSchedule.empty());
  EXPECT_EQ(c.scheduleTimeSettings, 0);
  EXPECT_EQ(c.notifyMe, 0);
  EXPECT_FALSE(c.isBackupNow);
  // The copy keeps frequency SelectedDays but has lost its days, and an empty day list reads
  // "None".
  EXPECT_EQ(T::frequencyString(c), "None") << "a copied selected-days job has no days";
  EXPECT_TRUE(c.scheduleBackupWillRestart);
  EXPECT_EQ(c.emailids, "a@x.com");
  EXPECT_EQ(c.otherMembers.size(), 1u);
  // The copy is equal although its days, time setting, notifyMe and isBackupNow differ, so
  // equality does not mean that two jobs match in every field.
  EXPECT_TRUE(T::isEqualToScheduleItem(c, i));
}

}  // namespace
}  // namespace tarsel::monitor
