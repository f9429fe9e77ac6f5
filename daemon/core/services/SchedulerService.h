#pragma once
// SchedulerService: what the daemon core asks of scheduling, operation logs
// and reports (the scheduler, the operation-log writer, the remote progress
// channel). The scheduling layer implements it.
//
// Threads: called from the daemon's main queue; startScheduleWatching starts
// the scheduler's own thread.

#include <optional>
#include <string>

namespace tarsel {

class TarselDaemonController;

class SchedulerService {
 public:
  virtual ~SchedulerService() = default;
  // Start-up, in this order.
  virtual void inititalizeScheduler() = 0;
  virtual void startScheduleWatching() = 0;
  virtual void setDaemonController(TarselDaemonController* controller) = 0;
  // The operation-log writer: whether the session log belongs to a continuous backup.
  virtual void setIsCDP(bool isCDP) = 0;
  // The operation-log writer's start time of the current operation,
  // "MM-dd-yyyy HH:mm:ss"; nullopt when none.
  virtual std::optional<std::string> operationStartTime() const = 0;
  // Removes the account's jobs in the profile from the schedule file.
  virtual void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& user,
                                                              const std::string& profile) = 0;
  // Tells the web console through the profile's channel that an operation stopped.
  virtual void stopProgressChannel(const std::string& operation, const std::string& progressType,
                                   const std::string& profile, const std::string& user) = 0;
  // The end-of-run report steps of the clean-up after a cancelled scheduled
  // backup, called in this order; each acts once per daemon process.
  virtual void sendNotificationReports(const std::string& status) { (void)status; }
  // After a run of the daemon's own runner: the finished item of the
  // schedule is timed anew and the schedule state written.
  virtual void postScheduleSettings() {}
  virtual void logFileTransferCounts() {}
  virtual void logoutStr() {}
  virtual void checkForSystemShutdown() {}
  // Files the job's session log with its status text (the end of a job the
  // daemon's own runner ran).
  virtual void uploadSessionLog(const std::string& status) { (void)status; }
  // Whether the scheduler runs a scheduled online backup of the account in the profile now.
  virtual bool isOnlineScheduleBackupRunningForUSer(const std::string& user, const std::string& profile) {
    (void)user, (void)profile;
    return false;
  }
};

}  // namespace tarsel
