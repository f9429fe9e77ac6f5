/*
 * Turns the stored schedule items, notification details and cut-off details of one account and
 * profile into records for the server, and applies a record from the server back onto them. For
 * reading, recordsOf makes one ordered Record per matching item and fallbackRecord stands in when
 * no item carries the schedule name; the result leaves as XML or as dictionaries. For applying,
 * the record's set is chosen and its members are checked first, and only then are the caller's
 * ScheduleFiles changed, so a refused record leaves them as they were. The Applied flags tell the
 * caller which of the three parts were touched.
 */
#include "daemon/remote/settings/ScheduleDocument.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "daemon/remote/console_requests/NextTransferDate.h"
#include "daemon/remote/settings/ScheduleRecordTimes.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/utils/EmailAddress.h"

namespace tarsel::remote::ScheduleDocument {

namespace {

using WallTime = Clock::WallTime;
namespace times = ScheduleRecordTimes;

// The members of one set in the notification and cut-off details.
struct SetKeys {
  // Reads "0" for off; applyNotificationMembers stores it as the number 0 or 1.
  const char* notify;
  const char* addresses;
  // Kept in step with `addresses` on applying: 0 when the address text is empty, else 1.
  const char* emailSwitch;
  // While this is 0 or missing, cutoffText reports no cut-off, whatever time is stored.
  const char* cutoffOn;
  // Must hold a date value; cutoffText treats another type as no cut-off.
  const char* cutoffTime;
};
// The tables are function statics, so the returned reference stays valid for the life of the
// program.
const SetKeys& keysOf(Set set) {
  static const SetKeys kOnline{"notifyMe", "emailIDs", "emailEnableState", "EnableCutoffTimeKey", "CutoffTimeKey"};
  static const SetKeys kLocal{"notifyMeOfLocal", "emailIDsOfLocal", "emailEnableStateOfLocal",
                              "LocalEnableCutoffTimeKey", "LocalCutoffTimeKey"};
  return set == Set::Online ? kOnline : kLocal;
}
// The stored form of the set. recordsOf maps the same two numbers back, so both must change
// together.
std::int32_t backupTypeOf(Set set) { return set == Set::Online ? 0 : 1; }

// A record in the attributes' order; "desknoti" and "misssch" carry the
// suffix "_mac" in the XML form.
using Record = std::vector<std::pair<std::string, Value>>;

// A stored date as a clock time; none for one that is not a finite number of
// seconds within the schedule's range (the file is the user's: turning a huge
// or NaN value into clock ticks would overflow).
std::optional<WallTime> fromDateValue(const Value& v) {
  const double secs = v.date().secondsSince1970;
  // The range check has to come before the cast below, because converting an out-of-range double
  // to integer ticks is undefined.
  if (!std::isfinite(secs) || std::fabs(secs) > TarselScheduleItem::kMaxScheduleSeconds) return std::nullopt;
  return WallTime(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(secs)));
}
Value toDateValue(WallTime t) {
  return Value::dateFromSeconds1970(std::chrono::duration<double>(t.time_since_epoch()).count());
}

// Gives the fallback both when the whole dictionary is absent and when only the key is, so callers
// need not tell a missing file from a missing member.
std::string textOr(const std::optional<Value>& dict, const char* key, const std::string& fallback) {
  const Value* v = dict ? dict->get(key) : nullptr;
  return v ? v->asString(fallback) : fallback;
}

// "3" when the set's notify switch reads "0", else "2".
std::string mailNotification(const std::optional<Value>& details, const SetKeys& keys) {
  // Only a stored "0" gives "3"; a missing file or switch reads as "" here and so gives "2".
  return textOr(details, keys.notify, "") == "0" ? "3" : "2";
}

// Empty text means no cut-off: the switch is off, the time is missing or no date, or the date lies
// outside the range fromDateValue accepts.
std::string cutoffText(const std::optional<Value>& cutoff, const SetKeys& keys) {
  if (!cutoff || cutoff->integerFor(keys.cutoffOn, 0) == 0) return "";
  const Value* t = cutoff->get(keys.cutoffTime);
  if (!t || !t->isDate()) return "";
  const auto at = fromDateValue(*t);
  return at ? times::write(*at, "hh:mm:ss a") : "";
}

// Stored weekdays count from 0 and the record's digits from 1, so {1, 3} becomes "24". Stored days
// win over the frequency: "Immediate" and "1234567" appear only for an item whose day list is
// empty.
std::string daysText(const TarselScheduleItem& item) {
  if (!item.selectedDaysForSchedule.empty()) {
    std::string out;
    for (std::int64_t d : item.selectedDaysForSchedule) out += std::to_string(d + 1);
    return out;
  }
  if (item.frequency == TarselScheduleItem::Immediate) return "Immediate";
  if (item.frequency == TarselScheduleItem::Daily) return "1234567";
  return "";
}

Record recordOfItem(const TarselScheduleItem& item, Set set, const ScheduleFiles& files,
                    const ScheduleAccount& account) {
  const SetKeys& keys = keysOf(set);
  std::string next = times::scheduleTimeText(item.scheduleTime);
  // Only the online set's time is recast, and only when its text reads in the zoned pattern.
  // Otherwise the text from scheduleTimeText goes out unchanged, as it does for the local set.
  if (set == Set::Online && times::read(next, "yyyy-MM-dd HH:mm:ss ZZZ"))
    if (auto wall = times::dateIgnoringTimeZone(next)) next = times::write(*wall, "MM-dd-yyyy HH:mm:ss");
  // Needs the switch to be exactly 1. fallbackRecord is looser: there the addresses show unless
  // the switch reads "0", so a missing switch hides them here but not there.
  const std::string email =
      files.notification && files.notification->integerFor(keys.emailSwitch, 0) == 1
          ? files.notification->stringFor(keys.addresses)
          : "";
  // The order of this list is the order of the XML attributes. "nxttrftime" and "schtime" carry
  // the same text.
  return {{"recno", Value(set == Set::Online ? "1" : "2")},
          {"bksetname", Value(set == Set::Online ? onlineSetName(account.profile) : localSetName(account.profile))},
          {"nxttrftime", Value(next)},
          {"schtime", Value(next)},
          {"mailnoti", Value(mailNotification(files.notification, keys))},
          {"email", Value(email)},
          {"uname", Value(account.user)},
          {"freq", Value(daysText(item))},
          {"cutoff", Value(cutoffText(files.cutoff, keys))},
          {"desknoti", Value(textOr(files.notification, "desktopNotfnState", "0"))},
          {"misssch", Value(textOr(files.notification, "startMissedJobState", "0"))}};
}

// The record of a set without a schedule. The online set's switches keep
// the stored values themselves (the dictionary form shows numbers as numbers).
Record fallbackRecord(Set set, const ScheduleFiles& files, const ScheduleAccount& account) {
  const SetKeys& keys = keysOf(set);
  const auto& n = files.notification;
  const std::string email = textOr(n, keys.emailSwitch, "") == "0" ? "" : textOr(n, keys.addresses, "");
  // For the online set a stored number 1 stays the number 1 in the dictionary form, while the
  // local set gets the text "1". A missing member, or one that is neither number nor text, goes
  // through textOr with "0" as the fallback.
  const auto stored = [&](const char* key) {
    const Value* v = n ? n->get(key) : nullptr;
    if (set == Set::Online && v && (v->isNumber() || v->isString())) return *v;
    return Value(textOr(n, key, "0"));
  };
  return {{"recno", Value(set == Set::Online ? "1" : "2")},
          {"bksetname", Value(set == Set::Online ? onlineSetName(account.profile) : localSetName(account.profile))},
          {"nxttrftime", Value("")},
          {"schtime", Value("")},
          {"mailnoti", Value(mailNotification(n, keys))},
          {"email", Value(email)},
          {"uname", Value(account.user)},
          {"freq", Value("")},
          {"cutoff", Value("")},
          {"desknoti", stored("desktopNotfnState")},
          {"misssch", stored("startMissedJobState")}};
}

// The values are escaped because they hold user text such as addresses and account names; the
// member names are constants of this code and go in as they are.
std::string xmlOf(const Record& record) {
  std::string out = "<item";
  for (const auto& [name, value] : record) {
    const bool mac = name == "desknoti" || name == "misssch";
    out += " " + name + (mac ? "_mac" : "") + "=\"" + stringByEncodingXMLEntities(value.asString()) + "\"";
  }
  return out + "/>";
}

// Uses the plain member names, without the "_mac" suffix that xmlOf adds.
Value dictionaryOf(const Record& record) {
  Value out = Value::makeDictionary();
  for (const auto& [name, value] : record) out.set(name, value);
  return out;
}

// `matched` is kept apart from `records` because an item with the schedule name but a backupType
// other than 0 or 1 sets it without adding a record; the builders then give an empty result and no
// fallback.
struct Built {
  bool matched = false;                       // some item carries the schedule name
  std::vector<std::pair<Set, Record>> records;  // in archive order
};

Built recordsOf(const ScheduleFiles& files, const ScheduleAccount& account) {
  Built built;
  const std::string name = scheduleName(account.user, account.profile);
  for (const TarselScheduleItem& item : files.items) {
    if (item.username != name) continue;
    built.matched = true;
    if (item.backupType == 0) built.records.emplace_back(Set::Online, recordOfItem(item, Set::Online, files, account));
    else if (item.backupType == 1) built.records.emplace_back(Set::Local, recordOfItem(item, Set::Local, files, account));
  }
  return built;
}

// Another kind names no set, so without a matching item the builders return "" or an empty array.
std::optional<Set> setOfKind(const std::string& kind) {
  if (kind == "online") return Set::Online;
  if (kind == "local") return Set::Local;
  return std::nullopt;
}

// ---- applying

bool has(const Value& record, const char* key) { return record.get(key) != nullptr; }
// An empty result does not tell an absent member from an empty one; where that matters, as for
// "freq", callers ask has() first.
std::string text(const Value& record, const char* key) { return record.stringFor(key); }
// Either member being non-empty is enough for apply to go on to create or update an item.
bool hasSchedule(const Value& record) { return !text(record, "freq").empty() || !text(record, "nxttrftime").empty(); }

// Day entries that name a weekday (0 Sunday .. 6 Saturday); a digit outside
// "1".."7" names none and is not stored.
std::vector<std::int64_t> weekdaysOnly(const std::vector<std::int64_t>& days) {
  // Order and repeats are kept; frequencyOf removes repeats itself.
  std::vector<std::int64_t> out;
  for (std::int64_t d : days)
    if (d >= 0 && d <= 6) out.push_back(d);
  return out;
}

// "Immediate" only for that text; Daily only when all seven weekdays are
// named (repeats and digits naming no day count for nothing).
std::int32_t frequencyOf(const std::string& freq) {
  if (freq == "Immediate") return TarselScheduleItem::Immediate;
  std::vector<std::int64_t> days = weekdaysOnly(times::daysFromServerText(freq));
  // std::unique drops only neighbouring repeats, so the days must be sorted first.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days.size() == 7 ? TarselScheduleItem::Daily : TarselScheduleItem::SelectedDays;
}

// The times and days a record carries must be read by the readers of an
// update (a new schedule is made, then updated with the same record): a time
// they do not read, or a "freq" naming no weekday, refuses the record before
// anything changes. An empty "nxttrftime" gives no time; an empty "freq"
// deletes, an empty "cutoff" switches the cut-off off.
Status checkTimesAndDays(const Value& record, Set set) {
  // Empty text passes, since it has its own meaning for each member.
  const auto readable = [&](const char* key, times::TimeReader reader) {
    const std::string t = text(record, key);
    return t.empty() || times::readTimeOfDay(t, reader).has_value();
  };
  // The update reader is the one to ask even for a new schedule, because apply runs its update
  // loop over the item that createSchedule has just stored.
  if (!readable("nxttrftime", times::TimeReader::NextRunUpdate))
    return Status::error("scheduler record \"nxttrftime\" is no time it reads", EINVAL);
  if (!readable("cutoff", set == Set::Online ? times::TimeReader::OnlineCutoff : times::TimeReader::LocalCutoff))
    return Status::error("scheduler record \"cutoff\" is no time it reads", EINVAL);
  const std::string freq = text(record, "freq");
  if (!freq.empty() && freq != "Immediate" && weekdaysOnly(times::daysFromServerText(freq)).empty())
    return Status::error("scheduler record \"freq\" names no weekday", EINVAL);
  return Status::ok();
}

// The record's addresses: none (notices by mail off) or a list of e-mail
// addresses, which go into the user's settings and later into the server's
// mail request.
Status checkAddresses(const Value& record) {
  // An absent "email" reads as empty and passes as well.
  const std::string email = text(record, "email");
  if (email.empty() || EmailAddress::parseList(email)) return Status::ok();
  return Status::error("scheduler record \"email\" is no list of e-mail addresses", EINVAL);
}

// The record's notification members into the details; nothing without a file.
bool applyNotificationMembers(const Value& record, Set set, std::optional<Value>& details) {
  if (!details) return false;
  const SetKeys& keys = keysOf(set);
  // Copied so that the return value reports a real change and not merely that members were set.
  const Value before = *details;
  // For "mailnoti", "0" and "3" turn the switch off, which mirrors mailNotification writing "3"
  // for off. For the other members only "0" does. Other text gives 1, so "2" switches notices on.
  const auto zeroOrOne = [](const std::string& t, bool alsoThree) {
    return Value(std::int64_t(t == "0" || (alsoThree && t == "3") ? 0 : 1));
  };
  if (has(record, "mailnoti")) details->set(keys.notify, zeroOrOne(text(record, "mailnoti"), true));
  // "mailnoti" alone also enters here: "email" then reads as "", which empties the address list
  // and sets its switch to 0.
  if (has(record, "email") || has(record, "mailnoti")) {
    const std::string email = text(record, "email");
    details->set(keys.addresses, Value(email));
    details->set(keys.emailSwitch, Value(std::int64_t(email.empty() ? 0 : 1)));
  }
  // The "_mac" name, as used in the XML form, wins when a record carries both names. With neither
  // present the stored value stays.
  for (const auto& [mac, plain, key] : {std::tuple{"misssch_mac", "misssch", "startMissedJobState"},
                                        std::tuple{"desknoti_mac", "desknoti", "desktopNotfnState"}}) {
    const char* from = has(record, mac) ? mac : has(record, plain) ? plain : nullptr;
    if (from) details->set(key, zeroOrOne(text(record, from), false));
  }
  return *details != before;
}

void applyCutoff(const Value& record, Set set, times::TimeReader reader, std::optional<Value>& cutoff, WallTime now) {
  // Creates the details even if the cut-off is only being switched off, so a caller comparing
  // before and after sees a change when there were none.
  if (!cutoff) cutoff = Value::makeDictionary();
  const SetKeys& keys = keysOf(set);
  const std::string t = text(record, "cutoff");
  if (t.empty()) {
    // Only the switch changes; a stored time stays in place beside it.
    cutoff->set(keys.cutoffOn, Value(std::int64_t(0)));
    return;
  }
  const auto at = times::todayAtReadTime(t, reader, now);
  if (!at) return;  // refused before the apply began
  cutoff->set(keys.cutoffTime, toDateValue(*at));
  cutoff->set(keys.cutoffOn, Value(std::int64_t(1)));
}

// Removes the first item named `name` with `backupType`; appends `item` unless none.
void store(std::vector<TarselScheduleItem>& items, const std::string& name, std::int32_t backupType,
           const std::optional<TarselScheduleItem>& item) {
  const auto same = std::find_if(items.begin(), items.end(), [&](const TarselScheduleItem& i) {
    return i.username == name && i.backupType == backupType;
  });
  // Replacing is erase plus append, so an updated item moves to the end of the list.
  if (same != items.end()) items.erase(same);
  if (item) items.push_back(*item);
}

// Builds and stores the item for a set that has none. apply then runs its update loop with the
// same record, so this must store the item before apply takes its snapshot.
void createSchedule(const Value& record, Set set, ScheduleFiles& files, const ScheduleAccount& account, WallTime now,
                    Applied& applied) {
  TarselScheduleItem item(now);
  // Takes the part of the account name before the first ": ", for example "ann" from "ann:
  // office". `username` below is still built from the whole account name.
  const std::size_t colon = account.user.find(": ");
  item.TarselUserName = colon == std::string::npos ? account.user : account.user.substr(0, colon);
  item.profileName = account.profile;
  item.username = scheduleName(account.user, account.profile);
  item.password.clear();  // the schedule window stores none either
  item.userAtServer = account.user + "@" + account.vexloServerIP;
  if (account.lastLogin) item.serverName = account.lastLogin->stringFor("serverName");
  item.backupType = backupTypeOf(set);
  item.processReferenceFile = account.home + MVLocalizedString("ApplicationSupportFolderPath") + "/" + account.user +
                              (set == Set::Online ? "/backupReferenceFile.plist" : "/localBackupReferenceFile.plist");
  item.scheduleType = 0;
  if (!account.webServerIP.empty()) item.quotaServerName = account.webServerIP;
  std::vector<std::int64_t> days;
  if (has(record, "freq")) {
    // `days` keeps the list as read and goes to nextTransferDate, while the item stores only the
    // entries that name a weekday.
    days = times::daysFromServerText(text(record, "freq"));
    item.selectedDaysForSchedule = weekdaysOnly(days);
    item.frequency = frequencyOf(text(record, "freq"));
  }
  const auto at = times::todayAtReadTime(text(record, "nxttrftime"), times::TimeReader::NextRunCreate, now);
  // An immediate schedule is due now, whatever time the record gives. Otherwise the time read for
  // today is the starting point from which nextTransferDate finds the run. Without a readable
  // time, "freq" alone counts from now.
  if (at) {
    item.setScheduleTime(text(record, "freq") == "Immediate" ? now
                                                             : nextTransferDate(*at, item.frequency, days, now));
  } else if (has(record, "freq")) {
    item.setScheduleTime(nextTransferDate(now, item.frequency, days, now));
  }
  // Or-ed in because apply sets the same members again in its loop; that second pass finds nothing
  // to change and must not clear the flag.
  applied.notification |= applyNotificationMembers(record, set, files.notification);
  if (has(record, "cutoff")) {
    const std::optional<Value> before = files.cutoff;
    applyCutoff(record, set, times::TimeReader::CreateCutoff, files.cutoff, now);
    applied.cutoff |= files.cutoff != before;
  }
  store(files.items, item.username, item.backupType, item);
  applied.items = true;
}

// Accepts a single record or an array, of which only the first element is used. The result holds
// its own copy of the record, so it does not depend on `content` staying alive.
Result<std::pair<Value, Set>> recordAndSet(const Value& content, const ScheduleAccount& account) {
  const Value* record = &content;
  if (content.isArray()) {
    if (content.size() == 0) return Status::error("scheduler content holds no record", EINVAL);
    record = &content.at(0);
  }
  if (!record->isDictionary()) return Status::error("scheduler record is not a dictionary", EINVAL);
  // A member the record carries must read as text: a null, array or
  // dictionary would read as "" and delete a schedule, switch a notification
  // on or a cut-off off.
  for (const char* key : {"freq", "nxttrftime", "cutoff", "email", "mailnoti", "desknoti", "desknoti_mac", "misssch",
                          "misssch_mac"}) {
    // Absent members pass; only a member that is present with the wrong type refuses the record.
    const Value* member = record->get(key);
    if (member && !member->isString() && !member->isNumber())
      return Status::error(std::string("scheduler record member \"") + key + "\" is no text or number", EINVAL);
  }
  // The set name must match exactly, including the profile, so a record meant for another profile
  // is refused here.
  const std::string setName = text(*record, "bksetname");
  if (setName == onlineSetName(account.profile)) return std::pair{*record, Set::Online};
  if (setName == localSetName(account.profile)) return std::pair{*record, Set::Local};
  // The name itself stays out of the trace: it is the server's text.
  return Status::error("scheduler record names neither set of " + account.profile, EINVAL);
}

}  // namespace

