// DataBaseController: the cache copy of the main database ("<user>_previous.mv")
// of de-duplicating accounts, and the file rows kept in it.
#include "daemon/database/controller/DataBaseControllerCache.h"

#include <thread>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// Spells the outcome for the trace line in removeCacheDB.
std::string flag(bool b) { return b ? "1" : "0"; }

// SQLite's primary result codes BUSY (5), LOCKED (6) and CANTOPEN (14). In this file the answer
// only decides whether a line is traced and never changes a method's result.
bool isBusyLockedOrCannotOpen(int code) { return code == 5 || code == 6 || code == 14; }

}  // namespace

// --- cache database ------------------------------------------------------------------------------

void DataBaseControllerCache::copyMainDBToCacheDB() {
  // Replaces the cache copy in a fixed order: close the old queue, delete its file, copy the main
  // database, then open a new queue on the result. Nothing is returned, so failures show only in
  // the trace.
  const std::string cachePath = c_.dbPath_Prev();
  const std::string mainPath = c_.dbPath();
  const int type = c_.accountType();
  // Only account types 1 and 2 keep a cache copy. For other types a file left on disk is deleted
  // and nothing is copied.
  if (type != 1 && type != 2) {
    if (!cachePath.empty() && dbfiles::exists(c_.openingPath(cachePath))) {
      if (Status s = dbfiles::remove(c_.openingPath(cachePath)); !s)
        dedupTrace("[NONDEDUP] Error removing previous DB file at path: " + cachePath + " " + s.message());
    }
    return;
  }
  // Without a main database there is nothing to copy, so an existing cache and its queue stay as
  // they are.
  if (cachePath.empty() || !dbfiles::exists(c_.openingPath(mainPath))) return;
  // Closed before the file is deleted, as a connection left open could go on working on the
  // deleted file.
  if (auto old = c_.takeQueue(&DataBaseController::databaseq_prev_)) old->close();
  if (dbfiles::exists(c_.openingPath(cachePath))) {
    // A failed removal is traced but does not stop the copy.
    if (Status s = dbfiles::remove(c_.openingPath(cachePath)); !s)
      dedupTrace("Error removing file at path: " + cachePath + " " + s.message());
  }
  if (Status s = dbfiles::prepare(c_.openingPath(cachePath)); !s)
    dedupTrace("Error while copying file at path: " + s.message());
  // A consistent copy through SQLite's online backup, never a copy of the
  // bytes of a file that may be in the middle of a write.
  DatabaseHandle target(c_.openingPath(cachePath), c_.services_.clock);
  target.setMaxBusyRetryTimeInterval(DatabaseQueue::kBusyRetry);
  bool copied = false;
  // Starting text for the trace, kept if no step below supplies a message of its own.
  std::string error = "the copy did not run";
  if (target.openWithFlags(DatabaseHandle::kOpenReadWrite | DatabaseHandle::kOpenCreate)) {
    auto copyFrom = [&](DatabaseHandle& source) {
      copied = source.backupTo(target);
      if (!copied) error = source.lastErrorMessage();
    };
    // The backup runs on the main queue's own connection when there is one. The separate read-only
    // connection is the fallback for a missing queue or a failed inDatabase call; the test does
    // not look at copied, so a backup that ran and failed is not by itself a reason to try again.
    auto main = c_.databaseq();
    if (!main || !main->inDatabase(copyFrom)) {
      DatabaseHandle source(c_.openingPath(mainPath), c_.services_.clock);
      source.setMaxBusyRetryTimeInterval(DatabaseQueue::kBusyRetry);
      if (source.openWithFlags(DatabaseHandle::kOpenReadOnly))
        copyFrom(source);
      else
        error = source.lastErrorMessage();
    }
    // Closed before openQueue opens the same file below.
    target.close();
  } else {
    error = target.lastErrorMessage();
  }
  if (!copied) dedupTrace("Error while copying file at path: " + mainPath + " " + error);
  auto q = c_.openQueue(cachePath);
  // The lock covers only the swap of the pointer; the copy and the opening of the queue, which can
  // take long, run outside it.
  std::lock_guard<std::mutex> g(c_.stateMu_);
  c_.databaseq_prev_ = q;
}

// Takes the queue out of the controller and closes it before the file goes. Unlike
// copyMainDBToCacheDB it does not look at the account type.
void DataBaseControllerCache::removeCacheDB() {
  const std::string cachePath = c_.dbPath_Prev();
  if (cachePath.empty()) return;
  if (auto old = c_.takeQueue(&DataBaseController::databaseq_prev_)) old->close();
  if (dbfiles::exists(c_.openingPath(cachePath))) {
    Status s = dbfiles::remove(c_.openingPath(cachePath));
    // Traced on success as well as on failure; a successful removal reads "State 1 Error: (null)".
    dedupTrace("Removing Cache DB : State " + flag(s.isOk()) + " Error: " + (s ? std::string("(null)") : s.message()));
  }
}

