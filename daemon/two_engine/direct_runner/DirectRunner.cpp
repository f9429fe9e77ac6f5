/*
 * Runs backups and restores through two engine processes, and is the single object that the
 * engines, the searches and the job's parts all call. What stays here is the ownership of both
 * engines and the queue, the shared run state and the numbering of the list files; the rest is
 * forwarded to the part that does the work. An engine's output enters through updateProgress and
 * getError, and its end through processFinishedOfEngine, which moves the handling onto the
 * runner's queue. mu_ guards the state, the engines, the queue and the job controls, while the
 * forwarding methods take no lock. createEngineRunners has to run before an engine is needed,
 * since the engine accessors give null until then.
 */
#include "daemon/two_engine/direct_runner/DirectRunner.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "daemon/two_engine/direct_runner/rules/DirectRunnerListRules.h"
#include "daemon/two_engine/controllers/VersionRestoreController.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

// The clock is read from services_, not from the parameter, which has already been moved from at
// that point. This relies on services_ being declared before clock_, because members are
// initialised in declaration order.
DirectRunner::DirectRunner(Services services)
    : services_(std::move(services)), clock_(requireClock(services_.clock, "DirectRunner")) {
  // A missing spawner, job context or online log ends construction with an exception, so the
  // methods below use these services without testing them again.
  if (!services_.spawner) throw std::invalid_argument("DirectRunner: no spawner");
  if (!services_.job) throw std::invalid_argument("DirectRunner: no job context");
  if (!services_.onlineLog) throw std::invalid_argument("DirectRunner: no online log");
  // The queue is given the address of the member clock_, not of a copy. It must therefore be gone
  // before clock_ is, which the destructor ensures by resetting the queue in its body.
  queue_ = std::make_unique<DispatchQueue>("DirectRunner", &clock_);
}

DirectRunner::~DirectRunner() {
  // The end notices still queued do nothing; then the runners, which call
  // back into this object, go. A restore's search goes first (it waits for
  // its callback under way), and any let go while the queue went after it.
  std::unique_ptr<DispatchQueue> queue, lists;
  std::vector<std::shared_ptr<SearchControllerBase>> searches;
  {
    MutexLock lock(mu_);
    // From here on onQueue drops whatever it is given, so work that is still finishing can't add
    // new tasks to a queue that is being taken down.
    closing_ = true;
    searches.push_back(std::move(fetchFiles_));
    // The queues are moved out under the lock but destroyed after it is released. A task still
    // under way may call methods that take mu_, and waiting for it with the lock held could block
    // both sides.
    queue = std::move(queue_);
    lists = std::move(listQueue_);
  }
  lists.reset();  // a walk stops at its next step
  searches.clear();
  queue.reset();
  {
    // A second collection is needed because a task that ran while the queue went down may have
    // parked a search in searchesToRelease_ or set fetchFiles_ again. An empty pointer in the
    // vector does no harm.
    MutexLock lock(mu_);
    searches.swap(searchesToRelease_);
    searches.push_back(std::move(fetchFiles_));
  }
  searches.clear();
  std::unique_ptr<TarselProcessLib> one, two;
  {
    // The engines leave last, because a queued end notice holds a plain reference to one of them.
    // They are only moved out here; their destruction happens when the locals go at the end of the
    // function, with mu_ free again, so an engine that calls back while it closes doesn't meet a
    // held lock.
    MutexLock lock(mu_);
    one = std::move(engineOne_);
    two = std::move(engineTwo_);
  }
}

// Returns a copy of the whole state taken under one lock, so its fields agree with each other. The
// copy goes stale as soon as the run moves on, and changing it has no effect on the runner.
DirectRunnerState DirectRunner::state() const {
  MutexLock lock(mu_);
  return state_;
}

// The lock covers only the reading of the pointer, not its later use. The pointer stays good
// because createEngineRunners never replaces an existing engine and the destructor empties the
// queue before it lets the engines go.
TarselProcessLib* DirectRunner::mEngineOne() const {
  MutexLock lock(mu_);
  return engineOne_.get();
}

TarselProcessLib* DirectRunner::mEngineTwo() const {
  MutexLock lock(mu_);
  return engineTwo_.get();
}