// Written into outgoing records and compared with incoming ones in recordAndSet, so a change here
// affects both directions.
std::string onlineSetName(const std::string& profile) { return "Default BackupSet_" + profile; }
std::string localSetName(const std::string& profile) { return "LocalBackupSet_" + profile; }
// The key that ties an item to an account and profile: it is stored as `username` and compared
// whole, so "ann" with profile "bob" matches only "ann: bob".
std::string scheduleName(const std::string& user, const std::string& profile) { return user + ": " + profile; }

std::string buildXml(const ScheduleFiles& files, const ScheduleAccount& account, const std::string& kind) {
  const Built built = recordsOf(files, account);
  if (!built.matched) {
    const auto set = setOfKind(kind);
    return set ? xmlOf(fallbackRecord(*set, files, account)) : "";
  }
  std::string online, local;
  // A later item of the same set overwrites the earlier one, so at most one element per set goes
  // out, the online one first whatever the archive order. buildRecords differs: it returns every
  // record, in archive order.
  for (const auto& [set, record] : built.records) (set == Set::Online ? online : local) = xmlOf(record);
  return online + local;
}

Value buildRecords(const ScheduleFiles& files, const ScheduleAccount& account, const std::string& kind) {
  Value out = Value::makeArray();
  const Built built = recordsOf(files, account);
  if (!built.matched) {
    if (const auto set = setOfKind(kind)) out.push(dictionaryOf(fallbackRecord(*set, files, account)));
    return out;
  }
  for (const auto& [set, record] : built.records) out.push(dictionaryOf(record));
  return out;
}

