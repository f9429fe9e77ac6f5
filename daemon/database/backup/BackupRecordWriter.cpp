/*
 * Turns lists of file paths into folder, file and cleanup rows through BackupDatabase. The insert,
 * status and cleanup loops split a path into parent folder and file name, resolve the folder to a
 * DIRID, first in dirIds_ and then in the database, and run a statement with that id; the
 * exclusion, considered and delete loops hand the folder's name to the statement instead. dirIds_
 * holds only ids that were found and is keyed by folder path alone, so one writer must stay with
 * one database and one computer name. Where a loop needs the reason for a failure, it reads the
 * handle's last error code before running another statement that could replace it.
 */
#include "daemon/database/backup/BackupRecordWriter.h"

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// SQLite's primary result codes for busy (5), locked (6) and cannot open (14). The comparison is
// exact, so an extended code such as 261, a variant of busy, would not match.
bool isBusyLockedOrCannotOpen(int code) { return code == 5 || code == 6 || code == 14; }

// A record path the loops can place: absolute and not the root itself.
bool isFilePath(const std::string& path) { return path.size() > 1 && path[0] == '/'; }

// Builds text for the trace only; it is not run as a statement, which is why the name goes in
// unquoted.
std::string recordValues(std::int64_t dirId, const std::string& name, const EnumeratedRecord& r,
                         const std::string& marker, const std::string& set, bool thumb) {
  // Slots without a value stay blank between their commas. DIRID 7, name a.txt, date L, 10 bytes,
  // marker NA, set S, no thumb and not excluded give "(7, a.txt, L, 10, , NA, NA, 1, S, , 0, , ,
  // 0)".
  return "(" + std::to_string(dirId) + ", " + name + ", " + r.lmd + ", " + std::to_string(r.fileSize) + ", , " +
         marker + ", " + marker + ", 1, " + set + ", , " + (thumb ? "1" : "0") + ", , , " +
         std::to_string(r.isExcluded) + ")";
}

constexpr std::size_t kYieldEvery = 500;

}  // namespace

// Keeps a reference to the database, which must therefore outlive the writer. The context's clock
// must be set before any folder row is inserted, because the folder attributes are made with it
// unchecked; stop and yield may be left empty.
BackupRecordWriter::BackupRecordWriter(BackupDatabase& db, BackupRecordWriterContext context)
    : db_(db), ctx_(std::move(context)) {}

// Expects a count that starts at 1, so the yield comes after items 500, 1000 and so on; a count of
// 0 would also yield.
void BackupRecordWriter::pace(std::size_t done) {
  if (done % kYieldEvery == 0 && ctx_.yield) ctx_.yield();
}

// --- folders -----------------------------------------------------------------------

std::optional<std::int64_t> BackupRecordWriter::lookupFolder(const std::string& folderPath) {
  return db_.folderDirId(dbforms::folderName(folderPath));
}

std::optional<std::int64_t> BackupRecordWriter::lookupFolderForComputer(const std::string& folderPath,
                                                                        const std::string& mpcName) {
  return db_.folderDirIdForComputer(dbforms::folderName(folderPath), mpcName);
}

// Climbs from the folder towards the root: "/a/b/c" tries "/a/b/c", "/a/b" and "/a", then ends
// because "/" is not a file path. The first refused insert ends the climb, since a folder that
// already has its row normally got its ancestors' rows in an earlier climb.
void BackupRecordWriter::insertFolderWithAncestors(const std::string& folderPath) {
  for (std::string p = folderPath; isFilePath(p); p = dbforms::parentPath(p)) {
    if (!db_.insertFolder(dbforms::folderName(p), dbforms::folderAttributes(p, *ctx_.clock))) break;
  }
}

void BackupRecordWriter::insertFolderWithAncestorsForComputer(const std::string& folderPath,
                                                              const std::string& mpcName) {
  for (std::string p = folderPath; isFilePath(p); p = dbforms::parentPath(p)) {
    if (!db_.insertFolderForComputer(dbforms::folderName(p), dbforms::folderAttributes(p, *ctx_.clock), mpcName))
      break;
  }
}

// The insert loop's walk: the folder's row and its missing ancestors, deepest
// first, stopping at the first insert that fails (normally a known folder).
std::optional<std::int64_t> BackupRecordWriter::walkAndLookup(const std::string& folder) {
  for (std::string p = folder; isFilePath(p); p = dbforms::parentPath(p)) {
    // The usual refusal is a row that already exists, so only busy, locked and cannot-open errors
    // are worth a trace line.
    if (db_.insertFolderWithSeekId(dbforms::folderName(p), dbforms::folderAttributes(p, *ctx_.clock))) continue;
    const int code = db_.handle().lastErrorCode();
    if (isBusyLockedOrCannotOpen(code))
      dedupTrace("insertRecords   " + std::to_string(code) + " path-" + db_.handle().databasePath());
    break;
  }
  // The lookup runs however the walk ended: a known folder fails its very first insert and still
  // gets its DIRID here. For "/" the walk does nothing, so the result depends on the root row
  // being there already.
  return lookupFolder(folder);
}

