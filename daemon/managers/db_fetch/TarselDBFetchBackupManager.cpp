#include "daemon/managers/db_fetch/TarselDBFetchBackupManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/database/server/TSServerDatabaseUpdater.h"
#include "daemon/managers/ListHandOver.h"
#include "daemon/managers/db_fetch/TarselLinkOperationHandler.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {
using State = TarselOperationDataModel;
constexpr const char* kOnline = "Online";
constexpr std::int32_t kLinkRequested = 5000;
constexpr std::int32_t kLinkListsDone = 5002;

std::string stringOf(const Value& v, const char* key) {
  const Value* x = v.get(key);
  if (!x) return {};
  if (x->isString()) return x->string();
  if (x->isInteger()) return std::to_string(x->integer());
  return {};
}

std::int64_t integerOf(const Value& v, const char* key) {
  const Value* x = v.get(key);
  if (!x) return 0;
  if (x->isInteger()) return x->integer();
  if (x->isString()) return std::atoll(x->string().c_str());
  return 0;
}

}  // namespace

// The creator's view of one run: the manager's enumeration and the
// account's server databases.
class TarselDBFetchBackupManager::RunSources final : public DBFetchSourcesService {
 public:
  // `storage`: the run started its own enumeration (storage accounts).
  RunSources(TarselDBFetchBackupManager& manager, std::string user, bool storage)
      : manager_(manager), user_(std::move(user)), storage_(storage) {}
  std::shared_ptr<RegistryEnumeration> enumeration() override { return manager_.enumeration(); }
  std::optional<bool> enumerationRunning() override {
    if (!storage_) return std::nullopt;
    return manager_.storageEnumerationRunning_.load();
  }
  std::optional<CreatorStatistics> enumerationTotals() override {
    auto e = manager_.enumeration();
    return e && manager_.options_.runs ? manager_.options_.runs->enumerationTotals(e) : std::nullopt;
  }
  std::shared_ptr<TSServerDatabaseController> accountDatabase() override {
    return databases() ? databases()->accountDatabase(user_) : nullptr;
  }
  std::shared_ptr<TSServerDatabaseController> repoDatabase() override {
    return databases() ? databases()->repoDatabase(user_) : nullptr;
  }
  std::shared_ptr<TSServerDatabaseUpdater> updater() override {
    return databases() ? databases()->updater(user_, manager_.profile()) : nullptr;
  }

 private:
  AccountServerDatabasesService* databases() const { return manager_.options_.serverDatabases.get(); }
  TarselDBFetchBackupManager& manager_;
  const std::string user_;
  const bool storage_;
};

TarselDBFetchBackupManager::TarselDBFetchBackupManager(TarselCoreOperationManagerServices services,
                                                       DBFetchManagerOptions options)
    : TarselCoreOperationManager(std::move(services)),
      options_(std::move(options)),
      syncProgressQueue_("syncProgressQueue"),
      errorQueue_("errorQueue"),
      linkQueue_("linkQueue") {
  syncProgressQueue_.setMaxConcurrentOperationCount(1);
  errorQueue_.setMaxConcurrentOperationCount(1);
  linkQueue_.setMaxConcurrentOperationCount(1);
  requireService(options_.spawner, "TarselDBFetchBackupManager", "a spawner");
}

TarselDBFetchBackupManager::~TarselDBFetchBackupManager() {
  if (auto c = creator()) c->stopProcessFileCreation();
  stopStorageEnumeration();
  if (enumerationThread_.joinable()) enumerationThread_.join();
  syncProgressQueue_.cancelAllOperations();
  errorQueue_.cancelAllOperations();
  linkQueue_.cancelAllOperations();
  syncProgressQueue_.waitUntilAllOperationsAreFinished();
  errorQueue_.waitUntilAllOperationsAreFinished();
  linkQueue_.waitUntilAllOperationsAreFinished();
}

std::shared_ptr<TarselDBFetchBackupProcessFileCreator> TarselDBFetchBackupManager::creator() const {
  std::lock_guard<std::mutex> g(creatorMu_);
  return creator_;
}

std::string TarselDBFetchBackupManager::linkFolder() const {
  // Beside the operation folder ("<root user folder>/Operation/Backup/"):
  // root's, 0700, never in the user's home.
  std::string folder = pathForOperationFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return fs::path(folder).parent_path().string() + "/Link";
}

bool TarselDBFetchBackupManager::stoppedOrFailed() const {
  const auto s = TarselCoreOperationManager::operationData()->operationCurrentState();
  return s == State::kStateCancelled || s == State::kStateFailed;
}

std::int32_t TarselDBFetchBackupManager::accountTypeOfUser() const {
  auto user = userObject();
  return user && services().accountTypes ? services().accountTypes->typeOfUser(user->userName()) : 0;
}

std::shared_ptr<RegistryEnumeration> TarselDBFetchBackupManager::enumeration() const {
  if (storageEnumeration_) return storageEnumeration_;
  auto user = userObject();
  return options_.enumerations && user ? options_.enumerations->enumeration(user->userName(), profile()) : nullptr;
}

// ---- start ----

