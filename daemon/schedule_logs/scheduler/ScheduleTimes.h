#pragma once
// ScheduleTimes: the time rules of schedule items, pure functions of an item
// and "now" in the local time zone (calendar days keep the time of day across
// daylight-saving changes).
//
//  - isInStartWindow: from the scheduled second to 60 minutes 59 seconds after.
//  - nextScheduleDateForSelectedDays: the weekday search of a frequency-5 item.
//  - setScheduleTimeForItem: the time after a run.
//  - missedScheduleTime: the time of an item whose time passed without a run
//    (none: an Immediate item, which is removed).
// Hourly items advance by whole hours and monthly items by calendar months
// (the day clamped to the month's last), until later than now.
//
// Stateless; any thread.

#include <optional>

#include "foundation/runtime/Clock.h"
#include "foundation/schedule/TarselScheduleItem.h"

namespace tarsel::schedule_times {

using WallTime = Clock::WallTime;

// Whole calendar days from `from` to `to` (negative when `to` is earlier).
long wholeDaysBetween(WallTime from, WallTime to);
// `t` plus `days` calendar days, same local time of day.
WallTime addDays(WallTime t, long days);
// `t` plus `months` calendar months, the day clamped to the month's length.
WallTime addMonths(WallTime t, long months);
// Today's date at the local time of day of `itemTime`.
WallTime todayAtTimeOf(WallTime itemTime, WallTime now);
// 0 Sunday .. 6 Saturday, local time.
int weekday(WallTime t);

bool isInStartWindow(WallTime scheduleTime, WallTime now);
WallTime nextScheduleDateForSelectedDays(const TarselScheduleItem& item, WallTime now);
WallTime setScheduleTimeForItem(const TarselScheduleItem& item, WallTime now);
std::optional<WallTime> missedScheduleTime(const TarselScheduleItem& item, WallTime now);

}  // namespace tarsel::schedule_times
