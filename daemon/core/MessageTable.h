#pragma once
// MessageTable: the names of the messages the daemon receives on its local
// socket and their fixed numbers (0-50): the daemon's part of the protocol's
// one table (foundation/protocol/MessageTypes.h). Names are compared exactly,
// case included, and keep the spellings the peers use ("SetPermisson").
//
// Stateless; any thread.

#include <cstdint>
#include <string_view>

namespace tarsel {

enum class DaemonMessage : std::int32_t {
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
  DeduplicationState = 47,
  FDAMessage = 48,
  MachineDelete = 49,
  StopSync = 50,
};

class MessageTable {
 public:
  // The number of a message name; 0 when the name is not in the table.
  static std::int32_t messageEnum(std::string_view name);
  // The name of a number; empty for a number without a name.
  static std::string_view nameOf(std::int32_t number);
  // Whether the dispatcher acts on the number: whether MessageHandlerTable
  // has a handler for it.
  static bool isHandled(std::int32_t number);
};

}  // namespace tarsel
