/*
 * Manages one SQLite handle, db_, over the life of a local file database. Initialization either
 * prepares the master and leaves it closed, or creates a pending file with its table and an open
 * exclusive transaction. The record writers then pass through writePending to insertValues, which
 * adds rows to that transaction; commitTransaction has to come before the handle is released.
 * mTempFilePath_ names the pending file from its creation until a rename or a failure clears it,
 * and the closing methods act on it. Each new handle replaces the previous one through
 * releaseHandle.
 */
#include "daemon/database/local/LocalTSDatabaseWrapper.h"

#include <ctime>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/LocalFileTables.h"
#include "daemon/database/local/LocalFolders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/Utf16.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace {

// The column order here, the list in kInsertPending, kPendingColumns and the index used by
// insertRecord belong together: values are bound by position, so a change to one needs the others
// changed too.
constexpr const char* kCreatePendingTable =
    "CREATE TABLE FILE_TABLE_TEMP(FILEPATH char(1024) primary key collate binary,FILE_LMD char(256),FILE_SIZE "
    "__int64, ENC_METHOD char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, OPERATION_TYPE char(32),BKSET_LMD "
    "char(50), SYNC_DATE char(50),VERSION integer(3),FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024))";
constexpr const char* kInsertPending =
    "INSERT INTO FILE_TABLE_TEMP  ( FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, "
    "OPERATION_TYPE, BKSET_LMD, SYNC_DATE,VERSION,FOLDER_ID,MPC,ENC_NAME ) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::size_t kPendingColumns = 13;

std::string withoutProgress(const std::string& path) {
  static const std::string ext = ".progress";
  // The strict comparison leaves a path that is nothing but ".progress" as it is, so the result is
  // never empty for a path that had text.
  if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
    return path.substr(0, path.size() - ext.size());
  return path;
}

// Shifts UTF-16 units rather than bytes, so the result can be turned back into UTF-8. With delta
// 63, "/ab" keeps its slash while 97 becomes 160 and 98 becomes 161; the cast wraps sums modulo
// 65536. Text that cannot be converted gives "".
std::string scramble(const std::string& path, int delta) {
  auto units = utf16::fromUtf8(path, true);
  if (!units) return "";
  for (char16_t& u : *units)
    if (u != u'\'' && u != u'/' && u != u'\\') u = static_cast<char16_t>(u + delta);
  return utf16::toUtf8(*units);
}

}  // namespace

LocalTSDatabaseWrapper::LocalTSDatabaseWrapper(LocalFileDatabaseServices services) : services_(std::move(services)) {
  // The methods below dereference services_.clock without testing it, so the requirement is made
  // once, here.
  requireClock(services_.clock, "LocalTSDatabaseWrapper");
}

LocalTSDatabaseWrapper::~LocalTSDatabaseWrapper() { releaseHandle(); }

void LocalTSDatabaseWrapper::releaseHandle() {
  if (db_) db_->close();
  db_.reset();
}

// A given user name decides first, then the account read from the folder path; the isDedupServer_
// flag counts only when neither yields a name.
bool LocalTSDatabaseWrapper::dedupForFolder(const std::string& folder, const std::string& user) const {
  std::string account = user.empty() ? ldbfolders::accountFromFolder(folder) : user;
  if (account.empty()) return isDedupServer_;
  return services_.dedupFor(account);
}

bool LocalTSDatabaseWrapper::initializeDatabaseAtPath(const std::string& folder, const std::string& mainDBName,
                                                      int listingCGI) {
  const bool dedup = dedupForFolder(folder, mainDBName);
  const std::string marker = services_.key("ApplicationName") + "Local";
  // Tested before makeFolder, so a refused folder is not created on the drive. The marker may
  // stand anywhere in the path.
  if (dedup && folder.find(marker) != std::string::npos && !ldbfolders::isDriveDatabaseFolder(folder)) return false;
  if (!ldbfolders::makeFolder(folder)) {
    daemonTrace("LDB folder refused (a link, or not made): " + folder);
    return false;
  }
  const std::string base = ldbfolders::withSlash(folder);
  const std::string oldMaster = base + mainDBName + "_Dedup.mvenc";
  // An existing new-style master is never overwritten by the older one. The database list is
  // rewritten in both cases, since it may still carry the old name.
  if (dbfiles::exists(oldMaster)) {
    const std::string master = base + mainDBName + ".mvenc";
    if (!dbfiles::exists(master)) (void)dbfiles::move(oldMaster, master);
    (void)ldbfolders::rewriteDatabaseList(folder);
    services_.clock->sleepFor(std::chrono::seconds(1));
  }
  return listingCGI != 0 ? initializeMaster(base, folder, mainDBName, dedup) : createPending(base);
}

