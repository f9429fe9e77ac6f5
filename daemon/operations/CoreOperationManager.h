#pragma once
// CoreOperationManager: how an operation controller drives the manager that
// carries out its backup or restore. TarselCoreOperationManager (the base of
// the backup and restore managers) implements it.
//
// Ownership: the controller owns its manager; the manager holds the
// controller's reports (TarselCoreOperationManagerProtocols) weakly.
//
// Threads: startOperationExecutionWithDetails runs the whole operation on the
// calling thread (a thread of the controller's) and returns after the
// completion report. The other calls come from any thread while it runs and
// return at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "daemon/operations/engine/EngineOptions.h"
#include "daemon/operations/OperationRequest.h"
#include "daemon/operations/TarselCoreOperationManagerProtocols.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselOperationDataModel;
class TarselUserData;

class CoreOperationManager {
 public:
  // Which flow the controller asked for.
  enum class Kind { DBFetchBackup, EnumerateBackup, RsyncBackup, Restore };

  virtual ~CoreOperationManager() = default;
  virtual void setControllerDelegate(std::weak_ptr<TarselCoreOperationManagerProtocols> delegate) = 0;
  // Runs the operation to its end; reports operationDidCompleteWithStatus once.
  virtual void startOperationExecutionWithDetails(const OperationStartRequest& request) = 0;
  // Pause: engines held and the throttle file at "-1"; resume: the user's throttle again.
  virtual void pauseOperation() = 0;
  virtual void resumeOperation() = 0;
  // Stop: the operation ends through its normal completion with status 3.
  virtual void cancelOperation() = 0;
  // Re-reads the user's bandwidth settings and applies them.
  virtual void resetBandwidthThrottle() = 0;
  // After a pause or resume of an rsync-protocol account: the engines' limit follows the throttle.
  virtual void SetLatestBandwidthThrottleValueForRsync() {}
  // The last file progress reported (empty map before the first).
  virtual Value getLastProgressDictionary() = 0;
  // The engine option dictionary of the operation (empty until built).
  virtual EngineOptions engineArguments() const { return {}; }
  // The local drive of the running operation was unmounted.
  virtual void localBackupDestinationEjected() {}
};

// What the controller hands the factory of the manager: the flow, the start
// request, the account record, the profile, the operation data it shares with
// the manager, and whether missing files count as failures for this user.
struct CoreOperationManagerInputs {
  CoreOperationManager::Kind kind = CoreOperationManager::Kind::DBFetchBackup;
  const OperationStartRequest* request = nullptr;  // valid during the call
  std::shared_ptr<TarselUserData> userObject;
  std::string profile;
  std::shared_ptr<TarselOperationDataModel> operationData;
  bool notifySpecialFailureState = true;
};

}  // namespace tarsel
