/*
 * Records file changes in small pending databases and later folds them into the account's master
 * list, which also answers size and search queries. One handle, db_, serves all of it, so opening
 * another database closes the current one and ends a running search. The usual path is
 * initializeDatabaseAtPath with listingCGI 0, the record methods, then unInitializeDatabase, which
 * gives the pending file its final name. cleanupDatabaseAtPath then merges the waiting files into
 * the master and deletes those that were committed.
 */
#include "daemon/database/local/TSDatabaseWrapper.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"

namespace tarsel {

namespace {

// FILEPATH as primary key carries the merge: inserting a known path fails with a constraint error,
// and applyPendingTo answers that with an UPDATE.
constexpr const char* kCreateMaster =
    "CREATE TABLE FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
    "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, BKSET_LMD char(50), SYNC_DATE char(50))";
// The key is the path alone, without the operation, so one pending database holds at most one
// record per path; a second one is refused by insertValues.
constexpr const char* kCreatePending =
    "CREATE TABLE FILE_TABLE_TEMP(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, "
    "ENC_METHOD char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, OPERATION_TYPE char(32),BKSET_LMD char(50), "
    "SYNC_DATE char(50))";
constexpr const char* kInsertMaster =
    "INSERT INTO FILE_TABLE (FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, BKSET_LMD, "
    "SYNC_DATE) VALUES(?,?,?,?,?,?,?,?)";
constexpr const char* kInsertPending =
    "INSERT INTO FILE_TABLE_TEMP  ( FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, "
    "OPERATION_TYPE, BKSET_LMD, SYNC_DATE ) VALUES(?,?,?,?,?,?,?,?,?)";
// OPERATION_TYPE is left out of the columns, so positions 0 to 7 line up with the parameters of
// kInsertMaster.
constexpr const char* kPendingRows =
    "SELECT FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE "
    "FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = ?";
// SQLite's primary result code for a violated constraint; in FILE_TABLE the only constraint is the
// unique FILEPATH.
constexpr int kConstraint = 19;

// "a.mvt.progress" becomes "a.mvt"; a path without the ending, or one that is nothing but the
// ending, comes back unchanged.
std::string withoutProgress(const std::string& path) {
  static const std::string ext = ".progress";
  if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
    return path.substr(0, path.size() - ext.size());
  return path;
}

// The upper bound of the byte range of every text that begins with `prefix`:
// the prefix with its last byte raised by one ("\" -> "]"). Prefixes here end
// with "\", which is never 0xFF.
std::string rangeEnd(std::string prefix) {
  // For "\A\" the bound is "\A]": "\A\b" lies inside the range, while "\AB" and "\Ab" fall
  // outside. An empty prefix gives an empty bound, and so a range that matches nothing.
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

TSDatabaseWrapper::TSDatabaseWrapper(Clock& clock) : clock_(clock) {}

// Dropping the object closes the handle but renames nothing: a pending file not passed through
// unInitializeDatabase keeps its ".progress" name.
TSDatabaseWrapper::~TSDatabaseWrapper() { releaseHandle(); }

// The search result reads from the connection, so it has to go before the connection is closed.
void TSDatabaseWrapper::releaseHandle() {
  mSearchResultSet_.reset();
  if (db_) db_->close();
  db_.reset();
}

// On failure the unopened handle stays in db_, which is why openExisting and createPending release
// it themselves. Code that needs a usable connection must test isOpen(), not just db_.
bool TSDatabaseWrapper::openPlain(const std::string& path, std::string* error) {
  releaseHandle();
  db_ = std::make_unique<DatabaseHandle>(path, clock_, DatabaseHandle::Folder::WithoutLinks);
  if (!ldbfolders::prepareFile(path)) {
    setError(error, "not a plain file: " + path);
    return false;
  }
  if (!db_->openWithOutKey()) {
    setError(error, db_->lastErrorMessage());
    return false;
  }
  return true;
}

// The existence test comes first because openPlain also serves initializeDatabaseAtPath, where the
// master may not be there yet; a query must not start a new database.
bool TSDatabaseWrapper::openExisting(const std::string& path, std::string* error) {
  releaseHandle();
  if (!dbfiles::exists(path)) {
    setError(error, "unable to open database file");
    return false;
  }
  if (openPlain(path, error)) return true;
  releaseHandle();
  return false;
}

bool TSDatabaseWrapper::initializeDatabaseAtPath(const std::string& folder, const std::string& mainDBName,
                                                 int listingCGI, std::string* error) {
  if (!ldbfolders::makeFolder(folder)) {
    setError(error, "the LDB folder cannot be made (or is a link): " + folder);
    return false;
  }
  // From here the two modes part: 0 starts a new pending file and leaves the master alone, any
  // other value opens or makes the master. Both wait a second on clock_, so callers are held up
  // that long.
  if (listingCGI == 0) return createPending(folder, error);
  clock_.sleepFor(std::chrono::seconds(1));
  if (!openPlain(ldbfolders::withSlash(folder) + mainDBName + ".mv", error)) return false;
  // An existing table is a usable database, not a failure.
  if (db_->tableExists(kMasterTable)) return true;
  if (db_->executeUpdate(kCreateMaster)) return true;
  setError(error, db_->lastErrorMessage());
  return false;
}

// The path handed out is the remembered one, which only listingCGI 0 sets; in the other mode it is
// whatever an earlier call left, or empty.
bool TSDatabaseWrapper::initializeDatabaseAtPathFor1000(const std::string& folder, const std::string& mainDBName,
                                                        int listingCGI, std::string* error,
                                                        std::string* pendingPath) {
  const bool ok = initializeDatabaseAtPath(folder, mainDBName, listingCGI, error);
  if (ok && pendingPath) *pendingPath = mTempFilePath_;
  return ok;
}

// The unique file is made first and then opened as a database. mTempFilePath_ remembers it for
// openDatabaseAtPath without a file name and for the rename in unInitializeDatabase.
bool TSDatabaseWrapper::createPending(const std::string& folder, std::string* error) {
  const auto path = ldbfolders::createUniqueFile(ldbfolders::withSlash(folder), ldbfolders::pendingStamp(clock_),
                                                 ".mvt.progress");
  if (!path) {
    setError(error, "cannot create a pending file in " + folder);
    return false;
  }
  mTempFilePath_ = *path;
  clock_.sleepFor(std::chrono::seconds(1));
  if (openPlain(*path, error)) {
    if (db_->executeUpdate(kCreatePending)) return true;
    setError(error, db_->lastErrorMessage());
  }
  // Close before removing the file, and forget its path, or unInitializeDatabase would later try
  // to rename a file that is gone.
  releaseHandle();
  (void)dbfiles::remove(*path);
  mTempFilePath_.clear();
  return false;
}

bool TSDatabaseWrapper::openDatabaseAtPath(const std::string& folder, const std::optional<std::string>& file,
                                           std::string* error) {
  return openExisting(file ? ldbfolders::withSlash(folder) + *file : mTempFilePath_, error);
}

// The size test matches the number of "?" in the chosen statement. A wrong size or a missing
// handle gives false without touching `error`; only a failed statement fills it.
bool TSDatabaseWrapper::insertValues(const Record& values, const std::string& table, std::string* error) {
  if (!db_) return false;
  const bool master = table == kMasterTable;
  if (values.size() != (master ? 8u : 9u)) return false;
  if (master ? db_->executeUpdate(kInsertMaster, values) : db_->executeUpdate(kInsertPending, values)) return true;
  setError(error, db_->lastErrorMessage());
  return false;
}

// The common end of the record methods. It takes the record by value because the path at index 0
// may be replaced by its scrambled form, which must not reach the caller's copy.
bool TSDatabaseWrapper::writeRecord(Record values, bool shouldEncrypt, int listingCGI, std::string* error) {
  if (shouldEncrypt && !values.empty()) {
    if (const auto* path = std::get_if<std::string>(&values[0].storage())) values[0] = encryptPath(*path);
  }
  return insertValues(values, listingCGI != 0 ? kMasterTable : kPendingTable, error);
}

bool TSDatabaseWrapper::insertRecord(const Record& record, bool shouldEncrypt, int listingCGI, std::string* error) {
  if (record.size() != 8) return false;
  Record values = record;
  // The operation goes in before BKSET_LMD, moving that from index 6 to 7 and SYNC_DATE from 7 to
  // 8, the order kInsertPending expects.
  if (listingCGI == 0) values.insert(values.begin() + 6, SqlValue("INSERT"));
  return writeRecord(std::move(values), shouldEncrypt, listingCGI, error);
}

// The caller supplies the operation at index 6. Nine values fit listingCGI 0 only; for FILE_TABLE
// insertValues refuses them by their number.
bool TSDatabaseWrapper::updateRecord(const Record& record, bool shouldEncrypt, int listingCGI, std::string* error) {
  return writeRecord(record, shouldEncrypt, listingCGI, error);
}

bool TSDatabaseWrapper::renameRecord(const Record& record, bool shouldEncrypt, int listingCGI, std::string* error) {
  return writeRecord(record, shouldEncrypt, listingCGI, error);
}

bool TSDatabaseWrapper::deleteRecord(const std::string& path, bool shouldEncrypt, int listingCGI,
                                     std::string* error) {
  // The merge reads just the path and the operation of a DELETE record; the other values fill the
  // nine places. Whether a folder is meant follows from a trailing "\" in the path, not from the
  // false at index 5.
  Record values{path, "NA", 0, "", "", false, "DELETE", "", ""};
  return writeRecord(std::move(values), shouldEncrypt, listingCGI, error);
}

// The outcome is dropped here and in commitTransaction, so a caller that needs to know must ask
// lastErrorMessage().
void TSDatabaseWrapper::beginTransaction() {
  if (db_) (void)db_->beginExclusiveTransaction();
}

void TSDatabaseWrapper::commitTransaction() {
  if (db_) (void)db_->commit();
}

// Unlike releaseHandle this keeps the handle object and the pending path, so lastErrorMessage()
// still answers and openDatabaseAtPath can reopen the pending file.
void TSDatabaseWrapper::closeDatabase() {
  mSearchResultSet_.reset();
  if (db_) db_->close();
}

// The handle is closed before the rename so that the file is complete when it appears under its
// ".mvt" name. The path is forgotten even when the move fails, and a second call does nothing
// more.
void TSDatabaseWrapper::unInitializeDatabase() {
  releaseHandle();
  if (mTempFilePath_.empty()) return;
  (void)dbfiles::move(mTempFilePath_, withoutProgress(mTempFilePath_));
  mTempFilePath_.clear();
}

std::optional<std::string> TSDatabaseWrapper::lastErrorMessage() const {
  if (!db_) return std::nullopt;
  return db_->lastErrorMessage();
}

// SQLite opens files lazily, so an open handle proves little; reading the table list to its end
// makes it really read the file.
bool TSDatabaseWrapper::isGoodConnection() {
  if (!db_ || !db_->isOpen()) return false;
  ResultSet rs = db_->executeQuery("SELECT name FROM sqlite_master WHERE type='table'");
  if (!rs.isValid()) return false;
  while (rs.next()) {
  }
  return !rs.hadError();
}

// ===== Merge ==================================================================

bool TSDatabaseWrapper::updateMasterDatabaseWorker(const std::string& masterFolder, const std::string& mainDBName,
                                                   std::string* error) {
  // db_ is the pending source here and `master` a second connection, so the pending database must
  // already be open.
  if (!db_ || !db_->isOpen()) return false;
  const std::string path = masterFolder + mainDBName + ".mv";
  DatabaseHandle master(path, clock_, DatabaseHandle::Folder::WithoutLinks);
  if (!ldbfolders::prepareFile(path) || !master.openWithOutKey()) {
    setError(error, master.lastErrorMessage().empty() ? "unable to open database file" : master.lastErrorMessage());
    return false;
  }
  // One exclusive transaction spans the schema change and all records: other connections see the
  // master either before the merge or after it.
  if (!master.beginExclusiveTransaction()) {
    setError(error, master.lastErrorMessage());
    master.close();
    return false;
  }
  // The result depends on the commit alone. `error` can therefore carry the text of a failed
  // schema statement although the merge returns true.
  applyPendingTo(master, error);
  const bool committed = master.commit();
  if (!committed) setError(error, master.lastErrorMessage());
  master.close();
  return committed;
}

// Records are applied by kind, not in the order they were written: all INSERTs, then DELETEs,
// UPDATEs and RENAMEs. Reordering the blocks changes the outcome, for instance when a folder is
// deleted and a file below it is inserted in the same pending database.
void TSDatabaseWrapper::applyPendingTo(DatabaseHandle& master, std::string* error) {
  // Schema: a missing table is made; one of the 6 older columns gains the two
  // date columns before any row arrives.
  if (!master.tableExists(kMasterTable)) {
    if (!master.executeUpdate(kCreateMaster)) setError(error, master.lastErrorMessage());
  } else {
    // The column count is known even for an empty table. The inner scope ends the read before
    // ALTER TABLE runs, and a failed read counts as 0 and leaves the schema alone.
    int columns = 0;
    {
      ResultSet rs = master.executeQuery("select * from FILE_TABLE");
      columns = rs.isValid() ? rs.columnCount() : 0;
    }
    if (columns == 6) {
      (void)master.executeUpdate("ALTER TABLE FILE_TABLE ADD COLUMN BKSET_LMD char(50) DEFAULT 'NA'");
      if (!master.executeUpdate("ALTER TABLE FILE_TABLE ADD COLUMN SYNC_DATE char(50) DEFAULT 'NA'"))
        setError(error, master.lastErrorMessage());
    }
  }

  // NULL dates become "NA", the same text the added columns have as their default.
  auto textOrNA = [](ResultSet& rs, int c) { return rs.isNull(c) ? std::string("NA") : rs.text(c); };
  // INSERT: a path already present takes the row's date, size and dates.
  {
    ResultSet rs = db_->executeQuery(kPendingRows, SqlArguments{"INSERT"});
    while (rs.next()) {
      Record row{rs.text(0), rs.text(1), rs.int64(2), rs.text(3), rs.text(4), rs.int64(5) != 0,
                 textOrNA(rs, 6), textOrNA(rs, 7)};
      if (master.executeUpdate(kInsertMaster, row)) continue;
      // Only a path already present leads to the UPDATE; other errors skip the record. ENC_METHOD,
      // ENC_PSWD and FILE_OR_FOLDER of the existing row stay as they were.
      if (master.lastErrorCode() != kConstraint) continue;
      (void)master.executeUpdate(
          "UPDATE FILE_TABLE SET FILE_LMD = ?, FILE_SIZE = ?, BKSET_LMD = ?, SYNC_DATE = ? WHERE FILEPATH = ?",
          SqlArguments{row[1], row[2], row[6], row[7], row[0]});
    }
  }
  // DELETE: a folder path (ending with "\") removes itself and everything below.
  {
    ResultSet rs = db_->executeQuery(kPendingRows, SqlArguments{"DELETE"});
    while (rs.next()) {
      // "\A\" removes "\A\" and "\A\b.txt" but not "\AB"; "\A\b.txt" removes that one row.
      const std::string p = rs.text(0);
      if (!p.empty() && p.back() == '\\')
        (void)master.executeUpdate("DELETE FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ?",
                                   SqlArguments{p, rangeEnd(p)});
      else
        (void)master.executeUpdate("DELETE FROM FILE_TABLE WHERE FILEPATH = ?", SqlArguments{p});
    }
  }
  // UPDATE: date and size of the row; a failed statement inserts the row.
  {
    ResultSet rs = db_->executeQuery(kPendingRows, SqlArguments{"UPDATE"});
    while (rs.next()) {
      // A path the master lacks is no failure for SQLite: the statement succeeds with no row
      // changed, and nothing is inserted.
      if (master.executeUpdate("UPDATE FILE_TABLE SET FILE_LMD = ?, FILE_SIZE = ? WHERE FILEPATH = ?",
                               SqlArguments{rs.text(1), rs.int64(2), rs.text(0)}))
        continue;
      Record row{rs.text(0), rs.text(1), rs.int64(2), rs.text(3), rs.text(4), rs.int64(5) != 0,
                 textOrNA(rs, 6), textOrNA(rs, 7)};
      (void)master.executeUpdate(kInsertMaster, row);
    }
  }
  // RENAME: a folder gives its new prefix to every path below it (only the
  // leading prefix changes); a file changes its own path.
  {
    ResultSet rs = db_->executeQuery(kPendingRows, SqlArguments{"RENAME"});
    while (rs.next()) {
      const std::string from = rs.text(0);
      const std::string to = rs.text(1);
      // The cast to BLOB makes substr count bytes, as from.size() does; counting characters would
      // cut wrongly after a non-ASCII name. With "\A\" renamed to "\B\", the rest of "\A\x.txt"
      // starts at byte 4, giving "\B\x.txt". If a new path already exists, the key refuses the
      // statement and the whole folder keeps its old paths.
      if (rs.int64(5) != 0 && !from.empty()) {
        (void)master.executeUpdate(
            "UPDATE FILE_TABLE SET FILEPATH = ? || CAST(substr(CAST(FILEPATH AS BLOB), ?) AS TEXT) "
            "WHERE FILEPATH >= ? AND FILEPATH < ?",
            SqlArguments{to, static_cast<std::int64_t>(from.size()) + 1, from, rangeEnd(from)});
      } else {
        (void)master.executeUpdate("UPDATE FILE_TABLE SET FILEPATH = ? WHERE FILEPATH = ?", SqlArguments{to, from});
      }
    }
  }
}

std::optional<double> TSDatabaseWrapper::usedQuotaWithPendingMerged(const std::string& masterFolder,
                                                                    const std::string& mainDBName,
                                                                    const std::optional<std::string>& rootPath,
                                                                    std::string* error) {
  // db_ is needed below for the pending files in turn, so whatever the caller had open is given up
  // first.
  releaseHandle();
  const std::string path = masterFolder + mainDBName + ".mv";
  if (!dbfiles::exists(path)) {
    setError(error, "unable to open database file");
    return std::nullopt;
  }
  DatabaseHandle master(path, clock_, DatabaseHandle::Folder::WithoutLinks);
  if (!master.openWithOutKey() || !master.beginExclusiveTransaction()) {
    setError(error, master.lastErrorMessage());
    return std::nullopt;
  }
  // A pending file that cannot be opened is passed over, so a sum can come back together with a
  // text in `error`.
  for (const std::string& pending : ldbfolders::pendingDatabasesBelow(masterFolder)) {
    if (openPlain(pending, error)) applyPendingTo(master, error);
    releaseHandle();
  }
  // SUM over no rows is NULL, and the quota then stays 0. The block below ends the result set
  // before the rollback.
  double used = 0;
  {
    const bool narrowed = rootPath && !rootPath->empty();
    ResultSet rs = narrowed ? master.executeQuery("SELECT SUM(FILE_SIZE) FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ?",
                                                  SqlArguments{*rootPath, rangeEnd(*rootPath)})
                            : master.executeQuery("SELECT SUM(FILE_SIZE) FROM FILE_TABLE");
    if (rs.next() && !rs.isNull(0)) used = rs.real(0);
  }
  (void)master.rollback();
  master.close();
  return used;
}

// The pending handle is released in either case, so cleanupDatabaseAtPath can delete the file
// straight afterwards.
bool TSDatabaseWrapper::mergeDatabase(const std::string& pendingPath, const std::string& masterFolder,
                                      const std::string& mainDBName, std::string* error) {
  bool merged = false;
  if (openPlain(pendingPath, error)) merged = updateMasterDatabaseWorker(masterFolder, mainDBName, error);
  releaseHandle();
  return merged;
}

bool TSDatabaseWrapper::cleanupDatabaseAtPath(const std::string& folder, const std::string& mainDBName,
                                              std::string* error) {
  // The list is complete before the first merge, so deleting files in the loop does not disturb
  // the walk. The merge joins folder and name directly, hence the slash added to `master`.
  const std::vector<std::string> pending = ldbfolders::pendingDatabasesBelow(folder);
  const std::string master = ldbfolders::withSlash(folder);
  for (const auto& path : pending) {
    // Deleted only once its rows are committed into the master.
    if (mergeDatabase(path, master, mainDBName, error)) (void)dbfiles::remove(path);
  }
  return !pending.empty();
}

bool TSDatabaseWrapper::vacuum(const std::string& accountFolder, const std::string& rootFolder,
                               const std::string& mainDBName, std::string* error) {
  // VACUUM cannot run inside a transaction; the new handle opened here has none.
  if (!openExisting(ldbfolders::withSlash(rootFolder) + accountFolder + "/" + mainDBName + ".mv", error))
    return false;
  const bool ok = db_->executeStatements("VACUUM");
  if (!ok) setError(error, db_->lastErrorMessage());
  releaseHandle();
  return ok;
}

// ===== Queries ================================================================

double TSDatabaseWrapper::getFolderSize(const std::string& masterFolder, const std::string& folderPath,
                                        std::int64_t* filesCount, const std::string& mainDBName, bool,
                                        std::string* error) {
  if (!openExisting(masterFolder + mainDBName + ".mv", error)) return 0;
  // The added "\" keeps "\AB" out of the size of "\A". A folder's own row is stored as "\A\", the
  // lower end of the range, so it is counted too.
  const std::string low = folderPath + "\\";
  const SqlArguments range{low, rangeEnd(low)};
  const double size =
      doubleForQuery("SELECT SUM(FILE_SIZE) FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ?", range);
  if (filesCount) {
    ResultSet rs = db_->executeQuery("SELECT COUNT(FILE_SIZE) FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ?",
                                     range);
    *filesCount = rs.next() ? rs.int64(0) : 0;
  }
  releaseHandle();
  return size;
}

double TSDatabaseWrapper::usedQuotaForUser(const std::string&, const std::string& masterFolder,
                                           const std::string& mainDBName, const std::optional<std::string>& rootPath,
                                           bool, std::string* error) {
  if (!openExisting(masterFolder + mainDBName + ".mv", error)) return 0;
  double used = 0;
  // rootPath is taken as a plain byte prefix, with no "\" added as in getFolderSize. To mean one
  // folder it must end with "\": "\A" would run up to "\B" and take in "\AB" as well.
  if (rootPath && !rootPath->empty()) {
    const std::string low = *rootPath;
    used = doubleForQuery("SELECT SUM(FILE_SIZE) FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ?",
                          SqlArguments{low, rangeEnd(low)});
  } else {
    used = doubleForQuery("SELECT SUM(FILE_SIZE) FROM FILE_TABLE");
  }
  releaseHandle();
  return used;
}

std::optional<TSDatabaseWrapper::FoundRow> TSDatabaseWrapper::findFirst(const std::string& pattern,
                                                                        std::string* error) {
  // The search reads FILE_TABLE, so the open database has to be a master; a pending one has only
  // FILE_TABLE_TEMP.
  if (!db_ || !db_->isOpen()) return std::nullopt;
  // "*" is the only wildcard; "%", "_" and "\" match themselves.
  std::string like;
  // The pattern \a_1* becomes \\a\_1%. LIKE ignores the case of ASCII letters by default, unlike
  // the byte ranges used elsewhere.
  for (char c : pattern) {
    if (c == '*') like += '%';
    else if (c == '%' || c == '_' || c == '\\') like += std::string("\\") + c;
    else like += c;
  }
  mSearchResultSet_.emplace(
      db_->executeQuery("SELECT * FROM FILE_TABLE WHERE FILEPATH LIKE ? ESCAPE '\\' ORDER BY 1", SqlArguments{like}));
  return findNext(error);
}

// The end of the rows, a failed query and a search not started all give "No Records". The result
// set is dropped then, so further calls repeat that answer until findFirst starts anew.
std::optional<TSDatabaseWrapper::FoundRow> TSDatabaseWrapper::findNext(std::string* error) {
  if (!mSearchResultSet_ || !mSearchResultSet_->isValid() || !mSearchResultSet_->next()) {
    mSearchResultSet_.reset();
    setError(error, "No Records");
    return std::nullopt;
  }
  ResultSet& rs = *mSearchResultSet_;
  // SELECT * returns the columns in table order, so these positions rest on kCreateMaster: 5 is
  // FILE_OR_FOLDER.
  return FoundRow{rs.text(0), rs.text(1), rs.text(2), rs.int64(5) != 0};
}

// 0 also stands for no handle or no row, so it cannot be told from a true zero; intForQuery
// behaves alike.
double TSDatabaseWrapper::doubleForQuery(const std::string& sql, const SqlArguments& args) {
  if (!db_) return 0;
  ResultSet rs = db_->executeQuery(sql, args);
  return rs.next() ? rs.real(0) : 0;
}

int TSDatabaseWrapper::intForQuery(const std::string& sql, const SqlArguments& args) {
  if (!db_) return 0;
  ResultSet rs = db_->executeQuery(sql, args);
  return rs.next() ? rs.int32(0) : 0;
}

bool TSDatabaseWrapper::performUpdate(const std::string& sql, const SqlArguments& args) {
  return db_ && db_->executeUpdate(sql, args);
}

std::string TSDatabaseWrapper::encryptPath(const std::string& path) { return LocalTSDatabaseWrapper::encryptPath(path); }

std::string TSDatabaseWrapper::decryptPath(const std::string& path) { return LocalTSDatabaseWrapper::decryptPath(path); }

}  // namespace tarsel
