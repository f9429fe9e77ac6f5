/*
 * Runs one restore from start to end while the starting thread waits. The start builds the engine
 * options, then has a list creator write the lists, and each list is handed to the engines as it
 * arrives. List creation and engine processing end on their own, in either order, so both ends
 * meet through the creation state and waitingForSearchToComplete_. Every path finishes in
 * completeOperation, whose body runs once, cleans up and wakes the starting thread. The tunnel is
 * shared between threads under tunnelMu_.
 */
#include "daemon/managers/ListHandOver.h"
#include "daemon/managers/restore/TarselRestoreManager.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "daemon/managers/TarselRsyncBackupManager.h"  // TunnelPreference
#include "foundation/engine/EngineOption.h"
#include "foundation/protocol/OperationTypes.h"
#include "daemon/operations/RequestPaths.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

using State = TarselOperationDataModel;

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Trailing slashes go first, since parent_path of "/x/op1/" is "/x/op1". With them removed,
// "/x/op1/" gives "/x", and "/" stays "/".
std::string parentFolder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return fs::path(folder).parent_path().string();
}

}  // namespace

TarselRestoreManager::TarselRestoreManager(TarselCoreOperationManagerServices services,
                                           TarselRestoreSearchFactory searches, Spawner& spawner)
    : TarselCoreOperationManager(std::move(services)), searches_(std::move(searches)), tunnel_(spawner, clock()) {}

// Stops the tunnel here too, for a manager destroyed without having passed through
// completeOperation.
TarselRestoreManager::~TarselRestoreManager() {
  std::lock_guard<std::mutex> g(tunnelMu_);
  tunnel_.stop();
}

// Builds the table from its arguments alone, without touching the manager. Two things choose the
// options: the account's server type (0, 1 or 3 have branches of their own) and whether the
// restore is local.
EngineOptions TarselRestoreManager::restoreArguments(
    const TarselUserData& user, const TarselOperationDataModel& operation, const std::string& operationFolder,
    const std::string& proxyArgument, const std::string& executablePath, const std::string& dedupExecutablePath) {
  const auto server = operation.serverType();
  const bool local = operation.operationType() == LocalRestore;
  const std::string destination = operation.destinationForEngine();
  using E = EngineOption;
  EngineOptions d;
  d.setText(E::Executable, server == 0 ? executablePath : dedupExecutablePath);
  // The name is appended without a separator, so operationFolder must end in a slash: "/x/op1/"
  // gives "/x/op1/intCancel".
  if (!local) d.set(E::CheckCancel, operationFolder + "intCancel");
  if (local) {
    d.set(E::NoVersions);
    d.set(E::DefaultKey, user.isDefaultKeyAccount() ? "1" : "0");
    d.set(E::EncryptedFileOption);
    d.set(E::Portable);
    d.set(E::MaskName);
    // For a local restore the destination is set here and also appended to the user-at-server text
    // below.
    d.set(E::PortableDestination, destination);
  }
  if (server == 1 || server == 3) {
    d.set(E::DeviceId, user.deviceID());
    if (!local) d.set(E::Type);
  }
  if (server == 0 || server == 1) {
    d.set(E::Relative);
    d.set(E::AddProgress);
    d.set(E::Encode);
    d.set(E::PrivateKey, user.encodedPrivKey());
    // The parent of the operation folder, not the folder itself: "/x/op1/" gives "/x".
    // setRestoreArguments takes this option out again when the engine runs under other
    // credentials.
    d.set(E::TemporaryFolder, parentFolder(operationFolder));
    d.set(E::PasswordFile, user.encodedPwd());
  }
  if (server == 3) {
    d.set(E::Progress);
    d.set(E::Verbose);
    d.set(E::Times);
    d.set(E::BlockSize);
    d.set(E::Compress);
  }
  d.set(E::XmlOutput);
  // No proxy option is set for an empty argument or for the engine's own empty-proxy text.
  if (proxyArgument != engineOption(E::EmptyProxy) && !proxyArgument.empty()) d.setText(E::Proxy, proxyArgument);
  // Only the user name is lowered; the server and destination keep their case. User "Ann" on
  // server type 0 with destination "/d1" becomes "ann@host::home/d1", while type 3 uses the logged
  // user name and "::mervo".
  std::string userAtServer = server == 3 ? lower(user.loggedUserName()) + "@" + user.vexloServerIP() + "::mervo"
                                         : lower(user.userName()) + "@" + user.vexloServerIP() + "::home";
  if (!destination.empty()) userAtServer += destination;
  d.setText(E::UserAtServer, userAtServer);
  const std::string location = operation.restoreDestinationPath();
  // Type 0 restores straight into the chosen location. Type 1 adds a folder named after the
  // machine, so "/r" and "mac" give "/r/mac/". The last branch does the same but falls back to the
  // user name when the machine name is empty.
  if (server == 0)
    d.setText(E::RestoreLocation, location);
  else if (server == 1)
    d.setText(E::RestoreLocation, location + "/" + user.mpcName() + "/");
  else
    d.setText(E::RestoreLocation, location + "/" + (user.mpcName().empty() ? user.userName() : user.mpcName()) + "/");
  d.setText(E::Port, user.port());
  return d;
}

