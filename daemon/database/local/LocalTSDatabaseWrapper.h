#pragma once
// LocalTSDatabaseWrapper: the way into one local file database ("LDB"): a
// keyed SQLite copy of what a backup drive holds (or of an account's server
// list), kept in one LDB folder:
//   <user>.mvenc                    master: tables mvfolder and mvfile
//   <user>_Dedup.mvenc              older master name, moved at initialization
//   <stamp>.mvt.progress            pending-change database being written
//   <stamp>.mvt.wifi_<n>.progress   the same for a Wi-Fi small-file batch
//   <stamp>.mvt                     pending database complete, waiting for merge
// Pending databases hold FILE_TABLE_TEMP records of 13 values: FILEPATH,
// FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, OPERATION_TYPE,
// BKSET_LMD, SYNC_DATE, VERSION, FOLDER_ID, MPC, ENC_NAME.
//
// A short-lived object: the caller makes one, sets its flags, initializes it
// on a folder, works with it on one thread and drops it (which closes any
// handle it still holds). No locks: one thread at a time.
//
// Every database here is opened keyed (DatabaseHandle::open). Drives are
// user-controlled: the LDB folder must not be a symbolic link, files are made
// without following links, folders are 0755 and files 0644.
//
// The merge (LocalTSDatabaseWrapperMerge.cpp) folds one pending database into
// the master; the queries (LocalTSDatabaseWrapperQueries.cpp) answer browse,
// search, restore, size and rename requests through the delegate.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/local/LocalFileDatabaseServices.h"
#include "daemon/database/local/listing/LocalQueryDelegate.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/values/Value.h"

namespace tarsel {

class LocalFileTables;

class LocalTSDatabaseWrapper {
 public:
  // A pending record: positional values (NULL allowed) in FILE_TABLE_TEMP
  // order, with or without OPERATION_TYPE as each operation says.
  using Record = SqlArguments;

  static constexpr const char* kPendingTable = "FILE_TABLE_TEMP";
  // The folder inserts, file statements and deletions of a merge are paced at
  // kPace for every kPaceEvery of them, on the services' clock. The pauses are
  // taken between committed slices of kSliceStatements statements (and after
  // the last one), so no lock is held while the merge pauses and a slice's
  // commit is paid once per slice, not once per pause.
  static constexpr int kPaceEvery = 50;
  static constexpr std::chrono::milliseconds kPace{100};
  static constexpr int kSliceStatements = 5000;
  // A master in the write-ahead log (its mode wherever the file system
  // allows one) takes a merge's slices without waiting for the disk: the
  // commits only append to the log (synchronous NORMAL: each commit stays
  // atomic and the database consistent after a crash), a checkpoint copies
  // the log into the database every kMergeCheckpointPages pages, and the
  // merge's end makes the log durable (a full checkpoint, or a sync of the log
  // file when readers keep the checkpoint from finishing) before it reports
  // success, so the caller removes the pending file only then. A crash before
  // that loses at most slices that the pending file still holds: its next run
  // applies them again. A master in a rollback journal (FAT, the Wi-Fi
  // device) syncs every commit, as the direct write always does.
  static constexpr int kMergeCheckpointPages = 10000;

  explicit LocalTSDatabaseWrapper(LocalFileDatabaseServices services);
  ~LocalTSDatabaseWrapper();
  LocalTSDatabaseWrapper(const LocalTSDatabaseWrapper&) = delete;
  LocalTSDatabaseWrapper& operator=(const LocalTSDatabaseWrapper&) = delete;

  // Not owned; must outlive the queries that answer it.
  void setDelegate(LocalQueryDelegate* delegate) { delegate_ = delegate; }
  int wifvOrodovIndex() const { return wifvOrodovIndex_; }
  void setWifvOrodovIndex(int index) { wifvOrodovIndex_ = index; }
  bool isDedupServer() const { return isDedupServer_; }
  void setIsDedupServer(bool dedup) { isDedupServer_ = dedup; }
  // The current handle (nullptr when none), for callers that read a pending
  // database themselves.
  DatabaseHandle* dataBaseHandle() { return db_.get(); }
  const std::string& tempFilePath() const { return mTempFilePath_; }

  // --- store ----------------------------------------------------------------
  // listingCGI != 0: prepares the master <folder>/<user>.mvenc (tables and
  // root row when new) and leaves a closed handle on it. listingCGI == 0:
  // creates a new pending database, opened, with its transaction begun.
  // False (nothing made) for a de-duplicating local-drive folder that is not
  // .../LDBNEW/<id>/, a folder that is a link or cannot be made, or a
  // database that cannot be opened or created.
  bool initializeDatabaseAtPath(const std::string& folder, const std::string& mainDBName, int listingCGI);
  // Opens <folder>/<file> keyed (the current pending database when `file` is
  // nullopt) on a new handle; on failure traces and keeps no handle.
  bool openDatabaseAtPath(const std::string& folder, const std::optional<std::string>& file);
  // Record writers: the pending database only (listingCGI 0); false for a
  // record of the wrong length or a refused insert (`error` gets the message).
  bool insertRecord(const Record& record, bool shouldEncrypt, int listingCGI, std::string* error = nullptr);
  bool deleteRecord(const std::string& path, bool shouldEncrypt, int listingCGI, std::string* error = nullptr);
  bool updateRecord(const Record& record, bool shouldEncrypt, int listingCGI, std::string* error = nullptr);
  bool renameRecord(const Record& record, bool shouldEncrypt, int listingCGI, std::string* error = nullptr);
  // The one INSERT of 13 values into FILE_TABLE_TEMP.
  bool insertValues(const Record& values, const std::string& table, std::string* error = nullptr);
  void beginTransaction();
  void commitTransaction();
  // Closes the handle and keeps it, so that a later keyed open works.
  void closeDatabase();
  // Ends the pending database: closes and releases the handle and, for an
  // account without de-duplication, renames it to its name without ".progress".
  void unInitializeDatabase();
  void renameMvtProgressToMvt();
  // Releases the handle, then deletes the file (and its journal companions).
  void removeDataBaseAtPath(const std::string& path);
  std::optional<std::string> lastErrorMessage() const;
  bool isGoodConnection();

