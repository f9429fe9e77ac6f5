/*
 * Calculates schedule times in the local time zone. Days and months are added on the calendar
 * fields and turned back by mktime, so an item keeps its clock time when daylight saving changes;
 * hourly items add real hours. missedScheduleTime picks the rule for an item's frequency and hands
 * most of them to the other functions here.
 */
#include "daemon/schedule_logs/scheduler/ScheduleTimes.h"

#include <time.h>

#include <algorithm>

namespace tarsel::schedule_times {

namespace {

using std::chrono::seconds;

std::tm localParts(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&secs, &parts);
  return parts;
}

WallTime fromLocal(std::tm parts) {
  parts.tm_isdst = -1;  // let the zone decide for the new date
  // mktime also normalises fields out of range, which addDays relies on: 32 January becomes 1
  // February.
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

int daysInMonth(int year, int month0) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month0 == 1 && leap ? 29 : kDays[month0];
}

long wholeMinutes(WallTime from, WallTime to) {
  return static_cast<long>(std::chrono::duration_cast<seconds>(to - from).count() / 60);
}

// Advances `t` by `step` until it is later than `now` (at least once).
template <typename Step>
WallTime advancePast(WallTime t, WallTime now, Step step) {
  long n = 1;
  // Each step counts from the original time, not from the last result, so a monthly item of the
  // 31st gives 28 February and then 31 March again. The loop's cap bounds the work for a very old
  // time.
  WallTime next = step(t, n);
  // Far behind: jump close first, then step.
  while (next <= now && n < (1L << 20)) next = step(t, ++n);
  return next;
}

}  // namespace

WallTime addDays(WallTime t, long days) {
  std::tm p = localParts(t);
  p.tm_mday += static_cast<int>(days);
  return fromLocal(p);
}

WallTime addMonths(WallTime t, long months) {
  std::tm p = localParts(t);
  // Counts months since 1900: 31 January 2024 plus 1 is 124 * 12 + 0 + 1 = 1489, which is year
  // 124, month 1, and the day is cut to 29.
  const long total = p.tm_year * 12L + p.tm_mon + months;
  p.tm_year = static_cast<int>(total / 12);
  p.tm_mon = static_cast<int>(total % 12);
  p.tm_mday = std::min(p.tm_mday, daysInMonth(p.tm_year + 1900, p.tm_mon));
  return fromLocal(p);
}

long wholeDaysBetween(WallTime from, WallTime to) {
  if (to < from) return -wholeDaysBetween(to, from);
  // A local day can last 23 or 25 hours, so the division is only a first guess, lowered by one and
  // then corrected with addDays. For 47 hours across a spring change it starts at 0 and ends at 2.
  long estimate = static_cast<long>(std::chrono::duration_cast<seconds>(to - from).count() / 86400);
  estimate = std::max(0L, estimate - 1);
  while (addDays(from, estimate + 1) <= to) ++estimate;
  while (estimate > 0 && addDays(from, estimate) > to) --estimate;
  return estimate;
}

WallTime todayAtTimeOf(WallTime itemTime, WallTime now) {
  const std::tm item = localParts(itemTime);
  std::tm today = localParts(now);
  today.tm_hour = item.tm_hour;
  today.tm_min = item.tm_min;
  today.tm_sec = item.tm_sec;
  return fromLocal(today);
}

int weekday(WallTime t) { return localParts(t).tm_wday; }

bool isInStartWindow(WallTime scheduleTime, WallTime now) {
  const auto elapsed = std::chrono::duration_cast<seconds>(now - scheduleTime).count();
  // 60 minutes 59 seconds after the time is still inside, 61 minutes is not.
  return elapsed >= 0 && elapsed < 61 * 60;
}

WallTime nextScheduleDateForSelectedDays(const TarselScheduleItem& item, WallTime now) {
  const long days = wholeDaysBetween(item.scheduleTime, now);
  WallTime candidate = days >= 1 ? todayAtTimeOf(item.scheduleTime, now) : addDays(item.scheduleTime, 1);
  const auto& list = item.selectedDaysForSchedule;
  for (int i = 0; i < 7; ++i) {
    if (i > 0) candidate = addDays(candidate, 1);
    const bool listed = std::find(list.begin(), list.end(), weekday(candidate)) != list.end();
    // Part minutes are cut off, so a candidate up to 59 seconds past is still accepted.
    if (listed && wholeMinutes(candidate, now) <= 0) return candidate;
  }
  // Reached when only the first candidate's weekday is listed and its time has passed, giving the
  // same weekday a week later, or when no day matches.
  return addDays(candidate, 1);
}

WallTime setScheduleTimeForItem(const TarselScheduleItem& item, WallTime now) {
  const WallTime t = item.scheduleTime;
  switch (item.frequency) {
    case TarselScheduleItem::Daily:
      return advancePast(t, now, [](WallTime from, long n) { return addDays(from, n); });
    case TarselScheduleItem::SelectedDays:
      return nextScheduleDateForSelectedDays(item, now);
    case TarselScheduleItem::Hourly:
      return advancePast(t, now, [](WallTime from, long n) { return from + std::chrono::hours(n); });
    case TarselScheduleItem::Monthly:
      return advancePast(t, now, [](WallTime from, long n) { return addMonths(from, n); });
    default:
      return t;
  }
}

std::optional<WallTime> missedScheduleTime(const TarselScheduleItem& item, WallTime now) {
  switch (item.frequency) {
    case TarselScheduleItem::Immediate:
      return std::nullopt;
    case TarselScheduleItem::Daily: {
      const WallTime today = todayAtTimeOf(item.scheduleTime, now);
      // A time equal to now is kept.
      return today >= now ? today : addDays(today, 1);
    }
    case TarselScheduleItem::SelectedDays:
      return nextScheduleDateForSelectedDays(item, now);
    case TarselScheduleItem::Hourly:
    case TarselScheduleItem::Monthly:
      return setScheduleTimeForItem(item, now);
    default:
      return item.scheduleTime;
  }
}

}  // namespace tarsel::schedule_times
