/*
 * Drives one engine process from launch to its end report, rerunning it in a loop when connection
 * errors call for it. main() calls startEngine(), the process runner calls back with output and
 * error text, and the two parsers turn that text into progress and error records that fill the
 * counters and file lists. taskDidFinishedForEngine() then picks the outcome: taken over,
 * terminated, retried or completed. Those callbacks must run before startProcess() returns,
 * because main() tests restartRequested_ right after it. Ending happens in two steps:
 * completionArranged_ is set first, and the completion block installed by create() passes the end
 * on to the controller.
 */
#include "daemon/operations/engine/TarselCoreOperationEngineOperation.h"

#include <unistd.h>

#include <algorithm>

#include "daemon/operations/engine/EngineCommandLine.h"
#include "daemon/operations/engine/EngineText.h"
#include "daemon/operations/engine/TarselEngineControllerProtocol.h"
#include "daemon/operations/engine/TarselEngineOperationManagerProtocol.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "daemon/operations/TarselOperationPresence.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {
constexpr std::string_view kNonRegularPrefix = "skipping non-regular file ";
// Looked for inside an error description; a match sets isEngineRetryingForServiceNotKnow_, which
// the argument rewrite before the next run takes as input.
constexpr std::string_view kServiceNotKnown = "nodename nor servname provided, or not known";

// Compares whole entries, not substrings, in a linear scan. The error handler calls it before each
// insert to keep its lists free of duplicates.
template <class List>
bool holdsEntry(const List& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}
}  // namespace

// The completion block is installed here and not in the constructor, since it needs the
// shared_ptr: an engine constructed directly would never report its end to the controller. The
// block holds a weak_ptr because a strong one would make the engine own itself through its own
// block and never be freed.
std::shared_ptr<TarselCoreOperationEngineOperation> TarselCoreOperationEngineOperation::create(
    std::int64_t engineNumber, std::vector<std::string> arguments, Clock& clock, Spawner& spawner) {
  auto engine = std::make_shared<TarselCoreOperationEngineOperation>(engineNumber, std::move(arguments), clock, spawner);
  std::weak_ptr<TarselCoreOperationEngineOperation> weak = engine;
  engine->setCompletionBlock([weak] {
    if (auto e = weak.lock()) e->reportCompletion();
  });
  return engine;
}

TarselCoreOperationEngineOperation::TarselCoreOperationEngineOperation(std::int64_t engineNumber,
                                                                       std::vector<std::string> arguments,
                                                                       Clock& clock, Spawner& spawner)
    : Operation({}, "engine " + std::to_string(engineNumber)),
      engineNumber_(engineNumber),
      clock_(clock),
      engineArguments_(std::move(arguments)),
      taskEngineOperation_(clock, spawner),
      parserController_(clock),
      errorParserController_(clock) {
  // Both parsers are members, so the raw pointer they get back to this engine cannot outlive it.
  parserController_.setOpDelegate(this);
  errorParserController_.setOpDelegate(this);
}

TarselCoreOperationEngineOperation::~TarselCoreOperationEngineOperation() = default;

void TarselCoreOperationEngineOperation::setManagerDelegate(TarselEngineOperationManagerProtocol* manager) {
  managerDelegate_ = manager;
}
void TarselCoreOperationEngineOperation::setEngineControllerDelegate(TarselEngineControllerProtocol* controller) {
  engineControllerDelegate_ = controller;
}
void TarselCoreOperationEngineOperation::setCoordinator(const TarselOperationPresence* coordinator) {
  coordinator_ = coordinator;
}
void TarselCoreOperationEngineOperation::setUserObject(std::shared_ptr<TarselUserData> user) {
  userObject_ = std::move(user);
}

// Returns a copy made under the lock, so a caller on another thread can go on reading it while a
// retry replaces the stored arguments.
std::vector<std::string> TarselCoreOperationEngineOperation::engineArguments() const {
  MutexLock g(argumentsMu_);
  return engineArguments_;
}

