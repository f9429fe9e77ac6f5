/*
 * Maps message names to protocol numbers and back by scanning one constant table, and leaves the
 * question of which numbers are acted on to MessageHandlerTable.
 */
#include "daemon/core/MessageTable.h"

#include <array>
#include <utility>

#include "daemon/core/MessageHandlerTable.h"

namespace tarsel {

namespace {

struct Entry {
  std::string_view name;
  std::int32_t number;
};

// Each number must equal the DaemonMessage value of the same name, because handlers cast the
// number to that enum. The numbers 16 to 18, 36 and 46 have no entry, so a number is not an index
// into this array.
constexpr std::array kTable{
    Entry{"OpenDesktopNotification", 0},
    Entry{"ShowDesktopNotification", 1},
    Entry{"SetToolTip", 2},
    Entry{"PingMessage", 3},
    Entry{"ScheduledBackupStatus", 4},
    Entry{"OpenWindowforUpgrade", 5},
    Entry{"OpenWindowToViewFile", 6},
    Entry{"SetPauseState", 7},
    Entry{"SetResumeState", 8},
    Entry{"SetPermisson", 9},
    Entry{"InProgressLog", 10},
    Entry{"BackupRestore", 11},
    Entry{"StopLocalBackupAndRestartOnlineBackup", 12},
    Entry{"ScThrottlechanged", 13},
    Entry{"PingFromMonitor", 14},
    Entry{"Logout", 15},
    Entry{"RemoteManage", 19},
    Entry{"AutoLogin", 20},
    Entry{"NormalLogin", 21},
    Entry{"FullDiskAccess", 22},
    Entry{"LogReports", 23},
    Entry{"RegisterAlerts", 24},
    Entry{"Enumeration", 25},
    Entry{"FileEnumeration", 26},
    Entry{"DeleteOperation", 27},
    Entry{"DeleteFilesFromDB", 28},
    Entry{"ExcludeChanged", 29},
    Entry{"EnumerationNow", 30},
    Entry{"SaveRootDeviceInfo", 31},
    Entry{"ArchiveCleanup", 32},
    Entry{"FireBackupTimer", 33},
    Entry{"BackupSetChanged", 34},
    Entry{"ResetBackupStatus", 35},
    Entry{"clientCoreOperation", 37},
    Entry{"bandwidthThrottleChanged", 38},
    Entry{"CDPTimer", 39},
    Entry{"StopSizeCalculation", 40},
    Entry{"CalculateSize", 41},
    Entry{"RecreateArchiveCleanupDB", 42},
    Entry{"LocalReIndexing", 43},
    Entry{"StopAllChannel", 44},
    Entry{"logoutOnMachineDelete", 45},
    Entry{"DeduplicationState", 47},
    Entry{"FDAMessage", 48},
    Entry{"MachineDelete", 49},
    Entry{"StopSync", 50},
};

}  // namespace

std::int32_t MessageTable::messageEnum(std::string_view name) {
  for (const auto& e : kTable)
    if (e.name == name) return e.number;
  // OpenDesktopNotification has the number 0 too, so the result alone does not tell it from an
  // unknown name.
  return 0;
}

std::string_view MessageTable::nameOf(std::int32_t number) {
  for (const auto& e : kTable)
    if (e.number == number) return e.name;
  // Names that are found are views of string literals, so they stay valid for the whole run.
  return {};
}

bool MessageTable::isHandled(std::int32_t number) { return MessageHandlerTable::hasHandler(number); }

}  // namespace tarsel
