#pragma once
// MachineDetailsReport: after each refresh of a user's local file database,
// an XML document about this computer's backup folder (its size, the time of
// the last backup, the file counts of that backup) is written beside the
// session files of the account ("<folder>.xml") and uploaded to the account's
// log folder ("/backup_restore_logs_do_not_delete/<folder>/<folder>.xml")
// through the shared session-log controller.
//
// Threads: the local-database refresh's thread; the upload runs on it, under
// the shared controller's flow lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/schedule_logs/logs/LogsServices.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/values/Value.h"

namespace tarsel {

class OnlineLogController;

// The size of a server folder (server root form) in the user's local file
// database, in kilobytes.
class LocalFolderSizeService {
 public:
  virtual ~LocalFolderSizeService() = default;
  virtual double folderSizeKB(const std::string& serverRoot, const std::string& user) const = 0;
};

class MachineDetailsReport {
 public:
  struct Services {
    std::shared_ptr<const Accounts> accounts;
    // The console user (for the last-login details) and the computer's name.
    std::shared_ptr<const ComputerFactsService> computer;
    std::shared_ptr<const LocalFolderSizeService> folderSizes;  // none: 0
    // The account's type and the storage-server port of the daemon's profile.
    std::shared_ptr<const AccountDetailsService> accountDetails;
    // The daemon's current operation profile.
    std::shared_ptr<const DaemonStateService> daemonState;
    OnlineLogController* sessionLogs = nullptr;  // required: the program's controller
  };

  explicit MachineDetailsReport(Services services);

  void SystemInfoUpdate(const std::string& user);

  // The document from "BackupTime.txt"'s text, the counts file (may be none)
  // and the folder size text used when the counts carry none.
  static std::string machineDetailsDocument(const std::string& lastBackup, const std::optional<Value>& counts,
                                            const std::string& folderSizeText);

 private:
  Services services_;
};

}  // namespace tarsel