void TarselCoreOperationEngineOperation::trace(const std::string& message) const {
  const std::string_view type = engineOperationTypeName(engineOperationType_);
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(
      "[" + std::string(type) + (parserType_ == kParserTypeLink ? "] Link Engine No : " : "] Engine No : ") +
          std::to_string(engineNumber_) + " | " + message + " ",
      true);
}

// ---- Run ----

void TarselCoreOperationEngineOperation::main() {
  // An engine stopped or cancelled before its first launch still goes through termination,
  // otherwise no completion report would be arranged for it.
  if (isCancelled() || engineStopped_.load()) {
    terminateEngineProcessing();
    return;
  }
  // Each rerun after a retry wait starts here again, on this same thread.
  do {
    // Cleared before the run because retryEngineOperation() sets it from inside startEngine().
    // Looping here instead of calling startEngine() from the callback keeps the stack flat however
    // many reruns follow.
    restartRequested_ = false;
    startEngine();
  } while (restartRequested_);
}

void TarselCoreOperationEngineOperation::startEngine() {
  // The flag still carries the previous run's result here, so the arguments are rewritten for a
  // rerun but not for the first launch. It is cleared afterwards so that only an error of the new
  // run can ask for another retry.
  if (isEngineRetrying_) resetArgumentsForRetryOperation();
  isEngineRetrying_ = false;
  taskEngineOperation_.setOperationDelegate(this);
  taskEngineOperation_.setErrorDataFilePath(errorFilePath_);
  taskEngineOperation_.setOutDataFilePath(outputFilePath_);
  taskEngineOperation_.setArguments(engineArguments());
  if (environment_) taskEngineOperation_.setEnvironment(environment_);
  taskEngineOperation_.setRunAs(runAs_);
  // Must stay after the argument rewrite above, which still needs the previous run's value.
  isEngineRetryingForServiceNotKnow_ = false;
  trace("Starting engine: " + EngineArguments::maskedCommandLine(engineArguments()));
  taskEngineOperation_.startProcess();
}

void TarselCoreOperationEngineOperation::taskDidReceiveData(std::string_view text, TarselCoreOperationProcessLib&) {
  if (isCancelled()) {
    if (parserType_ == kParserTypeLink)
      trace("LINK-FLOW:Engine No:" + std::to_string(engineNumber_) + " received data in cancelled state " +
            std::string(text));
    return;
  }
  if (isEngineRetrying_) trace("Retry Flag set  But task received with data " + std::to_string(text.size()));
  // Output breaks a series of errors: after three retry errors, one piece of output brings the
  // count from 3 to 0 and the next error makes it 1. isEngineRetrying_ is left alone, so a run
  // that had a retry error is still rerun even if output followed it.
  engineRetryCount_ = 0;
  if (parserType_ == kParserTypeLink)
    parserController_.parseLinkOutputForEngine(text);
  else
    parserController_.parseOutputForEngine(text);
}

void TarselCoreOperationEngineOperation::taskDidReceiveError(std::string_view text,
                                                             TarselCoreOperationProcessLib& engine) {
  if (isCancelled()) {
    if (parserType_ == kParserTypeLink)
      trace("LINK-FLOW:Engine No:" + std::to_string(engineNumber_) + " taskDidReceiveError in cancelled state " +
            std::string(text));
    return;
  }
  if (parserType_ == kParserTypeLink) {
    trace("LINK-FLOW:Engine No:" + std::to_string(engineNumber_) + " taskDidReceiveError " + std::string(text));
    errorParserController_.parseLinkErrorString(text, engine.terminationStatus());
  } else {
    trace("Engine Task encountered an error: " + std::string(text));
    errorParserController_.parseErrorString(text, engine.terminationStatus());
  }
}

