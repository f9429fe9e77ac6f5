#pragma once
// DedupFileEnumeration: keeps the backup database of one profile's backup set
// (one account, one profile, one backup-set type) current. It walks the set
// under the account's exclusion rules, collects the files it finds and moves
// them into the database in batches of 4000: for de-duplicating accounts
// (types 1 and 2) through the engine's checksum runs, taking each file whose
// name, folder, size and date the cache database already knows straight from
// it; for the other types as plain file records on an insertion queue. It
// tells the client application of the profile what it found, records
// per-entry counts in the profile's files, and reports through
// checksumCreationStatus (0, 1 running, 2 finished) when every checksum of
// the walk is stored. A second entry point completes the checksums of rows
// already in the database (the database checksum pass, accounts of every
// type but 1).
//
// The pieces: DedupEnumerationFiles (the files), ChecksumOutput (engine
// options and record lines), the walker (FolderEnumerator) and the
// exclusion rules (TarselOperationFileExcludeController); this class holds
// the state and the order of the steps.
//
// Threads: startEnumeration, startEnumerationForSelectedFoldersOrFiles and
// startCheckSumCalculation run on the caller's thread (a thread of their
// own) and return when their work is over; the walker's delegate calls come
// on that thread. Checksum runs of a walk go one at a time on the queue
// "opQueueCLUEnumeration", insertions (types 0 and 3, and the rows taken from
// the cache) on "dbInsertQueue", the cache comparisons of the batches on
// "cacheComparisonQueue".
// stopEnumeration, the state queries and the volume reactions may come from
// any thread. Engine runs are synchronous on their queue's thread; a stop
// ends the running engine by its own process id.
//
// Ownership: the user registry holds the object (RegistryEnumeration); the
// host, the schedule lookup and the change replay are shared. The
// destructor stops the work and waits for the object's own threads.

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/core/services/EnumerationService.h"
#include "daemon/core/services/WatcherServices.h"
#include "daemon/database/backup/ChangeJournalRecords.h"
#include "daemon/database/backup/ChecksumRecords.h"
#include "daemon/database/dedup/TarselSyncCheckDedup.h"
#include "daemon/enumeration/EnumerationSettings.h"
#include "daemon/enumeration/FolderEnumerator.h"
#include "daemon/enumeration/RepeatingTimerThread.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/enumeration/dedup/DedupEnumerationFiles.h"
#include "daemon/enumeration/services/DedupEnumerationServices.h"
#include "daemon/enumeration/services/ProfileObjectsService.h"
#include "daemon/enumeration/services/RunningOperationService.h"
#include "daemon/enumeration/dedup/DedupEnumerationHost.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ChangeJournalAccess;
class DedupFileEnumerationChanges;
class DedupFileEnumerationChecksums;
class DedupFileEnumerationDatabasePass;
class ChecksumAccess;
class FileCountAccess;
class FileTableAccess;
class TSCommandExcecuter;
class UserDS;

