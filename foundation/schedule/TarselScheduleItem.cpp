/*
 * Turns a scheduled job into a keyed archive and back, and supplies its comparisons and display
 * texts. encodeWithCoder and initWithCoder mirror each other, member by member, under the same key
 * names. Fields that kKnownMembers does not list travel through otherMembers and are written after
 * the known ones, so a new archived member needs a change in all three places. The constructor,
 * setScheduleTime and the decoder cut the time to whole seconds.
 */
#include "foundation/schedule/TarselScheduleItem.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "foundation/values/ClampedInteger.h"
#include "foundation/values/KeyedArchive.h"

namespace tarsel {

namespace {

// floor goes to the earlier second on both sides of 1970: -1.5 s becomes -2, where a duration_cast
// would give -1.
Clock::WallTime wholeSeconds(Clock::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// localtime_r fills a local struct, so concurrent callers share no result buffer. A text that does
// not fit the 64 bytes makes strftime return 0, which gives an empty string.
std::string formatLocal(Clock::WallTime t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&secs, &parts);
  char out[64];
  const std::size_t n = std::strftime(out, sizeof out, pattern, &parts);
  return std::string(out, n);
}

// A weekday of the list: a number, or a text of digits.
std::optional<std::int64_t> dayNumber(const ArchiveValue& v) {
  if (!v.isScalar()) return std::nullopt;
  const Value& s = v.scalar();
  if (s.isInteger()) return s.integer();
  if (s.isReal() && std::isfinite(s.real())) return clampedInteger<std::int64_t>(s.real());
  // Fewer than 10 digits means at most 999999999, so stoll cannot throw. The digit test also
  // refuses signs and spaces: "03" gives 3, "-1" gives no day.
  if (s.isString() && !s.string().empty() && s.string().size() < 10 &&
      s.string().find_first_not_of("0123456789") == std::string::npos)
    return std::stoll(s.string());
  return std::nullopt;
}

// Must hold exactly the keys that encodeWithCoder writes by name. A key missing here would be read
// into its field and into otherMembers as well, and then be encoded twice; a key that has no field
// would be lost on a rewrite.
constexpr std::string_view kKnownMembers[] = {
    "scheduleType", "backupType", "scheduleTime", "frequency", "status", "modify", "destination", "username",
    "TarselUserName", "profileName", "emailids", "displayDesktopNotification", "shouldStartMissedScheduleBackup",
    "sendEmailNotification", "userAtServer", "serverName", "quotaServerName", "password", "processReferenceFile",
    "isUseSSL", "scheduleTimeSettings", "selectedDaysForSchedule", "sendLogExtract", "notifyOnFailure",
    "isAutoSyncEnabled", "notifyMe", "scheduleBackupWillRestart"};

bool isKnownMember(std::string_view key) {
  return std::find(std::begin(kKnownMembers), std::end(kKnownMembers), key) != std::end(kKnownMembers);
}

}  // namespace

TarselScheduleItem::TarselScheduleItem(Clock::WallTime now) : scheduleTime(wholeSeconds(now)) {}

void TarselScheduleItem::setScheduleTime(Clock::WallTime t) { scheduleTime = wholeSeconds(t); }

// Without ": " find returns npos and substr keeps the whole text, so the default "None" stays
// "None", while "acct: local" gives "acct".
std::string TarselScheduleItem::accountName() const { return TarselUserName.substr(0, TarselUserName.find(": ")); }

void TarselScheduleItem::encodeWithCoder(ArchivedObject& coder) const {
  // A double holds whole seconds exactly up to 2^53, far beyond kMaxScheduleSeconds, so the time
  // comes back unchanged.
  const double secs = std::chrono::duration<double>(scheduleTime.time_since_epoch()).count();
  coder.encodeInteger(scheduleType, "scheduleType");
  coder.encodeInteger(backupType, "backupType");
  coder.encodeObject(Value(Value::Date{secs}), "scheduleTime");
  coder.encodeInteger(frequency, "frequency");
  coder.encodeInteger(status, "status");
  coder.encodeInteger(modify, "modify");
  coder.encodeObject(Value(destination), "destination");
  coder.encodeObject(Value(username), "username");
  coder.encodeObject(Value(TarselUserName), "TarselUserName");
  coder.encodeObject(Value(profileName), "profileName");
  coder.encodeObject(Value(emailids), "emailids");
  coder.encodeBool(displayDesktopNotification, "displayDesktopNotification");
  coder.encodeBool(shouldStartMissedScheduleBackup, "shouldStartMissedScheduleBackup");
  coder.encodeBool(sendEmailNotification, "sendEmailNotification");
  coder.encodeObject(Value(userAtServer), "userAtServer");
  coder.encodeObject(Value(serverName), "serverName");
  coder.encodeObject(Value(quotaServerName), "quotaServerName");
  coder.encodeObject(Value(password), "password");
  coder.encodeObject(Value(processReferenceFile), "processReferenceFile");
  coder.encodeBool(isUseSSL, "isUseSSL");
  coder.encodeInteger(scheduleTimeSettings, "scheduleTimeSettings");
  Value::Array days;
  for (auto d : selectedDaysForSchedule) days.push_back(Value(d));
  coder.encodeObject(Value(std::move(days)), "selectedDaysForSchedule");
  coder.encodeBool(sendLogExtract, "sendLogExtract");
  coder.encodeBool(notifyOnFailure, "notifyOnFailure");
  coder.encodeBool(isAutoSyncEnabled, "isAutoSyncEnabled");
  coder.encodeInteger(notifyMe, "notifyMe");
  coder.encodeBool(scheduleBackupWillRestart, "scheduleBackupWillRestart");
  for (const auto& field : otherMembers) {
    // Only a scalar that was stored inline takes the typed calls below. The same number stored as
    // an object goes through encodeObject, so a rewrite keeps the two forms apart.
    const bool scalar = field.isInline && field.value.isScalar();
    if (scalar && field.value.scalar().isBool()) coder.encodeBool(field.value.scalar().boolean(), field.key);
    else if (scalar && field.value.scalar().isInteger()) coder.encodeInteger(field.value.scalar().integer(), field.key);
    else if (scalar && field.value.scalar().isReal()) coder.encodeDouble(field.value.scalar().real(), field.key);
    else coder.encodeObject(field.value, field.key);
  }
}

Result<TarselScheduleItem> TarselScheduleItem::initWithCoder(const ArchivedObject& coder) {
  // The archived fields are all overwritten below, so the defaults of a new item do not stand in
  // for absent members: an absent frequency reads as 0, which is Immediate, and not as Daily.
  TarselScheduleItem item{Clock::WallTime{}};
  auto i32 = [&](std::string_view key) { return static_cast<std::int32_t>(coder.decodeIntegerForKey(key)); };
  item.scheduleType = i32("scheduleType");
  item.backupType = i32("backupType");
  // An absent time reads as the start of the epoch: long past. A time that is
  // not a finite number of seconds the clock can hold is refused: turning it
  // into clock ticks would overflow.
  const auto date = coder.decodeDateForKey("scheduleTime");
  const double secs = date ? date->secondsSince1970 : 0;
  // isfinite is needed for NaN, which would pass both comparisons. The limit itself is accepted:
  // 9.0e9 seconds are 9.0e18 nanoseconds, below the roughly 9.22e18 that a signed 64-bit count can
  // hold.
  if (!std::isfinite(secs) || secs < -kMaxScheduleSeconds || secs > kMaxScheduleSeconds)
    return tarsel::Status::error("scheduleTime out of range", ERANGE);
  item.scheduleTime = wholeSeconds(Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::duration<double>(secs))));
  item.frequency = i32("frequency");
  item.status = i32("status");
  item.modify = i32("modify");
  item.destination = coder.decodeStringForKey("destination");
  item.username = coder.decodeStringForKey("username");
  item.TarselUserName = coder.decodeStringForKey("TarselUserName");
  item.profileName = coder.decodeStringForKey("profileName");
  item.emailids = coder.decodeStringForKey("emailids");
  item.displayDesktopNotification = coder.decodeBoolForKey("displayDesktopNotification");
  item.shouldStartMissedScheduleBackup = coder.decodeBoolForKey("shouldStartMissedScheduleBackup");
  item.sendEmailNotification = coder.decodeBoolForKey("sendEmailNotification");
  item.userAtServer = coder.decodeStringForKey("userAtServer");
  item.serverName = coder.decodeStringForKey("serverName");
  item.quotaServerName = coder.decodeStringForKey("quotaServerName");
  item.password = coder.decodeStringForKey("password");
  item.processReferenceFile = coder.decodeStringForKey("processReferenceFile");
  item.setSSL(coder.decodeBoolForKey("isUseSSL") ? "YES" : "NO");
  item.scheduleTimeSettings = i32("scheduleTimeSettings");
  item.selectedDaysForSchedule.clear();
  // Entries that are no number are skipped, but numbers are not checked for range: a 9 stays in
  // the list and is written back, and scheduledDays passes over it. A digit text such as "3" is
  // written back as the number 3.
  if (const ArchiveValue* days = coder.decodeObjectForKey("selectedDaysForSchedule"); days && days->isArray())
    for (const auto& d : days->array())
      if (auto n = dayNumber(d)) item.selectedDaysForSchedule.push_back(*n);
  item.sendLogExtract = coder.decodeBoolForKey("sendLogExtract");
  item.notifyOnFailure = coder.decodeBoolForKey("notifyOnFailure");
  item.isAutoSyncEnabled = coder.decodeBoolForKey("isAutoSyncEnabled");
  item.notifyMe = coder.decodeIntegerForKey("notifyMe");
  item.scheduleBackupWillRestart = coder.decodeBoolForKey("scheduleBackupWillRestart");
  // The whole field is kept, not just its value, because encodeWithCoder needs isInline to choose
  // the matching call.
  for (const auto& field : coder.fields())
    if (!isKnownMember(field.key)) item.otherMembers.push_back(field);
  return item;
}

