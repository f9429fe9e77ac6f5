/*
 * Runs the SQL of the folder and file tables on one open database handle. Writing starts from a
 * record: writeRecord finds or creates the folder rows through parentDirId, fills a FileRow and
 * inserts or updates the file under that folder's DIRID. Reading turns paths into stored names or
 * name ranges, binds them and builds dictionaries from the rows. The dedup flag picks the CHECKSUM
 * or HASH_VALUE form of both schema and insert, so it must match the form the table was created
 * with. The tables must exist before records are written.
 */
#include "daemon/database/local/LocalFileTables.h"

#include <cstdlib>
#include <set>

#include "daemon/database/local/LocalNames.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// UNIQUE(NAME) is what ends the walk in ensureFolderChain: inserting a folder that is already
// there fails instead of adding a second row. SQLite gives `__int64` columns integer affinity, so
// the text "1024" bound for FILE_SIZE is stored as a number.
constexpr const char* kCreateFolderTable =
    "CREATE table if not exists mvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null "
    "collate binary,FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,UNIQUE(NAME))";
constexpr const char* kCreateFolderIndex = "CREATE index mvfolder_indx ON mvfolder (NAME)";
// FILE_OR_FOLDER holds the file's version: insertFile and updateFile bind row.version to it, and
// the answers give it out as "VersionInfo". UNIQUE(dirid, name) makes a second insert of the same
// file fail, which insertOrUpdateFile turns into an update.
constexpr const char* kCreateFileTableHash =
    "CREATE table if not exists mvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null collate binary,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT 0,"
    "BKSET_LMD char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),HASH_VALUE "
    "__int64,THUMB integer DEFAULT 0, FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024),foreign key (DIRID) "
    "references mvfolder (DIRID),UNIQUE(dirid, name))";
constexpr const char* kCreateFileTableChecksum =
    "CREATE table if not exists mvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null collate binary,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT 0,"
    "BKSET_LMD char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),CHECKSUM "
    "char(256),THUMB integer DEFAULT 0, FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024),foreign key (DIRID) "
    "references mvfolder (DIRID),UNIQUE(dirid, name))";
constexpr const char* kCreateFileIndex = "CREATE index mvfile_indx ON mvfile (NAME)";

constexpr const char* kInsertFolder = "INSERT INTO mvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)";
constexpr const char* kFolderId = "SELECT DIRID FROM mvfolder WHERE NAME = ?";
constexpr const char* kInsertFileHash =
    "INSERT INTO mvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, HASH_VALUE,THUMB,FOLDER_ID,MPC,ENC_NAME) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kInsertFileChecksum =
    "INSERT INTO mvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, CHECKSUM,THUMB,FOLDER_ID,MPC,ENC_NAME) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// Leaves FILE_OR_FOLDER out so that the stored version survives; it takes 12 parameters where the
// other form takes 13.
constexpr const char* kUpdateFileKeepVersion =
    "UPDATE mvfile SET FILE_LMD=?,FILE_SIZE=?,BKSET_LMD=?,SYNC_DATE=?,BACKUP_STATUS=?,BKSET_NAME=?,THUMB=?,"
    "FOLDER_ID=?,MPC=?,ENC_NAME=? WHERE NAME = ? AND DIRID=?";
constexpr const char* kUpdateFileNewVersion =
    "UPDATE mvfile SET FILE_LMD=?,FILE_SIZE=?,FILE_OR_FOLDER=?,BKSET_LMD=?,SYNC_DATE=?,BACKUP_STATUS=?,"
    "BKSET_NAME=?,THUMB=?,FOLDER_ID=?,MPC=?,ENC_NAME=? WHERE NAME = ? AND DIRID=?";
constexpr const char* kDeleteFilesOfSubtree =
    "DELETE FROM mvfile WHERE DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME >= ? AND NAME < ?)";
constexpr const char* kDeleteFoldersOfSubtree = "DELETE FROM mvfolder WHERE NAME >= ? AND NAME < ?";
constexpr const char* kDeleteFile =
    "DELETE FROM mvfile WHERE NAME = ? AND DIRID = (SELECT DIRID FROM mvfolder WHERE NAME = ?)";

// `<>` is not true for NULL, so a row whose FILE_LMD is NULL is left out just as a hidden one is.
// The rows ensureFolderChain writes carry an empty text there and pass.
constexpr const char* kChildFolders = "SELECT NAME FROM mvfolder WHERE NAME >= ? AND NAME < ? AND FILE_LMD <> ?";
constexpr const char* kChildFiles =
    "SELECT NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER FROM mvfile WHERE DIRID = (SELECT DIRID FROM mvfolder "
    "WHERE NAME = ?) AND FILE_LMD <> ?";