// --- inserts ------------------------------------------------------------------------

bool BackupRecordWriter::insertEnumeratedRecords(const std::vector<EnumeratedRecord>& records) {
  // Goes into both BKSET_LMD and SYNC_DATE of each new file row.
  const std::string marker = ctx_.accountType == 0 ? "" : "NA";
  std::size_t inserted = 0;
  for (const EnumeratedRecord& r : records) {
    if (stopped()) return true;
    if (!isFilePath(r.filePath)) {
      dedupTrace("insertRecords skipped a record without an absolute file path");
      continue;
    }
    const std::string folder = dbforms::parentPath(r.filePath);
    std::int64_t dirId;
    if (auto it = dirIds_.find(folder); it != dirIds_.end()) {
      dirId = it->second;
    } else {
      auto found = walkAndLookup(folder);
      // Without a DIRID the file row cannot be placed. The miss is not cached, so the next file of
      // the same folder walks and looks up again.
      if (!found) continue;
      dirId = *found;
      dirIds_.emplace(folder, dirId);
    }
    const std::string name = dbforms::fileName(r.filePath);
    const bool thumb = dbforms::isSupportedImage(r.filePath);
    db_.insertFile({dirId, name, r.lmd, r.fileSize, marker, ctx_.backupSet, thumb, r.isExcluded});
    // Read at once, because the fileLmd query below would overwrite it. The code is used rather
    // than insertFile's result because it tells a known file (19, SQLite's constraint error) from
    // a real failure.
    const int code = db_.handle().lastErrorCode();
    if (code == 19) {
      // A known file: mark it for backup again when the enumeration saw a later date.
      auto stored = db_.fileLmd(name, ctx_.backupSet, dirId);
      auto storedDate = stored ? dbforms::parseFileDate(*stored) : std::nullopt;
      // Dates are compared parsed, not as text: with the month first, "12-31-2023" would sort
      // after "01-01-2024". If either date does not parse, or both are equal, the row stays as it
      // is.
      auto newDate = dbforms::parseFileDate(r.lmd);
      if (storedDate && newDate && *newDate > *storedDate)
        db_.markFileChanged(r.lmd, name, ctx_.backupSet, dirId);
    } else if (code != 0) {
      dedupTrace("Main DB InsertRecords Error code - " + std::to_string(code) + " ");
      dedupTrace("Record values: " + recordValues(dirId, name, r, marker, ctx_.backupSet, thumb) + " ");
    }
    // Counts known and failed files too, as they also cost a statement; records skipped earlier
    // are not counted.
    pace(++inserted);
  }
  return true;
}

// Works like insertEnumeratedRecords, but folder rows are inserted and looked up by name and
// computer name together, so the same path on two computers can have two DIRIDs. The cache does
// not hold the computer name, so mpcName must not change between calls on one writer.
bool BackupRecordWriter::insertEnumeratedRecordsForComputer(const std::vector<EnumeratedRecord>& records,
                                                            const std::string& mpcName) {
  std::size_t inserted = 0;
  for (const EnumeratedRecord& r : records) {
    if (stopped()) return true;
    if (!isFilePath(r.filePath)) {
      dedupTrace("insertRecords skipped a record without an absolute file path");
      continue;
    }
    const std::string folder = dbforms::parentPath(r.filePath);
    std::int64_t dirId;
    if (auto it = dirIds_.find(folder); it != dirIds_.end()) {
      dirId = it->second;
    } else {
      for (std::string p = folder; isFilePath(p); p = dbforms::parentPath(p)) {
        if (db_.insertFolderForComputer(dbforms::folderName(p), dbforms::folderAttributes(p, *ctx_.clock), mpcName))
          continue;
        const int code = db_.handle().lastErrorCode();
        if (isBusyLockedOrCannotOpen(code))
          dedupTrace("insertRecords   " + std::to_string(code) + " path-" + db_.handle().databasePath());
        break;
      }
      auto found = lookupFolderForComputer(folder, mpcName);
      if (!found) continue;
      dirId = *found;
      dirIds_.emplace(folder, dirId);
    }
    const std::string name = dbforms::fileName(r.filePath);
    const bool thumb = dbforms::isSupportedImage(r.filePath);
    db_.insertFile({dirId, name, r.lmd, r.fileSize, "", ctx_.backupSet, thumb, r.isExcluded});
    const int code = db_.handle().lastErrorCode();
    // 19 means the file is already known, which is normal here and leaves its stored date and
    // status untouched.
    if (code != 0 && code != 19) {
      dedupTrace("Main_DB insertRecords Error code - " + std::to_string(code) + " ");
      dedupTrace("Record values: " + recordValues(dirId, name, r, "", ctx_.backupSet, thumb) + " ");
    }
    pace(++inserted);
  }
  return true;
}