void TarselCoreOperationEngineOperation::taskDidFinishedForEngine(TarselCoreOperationProcessLib& engine) {
  // A last error line without its line end is classified now that the run is over.
  if (!isCancelled()) {
    // This has to precede the retry test below: the leftover line may itself be a retry-class
    // error, which sets isEngineRetrying_ and raises the count.
    if (parserType_ == kParserTypeLink)
      errorParserController_.finishLinkErrorString(engine.terminationStatus());
    else
      errorParserController_.finishErrorString(engine.terminationStatus());
  }
  if (takenOverByRelaunch()) {
    trace("Engine stopped for the relaunch without the secure tunnel");
    return;
  }
  // A stop ends the engine before its queue is cancelled: the engine may end
  // in between, and that end is the stop's, not a finished list.
  if (isCancelled() || engineStopped_.load()) {
    terminateEngineProcessing();
    return;
  }
  const std::int64_t count = engineRetryCount_.load();
  // The limit is inclusive. With a limit of 15, a run that ends at count 15 is rerun, while one
  // that ends at 16 falls through to completion with whatever its lists hold.
  if (shouldEngineRetry_ && isEngineRetrying_ && count <= totalPerEngineRetryCount_) {
    engineRetryTime_ = ENGINE_RETRY_TIME;
    trace("Entered in retrying mode for Engine Retrying Count: " + std::to_string(count) +
          " | Retry time: " + std::to_string(engineRetryTime_) +
          "| Per Engine Retry count: " + std::to_string(totalPerEngineRetryCount_));
    {
      MutexLock lk(conditionMu_);
      // The predicate makes a stop that came before the wait end it at once, and sends a spurious
      // wakeup back to waiting. The wait blocks the engine's own queue thread, so the operation
      // stays executing throughout.
      clock_.waitFor(lk.native(), condition_, std::chrono::seconds(engineRetryTime_), [this] { return engineStopped_.load(); });
    }
    // Only decides and sets restartRequested_; the new run starts once this callback has returned
    // to main().
    retryEngineOperation();
    return;
  }
  // An engine killed by a foreign signal still completes normally. The signal travels to the
  // manager in the completion details, which is how the manager can tell it from a finished list.
  unexpectedEndSignal_ = engine.unexpectedEndSignal();
  if (unexpectedEndSignal_ != 0)
    trace("Engine No:" + std::to_string(engineNumber_) + " ended unexpectedly by signal " +
          std::to_string(unexpectedEndSignal_) + " before finishing its list");
  completeEngineProcessing();
}

// ---- Retry ----

void TarselCoreOperationEngineOperation::updateRetryErrorForFileData(const TarselOperationErrorDataModel& error) {
  // Set but never cleared here, so one such error among several in a run is enough to affect the
  // next argument rewrite.
  if (engine_text::contains(error.errorDescription(), kServiceNotKnown)) isEngineRetryingForServiceNotKnow_ = true;
  isEngineRetrying_ = true;
  // Counts errors, not runs: a single run that prints three retry-class errors moves the count by
  // three.
  const std::int64_t count = ++engineRetryCount_;
  trace("Retry for engine with retry count: " + std::to_string(count));
  if (engineControllerDelegate_) engineControllerDelegate_->engineDidReceiveRetryWithEngineNumber(engineNumber_, true);
  if (managerDelegate_) {
    TarselEngineDetails details{engineStatsModel_, engineNumber_, std::nullopt, std::nullopt, std::nullopt};
    managerDelegate_->engineDidReceiveErrorForFileData(error, details);
  }
}

void TarselCoreOperationEngineOperation::retryEngineOperation() {
  // Tested again because the wait before this call also ends early when stopEngine() is called.
  if (isCancelled() || engineStopped_.load()) {
    trace("Terminate engine operation if cancelled during retrying");
    terminateEngineProcessing();
    return;
  }
  // Uses at least four, not exactly four, since several errors in one run can carry the count past
  // it. restartRequested_ stays false on this path, so main() leaves its loop.
  if (isSSL_ && engineRetryCount_.load() >= 4) {
    // The relaunch counts this engine as ended and runs its list again.
    if (engineControllerDelegate_) engineControllerDelegate_->relaunchEnginesAndDisableSSl();
    return;
  }
  trace("Starting Engine again after retry time");
  // The counters and file lists are kept across runs, while the rerun goes through the whole list
  // from the top. The parsers therefore drop their state from the old run, and the output parser
  // is told to skip paths already processed.
  parserController_.resetParserController();
  errorParserController_.resetParserController();
  parserController_.setShouldSkipAlreadyProcessedPath(true);
  restartRequested_ = true;
}