// ?4 is the position just after the root's prefix, so a key that occurs only in the root's own
// path does not match every file below it. LIKE ignores ASCII case by default in SQLite, unlike
// the byte-for-byte comparisons on NAME.
constexpr const char* kSearch =
    "SELECT mvfolder.NAME, mvfile.NAME, mvfile.FILE_LMD, mvfile.FILE_SIZE, mvfile.FILE_OR_FOLDER, "
    "mvfile.FOLDER_ID, mvfile.ENC_NAME, mvfile.MPC FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = "
    "mvfolder.DIRID WHERE mvfolder.NAME >= ?1 AND mvfolder.NAME < ?2 AND (mvfile.NAME LIKE ?3 ESCAPE '\\' OR "
    "substr(mvfolder.NAME, ?4) LIKE ?3 ESCAPE '\\') AND mvfile.FILE_LMD <> ?5";
constexpr const char* kRestoreColumns =
    "SELECT mvfile.MPC, mvfile.FOLDER_ID, mvfile.FILE_SIZE, mvfile.FILE_LMD, mvfile.FILE_OR_FOLDER, "
    "mvfile.ENC_NAME FROM mvfile ";
// Keeps a statement below SQLite's limit on bound parameters; with the one or two tail values a
// full chunk binds at most 502.
constexpr std::size_t kChunk = 500;

// Characters (not bytes) of a UTF-8 text: SQLite's substr counts characters.
std::int64_t characterCount(const std::string& s) {
  std::int64_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, where C3 masks to C0
  // and counts, and A9 masks to 80 and does not, so the answer is 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void putText(Value& dict, const char* key, const ResultSet& rs, int column) {
  if (!rs.isNull(column)) dict.set(key, rs.text(column));
}

// One answer row of the restore selects (the six columns of kRestoreColumns).
Value restoreRow(const ResultSet& rs) {
  Value row = Value::makeDictionary();
  putText(row, "mpcName", rs, 0);
  putText(row, "folderID", rs, 1);
  putText(row, "FileSize", rs, 2);
  putText(row, "FileModificationDate", rs, 3);
  putText(row, "VersionInfo", rs, 4);
  putText(row, "encFilename", rs, 5);
  return row;
}

// Reads a number from whatever type the record carries: a double loses its fraction (2.9 gives 2)
// and text is read up to the first non-digit ("12a" gives 12). Text that does not start with a
// number gives nullopt, not 0.
std::optional<std::int64_t> integerOf(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) return *i;
  if (const auto* d = std::get_if<double>(&v.storage())) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v.storage())) {
    char* end = nullptr;
    const long long n = std::strtoll(s->c_str(), &end, 10);
    if (end != s->c_str()) return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> textOf(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v.storage())) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) return std::to_string(*i);
  return std::nullopt;
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

bool LocalFileTables::createTables() {
  return db_.executeUpdate(kCreateFolderTable) && db_.executeUpdate(kCreateFolderIndex) &&
         db_.executeUpdate(dedup_ ? kCreateFileTableChecksum : kCreateFileTableHash) &&
         db_.executeUpdate(kCreateFileIndex);
}

// The single quotes are part of the stored name. ensureFolderChain stops before "/", so files
// directly in the root find a folder id only once this row is there.
bool LocalFileTables::insertRootFolder() { return insertFolder("'/'", "", "1024", "0"); }

bool LocalFileTables::insertFolder(const std::string& storedName, const SqlValue& lmd, const SqlValue& size,
                                   const SqlValue& level) {
  return db_.executeUpdate(kInsertFolder, SqlArguments{storedName, lmd, size, level});
}

std::optional<std::int64_t> LocalFileTables::folderId(const std::string& folderPath) {
  Statement* st = db_.cachedStatement(kFolderId);
  if (!st) return std::nullopt;
  const std::string name = ldb::folderName(folderPath);
  st->bindText(1, name);
  ResultSet rs = db_.resultSetFor(*st);
  std::optional<std::int64_t> id;
  while (rs.next()) id = rs.int64(0);
  return id;
}

