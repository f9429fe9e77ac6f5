/*
 * Works out run times by placing a wall time of day on a calendar date and moving that date on
 * when it has passed. The picker rules and the job rules share this step; the weekday rules then
 * walk forward day by day through one common search. Choosing among existing jobs and merging
 * Immediate ones work on a list the caller passes in. The clock can move between two reads within
 * one call.
 */
#include "monitor/core/schedule/ScheduleTimeRules.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace tarsel::monitor {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

WallTime wholeSeconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The picker's wall time of day on today's date, `extraMinutes` later.
WallTime todayAtPicker(WallTime picker, WallTime now, int extraMinutes = 0) {
  const LocalDateParts time = localDateParts(picker);
  LocalDateParts today = localDateParts(now);
  today.hour = time.hour;
  // With a picker time of 18:59 and one extra minute this is minute 60, so makeLocalDate must
  // carry it into the next hour.
  today.minute = time.minute + extraMinutes;
  today.second = time.second;
  return makeLocalDate(today);
}

bool isSelected(const TarselScheduleItem& item, int weekday) {
  const auto& days = item.selectedDaysForSchedule;
  return std::find(days.begin(), days.end(), weekday) != days.end();
}

// Not a full minute in the past: now is less than 60 s after `t`, or before it.
bool notAFullMinutePast(WallTime t, WallTime now) { return wholeMinutesBetween(t, now) <= 0; }

// Seven passes from `start`, a day apart; the first day that is selected and
// not a full minute in the past, else `start` plus seven days.
template <typename Now>
WallTime searchSelectedDays(const TarselScheduleItem& item, WallTime start, Now now) {
  WallTime day = start;
  // Example: only Wednesday is selected, the job's time is 09:00 and now is Wednesday 10:00. The
  // first pass matches the weekday but is 60 minutes past, the next six match nothing, and the
  // seventh step lands on next Wednesday 09:00, the right answer.
  for (int pass = 0; pass < 7; ++pass) {
    for (auto entry : item.selectedDaysForSchedule)
      if (entry == localWeekday(day) && notAFullMinutePast(day, now())) return day;
    day = addCalendarDays(day, 1);
  }
  return day;
}

}  // namespace

WallTime ScheduleTimeRules::recommendedCalendarDateForSchedule() const {
  const WallTime base = makeLocalDate({2000, 1, 1, 1, 1, 1});
  const long m = wholeMinutesBetween(base, now());
  const auto seed = static_cast<std::uint_fast32_t>(std::labs(m) % 13);
  // A generator of our own: the process's shared one stays untouched.
  std::minstd_rand draws(seed);
  int minute = static_cast<int>(draws() % 60);
  if (minute == 0) minute = 10;
  // Seeding again makes the hour search start from the same first draw as the minute. With seed 1
  // the first draw is 48271, giving minute 31; for the hour it gives 7, which is refused, and the
  // second draw, 182605794, gives 18. The result is 18:31.
  draws.seed(seed);
  int hour = -1;
  std::uint_fast32_t r = 0;
  for (int i = 0; i < 1000 && hour < 0; ++i) {
    r = draws();
    if (r % 24 >= 18) hour = static_cast<int>(r % 24);
  }
  if (hour < 0) hour = 18 + static_cast<int>(r % 6);  // bounded: never seen, but never endless
  LocalDateParts today = localDateParts(now());
  today.hour = hour;
  today.minute = minute;
  today.second = 0;
  const WallTime candidate = makeLocalDate(today);
  return candidate >= now() ? candidate : addCalendarDays(candidate, 1);
}

WallTime ScheduleTimeRules::nextscheduleDateForDailySchedule(WallTime picker) const {
  const WallTime limit = todayAtPicker(picker, now(), 1);
  const WallTime today = todayAtPicker(picker, now());
  // For a picker at 18:30:00 the answer is today until 18:30:59 and tomorrow from 18:31:00 on.
  return now() < limit ? today : addCalendarDays(today, 1);
}

WallTime ScheduleTimeRules::nextscheduleDateForHourlySchedule(WallTime picker) const {
  const WallTime n = now();
  // The hour is added to now, not to the picker: a picker at 10:00:00 seen at 10:01:30 gives
  // 11:01:30.
  if (n > picker + minutes(1)) return wholeSeconds(n + hours(1));
  return picker;
}

bool ScheduleTimeRules::oneMinuteGapWithTheCurrentTime(WallTime picker) const { return picker + minutes(1) > now(); }

bool ScheduleTimeRules::currentDayIndexExsistsInTheSelectedArray(const TarselScheduleItem& item) const {
  return isSelected(item, localWeekday(now()));
}

