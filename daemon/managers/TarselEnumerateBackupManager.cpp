/*
 * Carries one backup through on the calling thread: it prepares the operation and its destination,
 * lets the creator walk the backup set, then blocks until completion is signalled. Lists are
 * handed to the engines while the walk is still going, so the engines may finish before it does,
 * and both ends check whether work is left. The callbacks for a new list and for the end of the
 * walk first read the shared operation state, so reports that arrive after a stop fall away. The
 * ways to end meet in completeOperation, which lets one caller through and wakes the waiting
 * start.
 */
#include "daemon/managers/ListHandOver.h"
#include "daemon/managers/TarselEnumerateBackupManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>

#include "daemon/managers/restore/DrivePathsFile.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

using State = TarselOperationDataModel;

}  // namespace

TarselEnumerateBackupManager::TarselEnumerateBackupManager(TarselCoreOperationManagerServices services,
                                                           EnumerationManagerOptions options)
    : TarselCoreOperationManager(std::move(services)), options_(std::move(options)) {}

TarselEnumerateBackupManager::~TarselEnumerateBackupManager() = default;

// Hands out a shared pointer copied under the lock, since the creator is set on the operation's
// thread while others may ask for it. The copy keeps the creator alive for the caller.
std::shared_ptr<TarselEnumerationBackupProcessesFilesCreator> TarselEnumerateBackupManager::creator() const {
  std::lock_guard<std::mutex> g(creatorMu_);
  return creator_;
}

bool TarselEnumerateBackupManager::stoppedOrFailed() const {
  const auto s = operationData()->operationCurrentState();
  return s == State::kStateCancelled || s == State::kStateFailed;
}

// Each of the three branches must lead to completeOperation, because the wait at the end has no
// time limit. If completion was reached inside a branch, the wait returns at once.
void TarselEnumerateBackupManager::startOperationExecutionWithDetails(const OperationStartRequest& request) {
  writeTraceWithString("Start with backup execution", false);
  setOperationDataWithDetails(request);
  if (auto c = controllerDelegate()) c->operationDidStart();
  if (!initializeBackupOperation()) {
    completeOperation();
  } else if (!shouldContinueOperation()) {
    writeTraceWithString("Engine operation complete called as exiting the enumerate backup", false);
    enginesControllerDidCompleteAllEnginesProcessing();
  } else {
    startEngineFilesCreationWithDeatil(request);
    // Stopped before any engine ran: nothing else will complete the operation.
    auto& engines = enginesController();
    // Equal counts mean that no engine is left to report an end, for instance 0 and 0 when the
    // stop came before the first list. With 2 launched and 1 completed, the running engine's end
    // completes the operation instead.
    if (stoppedOrFailed() && engines.numberOfEnginesLaunched() == engines.numberOfEnginesCompletedProcessing())
      enginesControllerDidCompleteAllEnginesProcessing();
  }
  waitForCompletion();
}

// The local destination is settled before the engines are prepared and the arguments built. On
// false neither of these has happened, and the caller completes the operation directly.
bool TarselEnumerateBackupManager::initializeBackupOperation() {
  initializeBackupDetails();
  if (operationData()->operationType() == LocalBackup && !initializeLocalBackup()) return false;
  if (!shouldContinueEngineProcessing()) return false;
  hookUpEngines();
  setBackupArguments();
  return true;
}

void TarselEnumerateBackupManager::hookUpEngines() { prepareEngines(numberOfEngines()); }

// Sets the engine's destination to the user's folder on the drive plus one more name: the server
// root for server type 1, otherwise the machine name. Either name must be a plain path component,
// or the backup could land outside that folder.
bool TarselEnumerateBackupManager::initializeLocalBackup() {
  auto data = operationData();
  const std::string drive = data->localBackupDrivePath();
  const std::string user = userObject()->userName();
  if (drive.empty()) return true;  // the start check reports the missing destination
  const std::string folder = fillPlaceholders(MVLocalizedString("LocalFolderForDestinationDrive"), {drive, user});
  if (data->serverType() == 1) {
    if (!initializeLocalBackupForDedupUser(drive)) return false;
    data->setDestinationForEngine(folder + "/" + userObject()->serverRoot());
  } else {
    const std::string mpc = userObject()->mpcName();
    if (!isSinglePathComponent(mpc)) {
      failOperationWithError(
          TarselOperationErrorDataModel::critical("The machine name of the account is not a plain name: " + mpc));
      return false;
    }
    data->setDestinationForEngine(folder + "/" + mpc);
  }
  // Comes after the destination is set, because the context copies it. If the factory returns
  // null, webdavTransfer_ stays empty and the creator is later told that no transfer is available.
  if (data->operationDetailedType() == LocalBackupWifiOp && data->localBackupDriveType() == 0 &&
      options_.makeWebdavTransfer) {
    WifiTransferContext context;
    context.mainManager = this;
    context.userName = userObject()->userName();
    context.destinationForEngine = data->destinationForEngine();
    context.clock = &clock();
    if (const auto credentials = engineCredentials()) context.engineOwner = {credentials->uid, credentials->gid};
    webdavTransfer_ = options_.makeWebdavTransfer(context);
    if (webdavTransfer_) webdavTransfer_->initialize([this] { webDavTransferCompleted(); });
  }
  return true;
}