class DedupFileEnumeration final : public RegistryEnumeration,
                                   public DedupEnumerationControl,
                                   public VolumeEventObserver,
                                   public folderEnumeratorDelegateProtocol {
 public:
  // What the enumeration is handed. A missing service: no operation running,
  // MVUtility's answer for the account database, nobody told of the walk's
  // steps.
  struct Services {
    std::shared_ptr<const Accounts> accounts;   // the profile's home and ids
    std::shared_ptr<const MountTable> mounts;   // mount roots, volumes; none: none
    Clock* clock = nullptr;                     // required
    UserDS* registry = nullptr;                 // required (the constructor throws std::invalid_argument)
    std::shared_ptr<ProfileObjectsService> objects;  // required: the profile's backup database
    // The coordinator's record of a running operation of (user, type, profile).
    std::shared_ptr<const RunningOperationService> operations;
    std::shared_ptr<ScheduledBackupLookup> schedules;  // none: traced, no backup counts as due
    SyncCheckDatabases syncCheck;                      // the server-index check of type-1 batches
    std::optional<EnumerationSettings> settings;  // the walker's pauses; none: the settings file
    // Told of each replayed journal code and each step of a walk's end (tests).
    std::shared_ptr<EnumerationStepsService> steps;
    Spawner* spawner = nullptr;                    // required: starts the engine
  };

  DedupFileEnumeration(Services services);
  ~DedupFileEnumeration() override;
  DedupFileEnumeration(const DedupFileEnumeration&) = delete;
  DedupFileEnumeration& operator=(const DedupFileEnumeration&) = delete;

  // --- set-up (before the first start) -------------------------------------
  void setUserName(const std::string& user);
  void setProfileName(const std::string& profile);
  void setBackupType(const std::string& type);  // "Online"
  // The daemon side; none: no client message, no backup countdown.
  void setMainController(std::shared_ptr<DedupEnumerationHost> host);
  std::string profileName() const;
  std::string backupType() const;

  // --- the walk --------------------------------------------------------------
  void startEnumeration();
  void stopEnumeration() override;
  void startEnumerationForSelectedFoldersOrFiles(const std::vector<std::string>& paths);
  void resetFileFatcher(const std::vector<std::string>& backupSet, const std::vector<std::string>& deleted);
  void startBackupWhenEnumerationCompleted(bool isCDP);
  void updateUI(std::int64_t fileCount, std::int64_t fileSize);

  // folderEnumeratorDelegateProtocol
  void resetFileSizeCount() override;
  bool shouldExcludeFromEnumerationForFolder(const std::string& path, const struct stat& facts) override;
  bool shouldExcludeEntryFromEnumeration(const std::string& path, std::size_t parentLength,
                                         const struct stat& facts) override;
  void didFoundFile(const std::string& path, const struct stat& facts) override;
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) override;
  void writeSizeInPlist(const std::string& entry) override;
  void didEndCalculation() override;

  // --- checksums of a walk -----------------------------------------------------
  void startCheckSumCalculationForDedupUser(const std::vector<std::string>& paths);
  void calculateChecksum();
  bool parseCheckSumOutputForDedupUser(const std::string& outputPath, bool shouldUpdate, bool fromCDPTemp,
                                       bool fromCDP);
  // Placeholder rows for names holding a newline (they never reach an engine list).
  void handleFileNamesWithNewline(const std::vector<std::string>& names, bool fromCDP, bool* isInserted);
  void calculateChecksumForRemainingFiles();
  void handleEnumerationCompletion();
  std::uint64_t findChecksumFileNumer();
  bool checkDedupStatusFromPlist() const;
  void clearData();

  // --- database checksum pass --------------------------------------------------
  void startCheckSumCalculation();

  // --- reports and state -----------------------------------------------------------
  void sendEnumFileDetailsForFile(const std::string& path);
  void sendCurrentFileCountAndSizeToClient() override;
  bool isScheduleJobForTimeInterval();
  void volumeMounted(const std::string& volumePath) override;
  void volumeUnmounted(const std::string& volumePath) override;
  void updateMissingPermissionFoldersInPlist();
  void updateFileFolderMissingInFile(const std::string& path, std::int32_t event);
  bool checkCDPEnumerationInProgress() const;

  // RegistryEnumeration
  bool isEnumerationProgress() const override { return isEnumerationProgress_.load(); }
  bool isSyncCheckDone() const override { return isSyncCheckDone_.load(); }
  bool isCdpChecksumIsInProgress() const override { return cdpChecksumStatus_.load(); }
  bool didSkipSyncCheck() const override { return shouldSkipSyncCheck_.load(); }
  int checksumCreationStatus() const override { return checksumCreationStatus_.load(); }
  bool didSyncCompletedForBatch(std::int64_t) const override { return isSyncCheckDone_.load(); }

  // DedupEnumerationControl
  std::string userName() const override;
  bool isCDPEnumerationRunning() const override { return isCDPEnumerationRunning_.load(); }
  void setIsBackupInitiatedChecksum(bool initiatedByBackup) override { isBackupInitiatedChecksum_ = initiatedByBackup; }
  void cdpCheckSumCalculation(bool flag) override;
  void performCDPOperationOnBackupOrEnumerationCompletion() override;

  // --- continuous protection (DedupFileEnumerationChanges.cpp) -------------------
  // A change record of continuous protection ({"Type", "data", "backUpType"}).
  void updateCDP(const Value& record);
  // The change timer: 5 s, then a pass every 5 s (de-duplicating server) or
  // 30 s. One per enumeration: a new start ends the previous timer thread.
  void startCDPTimer();
  void endCDPTimer();
  bool hasChangeTimer() const;
  // One pass of the change timer: journal while busy, apply while idle.
  void CDP();
  void updateExcludeFiledForNewFolderNames(const std::vector<std::string>& folders);
  // The present name of a folder moved during a backup, through the folder
  // renames of the journal in their order.
  static std::string getNewFolderNameWithOldName(const std::string& oldPath,
                                                 const std::vector<std::pair<std::string, std::string>>& renameSequence);
  // The checksum pass over changed files (type 1), queued or on this thread.
  void startCheckSumForCDPChangesPostBackUpComplete(int code, const std::vector<ChangeEvent>& list);
  void startCheckSumForCDPChanges(const std::vector<MixedChange>& entries, bool fromTemp);
  std::vector<std::string> folderMoveChanges() const;
  std::vector<std::string> cdpFolderMoveDuringBackup() const;

  // --- plain state (tests and the layers above read it) -----------------------
  bool stopEnum() const { return stopEnum_.load(); }
  bool isBackupInitiatedChecksum() const { return isBackupInitiatedChecksum_.load(); }
  bool isCacheDBFlow() const { return isCacheDBFlow_.load(); }
  bool isValidBackupSet() const { return isValidBackupSet_.load(); }
  void setIsCalForCDP(bool v) { isCalForCDP_ = v; }
  void setIsCDPEnumerationRunning(bool v) { isCDPEnumerationRunning_ = v; }
  void setShouldStartChecksumCalculationAfterCDP(bool v) { shouldStartChecksumCalculationAfterCDP_ = v; }
  // A checksum pass over changed files runs (continuous protection sets it).
  void setCdpChecksumStatus(bool v) {
    cdpChecksumStatus_ = v;
    notifyWaiters();
  }
  std::int64_t mTotalBytes() const { return mTotalBytes_.load(); }
  std::int64_t fileCountUpdationForDedup() const { return fileCountUpdationForDedup_.load(); }
  std::int64_t fileCountUpdation() const { return fileCountUpdation_.load(); }
  std::int64_t fileSizeUpdation() const { return fileSizeUpdation_.load(); }
  std::int64_t checksumConsideredFileCount() const { return mChecksumConsideredFileCount_.load(); }
  std::int64_t checksumSkippedFileCount() const { return mChecksumSkippedFileCount_.load(); }
  std::uint64_t enumerationFileCount() const { return enumerationFileCount_.load(); }
  std::vector<std::string> backupSetForEnumeration() const;
  std::set<std::string> ejectedVolumesSet() const;
  // An item of the walk was excluded by the rules.
  bool didExclude() const { return didExclude_.load(); }
  std::vector<std::string> pendingNewlineNames() const;
  std::size_t pendingFileCount() const;
  // The change records of continuous protection waiting for this profile.
  Value CDPChanges() const;
  void setCDPChanges(Value changes);
  void setTempCDPChanges(std::optional<Value> changes);
  std::int64_t IsResetFileWatcher() const { return isResetFileWatcher_.load(); }
  void setFolderMoveChanges(std::vector<std::string> folders);

 private:
  struct Identity {
    std::string user, profile, backupType;
  };
  Identity identity() const;
  bool isDedupAccount() const;
  std::int32_t accountType() const;
  bool onlineBackupRuns(std::int64_t* detailedType = nullptr) const;
  // The areas of the profile's backup database this enumeration works in
  // (null when there is no database).
  std::shared_ptr<FileTableAccess> fileTable() const;
  std::shared_ptr<FileCountAccess> fileCounts() const;
  std::shared_ptr<ChecksumAccess> checksums() const;
  std::shared_ptr<ChangeJournalAccess> journal() const;
  BackupDatabaseAreas database() const;
  std::shared_ptr<DedupEnumerationHost> host() const;
  std::optional<DedupEnumerationFiles> files() const;
  UserDS& registry() const;
  void trace(const std::string& line) const;
  void traceError(const std::string& line) const;  // written at once
  void sendClient(const Value& message) const;
  void sendScanning(bool shouldStop) const;
  void notifyWaiters();
  // Waits until `done` holds, `step` at a time at most, on the clock.
  void waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds step);
  void startThread(std::function<void()> body);
  void writeNewlineNames(bool evenWhenEmpty);
  void pushSizeDetails(bool shouldUpdateDB);

  // Steps of a start and of a batch.
  void deletePlistData();
  std::vector<std::string> readBackupSet(bool dedup);
  // The status file stops enumerations: stop and ask the client to refresh.
  bool stopWhenDedupStatusRefuses();
  void InsertFilesInDataBase();
  // A file of the walk with what the walk read of it.
  struct FoundFile {
    std::string path;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // modification seconds
  };
  void insertPlainRecords(std::vector<FoundFile> batch);
  void insertDedupBatch(std::vector<FoundFile> batch);
  // One batch's cache comparison and what follows from it (on the comparison queue).
  void compareWithCache(std::vector<FoundFile> batch);
  // Returns once every queued cache comparison has ended (or the walk stopped).
  void waitForCacheComparisons();
  void checksumSetUp(std::int32_t type, bool movedFolders);
  void makeWalker();  // once, on the walking thread
  void resetWalkerPauses();

  // Checksum runs.
  bool invokeCheckSumCalculationCommandForDedupUser(bool skipChecksum, bool shouldUpdate, bool fromCDPTemp,
                                                    std::uint64_t run, bool fromCDP);
  struct EngineRun {
    bool ran = false;          // the engine ran to its end
    std::string errorFileText;
    std::optional<std::string> standardError;
  };
  EngineRun runEngine(const std::vector<std::string>& options, std::shared_ptr<TSCommandExcecuter> runner);
  std::string proxyArgument() const;
  void removeCheckSumTempFilePaths();
  void cleanup();

  // Continuous protection.

  // Database pass.

  Services services_;
  Clock* clock_;

  mutable Mutex mu_;  // names, host, paths, collections below
  std::string userName_ TARSEL_GUARDED_BY(mu_);
  std::string profileName_ TARSEL_GUARDED_BY(mu_);
  std::string backupType_ TARSEL_GUARDED_BY(mu_) = "Online";
  std::shared_ptr<DedupEnumerationHost> host_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> backupSetForEnumeration_ TARSEL_GUARDED_BY(mu_);
  std::set<std::string> ejectedVolumesSet_ TARSEL_GUARDED_BY(mu_);
  Value backupSetSizeDetails_ TARSEL_GUARDED_BY(mu_) = Value::makeDictionary();
  std::vector<std::string> listOfFileNamesWithNewLine_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> arrDedupEnumNewFiles_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> folderMoveChanges_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> cdpFolderMoveDuringBackup_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<RepeatingTimerThread> cdpTimer_ TARSEL_GUARDED_BY(mu_);
  std::atomic<bool> stopExcludeUpdate_{false};
  std::atomic<bool> isMergeCDPIntoMainTableIsInProgress_{false};
  Value CDPChanges_ TARSEL_GUARDED_BY(mu_) = Value::makeArray();
  std::optional<Value> tempCDPChanges_ TARSEL_GUARDED_BY(mu_);
  std::string serverRoot_ TARSEL_GUARDED_BY(mu_);
  std::string executorPath_ TARSEL_GUARDED_BY(mu_);
  bool hasWorkFolder_ TARSEL_GUARDED_BY(mu_) = false;
  std::shared_ptr<OperationQueue> dbInsertQueue_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<TSCommandExcecuter> runningEngine_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<TSCommandExcecuter> cmExecChecksumCreation_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ TARSEL_GUARDED_BY(mu_);

  // The rules and the walker (used by the walking thread; made once).
  std::unique_ptr<TarselOperationFileExcludeController> rules_;
  std::unique_ptr<FolderEnumerator> fileListFetcher_;
  std::atomic<bool> walkerMade_{false};

  mutable Mutex selectedMu_;  // mLockforSelectedFile
  // The files found since the last batch, with the size and date the
  // insertion and the cache comparison use.
  std::vector<FoundFile> mSelectedFiles_ TARSEL_GUARDED_BY(selectedMu_);

  mutable Mutex newLineMu_;  // lockNewLineFile
  std::vector<std::string> arrNewLineFilesDedup_ TARSEL_GUARDED_BY(newLineMu_);

  Mutex enumFileCountLock_;
  std::uint64_t enumerationCheckSumFileCount_ TARSEL_GUARDED_BY(enumFileCountLock_) = 0;

  std::mutex scheduleMu_;  // one scheduler of checksum runs at a time
  std::mutex waitMu_;  // with waitCv_: wakes the waits on queues and flags
  std::condition_variable waitCv_;

  std::atomic<bool> stopEnum_{false};
  std::atomic<bool> isEnumerationProgress_{false};
  std::atomic<bool> isCDPEnumerationRunning_{false};
  std::atomic<bool> isCDPInitatedEnumeration_{false};
  std::atomic<bool> cdpChecksumStatus_{false};
  std::atomic<bool> isBackupInitiatedChecksum_{false};
  std::atomic<bool> isCacheDBFlow_{false};
  std::atomic<bool> shouldSkipSyncCheck_{false};
  std::atomic<bool> isSyncCheckDone_{true};
  std::atomic<bool> isCalForCDP_{false};
  std::atomic<bool> isValidBackupSet_{false};
  std::atomic<bool> didExclude_{false};
  std::atomic<bool> shouldStartChecksumCalculationAfterCDP_{false};
  std::atomic<bool> completed_{false};  // handleEnumerationCompletion ran for this walk
  std::atomic<bool> destroying_{false};
  std::atomic<int> checksumCreationStatus_{0};
  std::atomic<std::int64_t> isResetFileWatcher_{0};
  std::atomic<std::int64_t> mTotalBytes_{0};
  std::atomic<std::int64_t> fileCountUpdationForDedup_{0};
  std::atomic<std::int64_t> fileCountUpdation_{0};
  std::atomic<std::int64_t> fileSizeUpdation_{0};
  std::atomic<std::int64_t> mChecksumConsideredFileCount_{0};
  std::atomic<std::int64_t> mChecksumSkippedFileCount_{0};
  std::atomic<std::int64_t> fileCount_{0};
  std::atomic<std::int64_t> fileCountForCurrentFolder_{0};
  std::atomic<std::int64_t> sizeForCurrentFolder_{0};
  std::atomic<int> backupSetDetailsUpdationCount_{0};
  std::atomic<std::uint64_t> enumerationFileCount_{0};
  std::atomic<std::uint64_t> enumerationCurrentFileCount_{0};
  std::atomic<std::uint64_t> rowOffset_{0};

  // The parts of the enumeration that are classes of their own, each working
  // on the state above through its reference to the enumeration (made by the
  // constructor; declared before the queues, so they outlive the queues' work).
  friend class DedupFileEnumerationChanges;
  friend class DedupFileEnumerationChecksums;
  friend class DedupFileEnumerationDatabasePass;
  std::unique_ptr<DedupFileEnumerationChanges> changes_;
  std::unique_ptr<DedupFileEnumerationChecksums> checksums_;
  std::unique_ptr<DedupFileEnumerationDatabasePass> databasePass_;

  // Declared last: destroyed first, so their work never outlives the state.
  std::unique_ptr<DispatchQueue> cdpEventsQueue_;
  std::unique_ptr<OperationQueue> opQueueCDPDedup_;
  std::unique_ptr<OperationQueue> opQueueCLUEnumeration_;
  // The cache comparisons of a walk's batches, one at a time beside the walk
  // ("cacheComparisonQueue"). Its operations schedule checksum runs and
  // insertions: it goes before the queues above.
  std::unique_ptr<OperationQueue> cacheComparisonQueue_;
};

}  // namespace tarsel
