#pragma once
// LocalDates: calendar dates in the machine's local time zone, the one place
// where the schedule window turns date parts into instants.
//
// makeLocalDate: parts out of range roll over into the next unit (minute 60
// is the next hour, day 32 of January is 1 February). A wall time that the
// zone skips (the hour lost when clocks go forward) moves forward by the
// length of the gap; a wall time that occurs twice (the hour repeated when
// clocks go back) is its first instant.
//
// Stateless; any thread (reads the process's time zone, TZ).

#include "foundation/runtime/Clock.h"

namespace tarsel::monitor {

struct LocalDateParts {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

using WallTime = Clock::WallTime;

LocalDateParts localDateParts(WallTime t);
WallTime makeLocalDate(const LocalDateParts& parts);
// 0 Sunday .. 6 Saturday.
int localWeekday(WallTime t);
// `t` plus `days` calendar days, at the same wall time.
WallTime addCalendarDays(WallTime t, long days);
// `t` plus `months` calendar months, the day clamped to the month's length.
WallTime addCalendarMonths(WallTime t, long months);
// Today's date (of `now`) at the wall time of `timeOf`.
WallTime todayAtTimeOf(WallTime timeOf, WallTime now);
// Whole minutes and whole calendar days from `from` to `to`, truncated toward
// zero (negative when `to` is earlier).
long wholeMinutesBetween(WallTime from, WallTime to);
long wholeDaysBetween(WallTime from, WallTime to);

}  // namespace tarsel::monitor