void TarselCoreOperationEngineOperation::resetArgumentsForRetryOperation() {
  const std::string vexloIP = userObject_ ? userObject_->vexloServerIP() : std::string();
  const std::string serverIP = userObject_ ? userObject_->serverIP() : std::string();
  // For types 0 and 1 the options to change are in the argument vector itself; for the other types
  // they are in the argument file, and the vector stays as it is.
  if (engineOperationType_ == 0 || engineOperationType_ == 1) {
    MutexLock g(argumentsMu_);
    engineArguments_ = engine_command_line::retryArguments(engineArguments_, isEngineRetryingForServiceNotKnow_,
                                                           vexloIP, serverIP, keepsPortOnRetry_);
    return;
  }
  // Reads at most 16 MiB (16 << 20 = 16,777,216 bytes). A failed read or write is only traced, and
  // the engine is launched again all the same.
  auto text = readWholeFile(argumentsFilePath_, 16u << 20);
  if (!text) {
    trace("Cannot read the argument file for the retry: " + text.status().message());
    return;
  }
  auto lines = engine_command_line::retryArgumentFileLines(engine_command_line::splitLines(*text),
                                                           isEngineRetryingForServiceNotKnow_, vexloIP, serverIP,
                                                           keepsPortOnRetry_);
  Status st = writeFileAtomically(argumentsFilePath_, engine_command_line::joinLines(lines), 0600);
  if (!st) trace("Cannot write the argument file for the retry: " + st.message());
}

// ---- Output and errors ----

void TarselCoreOperationEngineOperation::parserDidReceiveProgressForFileData(const TarselFileProgressResult& result) {
  if (isCancelled()) return;
  const TarselCoreOperationProgressModel& record = result.progressData;
  // syncFile has three states: unset is plain progress and counts nothing, true is a file that was
  // already in sync, false is a file that was transferred.
  if (result.syncFile) {
    // A missing or negative size becomes 0. Cast directly, -1 would turn into 18446744073709551615
    // and ruin the totals.
    const std::uint64_t size = record.filesize && *record.filesize > 0 ? static_cast<std::uint64_t>(*record.filesize) : 0;
    const std::string path = record.transferedFilePath.value_or(record.filename.value_or(std::string()));
    if (*result.syncFile) {
      engineStatsModel_.setFileCountSyncForEngine(engineStatsModel_.fileCountSyncForEngine() + 1);
      engineStatsModel_.setTotalSyncFileSizeForEngine(engineStatsModel_.totalSyncFileSizeForEngine() + size);
      engineSyncBackupFileList_[path] = std::to_string(size);
    } else {
      engineStatsModel_.setFileCountSuccessForEngine(engineStatsModel_.fileCountSuccessForEngine() + 1);
      engineStatsModel_.setTotalBackedUpFileSizeForEngine(engineStatsModel_.totalBackedUpFileSizeForEngine() + size);
      // Sizes are stored as decimal text and parsed back at completion. A path reported twice
      // keeps one entry with the latest size, whereas the counters above rise with each report.
      engineBackupFileList_[path] = std::to_string(size);
    }
  }
  if (managerDelegate_) {
    TarselEngineDetails details{engineStatsModel_, engineNumber_, result.syncFile, std::nullopt, std::nullopt};
    managerDelegate_->engineDidRecieveProgressForFileData(record, details);
  }
}

