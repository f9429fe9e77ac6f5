#include "foundation/protocol/MessageTypes.h"

#include <array>

namespace tarsel::message_types {

namespace {

constexpr bool D = true;   // to the daemon
constexpr bool M = true;   // to a monitor
constexpr bool N = false;  // not to that side

constexpr std::array kTable{
    Entry{"OpenDesktopNotification", 0, D, M},
    Entry{"ShowDesktopNotification", 1, D, M},
    Entry{"SetToolTip", 2, D, M},
    Entry{kPingMessage, 3, D, M},
    Entry{"ScheduledBackupStatus", 4, D, M},
    Entry{"OpenWindowforUpgrade", 5, D, M},
    Entry{"OpenWindowToViewFile", 6, D, M},
    Entry{"SetPauseState", 7, D, M},
    Entry{"SetResumeState", 8, D, M},
    Entry{"SetPermisson", 9, D, M},
    Entry{kInProgressLog, 10, D, M},
    Entry{"BackupRestore", 11, D, N},
    Entry{"StopLocalBackupAndRestartOnlineBackup", 12, D, N},
    Entry{"ScThrottlechanged", 13, D, N},
    Entry{kPingFromMonitor, 14, D, N},
    Entry{"Logout", 15, D, N},
    Entry{"ResetProfileUser", 16, N, M},
    Entry{"RemoteManage", 19, D, M},
    Entry{"AutoLogin", 20, D, N},
    Entry{"NormalLogin", 21, D, N},
    Entry{"FullDiskAccess", 22, D, N},
    Entry{"LogReports", 23, D, N},
    Entry{"RegisterAlerts", 24, D, N},
    Entry{"Enumeration", 25, D, N},
    Entry{"FileEnumeration", 26, D, N},
    Entry{"DeleteOperation", 27, D, N},
    Entry{"DeleteFilesFromDB", 28, D, N},
    Entry{"ExcludeChanged", 29, D, N},
    Entry{"EnumerationNow", 30, D, N},
    Entry{"SaveRootDeviceInfo", 31, D, N},
    Entry{"ArchiveCleanup", 32, D, N},
    Entry{"FireBackupTimer", 33, D, N},
    Entry{"BackupSetChanged", 34, D, N},
    Entry{"ResetBackupStatus", 35, D, N},
    Entry{kClientCoreOperation, 37, D, N},
    Entry{"bandwidthThrottleChanged", 38, D, N},
    Entry{"CDPTimer", 39, D, N},
    Entry{"StopSizeCalculation", 40, D, N},
    Entry{"CalculateSize", 41, D, N},
    Entry{"RecreateArchiveCleanupDB", 42, D, N},
    Entry{"LocalReIndexing", 43, D, N},
    Entry{"StopAllChannel", 44, D, N},
    Entry{"logoutOnMachineDelete", 45, D, M},
    Entry{"UpdateLoginItem", 46, N, M},
    Entry{"DeduplicationState", 47, D, N},
    Entry{"FDAMessage", 48, D, M},
    Entry{"MachineDelete", 49, D, N},
    Entry{"StopSync", 50, D, N},
};

}  // namespace

std::span<const Entry> table() { return kTable; }

std::int32_t daemonNumber(std::string_view name) {
  for (const auto& e : kTable)
    if (e.toDaemon && e.name == name) return e.number;
  return 0;
}

std::int32_t monitorNumber(std::string_view name) {
  for (const auto& e : kTable)
    if (e.toMonitor && e.name == name) return e.number;
  return 0;
}

std::string_view daemonName(std::int32_t number) {
  for (const auto& e : kTable)
    if (e.toDaemon && e.number == number) return e.name;
  return {};
}

}  // namespace tarsel::message_types
