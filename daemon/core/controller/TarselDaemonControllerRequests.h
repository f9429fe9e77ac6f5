#pragma once
// TarselDaemonControllerRequests: the interactive backups and restores the
// main desktop application asks for ("BackupRestore"), their record in the
// current-jobs file and the local-database update queue. Part of
// TarselDaemonController, which owns it and forwards these members; it works
// on the controller's state and services through the reference it holds, and
// hands the controller (never itself) to the operations it starts.
//
// Threads: as TarselDaemonController (checkForBackup on the main queue; the
// current-jobs record and notifyDaemonWithOpCode from any thread).

#include <optional>
#include <string>

#include "daemon/core/controller/TarselDaemonController.h"

namespace tarsel {

class TarselDaemonControllerRequests {
 public:
  explicit TarselDaemonControllerRequests(TarselDaemonController& owner) : c_(owner) {}
  TarselDaemonControllerRequests(const TarselDaemonControllerRequests&) = delete;
  TarselDaemonControllerRequests& operator=(const TarselDaemonControllerRequests&) = delete;

  void checkForBackup(const BackupRestoreRequest& request);
  void writeDaemonJobforUser(const std::string& user, const std::string& jobType, const std::string& profile);
  void OperationFinishedForUser(const std::string& user, const std::string& jobType, const std::string& profile);
  void notifyDaemonWithOpCode(const std::string& opCode, const std::optional<Value>& backupSet,
                              const std::string& user, const std::string& profile);

 private:
  void startBackupRequest(const BackupRestoreRequest& request);
  void applyBackupState(const BackupRestoreRequest& request);
  void startRestoreRequest(const BackupRestoreRequest& request);

  TarselDaemonController& c_;
};

}  // namespace tarsel
