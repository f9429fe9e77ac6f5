#pragma once
// LocalFileTables: the typed data access of the `mvfolder` and `mvfile` tables
// of a local file database (a drive's master database, its restore database,
// an account's database): the schema, one method per statement, every value
// bound. Used by the store and merge (LocalTSDatabaseWrapper) and by the
// restore database (LocalDatabaseQueueWrapper).
//
// Stored names follow LocalNames.h. NAME compares byte for byte
// (`collate binary`): Linux file systems tell "A.txt" from "a.txt". Folders are
// found by `=` on NAME and subtrees by byte ranges, never by LIKE patterns
// built from paths.
//
// Works on a handle the caller opened; one thread at a time (the handle's).
// Failures: false / nullopt / empty answers; the handle's last error says why.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/values/Value.h"

namespace tarsel {

class LocalFileTables {
 public:
  // The content hash written where the real one is not known: one constant for
  // every writer of these tables.
  static constexpr const char* kPlaceholderHash = "1000001";
  // FILE_LMD of a row hidden from every listing and search.
  static constexpr const char* kHiddenDate = "0000/00/00 00:00:00";

  // Busy (5), locked (6) and cannot open (14): a merge or write stops here.
  static bool isStopCode(int code) { return code == 5 || code == 6 || code == 14; }

  // One file row of `mvfile` (the 14 columns written by the merge).
  struct FileRow {
    std::int64_t dirId = 0;
    std::string name;  // stored form, 'c.txt'
    SqlValue lmd;
    SqlValue size;
    SqlValue version;
    SqlValue hash;  // HASH_VALUE or CHECKSUM; not written by updates
    bool thumb = false;
    SqlValue folderId;
    SqlValue mpc;
    SqlValue encName;
  };

  LocalFileTables(DatabaseHandle& db, bool dedup) : db_(db), dedup_(dedup) {}

  // --- schema ---------------------------------------------------------------
  bool hasFolderTable() { return db_.tableExists("mvfolder"); }
  // The four statements in order, each only when the one before succeeded.
  bool createTables();
  // The root row '/' (refused when it exists).
  bool insertRootFolder();

  // --- folders --------------------------------------------------------------
  bool insertFolder(const std::string& storedName, const SqlValue& lmd, const SqlValue& size, const SqlValue& level);
  std::optional<std::int64_t> folderId(const std::string& folderPath);
  // Creates the missing folder rows from `folderPath` upwards (the root is never
  // written); stops at the first folder that exists. `onStatement` is called
  // after each insert. False only when a stop code (5, 6, 14) ended the walk.
  bool ensureFolderChain(const std::string& folderPath, const std::function<void()>& onStatement = {},
                         const SqlValue& level = "0");

  // The DIRID of a file's folder, creating the missing folder rows; the folder
  // of the previous call is remembered (the files of one folder come
  // together). nullopt when there is no folder row; `stopped` is set when a
  // stop code ended the folder walk.
  std::optional<std::int64_t> parentDirId(const std::string& filePath, bool& stopped,
                                          const std::function<void()>& onStatement = {});

  // --- files ----------------------------------------------------------------
  // INSERT of the 14 values; the HASH_VALUE or CHECKSUM form by account kind.
  bool insertFile(const FileRow& row);
  // The existing row of (DIRID, NAME) gets the new values; a version of 1
  // keeps the stored version. The hash is never changed.
  bool updateFile(const FileRow& row);
  // INSERT, and on a constraint failure (the file is in that folder) UPDATE.
  bool insertOrUpdateFile(const FileRow& row);

  // One backed-up file record: 12 values (0 path, 1 date, 2 size, 3 and 4
  // encryption fields, 5 folder flag, 6 and 7 dates, 8 version, 9 folder id,
  // 10 computer folder, 11 stored name), or for a de-duplicating account 13
  // with the checksum at index 1. Written as a new row, or as an update of the
  // existing one; a de-duplicating record without checksum only refreshes an
  // existing row. False only when a stop code (5, 6, 14) answered; a record of
  // the wrong shape or without folder row is passed over.
  bool writeRecord(const SqlArguments& record, const std::function<void()>& onStatement = {});

  // --- deletions ------------------------------------------------------------
  // A path ending in "/" removes the folder, every folder below it and their
  // files; any other path removes that one file row of its folder.
  bool deletePath(const std::string& path);

  // --- answers (arrays of dictionaries; NULL columns leave their key out) ---
  // Direct sub-folders ({"FileName": '/a/x/' unquoted, "FileType": "D"}),
  // hidden ones left out.
  Value childFolders(const std::string& folderPath);
  // Files of the folder itself ({"FileName", "FileModificationDate",
  // "FileSize", "FileType": "F", "VersionInfo"}), hidden ones left out.
  Value childFiles(const std::string& folderPath);
  // Files under `root` whose name contains `key`, or whose folder path below
  // root contains it; {"FileName": folder and name joined, "FileModificationDate",
  // "FileSize", "VersionInfo", "folderID", "encFilename", "mpcName"}.
  Value searchFiles(const std::string& key, const std::string& root);
  // The restore answers: {"mpcName", "folderID", "FileSize",
  // "FileModificationDate", "VersionInfo", "encFilename"} per file.
  Value restoreRowsForNames(const std::string& folderPath, const std::vector<std::string>& names);
  Value restoreRowsInFolders(const std::vector<std::string>& folderPaths);
  Value restoreRowsInSubtree(const std::string& folderPath);
  // Files under root (hidden ones included) whose version is above `version`,
  // in row order.
  Value restoreRowsAboveVersion(const std::string& root, std::int64_t version);
  // Visible folder rows of the folder and below it, unquoted ('/a/b/' -> "/a/b/").
  std::vector<std::string> visibleFoldersInSubtree(const std::string& folderPath);
  // Whether a visible file row of that name is in that folder.
  bool isFileVisible(const std::string& filePath);
  // FOLDER_ID of the first file row of the folder itself.
  std::optional<std::string> firstFolderIdIn(const std::string& folderPath);

  DatabaseHandle& handle() { return db_; }
  bool dedup() const { return dedup_; }

 private:
  // The restore columns of the files selected by `where`.
  Value restoreRows(const std::string& where, const SqlArguments& args);
  // The same for a list of stored names bound in chunks: `where` gets the
  // chunk's placeholders; `tail` is bound after them. Duplicates are asked once.
  Value restoreRowsByList(const std::vector<std::string>& items,
                          const std::function<std::string(const std::string&)>& where, const SqlArguments& tail);

  DatabaseHandle& db_;
  bool dedup_;
  bool parentKnown_ = false;
  std::string parent_;
  std::int64_t parentId_ = 0;
};

}  // namespace tarsel