// Answers from the file on disk, not from the queue, so it says nothing about whether a connection
// to the cache is open.
bool DataBaseControllerCache::isCacheDBExists() const {
  const std::string cachePath = c_.dbPath_Prev();
  return !cachePath.empty() && dbfiles::exists(c_.openingPath(cachePath));
}

bool DataBaseControllerCache::updateStatusinCacheDBForFilePaths(const std::vector<std::string>& paths,
                                                                const std::string& profile, const std::string&,
                                                                bool status) {
  // No cache counts as success: there are no rows to bring up to date. The lookup is repeated
  // inside the operation because the cache can be removed between this check and the moment the
  // queued work runs.
  if (!c_.databaseq_prev()) return true;
  return c_.polled(*c_.backgroundQueue_, [this, paths, profile, status]() -> std::optional<bool> {
    auto q = c_.databaseq_prev();
    if (!q) return std::nullopt;
    bool result = true;
    // Two kinds of failure are kept apart: nullopt tells polled that the transaction did not go
    // through, while false is the answer of an update that ran.
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          result = BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
                       .updateStatus(paths, status ? 1 : 0);
          h.ShrinkMemory();
        }))
      return std::nullopt;
    return result;
  });
}

bool DataBaseControllerCache::resetBackupStatusForAllFilesInCacheDBMvfileForProfile(const std::string& profile,
                                                                                    const std::string&) {
  if (!c_.databaseq_prev()) return true;
  return c_.polled(*c_.backgroundQueue_, [this, profile]() -> std::optional<bool> {
    auto q = c_.databaseq_prev();
    if (!q) return std::nullopt;
    // Starts as false, but the callback always overwrites it, and a transaction that fails leaves
    // through nullopt instead.
    bool result = false;
    const bool type1 = c_.accountType() == 1;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          result = BackupDatabase(h).resetBackupStatusForSet(type1, dbforms::backupSetName(profile));
          // The reset of the main database in DataBaseControllerChecksums traces the same text, so
          // the line alone does not tell which database was meant.
          if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
            dedupTrace("resetConsideredAndBackupStatusInMvfileForProfile 1 error " + h.lastErrorMessage() + " ");
        }))
      return std::nullopt;
    return result;
  });
}

bool DataBaseControllerCache::updateBackupStatusInCacheDBMvfileForFolderPaths(
    const std::vector<std::string>& folderPaths, const std::string& profile, const std::string& backupType) {
  auto q = c_.databaseq_prev();
  if (!q) return true;
  std::vector<std::string> names;
  names.reserve(folderPaths.size());
  for (const auto& p : folderPaths) names.push_back("'" + p + "'");
  std::vector<std::int64_t> dirIds;
  // The folder ids are read directly through the cache queue, and the update then goes through the
  // background queue as a step of its own, so the two do not share a transaction.
  q->inDatabase([&](DatabaseHandle& h) {
    if (auto found = BackupDatabase(h).dirIdsForFolderNames(names)) dirIds = std::move(*found);
  });
  // A lookup that failed and one that matched no folder both leave the list empty, and both are
  // reported as success.
  if (dirIds.empty()) return true;
  return setBackupStatusForFilePathsForCacheDB(dirIds, profile, backupType);
}

bool DataBaseControllerCache::setBackupStatusForFilePathsForCacheDB(const std::vector<std::int64_t>& dirIds,
                                                                    const std::string& profile, const std::string&) {
  if (!c_.databaseq_prev()) return true;
  return c_.polled(*c_.backgroundQueue_, [this, dirIds, profile]() -> std::optional<bool> {
    auto q = c_.databaseq_prev();
    if (!q) return std::nullopt;
    bool result = true;
    const bool type1 = c_.accountType() == 1;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          // Leaves result at true, so an empty list succeeds without an update.
          // updateBackupStatusInCacheDBMvfileForFolderPaths filters empty lists before calling;
          // this covers the other callers.
          if (dirIds.empty()) return;
          result = BackupDatabase(h).setBackupStatusForDirIds(type1, dbforms::backupSetName(profile), dirIds);
          // Read straight after the update, before another statement on this connection can
          // replace the code.
          const int code = h.lastErrorCode();
          if (isBusyLockedOrCannotOpen(code))
            dedupTrace("updateBackupStatusForFilePaths 1 error " + std::to_string(code) + " ");
        }))
      return std::nullopt;
    return result;
  });
}

}  // namespace tarsel