// Touches the notification details only; times, days and cut-off in the record are neither checked
// nor applied.
Result<Applied> applyNotifications(const Value& content, ScheduleFiles& files, const ScheduleAccount& account) {
  auto chosen = recordAndSet(content, account);
  if (!chosen) return chosen.status();
  if (Status st = checkAddresses(chosen->first); !st) return st;
  Applied applied;
  applied.notification = applyNotificationMembers(chosen->first, chosen->second, files.notification);
  return applied;
}

// Every check that can refuse the record comes before the first change to `files`. Keep that
// order, since nothing here rolls a partial change back.
Result<Applied> apply(const Value& content, ScheduleFiles& files, const ScheduleAccount& account, WallTime now) {
  auto chosen = recordAndSet(content, account);
  if (!chosen) return chosen.status();
  const Value& record = chosen->first;
  const Set set = chosen->second;
  if (Status st = checkAddresses(record); !st) return st;
  const std::string name = scheduleName(account.user, account.profile);
  const std::int32_t type = backupTypeOf(set);
  Applied applied;

  const bool present = std::any_of(files.items.begin(), files.items.end(), [&](const TarselScheduleItem& i) {
    return i.username == name && i.backupType == type;
  });
  // With no item stored and neither "freq" nor "nxttrftime" filled there is nothing to schedule,
  // so only the notification members are taken and a "cutoff" is ignored.
  if (!present && !hasSchedule(record)) {
    applied.notification = applyNotificationMembers(record, set, files.notification);
    return applied;
  }
  if (Status st = checkTimesAndDays(record, set); !st) return st;
  if (!present) createSchedule(record, set, files, account, now, applied);

  // store() erases from and appends to files.items inside the loop, which would invalidate
  // iterators into it; the loop therefore walks a copy.
  const std::vector<TarselScheduleItem> snapshot = files.items;
  for (TarselScheduleItem item : snapshot) {
    // Items with scheduleType 1 are skipped, although the `present` test above counts them: such
    // an item alone prevents a new one from being created.
    if (item.username != name || item.scheduleType == 1 || item.backupType != type) continue;
    item.scheduleType = 0;
    item.setSSL("YES");
    // Starts from the stored days, so a record that changes only the time still computes the next
    // run for the weekdays already chosen.
    std::vector<std::int64_t> days = item.selectedDaysForSchedule;
    if (has(record, "freq")) {
      days = times::daysFromServerText(text(record, "freq"));
      // "Immediate" names no weekdays; the stored list stays and only the frequency changes.
      if (text(record, "freq") != "Immediate") item.selectedDaysForSchedule = weekdaysOnly(days);
      item.frequency = frequencyOf(text(record, "freq"));
    }
    if (const auto at = times::todayAtReadTime(text(record, "nxttrftime"), times::TimeReader::NextRunUpdate, now)) {
      item.setScheduleTime(text(record, "freq") == "Immediate" ? now
                                                               : nextTransferDate(*at, item.frequency, days, now));
    } else if (has(record, "freq")) {
      // A new "freq" without a time counts from the item's own schedule time, where
      // createSchedule, having none yet, counts from now.
      item.setScheduleTime(nextTransferDate(item.scheduleTime, item.frequency, days, now));
    }
    // Runs once per matching item; from the second on the values are already in place, so the flag
    // has to accumulate.
    applied.notification |= applyNotificationMembers(record, set, files.notification);
    if (has(record, "cutoff")) {
      const std::optional<Value> before = files.cutoff;
      applyCutoff(record, set,
                  set == Set::Online ? times::TimeReader::OnlineCutoff : times::TimeReader::LocalCutoff,
                  files.cutoff, now);
      applied.cutoff |= files.cutoff != before;
    }
    // Only a "freq" that is present and empty deletes. A record without "freq" leaves the item in
    // place with its other members updated.
    const bool remove = has(record, "freq") && text(record, "freq").empty();
    store(files.items, name, type, remove ? std::nullopt : std::optional<TarselScheduleItem>(item));
    applied.items = true;
  }
  return applied;
}

}  // namespace tarsel::remote::ScheduleDocument
