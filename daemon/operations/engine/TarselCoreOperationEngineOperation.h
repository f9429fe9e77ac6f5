#pragma once
// TarselCoreOperationEngineOperation: one engine. A unit of work on the
// operation's engine queue that runs the transfer engine over one numbered
// input list through its own process runner, feeds the engine's output to its
// output parser and its error text to its error parser, keeps per-engine
// counters and file lists, runs the whole list again after connection failures
// (120 s of Clock time later, on the plain port), and reports progress, errors
// and its end to the operation's manager and to the controller that created it.
//
// Retries: every retry-class error since the last output counts; while the
// count stays within the engine's limit (100; 15 for online restores) the list
// is rerun after the wait; output sets the count back to 0. Engines behind the
// secure tunnel ask their controller to relaunch the operation without it at
// the fourth error in a row.
//
// Threads: everything runs on the queue thread that runs the engine: the
// runner's reads, both parsers, the reports and the retry wait. stopEngine()
// may come from any thread. The end report to the controller comes once the
// engine has finished and left its queue.
//
// Ownership: the controller (or the link handler) creates the engine with
// create(), sets it up with the setters, then adds it to its queue; the queue
// keeps it until it has finished. Manager, controller and coordinator are not
// owned and must outlive the engine's run.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/errors/TarselCoreOperationErrorParserController.h"
#include "daemon/operations/progress/TarselCoreOperationOutputParserController.h"
#include "daemon/operations/progress/TarselCoreOperationParserDelegate.h"
#include "daemon/operations/engine/TarselCoreOperationProcessLib.h"
#include "daemon/operations/engine/TarselCoreOperationProcessLibProtocol.h"
#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "foundation/process/Environment.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class TarselEngineControllerProtocol;
class TarselEngineOperationManagerProtocol;
class TarselOperationPresence;
class TarselUserData;

