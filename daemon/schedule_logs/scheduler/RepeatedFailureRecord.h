#pragma once
// RepeatedFailureRecord: the record of failed scheduled online backups that
// the repeated-failure alert reads ("BackupFailCountFilePath"): when failures
// began ("ScheduleTime"), how many followed ("BackuoFailCount", spelled so),
// for which account, with which message, and the last success.
//
// The decisions are pure functions over the record's dictionary; the logs
// controller reads and writes the file (atomically).
//
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class RepeatedFailureRecord {
 public:
  // After a successful online backup: "BackupSuccessTime" = now. None when
  // there is no record (nothing to write).
  static std::optional<Value> withSuccessTime(const std::optional<Value>& record, Clock::WallTime now);
  // After a scheduled online backup ended (`status` 0 success, other values
  // failure). A missing record counts as an empty one, so the first failure
  // creates it. None: leave the record as it is.
  static std::optional<Value> afterScheduledBackup(const std::optional<Value>& record, std::int32_t status,
                                                   const std::string& message,
                                                   std::optional<Clock::WallTime> scheduleTime,
                                                   const std::string& user, Clock::WallTime now);
};

}  // namespace tarsel
