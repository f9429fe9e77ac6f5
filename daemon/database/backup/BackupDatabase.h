#pragma once
// BackupDatabase: the typed data access of one backup database file (main,
// cleanup or cache copy: they share one schema). One method per statement;
// every statement is prepared once per connection and every value is bound,
// so a name holding quotes, "%", "_", line breaks or bytes that are not UTF-8
// is stored and found as it is.
//
// A BackupDatabase is a view over a DatabaseHandle that a DatabaseQueue block
// lends it; it lives no longer than that block. Failures come back as false,
// nullopt or empty results; the handle's lastErrorCode()/lastErrorMessage()
// tell why.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/database/backup/BackupRecords.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/sqlite/DatabaseHandle.h"

namespace tarsel {

class BackupDatabase {
 public:
  // Statements that other parts of the system (and the tests) compare with.
  struct Sql {
    static const char* const kCreateFolderNewStyle;
    static const char* const kCreateFolderMultiComputer;
    static const char* const kCreateFolderIndex;
    static const char* const kCreateFile;
    static const char* const kCreateFileIndex;
    static const char* const kCreateChecksum;
    static const char* const kCreateCleanup;
    static const char* const kCreateJournal;
  };

  explicit BackupDatabase(DatabaseHandle& db) : db_(db) {}
  DatabaseHandle& handle() { return db_; }

  // --- schema -----------------------------------------------------------
  bool createFolderTable(bool newStyle);
  bool createFolderIndex();
  bool createFileTable();
  bool createFileIndex();
  bool createChecksumTable();
  bool createCleanupTable();
  bool createJournalTable();
  // The root folder row "'/'" with an empty date, size 1024, level 0.
  bool insertRootFolder();

  // --- file-table rotation ------------------------------------------------
  bool renameFileTable(const std::string& newName);
  std::vector<std::string> tableNames();
  bool dropTable(const std::string& name);

  // --- folders -------------------------------------------------------------
  // DIRID of the folder NAME (the last row counts); nullopt when unknown.
  std::optional<std::int64_t> folderDirId(std::string_view name);
  std::optional<std::int64_t> folderDirIdForComputer(std::string_view name, std::string_view mpcName);
  // NAME, FILE_LMD, FILE_SIZE, LEVEL_NO 0, SEEK_ID "".
  bool insertFolderWithSeekId(std::string_view name, const dbforms::FolderAttributes& attrs);
  // NAME, FILE_LMD, FILE_SIZE, LEVEL_NO 0.
  bool insertFolder(std::string_view name, const dbforms::FolderAttributes& attrs);
  // NAME, FILE_LMD, FILE_SIZE, LEVEL_NO 0, SEEK_ID "", MPC_NAME.
  bool insertFolderForComputer(std::string_view name, const dbforms::FolderAttributes& attrs,
                               std::string_view mpcName);
  // DIRIDs of the folders whose NAME is one of `names` (bound in chunks).
  std::optional<std::vector<std::int64_t>> dirIdsForFolderNames(const std::vector<std::string>& names);

  // --- file rows ------------------------------------------------------------
  struct FileInsert {
    std::int64_t dirId = 0;
    std::string_view name;
    std::string_view lmd;
    std::int64_t fileSize = 0;
    std::string_view insertMarker;  // BKSET_LMD and SYNC_DATE
    std::string_view backupSet;
    bool thumb = false;
    int excluded = 0;
  };
  bool insertFile(const FileInsert& row);
  std::optional<std::string> fileLmd(std::string_view name, std::string_view backupSet, std::int64_t dirId);
  // BACKUP_STATUS 1 and the new FILE_LMD.
  bool markFileChanged(std::string_view lmd, std::string_view name, std::string_view backupSet, std::int64_t dirId);
  bool deleteFilesInFolderTree(const dbforms::NameRange& folders, std::string_view backupSet);
  bool deleteFile(std::string_view name, std::string_view folder, std::string_view backupSet);
  bool deleteAllFilesOfSet(std::string_view backupSet);
  // BACKUP_STATUS of the rows of a file; nullopt when the query failed.
  std::optional<std::vector<int>> fileStatuses(std::string_view name, std::string_view folder,
                                               std::string_view backupSet);
  // Type-1 accounts also clear CONSIDERED and LINK_CONSIDERED.
  bool updateBackupStatus(bool accountType1, int status, std::string_view name, std::string_view backupSet,
                          std::int64_t dirId);
  bool updateCdpStatus(int status, std::string_view name, std::string_view backupSet, std::int64_t dirId);
  bool updateExcluded(int value, std::string_view name, std::string_view backupSet, std::string_view folder);
  bool updateConsidered(std::string_view name, std::string_view backupSet, std::string_view folder);
  bool resetBackupStatusForSet(bool accountType1, std::string_view backupSet);
  bool setBackupStatusForDirIds(bool accountType1, std::string_view backupSet,
                                const std::vector<std::int64_t>& dirIds);
  struct FileRowState {
    std::string hashValue;
    int excluded = 0;
  };
  std::optional<FileRowState> fileRowState(std::string_view name, std::int64_t dirId, std::string_view backupSet);
  bool renameFile(std::string_view hashValue, int status, std::string_view newName, int excluded,
                  std::string_view oldName, std::int64_t dirId, std::string_view backupSet);

