/*
 * Runs a restore as a core operation: it picks the restore manager and turns that manager's
 * reports into client frames and an ordered finish. Completion settles the state, builds the final
 * frame, ends the logs and then closes the operation, with coordinator calls before and after the
 * log step for scheduled jobs.
 */
#include "daemon/operations/controllers/TarselInteractiveRestoreOperationController.h"

#include "daemon/operations/OperationRequest.h"
#include "daemon/operations/errors/TarselOperationCompletion.h"

namespace tarsel {

std::shared_ptr<CoreOperationManager> TarselInteractiveRestoreOperationController::chooseManager(
    const OperationStartRequest& request) {
  return makeManager(CoreOperationManager::Kind::Restore, request);
}

void TarselInteractiveRestoreOperationController::operationDidCompleteEngineFileGeneration() {
  writeTraceWithString("Complete engine file generation", true);
  // This is a copy of the stored frame, so changing its type here leaves the shared one as it was.
  ProgressFrame message = progressFrame();
  message.progressType = ProgressListsWritten;
  sendTCPMessageWithData(message);
  markAllListsWritten();
}

void TarselInteractiveRestoreOperationController::operationDidStartRetry() {
  writeTraceWithString("Start retry", true);
  TarselCoreOperationMainController::operationDidStartRetry();
}

void TarselInteractiveRestoreOperationController::operationDidCompleteWithStatusMap(std::int32_t status,
                                                                                 const ProgressFrameData& statusData) {
  // An earlier cancelled or failed state survives this call, but the frame and logs below still
  // receive the status passed in.
  settleState(status);
  writeTraceWithString("Complete with status", true);
  ProgressFrame message = completionMessage(status, statusData);
  // A single-file version restore reports where the engine put the file.
  if (isVersionRestore(opModelData()->operationDetailedType()) &&
      opModelData()->versionModel()->versionRestoreType() == 1 && operationManager()) {
    if (auto location = operationManager()->engineArguments().text(EngineOption::RestoreLocation))
      message.operationData->restoreLocation = *location;
  }
  bool powerOff = false;
  if (operationStartType() == ScheduleStartType) {
    powerOff = isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled();
    // Has to come before the logs are ended below, because they report the coming shutdown.
    setIsPowerOffAfterScheduleJobCompletion(powerOff);
    if (coordinator_) coordinator_->processPreScheduleOperationCompletionWithData(Value(Value::Dictionary{}));
  }
  taskCompleteStatusUpadateInAllLogFiles(status, message);
  // Interactive starts skip both coordinator calls, and powerOff stays false for them.
  if (operationStartType() == ScheduleStartType && coordinator_)
    coordinator_->scheduleOperationCompletedWithData(Value::makeDictionary({{"shouldShutDown", Value(powerOff)}}));
  processOperationCompletion();
}

}  // namespace tarsel