// Reads the proxy file anew on each call, so the option table and the search context each get the
// settings as they are at that moment.
std::string TarselRestoreManager::proxyArgument() {
  daemon::ProxyController proxy([](const std::string& text) { return MervoExtension::decryptedString(text); });
  proxy.initWithProxyDetailsFilePath(filePathManager().pathForApplicationFile(94));
  return proxy.proxyArgument();
}

// Rebuilds the whole table from the current user and operation data and replaces the engines' one.
// Call it again after changing the user's port, because the engines do not see that change
// otherwise.
void TarselRestoreManager::setRestoreArguments() {
  EngineOptions table =
      restoreArguments(*userObject(), *operationData(), pathForOperationFolder(), proxyArgument(),
                       MVLocalizedString(TransferEngine::kExecutableKey),
                       MVLocalizedString(TransferEngine::kDedupExecutableKey));
  // The engine's temporary folder would be the daemon's own (root's, which a
  // user's engine cannot write): an engine running as the profile's user keeps
  // its own temporary place instead.
  if (engineCredentials()) table.erase(EngineOption::TemporaryFolder);
  enginesController().setEngineArguments(table);
}

// Blocks the calling thread until completeOperation has run, whether the restore ends at once or
// much later on another thread.
void TarselRestoreManager::startOperationExecutionWithDetails(const OperationStartRequest& request) {
  // Must come first: the steps below read the operation data that this call sets.
  setOperationDataWithDetails(request);
  if (auto c = controllerDelegate()) c->operationDidStart();
  if (!initializeRestoreOperation()) {
    completeOperation();
  } else if (!shouldContinueOperation()) {
    writeTraceWithString("Engine operation complete called as exiting the restore", false);
    // No creator will run on this path, so creation is marked complete by hand before the
    // operation is closed.
    operationData()->setEngineFileCreationState(State::kEngineFileCreationComplete);
    completeOperation();
  } else {
    startEngineFilesCreationWithDeatil(request);
  }
  std::unique_lock<std::mutex> lk(doneMu_);
  // The predicate covers a completion that came before the wait, as in the two early branches
  // above: done_ is then already true and the wait returns at once.
  doneCv_.wait(lk, [this] { return done_; });
}

