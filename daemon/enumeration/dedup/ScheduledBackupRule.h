#pragma once
// ScheduledBackupRule: whether a scheduled online backup of a profile is about
// to start or runs, from the schedule's entries. The schedule layer reads its
// file into these entries (ScheduleListLookup's reader); the rule itself is a
// pure function.
//
// Threads: the lookup may be called from any thread; the reader must be too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/enumeration/dedup/DedupEnumerationHost.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

struct ScheduledBackupEntry {
  std::string profileName;
  std::string userName;     // the cloud account
  std::int64_t backupType = 0;  // 0: online backup
  Clock::WallTime scheduleTime{};
  std::int64_t status = 0;  // 1: running
};

// YES when an online backup entry of (profile, user) is due in 1 to 15 whole
// minutes from `now`, or runs.
bool isScheduleJobDueOrRunning(const std::vector<ScheduledBackupEntry>& entries, const std::string& profile,
                               const std::string& user, Clock::WallTime now);

class ScheduleListLookup final : public ScheduledBackupLookup {
 public:
  // `read`: the schedule's entries; nullopt when the file cannot be read.
  using Reader = std::function<std::optional<std::vector<ScheduledBackupEntry>>()>;
  ScheduleListLookup(Reader read, Clock& clock) : read_(std::move(read)), clock_(clock) {}
  bool isScheduleJobForTimeInterval(const std::string& profile, const std::string& user) override;

 private:
  Reader read_;
  Clock& clock_;
};

// The backup jobs of the schedule file at `path` as entries; nullopt when the
// file exists and cannot be read (a missing file has no entries).
std::optional<std::vector<ScheduledBackupEntry>> scheduleFileEntries(const std::string& path);
// The backup jobs of every local user's schedule file (UserScheduleFiles).
std::optional<std::vector<ScheduledBackupEntry>> usersScheduleEntries();
// The lookup over every local user's schedule file.
std::shared_ptr<ScheduledBackupLookup> scheduleFileLookup(Clock& clock);

}  // namespace tarsel
