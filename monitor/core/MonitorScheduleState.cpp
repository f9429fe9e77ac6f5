/*
 * Each query reads the schedule file afresh; between calls the object keeps only the path and the
 * account and type of the last running job. Adding a job does not use that lenient read: it goes
 * through ScheduleFile's update, which reports an unreadable file as a failure.
 */
#include "monitor/core/MonitorScheduleState.h"

#include "foundation/logging/MVLogger.h"
#include "foundation/schedule/ScheduleFile.h"

namespace tarsel::monitor {

namespace {

std::vector<TarselScheduleItem> readItems(const std::string& path) {
  auto items = ScheduleFile(path).read();
  if (!items) return {};
  return std::move(items).value();
}

}  // namespace

bool MonitorScheduleState::isScheduleBackupInProgress() {
  for (const auto& item : readItems(path_)) {
    if (item.status != TarselScheduleItem::InProgress) continue;
    // "ann: Office" gives "ann"; without the separator find returns npos and substr keeps the
    // whole name.
    user_ = item.username.substr(0, item.username.find(": "));
    type_ = item.scheduleType;
    return true;
  }
  user_.clear();
  return false;
}

bool MonitorScheduleState::hasAnySchedule() const { return !readItems(path_).empty(); }

bool MonitorScheduleState::addImmediateJob(const std::string& account, const std::string& profile,
                                           Clock& clock) {
  // The due time is fixed before the lock is waited for, so a full 5 s wait leaves about 40 of the
  // 45 s.
  TarselScheduleItem job(clock.now() + std::chrono::seconds(45));
  job.frequency = TarselScheduleItem::Immediate;
  job.username = account + ": " + profile;
  job.TarselUserName = account;
  job.profileName = profile;
  // The password stays empty: nothing reads it.
  ScheduleFile file(path_);
  file.setLockWait(clock, std::chrono::seconds(5));
  // A damaged file is not replaced by one holding only the new job (update fails).
  Status s = file.update([&](std::vector<TarselScheduleItem>& items) {
    items.push_back(job);
    return true;
  });
  if (!s) MVLogger::logMonitorTrace("Backup Now: " + s.message());
  return static_cast<bool>(s);
}

}  // namespace tarsel::monitor
