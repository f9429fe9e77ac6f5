/*
 * Works out when a changed schedule runs next by placing the reference's time of day on today's
 * date, or its minute and second in the current hour. A time already past is moved on by one
 * period, while the selected weekdays are searched day by day.
 */
#include "daemon/remote/console_requests/NextTransferDate.h"

#include <time.h>

#include <algorithm>

#include "daemon/schedule_logs/scheduler/ScheduleTimes.h"

namespace tarsel::remote {

namespace {

using WallTime = Clock::WallTime;

// This hour of `now` at the minute and second of `reference`, local time.
WallTime thisHourAt(WallTime reference, WallTime now) {
  const std::time_t refSecs = std::chrono::system_clock::to_time_t(reference);
  const std::time_t nowSecs = std::chrono::system_clock::to_time_t(now);
  std::tm ref{};
  std::tm parts{};
  localtime_r(&refSecs, &ref);
  localtime_r(&nowSecs, &parts);
  // Seconds into the hour, so that a zone change inside the hour moves nothing.
  const long into = parts.tm_min * 60L + parts.tm_sec;
  // With now at 14:50:10 and a reference at minute 20, 3010 seconds are taken off and 1200 added,
  // giving 14:20:00; nextTransferDate then moves it to 15:20:00.
  const long wanted = ref.tm_min * 60L + ref.tm_sec;
  return std::chrono::system_clock::from_time_t(nowSecs - into + wanted);
}

}  // namespace

std::optional<WallTime> nextScheduleDateForSelectedDays(std::optional<WallTime> reference,
                                                        const std::vector<std::int64_t>& days, WallTime now) {
  if (!reference) return std::nullopt;
  WallTime candidate = schedule_times::todayAtTimeOf(*reference, now);
  for (int step = 0; step < 7; ++step) {
    const bool listed = std::find(days.begin(), days.end(), schedule_times::weekday(candidate)) != days.end();
    // Whole minutes from the candidate to now, the remainder dropped.
    const auto minutes = std::chrono::duration_cast<std::chrono::seconds>(now - candidate).count() / 60;
    // The division truncates toward zero: 59 seconds past gives 0 and is still returned, 60
    // seconds gives 1 and moves on.
    if (listed && minutes <= 0) return candidate;
    candidate = schedule_times::addDays(candidate, 1);
  }
  return candidate;
}

WallTime nextTransferDate(WallTime reference, std::int32_t frequency, const std::vector<std::int64_t>& days,
                          WallTime now) {
  const WallTime base = schedule_times::todayAtTimeOf(reference, now);
  switch (frequency) {
    case 1: {
      const WallTime t = thisHourAt(reference, now);
      return t < now ? t + std::chrono::hours(1) : t;
    }
    case 2: return base < now ? schedule_times::addDays(base, 1) : base;
    case 3: return base < now ? schedule_times::addDays(base, 7) : base;
    case 4: return base < now ? schedule_times::addMonths(base, 1) : base;
    // Dereferencing is valid because a reference is always passed here, and none is returned only
    // without one.
    case 5: return *nextScheduleDateForSelectedDays(reference, days, now);
    default: return base;
  }
}

}  // namespace tarsel::remote
