/*
 * Runs the transfer engines of one backup or restore: numbered input lists become command lines,
 * command lines become engine operations, and an operation queue runs them up to a set number at
 * once. Start, end, cancel and relaunch decisions run as blocks on enginesCreationQueue_, so the
 * list indexes and the launched and completed counts move in one order. When an engine ends, a
 * snapshot of facts goes to engine_end::decide(), and the steps it returns start the next list, do
 * pending work or tell the delegate that processing is complete. The operation data, delegate and
 * engine count must be set before initialize(), which reads them.
 */
#include "daemon/operations/engine/TarselCoreOperationEnginesController.h"

#include <sys/stat.h>

#include <algorithm>

#include "daemon/operations/engine/EngineEndDecision.h"
#include "daemon/operations/engine/TarselCoreOperationEngineOperation.h"
#include "daemon/operations/engine/TarselEngineControllerOperationManagerProtocol.h"
#include "daemon/operations/engine/TarselEngineOptionTable.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "daemon/operations/TarselOperationPresence.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

namespace ecl = engine_command_line;

namespace {
constexpr auto kRelaunchWait = std::chrono::seconds(3);
// After that wait, the stopped engines' runs that have not ended yet are
// waited for in these steps, for at most kRelaunchEndSteps of them.
constexpr auto kRelaunchEndStep = std::chrono::milliseconds(250);
// 120 steps of 250 ms are 30 seconds, so together with kRelaunchWait a relaunch sleeps for at most
// 33 seconds before it goes ahead.
constexpr int kRelaunchEndSteps = 120;
// Given to the link handler as its own limit; link engines do not count against numberOfEngines_.
constexpr std::int64_t kLinkEngineCount = 2;
// Takes the place of ENGINE_RETRY_COUNT for online restores; initialize() chooses between the two.
constexpr std::int64_t kOnlineRestoreRetryLimit = 15;

std::string num(std::int64_t v) { return std::to_string(v); }
}  // namespace

TarselCoreOperationEnginesController::TarselCoreOperationEnginesController(Clock& clock, Spawner& spawner)
    : clock_(clock), spawner_(spawner), enginesCreationQueue_("enginesCreationQueue", &clock) {}

TarselCoreOperationEnginesController::~TarselCoreOperationEnginesController() {
  // Set before anything else, so that blocks still waiting on enginesCreationQueue_ and late
  // engine reports return without starting new engines.
  closing_ = true;
  // The delegate goes before the engines are stopped, so their ends cannot call back into a
  // manager that is letting this controller go.
  clearDelegateReferenceOnComplteOperation();
  for (auto& engine : engineOperations()) engine->stopEngine();
  enginesManagerOperationQueue_.cancelAllOperations();
  // Engines hold a plain pointer to this controller as their delegate, so the destructor has to
  // wait until none of them is left in the queue.
  enginesManagerOperationQueue_.waitUntilAllOperationsAreFinished();
}

// ---- Set-up ----

void TarselCoreOperationEnginesController::setOperationData(std::shared_ptr<TarselOperationDataModel> operationData) {
  MutexLock g(mu_);
  operationData_ = std::move(operationData);
}
// The manager is not owned. The pointer is used until clearDelegateReferenceOnComplteOperation()
// resets it, so the manager has to stay alive until then.
void TarselCoreOperationEnginesController::setDelegate(TarselEngineControllerOperationManagerProtocol* manager) {
  MutexLock g(mu_);
  delegate_ = manager;
}
// initialize() takes the queue's width from this value once, while the start decisions read it
// each time. A change after initialize() therefore moves the start limit but not the width of the
// queue.
void TarselCoreOperationEnginesController::setNumberOfEngines(std::int64_t count) { numberOfEngines_ = count; }
void TarselCoreOperationEnginesController::setPathForOperationFolder(std::string folder) {
  MutexLock g(mu_);
  pathForOperationFolder_ = std::move(folder);
}
// The base name is one part of an input list's path, next to the folder and the index. The
// small-file stage replaces it with its own name.
void TarselCoreOperationEnginesController::setEngineInputFileName(std::string base) {
  MutexLock g(mu_);
  engineInputFileName_ = std::move(base);
}
void TarselCoreOperationEnginesController::setEngineArguments(EngineOptions arguments) {
  MutexLock g(mu_);
  engineArguments_ = std::move(arguments);
}
EngineOptions TarselCoreOperationEnginesController::engineArguments() const {
  MutexLock g(mu_);
  return engineArguments_;
}
// Kept aside until relaunchNow() puts it in the place of engineArguments_. Bandwidth changes are
// written to this set too, once it is not empty.
void TarselCoreOperationEnginesController::setEngineArgumentsForRsyncAccountWithDisabledSSl(EngineOptions arguments) {
  MutexLock g(mu_);
  engineArgumentsForRsyncAccountWithDisabledSSl_ = std::move(arguments);
}
void TarselCoreOperationEnginesController::setLinkOperationHandlerFactory(TarselLinkOperationHandlerFactory factory) {
  MutexLock g(mu_);
  linkHandlerFactory_ = std::move(factory);
}
// Not owned: the pointer is handed on to the engines as they are created, so it has to outlive
// them.
void TarselCoreOperationEnginesController::setCoordinator(const TarselOperationPresence* coordinator) {
  MutexLock g(mu_);
  coordinator_ = coordinator;
}
std::string TarselCoreOperationEnginesController::pathForOperationFolder() const {
  MutexLock g(mu_);
  return pathForOperationFolder_;
}
std::string TarselCoreOperationEnginesController::engineInputFileName() const {
  MutexLock g(mu_);
  return engineInputFileName_;
}
// The result is a borrowed pointer, used after mu_ is released. It stays valid until
// linkOpHandler_ is replaced or this controller is destroyed.
TarselLinkOperationHandling* TarselCoreOperationEnginesController::linkOpHandler() const {
  MutexLock g(mu_);
  return linkOpHandler_.get();
}
std::int64_t TarselCoreOperationEnginesController::totalRetryCountofEngines() const {
  MutexLock g(mu_);
  return totalRetryCountofEngines_;
}
// The index of the last list that engines may take. Raising it starts nothing by itself; a start
// request or the end of an engine picks up the new lists.
void TarselCoreOperationEnginesController::setTotalEnginefileIndex(std::int64_t index) { totalEnginefileIndex_ = index; }
void TarselCoreOperationEnginesController::setTotalEnginefileLessThan3mbIndex(std::int64_t index) {
  totalEnginefileLessThan3mbIndex_ = index;
}
void TarselCoreOperationEnginesController::setTotalEngineLinkFileCreationIndex(std::int64_t index) {
  totalEngineLinkFileCreationIndex_ = index;
}

// Callers take the pointer once, test it for null and then call the manager without holding mu_,
// so the manager may call back into this controller's locked getters.
TarselEngineControllerOperationManagerProtocol* TarselCoreOperationEnginesController::delegate() const {
  MutexLock g(mu_);
  return delegate_;
}