// --- deletions ------------------------------------------------------------------------

bool BackupRecordWriter::deleteFilesWithPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  bool result = false;
  for (const std::string& path : paths) {
    if (stopped()) return result;
    // "/" is let through although it is not a file path: it selects the whole folder tree and is
    // kept out of the single-file delete below.
    if (!isFilePath(path) && path != "/") continue;
    const bool onDisk = dbforms::isDirectoryOnDisk(path);
    // A folder that is gone from disk is still a folder when its row exists.
    const bool asFolder = onDisk || db_.folderDirId(dbforms::folderName(path)).has_value();
    if (asFolder) {
      if (db_.deleteFilesInFolderTree(dbforms::folderSubtreeRange(path), ctx_.backupSet))
        result = true;
      else
        dedupTrace("deleteFilesFromFileTableWithFilePaths 0 error " + db_.handle().lastErrorMessage() + " ");
    }
    // A path gone from disk may have been a file even if a folder row has the same name, so both
    // deletes can run for it. A directory that is on disk cannot be a file and skips this one.
    if (!onDisk && path != "/") {
      if (db_.deleteFile(dbforms::fileName(path), dbforms::folderName(dbforms::parentPath(path)), ctx_.backupSet))
        result = true;
      else
        dedupTrace("deleteFilesFromFileTableWithFilePaths 1 error " + db_.handle().lastErrorMessage() + " ");
    }
  }
  return result;
}

// Gives one entry per row found, so a path without rows adds nothing and a path with two rows
// appears twice. A failed query is traced and its path left out. The stop flag is not read here.
std::vector<MissingPathStatus> BackupRecordWriter::statusOfPaths(const std::vector<std::string>& paths) {
  std::vector<MissingPathStatus> out;
  for (const std::string& path : paths) {
    if (!isFilePath(path)) continue;
    auto statuses =
        db_.fileStatuses(dbforms::fileName(path), dbforms::folderName(dbforms::parentPath(path)), ctx_.backupSet);
    if (!statuses) {
      dedupTrace("deleteFilesFromFileTableWithFilePaths 1 error " + db_.handle().lastErrorMessage() + " ");
      continue;
    }
    for (int s : *statuses) out.push_back({path, s});
  }
  return out;
}

// --- status, exclusion and considered marks ---------------------------------------------

std::optional<std::int64_t> BackupRecordWriter::dirIdForStatus(const std::string& folder, bool multiComputer,
                                                               bool createMissing) {
  // With multiComputer set, a missing folder stays missing even when createMissing is true. Only
  // found ids are cached, so unknown folders are looked up again each time.
  if (auto it = dirIds_.find(folder); it != dirIds_.end()) return it->second;
  std::optional<std::int64_t> found;
  if (multiComputer) {
    found = lookupFolderForComputer(folder, ctx_.mpcName);
  } else {
    found = lookupFolder(folder);
    if (!found && createMissing) {
      insertFolderWithAncestors(folder);
      found = lookupFolder(folder);
    }
  }
  if (found) dirIds_.emplace(folder, *found);
  return found;
}

// Returns the outcome of the last update that ran, or true when none did. Type 0 accounts look the
// folder up under this computer's name; files whose folder has no DIRID are skipped.
bool BackupRecordWriter::updateStatus(const std::vector<std::string>& paths, int status) {
  bool result = true;
  const bool multiComputer = ctx_.accountType == 0;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    if (stopped()) return result;
    if (!isFilePath(path)) continue;
    auto dirId = dirIdForStatus(dbforms::parentPath(path), multiComputer, true);
    if (!dirId) continue;
    result = db_.updateBackupStatus(ctx_.accountType == 1, status, dbforms::fileName(path), ctx_.backupSet, *dirId);
  }
  return result;
}

// Resolves the folder by name alone for every account type, unlike updateStatus.
bool BackupRecordWriter::updateCdpStatus(const std::vector<std::string>& paths, int status) {
  bool result = true;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    if (stopped()) return result;
    if (!isFilePath(path)) continue;
    auto dirId = dirIdForStatus(dbforms::parentPath(path), false, true);
    if (!dirId) continue;
    result = db_.updateCdpStatus(status, dbforms::fileName(path), ctx_.backupSet, *dirId);
  }
  return result;
}