// Tells two outcomes apart. No result at all means a name was unusable and fails the operation,
// while a result that carries a problem is only traced.
bool TarselEnumerateBackupManager::initializeLocalBackupForDedupUser(const std::string& drive) {
  writeTraceWithString("start create dbpaths.xml", false);
  const auto& user = *userObject();
  const auto written =
      DrivePathsFile::writeForDrive(drive, {user.serverRoot(), user.deviceID(), user.userName(), user.mpcName()});
  if (!written) {
    failOperationWithError(TarselOperationErrorDataModel::critical(
        "The server root of the account is not a plain name: " + user.serverRoot()));
    return false;
  }
  writeTraceWithString("======databasePathInfo 2 " + written->text, false);
  // The backup goes on when the file could not be written.
  if (written->problem) writeTraceWithString(*written->problem, true);
  return true;
}

void TarselEnumerateBackupManager::startEngineFilesCreationWithDeatil(const OperationStartRequest& request) {
  auto data = operationData();
  TarselOperationProcessesFilesCreator::Services creatorServices{services().accounts, services().mounts};
  TarselEnumerationBackupProcessesFilesCreator::Options options;
  options.clock = &clock();
  options.settings = options_.enumerationSettings;
  // Depends on initializeLocalBackup having run, since that is where the transfer is made.
  options.webdavTransferAvailable = webdavTransfer_ != nullptr;
  // Only root can take on another user's rights, so in any other process the rights option stays
  // unset.
  if (::geteuid() == 0 && services().accounts)
    if (auto account = services().accounts->byName(profile()))
      options.rights = MeasuringUser{account->name, account->uid, account->gid};
  auto creator = std::make_shared<TarselEnumerationBackupProcessesFilesCreator>(creatorServices, options);
  creator->setDelegate(this);
  creator->setUserName(userObject()->userName());
  creator->setProfileName(profile());
  creator->setPathForOperationFolder(pathForOperationFolder());
  const bool driveOrNetwork =
      data->operationType() == LocalBackup || data->operationDetailedType() == OnlineBackupNetworkDriveOp;
  // The set in the request is used only when it is not empty and the backup goes neither to a
  // local drive nor from a network drive. In the other cases the set of the operation data
  // applies.
  creator->setOperationSet(!driveOrNetwork && !request.cdpBackupSet().empty() ? request.cdpBackupSet()
                                                                               : data->operationSet());
  {
    std::lock_guard<std::mutex> g(creatorMu_);
    creator_ = creator;
  }
  setEngineInputFilesCreator(creator);
  creator->initializeExcludeController();
  // A stop that came while the creator was being made.
  if (stoppedOrFailed()) creator->stopProcessFileCreation();
  // List and completion callbacks arrive during this call, so the delegate, names, folder, set and
  // excludes must all be in place before it.
  creator->startProcessFileCreation();
  writeTraceWithString(driveOrNetwork ? " start engine files creation"
                                      : " start engine files creation for Vexlo CDP backup",
                       false);
}

void TarselEnumerateBackupManager::didCreateFileWithIndex(std::int64_t index,
                                                          const std::optional<CreatorStatistics>& statistics,
                                                          const std::string& fileName) {
  // A list that arrives after a stop is dropped here, so it starts no engine.
  if (stoppedOrFailed()) return;
  handOverList(*this, index, statistics, fileName);
}

void TarselEnumerateBackupManager::didFailToWriteFileList(const std::string& path, const std::string& reason) {
  if (failOperationWithError(
          TarselOperationErrorDataModel::critical("Unable to write the engine list " + path + ": " + reason)))
    stopOperation();
}

// Decides what is left to do once no more lists will come: complete at once when there were none,
// start the small-file engine, or complete on behalf of engines that have already ended.
void TarselEnumerateBackupManager::didCompleteFileListCreationWithDetails(const ListCreationEnd& end) {
  (void)end;
  const auto state = operationData()->operationCurrentState();
  if (state == State::kStateCancelled || state == State::kStateFailed || state == State::kStateCompleted) return;
  operationData()->setEngineFileCreationState(State::kEngineFileCreationComplete);
  if (auto c = controllerDelegate()) c->operationDidCompleteEngineFileGeneration();
  writeTraceWithString("TOTAL FILES FETCHED FOR OPERATION " + std::to_string(totalFilesConsidered()), false);
  auto& engines = enginesController();
  // Indexes count from 0, so only a negative value in both series means that no list was handed
  // over.
  if (engines.totalEnginefileIndex() < 0 && engines.totalEnginefileLessThan3mbIndex() < 0) {
    completeOperation();
    return;
  }
  // Set through encounteredLessThan3MBForTarselWifiDevice when the walk met its first small file
  // for the Wi-Fi transfer.
  if (shouldStartLessThan3MBBackup_) {
    createTempFileForOfflineLogin();
    engines.startEngineForInputFileIndex(engines.totalEnginefileLessThan3mbIndex());
  }
  // Every engine may have ended before the lists were complete: nothing would report it.
  if (engines.didAllEnginesCompletedProcessingAndWaiting() &&
      engines.currentEnginefileLessThan3mbIndex() == engines.totalEnginefileLessThan3mbIndex()) {
    enginesControllerDidCompleteAllEnginesProcessing();
  }
}