void TarselDBFetchBackupManager::startOperationExecutionWithDetails(const OperationStartRequest& request) {
  writeTraceWithString("Start with DB fetch backup execution", false);
  setOperationDataWithDetails(request);
  if (auto c = controllerDelegate()) c->operationDidStart();
  auto data = TarselCoreOperationManager::operationData();
  auto user = userObject();
  database_ = services().objects && user ? services().objects->dbController(user->userName(), profile())
                                         : BackupDatabaseAreas{};
  if (!database_) {
    if (failOperationWithError(
            TarselOperationErrorDataModel::critical("The backup database of the profile cannot be opened")))
      writeTraceWithString("No backup database for the database-fetch backup", true);
    completeOperation();
    return;
  }

  TarselOperationProcessesFilesCreator::Services creatorServices{services().accounts, services().mounts};
  TarselDBFetchBackupProcessFileCreator::Sources sources;
  sources.batches = database_.batches;
  sources.counts = database_.counts;
  const std::string userName = user->userName();
  sources.run = std::make_shared<RunSources>(*this, userName, data->serverType() == 0);
  sources.clock = &clock();
  sources.accountType = accountTypeOfUser();
  sources.serverType = data->serverType();
  sources.linkFolder = linkFolder();
  auto c = std::make_shared<TarselDBFetchBackupProcessFileCreator>(creatorServices, std::move(sources));
  c->setFetchDelegate(this);
  c->setUserName(userName);
  c->setProfileName(profile());
  c->setPathForOperationFolder(pathForOperationFolder());
  c->setOperationSet(data->operationSet());
  c->setOperationTypes(data->operationDetailedType(), data->operationStartType());
  {
    std::lock_guard<std::mutex> g(creatorMu_);
    creator_ = c;
  }
  setEngineInputFilesCreator(c);
  c->initializeExcludeController();
  c->checkForMissingBackupsetContent();

  if (!initializeBackupOperation()) {
    // Completed already (everything in sync, stopped, failed), or cancelled before the lists.
    completeOperation();
  } else if (!shouldContinueOperation()) {
    writeTraceWithString("Engine operation complete called as exiting the backup", false);
    enginesControllerDidCompleteAllEnginesProcessing();
  } else {
    if (stoppedOrFailed()) c->stopProcessFileCreation();
    if (data->operationDetailedType() == OnlineBackupOp) {
      c->setNonSyncFileCount(nonSyncFileCount_);
      c->startProcessFileCreation();
    }
    // Stopped while no engine runs: nothing else completes the operation.
    auto& engines = enginesController();
    if (stoppedOrFailed() && engines.numberOfEnginesLaunched() == engines.numberOfEnginesCompletedProcessing())
      enginesControllerDidCompleteAllEnginesProcessing();
  }
  std::unique_lock<std::mutex> lk(doneMu_);
  doneCv_.wait(lk, [this] { return done_; });
}

bool TarselDBFetchBackupManager::initializeBackupOperation() {
  initializeBackupDetails();
  auto data = TarselCoreOperationManager::operationData();
  bool prepared = true;
  if (data->serverType() == 0) prepared = startEnumerationAndDeleteOldDBForVexlo();
  else if (data->serverType() == 1) prepared = prepareDedupBackup();
  if (completed_) return false;
  const auto state = data->operationCurrentState();
  if (state != State::kStateCancelled && state != State::kStateFailed && state != State::kStateCompleted) {
    if (!prepared) return false;
    hookUpEngines();
    setBackupArguments();
    if (accountTypeOfUser() == 1 && data->operationDetailedType() == OnlineBackupOp) {
      auto& engines = enginesController();
      const std::string folder = linkFolder();
      Spawner& spawner = *options_.spawner;
      Clock* clk = &clock();
      engines.setLinkOperationHandlerFactory([folder, data, clk, &spawner] {
        return std::make_unique<TarselLinkOperationHandler>(folder, data, *clk, spawner);
      });
      engines.initializeLinkOperation();
      if (auto* h = engines.linkOpHandler()) h->setEngineArguments(engineArguments());
    }
    return true;
  }
  if (state != State::kStateFailed && state != State::kStateCompleted)
    writeTraceWithString("Backup cancelled before completion of initialization, Completing operation", false);
  return false;
}

void TarselDBFetchBackupManager::hookUpEngines() { prepareEngines(numberOfEngines()); }

bool TarselDBFetchBackupManager::startEnumerationAndDeleteOldDBForVexlo() {
  auto user = userObject();
  if (options_.enumerations) options_.enumerations->removeEnumeration(user->userName(), profile());
  writeTraceWithString("FetchRecordsFromDBAndUpload : Normal User : deleting all records", false);
  if (!database_.files->deleteAllRecordsforProfileName(profile(), kOnline)) {
    failOperationWithError(TarselOperationErrorDataModel::critical("The backup database could not be emptied"));
    return false;
  }
  if (options_.enumerations) {
    storageEnumeration_ = options_.enumerations->createEnumeration(user->userName(), profile());
    if (storageEnumeration_ && options_.runs) {
      auto e = storageEnumeration_;
      // Running from now on, so the lists never take a walk that has not begun for a finished one.
      storageEnumerationRunning_ = true;
      enumerationThread_ = std::thread([this, e] {
        options_.runs->runEnumeration(e);
        storageEnumerationRunning_ = false;
      });
    }
  }
  if (!storageEnumeration_) writeTraceWithString("No enumeration for the storage-account backup", true);
  database_.files->deleteOldTables();
  clock().sleepFor(std::chrono::duration_cast<Clock::Duration>(
      std::chrono::duration<double>(options_.enumerationHeadStart)));
  return true;
}

