#include "monitor/core/MonitorScheduleState.h"

#include "foundation/files/AtomicFile.h"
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

}  // namespace tarsel::monitor
