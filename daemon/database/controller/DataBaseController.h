#pragma once
// DataBaseController: the backup database of one cloud user and one profile
// (the profile is the local account whose backup set this is). It owns four
// SQLite files in the profile's database folder (DatabaseLocations):
//   main "<user>.mv"             every file and folder of the backup set;
//   cleanup "<user>_ac.mv"       the same tables; mvfile_cleanup lives here;
//   cache "<user>_previous.mv"   a copy of the main one (de-duplicating accounts);
//   journal "cdptemp_<user>.mv"  changes seen by continuous protection.
//
// Threads: any thread may call any member. All main- and cache-database work
// that is queued runs on `backgroundQueue`, cleanup work on
// `cleanupBackgroundQueue` (one operation at a time each), and every database
// file is reached through one DatabaseQueue, so there is one writer per file.
// Members run their work in one of four ways:
//   polled operation      queued; the caller waits for it to finish or be
//                         cancelled (on a condition, 2 s at most per wait);
//                         true when it ran;
//   queued block w/ wait  queued; skipped under the stop flag; the caller
//                         waits and gets the result or the failure result;
//   direct block          on the caller's thread through the database queue;
//   queued block w/o wait queued; the caller returns at once.
// No member may be called from inside work of the same controller (a waiting
// member called from its own background queue returns its failure result).
//
// Failures are never raised: results are false, 0 or empty, and the reason
// goes to the de-duplication trace.
//
// Created only through DataBaseControllerRegistry (one per user and profile)
// and kept for the life of the daemon.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/database/AccountDatabaseRemovalService.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/database/DatabaseLocations.h"
#include "daemon/database/DatabaseWorkQueue.h"
#include "daemon/database/backup/BackupRecords.h"
#include "daemon/database/backup/ChangeJournalRecords.h"
#include "daemon/database/backup/ChecksumRecords.h"
#include "daemon/database/backup/CleanupRecords.h"
#include "daemon/database/controller/DataBaseControllerBatches.h"
#include "daemon/database/controller/DataBaseControllerCache.h"
#include "daemon/database/controller/DataBaseControllerChecksums.h"
#include "daemon/database/controller/DataBaseControllerCleanup.h"
#include "daemon/database/controller/DataBaseControllerFiles.h"
#include "daemon/database/controller/DataBaseControllerJournal.h"
#include "daemon/database/controller/DataBaseControllerRebuild.h"
#include "daemon/database/dedup/DedupBatchRecords.h"
#include "daemon/database/sqlite/DatabaseQueue.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class BackupDatabase;
class BackupRecordWriter;
struct BackupRecordWriterContext;
class ChecksumRecordWriter;

// The seams a controller works through; all must outlive it.
struct DataBaseControllerServices {
  DataBaseControllerServices(DatabaseAccountInfo& accountInfo, const Accounts& accounts,
                             Clock& clock, DatabaseLocations::KeyLookup keyLookup = {});
  DatabaseAccountInfo& accountInfo;
  const Accounts& accounts;
  Clock& clock;
  DatabaseLocations::KeyLookup keyLookup;  // MVLocalizedString unless given
  // The machine's mounts, the cleanups' test of a backup-set root (the
  // program's table); none: no root can be judged, so the cleanups judge
  // nothing deleted. setMountTable() replaces it.
  std::shared_ptr<const MountTable> mounts;
};

class DataBaseController {
 public:
  // The longest single wait of a caller waiting for queued work.
  static constexpr std::chrono::seconds kLongestWait{2};

  // Copies both names; opens nothing.
  DataBaseController(std::string userName, std::string profileName, DataBaseControllerServices services);
  // Cancels queued work, waits for running work, closes the cleanup, journal,
  // cache and main databases in that order.
  ~DataBaseController();
  DataBaseController(const DataBaseController&) = delete;
  DataBaseController& operator=(const DataBaseController&) = delete;

  // --- files, schema, rotation ----------------------------------------------------
  // Creates the folder and files and the schema. `isNew`: a de-duplicating
  // account (types 1 and 2). False only when the folder cannot be made.
  bool initializeMainDataBase(bool isNew);
  // Makes sure this computer's root folder row exists in the main and the
  // cleanup database; returns when both are done.
  void addRootToVexloUserFolderforProfileName(const std::string& profile, const std::string& backupType);
  // Empties the file table by renaming it to the first free "mvfile_old<n>"
  // and creating a new one; returns when done.
  bool deleteAllRecordsforProfileName(const std::string& profile, const std::string& backupType);
  // Queues the drop of every rotated file table; returns at once.
  void deleteOldTables();