void TarselDBFetchBackupManager::stopStorageEnumeration() {
  if (storageEnumeration_ && options_.runs) options_.runs->stopEnumeration(storageEnumeration_);
}

bool TarselDBFetchBackupManager::prepareDedupBackup() {
  readDeviceInformation();
  createCheckSumTempFilePaths();
  updateChecksumForEnumerator();
  return processChecksumData();
}

void TarselDBFetchBackupManager::updateChecksumForEnumerator() {
  if (options_.enumerations) options_.enumerations->removeBackupTimer(profile());
  auto e = enumeration();
  if (!e || e->checksumCreationStatus() == 1) return;
  writeTraceWithString("Before getting getEmptyChecksumTotalFileCountForProfile", false);
  const auto missing = database_.counts->getEmptyChecksumTotalFileCountForDedupUserForProfile(profile(), kOnline);
  writeTraceWithString("After getting getEmptyChecksumTotalFileCountForProfile " + std::to_string(missing) +
                           " existingEnum obj " + std::to_string(e->checksumCreationStatus()),
                       false);
  if (missing > 0 && options_.runs) {
    writeTraceWithString("Entered into wait condition untill check sum creation complete", false);
    options_.runs->startBackupChecksumPass(e);
  }
}

// A wait of the preparation ends on a cancel, a failure, or when the
// enumeration it waits for is gone or stopped.
bool TarselDBFetchBackupManager::waitEnds() const {
  if (stoppedOrFailed() || TarselCoreOperationManager::operationData()->operationErrorCode() != 0) return true;
  return false;
}

bool TarselDBFetchBackupManager::processChecksumData() {
  auto data = TarselCoreOperationManager::operationData();
  if (data->operationCurrentState() == State::kStateCancelled) return true;
  if (data->operationErrorCode() != 0 || data->operationCurrentState() != State::kStateRunning) {
    writeTraceWithString("Exit backup as error encountered during synch check", false);
    return false;
  }
  if (!performSyncCheckWithIndexCommand() || data->operationErrorCode() != 0 ||
      data->operationCurrentState() != State::kStateRunning) {
    writeTraceWithString("Exit backup as error encountered during synch check", false);
    return false;
  }
  writeTraceWithString("IntBackup:Processing Checksum Data for user: " + userObject()->userName(), false);
  auto e = enumeration();
  if (e && options_.runs && options_.runs->isBackupInitiatedChecksum(e)) {
    for (;;) {
      e = enumeration();
      if (!e || waitEnds() || e->checksumCreationStatus() == 2) break;
      // A pass that is not running and not finished will not finish by waiting.
      if (e->checksumCreationStatus() == 0 && !e->isEnumerationProgress()) break;
      writeTraceWithString("Waiting for checksum to complete during process check sum data", false);
      clock().sleepFor(std::chrono::seconds(2));
    }
  }
  if (accountTypeOfUser() == 1 && data->operationDetailedType() == OnlineBackupOp && options_.serverDatabases) {
    auto updater = options_.serverDatabases->updater(userObject()->userName(), profile());
    while (updater && updater->isDBUpdateRunning() && !waitEnds()) {
      clock().sleepFor(std::chrono::seconds(3));
      writeTraceWithString("Waiting for DB updates to completed", false);
    }
  }
  if (waitEnds()) return data->operationCurrentState() == State::kStateCancelled;
  e = enumeration();
  if (e && (e->checksumCreationStatus() != 2 || e->isEnumerationProgress())) return true;

  const bool cdp = data->operationStartType() == 2 && data->operationDetailedType() == OnlineBackupOp;
  auto total = cdp ? database_.counts->getFileCountAndFileSizeForProfileCDPDedup(profile(), kOnline)
                   : database_.counts->getFileCountAndFileSizeForProfile(profile(), kOnline);
  const std::int64_t totalCount = total ? total->fileCount : 0;
  writeTraceWithString("Total File count and Size: " + std::to_string(totalCount) + " " +
                           std::to_string(total ? total->fileSize : 0),
                       false);
  const bool cdpType1 = data->operationStartType() == 2 && accountTypeOfUser() == 1;
  auto sync = cdpType1 ? database_.counts->getSyncCountAndFileSizeForProfileCDPDedup(profile(), kOnline)
                       : database_.counts->getSyncCountAndFileSizeForProfile(profile(), kOnline);
  const std::uint64_t syncCount = sync ? static_cast<std::uint64_t>(sync->fileCount) : 0;
  withStatsModel([&](TarselCoreOperationStatsModel& s) { s.setFileCountSyncFetchedFromDB(syncCount); });
  writeTraceWithString("Total Sync File count and Size: " + std::to_string(syncCount) + " " +
                           std::to_string(sync ? sync->fileSize : 0),
                       false);
  if (totalCount != 0 && static_cast<std::uint64_t>(totalCount) == syncCount &&
      data->operationCurrentState() != State::kStateCancelled) {
    setConsideredFiles(static_cast<std::uint64_t>(totalCount), static_cast<std::uint64_t>(total->fileSize));
    completeOperationProcessing();
    return false;
  }
  auto pending = cdpType1 ? database_.counts->getNonSyncCountAndFileSizeForProfileCDPDedup(profile(), kOnline)
                          : database_.counts->getNonSyncCountAndFileSizeForProfile(profile(), kOnline);
  if (pending) nonSyncFileCount_ = static_cast<std::uint64_t>(std::max<std::int64_t>(pending->fileCount, 0));
  writeTraceWithString("Total Non-Sync File count and Size: " + std::to_string(nonSyncFileCount_.load()) + " " +
                           std::to_string(pending ? pending->fileSize : 0),
                       false);
  return true;
}

