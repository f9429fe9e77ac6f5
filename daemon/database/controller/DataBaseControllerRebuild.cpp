// DataBaseController: the databases emptied and made anew, and the rebuild of
// the cleanup database in a file of its own, swapped in only when the whole
// rebuild succeeded.

#include "daemon/database/controller/DataBaseControllerRebuild.h"

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/controller/DataBaseController.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// Splits at the last dot, provided it belongs to the file name: "/a/b.db" gives "/a/b" and ".db".
// In "/a.d/b" the last dot lies before the last slash, so the whole path is the stem and the
// extension is empty.
std::pair<std::string, std::string> stemAndExtension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

}  // namespace

// "/d/c.db" becomes "/d/c_rebuild.db". Staying in the same folder lets the commit put the file in
// place by a change of name. An empty result means there is no cleanup path to rebuild.
std::string DataBaseControllerRebuild::cleanupRebuildPath() const {
  const std::string path = c_.cleanupDBPath();
  if (path.empty()) return {};
  auto [stem, ext] = stemAndExtension(path);
  return stem + "_rebuild" + ext;
}

// Tries "c_old.db", then "c_old_1.db", "c_old_2.db" and so on until one is free. The opening
// function turns a name into the path that is tested, but the returned name is not converted, so
// the caller has to convert it before touching the file.
std::string DataBaseControllerRebuild::firstFreeOldName(const std::string& path,
                                                        const std::function<std::string(const std::string&)>& opening) {
  auto [stem, ext] = stemAndExtension(path);
  std::string candidate = stem + "_old" + ext;
  for (long n = 1; dbfiles::exists(opening ? opening(candidate) : candidate); ++n) candidate = stem + "_old_" + std::to_string(n) + ext;
  return candidate;
}

bool DataBaseControllerRebuild::beginCleanupDBRebuild() {
  const std::string staging = cleanupRebuildPath();
  if (staging.empty()) return false;
  // Held to the end of the function, so two starts cannot work on the staging file at the same
  // time.
  std::lock_guard<std::mutex> g(c_.rebuildMu_);
  // An earlier rebuild that was neither committed nor aborted is closed first, since its file is
  // removed next.
  if (c_.rebuildQueue_) {
    c_.rebuildQueue_->close();
    c_.rebuildQueue_.reset();
  }
  if (Status s = dbfiles::remove(c_.openingPath(staging)); !s) dedupTrace("beginCleanupDBRebuild: " + s.message());
  auto q = c_.openQueue(staging);
  if (!q) return false;
  const int type = c_.accountType();
  c_.runSchemaBlock(*q, type != 0, type == 1, DataBaseController::SchemaKind::RecreateCleanup);
  if (type == 0) {
    // Files in the root folder of this computer hang under its root row.
    const std::string mpc = c_.services_.accountInfo.currentMPCNameForUser(c_.userName_);
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      // Inserted only if absent, so the root row is not duplicated. The single quotes are part of
      // the stored folder name.
      if (!db.folderDirIdForComputer("'/'", mpc))
        db.insertFolderForComputer("'/'", dbforms::folderAttributes("/", c_.services_.clock), mpc);
    });
  }
  // Published last, once the schema and root row exist; until then addRebuildEntries finds no
  // queue and does nothing.
  c_.rebuildQueue_ = q;
  return true;
}

void DataBaseControllerRebuild::addRebuildEntries(const std::vector<std::string>& paths, const std::string& profile) {
  std::shared_ptr<DatabaseQueue> q;
  {
    // The lock covers just the copy of the shared pointer. The write then runs without holding up
    // other users of the mutex, and the copy keeps the queue object alive if a commit or abort
    // takes it meanwhile.
    std::lock_guard<std::mutex> g(c_.rebuildMu_);
    q = c_.rebuildQueue_;
  }
  if (!q || paths.empty()) return;
  // The writer context needs a stop flag, but the rebuild must not be cut short by the
  // controller's flags, so it gets one that stays false. Being static, it outlives the call.
  static const std::atomic<bool> kNeverStopped{false};
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    BackupDatabase db(h);
    BackupRecordWriter(db, c_.writerContext(profile, kNeverStopped)).addCleanupEntries(paths);
    h.ShrinkMemory();
  });
}