// For "/a/b/c" where only "/a" exists, the inserts of c and b succeed, the insert of "/a" breaks
// UNIQUE(NAME) and the walk ends with true. Stopping there relies on the parents of an existing
// folder having rows too. Every row added in one call gets the same level.
bool LocalFileTables::ensureFolderChain(const std::string& folderPath, const std::function<void()>& onStatement,
                                        const SqlValue& level) {
  std::string folder = ldb::withoutTrailingSlash(folderPath);
  while (!folder.empty() && folder != "/") {
    const bool inserted = insertFolder(ldb::folderName(folder), "", "1024", level);
    if (onStatement) onStatement();
    // A failure with any other code is taken to mean the folder is there. The code is read after
    // onStatement, so the callback must not run statements on this handle.
    if (!inserted) return !isStopCode(db_.lastErrorCode());
    folder = ldb::parentPath(folder);
  }
  return true;
}

std::optional<std::int64_t> LocalFileTables::parentDirId(const std::string& filePath, bool& stopped,
                                                         const std::function<void()>& onStatement) {
  const std::string parent = ldb::parentPath(filePath);
  if (parentKnown_ && parent == parent_) return parentId_;
  if (!ensureFolderChain(parent, onStatement)) {
    stopped = true;
    return std::nullopt;
  }
  const auto id = folderId(parent);
  // A failed lookup is not remembered, so the next file of that folder tries again; the 0 stored
  // below stays unused while parentKnown_ is false.
  parentKnown_ = id.has_value();
  parent_ = parent;
  parentId_ = id.value_or(0);
  return id;
}

bool LocalFileTables::writeRecord(const SqlArguments& record, const std::function<void()>& onStatement) {
  // A checksum at index 1 pushes the later fields up by one: the version is at 8 in a 12-value
  // record and at 9 in a 13-value one.
  const std::size_t shift = dedup_ ? 1 : 0;
  if (record.size() != 12 + shift) return true;
  const auto path = textOf(record[0]);
  if (!path) return true;
  bool stopped = false;
  const auto dirId = parentDirId(*path, stopped, onStatement);
  // This test must come before the one on dirId, since both cases arrive as nullopt. Swapped, a
  // busy database would have its records passed over instead of stopping the write.
  if (stopped) return false;
  if (!dirId) return true;
  FileRow row;
  row.dirId = *dirId;
  row.name = ldb::fileName(ldb::lastComponent(*path));
  row.lmd = record[1 + shift];
  row.size = record[2 + shift];
  // Text "1" becomes the integer 1 here because updateFile recognises the version to keep only in
  // integer form. A value that cannot be read as a number is stored as it came.
  const auto version = integerOf(record[8 + shift]);
  row.version = version ? SqlValue(static_cast<long long>(*version)) : record[8 + shift];
  row.thumb = MVUtility::isSupportedImage(*path);
  row.folderId = record[9 + shift];
  row.mpc = record[10 + shift];
  row.encName = record[11 + shift];
  // The placeholder is not empty, so without de-duplication the insert branch is always taken. A
  // de-duplicating record with a missing or empty checksum goes to the plain update and adds no
  // row.
  const auto checksum = dedup_ ? textOf(record[1]) : std::optional<std::string>(kPlaceholderHash);
  if (checksum && !checksum->empty()) {
    row.hash = *checksum;
    (void)insertOrUpdateFile(row);
  } else {
    (void)updateFile(row);
  }
  if (onStatement) onStatement();
  return !isStopCode(db_.lastErrorCode());
}

bool LocalFileTables::insertFile(const FileRow& row) {
  Statement* st = db_.cachedStatement(dedup_ ? kInsertFileChecksum : kInsertFileHash);
  if (!st) return false;
  st->bindInt64(1, row.dirId);
  st->bindText(2, row.name);
  st->bind(3, row.lmd);
  st->bind(4, row.size);
  st->bind(5, row.version);
  st->bindText(6, "NA");
  st->bindText(7, "NA");
  st->bindInt64(8, 1);
  st->bindText(9, "Default Backupset");
  // The placeholder text turns into a number in HASH_VALUE through the column's integer affinity,
  // while a checksum stays text in the char column CHECKSUM.
  st->bind(10, row.hash);
  st->bindInt64(11, row.thumb ? 1 : 0);
  st->bind(12, row.folderId);
  st->bind(13, row.mpc);
  st->bind(14, row.encName);
  return db_.stepUpdate(*st);
}

