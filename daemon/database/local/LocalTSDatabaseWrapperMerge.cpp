// The merge of pending databases into the master, and the direct write.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/LocalFileTables.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalNames.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

constexpr const char* kPendingInserts =
    "SELECT FILEPATH, FILE_LMD, FILE_SIZE, VERSION, FOLDER_ID, MPC, ENC_NAME FROM FILE_TABLE_TEMP "
    "WHERE OPERATION_TYPE = ? order by FILEPATH";
constexpr const char* kPendingPaths = "SELECT FILEPATH FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = ?";

// The merge's transaction, cut into committed slices: every kSliceStatements
// statements the slice is committed, the merge takes the pauses its pacing
// owes (kPace for every kPaceEvery statements) with no lock held (a writer
// waiting on the busy handler gets the database then), and a new exclusive
// transaction begins. A slice whose commit fails, or whose transaction SQLite
// rolled back by itself (full disk, I/O error, no memory, a trigger's
// ROLLBACK), marks the merge lost: the caller then keeps the pending file,
// whose records are applied again by the next run (inserts replace, deletions
// repeat harmlessly).
class SlicedTransaction {
 public:
  SlicedTransaction(DatabaseHandle& db, Clock& clock) : db_(db), clock_(clock) {}
  // After each statement: notes a rolled-back transaction, and at the end of
  // a slice commits, pauses and begins the next one.
  void operator()() {
    if (lost_) return;
    if (!db_.isInTransaction()) {
      lose("rolled back");
      return;
    }
    if (++paced_ == LocalTSDatabaseWrapper::kPaceEvery) {
      paced_ = 0;
      owed_ += LocalTSDatabaseWrapper::kPace;
    }
    if (++count_ < LocalTSDatabaseWrapper::kSliceStatements) return;
    count_ = 0;
    if (!db_.commit()) {
      lose("commit failed");
      return;
    }
    pause();
    if (!db_.beginExclusiveTransaction()) lose("begin failed");
  }
  // Commits the last slice; false when any slice was lost.
  bool finish() {
    if (!lost_ && !db_.isInTransaction()) lose("rolled back");
    if (lost_) {
      if (db_.isInTransaction()) (void)db_.rollback();
      return false;
    }
    if (!db_.commit()) {
      lose("commit failed");
      return false;
    }
    pause();
    return true;
  }
  bool lost() const { return lost_; }
  const std::string& why() const { return why_; }

 private:
  void lose(const std::string& why) {
    lost_ = true;
    why_ = why + (db_.lastErrorMessage().empty() ? "" : ": " + db_.lastErrorMessage());
  }

  void pause() {
    if (owed_ > Clock::Duration::zero()) clock_.sleepFor(owed_);
    owed_ = Clock::Duration::zero();
  }

  DatabaseHandle& db_;
  Clock& clock_;
  int count_ = 0;
  int paced_ = 0;
  Clock::Duration owed_{0};
  bool lost_ = false;
  std::string why_;
};

// The master's journal mode ("wal", "delete", ...); "" when it cannot be
// read (the merge's first statement then tells why).
std::string journalModeOf(DatabaseHandle& db) {
  ResultSet rs = db.executeQuery("PRAGMA journal_mode");
  return rs.next() ? rs.text(0) : std::string();
}

// Syncs an open file or folder by its path (not following a link); the errno.
int syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// Makes a merge's slices durable before its pending file may go: slices
// committed to the write-ahead log without a sync are copied into the database
// file by a full checkpoint, which syncs it; when a reader keeps the checkpoint
// from reaching the log's end, the log file (and its folder, which may hold a
// log made by this merge) is synced instead. A master in a rollback journal
// synced every commit: the checkpoint answers -1 and nothing is left to do.
// False (`why` set) when the log could not be made durable.
bool syncMergedLog(DatabaseHandle& master, const std::string& masterFolder, std::string& why) {
  std::int64_t busy = 1, frames = 0, copied = 0;
  {
    ResultSet rs = master.executeQuery("PRAGMA wal_checkpoint(FULL)");
    if (!rs.next()) {
      why = "checkpoint failed: " + master.lastErrorMessage();
      return false;
    }
    busy = rs.int64(0);
    frames = rs.int64(1);
    copied = rs.int64(2);
  }
  if (frames < 0 || (busy == 0 && copied == frames)) return true;
  int rc = syncPath(master.databasePath() + "-wal", 0);
  if (rc == 0) rc = syncPath(masterFolder, O_DIRECTORY);
  if (rc == 0) return true;
  why = "log not synced: " + std::string(std::strerror(rc));
  return false;
}

}  // namespace

