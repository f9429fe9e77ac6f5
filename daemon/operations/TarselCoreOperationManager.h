#pragma once
// TarselCoreOperationManager: the base of every manager that runs one backup
// or restore of the core pipeline. The variants (database-driven, enumeration
// and rsync-protocol backups, restores) decide how the engine input lists are
// made and how engines are sequenced; the base supplies what they share:
//  - set-up from the operation request: profile, operation folder, number of
//    engines, operation set, cancel-status and throttle files, progress start;
//  - the pre-checks made before any list is written;
//  - run control: pause, resume, bandwidth changes, stop, termination, the stop
//    after too many engine retries and on a critical error;
//  - the manager side of the engine reports: per-file progress with its
//    thinning, error dispatch by failure type, the end of each engine run;
//  - the counters of the operation and their reconciliation at the end of a
//    backup (TarselCoreOperationManagerStats.cpp);
//  - the completion report to the operation's controller;
//  - the Time Machine attribute upload and the offline-login checksum files
//    (TarselCoreOperationManagerSideSteps.cpp).
//
// Threads: set-up, pre-checks and completion run on the operation's own
// thread; engine reports arrive on the engines' threads; run control on the
// controller's thread. Every counter and every progress figure changes under
// one lock, mu_. It is not re-entrant: a public member takes it, and what it
// shares with other members under the lock lives in private *Locked helpers
// that require it. Nothing called with it held calls back into the manager
// (the engines are stopped after it is released). The operation's state is the
// operation data's and is decided under that lock, so the first failure or
// stop wins.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/operations/CoreOperationManager.h"
#include "daemon/operations/engine/TarselCoreOperationEnginesController.h"
#include "daemon/operations/TarselCoreOperationManagerProtocols.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "daemon/operations/progress/TarselCoreOperationProgressManager.h"
#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "daemon/operations/engine/TarselEngineControllerOperationManagerProtocol.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationManager : public CoreOperationManager, public TarselEngineControllerOperationManagerProtocol {
 public:
  // Completion statuses reported to the controller.
  static constexpr int kStatusDone = 0;
  static constexpr int kStatusFailed = 2;
  static constexpr int kStatusCancelled = 3;

  explicit TarselCoreOperationManager(TarselCoreOperationManagerServices services);
  ~TarselCoreOperationManager() override;
  TarselCoreOperationManager(const TarselCoreOperationManager&) = delete;
  TarselCoreOperationManager& operator=(const TarselCoreOperationManager&) = delete;

  // --- what the controller hands over before the start ---
  void setControllerDelegate(std::weak_ptr<TarselCoreOperationManagerProtocols> controller) override {
    controllerDelegate_ = std::move(controller);
  }
  void setUserObject(std::shared_ptr<TarselUserData> user) { userObject_ = std::move(user); }
  void setProfile(std::string profile) { profile_ = std::move(profile); }
  void setOperationData(std::shared_ptr<TarselOperationDataModel> data) { operationData_ = std::move(data); }
  void setNotifySpecialFailureState(bool on) { notifySpecialFailureState_ = on; }
  void setEngineInputFilesCreator(std::shared_ptr<TarselOperationProcessesFilesCreating> creator);

  // Runs the whole operation on the calling thread. The base does nothing.
  void startOperationExecutionWithDetails(const OperationStartRequest& request) override { (void)request; }
  // State 2, stop and own clean-up; the base does nothing.
  void cancelOperation() override {}

  // --- set-up, in this order ---
  void setOperationDataWithDetails(const OperationStartRequest& request);
  void initializeBackupDetails();
  // Builds the engine option dictionary of a backup from the option table and
  // hands it to the engines controller.
  virtual void setBackupArguments();
  bool shouldContinueOperation();

  // --- run control ---
  void pauseOperation() override;
  void resumeOperation() override;
  void resetBandwidthThrottle() override;
  // The rsync-protocol engines take the throttle's limit (held while paused).
  void SetLatestBandwidthThrottleValueForRsync() override;
  void stopOperation();
  void terminateAllOperation();
  // State 3 with `error` as the operation's error, only while running or
  // paused (the first outcome wins); false when another outcome came first.
  bool failOperationWithError(const TarselOperationErrorDataModel& error);
  // State 2, only while running or paused; false when another outcome came first.
  bool cancelWhileRunning();
  // At completion: state 4 unless the operation was cancelled or failed; the
  // engines count as ended.
  void markCompletedUnlessStopped();
  // A copy of the last progress dictionary; empty when no file was reported yet.
  Value getLastProgressDictionary() override;
  EngineOptions engineArguments() const override;

  // --- TarselEngineOperationManagerProtocol ---
  void engineDidRecieveProgressForFileData(const TarselCoreOperationProgressModel& progress,
                                           const TarselEngineDetails& details) override;
  void engineDidReceiveErrorForFileData(const TarselOperationErrorDataModel& error,
                                        const TarselEngineDetails& details) override;
  void engineDidCompleteProcessingwithEngineDetails(const TarselEngineDetails& details) override;
  void reAdjustConsideredFilesCount(std::int64_t consideredFileCount, std::int64_t failureFileCount) override;
  // The stored backup set of "BackupsetPath", "LocalBackupsetPath" or
  // "NetworkBackupsetPath" for this operation's profile.
  std::vector<std::string> backupSetForKey(std::string_view key) const override;
  void shouldSendToCollectLinkFailedDetails(const Value& failedLinkFiles) override {
    didSendToCollectLinkFailedDetails(failedLinkFiles);
  }

  // --- TarselEngineControllerOperationManagerProtocol ---
  bool shouldContinueEngineProcessing() override;
  bool shouldCompleteEngineProcessing() override;
  void enginesControllerDidCompleteAllEnginesProcessing() override {}
  void stopBackupAsEngineExceededRetryLimit() override;
  bool validateCheckSumsFiles() override;
  bool notifySpecialFailureState() const override { return notifySpecialFailureState_; }
  bool shouldSlowDownProgress() const override { return false; }
  std::shared_ptr<TarselUserData> userObject() const override { return userObject_; }
  std::string profile() const override { return profile_; }
  std::int32_t accountType() const override;
  void completeServerDatabaseUpdates() override;
  std::optional<ChildCredentials> engineCredentials() const override;

  // --- hooks the variants replace ---
  virtual void updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(const Value& details) { (void)details; }
  virtual void addBackupDetailsToAccountDBUpdater(const Value& progress) { (void)progress; }
  virtual void didSendToCollectLinkFailedDetails(const Value& failedLinkFiles) { (void)failedLinkFiles; }

  // --- called by the variants ---
  void updateOperationExtraDataWithKey(const std::string& key);
  void updateDBThumbnailCompletionWithStatus(bool completed);
  void updateControllerWithOperationCompletion();
  void failIfAnEngineEndedUnexpectedly();
  void createTempFileForOfflineLogin();
  void createTempCheckSumsFile();
  void initiateTimeMachineBackup();
  std::string destinationPathForTimeMachineBackup(const std::string& path) const;
  // Counters (TarselCoreOperationManagerStats.cpp).
  void updateSuccessForFileSize(std::uint64_t bytes);
  void updateSyncForFileSize(std::uint64_t bytes);
  void updateSkipErrorForFileData(const TarselOperationErrorDataModel& error);
  void updateFailureError(const TarselOperationErrorDataModel& error);
  void adjustConsideredFilesCount();
  void updateFileStatsWithMissingFilesCount();
  void checkForFailureCountMismatch();
  void writeErrorLogsForPermissionDeniedFolders();
  void writeErrorLogsForMissingFileAndFoldersForPath(const std::string& path);
  void writeErrorLogsForNewLineCharactersFileAndFoldersForPath(const std::string& path);
  void clearDataForLocalBackup();
  // Files and bytes handed to the engines, set by the input-list announcements.
  void addConsideredFiles(std::uint64_t files, std::uint64_t bytes);
  // The same from a list creator's running totals: adds what they hold beyond
  // the considered files and bytes counted so far (read and raised under one lock).
  void raiseConsideredFilesToTotals(std::uint64_t totalFiles, std::uint64_t totalBytes);
  // Sets the considered totals (files and bytes) of the operation outright.
  void setConsideredFiles(std::uint64_t files, std::uint64_t bytes);
  // Removes the operation folder unless the operation files are to be kept.
  void removeOperationFolderUnlessRetained();

  void writeTraceWithString(const std::string& text, bool shouldWriteImmediately) const;

  // --- fields ---
  std::shared_ptr<TarselOperationDataModel> operationData() const { return operationData_; }
  TSSupportFileManager& filePathManager() { return filePathManager_; }
  std::int64_t numberOfEngines() const { return numberOfEngines_; }
  void setNumberOfEngines(std::int64_t n) { numberOfEngines_ = n; }
  const std::string& pathForOperationFolder() const { return pathForOperationFolder_; }
  const std::string& bandwidthThrottleEngineFilePath() const { return bandwidthThrottleEngineFilePath_; }
  std::string cancelStatusFilePath() const { return pathForOperationFolder_ + "intCancel"; }
  // Copies, taken under the lock.
  TarselCoreOperationStatsModel progressStatsModel() const;
  TarselOperationErrorDataModel errorDataModel() const;
  std::uint64_t totalFilesConsidered() const;
  std::uint64_t skipCount() const;
  std::int64_t verificationFailedCount() const;
  double cumulativeBytesTransferred() const;
  std::int64_t blockCount() const;
  const std::set<std::string>& imageExtensionSet() const { return imageExtensionSet_; }
  std::shared_ptr<TarselDBManaging> dbManager() const { return dbManager_; }
  // For the variants' own counters (e.g. files in sync from the database).
  // `f` runs under the manager's lock: it changes the model and calls nothing
  // of the manager.
  template <typename F>
  void withStatsModel(F&& f) {
    MutexLock g(mu_);
    f(progressStatsModel_);
  }

  bool isSupportedFileType(const std::string& path) const;
  // The operation's engines; owned by the manager, made with the manager's clock.
  TarselCoreOperationEnginesController& enginesController() { return *enginesController_; }

 protected:
  Clock& clock() const { return *clock_; }
  // Readies the engines for this operation: its data, this manager as their
  // delegate, `engineCount` engines, the operation's folder, input files
  // named "File".
  void prepareEngines(std::int64_t engineCount);
  // The operation's controller while it exists.
  std::shared_ptr<TarselCoreOperationManagerProtocols> controllerDelegate() const { return controllerDelegate_.lock(); }
  const TarselCoreOperationManagerServices& services() const { return services_; }
  // A file found in sync without an engine (database-fetch backups): counted
  // as fetched in sync and, while no engine output has been shown, shown to
  // the controller as a success record (engine "0"). Any thread.
  void showFileFoundInSync(const std::string& path, std::uint64_t size);

 private:
  void prepareSupportPaths();
  void decideNumberOfEngines();
  void loadOperationSet();
  void setBandwidthThrottle();
  void writeControlFile(const std::string& path, const std::string& text) const;
  // Marks a running operation failed with `error`; true when the engines are
  // to be stopped (by the caller, once the lock is released).
  bool updateCriticalErrorLocked(const TarselOperationErrorDataModel& error) TARSEL_REQUIRES(mu_);
  void countSuccessLocked(std::uint64_t bytes) TARSEL_REQUIRES(mu_);
  void countSyncLocked(std::uint64_t bytes) TARSEL_REQUIRES(mu_);
  void updateSkipErrorLocked(const TarselOperationErrorDataModel& error) TARSEL_REQUIRES(mu_);
  void updateFailureErrorLocked(const TarselOperationErrorDataModel& error) TARSEL_REQUIRES(mu_);
  void adjustConsideredFilesCountLocked() TARSEL_REQUIRES(mu_);
  void addConsideredFilesLocked(std::uint64_t files, std::uint64_t bytes) TARSEL_REQUIRES(mu_);
  void updateOperationExtraDataWithKeyLocked(const std::string& key) TARSEL_REQUIRES(mu_);
  void addBackedupFileToDBManager(const Value& progress);
  void addBackedupFailedFileToDBManager(const Value& details);
  void addFileToCreateThumbnail(const std::string& path);
  void initializeDBManager();
  void initializeDBUpdater();
  void initilaizeThumbnailManager();
  void updateBackupManagerAttributes();
  void reportError(const TarselOperationErrorDataModel& error);
  void reportCompletionCounts();
  std::string userName() const;
  std::string newlineListKey() const;

  TarselCoreOperationManagerServices services_;
  Clock* clock_;
  std::weak_ptr<TarselCoreOperationManagerProtocols> controllerDelegate_;
  EngineOptions opEngineArguments_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<TarselUserData> userObject_;
  TSSupportFileManager filePathManager_;
  std::string profile_;
  std::int64_t numberOfEngines_ = 4;
  std::string pathForOperationFolder_;
  std::shared_ptr<TarselOperationDataModel> operationData_;
  std::shared_ptr<TarselOperationProcessesFilesCreating> engineInputFilesCreator_;
  std::string bandwidthThrottleEngineFilePath_;
  std::shared_ptr<TarselDBManaging> dbManager_;
  std::shared_ptr<TarselThumbnailManaging> thumbnailManager_;
  std::shared_ptr<TarselServerDatabaseUpdating> serverDBUpdater_;
  std::set<std::string> imageExtensionSet_;
  bool notifySpecialFailureState_ = false;

  std::unique_ptr<TarselCoreOperationEnginesController> enginesController_;
  mutable Mutex mu_;
  std::int64_t blockCount_ TARSEL_GUARDED_BY(mu_) = 0;
  TarselCoreOperationProgressManager progressManager_ TARSEL_GUARDED_BY(mu_);
  TarselCoreOperationStatsModel progressStatsModel_ TARSEL_GUARDED_BY(mu_);
  TarselOperationErrorDataModel errorDataModel_ TARSEL_GUARDED_BY(mu_);
  std::uint64_t totalFilesConsidered_ TARSEL_GUARDED_BY(mu_) = 0;
  std::uint64_t skipCount_ TARSEL_GUARDED_BY(mu_) = 0;
  double cumulativeBytesTransferred_ TARSEL_GUARDED_BY(mu_) = 0;
  std::int64_t verificationFailedCount_ TARSEL_GUARDED_BY(mu_) = 0;
  // The signal that ended an engine the daemon did not stop (0: none did).
  // An operation that would otherwise complete is reported failed.
  int unexpectedEngineEndSignal_ TARSEL_GUARDED_BY(mu_) = 0;
  std::optional<Value> lastProgressDictionary_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
