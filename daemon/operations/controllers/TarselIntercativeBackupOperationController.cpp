/*
 * Picks the manager that runs a backup and closes the backup when that manager reports its end.
 * chooseManager clears the enumeration flag in the operation data, then lets managerKind decide;
 * for some online backups that decision reads the user's dedup status file, which writes the flag
 * again. operationDidCompleteWithStatusMap settles the state first, then goes through scheduler,
 * quota, logs and database notice, and hands the operation back last.
 */
#include "daemon/operations/controllers/TarselIntercativeBackupOperationController.h"

#include "daemon/operations/OperationRequest.h"
#include "daemon/operations/errors/TarselOperationCompletion.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/users/AccountFiles.h"

namespace tarsel {

bool TarselIntercativeBackupOperationController::checkDedupStatusForOnlineBackupFromPlist() const {
  // Any other detailed type returns before the flag is written, so the flag keeps the value it
  // had.
  if (runningDetailedType() != OnlineBackupOp) return false;
  const std::string path =
      standardizePath(fillPlaceholders(MVLocalizedString("UserStatusForDedup"), {homeFolder(), requestUserName()}));
  const auto status = AccountFiles::readDictionary(path);
  // No dictionary, no such key, or a value other than "0" counts as no enumeration, and
  // managerKind then falls through to DBFetchBackup.
  const bool enumerate =
      status && status->get("EnumerationStatus") && status->get("EnumerationStatus")->asString() == "0";
  opModelData()->setShouldEnumerateForOnlineBackup(enumerate);
  return enumerate;
}

std::optional<CoreOperationManager::Kind> TarselIntercativeBackupOperationController::managerKind() const {
  using Kind = CoreOperationManager::Kind;
  // The order of the tests matters: an OnlineBackupOp on server type 3 gets RsyncBackup however it
  // was started, and its status file is not read.
  const auto detailed = OperationDetailedType();
  if (detailed == LocalBackupOp || detailed == OnlineBackupNetworkDriveOp) return Kind::EnumerateBackup;
  if (detailed != OnlineBackupOp) return std::nullopt;
  if (serverType() == 3) return Kind::RsyncBackup;
  // This start type decides by user type alone: 1 gives DBFetchBackup, anything else or no
  // accounts service gives EnumerateBackup. The status file is skipped, so the flag can be false
  // although the kind is EnumerateBackup.
  if (operationStartType() == VexloCDPStartType)
    return (services_.accounts && services_.accounts->typeOfUser(requestUserName()) == 1) ? Kind::DBFetchBackup : Kind::EnumerateBackup;
  if (checkDedupStatusForOnlineBackupFromPlist()) return Kind::EnumerateBackup;
  return Kind::DBFetchBackup;
}

std::shared_ptr<CoreOperationManager> TarselIntercativeBackupOperationController::chooseManager(
    const OperationStartRequest& request) {
  // Has to come before managerKind, which may set the flag to true; a later reset would wipe that
  // answer.
  opModelData()->setShouldEnumerateForOnlineBackup(false);
  const auto kind = managerKind();
  if (!kind || !services_.run) return nullptr;
  switch (*kind) {
    case CoreOperationManager::Kind::EnumerateBackup:
      writeTraceWithString("Initializing Enumerate type Backup Manager", true);
      break;
    case CoreOperationManager::Kind::DBFetchBackup:
      writeTraceWithString("Initializing DB Fetch type Backup Manager", true);
      break;
    case CoreOperationManager::Kind::RsyncBackup:
      writeTraceWithString("Initializing Rsync type Backup Manager", true);
      break;
    default:
      break;
  }
  return makeManager(*kind, request);
}

void TarselIntercativeBackupOperationController::operationDidCompleteWithStatusMap(std::int32_t status,
                                                                                const ProgressFrameData& statusData) {
  settleState(status);
  writeTraceWithString("Operation Did Complete With Status " + std::to_string(status), true);
  const ProgressFrame message = completionMessage(status, statusData);
  bool powerOff = false;
  // A scheduled backup ended for a restart reason asks for a restart and leaves powerOff false;
  // otherwise the account's setting decides. Other start types keep powerOff false.
  if (operationStartType() == ScheduleStartType) {
    Value forScheduler(Value::Dictionary{});
    if (isRestartReason(operationCancellationType())) forScheduler.set("shouldRestartSchedule", Value(1));
    else powerOff = isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled();
    setIsPowerOffAfterScheduleJobCompletion(powerOff);
    if (coordinator_) coordinator_->processPreScheduleOperationCompletionWithData(forScheduler);
  }
  // Points into statusData, so it is good for this call only; without statistics the figures below
  // fall back to 0.
  const Value* stats = statusData.statsData ? &*statusData.statsData : nullptr;
  if (OperationType() == OnlineBackup) {
    const double quota = stats ? stats->realFor("totalQuotaSize", 0) : 0;
    writeTraceWithString("Added quota details with size:" + std::to_string(quota), true);
    updateQuotaDetails(stats ? stats->realFor("totalBackedUpSizeConsideredForEngine", 0) : 0);
  }
  if (OperationType() == LocalBackup) {
    // The desktop application reports the local drive's use itself while it runs.
    const bool appRunning = services_.machine && services_.machine->isDesktopApplicationRunning(profileName());
    if (!appRunning)
      runFollowUp("uploadLocalBackupQuotaForUser",
                  [&](OperationFollowUpService& f) { return f.uploadLocalBackupQuota(requestUserName(), profileName()); });
  }
  taskCompleteStatusUpadateInAllLogFiles(status, message);
  // Tests the detailed type, so an OnlineBackupNetworkDriveOp run sends no notice.
  if (opModelData()->operationDetailedType() == OnlineBackupOp) {
    // The local file database is brought up to date after the backup.
    Value set = Value::makeArray();
    for (const auto& p : opModelData()->operationSet()) set.array().push_back(Value(p));
    runFollowUp("notifyDaemonWithOpCode", [&](OperationFollowUpService& f) {
      return f.notifyDaemonWithOpCode("bckp", set, requestUserName(), profileName());
    });
  }
  // Second call to the coordinator for a scheduled backup: the power-off choice is passed on only
  // after quota, logs and the database notice have had their turn.
  if (operationStartType() == ScheduleStartType && coordinator_)
    coordinator_->scheduleOperationCompletedWithData(Value::makeDictionary({{"shouldShutDown", Value(powerOff)}}));
  processOperationCompletion();
}

}  // namespace tarsel