void TarselEnumerateBackupManager::enginesControllerDidCompleteAllEnginesProcessing() {
  auto c = creator();
  writeTraceWithString("Engines Controller Completed All Engines Processing | Number of input file " +
                           std::to_string(c ? c->totalFilesWriteIntoInputFile() : 0) +
                           " | Number of output file from engine " +
                           std::to_string(enginesController().totalFilesOutputFromEngine()),
                       false);
  // Must be set before the transfer is examined. webDavTransferCompleted completes the operation
  // only if it sees this state, so a transfer that ended between a check and a later assignment
  // would leave the start waiting forever.
  operationData()->setEnginesProcessingState(State::kEnginesAllEnded);
  if (!enginesController().isLessThan3MBEngineFilesStartedProcessing() || !webdavTransfer_ ||
      webdavTransfer_->didCompleteTransfer() || webdavTransfer_->shouldStopTransfer()) {
    completeOperation();
    return;
  }
  writeTraceWithString(" all engines completed processing but wifi webdav tranfer still in progress.", false);
}

// A transfer that ends while engines still run does nothing here. The engines' end then finds
// didCompleteTransfer true and completes the operation.
void TarselEnumerateBackupManager::webDavTransferCompleted() {
  if (operationData()->enginesProcessingState() == State::kEnginesAllEnded) completeOperation();
}

TarselEngineOperationManagerProtocol* TarselEnumerateBackupManager::webdavTransferManager() {
  return webdavTransfer_ ? webdavTransfer_->engineReports() : nullptr;
}

std::string TarselEnumerateBackupManager::webdavTransferTemporaryFolder() {
  return webdavTransfer_ ? webdavTransfer_->temporaryFolder() : std::string();
}

// Only stops the work. Completion follows from the engines' end or, when none is running, from the
// check in startOperationExecutionWithDetails.
void TarselEnumerateBackupManager::cancelOperation() {
  if (!cancelWhileRunning()) return;
  stopOperation();
  if (webdavTransfer_) webdavTransfer_->stopTransferOperation();
  updateDBThumbnailCompletionWithStatus(false);
}

void TarselEnumerateBackupManager::localBackupDestinationEjected() {
  if (operationData()->operationType() != LocalBackup) return;
  // When this returns false the failure was not taken, so the engines and the transfer are left
  // alone.
  if (!failOperationWithError(TarselOperationErrorDataModel::critical(
          "Backup failed since the selected disk for local backup was ejected. Kindly "
          "load the disk again to continue backups.")))
    return;
  stopOperation();
  if (webdavTransfer_) webdavTransfer_->stopTransferOperation();
}

// The exchange lets exactly one caller past, whatever thread it is on. The order below matters:
// the final state is set before the thumbnail status reads it, and the counts are corrected before
// the controller gets its completion report.
void TarselEnumerateBackupManager::completeOperation() {
  if (completed_.exchange(true)) return;
  auto data = operationData();
  markCompletedUnlessStopped();
  cleanExecutables();
  updateDBThumbnailCompletionWithStatus(data->operationCurrentState() == State::kStateCompleted);
  removeOperationFolderUnlessRetained();
  if (webdavTransfer_) webdavTransfer_->removeTemporaryFolder();
  if (skipCount() != 0) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "SKIP_CASE: SkipCount in completeOperation: " + std::to_string(skipCount()), false);
    adjustConsideredFilesCount();
  }
  updateFileStatsWithMissingFilesCount();
  writeErrorLogsForPermissionDeniedFolders();
  enginesController().clearDelegateReferenceOnComplteOperation();
  updateControllerWithOperationCompletion();
  // done_ comes last because the start may return as soon as it is seen. Notifying under the lock
  // means the waiter cannot leave its wait before notify_all has finished with the condition
  // variable.
  std::lock_guard<std::mutex> g(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void TarselEnumerateBackupManager::waitForCompletion() {
  std::unique_lock<std::mutex> lk(doneMu_);
  // The predicate covers both a completion that came before the wait and a spurious wake-up.
  doneCv_.wait(lk, [this] { return done_; });
}

}  // namespace tarsel
