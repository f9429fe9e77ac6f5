#include "daemon/core/MessageTable.h"

#include <array>
#include <utility>

namespace tarsel {

namespace {

struct Entry {
  std::string_view name;
  std::int32_t number;
  bool handled;
};

constexpr std::array kTable{
    Entry{"OpenDesktopNotification", 0, false},
    Entry{"ShowDesktopNotification", 1, false},
    Entry{"SetToolTip", 2, false},
    Entry{"PingMessage", 3, true},
    Entry{"ScheduledBackupStatus", 4, false},
    Entry{"OpenWindowforUpgrade", 5, false},
    Entry{"OpenWindowToViewFile", 6, false},
    Entry{"SetPauseState", 7, false},
    Entry{"SetResumeState", 8, false},
    Entry{"SetPermisson", 9, true},
    Entry{"InProgressLog", 10, false},
    Entry{"BackupRestore", 11, true},
    Entry{"StopLocalBackupAndRestartOnlineBackup", 12, true},
    Entry{"ScThrottlechanged", 13, true},
    Entry{"PingFromMonitor", 14, true},
    Entry{"Logout", 15, true},
    Entry{"RemoteManage", 19, true},
    Entry{"AutoLogin", 20, true},
    Entry{"NormalLogin", 21, true},
    Entry{"FullDiskAccess", 22, true},
    Entry{"LogReports", 23, true},
    Entry{"RegisterAlerts", 24, true},
    Entry{"Enumeration", 25, true},
    Entry{"FileEnumeration", 26, false},
    Entry{"DeleteOperation", 27, true},
    Entry{"DeleteFilesFromDB", 28, true},
    Entry{"ExcludeChanged", 29, true},
    Entry{"EnumerationNow", 30, false},
    Entry{"SaveRootDeviceInfo", 31, true},
    Entry{"ArchiveCleanup", 32, true},
    Entry{"FireBackupTimer", 33, true},
    Entry{"BackupSetChanged", 34, true},
    Entry{"ResetBackupStatus", 35, true},
    Entry{"clientCoreOperation", 37, true},
    Entry{"bandwidthThrottleChanged", 38, true},
    Entry{"CDPTimer", 39, true},
    Entry{"StopSizeCalculation", 40, true},
    Entry{"CalculateSize", 41, true},
    Entry{"RecreateArchiveCleanupDB", 42, true},
    Entry{"LocalReIndexing", 43, true},
    Entry{"StopAllChannel", 44, true},
    Entry{"logoutOnMachineDelete", 45, false},
    Entry{"DeduplicationState", 47, true},
    Entry{"FDAMessage", 48, true},
    Entry{"MachineDelete", 49, true},
    Entry{"StopSync", 50, true},
};

}  // namespace

std::int32_t MessageTable::messageEnum(std::string_view name) {
  for (const auto& e : kTable)
    if (e.name == name) return e.number;
  return 0;
}

std::string_view MessageTable::nameOf(std::int32_t number) {
  for (const auto& e : kTable)
    if (e.number == number) return e.name;
  return {};
}

bool MessageTable::isHandled(std::int32_t number) {
  for (const auto& e : kTable)
    if (e.number == number) return e.handled;
  return false;
}

}  // namespace tarsel
