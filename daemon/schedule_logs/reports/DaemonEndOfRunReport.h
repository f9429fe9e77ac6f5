#pragma once
// DaemonEndOfRunReport: the report steps of the daemon's clean-up after a
// cancelled scheduled backup, in the clean-up's order: the end-of-run report
// (with its one session record: a record in the console user's day file, its
// upload to the account's log folder, the count file, the administrator
// console's notice and the monitor's log message), the closing summary in the
// scheduled-backup session log, the log-out line and the power-off after
// scheduled jobs.
//
// The daemon controller runs no engine of its own, so the run counters are 0
// and there is no session file of its own. Each step acts once per daemon
// process (the report's first two lines excepted); the power-off happens only
// when the user asked for it and a scheduled job was running when the report
// began.
//
// Threads: the clean-up's thread; the flags are atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "daemon/schedule_logs/logs/LogsServices.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/PowerControl.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class OnlineLogController;
class UserDS;

// The scheduled backup's log message to the monitor.
class MonitorLogMessageService {
 public:
  virtual ~MonitorLogMessageService() = default;
  virtual void postLogMsgToMonitor(const std::string& startTime, const std::string& endTime) = 0;
};

class DaemonEndOfRunReport {
 public:
  static constexpr const char* kCancelledStatus = " The scheduled backup has been cancelled.";

  struct Services {
    Clock* clock = nullptr;  // required
    std::shared_ptr<const Accounts> accounts;
    // The daemon's account, its current operation profile, whether the
    // account is a storage-service one and whether continuous protection runs.
    std::shared_ptr<const DaemonStateService> daemonState;
    // The console user; the computer's name for the record's text
    // (machineName) and for the folder name (currentMachineName).
    std::shared_ptr<const ComputerFactsService> computer;
    std::shared_ptr<const AccountDetailsService> accountDetails;  // type 0 and port "443" when none
    std::shared_ptr<const ScheduledJobStateService> scheduledJob;
    // Holds the account's thumbnail manager when it already has one (never
    // made here: an account without one has no thumbnails left to send);
    // none: traced, no residual thumbnails.
    UserDS* registry = nullptr;
    std::shared_ptr<MonitorLogMessageService> monitorLog;
    std::shared_ptr<PowerControl> power;
    NotificationCenter* center = nullptr;       // required: the program's centre
    OnlineLogController* sessionLogs = nullptr;  // required: the program's controller
  };

  explicit DaemonEndOfRunReport(Services services);

  void sendNotificationReports(const std::string& status);
  void logFileTransferCounts();
  void logoutStr();
  void checkForSystemShutdown();

  void uploadSessionLog(const std::string& status);
  // The record's text after the day-file rewrite (also what is uploaded).
  std::string sessionRecordText(const std::string& status);
  std::string logXmlFilePath() const;
  bool isMagicFileExists() const;
  bool mIsShuttingDown() const { return shuttingDown_.load(); }

 private:
  std::string account() const;
  std::string now(const char* pattern) const;
  std::string folderName() const;
  void uploadForMPC(const std::string& folder, const std::string& record);

  Services services_;
  Clock& clock_;
  std::atomic<bool> mSentOnce_{false};
  std::atomic<bool> isUpdatedLogFileTransferDetails_{false};
  std::atomic<bool> isUpdatedUserLogoutMsg_{false};
  std::atomic<bool> mUploadSessionLogCalledOnce_{false};
  std::atomic<bool> jobRanAtReport_{false};
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace tarsel
