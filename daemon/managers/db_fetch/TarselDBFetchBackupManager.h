#pragma once
// TarselDBFetchBackupManager: runs the online backups whose work comes from
// the backup database instead of a fresh walk (storage and de-duplicating
// accounts).
//
//  - Storage accounts (server type 0): every backup empties the backup
//    database, starts a new enumeration into it and streams its rows into
//    lists as they arrive.
//  - De-duplicating accounts (server type 1): the checksum pass is brought
//    up to date and waited for, what is in sync is counted, and a backup
//    whose files are all in sync ends at once without an engine. For
//    accounts of type 1 the link step runs as well: content the server
//    already holds is linked instead of uploaded (link lists, link engines),
//    files whose link failed are uploaded, every uploaded file is fed to the
//    account's server-database updater, and a failed upload is retried
//    through another waiting file of the same content (never one that
//    failed: failed seek ids only grow).
//
// One outcome: whichever of the creator, the engines controller, the link
// hand-shake or a stop sees the last of the work completes the operation;
// a flag makes it happen once. Every wait (checksum pass, updater, pause)
// ends on a cancel or a failure, and when the enumeration it waits for is
// gone or stopped.
//
// Threads: the start, the preparation and the fetch loop on the operation's
// thread; engine reports on engine threads and the engines controller's
// queue; the link hand-over, the retry batches and the in-sync display each
// on a serial queue of their own; cancel from the controller's thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/managers/db_fetch/DBFetchServices.h"
#include "daemon/managers/db_fetch/DedupIndexSyncCheck.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupProcessFileCreator.h"
#include "daemon/operations/TarselCoreOperationManager.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"

namespace tarsel {

class DedupEnumerationControl;
class RegistryEnumeration;
class TSServerDatabaseController;
class TSServerDatabaseUpdater;

struct DBFetchManagerOptions {
  // A missing service: no enumeration registered or made, nothing run or
  // stopped, no server database downloaded, no updater.
  std::shared_ptr<BackupEnumerationRegistryService> enumerations;
  std::shared_ptr<BackupEnumerationRunService> runs;
  std::shared_ptr<AccountServerDatabasesService> serverDatabases;
  Spawner* spawner = nullptr;  // required: starts the link engines and the sync check
  // Seconds the storage-account preparation leaves the new enumeration before lists are read.
  double enumerationHeadStart = 5.0;
};

class TarselDBFetchBackupManager : public TarselCoreOperationManager, public TarselDBFetchCreatorDelegate {
 public:
  static constexpr std::size_t kRetryBatch = 4000;
  static constexpr std::size_t kLinkFailedSmallBatch = 2000;

  TarselDBFetchBackupManager(TarselCoreOperationManagerServices services, DBFetchManagerOptions options);
  ~TarselDBFetchBackupManager() override;

  void startOperationExecutionWithDetails(const OperationStartRequest& request) override;
  void cancelOperation() override;

  // --- engines controller ---
  bool shouldContinueEngineProcessing() override;
  bool shouldCompleteEngineProcessing() override;
  void enginesControllerDidCompleteAllEnginesProcessing() override;
  bool shouldSlowDownProgress() const override;
  void resetParserOutputReceived() override {}
  bool hasPendingLinkFailedFilesOperation() override;
  void completePendingLinkFailedFilesBackupOperation() override;
  bool hasPendingFailedFilesOperation() override;
  void completePendingFailedFilesBackupOperations() override;
  bool shouldStartLinkFileGeneration() override;
  void startLinkFileGeneration() override;

  // --- manager base hooks ---
  void updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(const Value& details) override;
  void addBackupDetailsToAccountDBUpdater(const Value& progress) override;
  void didSendToCollectLinkFailedDetails(const Value& failedLinkFiles) override;

