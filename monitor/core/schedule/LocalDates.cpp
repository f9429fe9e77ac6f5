#include "monitor/core/schedule/LocalDates.h"

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace tarsel::monitor {

namespace {

using std::chrono::seconds;

std::tm partsOf(std::time_t t) {
  std::tm p{};
  localtime_r(&t, &p);
  return p;
}

std::int64_t epochSeconds(WallTime t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); }

WallTime fromSeconds(std::int64_t s) { return WallTime(seconds(s)); }

// The wall time as if it were UTC: one number per wall-clock second, with the
// parts rolled over by the calendar.
std::int64_t wallSeconds(const LocalDateParts& p) {
  std::tm t{};
  t.tm_year = p.year - 1900;
  t.tm_mon = p.month - 1;
  t.tm_mday = p.day;
  t.tm_hour = p.hour;
  t.tm_min = p.minute;
  t.tm_sec = p.second;
  return static_cast<std::int64_t>(timegm(&t));
}

long offsetAt(std::int64_t instant) { return partsOf(static_cast<std::time_t>(instant)).tm_gmtoff; }

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

LocalDateParts localDateParts(WallTime t) {
  const std::tm p = partsOf(static_cast<std::time_t>(epochSeconds(t)));
  return {p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec};
}

WallTime makeLocalDate(const LocalDateParts& parts) {
  const std::int64_t wall = wallSeconds(parts);
  // The zone's offsets around that wall time (a day on either side covers
  // every transition that could touch it).
  const long offsets[] = {offsetAt(wall - 86400), offsetAt(wall), offsetAt(wall + 86400)};
  std::int64_t best = 0;
  bool found = false;
  for (long o : offsets) {
    const std::int64_t instant = wall - o;
    if (offsetAt(instant) != o) continue;  // that offset is not in force then
    if (!found || instant < best) best = instant;  // a repeated hour: the first instant
    found = true;
  }
  if (!found) {
    // Skipped by the zone: read the wall time with the offset before the gap
    // (the smaller one), which lands as far after the gap's start as the
    // wall time was.
    const long before = *std::min_element(std::begin(offsets), std::end(offsets));
    best = wall - before;
  }
  return fromSeconds(best);
}

int localWeekday(WallTime t) { return partsOf(static_cast<std::time_t>(epochSeconds(t))).tm_wday; }

WallTime addCalendarDays(WallTime t, long days) {
  LocalDateParts p = localDateParts(t);
  p.day += static_cast<int>(days);
  return makeLocalDate(p);
}

WallTime addCalendarMonths(WallTime t, long months) {
  LocalDateParts p = localDateParts(t);
  const long total = p.year * 12L + (p.month - 1) + months;
  p.year = static_cast<int>(total / 12);
  p.month = static_cast<int>(total % 12) + 1;
  p.day = std::min(p.day, daysInMonth(p.year, p.month));
  return makeLocalDate(p);
}

WallTime todayAtTimeOf(WallTime timeOf, WallTime now) {
  const LocalDateParts time = localDateParts(timeOf);
  LocalDateParts today = localDateParts(now);
  today.hour = time.hour;
  today.minute = time.minute;
  today.second = time.second;
  return makeLocalDate(today);
}

long wholeMinutesBetween(WallTime from, WallTime to) {
  return static_cast<long>(std::chrono::duration_cast<seconds>(to - from).count() / 60);
}

long wholeDaysBetween(WallTime from, WallTime to) {
  if (to < from) return -wholeDaysBetween(to, from);
  // Calendar days: a day is complete when the same wall time is reached again.
  long estimate = std::max(0L, static_cast<long>(std::chrono::duration_cast<seconds>(to - from).count() / 86400) - 1);
  while (addCalendarDays(from, estimate + 1) <= to) ++estimate;
  while (estimate > 0 && addCalendarDays(from, estimate) > to) --estimate;
  return estimate;
}

}  // namespace tarsel::monitor