bool BackupRecordWriter::updateExclude(const std::map<std::string, int>& changes) {
  bool result = true;
  for (const auto& [path, value] : changes) {
    if (path.empty()) continue;
    if (stopped()) return result;
    if (!isFilePath(path)) continue;
    result = db_.updateExcluded(value, dbforms::fileName(path), ctx_.backupSet,
                                dbforms::folderName(dbforms::parentPath(path)));
    // Leaves the remaining changes unapplied. Updates already made stay in the caller's
    // transaction, so the caller decides what becomes of them. Other errors only affect the
    // result, and the loop goes on.
    if (isBusyLockedOrCannotOpen(db_.handle().lastErrorCode())) return false;
  }
  return result;
}

bool BackupRecordWriter::updateConsidered(const std::vector<std::string>& paths) {
  bool result = true;
  for (const std::string& path : paths) {
    if (stopped()) return result;
    if (!isFilePath(path)) continue;
    result = db_.updateConsidered(dbforms::fileName(path), ctx_.backupSet,
                                  dbforms::folderName(dbforms::parentPath(path)));
    const int code = db_.handle().lastErrorCode();
    // Unlike updateExclude, this only traces the error and continues with the next path.
    if (isBusyLockedOrCannotOpen(code)) dedupTrace("updateConsideredOfFilePaths 1 error " + std::to_string(code) + " ");
  }
  return result;
}

// The DIRIDs stored here are those of the database this writer is on, so missing folder rows are
// created in it first, with the computer name for type 0. The stop flag is not read.
bool BackupRecordWriter::addCleanupEntries(const std::vector<std::string>& paths) {
  bool result = true;
  const bool multiComputer = ctx_.accountType == 0;
  std::size_t inserts = 0;
  for (const std::string& path : paths) {
    if (!isFilePath(path)) continue;
    const std::string folder = dbforms::parentPath(path);
    std::optional<std::int64_t> dirId;
    if (auto it = dirIds_.find(folder); it != dirIds_.end()) {
      dirId = it->second;
    } else if (multiComputer) {
      dirId = lookupFolderForComputer(folder, ctx_.mpcName);
      if (!dirId) {
        insertFolderWithAncestorsForComputer(folder, ctx_.mpcName);
        dirId = lookupFolderForComputer(folder, ctx_.mpcName);
      }
    } else {
      dirId = lookupFolder(folder);
      if (!dirId) {
        insertFolderWithAncestors(folder);
        dirId = lookupFolder(folder);
      }
    }
    if (!dirId) continue;
    dirIds_.emplace(folder, *dirId);
    result = db_.insertCleanupEntry(*dirId, dbforms::fileName(path), multiComputer ? "" : "NA", ctx_.backupSet,
                                    dbforms::isSupportedImage(path));
    // The short circuit keeps type 0 accounts from counting or pausing. For the others, 1200
    // entries mean two pauses of 50 ms, after the 500th and the 1000th.
    if (!multiComputer && ++inserts % kYieldEvery == 0 && ctx_.clock)
      ctx_.clock->sleepFor(std::chrono::milliseconds(50));
  }
  return result;
}

bool BackupRecordWriter::renameFile(const std::string& oldPath, const std::string& newPath) {
  if (!isFilePath(oldPath) || !isFilePath(newPath)) return false;
  const std::string folder = dbforms::parentPath(oldPath);
  if (dbforms::parentPath(newPath) != folder) {
    // The row keeps its DIRID: a move to another folder is a delete and an insert.
    dedupTrace("renameFilePathInDB: " + newPath + " is not in the folder of the old path; nothing renamed");
    return false;
  }
  // Only looks the folder up and creates nothing: without a folder row there can be no file row to
  // rename.
  auto dirId = lookupFolder(folder);
  if (!dirId) return false;
  const std::string oldName = dbforms::fileName(oldPath);
  auto state = db_.fileRowState(oldName, *dirId, ctx_.backupSet);
  if (!state) return false;
  // The content is unchanged (same checksum), but the server holds it under
  // the old name only: the renamed file is to be backed up.
  const bool ok = db_.renameFile(state->hashValue, 1, dbforms::fileName(newPath), state->excluded, oldName, *dirId,
                                 ctx_.backupSet);
  if (!ok) dedupTrace("deleteFilesFromFileTableWithFilePaths 2 error " + db_.handle().lastErrorMessage() + " ");
  return ok;
}

}  // namespace tarsel
