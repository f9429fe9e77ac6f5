/*
 * Supplies the restore-specific steps of an operation: which manager runs it, what is traced on a
 * retry, and how its end is recorded. Completion settles the state first, then writes the logs,
 * and reports to the coordinator only for scheduled runs.
 */
#include "daemon/operations/TarselInteractiveRestoreOperationController.h"

#include "daemon/operations/OperationRequest.h"
#include "daemon/operations/TarselCoreOperationsCoordinator.h"

namespace tarsel {

std::shared_ptr<CoreOperationManager> TarselInteractiveRestoreOperationController::chooseManager() {
  // Without a factory there is no manager, so callers have to handle a null result.
  if (!env_.makeManager) return nullptr;
  return env_.makeManager(CoreOperationManager::Kind::Restore, opProgressDict());
}

void TarselInteractiveRestoreOperationController::operationDidStartRetry() {
  writeTraceWithString("Start retry", true);
  TarselCoreOperationMainController::operationDidStartRetry();
}

void TarselInteractiveRestoreOperationController::operationDidCompleteWithStatusMap(std::int32_t status,
                                                                                 const Value& statusData) {
  settleState(status);
  writeTraceWithString("Complete with status", true);
  const Value message = completionMessage(status, statusData);
  // Stays false for runs not started by a schedule. The value is read once, so the logs and the
  // coordinator are given the same answer.
  bool powerOff = false;
  if (operationStartType() == ScheduleStartType) {
    powerOff = isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled();
    if (coordinator_) coordinator_->processPreScheduleOperationCompletionWithData(Value(Value::Dictionary{}));
  }
  taskCompleteStatusUpadateInAllLogFiles(status, message, powerOff);
  // Runs before the coordinator hears about a shutdown, so the permissions are changed by then.
  if (OperationType() == OnlineRestore && serverType() == 3) changePermissionForRestoreLocationRecursively();
  if (operationStartType() == ScheduleStartType && coordinator_)
    coordinator_->scheduleOperationCompletedWithData(Value::makeDictionary({{"shouldShutDown", Value(powerOff)}}));
  processOperationCompletion();
}

}  // namespace tarsel