// ---- questions of the engines controller ----

bool TarselDBFetchBackupManager::shouldContinueEngineProcessing() {
  const auto s = TarselCoreOperationManager::operationData()->operationCurrentState();
  return s != State::kStateCancelled && s != State::kStateFailed && s != State::kStateCompleted;
}

bool TarselDBFetchBackupManager::shouldCompleteEngineProcessing() {
  auto data = TarselCoreOperationManager::operationData();
  return data->engineFileCreationState() == State::kEngineFileCreationComplete || stoppedOrFailed();
}

bool TarselDBFetchBackupManager::shouldExitBackup() {
  auto data = TarselCoreOperationManager::operationData();
  const auto s = data->operationCurrentState();
  const bool exit = s == State::kStateCancelled || s == State::kStateFailed || s == State::kStateCompleted ||
                    data->operationErrorCode() != 0;
  if (exit)
    writeTraceWithString("should Exit Backup OperationCurrentState = " + std::to_string(s) +
                             " |mErrorCode = " + std::to_string(data->operationErrorCode()) + " ",
                         false);
  return exit;
}

bool TarselDBFetchBackupManager::shouldSlowDownProgress() const {
  auto c = creator();
  return accountTypeOfUser() == 1 && TarselCoreOperationManager::operationData()->operationStartType() != 2 && c &&
         c->isBackupInitiatedWhenEnumInProgress();
}

bool TarselDBFetchBackupManager::allConsideredFilesAccountedFor() {
  const auto s = progressStatsModel();
  return s.fileCountConsideredForEngine() == s.fileCountSuccessForEngine() + s.fileCountFailureForEngine() +
                                                s.fileCountSyncForEngine() + s.fileCountSyncFetchedFromDB();
}

bool TarselDBFetchBackupManager::allEnginesLaunchedAnWaiting() {
  return enginesController().didAllLinkBackupEnginesCompletedProcessingAndWaiting();
}

// ---- list reports ----

void TarselDBFetchBackupManager::didCreateFileWithIndex(std::int64_t index,
                                                        const std::optional<CreatorStatistics>& statistics,
                                                        const std::string& fileName) {
  if (stoppedOrFailed()) return;
  handOverList(*this, index, statistics, fileName);
}

void TarselDBFetchBackupManager::didCreateLinkFileWithIndex(std::int64_t index,
                                                            const std::optional<CreatorStatistics>& statistics,
                                                            const std::string& fileName) {
  (void)fileName;
  if (stoppedOrFailed()) return;
  if (statistics) updateFileCountAndShowPercentage(*statistics);
  auto& engines = enginesController();
  engines.setTotalEngineLinkFileCreationIndex(engines.totalEngineLinkFileCreationIndex() + 1);
  writeTraceWithString("LINK-FLOW:didCreateLinkFileWithIndex " + std::to_string(index), false);
  engines.startLinkEngineForInputFileIndex(index);
}

void TarselDBFetchBackupManager::didFailToWriteFileList(const std::string& path, const std::string& reason) {
  if (failOperationWithError(
          TarselOperationErrorDataModel::critical("Unable to write the engine list " + path + ": " + reason)))
    stopOperation();
}

void TarselDBFetchBackupManager::updateFileCountAndShowPercentage(const CreatorStatistics& statistics) {
  setConsideredFiles(statistics.totalFilesConsidered, statistics.totalFileSizeConsidered);
}

void TarselDBFetchBackupManager::updateSyncFilesCount(const MasterRecord& record) {
  withStatsModel([&](TarselCoreOperationStatsModel& s) {
    s.setFileCountSyncForEngine(s.fileCountSyncForEngine() + 1);
    s.setTotalSyncFileSizeForEngine(s.totalSyncFileSizeForEngine() +
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(record.fileSize, 0)));
  });
}

void TarselDBFetchBackupManager::showProgressUIForRecords(const std::vector<MasterRecord>& records,
                                                          const CreatorStatistics& statistics) {
  if (records.empty()) return;
  if (TarselCoreOperationManager::operationData()->engineFileCreationState() != State::kEngineFileCreationComplete) {
    const auto considered = totalFilesConsidered();
    setConsideredFiles(considered != 0 ? std::max(considered, statistics.totalFilesConsidered)
                                       : statistics.totalFilesConsidered,
                       statistics.totalFileSizeConsidered);
  }
  const bool type1 = accountTypeOfUser() == 1;
  syncProgressQueue_.addOperation([this, records, type1] {
    for (const auto& r : records) {
      if (type1 && !shouldContinueEngineProcessing()) return;
      showFileFoundInSync(r.filePath, static_cast<std::uint64_t>(std::max<std::int64_t>(r.fileSize, 0)));
    }
  });
}

void TarselDBFetchBackupManager::finishSyncDisplay() { syncProgressQueue_.waitUntilAllOperationsAreFinished(); }

