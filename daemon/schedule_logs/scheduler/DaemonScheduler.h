#pragma once
// DaemonScheduler: the scheduler as the daemon core sees it (SchedulerService),
// as the operation pipeline's coordinator calls it (coordinatorServices) and as
// the operations' logs read its job (ScheduledJobStateService). It makes the
// daemon's one TarselSchedulerController once the daemon controller is known,
// with the services of the program, and forwards to it.
//
// The start-up calls inititalizeScheduler, startScheduleWatching and then
// setDaemonController; the scheduler needs the controller's clock, pipeline
// and registry, so the first two are carried out, in their order, when the
// third arrives: the users' state folders on the calling thread, the read and
// repair of their schedule files as the first task of the scheduler's thread.
//
// Ownership: made once by the program, kept for its life.
// Threads: the start-up calls on the main queue; the coordinator's calls on any thread.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/services/SchedulerService.h"
#include "daemon/operations/TarselCoreOperationsCoordinator.h"
#include "daemon/schedule_logs/reports/DaemonEndOfRunReport.h"
#include "daemon/schedule_logs/logs/DaemonOperationLogs.h"
#include "daemon/schedule_logs/scheduler/TarselSchedulerController.h"

namespace tarsel {

// The account-details request to the account server of the web-service
// configuration ("/cgi-bin/v1/user-details.cgi", a form POST): the reply
// text, or nothing when the request failed.
std::optional<std::string> postUserDetailsToAccountServer(const FormFields& form);
// The same request as a service (the scheduler's default).
std::shared_ptr<UserDetailsRequestService> accountServerUserDetails();

class DaemonScheduler final : public SchedulerService, public ScheduledJobStateService {
 public:
  struct Services {
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const ConsoleUser> consoleUser;
    std::shared_ptr<const MountTable> mounts;
    std::shared_ptr<const PowerSources> powerSources;
    std::shared_ptr<PowerControl> power;
    // The scheduler's own logs; their scheduledJob is always this scheduler.
    DaemonOperationLogsServices logs;
    // The account-details request; none: sent to the account server of the
    // web-service configuration.
    std::shared_ptr<UserDetailsRequestService> userDetails;
    // The program's session-log controller of the daemon's own flows (required).
    OnlineLogController* sessionLogs = nullptr;
  };

  explicit DaemonScheduler(Services services);
  ~DaemonScheduler() override;

  // SchedulerService
  void inititalizeScheduler() override;
  void startScheduleWatching() override;
  void setDaemonController(TarselDaemonController* controller) override;
  void setIsCDP(bool isCDP) override;
  std::optional<std::string> operationStartTime() const override;
  void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& user, const std::string& profile) override;
  void stopProgressChannel(const std::string& operation, const std::string& progressType, const std::string& profile,
                           const std::string& user) override;
  void sendNotificationReports(const std::string& status) override;
  void postScheduleSettings() override;
  void uploadSessionLog(const std::string& status) override;
  void logFileTransferCounts() override;
  void logoutStr() override;
  void checkForSystemShutdown() override;
  bool isOnlineScheduleBackupRunningForUSer(const std::string& user, const std::string& profile) override;

  // ScheduledJobStateService (none before setDaemonController).
  std::optional<Clock::WallTime> currentConsideredScheduleTime() const override;
  bool isScheduledJobRunning() const override;

  // The coordinator's calls into the scheduler.
  std::shared_ptr<ScheduledOperationService> coordinatorServices();

  // Ends the scheduler's thread before the daemon controller goes (tests).
  void stop();
  // Null before setDaemonController.
  daemon::TarselSchedulerController* controller() const { return controller_.get(); }
  // The services the scheduler's own logs controllers are made with.
  const DaemonOperationLogsServices& logsServices() const { return services_.logs; }
  // Null before setDaemonController.
  DaemonEndOfRunReport* endOfRunReport() const { return endOfRun_.get(); }

 private:
  OnlineLogController& sessionLogs() const;
  DaemonEndOfRunReport::Services endOfRunServices(TarselDaemonController& daemon);

  Services services_;
  bool initialize_ = false;
  bool watch_ = false;
  std::shared_ptr<daemon::TarselSchedulerController> controller_;
  TarselDaemonController* daemon_ = nullptr;
  std::unique_ptr<DaemonEndOfRunReport> endOfRun_;  // made with the controller
  std::atomic<daemon::TarselSchedulerController*> published_{nullptr};
};

}  // namespace tarsel