bool LocalTSDatabaseWrapper::initializeMaster(const std::string& base, const std::string& folder,
                                              const std::string& user, bool dedup) {
  // The master is prepared in a fixed order: plain file, keyed open, journal mode, then tables and
  // root row in one exclusive transaction.
  services_.clock->sleepFor(std::chrono::seconds(1));
  releaseHandle();
  const bool wifi = services_.wifi(user);
  const std::string path = base + user + ".mvenc";
  if (!ldbfolders::prepareFile(path)) {
    daemonTrace("DB Error while Opening Main DB " + path + " is not a plain file code 14");
    return false;
  }
  db_ = std::make_unique<DatabaseHandle>(path, *services_.clock, DatabaseHandle::Folder::WithoutLinks);
  if (!db_->open()) {
    daemonTrace("DB Error while Opening Main DB " + db_->lastErrorMessage() + " code " +
                std::to_string(db_->lastErrorCode()));
    releaseHandle();
    return false;
  }
  // SQLite cannot switch to the write-ahead log inside a transaction, so this precedes the
  // exclusive begin. Wi-Fi accounts and FAT volumes keep the mode they have.
  if (!wifi && !services_.fat(folder)) (void)db_->setWal();
  (void)db_->beginExclusiveTransaction();
  LocalFileTables tables(*db_, dedup);
  // Tables are created only when the folder table is absent, so an existing master keeps its rows;
  // the root row is requested on every run.
  if (!tables.hasFolderTable()) (void)tables.createTables();
  (void)tables.insertRootFolder();
  (void)db_->commit();
  if (db_->lastErrorCode() != 0)
    daemonTrace("DB Error while commiting local database: " + db_->lastErrorMessage() +
                " code: " + std::to_string(db_->lastErrorCode()));
  db_->close();
  return true;
}

bool LocalTSDatabaseWrapper::createPending(const std::string& base) {
  // An index of -1 means no Wi-Fi batch. Index 3 gives a name ending in ".mvt.wifi_3.progress".
  const std::string suffix = wifvOrodovIndex_ != -1 ? ".mvt.wifi_" + std::to_string(wifvOrodovIndex_) + ".progress"
                                                    : std::string(".mvt.progress");
  const auto path = ldbfolders::createUniqueFile(base, ldbfolders::pendingStamp(*services_.clock), suffix);
  if (!path) {
    daemonTrace("DB Error While Opening Temp Table cannot create a pending file in " + base + " 14");
    return false;
  }
  // Remembered for openDatabaseAtPath without a file name and for the later rename.
  mTempFilePath_ = *path;
  releaseHandle();
  db_ = std::make_unique<DatabaseHandle>(*path, *services_.clock, DatabaseHandle::Folder::WithoutLinks);
  services_.clock->sleepFor(std::chrono::seconds(1));
  if (db_->open()) {
    (void)db_->beginExclusiveTransaction();
    // Success returns with the transaction still open, so the records that follow join it and
    // become durable together at commitTransaction.
    if (db_->executeUpdate(kCreatePendingTable)) return true;
    daemonTrace("DB Error While Creating temp table in file " + db_->lastErrorMessage() + "  " +
                std::to_string(db_->lastErrorCode()));
    (void)db_->commit();
  } else {
    daemonTrace("DB Error While Opening Temp Table " + db_->lastErrorMessage() + " " +
                std::to_string(db_->lastErrorCode()));
  }
  // The handle goes before the file is deleted, and the remembered path is cleared afterwards so
  // that no later rename looks for a deleted file.
  releaseHandle();
  (void)dbfiles::remove(*path);
  mTempFilePath_.clear();
  return false;
}

bool LocalTSDatabaseWrapper::openDatabaseAtPath(const std::string& folder, const std::optional<std::string>& file) {
  releaseHandle();
  const std::string path = file ? ldbfolders::withSlash(folder) + *file : mTempFilePath_;
  if (path.empty()) return false;
  // Built before the path is checked because the failure trace below reads its error from db_. The
  // existence test must come before prepareFile, which would otherwise create an empty file for a
  // missing name.
  db_ = std::make_unique<DatabaseHandle>(path, *services_.clock, DatabaseHandle::Folder::WithoutLinks);
  // Only an existing regular file: a name that is a link, or missing, is refused.
  if (!dbfiles::exists(path) || !ldbfolders::prepareFile(path) || !db_->open()) {
    // A refusal by the path checks may leave the error code at 0; the trace then shows 14,
    // SQLite's code for a file it cannot open.
    daemonTrace("DB Error while Opening tempDatabase " + db_->lastErrorMessage() + ", " +
                std::to_string(db_->lastErrorCode() ? db_->lastErrorCode() : 14));
    releaseHandle();
    return false;
  }
  return true;
}

bool LocalTSDatabaseWrapper::insertRecord(const Record& record, bool shouldEncrypt, int listingCGI,
                                          std::string* error) {
  // The caller passes 12 values, without OPERATION_TYPE.
  if (record.size() != kPendingColumns - 1) return false;
  Record values = record;
  // Index 6 is the place of OPERATION_TYPE, so BKSET_LMD moves from 6 to 7 and the record reaches
  // its 13 values.
  values.insert(values.begin() + 6, SqlValue("INSERT"));
  return writePending(std::move(values), shouldEncrypt, listingCGI, error);
}