void TarselDBFetchBackupManager::addSyncFetchedToSyncCount(const char* where) {
  withStatsModel([&](TarselCoreOperationStatsModel& s) {
    const auto fetched = s.fileCountSyncFetchedFromDB();
    if (fetched == 0) return;
    s.setFileCountSyncForEngine(s.fileCountSyncForEngine() + fetched);
    writeTraceWithString(std::string(" (") + where + ") adding count of sync files fetched from DB: " +
                             std::to_string(fetched),
                         false);
    s.setFileCountSyncFetchedFromDB(0);
  });
}

void TarselDBFetchBackupManager::didCompleteFileListCreationWithDetails(const ListCreationEnd& end) {
  (void)end;
  auto data = TarselCoreOperationManager::operationData();
  const auto state = data->operationCurrentState();
  if (state == State::kStateCancelled || state == State::kStateFailed || state == State::kStateCompleted) return;
  data->setEngineFileCreationState(State::kEngineFileCreationComplete);
  if (auto c = controllerDelegate()) c->operationDidCompleteEngineFileGeneration();
  writeTraceWithString("TOTAL FILES FETCHED FOR OPERATION " + std::to_string(totalFilesConsidered()), false);
  auto& engines = enginesController();
  const bool anyList = engines.totalEnginefileIndex() >= 0 || engines.totalEngineLinkFileCreationIndex() > 0;
  if (!anyList) {
    finishSyncDisplay();
    completeOperationProcessing();
    return;
  }
  if (hasPendingLinkFailedFilesOperation()) {
    writeTraceWithString("Found engines processing complete in,Complete pending link failed backup files", false);
    completePendingLinkFailedFilesBackupOperation();
    return;
  }
  const bool idle = engines.didAllLinkBackupEnginesCompletedProcessingAndWaiting();
  if (hasPendingFailedFilesOperation() && idle) {
    completePendingFailedFilesBackupOperations();
    writeTraceWithString("Found engines processing complete in,Complete pending failed backup files", false);
    return;
  }
  if (accountTypeOfUser() == 1 && idle && shouldStartLinkFileGeneration()) {
    writeTraceWithString("Found engines processing complete in didCompleteFileListCreation,Starting Link file generation",
                         false);
    startLinkFileGeneration();
    return;
  }
  if (idle && data->linkEngineFileCreationState() != State::kLinkFileCreationInProgress) {
    writeTraceWithString("Found engines processing complete in didCompleteFileListCreation", false);
    data->setEnginesProcessingState(State::kEnginesAllEnded);
    finishSyncDisplay();
    addSyncFetchedToSyncCount("didCompleteFileListCreationWithDetails");
    completeOperation();
  }
}

void TarselDBFetchBackupManager::enginesControllerDidCompleteAllEnginesProcessing() {
  auto data = TarselCoreOperationManager::operationData();
  data->setEnginesProcessingState(State::kEnginesAllEnded);
  finishSyncDisplay();
  addSyncFetchedToSyncCount("enginesControllerDidCompleteAllEnginesProcessing");
  auto c = creator();
  writeTraceWithString(
      "Engines Controller Completed All Engines Processing | Number of input file " +
          std::to_string(c ? c->totalFilesWriteIntoInputFile() : 0) + " | Number of output file from engine " +
          std::to_string(enginesController().totalFilesOutputFromEngine()) + " | Files fetch from DB with considered 1 " +
          std::to_string(c ? c->totalFilesFetchFromDB() : 0) +
          " |total Files in db after fetch complete With considered 1 and backup status 1 " +
          std::to_string(c ? c->totalFilesWithConsideredValue1() : 0) +
          " |total Files in db after fetch complete  With considered 0  " +
          std::to_string(c ? c->totalFilesWithConsideredValue0() : 0) + " ",
      false);
  if (c && c->linkFileCreationIndex() > 0)
    writeTraceWithString("Link Operation Handler Completed All Engines Processing | Number of srevr db input file " +
                             std::to_string(c->totalServerLinkFilesWriteIntoInputFile()) +
                             " | Number of backup copy input file " +
                             std::to_string(c->totalLinkFilesWriteIntoInputFile()) + " ",
                         false);
  completeOperation();
}

// ---- link hand-shake ----

bool TarselDBFetchBackupManager::shouldStartLinkFileGeneration() {
  auto data = TarselCoreOperationManager::operationData();
  if (stoppedOrFailed()) {
    linkQueue_.cancelAllOperations();
    writeTraceWithString("LINK-FLOW:Operation in cancelled state while checking for Link file list generation", false);
    return false;
  }
  if (totalFilesConsidered() != 0 && allConsideredFilesAccountedFor() && totalFilesConsidered() ==
      progressStatsModel().fileCountConsideredForEngine()) {
    writeTraceWithString("LINK-FLOW:Total Considered and progress model fail,sync,success count matches hence "
                         "assoicated link no need to check",
                         false);
    linkQueue_.cancelAllOperations();
    return false;
  }
  auto c = creator();
  const bool any = enginesController().totalEnginefileIndex() >= 0 || (c && c->isFileListCreatedForbackup());
  if (data->linkEngineFileCreationState() == 0 && any) {
    writeTraceWithString("LINK-FLOW:shouldStartLinkFileGeneration YES", false);
    return true;
  }
  return false;
}

