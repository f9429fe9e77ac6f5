#pragma once
// InteractiveSessionLogging: the traces an interactive backup or restore leaves
// when it starts and ends: the "InProgressLog" message for the monitors, the
// session record uploaded with the session log, the dashboard summary, a record
// in today's day file of the log viewer and, for backups, the status
// notification of remote management. One implementation serves the online
// backup, local backup and restore controllers; what differs between them is a
// row of data chosen by SessionLogMember.
//
// Threads: called on the thread of a controller's end callback; the
// implementation serialises writes of one day file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class ClientOnlineLogController;

enum class SessionLogMember { OnlineBackup, LocalBackup, Restore };

// What the records read of their controller, as it stands at the call.
struct SessionLogSubject {
  std::string userName;  // the account
  std::string profile;   // the local user whose files and logs these are
  std::string password;  // as stored (scrambled)
  std::string encodedPassword;
  std::string privateKey;
  std::string encodedPrivateKey;
  std::string storageServer;
  std::string serverAddress;
  std::string port;
  bool storageService = false;  // the account stores through the storage service
  bool defaultKey = false;
  int userType = 0;            // 1 and 2 de-duplicate
  std::string computerFolder;  // the computer's folder on the server (the restore's online nickname)
  std::string sessionLogPath;  // this run's session log ("" when there is none)
  std::int64_t totalFileCount = 0;
  // This run's session-log controller (start time, status, session file).
  std::shared_ptr<ClientOnlineLogController> logController;
};

// One record of today's day file.
struct SessionInformation {
  std::optional<std::string> opType;
  std::int64_t totalFileCount = 0;
  std::int64_t syncFileCount = 0;
  std::optional<std::string> logFilePath;
  std::optional<std::string> duration;
  std::optional<std::string> backupSize;
  std::optional<std::string> alertString;
  std::optional<std::int64_t> totalBackedUpFiles;
};

class InteractiveSessionLogging {
 public:
  virtual ~InteractiveSessionLogging() = default;
  // "InProgressLog" (tag 10) to the monitor of every profile the account is
  // signed in on. `event` names the step of the run that posts it
  // ("BackupOperationDidStartSuccessfully", "BackupOperationDidCancel", ...);
  // the frame does not carry it.
  virtual void postLogNotification(const SessionLogSubject& subject, const std::string& operation,
                                   const std::string& event, const std::string& status, const std::string& start,
                                   const std::string& end) = 0;
  // The session record and its upload, "BackupTime.txt", "FileCountInfo.plist",
  // "BackupSuccessTime" and the dashboard summary, from the run's upload details.
  virtual void sessionLogsUploadWithOperationsDetails(const SessionLogSubject& subject, const Value& details) = 0;
  // One record in today's day file.
  virtual void sessionLogInformation(const SessionLogSubject& subject, const SessionInformation& info) = 0;
  // "logOperationStatus" for a backup's end (nothing for a restore).
  virtual void sendBackupStatusNotification(const SessionLogSubject& subject,
                                            const std::optional<std::string>& errorText, bool success) = 0;
  // "logOperationStatus" of the type "LastActivity" for the account and
  // profile (a sub-account's restore has ended); nothing by default.
  virtual void sendLastActivityStatusNotification(const SessionLogSubject& subject) { (void)subject; }
};

}  // namespace tarsel
