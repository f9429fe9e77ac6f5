/*
 * Steps along the local calendar for days but measures plain elapsed time for hours and minutes,
 * and answers false when a calendar time cannot be converted.
 */
#include "daemon/enumeration/steering/VerifySelectionSchedule.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace tarsel {

namespace {

std::time_t wholeSeconds(Clock::WallTime t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::optional<bool> isVerifySelectionDue(const std::string& frequency, std::int64_t count,
                                         Clock::WallTime enumerationTime, Clock::WallTime lastEnumerated,
                                         Clock::WallTime now) {
  const std::time_t last = wholeSeconds(lastEnumerated);
  if (frequency == "Days") {
    std::tm day{};
    std::tm timeOfDay{};
    const std::time_t at = wholeSeconds(enumerationTime);
    if (!localtime_r(&last, &day) || !localtime_r(&at, &timeOfDay)) return false;
    day.tm_hour = timeOfDay.tm_hour;
    day.tm_min = timeOfDay.tm_min;
    day.tm_sec = timeOfDay.tm_sec;
    // -1 makes mktime work out daylight saving for that date, so the time of day stays put across
    // a clock change.
    day.tm_isdst = -1;
    const std::time_t c = std::mktime(&day);
    if (c == static_cast<std::time_t>(-1)) return false;
    // With the schedule at 14:00 and count 1, a last run at 10:00 puts c later the same day, so 0
    // days are added; a last run at 15:00 adds 1. The clamp keeps the cast to int in range.
    const std::int64_t days = std::clamp<std::int64_t>(c > last ? count - 1 : count, -36500, 36500);
    day.tm_mday += static_cast<int>(days);
    day.tm_isdst = -1;
    const std::time_t next = std::mktime(&day);
    if (next == static_cast<std::time_t>(-1)) return false;
    return wholeSeconds(now) >= next;
  }
  std::int64_t unit = 0;
  if (frequency == "Minutes") unit = 60;
  else if (frequency == "Hours") unit = 3600;
  else return std::nullopt;
  // A count of 0 or less is taken as 1, so the division below never divides by zero.
  const double period = static_cast<double>(std::max<std::int64_t>(count, 1)) * static_cast<double>(unit);
  const double elapsed = std::chrono::duration<double>(now - Clock::WallTime(std::chrono::seconds(last))).count();
  return elapsed / period >= 1.0;
}

}  // namespace tarsel