// Sorts an error by failure type, then logs and forwards its description. A skip or failure whose
// key is empty or already listed is not accepted, so it changes no counter and is not forwarded.
// Types without a case of their own are only logged.
void TarselCoreOperationEngineOperation::errorParserDidReceiveErrorForFileData(
    const TarselOperationErrorDataModel& error) {
  if (isCancelled()) return;
  bool accepted = true;
  // Errors that name no file are told apart by their description instead.
  const std::string key = !error.errorFileName().empty() ? error.errorFileName() : error.errorDescription();
  switch (error.FailureType()) {
    case TarselOperationErrorDataModel::kFailureRetry:
      updateRetryErrorForFileData(error);
      break;
    case TarselOperationErrorDataModel::kFailureSkip:
      if (key.empty() || holdsEntry(engineSkippedFileList_, key))
        accepted = false;
      else
        engineSkippedFileList_.push_back(key);
      break;
    case TarselOperationErrorDataModel::kFailureFile:
      if (key.empty() || holdsEntry(engineFailureFileList_, key)) {
        accepted = false;
      } else {
        engineFailureFileList_.push_back(key);
        if (error.errorCode() == TarselOperationErrorDataModel::kCodeUpdateRetained)
          updateRetainFailureFileList_.push_back(error.errorFileName());
        engineStatsModel_.setFileCountFailureForEngine(engineStatsModel_.fileCountFailureForEngine() + 1);
      }
      break;
    default:
      break;
  }
  const std::string& description = error.errorDescription();
  // A second duplicate check, this time on the text: two files failing with the same description
  // both count as failures, but only the first one is logged and forwarded from here.
  if (!description.empty() && accepted && !holdsEntry(engineErrorLogsFileList_, description)) {
    engineErrorLogsFileList_.push_back(description);
    if (managerDelegate_) {
      TarselEngineDetails details{engineStatsModel_, engineNumber_, std::nullopt, std::nullopt, std::nullopt};
      managerDelegate_->engineDidReceiveErrorForFileData(error, details);
    }
  }
}

bool TarselCoreOperationEngineOperation::containsFileInBackupList(std::string_view path) const {
  // The map's transparent comparator lets the string_view be looked up without building a
  // temporary string.
  return engineBackupFileList_.find(path) != engineBackupFileList_.end();
}
bool TarselCoreOperationEngineOperation::containsFileInSyncList(std::string_view path) const {
  return engineSyncBackupFileList_.find(path) != engineSyncBackupFileList_.end();
}
bool TarselCoreOperationEngineOperation::containsFileInSkippedList(std::string_view entry) const {
  return holdsEntry(engineSkippedFileList_, entry);
}
bool TarselCoreOperationEngineOperation::containsFileInFailureList(std::string_view entry) const {
  return holdsEntry(engineFailureFileList_, entry);
}
bool TarselCoreOperationEngineOperation::containsFileInErrorLogsList(std::string_view entry) const {
  return holdsEntry(engineErrorLogsFileList_, entry);
}

void TarselCoreOperationEngineOperation::addSkippingNonRegularFile(std::string_view line) {
  // Only stored during the run; completeEngineProcessing() turns these lines into failures.
  skippingNonRegularFileList_.emplace_back(line);
}

std::optional<TarselEngineFileCreationProgress> TarselCoreOperationEngineOperation::engineFileCreationProgress() const {
  return managerDelegate_ ? managerDelegate_->engineFileCreationProgress() : std::nullopt;
}

void TarselCoreOperationEngineOperation::willSendToCollectLinkFailedDetails(const Value& failedLinkFiles) {
  if (managerDelegate_) managerDelegate_->shouldSendToCollectLinkFailedDetails(failedLinkFiles);
}

std::vector<std::string> TarselCoreOperationEngineOperation::backupSetForKey(std::string_view key) const {
  return managerDelegate_ ? managerDelegate_->backupSetForKey(key) : std::vector<std::string>{};
}

// ---- End ----

