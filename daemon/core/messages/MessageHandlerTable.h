#pragma once
// MessageHandlerTable: which handler each message the daemon acts on goes to.
// MessageDispatcher lets a message in (type, rights, guard); this table then
// names the one handler of its number. The handlers are the methods of
// MessageHandlers (the daemon controller implements them); a number without
// a handler is traced and refused, never a crash.
//
// The set of numbers with a handler is the set the daemon acts on
// (MessageTable::isHandled asks here).
//
// Stateless; any thread (the handlers run on the caller's thread).

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/users/MonitorConnection.h"
#include "foundation/values/Value.h"

namespace tarsel {

// The handlers of the daemon's messages, one per message (the message it
// handles in the comment). `data` is the message's "data" as received.
class MessageHandlers {
 public:
  using Connection = std::shared_ptr<MonitorConnection>;
  virtual ~MessageHandlers() = default;

  // Registration of the peers on the socket.
  virtual void registerClient(const Value& data, const Connection& connection) = 0;   // PingMessage
  virtual void registerMonitor(const Value& data, const Connection& connection) = 0;  // PingFromMonitor

  // Sign-in, sign-out, permissions.
  virtual void handleLogout(const Value& data) = 0;                // Logout
  virtual void handleAutoLogin(const Value& data) = 0;             // AutoLogin
  virtual void handleNormalLogin(const Value& data) = 0;           // NormalLogin
  virtual void openProductFolderToMonitors() = 0;                  // SetPermisson
  virtual void checkFullDiskAccess(const Value& data) = 0;         // FullDiskAccess
  virtual void sendFullDiskAccessState(const Value& data) = 0;     // FDAMessage

  // Backups, restores, the core operation pipeline.
  virtual void checkForBackup(const Value& data) = 0;              // BackupRestore
  virtual void coreOperationRequest(const Value& data) = 0;        // clientCoreOperation
  virtual void bandwidthThrottleChanged(const Value& data) = 0;    // bandwidthThrottleChanged
  virtual void scheduleThrottleChanged(const Value& data) = 0;     // ScThrottlechanged
  virtual void continuousProtectionTimer(const Value& data) = 0;   // CDPTimer
  virtual void fireBackupTimer(const Value& data) = 0;             // FireBackupTimer

  // Enumeration and the file databases.
  virtual void handleEnumeration(const Value& data) = 0;                    // Enumeration
  virtual void stopLocalBackupAndStartOnlineBackup(const Value& data) = 0;  // StopLocalBackupAndRestartOnlineBackup
  virtual void deleteFilesOfOperation(const Value& data) = 0;               // DeleteOperation
  virtual void deleteFilesFromDatabase(const Value& data) = 0;              // DeleteFilesFromDB
  virtual void excludeSettingsChanged(const Value& data) = 0;               // ExcludeChanged
  virtual void saveRootDeviceInfo(const Value& data) = 0;                   // SaveRootDeviceInfo
  virtual void performArchiveCleanup(const Value& data) = 0;                // ArchiveCleanup
  virtual void handleBackupSetChanged(const Value& data) = 0;               // BackupSetChanged
  virtual void resetBackupStatus(const Value& data) = 0;                    // ResetBackupStatus
  virtual void recreateArchiveCleanupDatabase(const Value& data) = 0;       // RecreateArchiveCleanupDB
  virtual void recreateLocalDbConnections(const Value& data) = 0;           // LocalReIndexing
  virtual void deduplicationState(const Value& data) = 0;                   // DeduplicationState

  // Sizes.
  virtual void stopSizeCalculation() = 0;            // StopSizeCalculation
  virtual void calculateSize(const Value& data) = 0;  // CalculateSize

  // Reports and alerts.
  virtual void postLastActivity(const Value& data) = 0;  // LogReports
  virtual void registerAlerts(const Value& data) = 0;    // RegisterAlerts

  // Remote management and the account's machines.
  virtual void remoteManage(const Value& data) = 0;     // RemoteManage
  virtual void stopAllChannels(const Value& data) = 0;  // StopAllChannel
  virtual void machineDeleted(const Value& data) = 0;   // MachineDelete
  virtual void stopSync(const Value& data) = 0;         // StopSync

  // One line of the daemon's trace.
  virtual void traceHandling(const std::string& line) const = 0;
};

class MessageHandlerTable {
 public:
  // Calls the handler of message `number` with the message's data (and the
  // connection it came on, for the handlers that register it). A number
  // without a handler is traced ("Message <name>: no handler; skipped") and
  // false is returned.
  static bool handle(MessageHandlers& handlers, std::int32_t number, const Value& data,
                     const MessageHandlers::Connection& connection);
  // Whether message `number` has a handler.
  static bool hasHandler(std::int32_t number);
};

}  // namespace tarsel