  // --- cleanup table --------------------------------------------------------
  bool insertCleanupEntry(std::int64_t dirId, std::string_view name, std::string_view bksetLmd,
                          std::string_view backupSet, bool thumb);

  // --- pages and counts of the file records ---------------------------------
  std::map<std::string, int> exclusionPage(std::string_view backupSet, std::int64_t limit, std::int64_t offset);
  std::uint64_t excludedFileCount(std::string_view backupSet);
  BackedUpFilesPage backedUpCandidatesPage(std::string_view backupSet, std::uint64_t afterRowId,
                                           std::int64_t limit);
  EnumeratedFilesPage enumeratedFilesPage(std::string_view backupSet, std::uint64_t afterRowId,
                                          std::int64_t limit, const std::function<void()>& yieldEvery1000);
  std::int32_t checksumTotalFileCount(std::string_view backupSet);
  struct FileDiagnostics {
    std::string name;
    std::string hashValue;
    int considered = 0;
    int backupStatus = 0;
  };
  std::vector<FileDiagnostics> filesWithoutChecksum(std::string_view backupSet);
  std::vector<FileDiagnostics> filesWithoutChecksumOrNotConsidered(std::string_view backupSet);
  std::optional<FileCountAndSize> countAndSizeNotExcluded(std::string_view backupSet);

  // --- counts and lists -------------------------------------------------------
  std::int32_t totalFileCount(std::string_view backupSet);
  std::int32_t emptyChecksumCountForDedup(std::string_view backupSet);
  std::int32_t emptyChecksumOrNotConsideredCount(std::string_view backupSet);
  std::int32_t notConsideredCount(std::string_view backupSet);
  std::int32_t syncCount(std::string_view backupSet);
  std::optional<FileCountAndSize> countAndSizeChangedForCdp(std::string_view backupSet);
  std::optional<FileCountAndSize> countAndSizeWithStatus(std::string_view backupSet, int status);
  std::optional<FileCountAndSize> countAndSizeWithStatusChangedForCdp(std::string_view backupSet, int status);
  std::optional<FileCountAndSize> syncCountAndSizeConsidered(std::string_view backupSet);
  std::vector<FilePathAndSize> syncFileDetails(std::string_view backupSet);
  struct FailedFileRow {
    std::string filePath;  // folder path + file name
    std::string hashValue;
    std::string considered;
  };
  std::vector<FailedFileRow> filesFailedToBackup(std::string_view backupSet, const std::function<void()>& yield1000);
  std::vector<std::string> filesNotConsideredOrWithoutChecksum(std::string_view backupSet,
                                                               const std::function<void()>& yield1000);
  std::vector<FilePathAndSize> pendingFilesPage(std::string_view backupSet, std::int64_t limit, std::int64_t offset);

  // --- file existence and continuous-protection marks ------------------------
  // Rows of the file NAME in folder `dirId` of the set.
  std::int64_t fileRowCount(std::int64_t dirId, std::string_view name, std::string_view backupSet);
  // The same file with the same content: checksum and both seek ids, and
  // when `lmdAndSize` is given also the date and size.
  struct SameData {
    std::string_view checksum;
    std::string_view fileSeekId;
    std::string_view fullPathSeekId;
    std::optional<std::pair<std::string_view, std::int64_t>> lmdAndSize;
  };
  std::int64_t sameDataRowCount(std::int64_t dirId, std::string_view name, std::string_view backupSet,
                                const SameData& same);
  // Files of the set continuous protection flagged and not excluded.
  std::int64_t changedForCdpCount(std::string_view backupSet);
  // Clears the continuous-protection flag of backed-up files and of files
  // without a checksum.
  bool resetChangedForCdp(std::string_view backupSet);
  // Up to `limit` files in and below a folder (its NAME range), from
  // `offset` in row-id order: absolute path -> EXCLUDED.
  std::map<std::string, int> exclusionPageOfFolderTree(std::string_view backupSet, const dbforms::NameRange& folders,
                                                       std::int64_t limit, std::int64_t offset);

 private:
  std::int32_t count(std::string_view sql, const SqlArguments& args);
  std::optional<FileCountAndSize> countAndSize(std::string_view sql, const SqlArguments& args);

  DatabaseHandle& db_;
};

}  // namespace tarsel