// Each pointer is fetched under its own short lock, and isRunning is asked with mu_ free. The
// answer is a momentary one: an engine may start or end between the two questions.
bool DirectRunner::anyEngineRunning() const {
  const TarselProcessLib* one = mEngineOne();
  const TarselProcessLib* two = mEngineTwo();
  return (one && one->isRunning()) || (two && two->isRunning());
}

bool DirectRunner::isQuotaExceededforUser(const std::string& /*account*/) { return false; }

// Can be called repeatedly: an engine that already exists is kept, so pointers and references
// handed out earlier remain valid. Both engines report to this object and share its clock and
// spawner.
void DirectRunner::createEngineRunners() {
  TarselProcessLibController* const controller = this;
  MutexLock lock(mu_);
  if (!engineOne_) engineOne_ = std::make_unique<TarselProcessLib>(controller, clock_, *services_.spawner);
  if (!engineTwo_) engineTwo_ = std::make_unique<TarselProcessLib>(controller, clock_, *services_.spawner);
}

// Empties the per-run file lists but leaves the reported error lines, the failed files and the
// total size, so those can still be read after a run has let its lists go.
// initializeRequiredDictionaryForBackup clears them as well.
void DirectRunner::releaseRequiredDictionaryForBackup() {
  MutexLock lock(mu_);
  DirectRunnerState& s = state_;
  s.mTotalSyncFileList.clear();
  s.mEngineOneBackupFileList.clear();
  s.mEngineTwoBackupFileList.clear();
  s.mUnTransferredBackupFileList.clear();
  s.mBackupsetTableDict.clear();
  s.mfilesToBeSkippedForEngineOne.clear();
  s.mfilesToBeSkippedForEngineTwo.clear();
}

void DirectRunner::initializeRequiredDictionaryForBackup() {
  // This call takes mu_ itself, so it has to come before the lock below rather than under it.
  releaseRequiredDictionaryForBackup();
  MutexLock lock(mu_);
  state_.reportedErrorLines.clear();
  state_.mFailedBackupFiles.clear();
  state_.mTotalSyncFileListSize = 0.0;
}

void DirectRunner::deleteProcessFileList() {
  const std::string account = services_.job->tarselUserName();
  // With an empty name the placeholder would be filled with nothing, and the path would no longer
  // point at one account's folder.
  if (account.empty()) return;
  // The name becomes part of a path whose whole tree is removed. A name such as "../x" would lead
  // the removal to a different folder, so the test must come before the path is built and
  // standardised.
  if (!isSinglePathComponent(account)) {
    daemonTrace("deleteProcessFileList: the account name is not a plain name; nothing removed");
    return;
  }
  const std::string folder =
      standardizePath(fillPlaceholders(MVLocalizedString("ScheduleBackupFolderPath"), {account}));
  // A failed removal is only traced. Callers get no result and can't assume that the folder is
  // gone.
  if (auto st = removeTreeWithoutLinks(folder); !st) daemonTrace("deleteProcessFileList: " + st.message());
}

void DirectRunner::updateProgress(const std::string& text, TarselProcessLib& engine) {
  // Only real text counts as a sign of life from the engine. Empty text skips engineReported but
  // is still passed to updateProgressOfEngine.
  if (!text.empty()) engineReported(engineNumber(engine));
  // Engines are told apart by address: the one that matches mEngineOne is number 1, and anything
  // else counts as 2. getError uses the same rule.
  updateProgressOfEngine(text, &engine == mEngineOne() ? 1 : 2);
}

void DirectRunner::getError(const std::string& text, TarselProcessLib& engine) {
  // The termination status is read at this moment and passed on as a plain number, so the error
  // handling doesn't need the engine object itself.
  getErrorOfEngine(&engine == mEngineOne() ? 1 : 2, text, engine.terminationStatus());
}

void DirectRunner::setJobControls(std::shared_ptr<DirectRunnerJobControls> controls) {
  MutexLock lock(mu_);
  controls_ = std::move(controls);
}

// Returns a shared pointer rather than a reference, so the caller keeps the controls alive even if
// setJobControls replaces them meanwhile.
std::shared_ptr<DirectRunnerJobControls> DirectRunner::controls() const {
  MutexLock lock(mu_);
  return controls_;
}

std::int64_t DirectRunner::calculateEstimatedTime(double remaining, double moved, std::int64_t elapsedSeconds) {
  return VersionRestoreController::calculateEstimatedTime(remaining, moved, elapsedSeconds);
}