// Moving the pointer out leaves the member null, so later entries are ignored. Without a running
// rebuild this still clears away a staging file left behind.
void DataBaseControllerRebuild::abortCleanupDBRebuild() {
  std::shared_ptr<DatabaseQueue> q;
  {
    std::lock_guard<std::mutex> g(c_.rebuildMu_);
    q = std::move(c_.rebuildQueue_);
  }
  if (q) q->close();
  const std::string staging = cleanupRebuildPath();
  if (!staging.empty()) (void)dbfiles::remove(c_.openingPath(staging));
}

// Swaps the rebuilt file in: close the staging database, quiet the cleanup work, set the current
// file aside, move the new one in, reopen. False means no rebuild was open or a move failed.
bool DataBaseControllerRebuild::commitCleanupDBRebuild() {
  std::shared_ptr<DatabaseQueue> q;
  {
    std::lock_guard<std::mutex> g(c_.rebuildMu_);
    q = std::move(c_.rebuildQueue_);
  }
  if (!q) return false;
  q->close();
  const std::string staging = cleanupRebuildPath();
  const std::string path = c_.cleanupDBPath();
  // Let the cleanup work that runs end, drop what waits, and close the
  // current database before its file changes name.
  c_.shouldStopCleanupDBOperation_.store(true);
  c_.cleanupBackgroundQueue_->cancelAllOperations();
  // Waiting for the queue from its own thread would block on itself, hence the test. The empty
  // operation serves as a marker: once it is done, work queued ahead of it has ended. The wait is
  // bounded by kLongestWait.
  if (!c_.cleanupBackgroundQueue_->isCurrentThread())
    c_.cleanupBackgroundQueue_->addOperation([] {})->waitUntilDone(c_.services_.clock,
                                                                   DataBaseController::kLongestWait);
  if (auto old = c_.takeQueue(&DataBaseController::cleanupDatabaseQ_)) old->close();
  bool ok = true;
  std::string old;
  // With no current file there is nothing to set aside, and the rebuilt one is simply moved in.
  if (dbfiles::exists(c_.openingPath(path))) {
    old = firstFreeOldName(path, [this](const std::string& p) { return c_.openingPath(p); });
    if (Status s = dbfiles::move(c_.openingPath(path), c_.openingPath(old)); !s) {
      dedupTrace("commitCleanupDBRebuild: " + s.message());
      ok = false;
      // Cleared because the current file did not move; a name left here would suggest there is
      // something to put back.
      old.clear();
    }
  }
  if (ok) {
    if (Status s = dbfiles::move(c_.openingPath(staging), c_.openingPath(path)); !s) {
      dedupTrace("commitCleanupDBRebuild: " + s.message());
      ok = false;
      if (!old.empty())
        (void)dbfiles::move(c_.openingPath(old), c_.openingPath(path));  // the old one back in its place
    }
  }
  // After a failure the staging file is useless and would be in the way of the next rebuild.
  if (!ok) (void)dbfiles::remove(c_.openingPath(staging));
  // Reopened whatever the outcome, since the path then holds either the rebuilt database or the
  // former one.
  auto reopened = c_.openQueue(path);
  {
    std::lock_guard<std::mutex> g(c_.stateMu_);
    c_.cleanupDatabaseQ_ = reopened;
  }
  // Lifted after the new queue is in place, so cleanup work does not resume against a missing
  // database.
  c_.shouldStopCleanupDBOperation_.store(false);
  dedupTrace(std::string("commitCleanupDBRebuild: ") + (ok ? "the rebuilt cleanup database is in place at " :
                                                              "the cleanup database stays as it was at ") + path);
  return ok;
}

// --- stop, delete and recreate ---------------------------------------------------------------------