// A missing delegate counts as a reason to stop, so nothing new is started once the delegate has
// been cleared.
bool TarselCoreOperationEnginesController::continuing(TarselEngineControllerOperationManagerProtocol* m) const {
  return m && m->shouldContinueEngineProcessing();
}

// Gives 0 while no operation data is set.
std::int32_t TarselCoreOperationEnginesController::operationType() const {
  MutexLock g(mu_);
  return operationData_ ? operationData_->operationType() : 0;
}

bool TarselCoreOperationEnginesController::isRestore() const {
  const std::int32_t t = operationType();
  return t == OnlineRestore || t == LocalRestore;
}

// The account type is the copy stored by initialize(), so the answer is meaningful only after that
// call. Links take part in the completion decisions only where this holds.
bool TarselCoreOperationEnginesController::isDedupOnlineBackup() const {
  MutexLock g(mu_);
  return accountType_ == kUserTypeDedupBySettings && operationData_ && operationData_->operationDetailedType() == OnlineBackupOp;
}

// Holding applies to server type 3 alone. The folder is copied under mu_ and the throttle file is
// read after the lock is released, so file access does not hold up the other users of mu_.
bool TarselCoreOperationEnginesController::startsHeldWhilePaused() const {
  std::string folder;
  {
    MutexLock g(mu_);
    if (!operationData_ || operationData_->serverType() != 3) return false;
    folder = pathForOperationFolder_;
  }
  return TarselEngineOptionTable::isThrottlePaused(TransferEngine::throttleFilePath(folder));
}

// Takes mu_ to read the operation name, so call it outside any block that already holds mu_, as
// the callers here do.
void TarselCoreOperationEnginesController::trace(const std::string& message) const {
  std::string name;
  {
    MutexLock g(mu_);
    if (operationData_) name = operationData_->operationNameForTrace();
  }
  MVBackupProgressLogger::progressLogger().logInteractiveTrace("[" + name + "] " + message + " ", true);
}

// Without a handler both link counts are 0, so the test "completed equals launched" holds and
// links do not hold up completion.
std::int64_t TarselCoreOperationEnginesController::linkCompleted() const {
  auto* h = linkOpHandler();
  return h ? h->numberOfEnginesCompletedProcessing() : 0;
}
std::int64_t TarselCoreOperationEnginesController::linkLaunched() const {
  auto* h = linkOpHandler();
  return h ? h->numberOfEnginesLaunched() : 0;
}

// Fixes the limits for the whole operation: the retry threshold per engine, the width of the queue
// and the account type. Data and delegate are copied under mu_ and then called without it.
void TarselCoreOperationEnginesController::initialize() {
  std::shared_ptr<TarselOperationDataModel> data;
  TarselEngineControllerOperationManagerProtocol* m;
  {
    MutexLock g(mu_);
    data = operationData_;
    m = delegate_;
  }
  if (data) data->setEnginesProcessingState(TarselOperationDataModel::kEnginesInitialised);
  const std::int32_t type = data ? data->operationType() : 0;
  totalPerEngineRetryCount_ = type == OnlineRestore
                                  ? kOnlineRestoreRetryLimit
                                  : TarselCoreOperationEngineOperation::ENGINE_RETRY_COUNT;
  // The queue gets a width of at least 1 even when the configured count is 0 or negative.
  enginesManagerOperationQueue_.setMaxConcurrentOperationCount(static_cast<int>(std::max<std::int64_t>(1, numberOfEngines_)));
  int accountType = 0;
  // Stays 0 when there is no delegate or no user object, and is then stored as 0.
  if (m && m->userObject()) accountType = m->accountType();
  {
    MutexLock g(mu_);
    accountType_ = accountType;
  }
  trace("Number of engines configured for [" + std::string(engineOperationTypeName(type)) +
        "] operation is :" + num(numberOfEngines_) + " | Retry threshold count per engine is : " +
        num(totalPerEngineRetryCount_) + "|Retry Cumulative threshold count is: 300");
}

// ---- Command lines ----

ecl::EngineSpecificFacts TarselCoreOperationEnginesController::factsForCurrentList() {
  // Gathers what engine_command_line needs into plain values. Facts whose source is missing keep
  // their defaults, so the result can be used without operation data, delegate or user.
  ecl::EngineSpecificFacts f;
  std::shared_ptr<TarselOperationDataModel> data;
  TarselEngineControllerOperationManagerProtocol* m;
  {
    MutexLock g(mu_);
    data = operationData_;
    m = delegate_;
  }
  if (data) {
    f.operationType = data->operationType();
    f.operationDetailedType = data->operationDetailedType();
    f.serverType = data->serverType();
    f.shouldEnumerateForOnlineBackup = data->shouldEnumerateForOnlineBackup();
    f.versionRestoreType = data->versionModel()->versionRestoreType();
    f.destinationForEngine = data->destinationForEngine();
  }
  // Read again for each command line, because the switch to the small-file lists can come while
  // the operation is running.
  f.wifiSmallFileList = isLessThan3MBEngineFilesStartedProcessing_.load();
  if (m) {
    const bool local = f.operationType == LocalBackup ||
                       f.operationType == LocalRestore;
    // The checksum files are validated for local operations only; for other types the field keeps
    // its default.
    if (local) f.checkSumFilesValid = m->validateCheckSumsFiles();
    if (f.wifiSmallFileList) f.wifiTemporaryFolder = m->webdavTransferTemporaryFolder();
    if (f.operationType == OnlineRestore ||
        f.operationType == LocalRestore)
      f.userAtServerArgument = m->getUserAtServerArgument();
    if (auto user = m->userObject()) {
      f.userName = user->userName();
      f.loggedUserName = user->loggedUserName();
      f.vexloServerIP = user->vexloServerIP();
      f.isSSL = user->isSSL();
    }
  }
  return f;
}

// Builds the arguments that differ from list to list. For restores other than version restores of
// type 1, the list file itself may be rewritten, so the lines first read are kept in
// originalRestoreLists_ and used again when the same index is asked for later, as a relaunch does.
std::vector<std::string>
TarselCoreOperationEnginesController::getArgumentArrayWithAdditionalOperationEngineSpecificArgumentsForFileIndex(
    std::int64_t index) {
  const ecl::EngineSpecificFacts f = factsForCurrentList();
  const std::string list = TransferEngine::inputListPath(pathForOperationFolder(), engineInputFileName(), index);
  const bool restore = f.operationType == OnlineRestore ||
                       f.operationType == LocalRestore;
  const bool versionRestore = isVersionRestore(f.operationDetailedType) &&
                              f.versionRestoreType == 1;
  std::vector<std::string> lines;
  // The kept lines come before the file: after the first call the file may hold rewritten lines,
  // and working on those again would apply the change twice.
  if (restore && !versionRestore) {
    MutexLock g(mu_);
    auto kept = originalRestoreLists_.find(index);
    if (kept != originalRestoreLists_.end()) lines = kept->second;
  }
  // Also taken when the kept list is empty, so an empty list file is read again at the next call.
  if (restore && !versionRestore && lines.empty()) {
    auto text = readWholeFile(list);
    if (text) {
      lines = ecl::splitLines(*text);
      MutexLock g(mu_);
      originalRestoreLists_[index] = lines;
    } else {
      trace("Cannot read the restore list " + list + ": " + text.status().message());
    }
  }
  ecl::EngineSpecificPart part = ecl::engineSpecificArguments(engineArguments(), f, lines);
  // Written from the kept lines to the same path, before the engine that reads the list is
  // created.
  if (part.rewrittenList) {
    Status st = writeFileAtomically(list, ecl::joinLines(*part.rewrittenList), 0600);
    if (!st) trace("Cannot rewrite the restore list " + list + ": " + st.message());
  }
  // For restores the source stands before the restore location: with 4 arguments it is at index 2.
  // It is remembered by list index because a relaunch needs it and cannot find it in the engine's
  // short command line.
  if (restore && part.arguments.size() >= 2) {
    MutexLock g(mu_);
    restoreSources_[index] = part.arguments[part.arguments.size() - 2];
  }
  return part.arguments;
}