// Prepares the option tables in a fixed order: a plain-port table is saved as the fallback, then
// the tunnel may change the port, then the final table is built. Returns false, with nothing
// prepared, when engine processing should not continue.
bool TarselRestoreManager::initializeRestoreOperation() {
  if (!shouldContinueEngineProcessing()) return false;
  prepareEngines(numberOfEngines());
  auto user = userObject();
  const std::string plainPort = engineOption(EngineOption::Port, std::to_string(SecureTunnel::kPlainPort));
  user->setIsSSL(false);
  // Type 3 accounts start from the plain port so that the table copied below holds no tunnel port.
  if (operationData()->serverType() == 3) user->setPort(plainPort);
  setRestoreArguments();
  // A copy, so the second setRestoreArguments does not alter it. Its port is then forced to the
  // plain one, which also covers the account types whose port was not changed above.
  disableSSLArguments_ = enginesController().engineArguments();
  disableSSLArguments_.setText(EngineOption::Port, plainPort);
  if (operationData()->serverType() == 3) checkForSSL();
  // The second build picks up the port that checkForSSL stored in the user; without it the engines
  // would keep the plain port.
  setRestoreArguments();
  enginesController().setEngineArgumentsForRsyncAccountWithDisabledSSl(disableSSLArguments_);
  return true;
}

// Stores the port and the SSL flag that the tunnel attempt yields. The lock is held throughout, so
// a cleanup on another thread cannot stop the tunnel halfway through its start.
void TarselRestoreManager::checkForSSL() {
  auto user = userObject();
  bool ssl = false;
  std::lock_guard<std::mutex> g(tunnelMu_);
  user->setPort(TunnelPreference::portOptionOverTunnel(
      tunnel_, SecureTunnel::filesForRestore(), user->vexloServerIP(), SecureTunnel::kRestoreAcceptPort, ssl,
      [this](const std::string& line) { writeTraceWithString(line, true); }));
  user->setIsSSL(ssl);
}

void TarselRestoreManager::cleanExecutables() {
  std::lock_guard<std::mutex> g(tunnelMu_);
  tunnel_.stop();
}

void TarselRestoreManager::disableSSLAndKillSSLExe() {
  TunnelPreference::storeSSLEnabled(userObject()->isSSL());
  cleanExecutables();
}

std::string TarselRestoreManager::getUserAtServerArgument() {
  auto user = userObject();
  return lower(user->userName()) + "@" + user->vexloServerIP() + "::home";
}

// Sets up the list creator completely and starts it last. Its reports come back to this object
// through the creator protocol.
void TarselRestoreManager::startEngineFilesCreationWithDeatil(const OperationStartRequest& request) {
  auto data = operationData();
  // Marks the time before the creator reports its start, which moves the state on to 4001.
  data->setEngineFileCreationState(4000);
  Value restoreSet;
  // The restore set stays a default Value when the request has no dictionary or no such key.
  if (const auto& dict = request.data().restoreSetDictionary)
    if (const Value* set = dict->get(request_keys::kRestoreSetSize)) restoreSet = *set;
  auto user = userObject();
  TarselOperationProcessesFilesCreator::Services creatorServices{services().accounts, services().mounts};
  // The searches of this restore see the account as the restore uses it
  // (its port included) and the restore's own catalog and proxy.
  TarselRestoreSearchMaker searches;
  if (searches_) {
    RestoreSearchContext context;
    context.user = *user;
    context.operation = data;
    context.catalog = std::make_shared<TSSupportFileManager>(filePathManager());
    context.proxyArgument = proxyArgument();
    context.runAs = engineCredentials();
    context.clock = &clock();
    // Factory and context are captured by value, so a search can be made after this method has
    // returned. The context's clock is a pointer to the manager's clock, which must outlive those
    // searches.
    searches = [factory = searches_, context] { return factory(context); };
  }
  auto creator = std::make_shared<TarselRestoreProcessesFilesCreator>(
      creatorServices, TarselRestoreProcessesFilesCreator::Account{data->serverType(), user->serverRoot()}, std::move(searches), clock());
  creator->setDelegate(this);
  creator->setUserName(data->serverType() == 3 ? user->loggedUserName() : user->userName());
  creator->setProfileName(profile());
  creator->setPathForOperationFolder(pathForOperationFolder());
  setEngineInputFilesCreator(creator);
  creator->setRestorSetWithFetchedDetailsOrFiles(restoreSet);
  // The version model is read only for the two version restores; other kinds leave the creator
  // without a version.
  if (data->operationDetailedType() == ERestoreVersionOp || data->operationDetailedType() == ERestoreVersionTrashOp)
    creator->setVersionForRestore(data->versionModel()->version());
  creator->setCluPath(MVLocalizedString(data->serverType() != 0 ? TransferEngine::kDedupExecutableKey
                                                                 : TransferEngine::kExecutableKey));
  // Everything above must be set by now, since reports can arrive from the creator as soon as it
  // runs.
  creator->startProcessFileCreation();
}