// Differs from the language's own copy, which keeps every field; use that one for an exact
// duplicate. otherMembers come along here too.
TarselScheduleItem TarselScheduleItem::copy() const {
  TarselScheduleItem c = *this;
  c.selectedDaysForSchedule.clear();
  c.scheduleTimeSettings = 0;
  c.isBackupNow = false;
  c.notifyMe = 0;
  return c;
}

bool TarselScheduleItem::isEqualToScheduleItem(const TarselScheduleItem& o) const {
  // The sign matters, so the operands cannot be swapped: an item 30 seconds later than the other
  // matches it, but asked the other way round the difference is -30 and the answer is false.
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(scheduleTime - o.scheduleTime).count();
  return scheduleType == o.scheduleType && after >= 0 && after <= 60 && status == o.status &&
         destination == o.destination && username == o.username && emailids == o.emailids &&
         displayDesktopNotification == o.displayDesktopNotification &&
         shouldStartMissedScheduleBackup == o.shouldStartMissedScheduleBackup &&
         sendEmailNotification == o.sendEmailNotification && sendLogExtract == o.sendLogExtract &&
         notifyOnFailure == o.notifyOnFailure && profileName == o.profileName;
}

bool TarselScheduleItem::hasSameArchivedMembers(const TarselScheduleItem& o) const {
  // Comparing the encoded forms brings in every archived member, otherMembers included, without a
  // second list of fields to maintain. isBackupNow is not encoded and so makes no difference.
  return archiveObject(*this) == archiveObject(o);
}