// One index ties the input list, the output file and the error file together, so a relaunch on the
// same index uses the same three paths as the run before it. Building the arguments can rewrite
// the restore list on disk, so this is more than a lookup.
std::vector<std::string> TarselCoreOperationEnginesController::argumentsWithInputFileIndex(std::int64_t index) {
  const std::string folder = pathForOperationFolder();
  std::vector<std::string> specific =
      getArgumentArrayWithAdditionalOperationEngineSpecificArgumentsForFileIndex(index);
  return ecl::fullCommandLine(engineArguments(), TransferEngine::inputListPath(folder, engineInputFileName(), index),
                              TransferEngine::outputFilePath(folder, index), TransferEngine::errorFilePath(folder, index),
                              specific);
}

// ---- Engines ----

void TarselCoreOperationEnginesController::createEngineOperationWithArguments(std::vector<std::string> arguments,
                                                                               std::int64_t engineNumber,
                                                                               std::int64_t fileIndex) {
  // Turns a finished command line into a configured engine and queues it. Shared values are copied
  // under mu_ first, since the set-up calls below go to the manager, the user object and the file
  // system.
  TarselEngineControllerOperationManagerProtocol* m = delegate();
  std::shared_ptr<TarselOperationDataModel> data;
  std::string folder, base;
  const TarselOperationPresence* coordinator;
  int accountType;
  {
    MutexLock g(mu_);
    data = operationData_;
    folder = pathForOperationFolder_;
    base = engineInputFileName_;
    coordinator = coordinator_;
    accountType = accountType_;
  }
  const std::int32_t type = data ? data->operationType() : 0;
  const bool restore = type == OnlineRestore || type == LocalRestore;
  const std::string argumentFile = TransferEngine::argumentFilePath(folder, fileIndex);
  // Restores get a short command line, with the real options moved to a file. An empty argument
  // vector is left alone, because front() below needs an element.
  if (restore && !arguments.empty()) {
    // The argument file holds the engine's options, secrets among them: 0600,
    // in a folder that only the daemon can enter.
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // 077 picks out the group and other bits. A folder with 0755 gives 055 and is set to 0700; a
    // folder with 0700 gives 0 and is left as it is.
    struct stat st {};
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
    // The first element is the program and stays on the command line; everything after it goes to
    // the file.
    std::vector<std::string> options(arguments.begin() + 1, arguments.end());
    Status written = EngineArguments::writeArgumentFile(argumentFile, options);
    if (!written) trace("Cannot write the argument file " + argumentFile + ": " + written.message());
    // From here the engine's last argument is the file option and no longer a path. That is why
    // relaunchNow() takes the old source of a restore from restoreSources_.
    arguments = {arguments.front(), std::string(EngineArguments::kArgumentFileOption) + argumentFile};
  }

  auto engine = TarselCoreOperationEngineOperation::create(engineNumber, std::move(arguments), clock_, spawner_);
  // This is how the engine's retry, output and completion reports reach this controller. Set it
  // before the engine is queued, because the queue may start the engine at once.
  engine->setEngineControllerDelegate(this);
  engine->setCoordinator(coordinator);
  engine->setAccountType(accountType);
  if (m) {
    engine->setNotifySpecialFailureState(m->notifySpecialFailureState());
    engine->setShouldSlowDownProgress(m->shouldSlowDownProgress());
    // Progress reports go to the manager itself, or to its webdav transfer manager once the
    // small-file lists have begun. The completion report still comes to this controller.
    TarselEngineOperationManagerProtocol* reports = m;
    if (isLessThan3MBEngineFilesStartedProcessing_.load()) reports = m->webdavTransferManager();
    engine->setManagerDelegate(reports);
    engine->setProfileName(m->profile());
    engine->setRunAs(m->engineCredentials());
    if (auto user = m->userObject()) {
      engine->setUserObject(user);
      engine->setUserName(user->userName());
      engine->setIsSSL(user->isSSL());
      // Storage-service accounts use the user's mpcName in the place of the server root.
      engine->setServerRoot(accountType != kUserTypeStorageService ? user->serverRoot() : user->mpcName());
      // For server type 3 the password goes to the engine through its environment instead of its
      // arguments.
      if (data && data->serverType() == 3)
        engine->setEnvironment(TransferEngine::environmentForServerType(3, user->password()));
    }
  }
  if (data) {
    engine->setKeepsPortOnRetry(data->serverType() == RsyncServerType);
    engine->setEngineOperationType(data->operationType());
    engine->setEngineOperationDetailedType(data->operationDetailedType());
  }
  // Local operations get no retry; only online backups and online restores do.
  engine->setShouldEngineRetry(type == OnlineBackup ||
                               type == OnlineRestore);
  engine->setInputFilePath(TransferEngine::inputListPath(folder, base, fileIndex));
  engine->setOutputFilePath(TransferEngine::outputFilePath(folder, fileIndex));
  engine->setErrorFilePath(TransferEngine::errorFilePath(folder, fileIndex));
  engine->setTotalPerEngineRetryCount(static_cast<std::int32_t>(totalPerEngineRetryCount_.load()));
  if (restore) engine->setArgumentsFilePath(argumentFile);
  // Counted before the engine is queued, so its end cannot be counted ahead of its launch. The
  // completion tests compare this count with the completed one.
  ++numberOfEnginesLaunched_;
  enginesManagerOperationQueue_.addOperation(engine);
}

// The queue hands out general operations, and those that are not engines are dropped. The shared
// pointers keep the engines alive for the caller even if the queue lets go of them meanwhile.
std::vector<std::shared_ptr<TarselCoreOperationEngineOperation>> TarselCoreOperationEnginesController::engineOperations()
    const {
  std::vector<std::shared_ptr<TarselCoreOperationEngineOperation>> engines;
  for (auto& op : enginesManagerOperationQueue_.operations())
    if (auto e = std::dynamic_pointer_cast<TarselCoreOperationEngineOperation>(op)) engines.push_back(std::move(e));
  return engines;
}