void TarselRestoreManager::didStartEngineFileCreation() { operationData()->setEngineFileCreationState(4001); }

void TarselRestoreManager::didCreateFileWithIndex(std::int64_t index, const std::optional<CreatorStatistics>& statistics,
                                                  const std::string& fileName) {
  const auto state = operationData()->operationCurrentState();
  // A list that arrives after a cancel or failure is dropped, so a stopped restore gives the
  // engines no new work.
  if (state == State::kStateCancelled || state == State::kStateFailed) return;
  handOverList(*this, index, statistics, fileName);
}

void TarselRestoreManager::didFailToWriteFileList(const std::string& path, const std::string& reason) {
  TarselOperationErrorDataModel e;
  e.setErrorDescription("Unable to write the engine list " + path + ": " + reason);
  e.setFailureType(TarselOperationErrorDataModel::kFailureCritical);
  // Engines are terminated only if this call recorded the failure; a false result leaves the
  // operation to whatever already stopped it.
  if (failOperationWithError(e)) terminateAllOperation();
}

// Splits errors by class. A file error is logged and reported, and list creation goes on; any
// other class is treated as the end of list creation with that error.
void TarselRestoreManager::didEncounterFileErrorFileListCreationWithDetails(const TarselOperationErrorDataModel& error) {
  if (error.FailureType() == TarselOperationErrorDataModel::kFailureFile) {
    writeTraceWithString("[Restore] operation encountered error during creation of file list " +
                             error.errorDescription(),
                         false);
    if (auto c = controllerDelegate()) c->operationDidReceiveErrorFileData(error);
    return;
  }
  ListCreationEnd end;
  end.error = error;
  didCompleteFileListCreationWithDetails(end);
}

void TarselRestoreManager::didCompleteFileListCreationWithDetails(const ListCreationEnd& end) {
  auto data = operationData();
  // Stored before waitingForSearchToComplete_ is read below. The engines' end does the reverse,
  // setting the flag and then reading this state, so at least one side sees the other and the
  // operation cannot be left open.
  data->setEngineFileCreationState(State::kEngineFileCreationComplete);
  const auto state = data->operationCurrentState();
  auto& engines = enginesController();
  if (state == State::kStateCancelled || state == State::kStateFailed || state == State::kStateCompleted) {
    // A stopped restore closes here only when no engine is still busy. With 3 launched and 2 done
    // it returns and leaves the end to the engines; with 0 launched and 0 done the counts match
    // and it completes at once.
    if (waitingForSearchToComplete_ ||
        engines.numberOfEnginesLaunched() == engines.numberOfEnginesCompletedProcessing()) {
      writeTraceWithString("Found operations cancelled in didCompleteFileListCreation waitingForSearchToComplete",
                           false);
      completeOperation();
    }
    return;
  }
  if (auto c = controllerDelegate()) c->operationDidCompleteEngineFileGeneration();
  writeTraceWithString("Current file Index: " + std::to_string(engines.currentEnginefileIndex()) +
                           "|Total file Index: " + std::to_string(engines.totalEnginefileIndex()),
                       false);
  if (end.error) {
    failOperationWithError(*end.error);
    writeTraceWithString("[Restore] operation terminated as error found during creation of file list " +
                             end.error->errorDescription(),
                         false);
    // Engines still at work are terminated; if none were started, or all are done and waiting,
    // nothing is left to stop and the operation completes directly.
    if (data->enginesProcessingState() == State::kEnginesStarted && !engines.didAllEnginesCompletedProcessingAndWaiting()) {
      writeTraceWithString("Terminate all engine operations if search failed", false);
      terminateAllOperation();
    } else {
      completeOperation();
    }
    return;
  }
  // Both totals below zero mean that no list reached the engines, so no end of theirs can be
  // waited for. When none of these three conditions holds, engines are still working and their own
  // end completes the operation.
  if (engines.totalEnginefileIndex() < 0 && engines.totalEnginefileLessThan3mbIndex() < 0) {
    completeOperation();
  } else if (engines.didAllEnginesCompletedProcessingAndWaiting()) {
    writeTraceWithString("Found engines processing complete in didCompleteFileListCreation", false);
    completeOperation();
  } else if (waitingForSearchToComplete_) {
    writeTraceWithString("Found operations in didCompleteFileListCreation waitingForSearchToComplete", false);
    completeOperation();
  }
}

