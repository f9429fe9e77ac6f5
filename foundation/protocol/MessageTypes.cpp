/*
 * Holds the message table and answers lookups by scanning it: name to number for either side, and
 * number to name for the daemon. The two direction flags of a row decide which lookups can see it,
 * so a name known to one side may be unknown to the other. The numbers are taken from the Message
 * enumerators, never typed into the rows.
 */
#include "foundation/protocol/MessageTypes.h"

#include <array>

namespace tarsel::message_types {

namespace {

// D and M are both true, so the compiler cannot notice one standing in the other's column.
// Position is what counts: the daemon's flag comes before the monitor's.
constexpr bool D = true;   // to the daemon
constexpr bool M = true;   // to a monitor
constexpr bool N = false;  // not to that side

// A scoped enum does not convert to an integer by itself, so the rows need this cast.
constexpr std::int32_t n(Message m) { return static_cast<std::int32_t>(m); }

// A new message needs an enumerator and a row here; without the row the lookups do not find it.
// The numbers have gaps (17, 18 and 36 are unused), so a number is not an index into the table.
constexpr std::array kTable{
    Entry{"OpenDesktopNotification", n(Message::OpenDesktopNotification), D, M},
    Entry{"ShowDesktopNotification", n(Message::ShowDesktopNotification), D, M},
    Entry{"SetToolTip", n(Message::SetToolTip), D, M},
    Entry{kPingMessage, n(Message::PingMessage), D, M},
    Entry{"ScheduledBackupStatus", n(Message::ScheduledBackupStatus), D, M},
    Entry{"OpenWindowforUpgrade", n(Message::OpenWindowforUpgrade), D, M},
    Entry{"OpenWindowToViewFile", n(Message::OpenWindowToViewFile), D, M},
    Entry{"SetPauseState", n(Message::SetPauseState), D, M},
    Entry{"SetResumeState", n(Message::SetResumeState), D, M},
    Entry{"SetPermisson", n(Message::SetPermisson), D, M},
    Entry{kInProgressLog, n(Message::InProgressLog), D, M},
    Entry{"BackupRestore", n(Message::BackupRestore), D, N},
    Entry{"StopLocalBackupAndRestartOnlineBackup", n(Message::StopLocalBackupAndRestartOnlineBackup), D, N},
    Entry{"ScThrottlechanged", n(Message::ScThrottlechanged), D, N},
    Entry{kPingFromMonitor, n(Message::PingFromMonitor), D, N},
    Entry{"Logout", n(Message::Logout), D, N},
    Entry{"ResetProfileUser", n(Message::ResetProfileUser), N, M},
    Entry{"RemoteManage", n(Message::RemoteManage), D, M},
    Entry{"AutoLogin", n(Message::AutoLogin), D, N},
    Entry{"NormalLogin", n(Message::NormalLogin), D, N},
    Entry{"FullDiskAccess", n(Message::FullDiskAccess), D, N},
    Entry{"LogReports", n(Message::LogReports), D, N},
    Entry{"RegisterAlerts", n(Message::RegisterAlerts), D, N},
    Entry{"Enumeration", n(Message::Enumeration), D, N},
    Entry{"FileEnumeration", n(Message::FileEnumeration), D, N},
    Entry{"DeleteOperation", n(Message::DeleteOperation), D, N},
    Entry{"DeleteFilesFromDB", n(Message::DeleteFilesFromDB), D, N},
    Entry{"ExcludeChanged", n(Message::ExcludeChanged), D, N},
    Entry{"EnumerationNow", n(Message::EnumerationNow), D, N},
    Entry{"SaveRootDeviceInfo", n(Message::SaveRootDeviceInfo), D, N},
    Entry{"ArchiveCleanup", n(Message::ArchiveCleanup), D, N},
    Entry{"FireBackupTimer", n(Message::FireBackupTimer), D, N},
    Entry{"BackupSetChanged", n(Message::BackupSetChanged), D, N},
    Entry{"ResetBackupStatus", n(Message::ResetBackupStatus), D, N},
    Entry{kClientCoreOperation, n(Message::clientCoreOperation), D, N},
    Entry{"bandwidthThrottleChanged", n(Message::bandwidthThrottleChanged), D, N},
    Entry{"CDPTimer", n(Message::CDPTimer), D, N},
    Entry{"StopSizeCalculation", n(Message::StopSizeCalculation), D, N},
    Entry{"CalculateSize", n(Message::CalculateSize), D, N},
    Entry{"RecreateArchiveCleanupDB", n(Message::RecreateArchiveCleanupDB), D, N},
    Entry{"LocalReIndexing", n(Message::LocalReIndexing), D, N},
    Entry{"StopAllChannel", n(Message::StopAllChannel), D, N},
    Entry{"logoutOnMachineDelete", n(Message::logoutOnMachineDelete), D, M},
    Entry{"UpdateLoginItem", n(Message::UpdateLoginItem), N, M},
    Entry{"DeduplicationState", n(Message::DeduplicationState), D, N},
    Entry{"FDAMessage", n(Message::FDAMessage), D, M},
    Entry{"MachineDelete", n(Message::MachineDelete), D, N},
    Entry{"StopSync", n(Message::StopSync), D, N},
};

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const Entry> table() { return kTable; }

// Rows for the monitor alone are skipped: "UpdateLoginItem" gives 0 here and 46 from
// monitorNumber. Since 0 is also the number of OpenDesktopNotification, the result alone does not
// tell that message from a miss.
std::int32_t daemonNumber(std::string_view name) {
  for (const auto& e : kTable)
    if (e.toDaemon && e.name == name) return e.number;
  return 0;
}

// The same scan over the monitor's rows: "BackupRestore" is 11 for the daemon but 0 here.
std::int32_t monitorNumber(std::string_view name) {
  for (const auto& e : kTable)
    if (e.toMonitor && e.name == name) return e.number;
  return 0;
}

// 11 gives "BackupRestore"; 16 gives an empty view because ResetProfileUser goes to the monitor
// only. No row has an empty name, so empty always means no match.
std::string_view daemonName(std::int32_t number) {
  for (const auto& e : kTable)
    if (e.toDaemon && e.number == number) return e.name;
  return {};
}

}  // namespace tarsel::message_types
