/*
 * Turns record texts into moments and moments into text by walking a small pattern language. read
 * runs parse, which fills and range-checks a Fields, and then fromFields, which makes the moment;
 * write walks the same tokens the other way. readTimeOfDay picks an ordered list of patterns for
 * its reader, takes the first that reads the text and, for some readers, falls back to
 * colonRepair. todayAtReadTime carries the result over to the day of now. No state is kept between
 * calls, but results depend on the process's time zone.
 */
#include "daemon/remote/settings/ScheduleRecordTimes.h"

#include <time.h>

#include <cctype>
#include <cstdio>

#include "daemon/schedule_logs/scheduler/ScheduleTimes.h"

namespace tarsel::remote::ScheduleRecordTimes {

namespace {

using WallTime = Clock::WallTime;

// The defaults stand in for tokens a pattern lacks: 10:15:00 under HH:mm:ss becomes 2000-01-01
// 10:15:00 local time.
struct Fields {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool twelveHour = false;
  // Empty when the pattern has no "a"; parse then takes a twelve-hour value as AM.
  std::optional<bool> pm;
  // Seconds east of UTC; empty means the fields are local time.
  std::optional<long> offsetSeconds;
};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Reads `minDigits`..`maxDigits` digits at `pos`.
bool readNumber(std::string_view text, std::size_t& pos, int minDigits, int maxDigits, int& out) {
  int n = 0;
  long value = 0;
  while (n < maxDigits && pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  if (n < minDigits) return false;
  out = static_cast<int>(value);
  return true;
}

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must be 1 to 12, as it indexes the table; parse tests it before calling.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<Fields> parse(std::string_view text, std::string_view pattern) {
  Fields f;
  std::size_t pos = 0;
  std::size_t p = 0;
  while (p < pattern.size()) {
    const std::string_view rest = pattern.substr(p);
    bool ok = true;
    if (startsWith(rest, "yyyy")) ok = readNumber(text, pos, 4, 4, f.year), p += 4;
    else if (startsWith(rest, "MM")) ok = readNumber(text, pos, 1, 2, f.month), p += 2;
    else if (startsWith(rest, "dd")) ok = readNumber(text, pos, 1, 2, f.day), p += 2;
    else if (startsWith(rest, "HH")) ok = readNumber(text, pos, 1, 2, f.hour), p += 2;
    else if (startsWith(rest, "hh")) ok = readNumber(text, pos, 1, 2, f.hour), f.twelveHour = true, p += 2;
    else if (startsWith(rest, "mm")) ok = readNumber(text, pos, 1, 2, f.minute), p += 2;
    else if (startsWith(rest, "ss")) ok = readNumber(text, pos, 1, 2, f.second), p += 2;
    else if (startsWith(rest, "ZZZ")) {
      p += 3;
      ok = pos < text.size() && (text[pos] == '+' || text[pos] == '-');
      int hhmm = 0;
      if (ok) {
        const bool negative = text[pos++] == '-';
        // +0530 reads as 530, which splits into 5 hours and 30 minutes, giving 19800 seconds; a
        // minute part of 60 or more is refused.
        ok = readNumber(text, pos, 4, 4, hhmm) && hhmm % 100 < 60 && hhmm / 100 <= 18;
        const long secs = (hhmm / 100) * 3600L + (hhmm % 100) * 60L;
        f.offsetSeconds = negative ? -secs : secs;
      }
    } else if (rest.front() == 'a') {
      p += 1;
      // substr would throw for a pos past the end; that cannot happen, as a step that overruns the
      // text fails and returns below before the next token.
      const std::string_view t = text.substr(pos, 2);
      ok = t.size() == 2 && (t[1] == 'M' || t[1] == 'm');
      if (ok && (t[0] == 'A' || t[0] == 'a')) f.pm = false;
      else if (ok && (t[0] == 'P' || t[0] == 'p')) f.pm = true;
      else ok = false;
      pos += 2;
    } else {
      ok = pos < text.size() && text[pos] == rest.front();
      ++pos;
      ++p;
    }
    if (!ok) return std::nullopt;
  }
  // Left-over text fails the pattern, which lets a caller tell "10:00:00" from "10:00:00 PM" by
  // trying patterns in turn.
  if (pos != text.size()) return std::nullopt;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
  if (f.minute > 59 || f.second > 59) return std::nullopt;
  if (f.twelveHour) {
    if (f.hour < 1 || f.hour > 12) return std::nullopt;
    // 12 counts as 0 before the half day is added: 12 AM gives 0, 12 PM gives 12 and 1 PM gives
    // 13.
    f.hour = f.hour % 12 + (f.pm.value_or(false) ? 12 : 0);
  } else if (f.hour > 23) {
    return std::nullopt;
  }
  return f;
}

WallTime fromFields(const Fields& f) {
  std::tm parts{};
  parts.tm_year = f.year - 1900;
  parts.tm_mon = f.month - 1;
  parts.tm_mday = f.day;
  parts.tm_hour = f.hour;
  parts.tm_min = f.minute;
  parts.tm_sec = f.second;
  // timegm reads the fields as UTC, so the offset is taken off: 10:00:00 +0530 becomes 04:30:00
  // UTC.
  if (f.offsetSeconds) return std::chrono::system_clock::from_time_t(timegm(&parts) - *f.offsetSeconds);
  // -1 has mktime work out itself whether daylight saving applies on that date; the zero set above
  // would claim standard time.
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

// Fills empty parts between colons with 00: "9::5" becomes "9:00:5" and reads as 09:00:05. The
// number of parts is not changed, so "10:30" still fails HH:mm:ss.
std::optional<WallTime> colonRepair(std::string_view text) {
  std::string repaired;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string_view part = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    repaired += part.empty() ? std::string("00") : std::string(part);
    repaired += ':';
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  repaired.pop_back();
  return read(repaired, "HH:mm:ss");
}

// The step "yyyy-MM-dd HH:mm:ss ZZZ" of a reader: when that pattern reads
// the text, the zone-free reading of it (which may give nothing).
std::optional<WallTime> zonedThenZoneFree(std::string_view text) {
  // The offset is checked for form but then dropped: 10:00:00 +0530 yields 10:00:00 local, not the
  // converted moment.
  if (!read(text, "yyyy-MM-dd HH:mm:ss ZZZ")) return std::nullopt;
  return dateIgnoringTimeZone(text);
}

}  // namespace

std::optional<WallTime> read(std::string_view text, std::string_view pattern) {
  const auto fields = parse(text, pattern);
  if (!fields) return std::nullopt;
  return fromFields(*fields);
}

std::string write(WallTime t, std::string_view pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&secs, &parts);
  std::string out;
  char buf[32];
  std::size_t p = 0;
  const auto two = [&](int v) {
    std::snprintf(buf, sizeof buf, "%02d", v);
    out += buf;
  };
  while (p < pattern.size()) {
    const std::string_view rest = pattern.substr(p);
    if (startsWith(rest, "yyyy")) std::snprintf(buf, sizeof buf, "%04d", parts.tm_year + 1900), out += buf, p += 4;
    else if (startsWith(rest, "MM")) two(parts.tm_mon + 1), p += 2;
    else if (startsWith(rest, "dd")) two(parts.tm_mday), p += 2;
    else if (startsWith(rest, "HH")) two(parts.tm_hour), p += 2;
    else if (startsWith(rest, "hh")) two(parts.tm_hour % 12 == 0 ? 12 : parts.tm_hour % 12), p += 2;
    else if (startsWith(rest, "mm")) two(parts.tm_min), p += 2;
    else if (startsWith(rest, "ss")) two(parts.tm_sec), p += 2;
    else if (startsWith(rest, "ZZZ")) {
      const long off = parts.tm_gmtoff;
      // The sign is split off first so that division and remainder work on a positive number:
      // -12600 gives -0330.
      const long a = off < 0 ? -off : off;
      std::snprintf(buf, sizeof buf, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
      out += buf;
      p += 3;
    } else if (rest.front() == 'a') out += parts.tm_hour < 12 ? "AM" : "PM", p += 1;
    else out += rest.front(), p += 1;
  }
  return out;
}

std::string scheduleTimeText(WallTime t) { return write(t, "yyyy-MM-dd HH:mm:ss ZZZ"); }

std::optional<WallTime> dateIgnoringTimeZone(std::string_view text) {
  std::string joined;
  int taken = 0;
  std::size_t start = 0;
  // Empty parts from repeated blanks do not count; with fewer than two parts the read below fails.
  while (taken < 2 && start <= text.size()) {
    const std::size_t blank = text.find(' ', start);
    const std::string_view part = text.substr(start, blank == std::string_view::npos ? blank : blank - start);
    if (!part.empty()) {
      joined += std::string(part) + " ";
      ++taken;
    }
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();  // the trailing blank is accepted
  return read(joined, "yyyy-MM-dd HH:mm:ss");
}

std::optional<WallTime> readTimeOfDay(std::string_view received, TimeReader reader) {
  std::string dashed(received);
  // Next-run texts may carry underscores in the date; 2024_03_01 becomes 2024-03-01 before the
  // patterns are tried.
  if (reader == TimeReader::NextRunUpdate || reader == TimeReader::NextRunCreate)
    for (char& c : dashed)
      if (c == '_') c = '-';
  const std::string_view text = dashed;
  using Step = std::optional<WallTime> (*)(std::string_view);
  static const Step kFull = [](std::string_view t) { return read(t, "yyyy-MM-dd HH:mm:ss"); };
  static const Step kDayFirst = [](std::string_view t) { return read(t, "dd-MM-yyyy HH:mm:ss"); };
  static const Step kMonthFirst = [](std::string_view t) { return read(t, "MM-dd-yyyy HH:mm:ss"); };
  static const Step kTime = [](std::string_view t) { return read(t, "HH:mm:ss"); };
  static const Step kTwelve = [](std::string_view t) { return read(t, "hh:mm:ss a"); };
  static const Step kZoned = [](std::string_view t) { return zonedThenZoneFree(t); };
  std::vector<Step> steps;
  bool repair = true;
  // Order decides ambiguous texts: where both are listed, 03-04-2024 is 3 April because day-first
  // is tried before month-first, while 04-25-2024 fails there, having no month 25, and falls
  // through to month-first.
  switch (reader) {
    case TimeReader::NextRunUpdate: steps = {kFull, kDayFirst, kZoned, kMonthFirst, kTime}; break;
    case TimeReader::NextRunCreate: steps = {kFull, kZoned, kDayFirst, kMonthFirst, kTime}; break;
    case TimeReader::OnlineCutoff: steps = {kTime, kDayFirst, kZoned, kTwelve, kMonthFirst}; break;
    case TimeReader::LocalCutoff: steps = {kTime, kDayFirst, kTwelve}; break;
    // No repair for a new schedule's cut-off: "10::" is refused here but read as 10:00:00 by the
    // LocalCutoff reader.
    case TimeReader::CreateCutoff: steps = {kTime, kDayFirst}, repair = false; break;
  }
  for (Step step : steps)
    if (auto t = step(text)) return t;
  // The colon repair works on the text as received.
  if (repair) return colonRepair(received);
  return std::nullopt;
}

std::optional<WallTime> todayAtReadTime(std::string_view text, TimeReader reader, WallTime now) {
  const auto t = readTimeOfDay(text, reader);
  if (!t) return std::nullopt;
  return schedule_times::todayAtTimeOf(*t, now);
}

std::vector<std::int64_t> daysFromServerText(std::string_view text) {
  std::vector<std::int64_t> days;
  days.reserve(text.size());
  // "17" gives 0 and 6; the character 0 also gives -1, so -1 does not prove a non-digit.
  for (char c : text) days.push_back(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' - 1 : -1);
  return days;
}

}  // namespace tarsel::remote::ScheduleRecordTimes
