#pragma once
// TSDatabaseWrapper: the older plain (unkeyed) local file database of an
// account's server file list, kept in the account's LDB folder:
//   <user>.mv              master: table FILE_TABLE, one row per full path
//   <stamp>.mvt.progress   pending-change database being written (FILE_TABLE_TEMP)
//   <stamp>.mvt            pending database complete, waiting for the merge
// FILEPATH is the server's stored form (backslash separators; a folder ends
// with "\"), compared byte for byte.
//
// Pending records have 9 values: the 8 master columns (FILEPATH, FILE_LMD,
// FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE) with
// OPERATION_TYPE ("INSERT", "DELETE", "UPDATE", "RENAME") as the seventh. A
// RENAME record carries the old path in FILEPATH, the new one in FILE_LMD.
//
// Every value is bound. A folder and what lies below it is the byte range
// [<folder>\, <folder>]) of FILEPATH ("]" follows "\"), so "%", "_" and
// apostrophes in paths are plain characters.
//
// A short-lived object used on one thread at a time; dropping it closes its
// handle. Nothing here traces: failures show in the results, the `error`
// out-parameters and lastErrorMessage().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class TSDatabaseWrapper {
 public:
  using Record = SqlArguments;

  static constexpr const char* kMasterTable = "FILE_TABLE";
  static constexpr const char* kPendingTable = "FILE_TABLE_TEMP";

  explicit TSDatabaseWrapper(Clock& clock);
  ~TSDatabaseWrapper();
  TSDatabaseWrapper(const TSDatabaseWrapper&) = delete;
  TSDatabaseWrapper& operator=(const TSDatabaseWrapper&) = delete;

  DatabaseHandle* dataBaseHandle() { return db_.get(); }
  const std::string& tempFilePath() const { return mTempFilePath_; }

  // Makes the folder (0755, with parents). listingCGI != 0: opens
  // <folder>/<user>.mv and makes FILE_TABLE when it is missing (an existing
  // table is success). listingCGI == 0: a new pending database
  // <folder>/<stamp>.mvt.progress with FILE_TABLE_TEMP, open, no transaction.
  // The handle stays open. False (with `error` set when given) when the folder,
  // the open or the table fails.
  bool initializeDatabaseAtPath(const std::string& folder, const std::string& mainDBName, int listingCGI,
                                std::string* error = nullptr);
  // The same; on success `pendingPath` gets the new pending path.
  bool initializeDatabaseAtPathFor1000(const std::string& folder, const std::string& mainDBName, int listingCGI,
                                       std::string* error, std::string* pendingPath);
  // Opens <folder>/<file> (the current pending database when nullopt) on a
  // new handle; only an existing regular file.
  bool openDatabaseAtPath(const std::string& folder, const std::optional<std::string>& file,
                          std::string* error = nullptr);

  // FILE_TABLE: exactly 8 values; any other table: exactly 9.
  bool insertValues(const Record& values, const std::string& table, std::string* error = nullptr);
  // An 8-value record: "INSERT" goes in at index 6 for the pending table
  // (listingCGI 0); listingCGI != 0 writes FILE_TABLE directly.
  bool insertRecord(const Record& record, bool shouldEncrypt, int listingCGI, std::string* error = nullptr);
  // 9-value records.
  bool updateRecord(const Record& record, bool shouldEncrypt, int listingCGI, std::string* error = nullptr);
  bool renameRecord(const Record& record, bool shouldEncrypt, int listingCGI, std::string* error = nullptr);
  bool deleteRecord(const std::string& path, bool shouldEncrypt, int listingCGI, std::string* error = nullptr);

  void beginTransaction();
  void commitTransaction();
  void closeDatabase();
  // Closes and releases the handle; a remembered pending file takes its name
  // without ".progress" (every account).
  void unInitializeDatabase();
  std::optional<std::string> lastErrorMessage() const;
  bool isGoodConnection();

  // --- merge ----------------------------------------------------------------
  // Folds the open pending database into <masterFolder><user>.mv (the folder
  // ends with "/"): schema check (6 columns gain BKSET_LMD and SYNC_DATE,
  // default 'NA'), then INSERT, DELETE, UPDATE and RENAME records. A failed
  // statement is passed over. True when the merge was committed.
  bool updateMasterDatabaseWorker(const std::string& masterFolder, const std::string& mainDBName,
                                  std::string* error = nullptr);
  bool updateMasterDatabase(const std::string& masterFolder, const std::string& mainDBName,
                            std::string* error = nullptr) {
    return updateMasterDatabaseWorker(masterFolder, mainDBName, error);
  }
  bool mergeDatabase(const std::string& pendingPath, const std::string& masterFolder, const std::string& mainDBName,
                     std::string* error = nullptr);
  // Every ".mvt" file of the folder and below it, merged and then deleted; a
  // file whose merge was not committed stays. True when there was one.
  bool cleanupDatabaseAtPath(const std::string& folder, const std::string& mainDBName, std::string* error = nullptr);
  // Compacts <root>/<accountFolder>/<name>.mv.
  bool vacuum(const std::string& accountFolder, const std::string& rootFolder, const std::string& mainDBName,
              std::string* error = nullptr);

  // --- queries --------------------------------------------------------------
  // SUM(FILE_SIZE) of the rows below `folderPath` (stored form, without its
  // trailing "\") in <masterFolder><user>.mv; `filesCount` gets their number.
  // 0 when the database cannot be opened.
  double getFolderSize(const std::string& masterFolder, const std::string& folderPath, std::int64_t* filesCount,
                       const std::string& mainDBName, bool shouldEncrypt, std::string* error = nullptr);
  // SUM(FILE_SIZE) of every row of <masterFolder><user>.mv.
  double usedQuotaForUser(const std::string& user, const std::string& masterFolder, const std::string& mainDBName,
                          const std::optional<std::string>& rootPath, bool shouldEncrypt,
                          std::string* error = nullptr);
  // The same sum as the master would give once every pending database below
  // `masterFolder` were merged: the pending files are applied to the master
  // inside one exclusive transaction that is then rolled back, so the master
  // is neither copied nor changed. nullopt when the master cannot be opened
  // or locked (`error` says why). Releases the current handle.
  std::optional<double> usedQuotaWithPendingMerged(const std::string& masterFolder, const std::string& mainDBName,
                                                   const std::optional<std::string>& rootPath,
                                                   std::string* error = nullptr);
  // A glob search ("*" any text) over FILEPATH in path order, on the current
  // handle; the row's path, date, size text and folder flag.
  struct FoundRow {
    std::string path;
    std::string lastModified;
    std::string size;
    bool isFolder = false;
  };
  std::optional<FoundRow> findFirst(const std::string& pattern, std::string* error = nullptr);
  std::optional<FoundRow> findNext(std::string* error = nullptr);

  // Pass-throughs for the callers' own statements (values bound).
  double doubleForQuery(const std::string& sql, const SqlArguments& args = {});
  int intForQuery(const std::string& sql, const SqlArguments& args = {});
  bool performUpdate(const std::string& sql, const SqlArguments& args = {});

  // The scramble of pending paths (the same as the keyed store's).
  static std::string encryptPath(const std::string& path);
  static std::string decryptPath(const std::string& path);

 private:
  bool openPlain(const std::string& path, std::string* error);
  // The merge's schema check and the pending records applied to `master`,
  // inside the caller's transaction (failed statements passed over).
  void applyPendingTo(DatabaseHandle& master, std::string* error);
  // Opens an existing regular file on a new handle (none kept on failure).
  bool openExisting(const std::string& path, std::string* error);
  bool createPending(const std::string& folder, std::string* error);
  bool writeRecord(Record values, bool shouldEncrypt, int listingCGI, std::string* error);
  void releaseHandle();

  Clock& clock_;
  std::unique_ptr<DatabaseHandle> db_;
  std::optional<ResultSet> mSearchResultSet_;
  std::string mTempFilePath_;
};

}  // namespace tarsel