class TarselCoreOperationEngineOperation final : public Operation,
                                                 public TarselCoreOperationProcessLibProtocol,
                                                 public TarselCoreOperationParserDelegate {
 public:
  // Retry-class errors an engine may count (online restores: 15).
  static constexpr std::int64_t ENGINE_RETRY_COUNT = 100;
  // Seconds between a failed run and the rerun of its list.
  static constexpr std::int64_t ENGINE_RETRY_TIME = 120;
  static constexpr std::int32_t kParserTypeNormal = 0;
  static constexpr std::int32_t kParserTypeLink = 1;

  // initWithEngineNumber:arguments: — `clock` times the reads, pauses and the
  // retry wait; `spawner` starts the engine.
  static std::shared_ptr<TarselCoreOperationEngineOperation> create(
      std::int64_t engineNumber, std::vector<std::string> arguments, Clock& clock, Spawner& spawner);

  TarselCoreOperationEngineOperation(std::int64_t engineNumber, std::vector<std::string> arguments, Clock& clock,
                                     Spawner& spawner);
  ~TarselCoreOperationEngineOperation() override;

  // --- set up before the engine is queued ---
  void setManagerDelegate(TarselEngineOperationManagerProtocol* manager);
  void setEngineControllerDelegate(TarselEngineControllerProtocol* controller);
  void setCoordinator(const TarselOperationPresence* coordinator);
  void setUserObject(std::shared_ptr<TarselUserData> user);
  void setShouldEngineRetry(bool retry) { shouldEngineRetry_ = retry; }
  void setTotalPerEngineRetryCount(std::int32_t limit) { totalPerEngineRetryCount_ = limit; }
  void setShouldSlowDownProgress(bool slow) { shouldSlowDownProgress_ = slow; }
  void setEngineOperationType(std::int32_t type) { engineOperationType_ = type; }
  void setEngineOperationDetailedType(std::int32_t type) { engineOperationDetailedType_ = type; }
  void setEnvironment(std::optional<Environment> environment) { environment_ = std::move(environment); }
  // The ids the engine runs with (the profile user's); nullopt keeps the daemon's.
  void setRunAs(std::optional<ChildCredentials> credentials) { runAs_ = std::move(credentials); }
  void setErrorFilePath(std::string path) { errorFilePath_ = std::move(path); }
  void setOutputFilePath(std::string path) { outputFilePath_ = std::move(path); }
  void setInputFilePath(std::string path) { inputFilePath_ = std::move(path); }
  void setArgumentsFilePath(std::string path) { argumentsFilePath_ = std::move(path); }
  void setUserName(std::string user) { userName_ = std::move(user); }
  void setProfileName(std::string profile) { profileName_ = std::move(profile); }
  void setIsSSL(bool ssl) { isSSL_ = ssl; }
  // Reruns after a retry wait keep the first run's port option (rsync-protocol
  // accounts: their module or tunnel port) instead of the plain storage port.
  void setKeepsPortOnRetry(bool keep) { keepsPortOnRetry_ = keep; }
  void setNotifySpecialFailureState(bool on) { notifySpecialFailureState_ = on; }
  void setParserType(std::int32_t type) { parserType_ = type; }
  void setServerRoot(std::string root) { serverRoot_ = std::move(root); }
  // The account type of the engine's user (typeOfUser), which the parsers read.
  void setAccountType(int type) { accountType_ = type; }

  // --- queries ---
  std::int64_t engineNumber() const override { return engineNumber_; }
  std::vector<std::string> engineArguments() const;
  const std::string& inputFilePath() const { return inputFilePath_; }
  const std::string& outputFilePath() const { return outputFilePath_; }
  const std::string& errorFilePath() const { return errorFilePath_; }
  const std::string& argumentsFilePath() const { return argumentsFilePath_; }
  std::int64_t engineRetryCount() const { return engineRetryCount_.load(); }
  bool isSSL() const { return isSSL_; }
  bool engineStopped() const { return engineStopped_.load(); }
  std::int32_t parserType() const { return parserType_; }
  pid_t processId() const { return taskEngineOperation_.processId(); }
  // True while a run of the engine's process is in progress, up to the
  // removal of its output files.
  bool isRunInProgress() const { return taskEngineOperation_.isRunning(); }
  // Copies of the counters (engine thread, or after the engine has finished).
  TarselCoreOperationStatsModel engineStatsModel() const { return engineStatsModel_; }
  bool containsFileInSkippedList(std::string_view entry) const;
  bool containsFileInFailureList(std::string_view entry) const;
  bool containsFileInErrorLogsList(std::string_view entry) const;

  // Stops the engine from any thread: ends a retry wait at once, kills the
  // process, and keeps the engine from starting or restarting it.
  void stopEngine();
  // Stops the engine for a relaunch that counts it as ended and reruns its
  // list: its end then removes nothing and reports nothing. False (and nothing
  // done) when the engine has already begun its own end, which it completes
  // and reports as usual.
  bool stopEngineForRelaunch();

  // --- TarselCoreOperationProcessLibProtocol ---
  void taskDidReceiveData(std::string_view text, TarselCoreOperationProcessLib& engine) override;
  void taskDidReceiveError(std::string_view text, TarselCoreOperationProcessLib& engine) override;
  void taskDidFinishedForEngine(TarselCoreOperationProcessLib& engine) override;
  bool taskCancelledDuringExecution() override { return engineStopped_.load(); }

  // --- TarselCoreOperationParserDelegate ---
  int engineOperationType() const override { return engineOperationType_; }
  int engineOperationDetailedType() const override { return engineOperationDetailedType_; }
  int accountType() const override { return accountType_; }
  std::string serverRoot() const override { return serverRoot_; }
  bool containsFileInBackupList(std::string_view path) const override;
  bool containsFileInSyncList(std::string_view path) const override;
  void addSkippingNonRegularFile(std::string_view line) override;
  bool shouldSlowDownProgress() const override { return shouldSlowDownProgress_; }
  std::optional<TarselEngineFileCreationProgress> engineFileCreationProgress() const override;
  void parserDidReceiveProgressForFileData(const TarselFileProgressResult& result) override;
  void errorParserDidReceiveErrorForFileData(const TarselOperationErrorDataModel& error) override;
  bool notifySpecialFailureState() const override { return notifySpecialFailureState_; }
  std::int64_t filePermissionError() const override { return filePermissionError_; }
  void setFilePermissionError(std::int64_t count) override { filePermissionError_ = count; }
  void willSendToCollectLinkFailedDetails(const Value& failedLinkFiles) override;
  std::vector<std::string> backupSetForKey(std::string_view key) const override;

 protected:
  void main() override;

 private:
  void startEngine();
  void updateRetryErrorForFileData(const TarselOperationErrorDataModel& error);
  void retryEngineOperation();
  void resetArgumentsForRetryOperation();
  void completeEngineProcessing();
  void readjustCounts();
  void terminateEngineProcessing();
  // The engine's end is taken by exactly one of its own end and a relaunch.
  bool claimEnd();
  bool takenOverByRelaunch() const;
  void arrangeCompletionReport();
  void reportCompletion();
  void trace(const std::string& message) const;

  const std::int64_t engineNumber_;
  Clock& clock_;
  mutable Mutex argumentsMu_;
  std::vector<std::string> engineArguments_ TARSEL_GUARDED_BY(argumentsMu_);

  TarselEngineOperationManagerProtocol* managerDelegate_ = nullptr;
  TarselEngineControllerProtocol* engineControllerDelegate_ = nullptr;
  const TarselOperationPresence* coordinator_ = nullptr;
  std::shared_ptr<TarselUserData> userObject_;
  bool shouldEngineRetry_ = false;
  bool isEngineRetrying_ = false;
  std::atomic<std::int64_t> engineRetryCount_{0};
  std::int64_t engineRetryTime_ = 0;
  std::int32_t totalPerEngineRetryCount_ = 0;
  bool shouldSlowDownProgress_ = false;
  TarselCoreOperationProcessLib taskEngineOperation_;
  TarselCoreOperationOutputParserController parserController_;
  TarselCoreOperationErrorParserController errorParserController_;
  std::int32_t engineOperationType_ = 0;
  std::int32_t engineOperationDetailedType_ = 0;
  TarselCoreOperationStatsModel engineStatsModel_;
  std::map<std::string, std::string, std::less<>> engineBackupFileList_;
  std::map<std::string, std::string, std::less<>> engineSyncBackupFileList_;
  std::optional<Environment> environment_;
  std::optional<ChildCredentials> runAs_;
  std::vector<std::string> engineSkippedFileList_;
  std::vector<std::string> engineFailureFileList_;
  std::vector<std::string> engineErrorLogsFileList_;
  std::vector<std::string> updateRetainFailureFileList_;
  std::string errorFilePath_, outputFilePath_, inputFilePath_, argumentsFilePath_;
  std::string userName_, profileName_;
  bool isSSL_ = false;
  bool keepsPortOnRetry_ = false;
  bool notifySpecialFailureState_ = false;
  std::int64_t filePermissionError_ = 0;
  // The signal that ended the engine's last run without the daemon sending
  // it (0: the engine ended on its own or was stopped by us).
  int unexpectedEndSignal_ = 0;
  std::vector<std::string> skippingNonRegularFileList_;
  std::int32_t parserType_ = kParserTypeNormal;
  std::string serverRoot_;
  int accountType_ = 0;
  bool isEngineRetryingForServiceNotKnow_ = false;
  std::atomic<bool> engineStopped_{false};
  mutable Mutex endMu_;
  bool endClaimed_ TARSEL_GUARDED_BY(endMu_) = false;
  bool takenOverByRelaunch_ TARSEL_GUARDED_BY(endMu_) = false;
  // The retry wait waits on it; stopEngine wakes it.
  Mutex conditionMu_;
  std::condition_variable condition_;
  bool restartRequested_ = false;
  std::atomic<bool> completionArranged_{false};
};

}  // namespace tarsel