void TarselDBFetchBackupManager::startLinkFileGeneration() {
  auto data = TarselCoreOperationManager::operationData();
  {
    // The engines controller and the end of the lists may both ask: one pass.
    std::lock_guard<std::mutex> g(linkStartMu_);
    if (data->linkEngineFileCreationState() != 0) return;
    data->setLinkEngineFileCreationState(kLinkRequested);
  }
  // The updater's waiting results make the uploaded copies known as targets.
  if (options_.serverDatabases) {
    if (auto u = options_.serverDatabases->updater(userObject()->userName(), profile()))
      u->completePedingBackupRecordsUpdates();
  }
  if (auto c = creator()) c->startLinkFileGeneration();
}

void TarselDBFetchBackupManager::didCompleteErrorFilesCration() {
  auto data = TarselCoreOperationManager::operationData();
  if (shouldStartLinkFileGeneration()) {
    if (enginesController().didAllLinkBackupEnginesCompletedProcessingAndWaiting()) {
      writeTraceWithString("LINK-FLOW:Error file list creation completed,Completing pending link operation", false);
      startLinkFileGeneration();
    } else {
      writeTraceWithString("LINK-FLOW:Error file list creation,Waiting for error queue backup flow", false);
    }
    return;
  }
  if (data->linkEngineFileCreationState() == State::kLinkFileCreationInProgress && shouldContinueEngineProcessing()) {
    writeTraceWithString("LINK-FLOW:Error file list creation completed,Waiting for link file creation to be completed",
                         false);
    return;
  }
  writeTraceWithString("LINK-FLOW:Error file list creation completed Waiting no pending operations found hence end task "
                       "here",
                       false);
  didCompleteLinkFileCration();
}

void TarselDBFetchBackupManager::didCompleteLinkFileCration() {
  writeTraceWithString("LINK-FLOW:didCompleteLinkFileCration set completion state", false);
  TarselCoreOperationManager::operationData()->setLinkEngineFileCreationState(kLinkListsDone);
  auto& engines = enginesController();
  engines.waitForPendingDecisions();
  if (engines.didAllLinkBackupEnginesCompletedProcessingAndWaiting()) {
    // Every engine ended while the pass still ran: what they left is done here.
    if (hasPendingLinkFailedFilesOperation()) {
      writeTraceWithString("Link-Failed-Flow:Complete pending link failed files backup", false);
      completePendingLinkFailedFilesBackupOperation();
      return;
    }
    bool checksumsWaiting;
    {
      // Only checksums still waiting: this may run on the error queue itself.
      MutexLock g(mLockForBackupFailed_);
      checksumsWaiting = backupFailedChecksums_ && !backupFailedChecksums_->empty();
    }
    if (checksumsWaiting && !stoppedOrFailed()) {
      completePendingFailedFilesBackupOperations();
      return;
    }
    writeTraceWithString("LINK-FLOW:Link file List completed,Checking all backup,link are completed hence ending task "
                         "here",
                         false);
    enginesControllerDidCompleteAllEnginesProcessing();
    return;
  }
  if (engines.currentEnginefileIndex() < engines.totalEnginefileIndex())
    writeTraceWithString("LINK-FLOW:Link file list completed,Waiting for backup operation to be completed", false);
  else
    writeTraceWithString("LINK-FLOW:Link file list completed,Waiting for Link operation to be completed", false);
}

// ---- files whose link failed ----

void TarselDBFetchBackupManager::didSendToCollectLinkFailedDetails(const Value& failedLinkFiles) {
  if (!failedLinkFiles.isArray()) return;
  std::size_t collected = 0;
  {
    MutexLock g(mLockForLinkFailed_);
    for (const Value& v : failedLinkFiles.array()) {
      MasterRecord r;
      r.filePath = stringOf(v, "FILE_PATH");
      r.checksum = stringOf(v, "CHECKSUM_VALUE");
      r.lmd = stringOf(v, "CHECKSUM_FILELMD");
      r.fileSize = integerOf(v, "FILE_SIZE");
      r.fileSeekId = stringOf(v, "CHECKSUM_FILESEEKID");
      r.folderSeekId = stringOf(v, "CHECKSUM_FOLDERSEEKID");
      r.fullPathSeekId = stringOf(v, "CHECKSUM_FULLPATHSEEKID");
      r.backupStatus = 1;
      if (r.filePath.empty()) continue;
      linkFailedFileEntries_.push_back(std::move(r));
    }
    collected = linkFailedFileEntries_.size();
  }
  if (collected >= kLinkFailedSmallBatch) startBackupforLinkFailedFiles();
}

void TarselDBFetchBackupManager::startBackupforLinkFailedFiles() {
  std::vector<MasterRecord> batch;
  {
    MutexLock g(mLockForLinkFailed_);
    const std::size_t n = linkFailedFileEntries_.size();
    const std::size_t take = n >= kRetryBatch ? kRetryBatch : n >= kLinkFailedSmallBatch ? kLinkFailedSmallBatch : n;
    batch.assign(linkFailedFileEntries_.begin(), linkFailedFileEntries_.begin() + static_cast<std::ptrdiff_t>(take));
    linkFailedFileEntries_.erase(linkFailedFileEntries_.begin(),
                                 linkFailedFileEntries_.begin() + static_cast<std::ptrdiff_t>(take));
  }
  if (batch.empty()) return;
  writeTraceWithString("Link-Failed-Flow:Start bakcup for link failed files count " + std::to_string(batch.size()),
                       false);
  if (auto c = creator()) c->splitFileListWithFilesArrayForDedupUser(batch);
}