std::optional<std::string> TarselScheduleItem::scheduleTypeString() const {
  if (scheduleType == 0) return "Backup";
  if (scheduleType == 1) return "Restore";
  return std::nullopt;
}

std::optional<std::string> TarselScheduleItem::backupTypeString() const {
  switch (backupType) {
    case 0: return "Online Backup";
    case 1: return "Local Backup";
    case 2: return "NetworkDrive Backup";
    case 3: return "-";
    default: return std::nullopt;
  }
}

std::string TarselScheduleItem::frequencyString() const {
  switch (frequency) {
    case Immediate: return "Immediate";
    case Hourly: return "Hourly ";
    case Daily: return "Daily";
    case OldWeekly: return "Weekdays";
    case Monthly: return "Monthly";
    // frequencyString and scheduledDays call each other, but the recursion ends at once: this call
    // happens only for SelectedDays, and scheduledDays calls back only for other frequencies. Keep
    // both conditions in step.
    case SelectedDays: return scheduledDays();
    // OneTime has no case of its own and reads as "None", like a number outside the enum.
    default: return "None";
  }
}

std::string TarselScheduleItem::statusString() const {
  switch (status) {
    // Waiting is a valid state with an empty text; a number outside the enum gives "InvalidStatus"
    // instead.
    case Waiting: return "";
    case InProgress: return "In progress";
    case Cancelled: return "Canceled";
    case Completed: return "Completed";
    default: return "InvalidStatus";
  }
}

std::string TarselScheduleItem::scheduledDays() const {
  if (frequency != SelectedDays) return frequencyString();
  if (selectedDaysForSchedule.empty()) return "None";
  static const char* const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  std::string out;
  for (auto d : selectedDaysForSchedule) {
    // Keeps the index inside kNames, as the list may hold any number from the file. {1, 9, 5}
    // gives "Monday,Friday"; a list with only such numbers gives an empty text, not "None". List
    // order and duplicates are kept.
    if (d < 0 || d > 6) continue;
    if (!out.empty()) out += ",";
    out += kNames[d];
  }
  return out;
}

std::string TarselScheduleItem::scheduleTimeString() const { return formatLocal(scheduleTime, "%m/%d/%Y %I:%M %p"); }

std::string TarselScheduleItem::scheduleTimeStringForNextSchedule(bool twentyFourHourClock) const {
  // Five past three in the afternoon reads 15:05 with the 24-hour clock and 03:05 PM otherwise.
  return formatLocal(scheduleTime, twentyFourHourClock ? "%m/%d/%Y %H:%M" : "%m/%d/%Y %I:%M %p");
}

}  // namespace tarsel
