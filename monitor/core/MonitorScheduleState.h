#pragma once
// MonitorScheduleState: what the monitor needs of the schedule file (key
// "SchedulerSettingsFile", the user's own schedule items, ScheduleFile) to follow
// the running scheduled job: which account it runs for and whether it is a
// restore; and the Backup Now job. The schedule window's own list and store
// are monitor/core/schedule.
//
// A missing or damaged file counts as no schedules. Owned and used on the
// monitor's main thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/runtime/Clock.h"

namespace tarsel::monitor {

class MonitorScheduleState {
 public:
  explicit MonitorScheduleState(std::string scheduleFilePath) : path_(std::move(scheduleFilePath)) {}
  void setPath(std::string scheduleFilePath) { path_ = std::move(scheduleFilePath); }

  // True when some item has status 1 (in progress); the first such item's
  // account (the part of its "username" before ": ") and schedule type
  // become the current ones. With no running item the current account
  // becomes "" (the type stays).
  bool isScheduleBackupInProgress();
  const std::string& currentscheduleuser() const { return user_; }
  // 1 for a restore schedule.
  std::int64_t currentScheduleType() const { return type_; }
  void setCurrentScheduleUser(std::string user) { user_ = std::move(user); }

  // True when the file holds at least one item.
  bool hasAnySchedule() const;
  // Backup Now: appends an immediate online backup of `account` for the
  // profile (frequency 0, waiting, due 45 s after the clock's now), under the
  // file's lock (a bounded wait on `clock`), written atomically (0660, shared
  // with the daemon and the other monitors), with no password. False when the
  // file could not be read or written.
  bool addImmediateJob(const std::string& account, const std::string& profile, Clock& clock);

 private:
  std::string path_;
  std::string user_;
  std::int64_t type_ = 0;
};

}  // namespace tarsel::monitor