  // --- TarselDBFetchCreatorDelegate ---
  std::shared_ptr<TarselOperationDataModel> operationData() const override {
    return TarselCoreOperationManager::operationData();
  }
  void didCreateFileWithIndex(std::int64_t index, const std::optional<CreatorStatistics>& statistics,
                              const std::string& fileName) override;
  void didCompleteFileListCreationWithDetails(const ListCreationEnd& end) override;
  void didFailToWriteFileList(const std::string& path, const std::string& reason) override;
  void updateOperationExtraDataWithKey(const std::string& key) override {
    TarselCoreOperationManager::updateOperationExtraDataWithKey(key);
  }
  void didCreateLinkFileWithIndex(std::int64_t index, const std::optional<CreatorStatistics>& statistics,
                                  const std::string& fileName) override;
  void showProgressUIForRecords(const std::vector<MasterRecord>& records,
                                const CreatorStatistics& statistics) override;
  void updateSyncFilesCount(const MasterRecord& record) override;
  void updateFileCountAndShowPercentage(const CreatorStatistics& statistics) override;
  bool allEnginesLaunchedAnWaiting() override;
  void didCompleteLinkFileCration() override;
  void didCompleteErrorFilesCration() override;
  bool shouldExitBackup() override;
  bool allConsideredFilesAccountedFor() override;

  std::shared_ptr<TarselDBFetchBackupProcessFileCreator> creator() const;

  // --- the backup-time index check (de-duplicating accounts) ---
  // True when the backup may go on (also when the check was given up).
  bool performSyncCheckWithIndexCommand();
  std::string indexCheckFolder() const;
  std::uint64_t nonSyncFileCount() const { return nonSyncFileCount_.load(); }
  std::string linkFolder() const;

 private:
  class RunSources;
  bool initializeBackupOperation();
  void createCheckSumTempFilePaths();
  void readDeviceInformation();
  std::string fileIndexPath() const;
  DedupIndexSyncCheck indexSyncCheck();
  bool startEnumerationAndDeleteOldDBForVexlo();
  bool prepareDedupBackup();
  void updateChecksumForEnumerator();
  bool processChecksumData();
  bool waitEnds() const;
  void hookUpEngines();
  void completeOperationProcessing();
  void completeOperation();
  void finishSyncDisplay();
  void addSyncFetchedToSyncCount(const char* where);
  void startBackupforLinkFailedFiles();
  void queueRetryBatch(std::vector<std::string> checksums, std::vector<std::string> seekIds);
  void stopStorageEnumeration();
  bool stoppedOrFailed() const;
  std::int32_t accountTypeOfUser() const;
  std::shared_ptr<RegistryEnumeration> enumeration() const;
  void writeSoftLinkMarker(const std::string& value);

  DBFetchManagerOptions options_;
  BackupDatabaseAreas database_;  // the profile's backup database (set at the start)
  std::atomic<std::uint64_t> nonSyncFileCount_{0};
  std::atomic<bool> completed_{false};
  std::atomic<bool> isSoftLinkPresent_{false};
  std::mutex linkStartMu_;

  mutable std::mutex creatorMu_;
  std::shared_ptr<TarselDBFetchBackupProcessFileCreator> creator_;
  std::shared_ptr<RegistryEnumeration> storageEnumeration_;
  std::thread enumerationThread_;
  std::atomic<bool> storageEnumerationRunning_{false};

  Mutex mLockForBackupFailed_;
  std::optional<std::vector<std::string>> backupFailedChecksums_ TARSEL_GUARDED_BY(mLockForBackupFailed_);
  std::vector<std::string> backupFailedSeekIds_ TARSEL_GUARDED_BY(mLockForBackupFailed_);
  Mutex mLockForLinkFailed_;
  std::vector<MasterRecord> linkFailedFileEntries_ TARSEL_GUARDED_BY(mLockForLinkFailed_);

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;

  // Last: destroyed first, while what their operations use still stands.
  OperationQueue syncProgressQueue_;
  OperationQueue errorQueue_;
  OperationQueue linkQueue_;
};

}  // namespace tarsel