// The index passed in is not used: the next list comes from currentEnginefileIndex_ when the block
// runs. A call is thus a request to start one engine if there is room, and several calls do not
// have to match particular lists.
void TarselCoreOperationEnginesController::startEngineForInputFileIndex(std::int64_t) {
  {
    MutexLock g(mu_);
    if (operationData_) operationData_->setEnginesProcessingState(TarselOperationDataModel::kEnginesStarted);
  }
  enginesCreationQueue_.async([this] {
    // closing_ is tested when the block runs, because the destructor may have begun while it was
    // waiting.
    if (!closing_) startNextEngine();
  });
}

// Starts at most one engine. Ordinary lists go first; the small-file lists are considered only
// when no ordinary list is left. Must run on enginesCreationQueue_, since the room test and the
// raising of the index belong together.
void TarselCoreOperationEnginesController::startNextEngine() {
  TarselEngineControllerOperationManagerProtocol* m = delegate();
  if (!continuing(m)) return;
  const std::size_t running = enginesManagerOperationQueue_.operationCount();
  if (static_cast<std::int64_t>(running) >= numberOfEngines_) return;
  // With 2 engines in the queue and a limit of 4, the new one gets number 3. An engine started
  // because another has ended takes over the ended one's number instead.
  const std::int64_t number = static_cast<std::int64_t>(running) + 1;
  if (currentEnginefileIndex_ < totalEnginefileIndex_) {
    // Tested before the index is raised, so a held list is not skipped: it is still the next one
    // when startHeldEngines() runs.
    if (startsHeldWhilePaused()) {
      trace("Engine start held while the operation is paused");
      return;
    }
    // Raised first and then used: with the index at 4 and a total of 6, this engine takes list 5.
    const std::int64_t index = ++currentEnginefileIndex_;
    createEngineOperationWithArguments(argumentsWithInputFileIndex(index), number, index);
    trace("Starting Engines as current Running engines count : " + num(static_cast<std::int64_t>(running)) +
          " < number of max engines " + num(numberOfEngines_) + " currentEnginefileIndex: " + num(index) +
          " engineCount:" + num(number));
    return;
  }
  std::int32_t creation = 0;
  {
    MutexLock g(mu_);
    if (operationData_) creation = operationData_->engineFileCreationState();
  }
  // Until list creation is reported complete, more ordinary lists may still arrive, and the switch
  // to the small-file stage below is not undone.
  if (creation == TarselOperationDataModel::kEngineFileCreationComplete &&
      currentEnginefileLessThan3mbIndex_ < totalEnginefileLessThan3mbIndex_) {
    trace("Starting Engines as current Running engines count : " + num(static_cast<std::int64_t>(running)) +
          " < number of max engines " + num(numberOfEngines_));
    proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(number);
  }
}

void TarselCoreOperationEnginesController::proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(
    std::int64_t engineNumber) {
  // The flag and the base name have to change before the command line is built: the first decides
  // the temporary folder and who gets the reports, the second decides which list file is read.
  // Neither is set back, so later engines stay in this stage.
  isLessThan3MBEngineFilesStartedProcessing_ = true;
  setEngineInputFileName("Wifi_File");
  // The small-file lists have a counter of their own, separate from that of the ordinary lists.
  const std::int64_t index = ++currentEnginefileLessThan3mbIndex_;
  createEngineOperationWithArguments(argumentsWithInputFileIndex(index), engineNumber, index);
}

// ---- Links ----

void TarselCoreOperationEnginesController::initializeLinkOperation() {
  // Makes the handler and sets it up completely before publishing it in linkOpHandler_. Until then
  // the link steps see no new handler. Without a factory, or when it makes nothing, the operation
  // goes on without links.
  TarselLinkOperationHandlerFactory factory;
  TarselEngineControllerOperationManagerProtocol* m;
  {
    MutexLock g(mu_);
    factory = linkHandlerFactory_;
    m = delegate_;
  }
  std::unique_ptr<TarselLinkOperationHandling> made = factory ? factory() : nullptr;
  if (!made) {
    trace("LINK-FLOW:No link handler for this operation");
    return;
  }
  // Shared ownership lets clearDelegateReferenceOnComplteOperation() keep the handler alive while
  // it calls it outside mu_.
  std::shared_ptr<TarselLinkOperationHandling> handler(std::move(made));
  handler->setDelegate(m);
  handler->setLinkEngineDelegate(this);
  handler->setNumberOfEngines(kLinkEngineCount);
  handler->initializeLinkOperation();
  handler->setEngineArguments(engineArguments());
  MutexLock g(mu_);
  linkOpHandler_ = std::move(handler);
}

// As with the ordinary engines, the index passed in is not used; currentLinkEngineIndex_ decides
// when the block runs.
void TarselCoreOperationEnginesController::startLinkEngineForInputFileIndex(std::int64_t) {
  {
    MutexLock g(mu_);
    if (operationData_) operationData_->setEnginesProcessingState(TarselOperationDataModel::kEnginesStarted);
  }
  enginesCreationQueue_.async([this] {
    if (closing_) return;
    if (!continuing(delegate())) {
      trace("LINK-FLOW:Skip Start Link for index as continue processing in cancelled/terminated state");
      return;
    }
    startNextLinkList(false, false);
  });
}

// Starts the next link list when the link queue has room; the traces tell who asked.
void TarselCoreOperationEnginesController::startNextLinkList(bool fromEngineEnd, bool fromLinkEngineEnd) {
  // Both flags false means a direct start request; otherwise one of them names the kind of engine
  // whose end led here. The flags change the traces only, not the decision.
  TarselLinkOperationHandling* h = linkOpHandler();
  if (!h) return;
  const std::size_t running = h->linkOperationsCount();
  const std::int64_t current = currentLinkEngineIndex_;
  const std::int64_t total = totalEngineLinkFileCreationIndex_;
  if (static_cast<std::int64_t>(running) >= h->numberOfEngines()) {
    if (fromEngineEnd || fromLinkEngineEnd)
      trace(std::string(fromEngineEnd ? "BackupEngineDidComplete" : "LinkEngineDidComplete") +
            ":skipping creating link engine with operation count " + num(static_cast<std::int64_t>(running)) +
            " currentEnginefileIndex " + num(current) + " totalEnginefileIndex " + num(total));
    else
      trace("Cannot start Link Engines as current Running engines count : " + num(static_cast<std::int64_t>(running)) +
            " < number of max engines " + num(h->numberOfEngines()));
    return;
  }
  if (current >= total) {
    if (!fromEngineEnd && !fromLinkEngineEnd)
      trace("Cannot start Link Engines as current index count : " + num(current) + " < total file engines " +
            num(total));
    return;
  }
  if (fromEngineEnd || fromLinkEngineEnd)
    trace(std::string(fromEngineEnd ? "BackupEngineDidComplete" : "LinkEngineDidComplete") +
          ":Starting Link Engine for file index " + num(current) + " as current Running engines count : " +
          num(static_cast<std::int64_t>(running)) + " < number of max engines " + num(h->numberOfEngines()));
  else
    trace("Starting Link Engine for file index " + num(current) + " as current Running engines count : " +
          num(static_cast<std::int64_t>(running)) + " < number of max engines " + num(h->numberOfEngines()));
  // The handler gets the index as it stood before the step, unlike the ordinary engines: at 2 of 3
  // it is given 2, and the index then becomes 3.
  h->startLinkProcessForInputFile(current);
  ++currentLinkEngineIndex_;
}