// Looks in both engines' lists for exactly this path, under one lock so that the two lookups see
// the same moment. After releaseRequiredDictionaryForBackup the answer is false for every path
// until the lists are filled again.
bool DirectRunner::containsFileInBackupList(const std::string& path) const {
  MutexLock lock(mu_);
  return state_.mEngineOneBackupFileList.count(path) > 0 || state_.mEngineTwoBackupFileList.count(path) > 0;
}

void DirectRunner::processFinishedOfEngine(TarselProcessLib& engine) {
  daemonTrace(std::string("Direct runner: engine ") + (&engine == mEngineOne() ? "one" : "two") + " finished");
  // The engine's callback returns at once and engineEnded runs later from the queue. The task
  // holds the engine by reference, which is valid because the destructor clears the queue before
  // the engines. Once closing has begun, onQueue drops the notice.
  onQueue(Clock::Duration::zero(), [this, &engine] { engineEnded(engine); });
}

// ----- The restore listing (DirectRunnerRestoreListing) -----

void DirectRunner::parseURL(const std::string& serverPath) { restoreListing_->parseURL(serverPath); }
void DirectRunner::remoteListingRoot(const std::string& reply) { restoreListing_->remoteListingRoot(reply); }
void DirectRunner::writeRestoreSetObjectsToFile(const Value& restoreSet) {
  restoreListing_->writeRestoreSetObjectsToFile(restoreSet);
}
// The five search callbacks are passed on directly, on whichever thread the search calls them; no
// lock is taken and nothing is queued at this point.
void DirectRunner::searchDidStart(SearchControllerBase& controller) {
  restoreListing_->searchDidStart(controller);
}
void DirectRunner::searchDidCancel(SearchControllerBase& controller) {
  restoreListing_->searchDidCancel(controller);
}
void DirectRunner::searchDidReceiveData(const Value& entries, SearchControllerBase& controller) {
  restoreListing_->searchDidReceiveData(entries, controller);
}
void DirectRunner::searchDidFinishSuccessfully(SearchControllerBase& controller) {
  restoreListing_->searchDidFinishSuccessfully(controller);
}
void DirectRunner::searchDidFailWithError(const std::string& error, SearchControllerBase& controller) {
  restoreListing_->searchDidFailWithError(error, controller);
}
void DirectRunner::writeRestoreSetToOperationFiles(std::vector<std::string> paths) {
  restoreListing_->writeRestoreSetToOperationFiles(std::move(paths));
}
void DirectRunner::writeRestoreSetList(const std::vector<std::string>& entries, const std::string& parentFolder,
                                       std::int64_t number, std::int64_t engine) {
  restoreListing_->writeRestoreSetList(entries, parentFolder, number, engine);
}
void DirectRunner::writeRestoreSet(const std::vector<std::string>& paths, const std::string& parentFolder) {
  restoreListing_->writeRestoreSet(paths, parentFolder);
}
void DirectRunner::writeRestoreFiles(const std::vector<std::string>& paths) {
  restoreListing_->writeRestoreFiles(paths);
}

// ----- The runner's queue -----

DispatchQueue* DirectRunner::runnerQueue() const {
  // Gives null once the destructor has taken the queue out, so the result has to be tested before
  // use. To add work, onQueue is the better way, since it tests and queues under one lock.
  MutexLock lock(mu_);
  return queue_.get();
}

void DirectRunner::onQueue(Clock::Duration delay, DispatchQueue::Task task) {
  // The lock is held across both the test and the queueing. Otherwise the destructor could take
  // the queue between them and the task would go to a null pointer.
  MutexLock lock(mu_);
  // A refused task is discarded without notice, so nothing may depend on a queued task being
  // certain to run.
  if (closing_ || !queue_) return;
  // A zero or negative delay is queued at once; only a positive one goes through the timed path.
  if (delay <= Clock::Duration::zero()) queue_->async(std::move(task));
  else queue_->asyncAfter(delay, std::move(task));
}

// ----- Completion, retries and continuation (DirectRunnerCompletion) -----

