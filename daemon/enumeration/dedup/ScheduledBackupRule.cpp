/*
 * Answers whether a scheduled online backup of a profile is close or already running. Schedule
 * items, read from one file or from the files of all local users, are reduced to plain entries by
 * backupEntries. ScheduleListLookup calls its reader anew for each question and passes the entries
 * with the current time to isScheduleJobDueOrRunning, so no schedule state is kept between calls.
 */
#include "daemon/enumeration/dedup/ScheduledBackupRule.h"

#include <chrono>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/UserScheduleFiles.h"

namespace tarsel {

bool isScheduleJobDueOrRunning(const std::vector<ScheduledBackupEntry>& entries, const std::string& profile,
                               const std::string& user, Clock::WallTime now) {
  for (const auto& e : entries) {
    if (e.profileName != profile || e.userName != user || e.backupType != 0) continue;
    if (e.status == 1) return true;
    // Whole minutes, cut toward zero: 15 min 59 s counts, 16 min does not.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(e.scheduleTime - now).count();
    // A start 40 seconds away gives 0 minutes and does not count, nor does one already past,
    // unless its status is 1.
    if (minutes >= 1 && minutes <= 15) return true;
  }
  return false;
}

// A lookup without a reader, or whose reader returns nullopt, answers no.
bool ScheduleListLookup::isScheduleJobForTimeInterval(const std::string& profile, const std::string& user) {
  const auto entries = read_ ? read_() : std::nullopt;
  if (!entries) return false;
  return isScheduleJobDueOrRunning(*entries, profile, user, clock_.now());
}

namespace {

std::vector<ScheduledBackupEntry> backupEntries(const std::vector<TarselScheduleItem>& items) {
  std::vector<ScheduledBackupEntry> out;
  for (const auto& item : items) {
    if (item.scheduleType != 0) continue;  // restores
    out.push_back({item.profileName, item.accountName(), item.backupType, item.scheduleTime, item.status});
  }
  return out;
}

}  // namespace

std::optional<std::vector<ScheduledBackupEntry>> scheduleFileEntries(const std::string& path) {
  auto items = ScheduleFile(path).read();
  if (!items) return std::nullopt;
  return backupEntries(*items);
}

std::optional<std::vector<ScheduledBackupEntry>> usersScheduleEntries() {
  return backupEntries(UserScheduleFiles(nullptr).read());
}

std::shared_ptr<ScheduledBackupLookup> scheduleFileLookup(Clock& clock) {
  return std::make_shared<ScheduleListLookup>([] { return usersScheduleEntries(); }, clock);
}

}  // namespace tarsel