// ---- Retries ----

void TarselCoreOperationEnginesController::engineDidReceiveRetryWithEngineNumber(std::int64_t engineNumber, bool retry) {
  countRetry(engineNumber, retry, false);
}

void TarselCoreOperationEnginesController::linkEngineDidReceiveRetryWithEngineNumber(std::int64_t engineNumber,
                                                                                    bool retry) {
  countRetry(engineNumber, retry, true);
}

// Backup and link engines share one cumulative count. A report with retry false adds nothing but
// is still checked against the limit, so it can also stop the operation.
void TarselCoreOperationEnginesController::countRetry(std::int64_t engineNumber, bool retry, bool link) {
  if (closing_) return;
  std::int64_t total;
  {
    MutexLock g(mu_);
    if (retry) ++totalRetryCountofEngines_;
    total = totalRetryCountofEngines_;
  }
  TarselEngineControllerOperationManagerProtocol* m = delegate();
  // Reaching the limit is enough here. The manager is called after mu_ is released, and no longer
  // once it has stopped continuing.
  if (total >= cumulativeRetryLimit_ && continuing(m)) {
    trace(std::string(link ? "Terminating all operations as total retry count: " : "Terminating operation as total retry count: ") +
          num(total) + " has exceeded limit");
    m->stopBackupAsEngineExceededRetryLimit();
  }
  trace(std::string(link ? "Link RetryFlag: " : "RetryFlag: ") + (retry ? "1" : "0") + " for engineNumber :" +
        num(engineNumber) + " and cumulative retry count  is " + num(total));
}

void TarselCoreOperationEnginesController::totalOutputFileFromEngine(std::uint64_t count) {
  totalFilesOutputFromEngine_ += count;
}

// ---- Engine ends ----

void TarselCoreOperationEnginesController::didCompleteEngineTaskWithEngineNumber(std::int64_t engineNumber,
                                                                                std::int64_t engineRetryCount) {
  // Only passes the report on: the decision runs later on enginesCreationQueue_, in turn with the
  // starts and other ends. closing_ is tested here to keep new blocks off the queue, and again in
  // the block because the destructor may have begun since.
  if (closing_) return;
  trace("didCompleteEngineTaskWithEngineNumber for engineNumber " + num(engineNumber));
  enginesCreationQueue_.async([this, engineNumber, engineRetryCount] {
    if (!closing_) handleEngineEnd(engineNumber, engineRetryCount);
  });
}

void TarselCoreOperationEnginesController::handleEngineEnd(std::int64_t engineNumber, std::int64_t engineRetryCount) {
  // Counted even when the delegate is already gone, so the completed count can still catch up with
  // the launched one.
  ++numberOfEnginesCompletedProcessing_;
  TarselEngineControllerOperationManagerProtocol* m = delegate();
  if (!m) return;  // the operation has completed: no further calls
  carryOutEngineEnd(m, false, engineNumber, engineRetryCount);
}

void TarselCoreOperationEnginesController::didCompleteLinkEngineTaskWithEngineNumber(std::int64_t engineNumber,
                                                                                    std::int64_t engineRetryCount) {
  if (closing_) return;
  trace("Link didCompleteEngineTaskWithEngineNumber for engineNumber " + num(engineNumber));
  enginesCreationQueue_.async([this, engineNumber, engineRetryCount] {
    if (!closing_) handleLinkEngineEnd(engineNumber, engineRetryCount);
  });
}

void TarselCoreOperationEnginesController::handleLinkEngineEnd(std::int64_t engineNumber,
                                                               std::int64_t engineRetryCount) {
  TarselLinkOperationHandling* h = linkOpHandler();
  // The handler's own count is raised here, on the queue, and not by the handler's engines, so it
  // moves in step with the decisions that read it.
  if (h) h->setNumberOfEnginesCompletedProcessing(h->numberOfEnginesCompletedProcessing() + 1);
  TarselEngineControllerOperationManagerProtocol* m = delegate();
  if (!m) return;
  carryOutEngineEnd(m, true, engineNumber, engineRetryCount);
}

// Copies counters, queue state and the manager's answers into one value, so that the decision
// works on a fixed picture and needs no access to this class. Must run on enginesCreationQueue_
// for the counters to fit together.
engine_end::Facts TarselCoreOperationEnginesController::engineEndFacts(TarselEngineControllerOperationManagerProtocol* m,
                                                                       bool link, std::int64_t engineRetryCount) {
  engine_end::Facts f;
  f.linkEngine = link;
  // The two limits are compared differently. With 15 retries allowed per engine, 15 are accepted
  // and 16 trip the limit, while the cumulative count trips it on reaching its limit.
  f.retryLimitReached =
      engineRetryCount > totalPerEngineRetryCount_ || totalRetryCountofEngines() >= cumulativeRetryLimit_;
  f.continuing = continuing(m);
  f.engineIndex = currentEnginefileIndex_;
  f.engineTotal = totalEnginefileIndex_;
  f.runningEngines = static_cast<std::int64_t>(enginesManagerOperationQueue_.operationCount());
  f.maxEngines = numberOfEngines_;
  f.startsHeld = startsHeldWhilePaused();
  f.dedupBackup = isDedupOnlineBackup();
  f.hasLinkHandler = linkOpHandler() != nullptr;
  f.linkIndex = currentLinkEngineIndex_;
  f.linkTotal = totalEngineLinkFileCreationIndex_;
  f.smallFileIndex = currentEnginefileLessThan3mbIndex_;
  f.smallFileTotal = totalEnginefileLessThan3mbIndex_;
  f.fileListsComplete = m->shouldCompleteEngineProcessing();
  f.enginesCompleted = numberOfEnginesCompletedProcessing_;
  f.enginesLaunched = numberOfEnginesLaunched_;
  {
    MutexLock g(mu_);
    f.linkListInProgress = operationData_ && operationData_->linkEngineFileCreationState() ==
                                                 TarselOperationDataModel::kLinkFileCreationInProgress;
  }
  f.linksCompleted = linkCompleted();
  f.linksLaunched = linkLaunched();
  return f;
}

// Carries out the steps in the order decide() gives them. A step that returns false ends the work
// for this engine end.
void TarselCoreOperationEnginesController::carryOutEngineEnd(TarselEngineControllerOperationManagerProtocol* m,
                                                             bool link, std::int64_t engineNumber,
                                                             std::int64_t engineRetryCount) {
  engine_end::Facts facts = engineEndFacts(m, link, engineRetryCount);
  while (true) {
    bool decideAgain = false;
    for (engine_end::Step step : engine_end::decide(facts)) {
      // The steps after this one are dropped: the ones before it may have started a link list, so
      // the facts they were chosen from are out of date.
      if (step == engine_end::Step::DecideAgain) {
        decideAgain = true;
        break;
      }
      if (!runEngineEndStep(step, facts, m, engineNumber, engineRetryCount)) return;
    }
    if (!decideAgain) return;
    facts = engineEndFacts(m, link, engineRetryCount);
    // Tells decide() that the next link list has been tried, which sets the second pass apart from
    // the first.
    facts.nextLinkListTried = true;
  }
}

