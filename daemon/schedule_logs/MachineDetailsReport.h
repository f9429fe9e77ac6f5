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
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/platform_api/Accounts.h"
#include "foundation/values/Value.h"

namespace tarsel {

class OnlineLogController;

struct MachineDetailsSeams {
  std::shared_ptr<const Accounts> accounts;
  std::function<std::optional<std::string>()> consoleUserName;  // for the last-login details
  std::function<std::string()> currentMachineName;
  // The size of a server folder (server root form) in the user's local file
  // database, in kilobytes; none: 0.
  std::function<double(const std::string& serverRoot, const std::string& user)> folderSizeKB;
  std::function<std::int32_t(const std::string& user)> typeOfUser;
  std::function<std::string(const std::string& profile)> vexloServerPort;
  std::function<std::string()> currentProfile;
  OnlineLogController* sessionLogs = nullptr;  // none: the shared controller
};

class MachineDetailsReport {
 public:
  explicit MachineDetailsReport(MachineDetailsSeams seams);

  void SystemInfoUpdate(const std::string& user);

  // The document from "BackupTime.txt"'s text, the counts file (may be none)
  // and the folder size text used when the counts carry none.
  static std::string machineDetailsDocument(const std::string& lastBackup, const std::optional<Value>& counts,
                                            const std::string& folderSizeText);

 private:
  MachineDetailsSeams seams_;
};

}  // namespace tarsel
