/*
 * Works out the next content of the failure record from the old one and the outcome of a backup,
 * on a copy that the caller then stores. A stored "ScheduleTime" date splits afterScheduledBackup
 * in two: with it, a later run updates the record; without it, the record is started afresh.
 */
#include "daemon/schedule_logs/scheduler/RepeatedFailureRecord.h"

#include <cmath>

namespace tarsel {

namespace {

Value dateOf(Clock::WallTime t) {
  return Value::dateFromSeconds1970(std::chrono::duration<double>(t.time_since_epoch()).count());
}

}  // namespace

std::optional<Value> RepeatedFailureRecord::withSuccessTime(const std::optional<Value>& record, Clock::WallTime now) {
  if (!record || !record->isDictionary()) return std::nullopt;
  Value next = *record;
  next.set("BackupSuccessTime", dateOf(now));
  return next;
}

std::optional<Value> RepeatedFailureRecord::afterScheduledBackup(const std::optional<Value>& record,
                                                                 std::int32_t status, const std::string& message,
                                                                 std::optional<Clock::WallTime> scheduleTime,
                                                                 const std::string& user, Clock::WallTime now) {
  Value next = record && record->isDictionary() ? *record : Value(Value::Dictionary{});
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (const Value* stored = next.get("ScheduleTime"); stored && stored->isDate()) {
    // Counts full 24-hour spans since the stored time. A run 23 hours later gives 0 and leaves the
    // record alone, whether it failed or not; 25 hours gives 1 and a count of 3 becomes 4. Another
    // user's run changes nothing either.
    const double days = std::floor((nowSeconds - stored->date().secondsSince1970) / 86400.0);
    const std::int64_t count = next.contains("BackuoFailCount") ? next.get("BackuoFailCount")->asInteger() + 1 : 1;
    if (!(days > 0) || next.stringFor("BackupFailUser") != user) return std::nullopt;
    if (status != 0) {
      next.set("BackuoFailCount", Value(count));
      next.set("BackupFailUser", Value(user));
      next.set("BackupFailureMsg", Value(message));
      next.set("IsPopShown", Value(false));
      // Set only if absent, so later failures keep the first times.
      if (!next.contains("PoupNotifyTime")) next.set("PoupNotifyTime", dateOf(now));
      if (!next.contains("BackupFailTime")) next.set("BackupFailTime", dateOf(now));
    } else {
      // The failure count and "ScheduleTime" stay as they are.
      next.set("BackupSuccessTime", dateOf(now));
    }
    return next;
  }
  if (status != 0) {
    next.set("BackuoFailCount", Value(1));
    next.set("BackupFailUser", Value(user));
    next.set("BackupFailureMsg", Value(message));
    if (scheduleTime) {
      next.set("ScheduleTime", dateOf(*scheduleTime));
      next.set("BackupFailTime", dateOf(now));
      next.set("PoupNotifyTime", dateOf(now));
    } else {
      // Without a schedule time, now becomes the start that later runs are measured from.
      next.set("ScheduleTime", dateOf(now));
    }
    next.set("IsPopShown", Value(false));
    return next;
  }
  if (scheduleTime) next.set("ScheduleTime", dateOf(*scheduleTime));
  else next.erase("ScheduleTime");
  next.set("BackupFailUser", Value(user));
  next.erase("BackupFailTime");
  next.erase("PoupNotifyTime");
  next.set("BackupSuccessTime", dateOf(now));
  next.set("IsPopShown", Value(false));
  next.set("BackuoFailCount", Value(0));
  return next;
}

}  // namespace tarsel