std::unique_ptr<DatabaseHandle> LocalTSDatabaseWrapper::openMasterFor(const std::string& masterFolder,
                                                                      const std::string& user, std::string* error,
                                                                      MasterCommits commits) {
  const std::string path = masterFolder + user + ".mvenc";
  auto master = std::make_unique<DatabaseHandle>(path, *services_.clock, DatabaseHandle::Folder::WithoutLinks);
  // The commit mode is set before the first transaction (SQLite refuses to
  // change it inside one).
  auto mergeCommits = [&] {
    if (commits != MasterCommits::Merge || journalModeOf(*master) != "wal") return true;
    return master->executeStatements("PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = " +
                                     std::to_string(kMergeCheckpointPages));
  };
  if (!ldbfolders::prepareFile(path) || !master->open() || !mergeCommits() || !master->beginExclusiveTransaction()) {
    if (error) *error = master->lastErrorMessage();
    daemonTrace("DB Error 2 " + std::to_string(master->lastErrorCode() ? master->lastErrorCode() : 14));
    master->close();
    return nullptr;
  }
  return master;
}

bool LocalTSDatabaseWrapper::updateMasterDatabase(const std::string& masterFolder, const std::string& mainDBName,
                                                  std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(masterFolder, ec)) return false;
  return updateMasterDatabaseWorker(masterFolder, mainDBName, error);
}

bool LocalTSDatabaseWrapper::updateMasterDatabaseWorker(const std::string& masterFolder,
                                                        const std::string& mainDBName, std::string* error) {
  if (!db_ || !db_->isOpen()) return false;
  auto master = openMasterFor(masterFolder, mainDBName, error, MasterCommits::Merge);
  if (!master) return false;
  LocalFileTables tables(*master, dedupForFolder(masterFolder, mainDBName));
  if (!tables.hasFolderTable() && tables.createTables()) (void)tables.insertRootFolder();
  SlicedTransaction pace(*master, *services_.clock);
  bool stopped = false;

  ResultSet inserts = db_->executeQuery(kPendingInserts, SqlArguments{"INSERT"});
  while (!stopped && inserts.next()) {
    bool missing = false;
    for (int c = 0; c < 7; ++c) missing = missing || inserts.isNull(c);
    const std::string path = inserts.text(0);
    const auto dirId = tables.parentDirId(path, stopped, std::ref(pace));
    if (stopped || pace.lost()) break;
    if (missing || !dirId) continue;
    LocalFileTables::FileRow row;
    row.dirId = *dirId;
    row.name = ldb::fileName(ldb::lastComponent(path));
    row.lmd = inserts.text(1);
    row.size = inserts.int64(2);
    row.version = inserts.int64(3);
    row.hash = LocalFileTables::kPlaceholderHash;
    row.thumb = MVUtility::isSupportedImage(path);
    row.folderId = inserts.text(4);
    row.mpc = inserts.text(5);
    row.encName = inserts.text(6);
    (void)tables.insertOrUpdateFile(row);
    stopped = LocalFileTables::isStopCode(master->lastErrorCode());
    pace();
  }
  inserts.close();

  if (!stopped && !pace.lost()) {
    ResultSet deletes = db_->executeQuery(kPendingPaths, SqlArguments{"DELETE"});
    while (!stopped && !pace.lost() && deletes.next()) {
      (void)tables.deletePath(deletes.text(0));
      stopped = LocalFileTables::isStopCode(master->lastErrorCode());
      pace();
    }
  }
  // UPDATE and RENAME records are not written by any writer of these
  // databases; a file's new state arrives as an INSERT record.
  const int stopCode = master->lastErrorCode();
  bool committed = pace.finish();
  // A stopped merge keeps its pending file: its committed slices need no sync.
  std::string unsynced;
  if (committed && !stopped && !syncMergedLog(*master, masterFolder, unsynced)) committed = false;
  master->close();
  if (stopped) daemonTrace("Local DB merge stopped at code " + std::to_string(stopCode) + ": " + masterFolder);
  if (!committed) {
    const std::string why = unsynced.empty() ? pace.why() : unsynced;
    daemonTrace("Local DB merge not committed (" + why + "): " + masterFolder);
    if (error) *error = why;
  }
  return !stopped && committed;
}