bool DataBaseControllerRebuild::stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(
    bool newBucketOrAdoption, bool shouldSkipDBRemovable) {
  const std::string mainPath = c_.dbPath();
  bool result = true;
  // Both the main and the cleanup steps depend on the main file being there; the journal further
  // down is handled independently.
  if (!mainPath.empty() && dbfiles::exists(c_.openingPath(mainPath))) {
    if (!shouldSkipDBRemovable) {
      // The flag goes up before the queue is cancelled and closed, so that a running block can
      // notice it and end early instead of prolonging the close.
      c_.shouldStopDBOperation_.store(true);
      c_.backgroundQueue_->cancelAllOperations();
      if (auto q = c_.takeQueue(&DataBaseController::databaseq_)) {
        q->setStopOperations(true);
        q->close();  // waits for the block running on it
      }
    }
    if (newBucketOrAdoption) {
      c_.shouldStopCleanupDBOperation_.store(true);
      c_.cleanupBackgroundQueue_->cancelAllOperations();
      if (auto q = c_.takeQueue(&DataBaseController::cleanupDatabaseQ_)) {
        q->setStopOperations(true);
        q->close();
      }
    }
    Status removal;
    if (!shouldSkipDBRemovable) removal = dbfiles::remove(c_.openingPath(mainPath));
    if (newBucketOrAdoption) {
      if (Status s = dbfiles::remove(c_.openingPath(c_.cleanupDBPath())); !s)
        dedupTrace("stopDBOperation: " + s.message());
    }
    // The file is still there either because its removal was to be skipped or because removal
    // failed. In the second case the file is kept and the profile's rows are deleted instead, and
    // that deletion alone decides the return value.
    if (dbfiles::exists(c_.openingPath(mainPath))) {
      if (!shouldSkipDBRemovable) {
        dedupTrace("Deleting DB at : " + mainPath + " error : " + removal.message(), false);
        dedupTrace("Starting renaming the main table in DB: " + mainPath);
        c_.setMainQueue(c_.openQueue(mainPath));
        // Lowered before the rows are deleted, as work started under a raised stop flag could end
        // at once.
        c_.shouldStopDBOperation_.store(false);
        result = c_.deleteAllRecordsforProfileName(c_.profileName_, "Online");
      }
    } else {
      dedupTrace("Recreating DB at : " + mainPath);
      recreateMainDB();
    }
    if (newBucketOrAdoption) {
      dedupTrace("Recreating cleanup table on new bucket or adopting user : " + c_.userName_);
      recreateCleanupDB();
    }
  }
  const std::string journal = c_.cdpDbPath();
  if (!journal.empty() && dbfiles::exists(c_.openingPath(journal))) recreateTempCDPDB();
  return result;
}

// Opens the path again and builds the schema anew for the account type. The queue is handed to the
// controller even when opening failed, so no stale queue stays behind.
void DataBaseControllerRebuild::recreateMainDB() {
  const std::string mainPath = c_.dbPath();
  if (mainPath.empty()) return;
  const int type = c_.accountType();
  c_.shouldStopDBOperation_.store(false);
  auto q = c_.openQueue(mainPath);
  c_.setMainQueue(q);
  dedupTrace("recreateMainDB DB Path : " + mainPath + " ForUserType : " + std::to_string(type));
  if (q) c_.runSchemaBlock(*q, type != 0, type == 1, DataBaseController::SchemaKind::RecreateMain);
}

void DataBaseControllerRebuild::recreateCleanupDB() {
  const int type = c_.accountType();
  std::string folder;
  // The folder must exist before a database can be opened in it; the returned folder text itself
  // is not needed here.
  if (!c_.ensureFolder(type != 0, &folder)) return;
  const std::string cleanupPath = c_.cleanupDBPath();
  if (cleanupPath.empty()) return;
  c_.shouldStopCleanupDBOperation_.store(false);
  auto q = c_.openQueue(cleanupPath);
  {
    std::lock_guard<std::mutex> g(c_.stateMu_);
    c_.cleanupDatabaseQ_ = q;
  }
  if (q) c_.runSchemaBlock(*q, type != 0, type == 1, DataBaseController::SchemaKind::RecreateCleanup);
}

void DataBaseControllerRebuild::recreateTempCDPDB() {
  // Account type 0 leaves here with its journal untouched.
  if (c_.accountType() == 0) return;
  if (auto q = c_.takeQueue(&DataBaseController::cdpDatabaseQ_)) {
    q->setStopOperations(true);
    q->close();
  }
  if (Status s = dbfiles::remove(c_.openingPath(c_.cdpDbPath())); !s) dedupTrace("recreateTempCDPDB: " + s.message());
  std::string folder;
  if (!c_.ensureFolder(true, &folder)) return;
  const std::string journal = DatabaseLocations::journalPath(folder, c_.userName_);
  auto q = c_.openQueue(journal);
  {
    std::lock_guard<std::mutex> g(c_.stateMu_);
    // Path and queue change under one lock, so a reader holding it does not see the new path with
    // the old queue.
    c_.cdpDbPath_ = journal;
    c_.cdpDatabaseQ_ = q;
  }
  if (q) {
    q->inTransaction([](DatabaseHandle& h, bool&) {
      h.setWal();
      // The table is already there when the old file could not be removed and was opened again;
      // creating it is then skipped.
      if (!h.tableExists("cdp_temp")) BackupDatabase(h).createJournalTable();
    });
  }
}

}  // namespace tarsel
