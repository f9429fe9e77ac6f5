#pragma once
// BackupRecordWriter: the statement loops that turn lists of paths and
// records into rows of one backup database, inside the transaction of the
// caller's block. Each loop walks its list in order, logs a failing statement
// to the de-duplication trace and goes on with the next item; it stops early
// only when the controller's stop flag is raised (read once per item).
//
// A writer lives for one block on one connection; its folder cache (folder
// path -> DIRID) lasts for that one call, so files of one folder cost one
// folder lookup.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecords.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

struct BackupRecordWriterContext {
  int accountType = 1;              // the account type of the cloud user (0-3)
  std::string mpcName;              // this computer's multi-computer name (type 0)
  std::string backupSet;            // "Default Backupset_<profile>"
  const std::atomic<bool>* stop = nullptr;  // the controller's stop flag for this database
  Clock* clock = nullptr;
  std::function<void()> yield;      // lets other threads run (pacing of long loops)
};

class BackupRecordWriter {
 public:
  BackupRecordWriter(BackupDatabase& db, BackupRecordWriterContext context);

  // Enumerated records of accounts other than type 0: missing ancestor folder
  // rows first, then the file row; a known file whose new date is later is
  // marked to be backed up again. Always true (a stop ends it early).
  bool insertEnumeratedRecords(const std::vector<EnumeratedRecord>& records);
  // The multi-computer form (type 0): folder rows carry the computer name and
  // a known file is left as it is.
  bool insertEnumeratedRecordsForComputer(const std::vector<EnumeratedRecord>& records, const std::string& mpcName);

  // Deletes the rows of files, and of every file below a path that is a
  // folder (on disk, or known as a folder row). True when a statement succeeded.
  bool deleteFilesWithPaths(const std::vector<std::string>& paths);
  // BACKUP_STATUS of the rows of the given paths (read only).
  std::vector<MissingPathStatus> statusOfPaths(const std::vector<std::string>& paths);

  // Sets BACKUP_STATUS (1: to back up, 0: backed up) of the given files.
  bool updateStatus(const std::vector<std::string>& paths, int status);
  // The same, for CDP_CONSIDERED too.
  bool updateCdpStatus(const std::vector<std::string>& paths, int status);
  // Applies path -> EXCLUDED; stops with false at a busy/locked/cannot-open error.
  bool updateExclude(const std::map<std::string, int>& changes);
  // CONSIDERED 1 for the given files.
  bool updateConsidered(const std::vector<std::string>& paths);
  // Files put on the server into the cleanup table (cleanup database).
  bool addCleanupEntries(const std::vector<std::string>& paths);
  // Renames one file inside its folder, keeping its checksum and exclusion.
  bool renameFile(const std::string& oldPath, const std::string& newPath);

  // The folder row of `folderPath` and every missing ancestor (never "/").
  void insertFolderWithAncestors(const std::string& folderPath);
  void insertFolderWithAncestorsForComputer(const std::string& folderPath, const std::string& mpcName);
  std::optional<std::int64_t> lookupFolder(const std::string& folderPath);
  std::optional<std::int64_t> lookupFolderForComputer(const std::string& folderPath, const std::string& mpcName);

 private:
  bool stopped() const { return ctx_.stop && ctx_.stop->load(std::memory_order_relaxed); }
  void pace(std::size_t done);
  // DIRID of a file's folder for the status loops; creates folder rows for
  // accounts other than type 0 when `createMissing`.
  std::optional<std::int64_t> dirIdForStatus(const std::string& folder, bool multiComputer, bool createMissing);
  std::optional<std::int64_t> walkAndLookup(const std::string& folder);

  BackupDatabase& db_;
  BackupRecordWriterContext ctx_;
  std::unordered_map<std::string, std::int64_t> dirIds_;
};

}  // namespace tarsel