bool DirectRunner::containsFileInSyncList(const std::string& path) const {
  return completion_->containsFileInSyncList(path);
}
bool DirectRunner::containsFileInBackupFileLists(const std::string& path, int engine) const {
  return completion_->containsFileInBackupFileLists(path, engine);
}
bool DirectRunner::IsContinueBackupOrRestoreForEngineRequire(TarselProcessLib& engine) const {
  return completion_->IsContinueBackupOrRestoreForEngineRequire(engine);
}
bool DirectRunner::continueBackupOrRestoreForEngine(TarselProcessLib& engine) {
  return completion_->continueBackupOrRestoreForEngine(engine);
}
bool DirectRunner::continueBackupOrRestoreForEngine_ForLessThan3MB(TarselProcessLib& engine) {
  return completion_->continueBackupOrRestoreForEngine_ForLessThan3MB(engine);
}
// Reached from updateProgress for non-empty output only, with the engine given by number.
void DirectRunner::engineReported(int engine) { completion_->engineReported(engine); }
// Runs from the runner's queue when it comes through processFinishedOfEngine, not on the thread
// that noticed the engine's end.
void DirectRunner::engineEnded(TarselProcessLib& engine) { completion_->engineEnded(engine); }
void DirectRunner::startSmallPassEndCheck(TarselProcessLib& engine) { completion_->startSmallPassEndCheck(engine); }
void DirectRunner::sessionLogs(const std::string& daemonText, const std::string& fileText) {
  completion_->sessionLogs(daemonText, fileText);
}
bool DirectRunner::hardLimitReached() { return completion_->hardLimitReached(); }
std::string DirectRunner::cleanUpStatus() { return completion_->cleanUpStatus(); }
void DirectRunner::writeHardLimitDetailsToLogSendnotification() {
  completion_->writeHardLimitDetailsToLogSendnotification();
}
void DirectRunner::writeQuotaExcededDetailsToLogSendnotification() {
  completion_->writeQuotaExcededDetailsToLogSendnotification();
}

std::int64_t DirectRunner::CheckArray(const std::vector<std::string>& entries, const std::string& path) {
  return direct_runner_lists::CheckArray(entries, path);
}

// Resets the counters and flags for a new listing. It works on the state it is given and takes no
// lock, so a caller that passes the shared state must hold mu_. The engines' own file lists aren't
// touched here; releaseRequiredDictionaryForBackup empties those.
void DirectRunner::startListing(DirectRunnerState& s, const std::vector<std::string>& given) {
  s.isEngine1Started = s.isEngine2Started = 0;
  s.mFilesEnumerationComplete = s.shouldDecreaseCount = false;
  s.mTempCount = 0;
  s.mPermissionDeniedFoldersArr.clear();
  // These two start at -1 while the other counts here start at 0, so a count of zero can be told
  // from one not yet set.
  s.mBackupsetCountOnTheFly = s.mBackupsetCountOnTheFly_LessThan3MB = -1;
  s.mSkippedFiles.clear();
  s.mExcludedFiles.clear();
  s.restartListNumbers();
  // The run counts as running from the listing onwards, although both engine-started marks have
  // just been set to 0.
  s.mIsBackupRunning = true;
  s.mTotalFileCount = s.mFileInSyncCount = 0;
  s.mFilesEnumerationDone = false;
  s.shouldStartBackupForLessThan3MBSchB = s.isLessThan3MBBackupStartedSchB = false;
  s.mSelectedFilePaths = given;
}

// ----- The engine lists (DirectRunnerLists) -----

std::string DirectRunner::listPath(std::int64_t number, bool smallFiles) const {
  return lists_->listPath(number, smallFiles);
}
bool DirectRunner::prepareListFolder(bool removeFirst) { return lists_->prepareListFolder(removeFirst); }
bool DirectRunner::writeFile(const std::string& fileName, const std::string& contents,
                             const std::optional<std::string>& parentFolder) {
  return lists_->writeFile(fileName, contents, parentFolder);
}
void DirectRunner::startEngineOn(int engine, const std::string& path) { lists_->startEngineOn(engine, path); }
// Hands out the next list number and marks that list as being written, in one step under the lock.
// Two writers therefore never share a number, and listWritten can't count past a list still in
// progress. With listsNumbered at 3, the caller gets 3, the counter becomes 4 and 3 joins the set.
// Small-file lists have a separate counter and set.
std::int64_t DirectRunner::numberNextList(bool small) {
  MutexLock lock(mu_);
  DirectRunnerState& s = state_;
  const std::int64_t number = (small ? s.listsNumbered_LessThan3MB : s.listsNumbered)++;
  (small ? s.listsInWriting_LessThan3MB : s.listsInWriting).insert(number);
  return number;
}

