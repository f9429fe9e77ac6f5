// Next run of a schedule a web-console record changed, in a zone with
// daylight-saving time (America/New_York: clocks go forward on 8 March 2026).
// 14 December 2026 is a Monday.
#include "daemon/remote/console_requests/NextTransferDate.h"

#include <gtest/gtest.h>

#include "daemon/remote/settings/ScheduleRecordTimes.h"
#include "tests/support/ScopedTimeZone.h"

namespace tarsel::test {
namespace {

using remote::nextScheduleDateForSelectedDays;
using remote::nextTransferDate;
using WallTime = Clock::WallTime;

// Seconds are written out because two rows of the table differ only below the minute; a format
// ending at minutes would show the same text for a start 30 seconds ago and one a few seconds off
// it.
std::string shown(WallTime t) { return remote::ScheduleRecordTimes::write(t, "yyyy-MM-dd HH:mm:ss"); }

// Each row gives a reference, a frequency, selected days and the present moment, and compares the
// result as text. The moment is an argument, so the outcome does not depend on when the test runs.
TEST(NextTransferDate, NextRunTable) {
  // Set before the localTime calls below, so that the row over the clock change really meets the
  // 23-hour day of 8 March; adding 24 hours to 7 March 08:00 there would give 09:00.
  ScopedTimeZone zone("America/New_York");
  struct Case {
    const char* label;
    WallTime reference;
    // The rows use 0 for immediate, 1 hourly, 2 daily, 3 weekdays, 4 monthly and 5 selected days;
    // 9 is a value outside that range.
    int frequency;
    // Filled only in rows of frequency 5, where 1 is Monday and 3 is Wednesday. An entry of -1
    // names no weekday, so {-1, -1} gives the same date as an empty list.
    std::vector<std::int64_t> days;
    WallTime now;
    const char* expected;
  };
  // Only the time of day counts: the daily row with a present moment in March 2026 still gives 8
  // March, although this reference date lies months later.
  const WallTime at0800 = localTime(2026, 12, 1, 8, 0, 0);
  const Case cases[] = {
      {"daily, passed", at0800, 2, {}, localTime(2026, 12, 14, 9, 0), "2026-12-15 08:00:00"},
      {"daily, ahead", at0800, 2, {}, localTime(2026, 12, 14, 7, 0), "2026-12-14 08:00:00"},
      {"daily, equal to now", at0800, 2, {}, localTime(2026, 12, 14, 8, 0, 0), "2026-12-14 08:00:00"},
      {"daily over the clock change keeps the wall time", at0800, 2, {}, localTime(2026, 3, 7, 9, 0),
       "2026-03-08 08:00:00"},
      {"hourly, passed", localTime(2026, 1, 1, 3, 30), 1, {}, localTime(2026, 12, 14, 10, 45), "2026-12-14 11:30:00"},
      {"hourly, ahead", localTime(2026, 1, 1, 3, 30), 1, {}, localTime(2026, 12, 14, 10, 15), "2026-12-14 10:30:00"},
      {"weekdays, passed: seven days on", at0800, 3, {}, localTime(2026, 12, 14, 9, 0), "2026-12-21 08:00:00"},
      {"monthly, passed", at0800, 4, {}, localTime(2026, 12, 14, 9, 0), "2027-01-14 08:00:00"},
      {"monthly from Jan 31: the month's last day", at0800, 4, {}, localTime(2026, 1, 31, 9, 0),
       "2026-02-28 08:00:00"},
      {"monthly from Jan 31 of a leap year", at0800, 4, {}, localTime(2028, 1, 31, 9, 0), "2028-02-29 08:00:00"},
      {"immediate, passed: today", at0800, 0, {}, localTime(2026, 12, 14, 9, 0), "2026-12-14 08:00:00"},
      {"unknown frequency: today", at0800, 9, {}, localTime(2026, 12, 14, 9, 0), "2026-12-14 08:00:00"},
      {"Monday, time passed: next Monday", localTime(2026, 1, 1, 9, 0), 5, {1}, localTime(2026, 12, 14, 10, 0),
       "2026-12-21 09:00:00"},
      {"Monday, time ahead: today", localTime(2026, 1, 1, 11, 0), 5, {1}, localTime(2026, 12, 14, 10, 0),
       "2026-12-14 11:00:00"},
      {"Monday, 30 seconds ago: today", localTime(2026, 1, 1, 9, 59, 30), 5, {1}, localTime(2026, 12, 14, 10, 0),
       "2026-12-14 09:59:30"},
      {"Monday, 61 seconds ago: next Monday", localTime(2026, 1, 1, 9, 58, 59), 5, {1},
       localTime(2026, 12, 14, 10, 0), "2026-12-21 09:58:59"},
      {"Wednesday from Monday", localTime(2026, 1, 1, 9, 0), 5, {3}, localTime(2026, 12, 14, 10, 0),
       "2026-12-16 09:00:00"},
      {"no weekday digits: a week on", localTime(2026, 1, 1, 11, 0), 5, {-1, -1}, localTime(2026, 12, 14, 10, 0),
       "2026-12-21 11:00:00"},
      {"no days: a week on", localTime(2026, 1, 1, 11, 0), 5, {}, localTime(2026, 12, 14, 10, 0),
       "2026-12-21 11:00:00"},
  };
  // The selected-day rows bracket a short allowance for a start just missed: at 10:00:00 a start
  // of 09:59:30 still counts as today, while 09:58:59 moves to the 21st. The hourly rows keep only
  // the minute of the reference, so 03:30 seen at 10:45 becomes 11:30.
  for (const Case& c : cases)
    EXPECT_EQ(shown(nextTransferDate(c.reference, c.frequency, c.days, c.now)), c.expected) << c.label;
}

// Three days are selected, so the empty result can come only from the absent reference: without it
// there is no time of day to put on a date.
TEST(NextTransferDate, SelectedDaysWithoutAReferenceGiveNone) {
  ScopedTimeZone zone("America/New_York");
  EXPECT_FALSE(nextScheduleDateForSelectedDays(std::nullopt, {0, 1, 2}, localTime(2026, 12, 14, 10, 0)));
}

}  // namespace
}  // namespace tarsel::test