// Carries out one step. The answer is false only for RunPendingWork, when pending work was
// started; the completion steps that may follow are then not carried out.
bool TarselCoreOperationEnginesController::runEngineEndStep(engine_end::Step step, const engine_end::Facts& f,
                                                            TarselEngineControllerOperationManagerProtocol* m,
                                                            std::int64_t engineNumber, std::int64_t engineRetryCount) {
  using engine_end::Step;
  const bool link = f.linkEngine;
  const auto waitingInfo = [&] {
    return " current Engineindex: " + num(currentEnginefileIndex_) + " | total engine index: " +
           num(totalEnginefileIndex_) + " | current link index: " + num(currentLinkEngineIndex_) +
           " | total link index: " + num(totalEngineLinkFileCreationIndex_);
  };
  switch (step) {
    case Step::StopForRetryLimit:
      trace(std::string(link ? "Terminating the operation as retry count: " : "Terminating operation as retry count: ") +
            num(engineRetryCount) + " or current cumulative thresold count: " + num(totalRetryCountofEngines()) +
            " has exceeded limit for engine: " + num(engineNumber) + " ");
      m->stopBackupAsEngineExceededRetryLimit();
      return true;
    case Step::ReportAtCapacity:
      trace("Skipping Creating engine as , operation count on queue " + num(f.runningEngines) +
            " currentEnginefileIndex " + num(currentEnginefileIndex_) + " totalEnginefileIndex " +
            num(totalEnginefileIndex_));
      return true;
    case Step::ReportStartHeld:
      trace("Engine start held while the operation is paused");
      return true;
    // The new engine takes over the number of the one that ended, so the numbers in use do not
    // grow with the lists.
    case Step::StartNextEngine: {
      const std::int64_t index = ++currentEnginefileIndex_;
      createEngineOperationWithArguments(argumentsWithInputFileIndex(index), engineNumber, index);
      trace("BackupEngineDidComplete:Starting Engines as current Running engines count : " + num(f.runningEngines) +
            " < number of max engines " + num(numberOfEngines_) + " currentEnginefileIndex: " + num(index) +
            " with engineNumber:" + num(engineNumber));
      return true;
    }
    case Step::StartNextLinkList:
      // An ordinary engine's end may start a link list too; the two flags are exact opposites
      // here, so the trace names one source.
      startNextLinkList(!link, link);
      return true;
    case Step::DecideAgain:
      return true;  // handled by carryOutEngineEnd
    case Step::StartSmallFileEngines:
      proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(engineNumber);
      return true;
    case Step::FlushServerDatabase:
      flushServerDatabaseUpdater(m);
      return true;
    case Step::WaitForFileLists:
      if (link)
        trace("Link Entered into wait condition because of either backup is cancelled or file list creation is not "
              "complete for engine " +
              num(engineNumber));
      else
        trace("Entered into wait condition because of either backup is cancelled or file list creation is not "
              "complete for engine " +
              num(numberOfEngines_));
      m->resetParserOutputReceived();
      return true;
    case Step::ReportTaskCompleted:
      if (link)
        trace("Link Operation completed task for engine: " + num(engineNumber) +
              " | number of engines completed processing is: " + num(linkCompleted()) +
              " | numberOfEnginesLaunched is: " + num(linkLaunched()));
      else
        trace("Operation completed task for engine: " + num(engineNumber) +
              " | number of engines completed processing is: " + num(f.enginesCompleted) +
              " | numberOfEnginesLaunched is: " + num(numberOfEnginesLaunched_));
      return true;
    case Step::RunPendingWork:
      // The result is turned round: runPendingBackupWork() says true when it found work, while a
      // step says true to go on.
      return !runPendingBackupWork(m, f.continuing, link ? "link engine" : "backup engine");
    case Step::ReportLinkListInProgress:
      trace(link ? "LINK-FLOW:Link File list generation is in progress state"
                 : "LINK-FLOW:Backup engine completed,Link file list generation in progress");
      return true;
    case Step::ReportWaitingForOthers:
      trace(std::string(link ? "LINK-FLOW:LINK COMPLETED,Waiting for pending operation with info"
                             : "LINK-FLOW:Backup COMPLETED,Waiting for pending operation with info") +
            waitingInfo() + (link ? " | shouldContinue 1" : " | shouldcointune 1"));
      return true;
    case Step::CompleteAll:
      if (link) {
        trace("LINK-FLOW:LINK AND BACKUP COMPLETED");
      } else if (!f.dedupBackup) {
        trace("Engine operation complete called after engine task finished");
      } else {
        trace("LINK-FLOW:BACKUP AND LINK COMPLETED");
        if (totalEngineLinkFileCreationIndex_ > 0)
          trace("Link Operation completed task for engine: " + num(linkLaunched()) +
                " | number of engines completed processing is: " + num(linkCompleted()) +
                " | numberOfEnginesLaunched is: " + num(linkLaunched()));
      }
      m->enginesControllerDidCompleteAllEnginesProcessing();
      return true;
    case Step::CompleteAllStopped:
      if (link) {
        trace("LINK-FLOW:LINK AND BACKUP COMPLETED in terminated/cancelled state");
        m->enginesControllerDidCompleteAllEnginesProcessing();
      } else {
        m->enginesControllerDidCompleteAllEnginesProcessing();
        trace("LINK-FLOW:BACKUP AND LINK COMPLETED In terminated/Cancelled state");
      }
      return true;
  }
  return true;
}

// Starts one kind of pending work at most, in a fixed order: files whose links failed, then other
// failed files, then link list generation. The first two go ahead even when the operation is not
// continuing; go limits just the last. True means that something was started and completion must
// wait.
bool TarselCoreOperationEnginesController::runPendingBackupWork(TarselEngineControllerOperationManagerProtocol* m,
                                                                bool go, std::string_view endOf) {
  if (m->hasPendingLinkFailedFilesOperation()) {
    trace("Link-Failed-Flow:Complete pending link failed files backup");
    m->completePendingLinkFailedFilesBackupOperation();
  } else if (m->hasPendingFailedFilesOperation()) {
    trace("ERRORQUEUE-FLOW:Backup COMPLETED,Waiting for pending backup failed backup files");
    m->completePendingFailedFilesBackupOperations();
  } else if (go && m->shouldStartLinkFileGeneration()) {
    trace("LINK-FLOW:Start Link File generation in " + std::string(endOf) + " completion call");
    m->startLinkFileGeneration();
  } else {
    return false;
  }
  return true;
}

void TarselCoreOperationEnginesController::flushServerDatabaseUpdater(TarselEngineControllerOperationManagerProtocol* m) {
  // Without a user object there is no database update to complete here.
  if (m->userObject()) m->completeServerDatabaseUpdates();
}

// ---- All done ----

