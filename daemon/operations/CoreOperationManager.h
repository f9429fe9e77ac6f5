#pragma once
// CoreOperationManager: how an operation controller drives the manager that
// carries out its backup or restore. The managers of the backup and restore
// flows implement it; until they are built into the daemon, the controllers
// use StandInOperationManager behind the same interface.
//
// Ownership: the controller owns its manager; the manager holds the
// controller's reports (TarselCoreOperationManagerProtocols) weakly.
//
// Threads: startOperationExecutionWithDetails runs the whole operation on the
// calling thread (a thread of the controller's) and returns after the
// completion report. The other calls come from any thread while it runs and
// return at once.

#include <memory>

#include "daemon/operations/TarselCoreOperationManagerProtocols.h"
#include "foundation/values/Value.h"

namespace tarsel {

class CoreOperationManager {
 public:
  // Which flow the controller asked for.
  enum class Kind { DBFetchBackup, EnumerateBackup, RsyncBackup, Restore };

  virtual ~CoreOperationManager() = default;
  virtual void setControllerDelegate(std::weak_ptr<TarselCoreOperationManagerProtocols> delegate) = 0;
  // Runs the operation to its end; reports operationDidCompleteWithStatus once.
  virtual void startOperationExecutionWithDetails(const Value& request) = 0;
  // Pause: engines held and the throttle file at "-1"; resume: the user's throttle again.
  virtual void pauseOperation() = 0;
  virtual void resumeOperation() = 0;
  // Stop: the operation ends through its normal completion with status 3.
  virtual void cancelOperation() = 0;
  // Re-reads the user's bandwidth settings and applies them.
  virtual void resetBandwidthThrottle() = 0;
  // The last file progress reported (empty map before the first).
  virtual Value getLastProgressDictionary() const = 0;
  // The local drive of the running operation was unmounted.
  virtual void localBackupDestinationEjected() {}
};

}  // namespace tarsel
