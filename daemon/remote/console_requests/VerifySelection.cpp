/*
 * Converts the verify schedule between a stored settings entry and its three-field text. textOf is
 * lenient and puts defaults where the entry or its date is missing, while entryFor refuses a text
 * that does not fit the form; differs compares a stored entry with a new one. `now` supplies the
 * day for a parsed time and the default hour and minute.
 */
#include "daemon/remote/console_requests/VerifySelection.h"

#include <cmath>
#include <vector>

#include "daemon/remote/settings/ScheduleRecordTimes.h"
#include "daemon/schedule_logs/scheduler/ScheduleTimes.h"
#include "foundation/schedule/TarselScheduleItem.h"

namespace tarsel::remote::VerifySelection {

namespace {

using WallTime = Clock::WallTime;

// The length is tested before std::stol runs, so the number cannot overflow; a sign, a space or an
// empty field gives none.
std::optional<long> digits(const std::string& text, std::size_t maxLength, long high) {
  if (text.empty() || text.size() > maxLength) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const long n = std::stol(text);
  if (n > high) return std::nullopt;
  return n;
}

std::optional<WallTime> dateOf(const Value* v) {
  if (!v || !v->isDate()) return std::nullopt;
  const double secs = v->date().secondsSince1970;
  // A stored date that no clock time holds is no date (the file is the user's).
  if (!std::isfinite(secs) || std::fabs(secs) > TarselScheduleItem::kMaxScheduleSeconds) return std::nullopt;
  return WallTime(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(secs)));
}

Value dateValue(WallTime t) {
  return Value::dateFromSeconds1970(std::chrono::duration<double>(t.time_since_epoch()).count());
}

}  // namespace

std::string textOf(const Value* entry, WallTime now) {
  if (!entry || !entry->isDictionary()) return "02:" + ScheduleRecordTimes::write(now, "HH:mm");
  std::string interval = entry->stringFor("VerifySelection");
  if (interval.size() == 1) interval = "0" + interval;
  const auto at = dateOf(entry->get("EnumerationTime"));
  return interval + ":" + (at ? ScheduleRecordTimes::write(*at, "HH:mm") : std::string("00:00"));
}

std::optional<Value> entryFor(const std::string& text, WallTime now) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
    fields.push_back(text.substr(start, colon - start));
  // What follows the last colon is a field too, even if empty: "07:22:" makes three fields, and
  // digits then refuses the third.
  fields.push_back(text.substr(start));
  if (fields.size() != 3) return std::nullopt;
  const auto a = digits(fields[0], 4, 9999);
  const auto hh = digits(fields[1], 2, 23);
  const auto mm = digits(fields[2], 2, 59);
  if (!a || !hh || !mm) return std::nullopt;
  const bool hours = fields[0] == "00";
  const auto timeOfDay = ScheduleRecordTimes::read(fields[1] + ":" + fields[2] + ":00", "HH:mm:ss");
  if (!timeOfDay) return std::nullopt;
  // "07:22:15" gives Days, "7" and today at 22:15; "00:06:30" gives Hours, "6" and today at 06:30.
  // std::to_string drops the leading zero that textOf puts back.
  return Value::makeDictionary({{"EnumerationFrequency", Value(hours ? "Hours" : "Days")},
                                {"VerifySelection", Value(std::to_string(hours ? *hh : *a))},
                                {"EnumerationTime", dateValue(schedule_times::todayAtTimeOf(*timeOfDay, now))}});
}

bool differs(const Value* stored, const Value& next) {
  if (!stored || !stored->isDictionary()) return true;
  Value left = *stored;
  Value right = next;
  // entryFor never sets this key, so if it were compared, a stored entry that has it would count
  // as changed each time.
  left.erase("LastEnumeratedTime");
  right.erase("LastEnumeratedTime");
  return left != right;
}

}  // namespace tarsel::remote::VerifySelection
