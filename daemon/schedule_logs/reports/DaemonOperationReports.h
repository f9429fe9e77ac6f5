#pragma once
// DaemonOperationReports: the reports of an operation beyond its own logs
// (OperationLogsReports): the session log of online backups and restores and
// its upload into the account, with the end time ("BackupTime.txt"), the
// counts ("FileCountInfo.plist") and the dashboard summary; the administrator
// console's notification ("logOperationStatus"); the scheduled-job
// notification (TarselScheduleLogsController); the remote dashboard's
// progress items and backup status (RemoteDashboardLogs, one per operation,
// kept on its logs controller).
//
// One object serves every operation; the per-operation session log writer
// lives on the operation's logs controller. Calls come on the logs
// controller's threads (see OperationLogsReports).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/schedule_logs/reports/OperationLogsReports.h"
#include "daemon/schedule_logs/reports/RemoteDashboard.h"
#include "daemon/schedule_logs/logs/SessionLogController.h"
#include "daemon/schedule_logs/logs/TarselScheduleLogsController.h"
#include "foundation/notifications/NotificationCenter.h"

namespace tarsel {

class DaemonOperationReports final : public OperationLogsReports {
 public:
  static constexpr const char* kServerLogsFolder = "/backup_restore_logs_do_not_delete/";

  struct Services {
    SessionLogController::Services sessionLog;
    TarselScheduleLogsController::Services scheduleLogs;
    std::shared_ptr<const AccountDetailsService> accountDetails;  // none: type 0
    NotificationCenter* center = nullptr;                         // required: the program's centre
    // The dashboard summary is sent (false in tests that only look at files).
    bool sendDashboard = true;
    // The profiles' remote-management clients. Optional: without it the
    // remote dashboard's items and status are traced as skipped.
    std::shared_ptr<const RemoteDashboard> dashboard;
    // Whether the pipeline runs an operation of a type for an account and
    // profile (a skipped scheduled backup beside it sends no status).
    // Optional: without it every status is sent.
    std::function<bool(const std::string& user, std::int64_t type, const std::string& profile)> runningOperation;
  };

  explicit DaemonOperationReports(Services services);

  void sessionLogStart(TarselOperationLogsController& logs) override;
  void sessionLogLine(TarselOperationLogsController& logs, const std::string& line) override;
  void sessionLogRemove(TarselOperationLogsController& logs, const std::vector<std::string>& names) override;
  void sessionLogComplete(TarselOperationLogsController& logs) override;
  std::string sessionLogFileName(TarselOperationLogsController& logs) override;
  void remoteStart(TarselOperationLogsController& logs) override;
  void remoteProgress(TarselOperationLogsController& logs, const Value& data) override;
  void remoteComplete(TarselOperationLogsController& logs) override;
  void adminConsoleReport(TarselOperationLogsController& logs) override;
  void scheduledJobNotification(TarselOperationLogsController& logs, const std::string& message, bool withDetails,
                                bool allowEmail) override;

  // The dashboard's status letter of a result word: "S", "F", else "C".
  static std::string dashboardStatus(const std::string& word);

 private:
  Services services_;
};

}  // namespace tarsel