// Each number from numberNextList must come back here, or the published count stays at that number
// for good.
void DirectRunner::listWritten(std::int64_t number, bool small) {
  MutexLock lock(mu_);
  DirectRunnerState& s = state_;
  std::set<std::int64_t>& writing = small ? s.listsInWriting_LessThan3MB : s.listsInWriting;
  writing.erase(number);
  // The published count covers only lists finished without a gap, so a reader never reaches one
  // that is half written. Say 0, 1 and 2 are handed out. When 1 finishes first, 0 is the lowest
  // still in writing and the count is 0. When 0 finishes, the lowest is 2 and the count is 2. When
  // 2 finishes, the set is empty and the count is the 3 numbered.
  const std::int64_t numbered = small ? s.listsNumbered_LessThan3MB : s.listsNumbered;
  (small ? s.mBackupsetFileCount_LessThan3MB : s.mBackupsetFileCount) = writing.empty() ? numbered : *writing.begin();
}

void DirectRunner::writeBackupSetList(const std::vector<std::string>& given, std::int64_t number, std::int64_t engine) {
  lists_->writeBackupSetList(given, number, engine);
}
void DirectRunner::writeKeyFile() { lists_->writeKeyFile(); }
void DirectRunner::sendSizeCalculated() { lists_->sendSizeCalculated(); }
void DirectRunner::reportFailedRun(const std::string& notification, const char* reportTrace) {
  lists_->reportFailedRun(notification, reportTrace);
}
void DirectRunner::endStoppedRun(std::optional<std::int32_t> totalFileCount) { lists_->endStoppedRun(totalFileCount); }
void DirectRunner::writeBackupsetObjectsToFile(const std::vector<std::string>& given) {
  lists_->writeBackupsetObjectsToFile(given);
}

// ----- The engine starts, load sharing and the elapsed-time clock (DirectRunnerLaunch) -----

std::string DirectRunner::runnerFile(const char* key) const { return launch_->runnerFile(key); }
void DirectRunner::setSourceFileContents(const std::string& listPath, int engine) {
  launch_->setSourceFileContents(listPath, engine);
}
std::string DirectRunner::setRestoreSourceFileContents(const std::string& listPath, int engine) {
  return launch_->setRestoreSourceFileContents(listPath, engine);
}
// The nested optional has two different empty answers: no outer value at all, and an outer value
// that holds no credentials. Callers must test the outer one first and not treat the two alike.
std::optional<std::optional<ChildCredentials>> DirectRunner::engineRights() const { return launch_->engineRights(); }
Environment DirectRunner::engineEnvironment(const char* passwordVariable, const std::string& password) const {
  return launch_->engineEnvironment(passwordVariable, password);
}
bool DirectRunner::isMultipleMacEnabled() const { return launch_->isMultipleMacEnabled(); }
void DirectRunner::fireBackupProcessForEnginge1WithFile(const std::string& listPath) {
  launch_->fireBackupProcessForEnginge1WithFile(listPath);
}
void DirectRunner::fireBackupProcessForEnginge2WithFile(const std::string& listPath) {
  launch_->fireBackupProcessForEnginge2WithFile(listPath);
}
void DirectRunner::VexlofireBackupProcessForEngine(int engine, const std::string& listPath) {
  launch_->VexlofireBackupProcessForEngine(engine, listPath);
}
std::string DirectRunner::storagePortOption() const { return launch_->storagePortOption(); }
std::string DirectRunner::proxyOption() const { return launch_->proxyOption(); }
void DirectRunner::VexloProcessLoadsharing(int engine) { launch_->VexloProcessLoadsharing(engine); }
void DirectRunner::processLoadSharingForEngine(int engine) { launch_->processLoadSharingForEngine(engine); }
void DirectRunner::clearTheBackupStatusDueToErrors(int engine) { launch_->clearTheBackupStatusDueToErrors(engine); }
void DirectRunner::endRunForEjectedDestination(bool restart) { launch_->endRunForEjectedDestination(restart); }
// Depends on the seconds alone and uses no launch_ object or run state.
std::string DirectRunner::elapsedTimeText(double seconds) { return DirectRunnerLaunch::elapsedTimeText(seconds); }
void DirectRunner::startBackUpRestoreTimer() { launch_->startBackUpRestoreTimer(); }
void DirectRunner::updateBackupRestoreScreenTime() { launch_->updateBackupRestoreScreenTime(); }
void DirectRunner::stopBackUpRestoreTimer() { launch_->stopBackUpRestoreTimer(); }