// The engines may run dry while lists are still being written, for example in state 4001. The flag
// then leaves completion to the end of list creation.
void TarselRestoreManager::enginesControllerDidCompleteAllEnginesProcessing() {
  auto data = operationData();
  writeTraceWithString("Engines Controller Completed All Engines Processing", false);
  const auto creation = data->engineFileCreationState();
  if (creation != State::kEngineFileCreationComplete && creation != 4000) {
    // Set before the state is read again below; reading first could miss a creation that ended in
    // between, and then neither side would complete.
    waitingForSearchToComplete_ = true;
    writeTraceWithString("completeOperation called but eenginefilecreation not completed , EEngineFileCreationInprogress",
                         false);
    // The lists may have completed meanwhile.
    if (data->engineFileCreationState() != State::kEngineFileCreationComplete) return;
  }
  writeTraceWithString("Calling completeOperation from enginesControllerDidCompleteAllEnginesProcessing", false);
  completeOperation();
}

void TarselRestoreManager::cancelOperation() {
  // A cancel that finds nothing to cancel ends here, so the stop below is not repeated.
  if (!cancelWhileRunning()) return;
  stopOperation();
}

void TarselRestoreManager::localBackupDestinationEjected() {
  // Only a local restore depends on the drive; other restores ignore the ejection.
  if (operationData()->operationType() != LocalRestore) return;
  TarselOperationErrorDataModel e;
  e.setErrorDescription("Restore failed since the selected disk for local restore was ejected. Kindly load the disk "
                        "again to continue restore.");
  e.setFailureType(TarselOperationErrorDataModel::kFailureCritical);
  if (failOperationWithError(e)) stopOperation();
}

void TarselRestoreManager::completeOperation() {
  // The exchange lets exactly one caller through, so the list and engine threads may both call
  // this. A later caller returns at once, possibly before the first has finished cleaning up.
  if (completed_.exchange(true)) return;
  auto data = operationData();
  markCompletedUnlessStopped();
  cleanExecutables();
  removeOperationFolderUnlessRetained();
  if (!MVUtility::shouldRetainCoreOperationFiles() && !pathForOperationFolder().empty()) {
    std::error_code ec;
    // The search folder lies beside the operation folder: "/x/op1/" leads to "/x/RestoreSearch".
    // The error code overload keeps a failed removal from throwing and stopping the completion.
    fs::remove_all(parentFolder(pathForOperationFolder()) + "/RestoreSearch", ec);
  }
  // The restored files already belong to the profile's user: the engine wrote
  // them as that user. Nothing is given away afterwards (a walk by root over a
  // tree the user can change would follow a folder swapped for a link).
  enginesController().clearDelegateReferenceOnComplteOperation();
  updateControllerWithOperationCompletion();
  // Last on purpose: the start returns only after cleanup and the completion report. Notifying
  // under the lock keeps the waiting thread from leaving, and its caller from destroying the
  // manager, while the condition variable is still in use.
  std::lock_guard<std::mutex> g(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

}  // namespace tarsel
