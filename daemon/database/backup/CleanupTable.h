#pragma once
// CleanupTable: the typed data access of mvfile_cleanup, the cleanup
// database's list of the files put on the server, from which the cleanup
// lists, the periodic selection and the missing-since dates are made.
//
// One method per statement; every statement is prepared once per connection
// (the handle's statement cache) and every value is bound. A backup-set path
// selects rows through a `PathSelection`: a folder (ending in "/") and every
// folder below it by the byte range of NAME, a file by equality, never LIKE,
// so "%", "_" and letter case in names are plain characters. Where a computer
// name narrows the selection, the listing reads compare it without ASCII case
// and the removals exactly.
//
// A view over a DatabaseHandle that a DatabaseQueue block lends it; it lives
// no longer than that block. Failures come back as false or empty results;
// the handle's lastErrorCode()/lastErrorMessage()/hadError() tell why.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/backup/CleanupRecords.h"
#include "daemon/database/sqlite/DatabaseHandle.h"

namespace tarsel {

class CleanupTable {
 public:
  // The rows one backup-set path stands for.
  struct PathSelection {
    // "/a/b/" selects the folder and everything below it; "/a/b/c.txt" the file.
    static PathSelection of(const std::string& backupSetPath);
    bool folderTree = false;
    dbforms::NameRange range;  // folder tree: the folder NAMEs
    std::string fileName;      // file: its NAME ...
    std::string folderName;    // ... in this folder NAME
  };

  explicit CleanupTable(DatabaseHandle& db) : db_(db) {}
  DatabaseHandle& handle() { return db_; }

  // Calls `file` with the full path of each row of the set the selection
  // holds, on the computer `mpcName` when given. False when the query failed.
  bool forEachListedFile(const PathSelection& selection, std::string_view backupSet,
                         const std::optional<std::string>& mpcName,
                         const std::function<void(std::string filePath)>& file);
  // The rows of the set the selection holds whose BKSET_LMD is not
  // `backupTimeStamp` (not seen by the latest backup), in folder order.
  std::vector<PeriodicCleanupRecord> periodicCandidates(const PathSelection& selection,
                                                        std::string_view backupTimeStamp,
                                                        std::string_view backupSet,
                                                        const std::optional<std::string>& mpcName);
  // The same rows handed to `visit` one at a time as they are read (none is
  // held). `visit` must not use this table's connection.
  void forEachPeriodicCandidate(const PathSelection& selection, std::string_view backupTimeStamp,
                                std::string_view backupSet, const std::optional<std::string>& mpcName,
                                const std::function<void(PeriodicCleanupRecord&&)>& visit);
  // Copies the set's backed-up rows (status 0) of the file table of the same
  // database in; rows already present stay.
  bool copyBackedUpFiles(std::string_view backupSet);
  bool removeSelected(const PathSelection& selection, std::string_view backupSet,
                      const std::optional<std::string>& mpcName);
  bool setSyncDate(std::string_view syncDate, std::string_view fileName, std::string_view backupSet,
                   std::int64_t dirId);
  std::int64_t rowCount(std::string_view backupSet);
  // A row for a file known only by its path (a multi-computer account's
  // server list): empty date, size and seek ids, status 1, `marker` as
  // BKSET_LMD and SYNC_DATE. Fails on a row that is there (constraint, code 19).
  bool insertPathOnlyEntry(std::int64_t dirId, std::string_view fileName, std::string_view marker,
                           std::string_view backupSet, bool thumb);

 private:
  DatabaseHandle& db_;
};

}  // namespace tarsel
