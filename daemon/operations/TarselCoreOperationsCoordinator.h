#pragma once
// TarselCoreOperationsCoordinator: the daemon-wide owner of the running core
// operations. Per cloud account it keeps one "Backup" slot (operation types 0
// and 1) and one "Restore" slot (2 and 3), whatever the Mac profile; it admits
// or refuses a start (a backup waits up to 3 x 1 s for its slot, a restore
// does not wait; the wait is a timer on the daemon's main queue, so the
// caller's queue goes on to its next request meanwhile), records running
// operations in the current-jobs file, parks a request that must wait for a
// stopped operation (one per account and slot),
// routes pause, resume and stop to the slot's controller, completes
// operations and starts what was parked, and takes part in sleep and wake.
//
// A controller is registered in its slot before its manager thread starts,
// so a completion can never overtake the registration. Controllers reach the
// coordinator only through TarselOperationCompletion.
//
// Ownership: owns the controllers while they run. Made once by the core
// operations service and never torn down while the daemon runs.
//
// Threads: any thread. One mutex guards the slots and the parked requests;
// no controller, scheduler or daemon call is made while it is held. The
// current-jobs file is written under the file's own lock, which the daemon
// core's writer of the same file shares.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/accounts/CurrentJobsFile.h"
#include "daemon/operations/CoordinatorServices.h"
#include "daemon/operations/OperationRequest.h"
#include "daemon/operations/controllers/OperationControllerServices.h"
#include "daemon/operations/controllers/TarselCoreOperationMainController.h"
#include "daemon/operations/errors/TarselOperationCompletion.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/PowerControl.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationsCoordinator final : public TarselOperationCompletion {
 public:
  // What the coordinator is handed. A missing service: nothing known, and
  // the step of the layer behind it traced as skipped.
  struct Services {
    Clock* clock = nullptr;
    CurrentJobsFile* currentJobs = nullptr;
    // Makes the controllers and runs parked starts and the tries of a backup
    // waiting for its slot (none: no controller, a parked start runs at once,
    // a backup's wait is a blocking one).
    std::shared_ptr<OperationControllerService> owner;
    std::shared_ptr<ScheduledOperationService> scheduler;
    std::shared_ptr<BackupCompletionService> backupCompletion;
    // Wakes the machine at a time; none: wake-ups are not scheduled.
    std::shared_ptr<PowerControl> power;
    // The home folders of Mac profiles.
    std::shared_ptr<const Accounts> accounts;
    // The cloud accounts' types (none: taken as 0).
    std::shared_ptr<const AccountTypeService> accountTypes;
  };
  enum class PowerEvent { WillSleep, DidWake, Other };

  explicit TarselCoreOperationsCoordinator(Services services);
  TarselCoreOperationsCoordinator(const TarselCoreOperationsCoordinator&) = delete;
  TarselCoreOperationsCoordinator& operator=(const TarselCoreOperationsCoordinator&) = delete;

  // ---- start and control ----
  // How a backup that finds its slot busy waits for it. Timer: the start is
  // tried again 1 s later by a task on the main queue, up to three times, and
  // the call returns at once (true: taken; a refusal after the last try is
  // traced). Blocking: the call waits up to 3 x 1 s on the clock and answers
  // with the outcome, for the caller that must know it. None: the call
  // refuses at once and sets `*slotTaken` (when given), for a caller that
  // tries again on a timer of its own (the scheduler).
  enum class SlotWait { Timer, Blocking, None };
  // True when the request was taken: started, parked to start later, or
  // waiting (SlotWait::Timer) for its slot.
  // A start refused by OperationStartRequest::checkStart is traced and not taken.
  bool startCoreOperationWithDetails(const OperationStartRequest& request, SlotWait wait = SlotWait::Timer,
                                     bool* slotTaken = nullptr);
  bool startOperationOncePreviousCancelledOperationCompletesWithDetails(const OperationStartRequest& request,
                                                                        SlotWait wait = SlotWait::Timer,
                                                                        bool* slotTaken = nullptr);
  void stopCoreOperationWithDetails(const OperationStartRequest& request);
  void pauseResumeCoreOperationWithPauseState(bool pause, const OperationStartRequest& request);
  // ---- TarselOperationCompletion (called by the controllers) ----
  void operationCompletedWithOperationType(std::int64_t operationType, const std::string& user) override;
  void processPreScheduleOperationCompletionWithData(const Value& data) override;
  void scheduleOperationCompletedWithData(const Value& data) override;
  void manageSystemSleepForCoreOperationsForNotification(PowerEvent event);
  bool didWakeSystemOnDate(Clock::WallTime date);

  // ---- lookups ----
  static std::string getOpStringForOpType(std::int64_t type);
  std::shared_ptr<TarselCoreOperationMainController> getOperationControllerForUser(const std::string& user,
                                                                                   std::int64_t type) const;
  bool doesOperationExistForUser(const std::string& user, std::int64_t type) const;
  bool doesOperationExistForUser(const std::string& user, std::int64_t type, const std::string& profile) const;
  bool isOperationRunning(const std::string& user, std::int64_t type) const;
  std::optional<Value> currentOperationDetailsForUser(const std::string& user, std::int64_t type,
                                                      const std::string& profile) const;
  std::optional<Value> getDetailsOfOngoingOperationForUser(const std::string& user, std::int64_t type) const;
  std::shared_ptr<TarselCoreOperationMainController> getBackupOpControllerForUser(const std::string& user,
                                                                                  const std::string& profile) const;
  std::vector<std::shared_ptr<TarselCoreOperationMainController>> getAllBackupOperationController() const;
  std::vector<std::shared_ptr<TarselCoreOperationMainController>> getAllOperationController() const;
  // The parked request of the account's slot, when one waits.
  std::optional<OperationStartRequest> pendingOperationForUser(const std::string& user, const std::string& slot) const;
  bool shouldPreventSleepForOngoingInteractiveOperation();

  // The current-jobs records: adds the request's record to its account's list.
  void addCurrentJob(const OperationStartRequest& request);
  // Removes the account's first record of the detailed type (a Wi-Fi local
  // backup also takes a record of a local backup).
  void removeCurrentJob(const std::string& user, std::int64_t detailedType);

 private:
  using ControllerPtr = std::shared_ptr<TarselCoreOperationMainController>;
  bool startInteractiveOperationWithOperationDetails(const OperationStartRequest& request, SlotWait wait,
                                                     bool* slotTaken);
  // Tries the waiting backup again 1 s from now; `triesLeft` counts this one.
  void retryForSlot(const OperationStartRequest& request, int triesLeft);
  void traceSlotBusy(const OperationStartRequest& request);
  bool startCDPInteractiveOperationWithOperationDetails(const OperationStartRequest& request);
  // Makes the controller and registers it in its slot (null when none could be made).
  ControllerPtr registerLocked(const OperationStartRequest& request) TARSEL_REQUIRES(mu_);
  // After registerLocked, without the lock: records the job and begins the controller.
  bool admit(const OperationStartRequest& request, const ControllerPtr& controller);
  ControllerPtr slotController(const std::string& user, const std::string& slot) const TARSEL_REQUIRES(mu_);
  void removeOperationControllerForUser(const std::string& user, const std::string& slot);
  void checkForAnyPendingOperationForUser(const std::string& user, std::int64_t type);
  void parkLocked(const std::string& user, const std::string& slot, const OperationStartRequest& request)
      TARSEL_REQUIRES(mu_);
  void softLinkFollowUp(const ControllerPtr& controller, const std::string& user);
  // Changes the account's list of current-job records under the file's lock.
  void updateCurrentJobs(const std::string& user, const std::function<void(Value&)>& change);

  Services services_;
  mutable Mutex mu_;
  std::condition_variable slotFreed_;
  std::map<std::string, std::map<std::string, ControllerPtr>> userOperationControllers_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, OperationStartRequest>> pendingOperations_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
