#pragma once
// TarselCoreOperations: the daemon's entry points into the core operation
// pipeline. The socket messages "clientCoreOperation" and
// "bandwidthThrottleChanged", the scheduler, the continuous backups, settings
// changes and device deletion reach the coordinator through it: it turns a
// request into a start, pause, resume or stop, builds stop requests, and
// carries out the composite actions (stop the running backup before another
// starts, stop a backup and restart the enumeration, stop everything of an
// account).
//
// Ownership: made by the program's start and handed to the daemon controller
// in DaemonServices; it owns the coordinator and the threads of the running
// managers. Destroying it stops the running operations and waits for their
// threads (the daemon itself never does; tests do).
//
// Threads: any thread; the coordinator serialises what is shared. A backup
// start may block its caller up to 3 s, a stop for restart up to 4 s.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/services/CoreOperationsService.h"
#include "daemon/operations/CoordinatorServices.h"
#include "daemon/operations/CoreOperationManager.h"
#include "daemon/operations/controllers/OperationControllerServices.h"
#include "daemon/operations/errors/OperationLogsController.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "daemon/operations/TarselCoreOperationsCoordinator.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/platform_api/PowerControl.h"
#include "foundation/platform_api/ProcessTable.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

// What an operation reads of the machine, from the program's accounts, console
// user, mounts and processes (a missing table: nothing known). The pipeline's
// controllers and the web console's restore requests read the same.
std::shared_ptr<const OperationMachineService> makeOperationMachineService(
    std::shared_ptr<const Accounts> accounts, std::shared_ptr<const ConsoleUser> console,
    std::shared_ptr<const MountTable> mounts, std::shared_ptr<const ProcessTable> processes);

class TarselCoreOperations final : public CoreOperationsService {
 public:
  // Makes the manager of an operation from what its controller hands over and
  // the services of the daemon (database, registry objects, clock).
  using ManagerFactory = std::function<std::shared_ptr<CoreOperationManager>(
      const CoreOperationManagerInputs&, const TarselCoreOperationManagerServices&)>;
  // What the pipeline is handed. A missing service: nothing known or done
  // (as each member says).
  struct Services {
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const ConsoleUser> consoleUser;
    std::shared_ptr<const MountTable> mounts;  // none: no volumes
    // The managers of the flows; required by the program (none: no operation
    // starts; its controller traces that it has no manager).
    ManagerFactory makeManager;
    // The logs of each operation, made with the daemon they report to; none:
    // operations keep no logs (traced).
    std::function<std::shared_ptr<OperationLogsController>(CoreOperationsDaemon& daemon)> makeLogsController;
    // Wakes the machine; none: wake-ups are not scheduled.
    std::shared_ptr<PowerControl> power;
    // The scheduler's part of a scheduled operation and of sleep and wake,
    // and continuous protection's and the repository database's part of a
    // finished backup; none: the step is traced as skipped.
    std::shared_ptr<ScheduledOperationService> scheduler;
    std::shared_ptr<BackupCompletionService> backupCompletion;
    // Processes of the machine (whether the desktop application runs); none: taken as not running.
    std::shared_ptr<const ProcessTable> processes;
    // This computer (the trust information an engine's answer clears); none:
    // that follow-up is traced as skipped.
    std::shared_ptr<const MachineIdentity> machine;
  };

  explicit TarselCoreOperations(Services services);
  ~TarselCoreOperations() override;

  // CoreOperationsService
  void setDaemonController(CoreOperationsDaemon* controller) override;
  void stopAllCoreOperationsForUser(const std::string& user, const std::string& profile) override;
  void sendProgressForOngoingCoreOperationToUser(const std::string& user, const std::string& profile) override;
  void receivedCoreOperationMessageWithDetails(const OperationStartRequest& request) override;
  void receivedBandwidthThrottleChangedMessageWithDetails(const Value& details) override;
  void stopBackupAndRestartEnumerationAndBackupWithDetails(const Value& details) override;

  bool startScheduleOperationWithDetails(const OperationStartRequest& request) override;
  void startCDPBackupOperationWithDetails(const OperationStartRequest& request) override;
  void stopOperationForOpDetails(const OperationStartRequest& partial, std::int64_t reason) override;
  bool isVexloCDPBackupRunning(const OperationStartRequest& request) override;
  void stopVexloCDPBackupOperationWithDetails(const OperationStartRequest& request) override;

  // Further entries of the other layers.
  void performActionForOperation(const OperationStartRequest& request);
  // `wait`: how a backup waits for a busy slot; `slotTaken` as the coordinator's.
  bool startCoreOperationWithDetails(
      const OperationStartRequest& request,
      TarselCoreOperationsCoordinator::SlotWait wait = TarselCoreOperationsCoordinator::SlotWait::Timer,
      bool* slotTaken = nullptr);
  // The scheduler's start (startScheduleOperationWithDetails), tried once: a
  // backup whose slot another operation holds is refused at once with
  // `*slotTaken` set, and the scheduler tries again on a timer of its own.
  bool startScheduleOperationOnce(const OperationStartRequest& request, bool* slotTaken);
  bool processExtraSettingsForOperationWithDetails(const OperationStartRequest& request);
  void stopLocalBackupAndStartOnlineBackupForUserWithDetails(const OperationStartRequest& request);
  void updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation();
  bool doesOperationExistForUser(const std::string& user, const std::string& profile) override;
  bool doesBackupRestoreOperationExistForUser(const std::string& user, const std::string& profile);
  void manageSystemSleepForCoreOperationsForNotification(TarselCoreOperationsCoordinator::PowerEvent event);
  void volumeUnmountNotificationForVolumeName(const std::string& volume);

  // Flags set by the de-duplication setting message and read by the stop for restart.
  std::atomic<bool> isDedupStateChanged{false};
  std::atomic<bool> shouldUpdateUserType{false};

  // Null before setDaemonController.
  TarselCoreOperationsCoordinator* coordinator() { return coordinator_.get(); }
  // Waits until no manager thread runs (tests).
  void waitForIdle();

 private:
  bool startScheduleOperation(const OperationStartRequest& request, TarselCoreOperationsCoordinator::SlotWait wait,
                              bool* slotTaken);
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // The coordinator's owner and the controllers' way to the daemon and the
  // pipeline (TarselCoreOperations.cpp).
  class Owner;
  class ControllerSide;
  void launch(std::function<void()> work);
  std::shared_ptr<TarselCoreOperationMainController> makeController(const OperationStartRequest& request);
  // What a manager uses of the daemon, read through the user registry.
  TarselCoreOperationManagerServices managerServices(CoreOperationsDaemon& daemon);

  Services services_;
  SharedMutex daemonMu_;
  CoreOperationsDaemon* daemon_ TARSEL_GUARDED_BY(daemonMu_) = nullptr;
  std::unique_ptr<TarselCoreOperationsCoordinator> coordinator_;
  Mutex workersMu_;
  std::condition_variable workersCv_;
  std::vector<Worker> workers_ TARSEL_GUARDED_BY(workersMu_);
};

}  // namespace tarsel