// ----- The backup and restore entries (DirectRunnerEntry) -----

void DirectRunner::ExecuteBackup() { entry_->ExecuteBackup(); }
DirectRunner::CutOffSetting DirectRunner::cutOffSetting() const { return entry_->cutOffSetting(); }
void DirectRunner::endFailedStep(const std::string& what) { entry_->endFailedStep(what); }
void DirectRunner::ExecuteRestore() { entry_->ExecuteRestore(); }
void DirectRunner::endEmptyRestore(bool fromListing) { entry_->endEmptyRestore(fromListing); }
// Ownership passes along with the pointer. Destroying a search waits for its callback under way,
// so one let go inside its own callback would wait for itself; that is why the release is put off.
// The destructor picks up what is still parked.
void DirectRunner::releaseSearchLater(std::shared_ptr<SearchControllerBase> search) {
  entry_->releaseSearchLater(std::move(search));
}

// ----- The job's preparation and controls (DirectRunnerControl) -----

bool DirectRunner::isJobAlreadyInProgress() { return control_->isJobAlreadyInProgress(); }
void DirectRunner::resetBackupCountVariables() { control_->resetBackupCountVariables(); }
void DirectRunner::patternReformation() { control_->patternReformation(); }
void DirectRunner::pauseResume() { control_->pauseResume(); }
void DirectRunner::resetPauseControl() { control_->resetPauseControl(); }
void DirectRunner::hideShowProgress() { control_->hideShowProgress(); }
std::string DirectRunner::setJobLabel() { return control_->setJobLabel(); }
void DirectRunner::postInProgressLogEntry(const std::string& label) { control_->postInProgressLogEntry(label); }
void DirectRunner::sendProgressNotice(const std::string& phase) { control_->sendProgressNotice(phase); }
void DirectRunner::sendStatusNotice() { control_->sendStatusNotice(); }
void DirectRunner::multipleMacFolderForJob() { control_->multipleMacFolderForJob(); }
void DirectRunner::loadMultipleMacBackupState() { control_->loadMultipleMacBackupState(); }
void DirectRunner::recordBackupDetailsForLocalDatabase() { control_->recordBackupDetailsForLocalDatabase(); }
void DirectRunner::killPreviousMervoSchRsyncExcutables() { control_->killPreviousMervoSchRsyncExcutables(); }
void DirectRunner::cleanExecutables() { control_->cleanExecutables(); }

// ----- The engines' error texts and the end-of-run report (DirectRunnerErrors) -----

std::string DirectRunner::errorFilePath(const char* key, const std::string& account) const {
  return errors_->errorFilePath(key, account);
}
void DirectRunner::parseError() { errors_->parseError(); }
void DirectRunner::parseErrorForOnlineBackup() { errors_->parseErrorForOnlineBackup(); }
void DirectRunner::writePermissionDeniedFoldersToLog() { errors_->writePermissionDeniedFoldersToLog(); }
void DirectRunner::mMVErrorHandling(const std::string& errorText) { errors_->mMVErrorHandling(errorText); }
void DirectRunner::ErrorLog(const std::string& errorText, int engine) { errors_->ErrorLog(errorText, engine); }
// getError arrives here with the engine already reduced to 1 or 2 and its termination status read.
void DirectRunner::getErrorOfEngine(int engine, const std::string& errorText, int terminationStatus) {
  errors_->getErrorOfEngine(engine, errorText, terminationStatus);
}
void DirectRunner::parseErrorFileforEngine(int engine, int terminationStatus) {
  errors_->parseErrorFileforEngine(engine, terminationStatus);
}
// Nothing here trims the text, so the caller has to do it beforehand.
bool DirectRunner::handleCancelAccount(const std::string& trimmedText) {
  return errors_->handleCancelAccount(trimmedText);
}

}  // namespace tarsel
