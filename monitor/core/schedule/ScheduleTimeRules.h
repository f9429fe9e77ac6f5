#pragma once
// ScheduleTimeRules: when a job of the schedule window runs next. The start
// time written into a job when it is created or edited, an evening start time
// recommended for new jobs, the next job of an account and of the machine for
// the status menu, and the merging of repeated Immediate jobs of one account.
//
// Every rule reads "now" from the Clock at the moment of each comparison and
// works in local time (LocalDates): calendar days keep the wall time across
// daylight-saving changes, months are added by the calendar with the day
// clamped. "A full minute in the past" means at least 60 seconds before now.
// Weekday numbers: 0 Sunday .. 6 Saturday; a selected day outside 0..6 never
// matches.
//
// `picker` is the editor's start-time field: its wall time of day (and, for
// the hourly rules, its whole date).
//
// Stateless apart from the clock; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "foundation/schedule/TarselScheduleItem.h"
#include "monitor/core/schedule/LocalDates.h"

namespace tarsel::monitor {

class ScheduleTimeRules {
 public:
  explicit ScheduleTimeRules(const Clock& clock) : clock_(clock) {}

  // Today (or, when already past, tomorrow) at an hour of 18..23 and a minute
  // of 1..59 drawn from a generator seeded with one of 13 values derived from
  // the minutes since 1 January 2000 01:01:01.
  WallTime recommendedCalendarDateForSchedule() const;
  // Today at the picker's time, or tomorrow once now has reached that time
  // plus one minute.
  WallTime nextscheduleDateForDailySchedule(WallTime picker) const;
  // The picker's date, or now plus one hour once now is past it plus a minute.
  WallTime nextscheduleDateForHourlySchedule(WallTime picker) const;
  // The picker's date plus one minute lies after now.
  bool oneMinuteGapWithTheCurrentTime(WallTime picker) const;
  // Today's weekday is one of the job's selected days.
  bool currentDayIndexExsistsInTheSelectedArray(const TarselScheduleItem& item) const;
  // The next selected weekday at the job's own time, searched from the job's
  // time or from today (today skipped when the job's time is over); seven days
  // on when no day matches.
  WallTime nextScheduleDateFromTheSelectedDaysArray(const TarselScheduleItem& item) const;
  // A weekday job at the picker's time: today while today is selected and the
  // picker's time plus a minute is not over, else the next selected day.
  WallTime nextScheduleTransferDate(const TarselScheduleItem& item, WallTime picker) const;
  // The next run by the job's frequency at the job's time of day (monthly:
  // today's day of month plus one calendar month).
  WallTime nextTransferDate(const TarselScheduleItem& item) const;
  // The next selected weekday from today at the job's time, not a full minute
  // in the past; today plus seven days when none matches.
  WallTime nextScheduleDateForSelectedDays(const TarselScheduleItem& item) const;

  // Index of the job of `account` (its user name is "<account>: <console
  // user>") with the earliest time; among equal times the later entry.
  static std::optional<std::size_t> getNextScheduleForUser(const std::vector<TarselScheduleItem>& items,
                                                           const std::string& account,
                                                           const std::string& consoleUser);
  // Index of the first job (not Immediate) nearest to now in whole minutes,
  // an overdue job before a coming one; none when every job is Immediate.
  std::optional<std::size_t> nextScheduledItem(const std::vector<TarselScheduleItem>& items) const;
  // For an Immediate `given`: the Immediate jobs of its account become one,
  // the first of them at the latest of their times, moved to the end. Nothing
  // changes while one of them runs, or when there is none. True when `items`
  // changed.
  static bool mergeImmediateJobs(std::vector<TarselScheduleItem>& items, const TarselScheduleItem& given);

 private:
  WallTime now() const { return clock_.now(); }
  const Clock& clock_;
};

}  // namespace tarsel::monitor