bool LocalTSDatabaseWrapper::updateRecord(const Record& record, bool shouldEncrypt, int listingCGI,
                                          std::string* error) {
  // Unlike insertRecord, this expects all 13 values with OPERATION_TYPE already filled in by the
  // caller; insertValues refuses any other length.
  return writePending(record, shouldEncrypt, listingCGI, error);
}

bool LocalTSDatabaseWrapper::renameRecord(const Record& record, bool shouldEncrypt, int listingCGI,
                                          std::string* error) {
  return writePending(record, shouldEncrypt, listingCGI, error);
}

bool LocalTSDatabaseWrapper::deleteRecord(const std::string& path, bool shouldEncrypt, int listingCGI,
                                          std::string* error) {
  // Only the path and the operation carry information; the other values fill the remaining columns
  // to reach 13.
  Record values{path, "NA", 0, "", "", false, "DELETE", "", "", "", "", "", ""};
  return writePending(std::move(values), shouldEncrypt, listingCGI, error);
}

bool LocalTSDatabaseWrapper::writePending(Record values, bool shouldEncrypt, int listingCGI, std::string* error) {
  // Records go only into a pending database: the master tables are written by
  // the merge and the direct write, which build their rows themselves.
  if (listingCGI != 0) return false;
  // Only FILEPATH is scrambled, and only when it holds text: a NULL or a number passes through
  // unchanged.
  if (shouldEncrypt && !values.empty()) {
    if (const auto* path = std::get_if<std::string>(&values[0].storage())) values[0] = encryptPath(*path);
  }
  return insertValues(values, kPendingTable, error);
}

bool LocalTSDatabaseWrapper::insertValues(const Record& values, const std::string& table, std::string* error) {
  // These refusals leave `error` untouched; it is filled only when SQLite rejects the insert.
  if (table != kPendingTable || values.size() != kPendingColumns || !db_) return false;
  if (db_->executeUpdate(kInsertPending, values)) return true;
  if (error) *error = db_->lastErrorMessage();
  return false;
}

void LocalTSDatabaseWrapper::beginTransaction() {
  if (db_) (void)db_->beginExclusiveTransaction();
}

void LocalTSDatabaseWrapper::commitTransaction() {
  if (db_) (void)db_->commit();
}

void LocalTSDatabaseWrapper::closeDatabase() {
  if (db_) db_->close();
}

void LocalTSDatabaseWrapper::unInitializeDatabase() {
  // The error has to be read before releaseHandle, which discards the handle that holds it.
  if (db_ && db_->lastErrorCode() != 0)
    daemonTrace("unInitializeDatabase " + mTempFilePath_ + " ext " + withoutProgress(mTempFilePath_) +
                " \n error is " + db_->lastErrorMessage() + " and code is " + std::to_string(db_->lastErrorCode()));
  releaseHandle();
  // A de-duplicating server keeps both the ".progress" name and mTempFilePath_, so
  // renameMvtProgressToMvt can still finish the file later.
  if (isDedupServer_ || mTempFilePath_.empty()) return;
  (void)dbfiles::move(mTempFilePath_, withoutProgress(mTempFilePath_));
  mTempFilePath_.clear();
}

void LocalTSDatabaseWrapper::renameMvtProgressToMvt() {
  // An empty path means there is no pending file or it was already renamed, so a second call does
  // nothing.
  if (mTempFilePath_.empty()) return;
  if (db_ && db_->lastErrorCode() != 0)
    daemonTrace("renameMvtProgressToMvt " + mTempFilePath_ + " ext " + withoutProgress(mTempFilePath_) +
                " \n error is " + db_->lastErrorMessage() + " and code is " + std::to_string(db_->lastErrorCode()));
  (void)dbfiles::move(mTempFilePath_, withoutProgress(mTempFilePath_));
  mTempFilePath_.clear();
}

void LocalTSDatabaseWrapper::removeDataBaseAtPath(const std::string& path) {
  releaseHandle();
  (void)dbfiles::remove(path);
}

std::optional<std::string> LocalTSDatabaseWrapper::lastErrorMessage() const {
  // After a failed initialization or open the handle is gone, so the answer is nullopt and the
  // message is found only in the trace.
  if (!db_) return std::nullopt;
  return db_->lastErrorMessage();
}

bool LocalTSDatabaseWrapper::isGoodConnection() {
  if (!db_ || !db_->isOpen()) return false;
  ResultSet rs = db_->executeQuery("SELECT name FROM sqlite_master WHERE type='table'");
  if (!rs.isValid()) return false;
  // The rows are read to the end because SQLite can report an error at any step, not just at the
  // start. A database without tables still counts as good.
  while (rs.next()) {
  }
  return !rs.hadError();
}

std::string LocalTSDatabaseWrapper::encryptPath(const std::string& path) { return scramble(path, 63); }

std::string LocalTSDatabaseWrapper::decryptPath(const std::string& path) { return scramble(path, -63); }

}  // namespace tarsel