bool LocalFileTables::updateFile(const FileRow& row) {
  const bool keepVersion = std::holds_alternative<std::int64_t>(row.version.storage())
                               ? std::get<std::int64_t>(row.version.storage()) == 1
                               : false;
  Statement* st = db_.cachedStatement(keepVersion ? kUpdateFileKeepVersion : kUpdateFileNewVersion);
  if (!st) return false;
  // The running index absorbs the optional version: the first "NA" is bound at 3 when the stored
  // version is kept and at 4 otherwise. NAME and DIRID come last, for the WHERE clause.
  int i = 1;
  st->bind(i++, row.lmd);
  st->bind(i++, row.size);
  if (!keepVersion) st->bind(i++, row.version);
  st->bindText(i++, "NA");
  st->bindText(i++, "NA");
  st->bindInt64(i++, 1);
  st->bindText(i++, "Default Backupset");
  st->bindInt64(i++, row.thumb ? 1 : 0);
  st->bind(i++, row.folderId);
  st->bind(i++, row.mpc);
  st->bind(i++, row.encName);
  st->bindText(i++, row.name);
  st->bindInt64(i++, row.dirId);
  return db_.stepUpdate(*st);
}

bool LocalFileTables::insertOrUpdateFile(const FileRow& row) {
  if (insertFile(row)) return true;
  // 19 is SQLite's constraint error, taken here as the file's row being there already. Other
  // failures return without a second statement, which would replace the error code that
  // writeRecord checks for a stop.
  if (db_.lastErrorCode() != 19) return false;
  return updateFile(row);
}

bool LocalFileTables::deletePath(const std::string& path) {
  if (!path.empty() && path.back() == '/') {
    // Files go first because their DELETE finds the DIRIDs through mvfolder; with the folders gone
    // it would match nothing and leave the file rows behind. If it fails, the folder rows stay and
    // the call can be repeated.
    const ldb::NameRange r = ldb::subtreeRange(path);
    return db_.executeUpdate(kDeleteFilesOfSubtree, SqlArguments{r.low, r.high}) &&
           db_.executeUpdate(kDeleteFoldersOfSubtree, SqlArguments{r.low, r.high});
  }
  return db_.executeUpdate(kDeleteFile, SqlArguments{ldb::fileName(ldb::lastComponent(path)), ldb::folderName(ldb::parentPath(path))});
}

Value LocalFileTables::childFolders(const std::string& folderPath) {
  Value out = Value::makeArray();
  // The range spans the whole subtree, so deeper folders are read too and dropped in the loop: for
  // "/a", the row of /a/x/ is kept and that of /a/x/y/ is not.
  const ldb::NameRange r = ldb::subtreeRange(folderPath);
  ResultSet rs = db_.executeQuery(kChildFolders, SqlArguments{r.low, r.high, kHiddenDate});
  while (rs.next()) {
    const std::string name = rs.text(0);
    if (!ldb::isDirectChildName(name, r)) continue;
    out.push(Value::makeDictionary({{"FileName", ldb::unquoted(name)}, {"FileType", "D"}}));
  }
  return out;
}

Value LocalFileTables::childFiles(const std::string& folderPath) {
  Value out = Value::makeArray();
  ResultSet rs = db_.executeQuery(kChildFiles, SqlArguments{ldb::folderName(folderPath), kHiddenDate});
  while (rs.next()) {
    Value row = Value::makeDictionary({{"FileName", ldb::unquoted(rs.text(0))}, {"FileType", "F"}});
    putText(row, "FileModificationDate", rs, 1);
    putText(row, "FileSize", rs, 2);
    putText(row, "VersionInfo", rs, 3);
    out.push(std::move(row));
  }
  return out;
}

Value LocalFileTables::searchFiles(const std::string& key, const std::string& root) {
  Value out = Value::makeArray();
  const ldb::NameRange r = ldb::subtreeRange(root);
  // substr counts characters from 1, so a low bound of 4 characters gives 5, the first one after
  // it. A byte length would skip too far when the root's path holds non-ASCII letters.
  ResultSet rs =
      db_.executeQuery(kSearch, SqlArguments{r.low, r.high, ldb::likeContains(key), characterCount(r.low) + 1, kHiddenDate});
  while (rs.next()) {
    Value row = Value::makeDictionary({{"FileName", ldb::unquoted(rs.text(0)) + ldb::unquoted(rs.text(1))}});
    putText(row, "FileModificationDate", rs, 2);
    putText(row, "FileSize", rs, 3);
    putText(row, "VersionInfo", rs, 4);
    putText(row, "folderID", rs, 5);
    putText(row, "encFilename", rs, 6);
    putText(row, "mpcName", rs, 7);
    out.push(std::move(row));
  }
  return out;
}

Value LocalFileTables::restoreRows(const std::string& where, const SqlArguments& args) {
  Value out = Value::makeArray();
  ResultSet rs = db_.executeQuery(std::string(kRestoreColumns) + where, args);
  while (rs.next()) out.push(restoreRow(rs));
  return out;
}

