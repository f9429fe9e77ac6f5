// The merge of pending databases into the master, and the direct write.
#include <filesystem>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/LocalFileTables.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalNames.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

void daemonTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

constexpr const char* kPendingInserts =
    "SELECT FILEPATH, FILE_LMD, FILE_SIZE, VERSION, FOLDER_ID, MPC, ENC_NAME FROM FILE_TABLE_TEMP "
    "WHERE OPERATION_TYPE = ? order by FILEPATH";
constexpr const char* kPendingPaths = "SELECT FILEPATH FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = ?";

// Counts the statements of a merge and pauses after every kPaceEvery.
class Pacer {
 public:
  explicit Pacer(Clock& clock) : clock_(clock) {}
  void operator()() {
    if (++count_ < LocalTSDatabaseWrapper::kPaceEvery) return;
    count_ = 0;
    clock_.sleepFor(LocalTSDatabaseWrapper::kPace);
  }

 private:
  Clock& clock_;
  int count_ = 0;
};

}  // namespace

std::unique_ptr<DatabaseHandle> LocalTSDatabaseWrapper::openMasterFor(const std::string& masterFolder,
                                                                      const std::string& user, std::string* error) {
  const std::string path = masterFolder + user + ".mvenc";
  auto master = std::make_unique<DatabaseHandle>(path, *services_.clock);
  if (!ldbfolders::prepareFile(path) || !master->open() || !master->beginExclusiveTransaction()) {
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
  auto master = openMasterFor(masterFolder, mainDBName, error);
  if (!master) return false;
  LocalFileTables tables(*master, dedupForFolder(masterFolder, mainDBName));
  if (!tables.hasFolderTable() && tables.createTables()) (void)tables.insertRootFolder();
  Pacer pace(*services_.clock);
  bool stopped = false;

  ResultSet inserts = db_->executeQuery(kPendingInserts, SqlArguments{"INSERT"});
  while (!stopped && inserts.next()) {
    bool missing = false;
    for (int c = 0; c < 7; ++c) missing = missing || inserts.isNull(c);
    const std::string path = inserts.text(0);
    const auto dirId = tables.parentDirId(path, stopped, std::ref(pace));
    if (stopped) break;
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
    pace();
    stopped = LocalFileTables::isStopCode(master->lastErrorCode());
  }
  inserts.close();

  if (!stopped) {
    ResultSet deletes = db_->executeQuery(kPendingPaths, SqlArguments{"DELETE"});
    while (!stopped && deletes.next()) {
      (void)tables.deletePath(deletes.text(0));
      pace();
      stopped = LocalFileTables::isStopCode(master->lastErrorCode());
    }
  }
  // UPDATE and RENAME records are not written by any writer of these
  // databases; a file's new state arrives as an INSERT record.
  const int stopCode = master->lastErrorCode();
  (void)master->commit();
  master->close();
  if (stopped) daemonTrace("Local DB merge stopped at code " + std::to_string(stopCode) + ": " + masterFolder);
  return !stopped;
}

bool LocalTSDatabaseWrapper::mergeDatabase(const std::string& pendingPath, const std::string& masterFolder,
                                           const std::string& mainDBName, std::string* error) {
  releaseHandle();
  db_ = std::make_unique<DatabaseHandle>(pendingPath, *services_.clock);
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
  auto master = openMasterFor(masterFolder, mainDBName, error);
  if (!master) return false;
  const bool dedup = dedupForFolder(masterFolder, mainDBName);
  LocalFileTables tables(*master, dedup);
  if (!tables.hasFolderTable() && tables.createTables()) (void)tables.insertRootFolder();
  bool stopped = false;
  if (operationType == "Insert") {
    for (const Record& r : records) {
      if (!tables.writeRecord(r)) {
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
      stopped = LocalFileTables::isStopCode(master->lastErrorCode());
      if (stopped) break;
    }
  }
  (void)master->commit();
  master->close();
  return !stopped;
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
  DatabaseHandle db(path, *services_.clock);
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