  // --- access discipline -------------------------------------------------------------
  void cancelOperationQueue(const std::string& profile, const std::string& backupType);
  void setShouldStopDBOperation(bool stop) { shouldStopDBOperation_.store(stop); }
  void setShouldStopCleanupDBOperation(bool stop) { shouldStopCleanupDBOperation_.store(stop); }
  bool shouldStopDBOperation() const { return shouldStopDBOperation_.load(); }
  bool shouldStopCleanupDBOperation() const { return shouldStopCleanupDBOperation_.load(); }

  // --- file records -----------------------------------------------------------------
  bool addFilestoDBWithFilePathDetails(const std::vector<EnumeratedRecord>& records, const std::string& profile,
                                       const std::string& backupType);
  bool deleteRecordswithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                  const std::string& backupType);
  bool deleteMissingFilePathsBeforeBackup(const std::vector<std::string>& paths, const std::string& profile,
                                          const std::string& backupType);
  std::vector<MissingPathStatus> getSyncStatusForMissingFilePaths(const std::vector<std::string>& paths,
                                                                  const std::string& profile,
                                                                  const std::string& backupType);
  // status true: to be backed up (1); false: backed up (0), and the paths go
  // into the cleanup table.
  bool updateStatusinDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                    const std::string& backupType, bool status);
  bool updateCDPStatusinDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                       const std::string& backupType, bool status);
  bool setConsideredForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                 const std::string& backupType);
  // Queued; the result does not report the outcome.
  bool updateExcludeStateinDBForFilePaths(const std::map<std::string, int>& changes, const std::string& profile,
                                          const std::string& backupType);
  std::map<std::string, int> fetchFilesFromDBwithOffSetForExclude(std::int64_t offset, const std::string& profile,
                                                                  const std::string& backupType);
  std::uint64_t getExcludedFileCountForProfile(const std::string& profile, const std::string& backupType);
  BackedUpFilesPage fetchFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                               const std::string& backupType);
  EnumeratedFilesPage fetchEnumeratedFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                                           const std::string& backupType);
  std::int32_t getChecksumTotalFileCountForProfile(const std::string& profile, const std::string& backupType);
  std::string getDetailsOfFilesForDedupUser(const std::string& profile, const std::string& backupType);
  std::string getDetailsOfFiles(const std::string& profile, const std::string& backupType);
  std::optional<FileCountAndSize> getFileCountAfterUpdate(const std::string& profile, const std::string& backupType);
  bool deleteAllRecordsFromDBWithProfileName(const std::string& profile, DatabaseHandle& db,
                                             const std::string& backupType);
  // Queued; renames a file inside its folder. The result does not report the outcome.
  bool renameFilePathInDBWithPath(const std::string& oldPath, const std::string& newPath, const std::string& profile,
                                  const std::string& backupType);
  // Direct block on the cleanup database: the files put on the server.
  void updateCleanupTableWithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                       const std::string& backupType);

  // --- cache, multi-computer and recreated databases ------------------------------
  void copyMainDBToCacheDB();
  void removeCacheDB();
  bool isCacheDBExists() const;
  bool updateStatusinCacheDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                         const std::string& backupType, bool status);
  bool resetBackupStatusForAllFilesInCacheDBMvfileForProfile(const std::string& profile,
                                                             const std::string& backupType);
  // Folder names with their closing "/" ("/a/b/").
  bool updateBackupStatusInCacheDBMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                       const std::string& profile, const std::string& backupType);
  bool setBackupStatusForFilePathsForCacheDB(const std::vector<std::int64_t>& dirIds, const std::string& profile,
                                             const std::string& backupType);
  bool insertRecordsToProductionMainDataBaseWithFilePathDetails(const std::vector<EnumeratedRecord>& records,
                                                                const std::string& profile, DatabaseHandle& db,
                                                                const std::string& backupType,
                                                                const std::string& mpcName);
  bool stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(bool newBucketOrAdoption,
                                                                                  bool shouldSkipDBRemovable);
  void recreateMainDB();
  void recreateCleanupDB();
  void recreateTempCDPDB();

  // --- counts and file lists ---------------------------------------------------------
  std::int32_t getTotalFileCountForProfile(const std::string& profile, const std::string& backupType);
  std::int32_t getEmptyChecksumTotalFileCountForDedupUserForProfile(const std::string& profile,
                                                                    const std::string& backupType);
  std::int32_t getEmptyChecksumTotalFileCountForProfile(const std::string& profile, const std::string& backupType);
  std::int32_t getTotalFileCountNotConsideredForProfile(const std::string& profile, const std::string& backupType);
  std::int32_t getSyncCountForProfile(const std::string& profile, const std::string& backupType);
  // Empty (nullopt) when the query failed.
  std::optional<FileCountAndSize> getFileCountAndFileSizeForProfile(const std::string& profile,
                                                                    const std::string& backupType);
  std::optional<FileCountAndSize> getFileCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                            const std::string& backupType);
  std::optional<FileCountAndSize> getSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                    const std::string& backupType);
  std::optional<FileCountAndSize> getNonSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                       const std::string& backupType);
  std::optional<FileCountAndSize> getSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                            const std::string& backupType);
  std::optional<FileCountAndSize> getNonSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                               const std::string& backupType);
  std::optional<FileCountAndSize> getSyncCountAndFileSizeFromSyncModuleForProfile(const std::string& profile,
                                                                                  const std::string& backupType);
  std::vector<FilePathAndSize> getSyncFileDetailsForProfile(const std::string& profile,
                                                            const std::string& backupType);
  std::vector<std::string> fetchFilesfailedToBackupForProfile(const std::string& profile);
  std::vector<std::string> fetchFilesfailedForConsideredFileForProfile(const std::string& profile);
  std::vector<FilePathAndSize> fetchFilesForDedupUserFromDBwithOffSet(std::int64_t offset, const std::string& profile,
                                                                      const std::string& backupType);

  // --- members ------------------------------------------------------------------------
  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }
  std::string dbPath() const;
  std::string cdpDbPath() const;
  std::string cleanupDBPath() const;
  std::string dbPath_Prev() const;
  std::shared_ptr<DatabaseQueue> databaseq() const;
  std::shared_ptr<DatabaseQueue> cdpDatabaseQ() const;
  std::shared_ptr<DatabaseQueue> cleanupDatabaseQ() const;
  std::shared_ptr<DatabaseQueue> databaseq_prev() const;
  std::int32_t oldtableCount() const { return oldtableCount_.load(); }
  std::map<std::string, std::vector<std::string>> toDeleteProfileBackupSetType() const;
  DatabaseWorkQueue& backgroundQueue() { return *backgroundQueue_; }
  DatabaseWorkQueue& cleanupBackgroundQueue() { return *cleanupBackgroundQueue_; }

 private:
  struct SchemaLines;
  enum class SchemaKind { Main, Cleanup, RecreateMain, RecreateCleanup };

  int accountType() const;
  BackupRecordWriterContext writerContext(const std::string& profile, const std::atomic<bool>& stop) const;
  void pace() const;
  bool pendingRotation(const std::string& profile, const std::string& backupType) const;
  void runSchemaBlock(DatabaseQueue& queue, bool newStyle, bool checksumTable, SchemaKind kind);
  std::shared_ptr<DatabaseQueue> openQueue(const std::string& path);
  void setMainQueue(std::shared_ptr<DatabaseQueue> q);
  std::shared_ptr<DatabaseQueue> takeQueue(std::shared_ptr<DatabaseQueue> DataBaseController::*member);
  bool ensureFolder(bool newStyle, std::string* folderOut);
  // The name to open a file of a checked database folder by: the same file
  // through the folder's kept descriptor, so a link put in the folder's place
  // after the check leads nowhere. Other paths come back unchanged.
  std::string openingPath(const std::string& path) const;

  // The four ways of running work.
  bool polled(DatabaseWorkQueue& queue, std::function<std::optional<bool>()> worker);
  template <typename R>
  R queuedWithWait(DatabaseWorkQueue& queue, const std::atomic<bool>& stop, R failure,
                   std::function<std::optional<R>()> work);
  void queuedWithoutWait(DatabaseWorkQueue& queue, const std::atomic<bool>& stop, std::function<void()> work);
  template <typename R>
  R directRead(R failure, const std::function<R(BackupDatabase&)>& read);

  const std::string userName_;
  const std::string profileName_;
  DataBaseControllerServices services_;
  DatabaseLocations locations_;

  // The checked database folders (path, descriptor), newest last. Each stays
  // open while the controller lives: the names of open databases and their
  // journals go through it. Declared before the queues, so closed after them.
  mutable std::mutex folderMu_;  // guards folderFds_
  std::vector<std::pair<std::string, UniqueFd>> folderFds_;

  mutable std::mutex stateMu_;  // guards the paths and database queues below
  std::string dbPath_;
  std::string cdpDbPath_;
  std::string cleanupDBPath_;
  std::string dbPath_Prev_;
  std::shared_ptr<DatabaseQueue> databaseq_;
  std::shared_ptr<DatabaseQueue> cdpDatabaseQ_;
  std::shared_ptr<DatabaseQueue> cleanupDatabaseQ_;
  std::shared_ptr<DatabaseQueue> databaseq_prev_;

  mutable std::mutex rotationMu_;  // guards toDeleteProfileBackupSetType_
  std::map<std::string, std::vector<std::string>> toDeleteProfileBackupSetType_;

  std::atomic<std::int32_t> oldtableCount_{0};
  std::atomic<bool> shouldStopDBOperation_{false};
  std::atomic<bool> shouldStopCleanupDBOperation_{false};

  // The areas of the controller, each a class of its own working on the
  // state above through its reference to the controller; the public members
  // of each are forwarded by the controller.
  friend class DataBaseControllerFiles;
  friend class DataBaseControllerCache;
  friend class DataBaseControllerBatches;
  friend class DataBaseControllerChecksums;
  friend class DataBaseControllerCleanup;
  friend class DataBaseControllerJournal;
  friend class DataBaseControllerRebuild;
  DataBaseControllerFiles files_{*this};
  DataBaseControllerCache cache_{*this};
  DataBaseControllerBatches batches_{*this};
  DataBaseControllerChecksums checksums_{*this};
  DataBaseControllerCleanup cleanup_{*this};
  DataBaseControllerJournal journal_{*this};
  DataBaseControllerRebuild rebuild_{*this};

  // Last members: destroyed first, so no queued work outlives the state above.
  std::unique_ptr<DatabaseWorkQueue> backgroundQueue_;
  std::unique_ptr<DatabaseWorkQueue> cleanupBackgroundQueue_;

  // ---- batches and cleanup ----
  // De-duplication and link batches (main database) and the cleanup table,
  // its list files and the periodic selection (cleanup database). Checksums,
  // seek ids and names are always bound (lists through a temporary table of
  // the connection); folder subtrees are byte ranges, never LIKE patterns.
 public:
  // Offsets and row ids are the caller's; each batch reads in row-id order
  // above the offset, so passing "ROW_ID" back as the next offset reads every
  // row exactly once.
  SyncCheckBatch fetchConsideredFilesFromDBwithOffSetForDedup(std::uint64_t offset, const std::string& profile,
                                                              const std::string& backupType, bool isNonSync);
  bool updateMasterDB(const std::string& profile, const std::string& backupType,
                      const std::vector<std::uint64_t>& rowIds);
  MasterBatch fetchRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                       const std::string& backupType, int opType, int opStartType, bool isNonSync);
  PendingBatch fetchPendingRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                               const std::string& backupType, int opType, int opStartType);
  PendingBatch fetchMissedRecordsFromMasterDB(std::uint64_t offset, std::uint64_t maxRowId,
                                              const std::string& profile, const std::string& backupType, int opType,
                                              int opStartType);
  static bool containsLinkUnSupportedChars(const std::string& path);
  ChecksumTableMatch fetchMatchingFilesInChecksumTableForChecksums(const std::vector<std::string>& checksums,
                                                                   std::uint64_t offset, const std::string& profile,
                                                                   const std::string& backupType);
  std::vector<std::string> fetchMatchedCheckSums(const std::vector<std::string>& checksums, std::uint64_t offset,
                                                 const std::string& profile, const std::string& backupType);
  ChecksumTableMatch fetchMatchingBackedUpFilesInChecksumTableForChecksums(const std::vector<std::string>& checksums,
                                                                           std::uint64_t offset,
                                                                           const std::string& profile,
                                                                           const std::string& backupType);
  bool updateLinkConsideredForSeekIds(const std::vector<std::string>& fullPathSeekIds, int value);
  bool insertChangedChecksumIntoChekcksumTable(const PostBackupRecord& record);
  bool updateBackupDetailsIntoChekcksumTable(const std::vector<PostBackupRecord>& records);
  bool updateBackupDetailsInChekcksumTable(const PostBackupRecord& record);
  bool deleteAllHashValuesFromMvChecksumTable();
  bool resetLinkConsideredForNonBackedUpFiles();
  std::map<std::string, MasterRecord> fetchSecondMatchinFileFromMainDBWithChecksums(
      const std::vector<std::string>& checksums, const std::vector<std::string>& fullPathSeekIds,
      const std::string& profile, const std::string& backupType, int opStartType);
  LinkChecksumBatch fetchMissedLinkRecordsInPreviousBatch(std::uint64_t offset, std::uint64_t maxRowId,
                                                          const std::string& profile, const std::string& backupType,
                                                          int opType, int opStartType);
  LinkChecksumBatch fetchRemainingLinkRecods(std::uint64_t offset, const std::string& profile,
                                             const std::string& backupType, int opType, int opStartType);
  std::vector<MasterRecord> fetchAllFilesForChecksums(const std::vector<std::string>& checksums,
                                                      const std::string& profile, const std::string& backupType);
  std::vector<MasterRecord> fetchAllFilesForChecksums(const std::vector<std::string>& checksums,
                                                      std::uint64_t offset, std::uint64_t maxRowId,
                                                      const std::string& profile, const std::string& backupType,
                                                      int opStartType);
  bool updateMasterDBBackupStatusForFailedBackup(const std::string& profile, const std::string& backupType,
                                                 const std::vector<std::string>& checksums,
                                                 const std::vector<std::string>& fullPathSeekIds);
  HashValuePage fetchHashValuesFromMvCheckSumTable(std::uint64_t offset);
  SingleRecords fetchSingleRecordsMatchingFor(const std::vector<std::string>& checksums, const std::string& profile,
                                              const std::string& backupType);
  // The local copy of the account's server file list ("<LDB_NEW_DEDUP>/<user>_account.mv").
  std::string accountServerDatabasePath() const;

  // Cleanup table and lists. `addEntriesToCleanupTableWithFilePaths` runs
  // inside the caller's transaction on the cleanup database.
  bool addEntriesToCleanupTableWithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                             DatabaseHandle& db, const std::string& backupType);
  void updateCleanupTableForSyncFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                          const std::string& backupType);
  bool updateCleanupTableForProfile(const std::string& profile, const std::string& backupType);
  void removeDeletedFilesFromMvfile_cleanup(const std::vector<std::string>& paths, const std::string& profile,
                                            const std::string& backupType);
  void removeDeletedFilesFromProductionMvfile_cleanup(const std::vector<std::string>& paths,
                                                      const std::string& profile, const std::string& backupType,
                                                      const std::string& mpcName);
  // Writes the three cleanup list files for the backup set; false when the
  // last write of the full list failed or the work did not run.
  bool fetchAndWriteFilesForCleanupForProfile(const std::string& profile, const std::string& backupType,
                                              const std::vector<std::string>& backupSet);
  bool fetchAndWriteFilesForProductionCleanupForProfile(const std::string& profile, const std::string& backupType,
                                                        const std::vector<std::string>& backupSet);
  bool writeToCleanupFile(const std::vector<std::string>& paths);
  void writeToDeletedCleanupFile(const std::vector<std::string>& paths);
  // The server path of a file that no longer exists here, else nullopt.
  std::optional<std::string> getFileToDelete(const std::string& path, const std::optional<std::string>& mpcName);
  void getThumbnailFilesIfSupported(const std::string& serverPath);
  std::optional<std::string> fetchDiridProductionUserForParentFolderName(const std::string& folderPath,
                                                                         const std::string& mpcName,
                                                                         DatabaseHandle& db);
  void insertFolderNameInProductionDBWithName(const std::string& folderPath, const std::string& mpcName,
                                              DatabaseHandle& db);
  // The three list files and the two restore-delete lists of this profile.
  std::string cleanupListPath(const char* key) const;

  // Periodic and multi-computer cleanup selection.
  std::vector<PeriodicCleanupRecord> fetchFilesForPeriodicCleanupFromDBWithBackupset(
      const std::vector<std::string>& backupSet, const std::string& profile, const std::string& backupType,
      const std::string& backupTimeStamp);
  // The same records handed to `visit` one at a time while the cleanup
  // database is read (a million rows are never held). `visit` runs on the
  // cleanup database's queue and must not call this controller.
  void forEachFileForPeriodicCleanup(const std::vector<std::string>& backupSet, const std::string& profile,
                                     const std::string& backupType, const std::string& backupTimeStamp,
                                     const std::function<void(PeriodicCleanupRecord&&)>& visit);
  void updateSyncDateInMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items, const std::string& profile,
                                              const std::string& backupType);
  void updateSyncDateInProductionMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items,
                                                        const std::string& profile, const std::string& backupType);
  std::int64_t fetchTotalFileCountFromMvfiles_cleanupforProfile(const std::string& profile,
                                                                const std::string& backupType);
  bool insertRecordsToProductionCleanupTableWithFilePathDetails(const std::vector<std::string>& paths,
                                                                const std::string& profile,
                                                                const std::string& backupType);

  // Rebuild of the cleanup database from the server's list: the rows go into
  // a file of their own ("<user>_ac_rebuild.mv") and that file takes the
  // cleanup database's place only when the rebuild succeeded; the old file
  // is then kept under the first free "_old" name. On failure the old
  // database stays in use, untouched.
  bool beginCleanupDBRebuild();
  void addRebuildEntries(const std::vector<std::string>& paths, const std::string& profile);
  bool commitCleanupDBRebuild();
  void abortCleanupDBRebuild();
  std::string cleanupRebuildPath() const;
  // The first free "<name>_old<ext>", "<name>_old_1<ext>", ... beside `path`.
  static std::string firstFreeOldName(const std::string& path,
                                      const std::function<std::string(const std::string&)>& opening = {});

  // Services of the cleanup work. The mount table tells whether a backup-set
  // root is mounted (the services' unless set); the removal service asks the
  // account's server file list to forget deleted files; none is set by
  // default.
  void setMountTable(std::shared_ptr<const MountTable> mounts);
  void setAccountDatabaseRemoval(std::shared_ptr<AccountDatabaseRemovalService> removal);
  // True when a backup-set path can be judged: the volume that holds it is
  // mounted, readable and writable. A path missing on such a volume counts
  // (it was deleted, so its rows are cleanup candidates).
  bool isBackupSetRootAvailable(const std::string& path) const;

 private:
  template <typename R>
  R directReadOn(const std::shared_ptr<DatabaseQueue>& q, R failure, const std::function<R(DatabaseHandle&)>& read);

  std::mutex rebuildMu_;  // guards rebuildQueue_
  std::shared_ptr<DatabaseQueue> rebuildQueue_;
  mutable std::mutex cleanupServicesMu_;  // guards the two services below
  std::shared_ptr<const MountTable> mountTable_;  // none: no backup-set root is available
  std::shared_ptr<AccountDatabaseRemovalService> accountDatabaseRemoval_;
  // ======================================================================================
  // Change journal, bulk checksum writes and checksum fetches
  // (DataBaseControllerJournal.cpp, DataBaseControllerChecksums.cpp).
  // ======================================================================================
 public:
  // --- change journal of continuous protection --------------------------------------
  // Journal operations do nothing (false / empty) when the profile has no journal
  // database (accounts of type 0 and 3).
  // Journals the events in order in one transaction of the journal database; a
  // raised stop flag drops the rest. The outcome of the last write.
  bool updateCDPChangesDuringBackupWithDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                               const std::string& backupType);
  bool updateCDPChangesDuringBackupWithDetails(const ChangeEvent& event, const std::string& profile, DatabaseHandle& db,
                                               const std::string& backupType);
  std::vector<JournalRecord> fetchCdp_tempDataForUpdateType(int updateType, const std::string& profile,
                                                            const std::string& backupType);
  // Queued; returns at once. Merges the batch of one update type into the file
  // rows, then removes from the journal the rows of that batch (rows journalled
  // again after the batch was read stay).
  void mergeCdpChangesIntoDbWithUpdateType(int updateType, const std::vector<ChangeEvent>& events,
                                           const std::string& profile, const std::string& backupType);
  // Queued; returns at once. Each entry merged as its own type; types outside 0..4 skipped.
  void mergeCdpChangesIntoMainDbForFileDetails(const std::vector<MixedChange>& changes, const std::string& profile,
                                               const std::string& backupType);
  // The de-duplicating merges; queued, the caller waits. Outcome of the last statement.
  bool mergeDedupCDPRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                                  const std::string& backupType);
  bool mergeDedupCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                        const std::string& profile, const std::string& backupType);
  bool mergeDedupCDPDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                                const std::string& backupType);
  // The standard merges on a handle of the main database (inside the caller's transaction).
  bool mergeCdpCreationChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                             DatabaseHandle& db, const std::string& backupType);
  bool mergeCdpRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                             DatabaseHandle& db, const std::string& backupType);
  bool mergeCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                                   DatabaseHandle& db, const std::string& backupType);
  bool mergeCdpContentModifiedChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                    const std::string& profile, DatabaseHandle& db,
                                                    const std::string& backupType);
  bool mergeCdpDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                           DatabaseHandle& db, const std::string& backupType);
  // Every journal row of the type, on the journal database.
  bool removeCdpTempRecordsForUpdateType(int updateType, const std::string& profile, const std::string& backupType);
  // Drops and re-creates the journal table. Runs on the background queue after
  // the merges queued before it (the caller waits), so it never takes rows a
  // queued merge has still to remove.
  bool removeCdpAllTempRecordsForProfileName(const std::string& profile, const std::string& backupType);
  bool checkIfFileExistsByName(const std::string& filePath, const std::string& profile, const std::string& backupType);
  bool checkIfFileExists(const ChecksumRecord& record, const std::string& profile, const std::string& backupType);
  bool checkIfFileWithSameDataExists(const ChecksumRecord& record, const std::string& profile,
                                     const std::string& backupType);
  bool checkCDPChangesAvailablity(const std::string& profile, const std::string& backupType);
  bool resetCDPConsideredState(const std::string& profile, const std::string& backupType);
  // Up to 5000 files in and below the folder, from `offset` (in row-id order):
  // absolute path -> EXCLUDED.
  std::map<std::string, int> fetchFilesFromDBForCDPExclude(std::int64_t offset, const std::string& profile,
                                                           const std::string& backupType,
                                                           const std::string& folderName);

  // --- bulk checksum writes and same-file search --------------------------------------
  std::string getBackupsetStringWithBackupType(const std::string& backupType, const std::string& profile) const;
  // DIRID of the folder as text; nullopt when it has no row.
  std::optional<std::string> fetchDiridForParentFolderName(const std::string& folderPath, DatabaseHandle& db);
  void insertFolderNameInDBWithName(const std::string& folderPath, DatabaseHandle& db);
  // Polled: true once the write ran, false when it was cancelled. The records
  // are taken (moved in by a caller that is done with them, copied otherwise).
  bool insertChecksumConsideredAndBackupstatusInMvfile(std::vector<ChecksumRecord> records,
                                                       const std::string& profile, const std::string& backupType,
                                                       bool isCallFromNewLineHandling, bool isFromCacheDB);
  bool updateMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                    const std::string& backupType);
  bool updateSeekIDInMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                            const std::string& backupType);
  bool updateChecksumConsideredAndBackupstatusInMvfile(const std::vector<ChecksumRecord>& records,
                                                       const std::string& profile, const std::string& backupType);
  // On the cache copy: files whose name, folder, size and date are unchanged,
  // from each file's path, size and date (taken, as the records above).
  // A direct block on the cache's own connection (the caller's thread; it
  // never waits for the background queue). nullopt when it did not run (no
  // cache, the cache queue stopped or closed).
  std::optional<SameFileSearchResult> searchIfFileWithSameLMDAndSizeExists(
      std::vector<SameFileCandidate> files, const std::string& profile, const std::string& backupType);
  ConsideredFilesPage fetchConsideredFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                                           const std::string& backupType, bool isNonSync);
  // Folder paths as stored, with their closing "/" ("/a/b/").
  bool updateBackupStatusInMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                const std::string& profile, const std::string& backupType);
  bool setBackupStatusForFilePaths(const std::vector<std::int64_t>& dirIds, const std::string& profile,
                                   const std::string& backupType);
  bool resetBackupStatusForAllFilesInMvfileForProfile(const std::string& profile, const std::string& backupType);
  bool insertBackupHashValuesIntoCheckSumTable(const std::vector<std::string>& checksums);

  // --- checksum table and checksum fetches ---------------------------------------------
  ChecksumPage fetchFilesFromDBForCheckSumCalculationWithOffSet(std::uint64_t offset, const std::string& profile,
                                                                const std::string& backupType, bool backupStatus1);
  ChecksumPage fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(std::uint64_t offset,
                                                                        const std::string& profile,
                                                                        const std::string& backupType);
  ComparisonPage fetchForCacheDBQuery(std::uint64_t offset, const std::string& profile, const std::string& backupType,
                                      bool backupStatus1);
  bool updateChecksumForFileDetails(const std::vector<ChecksumRecord>& entries, const std::string& profile,
                                    const std::string& backupType);
  std::map<std::string, FileRecord> fetchSingleFileWithChecksumsInfo(const std::vector<std::string>& checksums,
                                                                     const std::string& profile,
                                                                     const std::string& backupType);
  std::map<std::string, std::vector<FileRecord>> fetchAllFilesForChecksum(const std::string& checksum,
                                                                          const std::string& profile,
                                                                          const std::string& backupType);
  std::vector<FileRecord> fetchAllFilesForMultipleChecksums(const std::vector<std::string>& checksums,
                                                            const std::string& profile, const std::string& backupType);
  std::vector<FileRecord> fetchZeroKBFilesForProfileName(const std::string& profile, const std::string& backupType);
  std::string fetchCheckSumForFileName(const std::string& filePath, const std::string& profile,
                                       const std::string& backupType);
  bool updateConsideredInMvfileBasedOnBackupStatusForProfile(const std::string& profile,
                                                             const std::string& backupType);
  bool insertChecksumInmvchecksumForProfileName(const std::string& profile, const std::string& backupType);
  // Up to 1000 checksums of the backup set not yet handed out, which are then
  // marked handed out; the caller passes 0 every time.
  std::vector<std::string> fetchCheckSumWithOffSet(std::uint64_t offset, const std::string& profile,
                                                   const std::string& backupType);
  // Queued; returns at once.
  void setConsideredInMvchecksumAsValue(bool value, const std::string& filePath, const std::string& profile,
                                        const std::string& backupType);
  void deleteRecordsFromChecksumForProfile(const std::string& profile, const std::string& backupType);
  // Polled; marks the checksums handed out (check true) or not (false).
  void setConsideredForChecksums(const std::vector<std::string>& checksums, const std::string& profile,
                                 const std::string& backupType, bool check);
  bool updateConsideredOfFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                   DatabaseHandle& db, const std::string& backupType);
  void updateConsideredForChecksums(const std::vector<std::string>& checksums, const std::string& profile,
                                    DatabaseHandle& db, const std::string& backupType, bool check);

 private:
  // Runs `work` on the queue (skipped while `stop` is raised) and waits for it;
  // false when it did not run.
  bool waitForQueuedWork(DatabaseWorkQueue& queue, const std::atomic<bool>& stop, std::function<void()> work);
  // Runs `read` on the main database on the caller's thread; false when refused.
  bool readMainDatabase(const std::function<void(DatabaseHandle&)>& read);
  // ======================================================================================
};

template <typename R>
inline R DataBaseController::directReadOn(const std::shared_ptr<DatabaseQueue>& q, R failure,
                                   const std::function<R(DatabaseHandle&)>& read) {
  if (!q) return failure;
  std::optional<R> out;
  if (!q->inDatabase([&](DatabaseHandle& h) { out = read(h); })) return failure;
  return out ? std::move(*out) : failure;
}


}  // namespace tarsel
