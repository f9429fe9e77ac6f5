#pragma once
// The message types of the local socket, in one table for both programs:
// each name with its fixed number and which side acts on it. Names are
// compared exactly, case included, and keep the spellings the peers use
// ("SetPermisson"). A message the daemon receives and one a monitor receives
// may share a number and a name ("PingMessage" goes both ways).
//
// Stateless; any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace tarsel::message_types {

// Names the code spells out where it builds or routes a frame.
inline constexpr std::string_view kOperationProgress = "operationProgress";
inline constexpr std::string_view kInProgressLog = "InProgressLog";
inline constexpr std::string_view kClientCoreOperation = "clientCoreOperation";
inline constexpr std::string_view kPingMessage = "PingMessage";
inline constexpr std::string_view kPingFromMonitor = "PingFromMonitor";

// Each message type's number, fixed on the wire: the one place a number is
// written. The enumerators keep the names' spellings.
enum class Message : std::int32_t {
  OpenDesktopNotification = 0,
  ShowDesktopNotification = 1,
  SetToolTip = 2,
  PingMessage = 3,
  ScheduledBackupStatus = 4,
  OpenWindowforUpgrade = 5,
  OpenWindowToViewFile = 6,
  SetPauseState = 7,
  SetResumeState = 8,
  SetPermisson = 9,
  InProgressLog = 10,
  BackupRestore = 11,
  StopLocalBackupAndRestartOnlineBackup = 12,
  ScThrottlechanged = 13,
  PingFromMonitor = 14,
  Logout = 15,
  ResetProfileUser = 16,
  RemoteManage = 19,
  AutoLogin = 20,
  NormalLogin = 21,
  FullDiskAccess = 22,
  LogReports = 23,
  RegisterAlerts = 24,
  Enumeration = 25,
  FileEnumeration = 26,
  DeleteOperation = 27,
  DeleteFilesFromDB = 28,
  ExcludeChanged = 29,
  EnumerationNow = 30,
  SaveRootDeviceInfo = 31,
  ArchiveCleanup = 32,
  FireBackupTimer = 33,
  BackupSetChanged = 34,
  ResetBackupStatus = 35,
  clientCoreOperation = 37,
  bandwidthThrottleChanged = 38,
  CDPTimer = 39,
  StopSizeCalculation = 40,
  CalculateSize = 41,
  RecreateArchiveCleanupDB = 42,
  LocalReIndexing = 43,
  StopAllChannel = 44,
  logoutOnMachineDelete = 45,
  UpdateLoginItem = 46,
  DeduplicationState = 47,
  FDAMessage = 48,
  MachineDelete = 49,
  StopSync = 50,
};

struct Entry {
  std::string_view name;
  std::int32_t number;
  bool toDaemon;   // the daemon's table acts on it
  bool toMonitor;  // the monitor's table acts on it
};

std::span<const Entry> table();

// The number of a name in the daemon's (or the monitor's) part of the table;
// 0 when the name is not in that part.
std::int32_t daemonNumber(std::string_view name);
std::int32_t monitorNumber(std::string_view name);
// The daemon's name of a number; empty for a number without one.
std::string_view daemonName(std::int32_t number);

}  // namespace tarsel::message_types
