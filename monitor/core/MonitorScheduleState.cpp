#include "monitor/core/MonitorScheduleState.h"

#include <unistd.h>

#include <cmath>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/FileLock.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/values/KeyedArchive.h"

namespace tarsel::monitor {

bool MonitorScheduleState::isScheduleBackupInProgress() {
  auto bytes = readWholeFile(path_, 16u << 20);
  if (bytes) {
    auto schedules = KeyedArchive::unarchive(*bytes, "Schedules");
    if (schedules && schedules->isArray()) {
      for (const auto& item : schedules->array()) {
        if (!item.isObject() || item.object().decodeIntegerForKey("status") != 1) continue;
        std::string user = item.object().decodeStringForKey("username");
        if (auto at = user.find(": "); at != std::string::npos) user.resize(at);
        user_ = user;
        type_ = item.object().decodeIntegerForKey("scheduleType");
        return true;
      }
    }
  }
  user_.clear();
  return false;
}

bool MonitorScheduleState::hasAnySchedule() const {
  auto bytes = readWholeFile(path_, 16u << 20);
  if (!bytes) return false;
  auto schedules = KeyedArchive::unarchive(*bytes, "Schedules");
  return schedules && schedules->isArray() && !schedules->array().empty();
}

bool MonitorScheduleState::addImmediateJob(const std::string& account, const std::string& profile,
                                           std::chrono::system_clock::time_point now) {
  auto lock = FileLock::lock(path_);
  if (!lock) {
    MVLogger::logMonitorTrace("Backup Now: " + lock.status().message());
    return false;
  }
  ArchiveValue::Array items;
  if (::access(path_.c_str(), F_OK) == 0) {
    auto bytes = readWholeFile(path_, 16u << 20);
    if (!bytes) return false;
    auto schedules = KeyedArchive::unarchive(*bytes, "Schedules");
    // A damaged file is not replaced by one holding only the new job.
    if (!schedules || !schedules->isArray()) return false;
    items = schedules->array();
  }
  const double due = std::chrono::duration<double>(now.time_since_epoch()).count() + 45.0;
  ArchivedObject item("TarselScheduleItem");
  item.encodeInteger(0, "scheduleType");
  item.encodeInteger(0, "backupType");
  item.encodeObject(ArchiveValue(Value(Value::Date{std::floor(due)})), "scheduleTime");
  item.encodeInteger(0, "frequency");
  item.encodeInteger(0, "status");
  item.encodeInteger(0, "modify");
  item.encodeObject(ArchiveValue(Value("My Tarsel")), "destination");
  item.encodeObject(ArchiveValue(Value(account + ": " + profile)), "username");
  item.encodeObject(ArchiveValue(Value(account)), "TarselUserName");
  item.encodeObject(ArchiveValue(Value(profile)), "profileName");
  items.push_back(ArchiveValue(std::move(item)));
  auto data = KeyedArchive::archivedData(ArchiveValue(std::move(items)), "Schedules");
  if (!data) return false;
  if (Status s = writeFileAtomically(path_, *data, 0660); !s) {
    MVLogger::logMonitorTrace("Backup Now: " + s.message());
    return false;
  }
  return true;
}

}  // namespace tarsel::monitor