bool TarselCoreOperationEnginesController::didAllEnginesCompletedProcessingAndWaiting() {
  // The question is answered in a block on enginesCreationQueue_, so starts and ends queued before
  // it are counted first. The caller waits for the answer.
  bool answer = false;
  enginesCreationQueue_.sync([&] {
    std::int32_t state = 0;
    {
      MutexLock g(mu_);
      if (operationData_) state = operationData_->enginesProcessingState();
    }
    // Three things must agree: ends match launches, the last list has been taken, and the queue is
    // empty. With 3 launched and 2 completed the answer is false even if the queue is already
    // empty. Once the state says that everything has ended the answer is false as well, so the end
    // is not acted on twice.
    const bool engines = numberOfEnginesCompletedProcessing_ == numberOfEnginesLaunched_ &&
                         currentEnginefileIndex_ == totalEnginefileIndex_ &&
                         enginesManagerOperationQueue_.operationCount() == 0 &&
                         state != TarselOperationDataModel::kEnginesAllEnded;
    // Links matter for dedup online backups only; for the rest the engine test alone is the
    // answer.
    if (!isDedupOnlineBackup()) {
      answer = engines;
      return;
    }
    TarselLinkOperationHandling* h = linkOpHandler();
    answer = engines && (!h || h->linkOperationsCount() == 0) &&
             currentLinkEngineIndex_ == totalEngineLinkFileCreationIndex_ && linkCompleted() == linkLaunched();
  });
  return answer;
}

// Unlike the method above, this one ignores the processing state and always looks at links.
// Without a handler the link counts compare as 0 to 0, and the link list indexes still have to
// match.
bool TarselCoreOperationEnginesController::didAllLinkBackupEnginesCompletedProcessingAndWaiting() {
  bool answer = false;
  enginesCreationQueue_.sync([&] {
    TarselLinkOperationHandling* h = linkOpHandler();
    answer = numberOfEnginesCompletedProcessing_ == numberOfEnginesLaunched_ &&
             currentEnginefileIndex_ == totalEnginefileIndex_ && enginesManagerOperationQueue_.operationCount() == 0 &&
             (!h || h->linkOperationsCount() == 0) && currentLinkEngineIndex_ == totalEngineLinkFileCreationIndex_ &&
             linkCompleted() == linkLaunched();
  });
  return answer;
}

void TarselCoreOperationEnginesController::waitForPendingDecisions() {
  // A block that waited for its own queue would be waiting for itself, so on the queue there is
  // nothing to wait for.
  if (enginesCreationQueue_.isCurrent()) return;
  // The empty block runs after the ones queued before it, so its return means that those decisions
  // have been carried out.
  enginesCreationQueue_.sync([] {});
}

// ---- Cancel, kill, completion ----

void TarselCoreOperationEnginesController::cancelEngineOperations() {
  // Takes one of three ways: stop the engines that are still at work, stop the link engines, or,
  // when nothing is running, report completion itself, since no engine end will come to do so.
  enginesCreationQueue_.async([this] {
    if (closing_) return;
    const auto count = static_cast<std::int64_t>(enginesManagerOperationQueue_.operationCount());
    const std::string counts = num(count) + "  numberOfEnginesCompletedProcessing " +
                               num(numberOfEnginesCompletedProcessing_) + "  numberOfEnginesLaunched " +
                               num(numberOfEnginesLaunched_);
    trace("Cancelling Engine Operations with current engine operationCount " + counts);
    TarselLinkOperationHandling* h = linkOpHandler();
    bool accountTypeOne;
    {
      MutexLock g(mu_);
      accountTypeOne = accountType_ == kUserTypeDedupBySettings;
    }
    // The second half catches engines that have left the queue but whose ends have not been
    // handled yet: with 3 launched and 2 completed, one end is still to come.
    if (count > 0 || (numberOfEnginesLaunched_ > 0 && numberOfEnginesCompletedProcessing_ != numberOfEnginesLaunched_)) {
      trace("Killing Engine Operations with current engine operationCount " + counts);
      killNow();
    } else if (accountTypeOne && h &&
               (h->linkOperationsCount() > 0 || (linkLaunched() > 0 && linkCompleted() != linkLaunched()))) {
      trace("Killing Link Engine Operations with current engine operationCount " +
            num(static_cast<std::int64_t>(h->linkOperationsCount())) + "  numberOfEnginesCompletedProcessing " +
            num(linkCompleted()) + "  numberOfEnginesLaunched " + num(linkLaunched()));
      h->killEngineOperations();
    } else if (TarselEngineControllerOperationManagerProtocol* m = delegate()) {
      trace("Engine operation complete called from cancelEngineOperations");
      m->enginesControllerDidCompleteAllEnginesProcessing();
    } else {
      trace("CancelEngineOperations, initialization not completed yet");
    }
  });
}

void TarselCoreOperationEnginesController::killEngineOperations() {
  // On the queue the kill runs at once, because it is already in turn with the other decisions.
  if (enginesCreationQueue_.isCurrent()) {
    killNow();
    return;
  }
  // Engines stop at once; the decisions about their ends wait their turn.
  for (auto& engine : engineOperations()) engine->stopEngine();
  // killNow() stops the engines once more, which also catches any that a waiting block started
  // after the loop above.
  enginesCreationQueue_.async([this] {
    if (!closing_) killNow();
  });
}

// Stops link engines and ordinary engines, then reports completion only if no end is outstanding.
// Otherwise the last engine end leads to that report through carryOutEngineEnd(). Must run on
// enginesCreationQueue_.
void TarselCoreOperationEnginesController::killNow() {
  bool accountTypeOne;
  std::int32_t state = 0;
  {
    MutexLock g(mu_);
    accountTypeOne = accountType_ == kUserTypeDedupBySettings;
    if (operationData_) state = operationData_->enginesProcessingState();
  }
  TarselLinkOperationHandling* h = linkOpHandler();
  if (accountTypeOne && h) {
    trace("Killing Link Engine Operations with current engine operationCount " +
          num(static_cast<std::int64_t>(h->linkOperationsCount())) + "  numberOfEnginesCompletedProcessing " +
          num(linkCompleted()) + "  numberOfEnginesLaunched " + num(linkLaunched()));
    h->killEngineOperations();
  }
  for (auto& engine : engineOperations()) engine->stopEngine();
  enginesManagerOperationQueue_.cancelAllOperations();
  TarselEngineControllerOperationManagerProtocol* m = delegate();
  if (!m) return;
  const bool enginesDone = numberOfEnginesCompletedProcessing_ == numberOfEnginesLaunched_;
  // Link counts are compared for the dedup account type only; for the others links count as done.
  const bool linksDone = !accountTypeOne || linkCompleted() == linkLaunched();
  // The state test keeps the manager from being told a second time after it has recorded that
  // everything has ended.
  if (enginesDone && linksDone && state != TarselOperationDataModel::kEnginesAllEnded) {
    trace(accountTypeOne ? "All Engine operations complete called from killEngineOperations"
                         : "Engine operation complete called from killEngineOperations");
    m->enginesControllerDidCompleteAllEnginesProcessing();
  }
}

