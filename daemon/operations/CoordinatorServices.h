#pragma once
// The services the operations coordinator (TarselCoreOperationsCoordinator)
// is handed, grouped by role: its owner (who makes the controllers and runs
// later work on the daemon's main queue), the scheduler's part of a
// scheduled operation and of sleep and wake, and the follow-ups of a finished
// backup in continuous protection and the repository database. In the
// program TarselCoreOperations, the daemon's scheduler and the program's
// wiring implement them; tests hand in small fakes.
//
// Threads: any thread; the coordinator never calls them with its lock held.

#include <functional>
#include <memory>
#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationMainController;
struct OperationStartRequest;

// The coordinator's owner.
class OperationControllerService {
 public:
  virtual ~OperationControllerService() = default;
  // The controller of a request (a restore: the restore controller); null: none.
  virtual std::shared_ptr<TarselCoreOperationMainController> makeController(const OperationStartRequest& request) = 0;
  // Runs `work` later on the daemon's main queue (parked starts).
  virtual void postToMain(std::function<void()> work) = 0;
  // Runs `work` `delay` of the daemon's clock from now on the main queue (the
  // tries of a backup waiting for its slot).
  virtual void postToMainAfter(Clock::Duration delay, std::function<void()> work) = 0;
};

// The scheduler's part of a scheduled operation's end and of sleep and wake.
class ScheduledOperationService {
 public:
  virtual ~ScheduledOperationService() = default;
  // Before the completion: the scheduler resets its record of the run.
  virtual void resetSchedulerPlistAfterScheduleOperation(const Value& details) = 0;
  // The scheduled operation completed ("shouldShutDown").
  virtual void scheduleOperationCompleted(const Value& details) = 0;
  // The scheduled job has ended for the scheduler (before its logs are
  // written): the next job may start.
  virtual void resetSchedulerFlagOnScheduleOperationCompletion() = 0;
  // The machine is about to sleep: true keeps it awake for the scheduled run.
  virtual bool shouldPreventSystemSleepForOngoingScheduleOperation() = 0;
  // The machine sleeps: wake it for the next scheduled run.
  virtual void wakeSystemForUpcomingScheduleOperation() = 0;
  // The machine woke.
  virtual void resetScheduledSleep() = 0;
};

// Follow-ups of a finished online backup in other layers.
class BackupCompletionService {
 public:
  virtual ~BackupCompletionService() = default;
  // Applies the continuous-protection changes gathered during the backup.
  virtual void applyContinuousChanges(const std::string& user, const std::string& profile) = 0;
  // Rebuilds the repository server database of the profile.
  virtual void recreateRepoDBPostBackupCompletion(const std::string& profile) = 0;
};

}  // namespace tarsel