void TarselDBFetchBackupManager::completePendingLinkFailedFilesBackupOperation() {
  for (;;) {
    std::size_t n;
    {
      MutexLock g(mLockForLinkFailed_);
      n = linkFailedFileEntries_.size();
    }
    if (n == 0) return;
    startBackupforLinkFailedFiles();
  }
}

bool TarselDBFetchBackupManager::hasPendingLinkFailedFilesOperation() {
  if (stoppedOrFailed()) return false;
  MutexLock g(mLockForLinkFailed_);
  return !linkFailedFileEntries_.empty();
}

// ---- retry queue ----

void TarselDBFetchBackupManager::updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(const Value& details) {
  const std::string sum = stringOf(details, "checkSum");
  const std::string seek = stringOf(details, "complete_seekid");
  if (sum.empty() || seek.empty()) {
    writeTraceWithString("ERRORQUEUE-FLOW:backup failed info not having complete seekid or checksum for retrying "
                         "second matched file " +
                             stringOf(details, "filename"),
                         false);
    return;
  }
  std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> batch;
  std::size_t waiting = 0;
  {
    MutexLock g(mLockForBackupFailed_);
    if (!backupFailedChecksums_) backupFailedChecksums_.emplace();
    backupFailedChecksums_->push_back(sum);
    backupFailedSeekIds_.push_back(seek);
    if (backupFailedChecksums_->size() >= kRetryBatch) {
      std::vector<std::string> first(backupFailedChecksums_->begin(), backupFailedChecksums_->begin() + kRetryBatch);
      backupFailedChecksums_->erase(backupFailedChecksums_->begin(), backupFailedChecksums_->begin() + kRetryBatch);
      batch.emplace(std::move(first), backupFailedSeekIds_);
    }
    waiting = backupFailedChecksums_->size();
  }
  if (!batch) return;
  writeTraceWithString("ERRORQUEUE-FLOW:BACKUP-MANAGER:Start error queue files for backup failed files count " +
                           std::to_string(waiting),
                       false);
  if (!stoppedOrFailed()) queueRetryBatch(std::move(batch->first), std::move(batch->second));
}

void TarselDBFetchBackupManager::queueRetryBatch(std::vector<std::string> checksums,
                                                 std::vector<std::string> seekIds) {
  errorQueue_.addOperation([this, checksums = std::move(checksums), seekIds = std::move(seekIds)] {
    auto c = creator();
    if (!c || stoppedOrFailed()) return;
    std::vector<std::string> served = c->didCompleteBackupWithFailedFilesWithChecksums(checksums, seekIds);
    std::vector<std::string> left;
    for (const auto& s : checksums)
      if (std::find(served.begin(), served.end(), s) == served.end()) left.push_back(s);
    if (left.empty() ||
        TarselCoreOperationManager::operationData()->engineFileCreationState() == State::kEngineFileCreationComplete)
      return;
    MutexLock g(mLockForBackupFailed_);
    if (!backupFailedChecksums_) backupFailedChecksums_.emplace();
    backupFailedChecksums_->insert(backupFailedChecksums_->end(), left.begin(), left.end());
    writeTraceWithString("ERRORQUEUE-FLOW:BACKUP-MANAGER:After Adding backupFailedChecksums:" +
                             std::to_string(left.size()),
                         false);
  });
}

void TarselDBFetchBackupManager::completePendingFailedFilesBackupOperations() {
  for (;;) {
    std::vector<std::string> first, seeks;
    {
      MutexLock g(mLockForBackupFailed_);
      if (!backupFailedChecksums_ || backupFailedChecksums_->size() < kRetryBatch) break;
      first.assign(backupFailedChecksums_->begin(), backupFailedChecksums_->begin() + kRetryBatch);
      backupFailedChecksums_->erase(backupFailedChecksums_->begin(), backupFailedChecksums_->begin() + kRetryBatch);
      seeks = backupFailedSeekIds_;
    }
    queueRetryBatch(std::move(first), std::move(seeks));
  }
  std::vector<std::string> rest, seeks;
  {
    MutexLock g(mLockForBackupFailed_);
    if (backupFailedChecksums_) rest = std::move(*backupFailedChecksums_);
    backupFailedChecksums_.reset();
    seeks = backupFailedSeekIds_;
  }
  errorQueue_.addOperation([this, rest = std::move(rest), seeks = std::move(seeks)] {
    auto c = creator();
    if (!c || stoppedOrFailed()) return;
    c->completePendingFailedFileWithChecksums(rest, seeks);
  });
}

bool TarselDBFetchBackupManager::hasPendingFailedFilesOperation() {
  auto answer = [&](bool yes) {
    writeTraceWithString(std::string("ERRORQUEUE-FLOW:BACKUP-MANAGER:Inside pending check status: ") +
                             (yes ? "YES" : "NO"),
                         false);
    return yes;
  };
  if (stoppedOrFailed()) {
    errorQueue_.cancelAllOperations();
    return answer(false);
  }
  {
    MutexLock g(mLockForBackupFailed_);
    if (backupFailedChecksums_ && !backupFailedChecksums_->empty()) return answer(true);
  }
  return answer(errorQueue_.operationCount() != 0);
}

// ---- server-database feed ----