WallTime ScheduleTimeRules::nextScheduleDateFromTheSelectedDaysArray(const TarselScheduleItem& item) const {
  const WallTime t = item.scheduleTime;
  const WallTime c = todayAtTimeOf(t, now());
  // Picks where the search starts. On Wednesday 10:00 a job dated Monday 09:00 starts from
  // Thursday 09:00, as today's 09:00 is over; one dated Monday 12:00 starts from today 12:00. A
  // job dated Friday 12:00 keeps that date, so Wednesday and Thursday are not considered.
  WallTime s = wholeMinutesBetween(c, now()) < 0 ? t : c;
  if (wholeDaysBetween(s, now()) > 0)
    s = todayAtTimeOf(t, now());
  else if (wholeMinutesBetween(s, now()) > 0)
    s = addCalendarDays(s, 1);
  return searchSelectedDays(item, s, [this] { return now(); });
}

WallTime ScheduleTimeRules::nextScheduleTransferDate(const TarselScheduleItem& item, WallTime picker) const {
  const WallTime limit = todayAtPicker(picker, now(), 1);
  if (currentDayIndexExsistsInTheSelectedArray(item) && !(now() > limit)) return todayAtPicker(picker, now());
  // The job's own time decides the day; the picker then supplies only the time of day on it.
  return todayAtPicker(picker, nextScheduleDateFromTheSelectedDaysArray(item));
}

WallTime ScheduleTimeRules::nextTransferDate(const TarselScheduleItem& item) const {
  const WallTime d = todayAtTimeOf(item.scheduleTime, now());
  switch (item.frequency) {
    case TarselScheduleItem::Hourly: {
      const LocalDateParts time = localDateParts(item.scheduleTime);
      LocalDateParts h = localDateParts(now());
      h.minute = time.minute;
      h.second = time.second;
      const WallTime at = makeLocalDate(h);
      // A job at 09:15 seen at 14:20 gives 14:15, which is past, so the answer is 15:15.
      return at < now() ? at + hours(1) : at;
    }
    case TarselScheduleItem::Daily: return d < now() ? addCalendarDays(d, 1) : d;
    case TarselScheduleItem::OldWeekly: return d < now() ? addCalendarDays(d, 7) : d;
    case TarselScheduleItem::Monthly: return d < now() ? addCalendarMonths(d, 1) : d;
    case TarselScheduleItem::SelectedDays: return nextScheduleDateForSelectedDays(item);
    default: return d;
  }
}

WallTime ScheduleTimeRules::nextScheduleDateForSelectedDays(const TarselScheduleItem& item) const {
  return searchSelectedDays(item, todayAtTimeOf(item.scheduleTime, now()), [this] { return now(); });
}

std::optional<std::size_t> ScheduleTimeRules::getNextScheduleForUser(const std::vector<TarselScheduleItem>& items,
                                                                     const std::string& account,
                                                                     const std::string& consoleUser) {
  const std::string name = account + ": " + consoleUser;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].username != name) continue;
    // The best so far stays only while it is earlier: equal times go to the later entry.
    if (!best || !(items[*best].scheduleTime < items[i].scheduleTime)) best = i;
  }
  return best;
}

std::optional<std::size_t> ScheduleTimeRules::nextScheduledItem(const std::vector<TarselScheduleItem>& items) const {
  std::optional<long> target;
  for (const auto& item : items) {
    if (item.frequency == TarselScheduleItem::Immediate) continue;
    const long diff = wholeMinutesBetween(now(), item.scheduleTime);
    // The difference is signed and the smallest wins: a job 30 minutes overdue (-30) comes before
    // one 5 minutes overdue (-5), and both before one due in 10.
    if (!target || diff < *target) target = diff;
  }
  if (!target) return std::nullopt;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (wholeMinutesBetween(now(), items[i].scheduleTime) == *target) return i;
  return std::nullopt;
}

bool ScheduleTimeRules::mergeImmediateJobs(std::vector<TarselScheduleItem>& items, const TarselScheduleItem& given) {
  if (given.frequency != TarselScheduleItem::Immediate) return false;
  auto matches = [&](const TarselScheduleItem& i) {
    return i.TarselUserName == given.TarselUserName && i.frequency == TarselScheduleItem::Immediate;
  };
  std::optional<TarselScheduleItem> survivor;
  for (const auto& item : items) {
    if (!matches(item)) continue;
    // Nothing has been erased yet, so leaving here keeps the list as it was.
    if (item.status == TarselScheduleItem::InProgress) return false;
    if (!survivor) survivor = item;
    else if (item.scheduleTime > survivor->scheduleTime) survivor->scheduleTime = item.scheduleTime;
  }
  if (!survivor) return false;
  // The predicate reads the account from given while elements are being moved, so given must not
  // refer to an element of items. The survivor is a copy for the same reason.
  std::erase_if(items, matches);
  items.push_back(std::move(*survivor));
  return true;
}

}  // namespace tarsel::monitor