void TarselCoreOperationEngineOperation::completeEngineProcessing() {
  // Claimed before anything is deleted or reported, because a relaunch still needs the input list
  // and argument file.
  if (!claimEnd()) return;  // a relaunch reruns this list
  if (!MVUtility::shouldRetainCoreOperationFiles() && !inputFilePath_.empty()) ::unlink(inputFilePath_.c_str());
  // The argument file holds the run's options, secrets among them: it never outlives the engine.
  if ((engineOperationType_ == 2 || engineOperationType_ == 3) && !argumentsFilePath_.empty())
    ::unlink(argumentsFilePath_.c_str());
  // Clamped at 0 because the counter is signed and the stats field is unsigned.
  engineStatsModel_.setPermissionDeniedErrorForFiles(static_cast<std::uint64_t>(std::max<std::int64_t>(0, filePermissionError_)));

  for (const std::string& entry : skippingNonRegularFileList_) {
    if (entry.compare(0, kNonRegularPrefix.size(), kNonRegularPrefix) != 0) continue;
    if (entry.size() < kNonRegularPrefix.size() + 2) continue;  // no room for a path between the quotes
    // Drops the prefix and one quote on each side. For a 31-character line ending in "a/b" with
    // its quotes, the prefix takes 26, so 3 characters are copied from position 27, giving a/b.
    const std::string path = entry.substr(kNonRegularPrefix.size() + 1, entry.size() - kNonRegularPrefix.size() - 2);
    TarselOperationErrorDataModel error;
    error.setFailureType(TarselOperationErrorDataModel::kFailureFile);
    error.setErrorFileName("[" + path + "]");
    std::string time = engine_text::sessionLogTime(clock_);
    // Taking unsigned char matters: toupper() is undefined for negative values, which a plain char
    // can hold.
    std::transform(time.begin(), time.end(), time.begin(), [](unsigned char c) { return std::toupper(c); });
    error.setErrorDescription("Error Info: [" + time + "] [" + path + "] Reason: skipping non-regular file");
    // Goes through the same handler as parsed errors, so a path already listed as failed is not
    // counted twice. This loop must finish before the details below are built from the counters.
    errorParserDidReceiveErrorForFileData(error);
  }

  if (managerDelegate_) {
    TarselEngineDetails details{engineStatsModel_, engineNumber_, std::nullopt, std::nullopt, std::nullopt};
    details.unexpectedEndSignal = unexpectedEndSignal_;
    if (!updateRetainFailureFileList_.empty()) {
      std::uint64_t size = 0;
      for (const auto& name : updateRetainFailureFileList_) {
        auto it = engineBackupFileList_.find(name);
        // Sums the sizes of the retained files: stored sizes of "1200" and "300" give 1500. A name
        // with no backup entry adds nothing.
        if (it != engineBackupFileList_.end()) size += std::strtoull(it->second.c_str(), nullptr, 10);
      }
      details.engineUpdateRetainFailureList = updateRetainFailureFileList_;
      details.backedupSize = size;
    }
    managerDelegate_->engineDidCompleteProcessingwithEngineDetails(details);
  }
  if (engineControllerDelegate_) {
    // A path held in two of these collections is counted twice in this sum; readjustCounts() works
    // out the overlaps that involve skipped entries.
    engineControllerDelegate_->totalOutputFileFromEngine(engineBackupFileList_.size() +
                                                         engineSyncBackupFileList_.size() +
                                                         engineSkippedFileList_.size() + engineFailureFileList_.size());
  }
  readjustCounts();
  arrangeCompletionReport();
}