void TarselDBFetchBackupManager::addBackupDetailsToAccountDBUpdater(const Value& progress) {
  const std::string sum = stringOf(progress, "checkSum");
  const std::string seek = stringOf(progress, "complete_seekid");
  const std::string version = stringOf(progress, "version");
  const std::string path = stringOf(progress, "filename");
  if (sum.empty() || seek.empty() || version.empty()) {
    writeTraceWithString("LINK-FLOW:backup success info not having complete seekid or checksum or version details for "
                         "updating server db or to proceed the link " +
                             path,
                         false);
    return;
  }
  const std::string soft = stringOf(progress, "soft_link");
  const std::int64_t softLink = soft.empty() ? 0 : std::atoll(soft.c_str());
  ServerFileRecord record;
  record.filePath = path.empty() || path.front() == '/' ? path : "/" + path;
  record.checksum = sum;
  record.fullPathSeekId = seek;
  record.version = std::atoll(version.c_str());
  record.softLink = std::to_string(softLink);
  auto updater = options_.serverDatabases ? options_.serverDatabases->updater(userObject()->userName(), profile()) : nullptr;
  if (updater) {
    if (softLink == 1) updater->addLinkRecords(record);
    else updater->addBackupRecords(record);
  }
  if (softLink == 0) {
    if (stoppedOrFailed()) return;
    if (stringOf(progress, "checksum_changed") != "1") return;
    const std::string initial = stringOf(progress, "initial_checksum");
    if (!initial.empty() && initial != "NA" && seek != "NA") {
      writeTraceWithString("ERRORQUEUE-FLOW: Starting error queue logic from checksum changed", false);
      updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(
          Value::makeDictionary({{"filename", Value(path)}, {"checkSum", Value(initial)}, {"complete_seekid", Value(seek)}}));
    }
    if (TarselCoreOperationManager::operationData()->engineFileCreationState() != State::kEngineFileCreationComplete &&
        sum != "NA") {
      PostBackupRecord changed{record.filePath, record.version, sum, seek};
      linkQueue_.addOperation([this, changed] {
        if (auto c = creator()) c->didCompleteBackupWithInfo(changed, true);
      });
    }
  } else if (!isSoftLinkPresent_.exchange(true)) {
    writeSoftLinkMarker(std::to_string(softLink));
  }
}

void TarselDBFetchBackupManager::writeSoftLinkMarker(const std::string& value) {
  constexpr std::int32_t kCodeRootUserFolder = 59;
  const std::string folder = filePathManager().pathForApplicationFile(kCodeRootUserFolder);
  if (folder.empty()) return;
  if (Status st = writePlistFile(folder + "/tempSoftLink.plist", Value::makeDictionary({{"isSoftLinkPresent", Value(value)}}));
      !st.isOk())
    writeTraceWithString("tempSoftLink.plist not written: " + st.message(), false);
}

// ---- completion ----

void TarselDBFetchBackupManager::completeOperationProcessing() {
  // Read before: the model's callback runs under the manager's lock, which
  // totalFilesConsidered() takes too.
  const auto considered = totalFilesConsidered();
  withStatsModel([&](TarselCoreOperationStatsModel& s) {
    s.setFileCountConsideredForEngine(considered);
    s.setFileCountSyncForEngine(s.fileCountSyncForEngine() + s.fileCountSyncFetchedFromDB());
    s.setFileCountSyncFetchedFromDB(0);
  });
  completeOperation();
}

void TarselDBFetchBackupManager::cancelOperation() {
  if (!cancelWhileRunning()) return;
  if (auto c = creator()) c->stopProcessFileCreation();
  stopOperation();
  stopStorageEnumeration();
  updateDBThumbnailCompletionWithStatus(false);
}

void TarselDBFetchBackupManager::completeOperation() {
  if (completed_.exchange(true)) return;
  auto data = TarselCoreOperationManager::operationData();
  finishSyncDisplay();
  if (skipCount() != 0) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "SKIP_CASE: Skip Count in completeOperation: " + std::to_string(skipCount()), false);
    adjustConsideredFilesCount();
  }
  auto c = creator();
  if (c) c->stopProcessFileCreation();
  if (accountTypeOfUser() == 1 && data->operationDetailedType() != OnlineBackupNetworkDriveOp && options_.serverDatabases &&
      userObject()) {
    if (auto u = options_.serverDatabases->updater(userObject()->userName(), profile())) {
      u->setCompletionStatus();
      u->updateMasterDBOnBackupCompletion();
    }
  }
  enginesController().clearDelegateReferenceOnComplteOperation();
  markCompletedUnlessStopped();
  updateDBThumbnailCompletionWithStatus(data->operationCurrentState() == State::kStateCompleted);
  // A completed backup of a type-1 account leaves the continuous-protection
  // set with the rows it backed up and those still without a checksum.
  if (data->operationCurrentState() == State::kStateCompleted && accountTypeOfUser() == 1 &&
      data->operationDetailedType() == 0 && database_ && !database_.journal->resetCDPConsideredState(profile(), kOnline))
    writeTraceWithString("The continuous-protection marks of the backup set were not cleared", true);
  if (data->serverType() == 0) stopStorageEnumeration();
  if (!MVUtility::shouldRetainCoreOperationFiles()) {
    removeOperationFolderUnlessRetained();
    std::error_code ec;
    fs::remove_all(linkFolder(), ec);
  }
  updateFileStatsWithMissingFilesCount();
  writeErrorLogsForPermissionDeniedFolders();
  updateControllerWithOperationCompletion();
  std::lock_guard<std::mutex> g(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

}  // namespace tarsel
