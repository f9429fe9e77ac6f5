#pragma once
// ScheduleRecordTimes: the date and day texts of scheduler records, as the
// web console sends and expects them.
//
// Patterns (the web console's notation): "yyyy" four digits; "MM", "dd",
// "HH", "hh", "mm", "ss" one or two digits, range-checked (month 1-12, day
// valid for the month, hour 0-23 or 1-12, minute and second 0-59); "a" AM or
// PM; "ZZZ" a sign and four digits. Every other character stands for itself
// and the whole text must be read. A date without a day ("HH:mm:ss") is taken
// on 2000-01-01. Everything is read and written in the local time zone.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Clock.h"

namespace tarsel::remote::ScheduleRecordTimes {

// The moment `text` names under `pattern`; none when the pattern does not
// read the whole text or a value is out of range. With "ZZZ" the offset is
// honoured.
std::optional<Clock::WallTime> read(std::string_view text, std::string_view pattern);
// `t` written with `pattern` (same notation; "ZZZ" the local offset).
std::string write(Clock::WallTime t, std::string_view pattern);

// The schedule item's time as text: "yyyy-MM-dd HH:mm:ss ZZZ".
std::string scheduleTimeText(Clock::WallTime t);

// The first two blank-separated parts of `text`, read with
// "yyyy-MM-dd HH:mm:ss" in the local zone: a zone offset after them is
// ignored, so a time written in another zone keeps its wall-clock digits.
std::optional<Clock::WallTime> dateIgnoringTimeZone(std::string_view text);

// The time-of-day readers of the scheduler record: each tries its patterns in
// order; none reads the text: nothing (the record is refused).
enum class TimeReader {
  NextRunUpdate,    // "nxttrftime" of an update
  NextRunCreate,    // "nxttrftime" of a new schedule
  OnlineCutoff,     // the online set's "cutoff" of an update
  LocalCutoff,      // the local set's "cutoff" of an update
  CreateCutoff,     // "cutoff" of a new schedule
};
std::optional<Clock::WallTime> readTimeOfDay(std::string_view text, TimeReader reader);
// Today (of `now`) at the time of day the reader finds; none when it finds
// none (never a guessed time such as midnight).
std::optional<Clock::WallTime> todayAtReadTime(std::string_view text, TimeReader reader, Clock::WallTime now);

// Day digits: one entry per character, its digit value minus one ("1" Sunday
// 0 .. "7" Saturday 6); a character that is not a digit gives -1.
std::vector<std::int64_t> daysFromServerText(std::string_view text);

}  // namespace tarsel::remote::ScheduleRecordTimes
