#pragma once
// TarselCoreOperationsCoordinator: the daemon-wide owner of the running core
// operations. Per cloud account it keeps one "Backup" slot (operation types 0
// and 1) and one "Restore" slot (2 and 3), whatever the Mac profile; it admits
// or refuses a start (a backup waits up to 3 x 1 s for its slot, a restore
// does not wait), records running operations in the current-jobs file, parks a
// request that must wait for a stopped operation (one per account and slot),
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

#include "daemon/core/CurrentJobsFile.h"
#include "daemon/operations/TarselCoreOperationMainController.h"
#include "daemon/operations/TarselOperationCompletion.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationsCoordinator final : public TarselOperationCompletion {
 public:
  // What the coordinator asks of the scheduler, the continuous protection and
  // the repository database; an empty hook is traced as skipped.
  struct Hooks {
    std::function<void(const Value&)> resetSchedulerPlistAfterScheduleOperation;
    std::function<void(const Value&)> scheduleOperationCompleted;
    std::function<void()> resetSchedulerFlagOnScheduleOperationCompletion;
    std::function<bool()> shouldPreventSystemSleepForOngoingScheduleOperation;
    std::function<void()> wakeSystemForUpcomingScheduleOperation;
    std::function<void()> resetScheduledSleep;
    // Applies the continuous-protection changes gathered during an online backup.
    std::function<void(const std::string& user, const std::string& profile)> applyContinuousChanges;
    // Rebuilds the repository server database of the profile.
    std::function<void(const std::string& profile)> recreateRepoDBPostBackupCompletion;
  };
  struct Seams {
    Clock* clock = nullptr;
    CurrentJobsFile* currentJobs = nullptr;
    // Makes the controller of a request (restore: the restore controller).
    std::function<std::shared_ptr<TarselCoreOperationMainController>(const OperationStartRequest& request)>
        makeController;
    // Runs work later on the daemon's main queue (parked starts).
    std::function<void(std::function<void()>)> postToMain;
    Hooks hooks;
    // Asks the platform to wake the machine at a time; true when accepted.
    std::function<bool(Clock::WallTime)> scheduleWake;
    // The home folder of a Mac profile.
    std::function<std::optional<std::string>(const std::string& profile)> homeOf;
    std::function<std::int32_t(const std::string& user)> typeOfUser;
  };
  enum class PowerEvent { WillSleep, DidWake, Other };

  explicit TarselCoreOperationsCoordinator(Seams seams);
  TarselCoreOperationsCoordinator(const TarselCoreOperationsCoordinator&) = delete;
  TarselCoreOperationsCoordinator& operator=(const TarselCoreOperationsCoordinator&) = delete;

  // ---- start and control ----
  // True when the request was taken: started, or parked to start later.
  bool startCoreOperationWithDetails(const Value& request, std::int64_t startType);
  bool startOperationOncePreviousCancelledOperationCompletesWithDetails(const Value& request);
  void stopCoreOperationWithDetails(const Value& request);
  void pauseResumeCoreOperationWithPauseState(bool pause, const Value& request, std::int64_t startType);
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
  std::optional<Value> pendingOperationForUser(const std::string& user, const std::string& slot) const;
  bool shouldPreventSleepForOngoingInteractiveOperation();

  // The current-jobs records (add or remove one record of the request's account).
  void updateCurrentJobsFileWithDetails(const Value& details, bool add);

 private:
  using ControllerPtr = std::shared_ptr<TarselCoreOperationMainController>;
  bool startInteractiveOperationWithOperationDetails(const Value& request);
  bool startCDPInteractiveOperationWithOperationDetails(const Value& request);
  // Makes the controller and registers it in its slot (null when none could be made).
  ControllerPtr registerLocked(const OperationStartRequest& request) TARSEL_REQUIRES(mu_);
  // After registerLocked, without the lock: records the job and begins the controller.
  bool admit(const OperationStartRequest& request, const ControllerPtr& controller);
  ControllerPtr slotController(const std::string& user, const std::string& slot) const TARSEL_REQUIRES(mu_);
  void removeOperationControllerForUser(const std::string& user, const std::string& slot);
  void checkForAnyPendingOperationForUser(const std::string& user, std::int64_t type);
  void parkLocked(const std::string& user, const std::string& slot, const Value& request) TARSEL_REQUIRES(mu_);
  void softLinkFollowUp(const ControllerPtr& controller, const std::string& user);

  Seams seams_;
  mutable Mutex mu_;
  std::condition_variable slotFreed_;
  std::map<std::string, std::map<std::string, ControllerPtr>> userOperationControllers_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, Value>> pendingOperations_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