  // The scramble of pending paths: each UTF-16 unit but ' / \ raised (or
  // lowered) by 63, modulo 65536.
  static std::string encryptPath(const std::string& path);
  static std::string decryptPath(const std::string& path);

  // --- merge (LocalTSDatabaseWrapperMerge.cpp) -------------------------------
  // Folds the open pending database into <masterFolder><user>.mvenc (the
  // folder path ends with "/"). False when the folder is missing, the master
  // cannot be opened (`error` gets why) or a busy, locked or cannot-open answer
  // stopped the merge (what was done is committed; the pending file is kept).
  bool updateMasterDatabase(const std::string& masterFolder, const std::string& mainDBName,
                            std::string* error = nullptr);
  bool updateMasterDatabaseWorker(const std::string& masterFolder, const std::string& mainDBName,
                                  std::string* error = nullptr);
  // Opens the pending file, merges it, releases the handle. True when merged.
  bool mergeDatabase(const std::string& pendingPath, const std::string& masterFolder, const std::string& mainDBName,
                     std::string* error = nullptr);
  // Every ".mvt" file in the folder and below it, merged and then deleted;
  // a file whose merge did not complete stays for the next run. True when at
  // least one was found.
  bool cleanupDatabaseAtPath(const std::string& folder, const std::string& mainDBName, std::string* error = nullptr);
  // The direct write: records applied to the master without a pending
  // database. "Insert": 12-value records (13 with the checksum at index 1 for
  // a de-duplicating account); "Delete": one path per record.
  bool updateMasterDatabaseTable(const std::string& masterFolder, const std::string& mainDBName,
                                 const std::vector<Record>& records, const std::string& operationType,
                                 std::string* error = nullptr);
  void insertRecordIntoMainDB(const std::vector<Record>& records, const std::string& masterFolder,
                              const std::string& userName, const std::string& operationType);
  // Compacts /<accountFolder>/<name>.mvenc under the root folder.
  bool vacuum(const std::string& accountFolder, const std::string& rootFolder, const std::string& mainDBName,
              std::string* error = nullptr);

  // --- queries (LocalTSDatabaseWrapperQueries.cpp) ---------------------------
  // Paths are relative to the database root unless said otherwise.
  void fetchChildrenForPath(const std::string& path);
  void searchForKeyInsidePath(const Value& request);
  void searchEncryptedNameForPaths(const Value& request);
  void searchEncryptedNameForPath(const std::string& path);
  void searchEncryptedNameInsidePaths(const std::vector<std::string>& folders);
  void searchEncryptedNameInsidePath(const std::string& folderWithLeadingSlash);
  void searchEncryptedNameInsidePathForFolderVersion(const Value& request);
  void getProperties(const Value& request);
  void renameFile(const Value& request);
  void renameFolder(const Value& request);
  // Paths with their leading slash.
  std::optional<std::vector<std::string>> getAllFilesInside(const std::string& folder);
  bool doesFileExistOnPortable(const std::string& filePath);
  std::optional<std::string> searchTimeMachineFolderForPath(const std::string& folder);
  // SUM(FILE_SIZE) of <masterFolder><name>.mvenc (hidden rows included).
  double usedQuotaForUser(const std::string& masterFolder, const std::string& mainDBName,
                          std::string* error = nullptr);
  // Pass-throughs for our own statements (values bound, never spliced).
  double doubleForQuery(const std::string& sql, const SqlArguments& args = {});
  int intForQuery(const std::string& sql, const SqlArguments& args = {});
  bool performUpdate(const std::string& sql, const SqlArguments& args = {});

  // Re-index: rows rebuilt from a walk of a drive, in one transaction.
  bool initializeReIndex();
  void addFolderToDatabase(const Value& folder);
  void addFilesToDatabase(const Value& files, const std::string& parent);
  void concludeReIndex();

 private:
  bool initializeMaster(const std::string& base, const std::string& folder, const std::string& user, bool dedup);
  bool createPending(const std::string& base);
  bool writePending(Record values, bool shouldEncrypt, int listingCGI, std::string* error);
  void releaseHandle();
  bool dedupForFolder(const std::string& folder, const std::string& user) const;
  // How a master's commits reach the disk: each one synced (the direct write,
  // whose records exist nowhere else), or as a merge's (kMergeCheckpointPages).
  enum class MasterCommits { Synced, Merge };
  // A new keyed handle on <masterFolder><user>.mvenc with a transaction
  // begun; nullptr (traced, `error` set) when it cannot be opened.
  std::unique_ptr<DatabaseHandle> openMasterFor(const std::string& masterFolder, const std::string& user,
                                                std::string* error, MasterCommits commits);
  // The wrapper's own handle opened keyed (queries); false when it cannot be.
  bool openForQuery();
  void answer(const Value& output);

  LocalFileDatabaseServices services_;
  std::unique_ptr<DatabaseHandle> db_;
  LocalQueryDelegate* delegate_ = nullptr;
  std::string mTempFilePath_;
  int wifvOrodovIndex_ = -1;
  bool isDedupServer_ = false;
};

}  // namespace tarsel