Value LocalFileTables::restoreRowsByList(const std::vector<std::string>& items,
                                         const std::function<std::string(const std::string&)>& where,
                                         const SqlArguments& tail) {
  // The set drops repeats while the vector keeps first-seen order. IN ignores a repeat inside one
  // chunk, but an item present in two chunks would return its rows twice.
  std::set<std::string> seen;
  std::vector<std::string> unique;
  for (const auto& item : items)
    if (seen.insert(item).second) unique.push_back(item);
  Value out = Value::makeArray();
  for (std::size_t start = 0; start < unique.size(); start += kChunk) {
    // 1200 distinct items are asked in chunks of 500, 500 and 200; an empty list runs no query and
    // gives an empty array.
    const std::size_t n = std::min(kChunk, unique.size() - start);
    SqlArguments args(unique.begin() + static_cast<std::ptrdiff_t>(start),
                      unique.begin() + static_cast<std::ptrdiff_t>(start + n));
    args.insert(args.end(), tail.begin(), tail.end());
    Value rows = restoreRows(where(placeholders(n)), args);
    for (Value& row : rows.array()) out.push(std::move(row));
  }
  return out;
}

Value LocalFileTables::restoreRowsForNames(const std::string& folderPath, const std::vector<std::string>& names) {
  std::vector<std::string> stored;
  for (const auto& n : names) stored.push_back(ldb::fileName(n));
  return restoreRowsByList(
      stored,
      [](const std::string& list) {
        return "WHERE mvfile.NAME IN (" + list +
               ") AND DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME = ?) AND mvfile.FILE_LMD <> ?";
      },
      SqlArguments{ldb::folderName(folderPath), kHiddenDate});
}

Value LocalFileTables::restoreRowsInFolders(const std::vector<std::string>& folderPaths) {
  std::vector<std::string> stored;
  for (const auto& p : folderPaths) stored.push_back(ldb::folderName(p));
  return restoreRowsByList(
      stored,
      [](const std::string& list) {
        return "WHERE DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME IN (" + list + ")) AND mvfile.FILE_LMD <> ?";
      },
      SqlArguments{kHiddenDate});
}

Value LocalFileTables::restoreRowsInSubtree(const std::string& folderPath) {
  const ldb::NameRange r = ldb::subtreeRange(folderPath);
  return restoreRows("WHERE DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME >= ? AND NAME < ?) AND mvfile.FILE_LMD <> ?",
                     SqlArguments{r.low, r.high, kHiddenDate});
}

Value LocalFileTables::restoreRowsAboveVersion(const std::string& root, std::int64_t version) {
  // The comparison is strict: 3 gives versions from 4 up. rowid is the same as FILEID, an
  // autoincrement key, so the rows come in the order of their insertion.
  const ldb::NameRange r = ldb::subtreeRange(root);
  return restoreRows(
      "WHERE DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME >= ? AND NAME < ?) AND mvfile.FILE_OR_FOLDER > ? "
      "ORDER BY mvfile.rowid",
      SqlArguments{r.low, r.high, version});
}

std::vector<std::string> LocalFileTables::visibleFoldersInSubtree(const std::string& folderPath) {
  std::vector<std::string> out;
  const ldb::NameRange r = ldb::subtreeRange(folderPath);
  ResultSet rs = db_.executeQuery("SELECT NAME FROM mvfolder WHERE NAME >= ? AND NAME < ? AND FILE_LMD <> ?",
                                  SqlArguments{r.low, r.high, kHiddenDate});
  while (rs.next()) out.push_back(ldb::unquoted(rs.text(0)));
  return out;
}

bool LocalFileTables::isFileVisible(const std::string& filePath) {
  ResultSet rs = db_.executeQuery(
      "SELECT 1 FROM mvfile WHERE NAME = ? AND DIRID = (SELECT DIRID FROM mvfolder WHERE NAME = ?) AND "
      "FILE_LMD <> ?",
      SqlArguments{ldb::fileName(ldb::lastComponent(filePath)), ldb::folderName(ldb::parentPath(filePath)), kHiddenDate});
  return rs.next();
}

std::optional<std::string> LocalFileTables::firstFolderIdIn(const std::string& folderPath) {
  ResultSet rs = db_.executeQuery(
      "SELECT FOLDER_ID FROM mvfile WHERE DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME = ?) ORDER BY rowid "
      "LIMIT 1",
      SqlArguments{ldb::folderName(folderPath)});
  // Only the first row counts, hidden or not: a NULL there gives nullopt even when a later file of
  // the folder has an id.
  if (!rs.next() || rs.isNull(0)) return std::nullopt;
  return rs.text(0);
}

}  // namespace tarsel