bool LocalTSDatabaseWrapper::mergeDatabase(const std::string& pendingPath, const std::string& masterFolder,
                                           const std::string& mainDBName, std::string* error) {
  releaseHandle();
  db_ = std::make_unique<DatabaseHandle>(pendingPath, *services_.clock, DatabaseHandle::Folder::WithoutLinks);
  bool merged = false;
  if (db_->open()) merged = updateMasterDatabaseWorker(masterFolder, mainDBName, error);
  releaseHandle();
  return merged;
}

bool LocalTSDatabaseWrapper::cleanupDatabaseAtPath(const std::string& folder, const std::string& mainDBName,
                                                   std::string* error) {
  const std::vector<std::string> pending = ldbfolders::pendingDatabasesBelow(folder);
  const std::string master = ldbfolders::withSlash(folder);
  for (const auto& path : pending) {
    // A pending database whose merge did not complete stays for the next run.
    if (mergeDatabase(path, master, mainDBName, error)) (void)dbfiles::remove(path);
  }
  return !pending.empty();
}

bool LocalTSDatabaseWrapper::updateMasterDatabaseTable(const std::string& masterFolder, const std::string& mainDBName,
                                                       const std::vector<Record>& records,
                                                       const std::string& operationType, std::string* error) {
  auto master = openMasterFor(masterFolder, mainDBName, error, MasterCommits::Synced);
  if (!master) return false;
  const bool dedup = dedupForFolder(masterFolder, mainDBName);
  LocalFileTables tables(*master, dedup);
  if (!tables.hasFolderTable() && tables.createTables()) (void)tables.insertRootFolder();
  bool stopped = false;
  if (operationType == "Insert") {
    for (const Record& r : records) {
      if (!tables.writeRecord(r) || !master->isInTransaction()) {
        stopped = true;
        break;
      }
    }
  } else if (operationType == "Delete") {
    for (const Record& r : records) {
      if (r.empty()) continue;
      const auto* path = std::get_if<std::string>(&r[0].storage());
      if (!path) continue;
      (void)tables.deletePath(*path);
      stopped = LocalFileTables::isStopCode(master->lastErrorCode()) || !master->isInTransaction();
      if (stopped) break;
    }
  }
  // A transaction SQLite rolled back by itself, or a commit that fails, is a
  // failed write: none of its rows are kept, and the caller is told so.
  bool committed = master->isInTransaction();
  if (!committed && error) *error = "transaction rolled back: " + master->lastErrorMessage();
  committed = committed && master->commit();
  if (!committed && error && error->empty()) *error = master->lastErrorMessage();
  if (master->isInTransaction()) (void)master->rollback();
  master->close();
  return !stopped && committed;
}

void LocalTSDatabaseWrapper::insertRecordIntoMainDB(const std::vector<Record>& records,
                                                    const std::string& masterFolder, const std::string& userName,
                                                    const std::string& operationType) {
  (void)updateMasterDatabaseTable(masterFolder, userName, records, operationType);
}

bool LocalTSDatabaseWrapper::vacuum(const std::string& accountFolder, const std::string& rootFolder,
                                    const std::string& mainDBName, std::string* error) {
  releaseHandle();
  const std::string path = ldbfolders::withSlash(rootFolder) + accountFolder + "/" + mainDBName + ".mvenc";
  if (!dbfiles::exists(path)) {
    if (error) *error = "unable to open database file";
    return false;
  }
  DatabaseHandle db(path, *services_.clock, DatabaseHandle::Folder::WithoutLinks);
  if (!db.open()) {
    if (error) *error = db.lastErrorMessage();
    return false;
  }
  const bool ok = db.executeStatements("VACUUM");
  if (!ok && error) *error = db.lastErrorMessage();
  db.close();
  return ok;
}

}  // namespace tarsel