// Computes two corrections for the manager. The first is how often a skipped entry also appears
// among the backed up, synced or failed ones. The second is how many surplus failure entries
// mention the same backed up path.
void TarselCoreOperationEngineOperation::readjustCounts() {
  std::int64_t considered = 0;
  for (const std::string& skipped : engineSkippedFileList_) {
    considered += static_cast<std::int64_t>(engineBackupFileList_.count(skipped));
    considered += static_cast<std::int64_t>(engineSyncBackupFileList_.count(skipped));
    considered += holdsEntry(engineFailureFileList_, skipped) ? 1 : 0;
  }
  std::int64_t failures = 0;
  // Works on a copy, so matched failures can be removed without touching the real failure list.
  std::vector<std::string> remaining = engineFailureFileList_;
  for (const auto& [path, size] : engineBackupFileList_) {
    // An empty path is a substring of every failure and would match them all.
    if (path.empty()) continue;
    std::vector<std::string> matches;
    for (const auto& failure : remaining)
      if (failure.find(path) != std::string::npos) matches.push_back(failure);
    if (matches.size() < 2) continue;
    // One failure per path is legitimate and the rest are surplus: three entries containing a/b
    // add 2. All three are then removed so that no later path counts them again.
    failures += static_cast<std::int64_t>(matches.size()) - 1;
    remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                   [&](const std::string& f) { return holdsEntry(matches, f); }),
                    remaining.end());
  }
  if ((considered >= 1 || failures >= 1) && managerDelegate_)
    managerDelegate_->reAdjustConsideredFilesCount(considered, failures);
}

void TarselCoreOperationEngineOperation::stopEngine() {
  // Set before anything is woken or killed, so whichever check the engine thread reaches next
  // already sees the stop.
  engineStopped_ = true;
  {
    // Taking the mutex closes the gap between the waiter's predicate check and its sleep; without
    // it the notification could fall into that gap and the engine would sleep out the full wait.
    MutexLock g(conditionMu_);
    condition_.notify_all();
  }
  const bool executing = isExecuting();
  trace(std::string(parserType_ == kParserTypeLink ? "Stop Link engine" : "Stop engine") + " isready " +
        std::to_string(isReady() ? 1 : 0) + " isExecuting " + std::to_string(executing ? 1 : 0));
  // The runner refuses to launch from now on, whatever the queue does next.
  taskEngineOperation_.stopProcess();
  parserController_.setShouldStopParsing(true);
  errorParserController_.setShouldStopParsing(true);
  // An engine that never began executing has no process end to bring it to termination, so it is
  // done here on the caller's thread. An executing one terminates itself when its run or its wait
  // ends.
  if (!executing && !isFinished()) {
    trace("Operation stopped before it started executing : terminate engine");
    terminateEngineProcessing();
  }
}

bool TarselCoreOperationEngineOperation::stopEngineForRelaunch() {
  {
    // The lock covers only the decision. It is released before stopEngine(), which can reach
    // claimEnd() and lock endMu_ again on this thread.
    MutexLock g(endMu_);
    if (endClaimed_) return false;
    takenOverByRelaunch_ = true;
  }
  stopEngine();
  return true;
}

// Excludes only a relaunch, not a second claim: stopEngine() and main() may both terminate the
// same engine, and both calls succeed.
bool TarselCoreOperationEngineOperation::claimEnd() {
  MutexLock g(endMu_);
  if (takenOverByRelaunch_) return false;
  endClaimed_ = true;
  return true;
}

bool TarselCoreOperationEngineOperation::takenOverByRelaunch() const {
  MutexLock g(endMu_);
  return takenOverByRelaunch_;
}

void TarselCoreOperationEngineOperation::terminateEngineProcessing() {
  trace("Terminate Engine Processing");
  if (!claimEnd()) return;
  // With a coordinator set, the report is arranged only while the operation is still registered
  // for this user, type and profile. Without one it is always arranged.
  if (!coordinator_ || coordinator_->doesOperationExistForUser(userName_, engineOperationType_, profileName_))
    arrangeCompletionReport();
}

// Only sets a flag, so repeated calls still lead to one report. It is atomic because stopEngine()
// may set it from another thread.
void TarselCoreOperationEngineOperation::arrangeCompletionReport() { completionArranged_ = true; }

void TarselCoreOperationEngineOperation::reportCompletion() {
  // An engine taken over by a relaunch never had its report arranged, so it ends silently here.
  if (!completionArranged_.load()) return;
  if (engineControllerDelegate_)
    engineControllerDelegate_->didCompleteEngineTaskWithEngineNumber(engineNumber_, engineRetryCount_.load());
}

}  // namespace tarsel