void TarselCoreOperationEnginesController::clearDelegateReferenceOnComplteOperation() {
  // The handler is copied under mu_ and called after the lock is released. From here on, engine
  // ends are still counted but lead to no further steps, because delegate() gives null.
  std::shared_ptr<TarselLinkOperationHandling> handler;
  {
    MutexLock g(mu_);
    delegate_ = nullptr;
    handler = linkOpHandler_;
  }
  if (handler) {
    handler->setDelegate(nullptr);
    handler->setLinkEngineDelegate(nullptr);
  }
}

// ---- Without the secure tunnel ----

void TarselCoreOperationEnginesController::relaunchEnginesAndDisableSSl() {
  if (closing_) return;
  // One unit with respect to the start and end decisions.
  enginesCreationQueue_.sync([this] {
    if (!closing_) relaunchNow();
  });
}

void TarselCoreOperationEnginesController::relaunchNow() {
  // Stops the running engines, turns the tunnel off, waits for the stopped runs to end and puts
  // the same lists back to work with the other set of options. List index, engine number and old
  // destination are noted before the stop, because the new engines are built from them.
  TarselEngineControllerOperationManagerProtocol* m = delegate();
  std::shared_ptr<TarselUserData> user = m ? m->userObject() : nullptr;
  if (!user || !user->isSSL()) return;  // already off: a second caller
  // Changed before any new command line is built: both the facts for the arguments and the new
  // engines read this value from the user object.
  user->setIsSSL(false);
  trace("Relaunching the engines without the secure tunnel");

  const bool restore = isRestore();
  std::vector<HeldRelaunch> noted;
  std::vector<std::shared_ptr<TarselCoreOperationEngineOperation>> stopped;
  for (auto& engine : engineOperations()) {
    const auto index = ecl::listIndexOfInputPath(engine->inputFilePath());
    std::string old;
    if (restore) {
      MutexLock g(mu_);
      // A list with no remembered source gives an empty text, and createRelaunchedEngine() then
      // leaves the new source unchanged.
      if (index) old = restoreSources_[*index];
    } else {
      const auto args = engine->engineArguments();
      // A backup engine keeps its full command line, with the destination as the last argument.
      if (!args.empty()) old = args.back();
    }
    if (!engine->stopEngineForRelaunch()) continue;  // it ended on its own: its report comes as usual
    // A stopped engine is counted as completed here, and its relaunch counts as a new launch. With
    // 4 launched, 1 completed and 3 stopped, the counts become 4 and 4, and after three relaunches
    // 7 launched and 4 completed: three ends to come, as before.
    ++numberOfEnginesCompletedProcessing_;
    if (index) noted.push_back({*index, engine->engineNumber(), old});
    stopped.push_back(engine);
  }
  m->disableSSLAndKillSSLExe();
  clock_.sleepFor(kRelaunchWait);
  // A stopped run ends by removing its output files, at the paths its list's
  // relaunch writes: a relaunch before that end would lose its records.
  auto ending = [&] {
    return std::any_of(stopped.begin(), stopped.end(), [](const auto& e) { return e->isRunInProgress(); });
  };
  // The test comes before each sleep, so runs that ended during the first wait cost no further
  // step.
  for (int step = 0; ending(); ++step) {
    if (step == kRelaunchEndSteps) {
      trace("Relaunching while a stopped engine's run has not ended");
      break;
    }
    clock_.sleepFor(kRelaunchEndStep);
  }
  {
    // Switched before the pause is looked at, so engines that are held now also start later with
    // the tunnel-free options.
    MutexLock g(mu_);
    engineArguments_ = engineArgumentsForRsyncAccountWithDisabledSSl_;
  }
  if (startsHeldWhilePaused()) {
    trace("Relaunched engines held while the operation is paused");
    MutexLock g(mu_);
    // Added to what is already held; startHeldEngines() takes them up when the pause is over.
    heldRelaunches_.insert(heldRelaunches_.end(), noted.begin(), noted.end());
    return;
  }
  for (const HeldRelaunch& held : noted) createRelaunchedEngine(held);
}

void TarselCoreOperationEnginesController::createRelaunchedEngine(const HeldRelaunch& held) {
  // Builds a fresh command line for the noted list and carries the old destination, or for
  // restores the old source, over into it. The engine keeps its number and its list index.
  const bool restore = isRestore();
  // A restore list is rebuilt from the lines its first command line took (kept since).
  std::vector<std::string> args = argumentsWithInputFileIndex(held.index);
  // Backups: the destination is last; restores: the source comes before the restore location.
  const std::size_t at = restore ? args.size() - 2 : args.size() - 1;
  if (args.size() >= 2 && !held.oldDestination.empty())
    args[at] = ecl::relaunchDestination(args[at], held.oldDestination);
  trace("Relaunching engine " + num(held.number) + " on list " + num(held.index));
  createEngineOperationWithArguments(std::move(args), held.number, held.index);
}

// ---- Pause and resume of rsync-protocol operations ----

void TarselCoreOperationEnginesController::setLatestBandwidthThrottleValueForRsync() {
  // The throttle file is read when the block runs, so of several quick changes the latest value is
  // the one that counts. Engines already running are not touched here.
  enginesCreationQueue_.async([this] {
    if (closing_) return;
    const std::string option =
        TarselEngineOptionTable::bandwidthLimitOption(TransferEngine::throttleFilePath(pathForOperationFolder()));
    {
      MutexLock g(mu_);
      // Used by engines created from now on, whether for new lists or for relaunches.
      engineArguments_.setText(EngineOption::BandwidthLimit, option);
      // The tunnel-free set is the one a relaunch uses: it must not start with an old limit.
      if (!engineArgumentsForRsyncAccountWithDisabledSSl_.empty())
        engineArgumentsForRsyncAccountWithDisabledSSl_.setText(EngineOption::BandwidthLimit, option);
    }
    // Comes after both option sets are updated, so the engines started here have the new limit on
    // their command lines.
    startHeldEngines();
  });
}

void TarselCoreOperationEnginesController::startHeldEngines() {
  // A change of limit that leaves the operation paused starts nothing, and the held relaunches
  // stay in the list.
  if (startsHeldWhilePaused()) return;
  std::vector<HeldRelaunch> held;
  {
    MutexLock g(mu_);
    // The swap empties the shared list under mu_, so a held relaunch is created once, and the
    // engines are created without holding the lock.
    held.swap(heldRelaunches_);
  }
  // Held relaunches go ahead of new lists, since their lists had already been taken before the
  // pause.
  for (const HeldRelaunch& h : held) createRelaunchedEngine(h);
  TarselEngineControllerOperationManagerProtocol* m = delegate();
  // Fills the free places at one go. With 1 engine queued, a limit of 4 and the index at 5 of 10,
  // lists 6, 7 and 8 are started and the loop ends at the limit.
  while (continuing(m) && currentEnginefileIndex_ < totalEnginefileIndex_ &&
         static_cast<std::int64_t>(enginesManagerOperationQueue_.operationCount()) < numberOfEngines_) {
    const std::int64_t before = currentEnginefileIndex_;
    startNextEngine();
    // startNextEngine() can return without starting anything, for example when a pause sets in
    // between. An unchanged index shows this, and without the check the loop could go round
    // without end.
    if (currentEnginefileIndex_ == before) break;
  }
}

}  // namespace tarsel
