/*
 * Holds the SQL of the backup database and wraps it in methods that bind values and turn rows into
 * plain types. A file row in mvfile points to its folder in mvfolder by DIRID, so the folder row
 * and its id must exist before a file is inserted, and readers join both tables to rebuild a full
 * path. Changes to single file rows use cached statements bound by position, while pages and
 * counts go through executeQuery with an argument list. No method opens a transaction, so callers
 * that need several changes to stand or fall together must arrange that themselves.
 */
#include "daemon/database/backup/BackupDatabase.h"

#include <algorithm>

namespace tarsel {

// The tables. NAME compares byte for byte (BINARY): on Linux "A.txt" and
// "a.txt" are two files, and each needs its own row.
const char* const BackupDatabase::Sql::kCreateFolderNewStyle =
    "CREATE table if not exists mvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null "
    "collate binary,FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,SEEK_ID char(50),SYNC_DATE "
    "char(50),MPC_NAME char(1024),UNIQUE(NAME))";
// The same path may appear here once per computer, so UNIQUE covers the pair. A lookup by NAME
// alone, as in folderDirId, can then match several rows.
const char* const BackupDatabase::Sql::kCreateFolderMultiComputer =
    "CREATE table if not exists mvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null "
    "collate binary,FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,SEEK_ID char(50),SYNC_DATE "
    "char(50),MPC_NAME char(1024), UNIQUE(NAME,MPC_NAME))";
// There is no IF NOT EXISTS here, unlike in the table statements, so SQLite reports an error when
// the index is already there.
const char* const BackupDatabase::Sql::kCreateFolderIndex = "CREATE index mvfolder_indx ON mvfolder (NAME)";
// UNIQUE(dirid, name, bkset_name) allows a file one row per backup set, so methods that aim at a
// single row pass all three values. BACKUP_STATUS 1 marks a file still to be backed up and 0 one
// that is done: insertFile writes 1, pendingFilesPage looks for 1 and syncCount counts 0.
const char* const BackupDatabase::Sql::kCreateFile =
    "CREATE table if not exists mvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null collate binary,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT "
    "0,BKSET_LMD char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),HASH_VALUE "
    "char(80),THUMB integer DEFAULT 0,EXCLUDED integer DEFAULT 0,CONSIDERED integer DEFAULT 0 ,SEEK_ID "
    "char(50),FULLPATHSEEK_ID char(50),LINK_CONSIDERED integer DEFAULT 0,CDP_CONSIDERED integer DEFAULT "
    "0,foreign key (DIRID) references mvfolder (DIRID),UNIQUE(dirid, name, bkset_name))";
// An index stays with its table through renameFileTable and keeps its own name. After a rotation
// this name is therefore taken until the renamed table is dropped.
const char* const BackupDatabase::Sql::kCreateFileIndex = "CREATE index mvfile_indx ON mvfile (NAME)";
// HASH_VALUE is the primary key, so files with equal content share one row. BACKUP_STATUS starts
// at 1 here, whereas mvfile declares 0.
const char* const BackupDatabase::Sql::kCreateChecksum =
    "CREATE table if not exists mvchecksum (HASH_VALUE char(80) primary key, BACKUP_STATUS integer DEFAULT "
    "1,FULLPATHSEEK_ID char(50),DIR_NAME char(50),FILE_NAME char(50),VERSION integer DEFAULT 0)";
// Has the columns of mvfile except LINK_CONSIDERED and CDP_CONSIDERED, and the same UNIQUE key.
// The INSERT OR IGNORE in kInsertCleanup relies on that key to drop repeats.
const char* const BackupDatabase::Sql::kCreateCleanup =
    "CREATE table if not exists mvfile_cleanup (FILEID integer primary key autoincrement, DIRID integer not "
    "null, NAME char(1024) not null collate binary,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer "
    "DEFAULT 0,BKSET_LMD char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME "
    "char(50),HASH_VALUE char(80),THUMB integer DEFAULT 0,EXCLUDED integer DEFAULT 0,CONSIDERED integer DEFAULT 0 "
    ",SEEK_ID char(50),FULLPATHSEEK_ID char(50),foreign key (DIRID) references mvfolder (DIRID),UNIQUE(dirid, "
    "name, bkset_name))";
// FILE_PATH is the primary key, so the journal holds one row per path, and it keeps the whole path
// in one column rather than a DIRID and a NAME.
const char* const BackupDatabase::Sql::kCreateJournal =
    "CREATE table if not exists cdp_temp (FILE_PATH char(1024) primary key, FILE_LMD char(256), FILE_SIZE "
    "__int64, BKSET_NAME char(50), THUMB integer DEFAULT 0, UPDATED_NAME char(256), UPDATE_TYPE integer )";

namespace {

// SQLite compares table and column names without regard to case, so mvFolder here and mvfolder in
// the schema are the same table.
constexpr const char* kInsertFolder = "INSERT INTO mvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)";
constexpr const char* kInsertFolderWithSeekId =
    "INSERT INTO mvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)";
constexpr const char* kInsertFolderForComputer =
    "INSERT INTO mvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID,MPC_NAME) VALUES(?,?,?,?,?,?)";
constexpr const char* kFolderLookup = "SELECT dirid FROM mvFolder WHERE NAME = ?";
constexpr const char* kFolderLookupForComputer = "SELECT dirid FROM mvFolder WHERE NAME = ? AND MPC_NAME = ?";

constexpr const char* kInsertFile =
    "INSERT INTO mvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kFileLmd = "SELECT FILE_LMD FROM mvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?";
constexpr const char* kMarkFileChanged =
    "UPDATE mvfile SET BACKUP_STATUS = ?,FILE_LMD = ? WHERE NAME = ? AND  BKSET_NAME = ? AND DIRID = ?";
// A folder and every folder below it, as a byte range of NAMEs (exact, and
// served by the NAME index) rather than a LIKE pattern.
constexpr const char* kDeleteFolderTree =
    "DELETE FROM mvfile WHERE DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME >= ? AND NAME < ?) AND BKSET_NAME = ?";
constexpr const char* kDeleteFile =
    "DELETE FROM mvfile WHERE NAME = ? AND DIRID = (select DIRID  from mvfolder where NAME = ?) AND BKSET_NAME = ?";
constexpr const char* kDeleteAllOfSet = "DELETE FROM mvfile WHERE BKSET_NAME = ?";
constexpr const char* kFileStatus =
    "SELECT BACKUP_STATUS FROM mvfile WHERE NAME = ? AND DIRID=(select DIRID from mvfolder where NAME = ?) AND "
    "BKSET_NAME = ?";
// Also clears both considered marks. pendingFilesPage asks for CONSIDERED = 0, so a row set back
// to status 1 this way can be handed out again even if it had been marked before.
constexpr const char* kUpdateStatusType1 =
    "UPDATE mvfile SET BACKUP_STATUS = ?, CONSIDERED = 0, LINK_CONSIDERED = 0 WHERE NAME = ? AND  BKSET_NAME = ? "
    "AND DIRID = ?";
constexpr const char* kUpdateStatus =
    "UPDATE mvfile SET BACKUP_STATUS = ? WHERE NAME = ? AND  BKSET_NAME = ? AND DIRID = ?";
constexpr const char* kUpdateCdpStatus =
    "UPDATE mvfile SET BACKUP_STATUS = ?, CDP_CONSIDERED = ? WHERE NAME = ? AND  BKSET_NAME = ? AND DIRID = ?";
// IN reaches the file under each folder row of that NAME; the multi-computer table may hold one
// such row per computer.
constexpr const char* kUpdateExcluded =
    "UPDATE mvfile SET EXCLUDED = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM mvfolder "
    "WHERE NAME = ?)";
constexpr const char* kUpdateConsidered =
    "UPDATE mvfile SET CONSIDERED = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM mvfolder "
    "WHERE NAME = ?)";
constexpr const char* kResetStatusType1 =
    "UPDATE mvfile SET BACKUP_STATUS = 1, CONSIDERED = 0, LINK_CONSIDERED = 0 WHERE BKSET_NAME = ?";
constexpr const char* kResetStatus = "UPDATE mvfile SET BACKUP_STATUS = 1 WHERE BKSET_NAME = ?";
constexpr const char* kFileRowState =
    "SELECT HASH_VALUE, EXCLUDED FROM mvfile WHERE NAME = ? AND DIRID = ? AND BKSET_NAME = ?";
constexpr const char* kRenameFile =
    "UPDATE mvfile SET HASH_VALUE = ?, BACKUP_STATUS = ?, NAME = ?, EXCLUDED = ? WHERE NAME = ? AND DIRID = ? AND "
    "BKSET_NAME = ?";
constexpr const char* kInsertCleanup =
    "INSERT OR IGNORE INTO mvfile_cleanup (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, "
    "BACKUP_STATUS, BKSET_NAME, HASH_VALUE, THUMB, SEEK_ID, FULLPATHSEEK_ID, EXCLUDED, SYNC_DATE) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

constexpr const char* kExclusionPage =
    "SELECT mvfolder.NAME,mvfile.NAME ,mvfile.EXCLUDED FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = "
    "mvfolder.DIRID AND mvfile.BKSET_NAME = ?  LIMIT ? OFFSET ? ";
// NAME is declared NOT NULL, so COUNT(NAME) counts each matching row, just as COUNT(*) would.
constexpr const char* kExcludedCount = "SELECT COUNT(NAME) FROM mvfile WHERE BKSET_NAME = ? AND EXCLUDED = 1";
// mvfile.rowid is the same value as FILEID, because SQLite uses an INTEGER PRIMARY KEY as the row
// id. AUTOINCREMENT gives new rows larger ids than any used before, so rows added during paging
// come after the current position and are not missed.
constexpr const char* kBackedUpCandidates =
    "SELECT mvfile.NAME ,mvfolder.NAME ,mvfile.FILE_LMD, mvfile.FILE_SIZE, "
    "HASH_VALUE,mvfile.SEEK_ID,mvfolder.SEEK_ID,mvfile.FULLPATHSEEK_ID ,mvfile.rowid FROM mvfile INNER JOIN "
    "mvfolder ON mvfile.DIRID = mvfolder.DIRID AND mvfile.BKSET_NAME = ? AND mvfile.HASH_VALUE != ? AND "
    "mvfile.EXCLUDED = 0 AND mvfile.BACKUP_STATUS = 1  AND mvfile.rowid > ? ORDER BY mvfile.rowid LIMIT ?";
// Read in row-id order: the next page starts after the largest row id of
// this one, so an unordered read could skip rows.
constexpr const char* kEnumeratedFiles =
    "SELECT mvfile.NAME,mvfolder.NAME, mvfile.FILE_SIZE,mvfile.rowid FROM mvfile INNER JOIN mvfolder ON "
    "mvfile.DIRID = mvfolder.DIRID AND mvfile.BKSET_NAME = ? AND mvfile.EXCLUDED = 0 AND mvfile.rowid > ? ORDER BY "
    "mvfile.rowid LIMIT ?";
// Serves two methods through its bound values: checksumTotalFileCount asks for the hash NA or
// CONSIDERED 1, and emptyChecksumOrNotConsideredCount for another hash value or CONSIDERED 0. A
// change to this text alters both counts.
constexpr const char* kChecksumTotalCount =
    "SELECT COUNT(NAME) FROM mvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND (HASH_VALUE = ? OR CONSIDERED = ?)";
constexpr const char* kDiagnosticsDedup =
    "SELECT NAME ,HASH_VALUE, CONSIDERED, BACKUP_STATUS  FROM mvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND "
    "HASH_VALUE = ?";
constexpr const char* kDiagnostics =
    "SELECT NAME ,HASH_VALUE, CONSIDERED, BACKUP_STATUS  FROM mvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND "
    "(HASH_VALUE = ? OR CONSIDERED = ?)";
constexpr const char* kCountAndSize =
    "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM mvfile WHERE BKSET_NAME = ? AND EXCLUDED = ?";

constexpr const char* kTotalFileCount = "SELECT COUNT(NAME) FROM mvfile WHERE BKSET_NAME = ? AND EXCLUDED = ?";
constexpr const char* kEmptyChecksumCountDedup =
    "SELECT COUNT(NAME) FROM mvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND HASH_VALUE = ?";
constexpr const char* kNotConsideredCount =
    "SELECT COUNT(NAME) FROM mvfile WHERE BKSET_NAME = ? AND CONSIDERED = ? AND EXCLUDED = 0";
constexpr const char* kSyncCount =
    "SELECT COUNT(NAME) FROM mvfile WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND EXCLUDED = ? ";
constexpr const char* kCountAndSizeCdp =
    "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM mvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND CDP_CONSIDERED = 1";
constexpr const char* kCountAndSizeWithStatus =
    "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM mvfile WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND EXCLUDED = ?";
constexpr const char* kCountAndSizeWithStatusCdp =
    "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM mvfile WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND CDP_CONSIDERED "
    "= 1 AND EXCLUDED = ?";
constexpr const char* kSyncCountAndSizeConsidered =
    "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM mvfile WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND EXCLUDED = ? AND "
    "CONSIDERED = 1";
// EXCLUDED can stand without a table name because mvfolder has no such column. NAME and FILE_SIZE
// exist in both tables and would be ambiguous without the prefix.
constexpr const char* kSyncFileDetails =
    "SELECT mvfile.NAME, mvfolder.NAME, mvfile.FILE_SIZE FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = "
    "mvfolder.DIRID AND mvfile.BKSET_NAME = ? AND mvfile.BACKUP_STATUS = ? AND EXCLUDED = ?";
constexpr const char* kFailedToBackup =
    "SELECT mvfile.NAME ,mvfolder.NAME ,mvfile.CONSIDERED,mvfile.HASH_VALUE FROM mvfile INNER JOIN mvfolder ON "
    "mvfile.DIRID = mvfolder.DIRID AND mvfile.BACKUP_STATUS = ? AND mvfile.BKSET_NAME = ? AND EXCLUDED = ? ";
// The parentheses matter: AND binds tighter than OR, so without them the CONSIDERED test would
// also match rows of other backup sets and excluded files.
constexpr const char* kFailedForConsidered =
    "SELECT mvfile.NAME ,mvfolder.NAME FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = mvfolder.DIRID AND "
    "(mvfile.CONSIDERED = ? OR mvfile.HASH_VALUE = ?)AND mvfile.BKSET_NAME = ? AND EXCLUDED = ? ";
// Excluded files are never handed out for backup.
constexpr const char* kPendingPage =
    "SELECT mvfolder.NAME,mvfile.NAME ,mvfile.FILE_SIZE FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = "
    "mvfolder.DIRID AND mvfile.BACKUP_STATUS = ? AND mvfile.BKSET_NAME = ? AND mvfile.CONSIDERED = ? AND "
    "mvfile.EXCLUDED = 0 LIMIT ? OFFSET ? ";

constexpr const char* kCountFile = "SELECT COUNT(NAME) from mvfile WHERE DIRID = ? AND NAME = ? AND BKSET_NAME = ?";
constexpr const char* kCountSameDataLarge =
    "SELECT COUNT(NAME) from mvfile WHERE DIRID = ? AND NAME = ? AND HASH_VALUE = ? AND BKSET_NAME = ? AND SEEK_ID "
    "= ? AND FULLPATHSEEK_ID = ?";
constexpr const char* kCountSameData =
    "SELECT COUNT(NAME) from mvfile WHERE DIRID = ? AND NAME = ? AND HASH_VALUE = ? AND BKSET_NAME = ? AND SEEK_ID "
    "= ? AND FULLPATHSEEK_ID = ? AND mvfile.FILE_LMD = ? AND mvfile.FILE_SIZE = ?";
constexpr const char* kCdpPending =
    "SELECT COUNT(*) from mvfile WHERE CDP_CONSIDERED = 1 AND EXCLUDED = 0 AND BKSET_NAME = ?";
constexpr const char* kResetCdp =
    "UPDATE mvfile SET CDP_CONSIDERED = 0 WHERE (BACKUP_STATUS = 0 OR HASH_VALUE = ?) AND CDP_CONSIDERED = 1 AND "
    "BKSET_NAME = ?";
// Read in row-id order so that growing offsets page through every row once.
constexpr const char* kCdpExcludePage =
    "SELECT mvfolder.NAME,mvfile.NAME ,mvfile.EXCLUDED FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = "
    "mvfolder.DIRID AND mvfile.BKSET_NAME = ? AND mvfolder.NAME >= ? AND mvfolder.NAME < ? ORDER BY mvfile.rowid "
    "LIMIT ? OFFSET ? ";

// SQLite of this build accepts at most 999 parameters per statement.
constexpr std::size_t kInChunk = 500;

// Gives ?,?,? for n = 3. The reserve counts two characters per mark, one more than the text needs,
// so the string does not grow in the loop. Callers pass at least 1, since their chunk loops stop
// once nothing is left; IN lists are filled from it.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",?" : "?");
  return out;
}

// Table names cannot be bound as parameters, so they have to go into the SQL text. Doubling each
// inner quote keeps the name one identifier: a"b becomes "a""b".
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// --- schema -------------------------------------------------------------------

bool BackupDatabase::createFolderTable(bool newStyle) {
  // Because of IF NOT EXISTS, a folder table already there keeps its form. A later call with the
  // other newStyle value does not change its UNIQUE rule.
  return db_.executeUpdate(newStyle ? Sql::kCreateFolderNewStyle : Sql::kCreateFolderMultiComputer);
}
bool BackupDatabase::createFolderIndex() { return db_.executeUpdate(Sql::kCreateFolderIndex); }
bool BackupDatabase::createFileTable() { return db_.executeUpdate(Sql::kCreateFile); }
bool BackupDatabase::createFileIndex() { return db_.executeUpdate(Sql::kCreateFileIndex); }
bool BackupDatabase::createChecksumTable() { return db_.executeUpdate(Sql::kCreateChecksum); }
bool BackupDatabase::createCleanupTable() { return db_.executeUpdate(Sql::kCreateCleanup); }
bool BackupDatabase::createJournalTable() { return db_.executeUpdate(Sql::kCreateJournal); }

// Belongs to the setup of a new folder table and should run once. Under UNIQUE(NAME) a second run
// is refused, but in the multi-computer form MPC_NAME stays NULL, and SQLite treats NULLs as
// distinct in a UNIQUE key, so another row would be added.
bool BackupDatabase::insertRootFolder() {
  return db_.executeUpdate(kInsertFolder, {SqlValue("'/'"), SqlValue(""), SqlValue(1024), SqlValue(0)});
}

// --- rotation -------------------------------------------------------------------

bool BackupDatabase::renameFileTable(const std::string& newName) {
  // Not cached: each rotation renames to a new name.
  return db_.executeStatements("ALTER TABLE mvfile RENAME TO " + quoteIdentifier(newName));
}

// The list includes SQLite's own sqlite_sequence, which the AUTOINCREMENT columns bring with them.
// A caller that drops tables by this list has to pass over it, since SQLite refuses to drop it.
std::vector<std::string> BackupDatabase::tableNames() {
  std::vector<std::string> out;
  ResultSet rs = db_.executeQuery("SELECT name FROM sqlite_master where type='table'");
  while (rs.next()) out.push_back(rs.text(0));
  return out;
}

// There is no IF EXISTS, so a missing table is an error. The indexes of the table go with it,
// which frees their names for a new createFileIndex.
bool BackupDatabase::dropTable(const std::string& name) {
  return db_.executeStatements("DROP TABLE " + quoteIdentifier(name));
}

// --- folders -------------------------------------------------------------------

std::optional<std::int64_t> BackupDatabase::folderDirId(std::string_view name) {
  Statement* st = db_.cachedStatement(kFolderLookup);
  if (!st) return std::nullopt;
  st->bindText(1, name);
  ResultSet rs = db_.resultSetFor(*st);
  // Each row replaces the one before, so if several computers share the name, the last one read is
  // returned. No value means either that no folder matched or that the lookup failed.
  std::optional<std::int64_t> last;
  while (rs.next()) last = rs.int64(0);
  return last;
}

// In the multi-computer table UNIQUE(NAME,MPC_NAME) leaves at most one match for a computer.
// Folder rows written without MPC_NAME hold NULL there and are not found, since NULL = ? is not
// true in SQL.
std::optional<std::int64_t> BackupDatabase::folderDirIdForComputer(std::string_view name, std::string_view mpcName) {
  Statement* st = db_.cachedStatement(kFolderLookupForComputer);
  if (!st) return std::nullopt;
  st->bindText(1, name);
  st->bindText(2, mpcName);
  ResultSet rs = db_.resultSetFor(*st);
  std::optional<std::int64_t> last;
  while (rs.next()) last = rs.int64(0);
  return last;
}

// Adds the row without looking for an existing one, so under UNIQUE(NAME) a repeated name is
// refused; folderDirId tells beforehand whether it is there. The bind numbers follow the question
// marks of the statement from 1, so both must change together. Parameter 4 is LEVEL_NO, which is 0
// for each folder inserted here.
bool BackupDatabase::insertFolderWithSeekId(std::string_view name, const dbforms::FolderAttributes& attrs) {
  Statement* st = db_.cachedStatement(kInsertFolderWithSeekId);
  if (!st) return false;
  st->bindText(1, name);
  st->bindText(2, attrs.lmd);
  st->bindInt64(3, attrs.size);
  st->bindInt64(4, 0);
  st->bindText(5, "");
  return db_.stepUpdate(*st);
}

// Leaves SEEK_ID and MPC_NAME at NULL, while insertFolderWithSeekId binds a text for SEEK_ID. A
// later comparison with = does not match a NULL.
bool BackupDatabase::insertFolder(std::string_view name, const dbforms::FolderAttributes& attrs) {
  Statement* st = db_.cachedStatement(kInsertFolder);
  if (!st) return false;
  st->bindText(1, name);
  st->bindText(2, attrs.lmd);
  st->bindInt64(3, attrs.size);
  st->bindInt64(4, 0);
  return db_.stepUpdate(*st);
}

// The counterpart of folderDirIdForComputer: both must be given the same mpcName, letter case
// included, because MPC_NAME is compared byte for byte. The new DIRID is not returned, so the
// caller gets it from that lookup.
bool BackupDatabase::insertFolderForComputer(std::string_view name, const dbforms::FolderAttributes& attrs,
                                             std::string_view mpcName) {
  Statement* st = db_.cachedStatement(kInsertFolderForComputer);
  if (!st) return false;
  st->bindText(1, name);
  st->bindText(2, attrs.lmd);
  st->bindInt64(3, attrs.size);
  st->bindInt64(4, 0);
  st->bindText(5, "");
  st->bindText(6, mpcName);
  return db_.stepUpdate(*st);
}

// Works in chunks to stay under the parameter limit: 1200 names become three queries of 500, 500
// and 200. Names without a folder row are left out, and a name shared by several computers gives
// several ids, so the result does not line up with the input by position. A failure in one chunk
// discards the ids read so far, so a partial list is not mistaken for the whole. With no names,
// the result is an empty list and no query runs.
std::optional<std::vector<std::int64_t>> BackupDatabase::dirIdsForFolderNames(const std::vector<std::string>& names) {
  std::vector<std::int64_t> out;
  for (std::size_t start = 0; start < names.size(); start += kInChunk) {
    const std::size_t n = std::min(kInChunk, names.size() - start);
    const std::string sql = "SELECT dirid FROM mvfolder WHERE NAME IN (" + placeholders(n) + ")";
    // Full chunks have the same SQL text and can share one cached statement; only a shorter last
    // chunk needs another.
    Statement* st = db_.cachedStatement(sql);
    if (!st) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) st->bindText(static_cast<int>(i + 1), names[start + i]);
    ResultSet rs = db_.resultSetFor(*st);
    while (rs.next()) out.push_back(rs.int64(0));
    if (rs.hadError()) return std::nullopt;
  }
  return out;
}

// --- file rows -------------------------------------------------------------------

bool BackupDatabase::insertFile(const FileInsert& row) {
  // Adds a row that waits for backup. The considered columns are not named in the statement and
  // take their default of 0, so pendingFilesPage can return the file at once unless it is
  // excluded. An existing row with the same folder, name and set is not overwritten: the UNIQUE
  // key refuses the insert, and markFileChanged is the way to update it.
  Statement* st = db_.cachedStatement(kInsertFile);
  if (!st) return false;
  st->bindInt64(1, row.dirId);
  st->bindText(2, row.name);
  st->bindText(3, row.lmd);
  st->bindInt64(4, row.fileSize);
  st->bindText(5, "");
  // The same marker goes into BKSET_LMD and SYNC_DATE.
  st->bindText(6, row.insertMarker);
  st->bindText(7, row.insertMarker);
  st->bindInt64(8, 1);
  st->bindText(9, row.backupSet);
  st->bindText(10, "");
  // THUMB is an integer column, so SQLite's type affinity stores the bound text as the number 1 or
  // 0.
  st->bindText(11, row.thumb ? "1" : "0");
  st->bindText(12, "");
  st->bindText(13, "");
  st->bindInt64(14, row.excluded);
  return db_.stepUpdate(*st);
}

// The three conditions are the UNIQUE key of mvfile, so at most one row comes back. An empty
// optional stands for a missing row as well as for a statement that could not be prepared.
std::optional<std::string> BackupDatabase::fileLmd(std::string_view name, std::string_view backupSet,
                                                   std::int64_t dirId) {
  Statement* st = db_.cachedStatement(kFileLmd);
  if (!st) return std::nullopt;
  st->bindText(1, name);
  st->bindText(2, backupSet);
  st->bindInt64(3, dirId);
  ResultSet rs = db_.resultSetFor(*st);
  std::optional<std::string> last;
  while (rs.next()) last = rs.text(0);
  return last;
}

// Sets the status back to 1 and stores the new FILE_LMD in one UPDATE, so the two cannot get out
// of step. SQLite does not treat an UPDATE without a matching row as an error, so this is no test
// of whether the file is known.
bool BackupDatabase::markFileChanged(std::string_view lmd, std::string_view name, std::string_view backupSet,
                                     std::int64_t dirId) {
  Statement* st = db_.cachedStatement(kMarkFileChanged);
  if (!st) return false;
  st->bindInt64(1, 1);
  st->bindText(2, lmd);
  st->bindText(3, name);
  st->bindText(4, backupSet);
  st->bindInt64(5, dirId);
  return db_.stepUpdate(*st);
}

// The range includes low and excludes high. With /a/ as low and /a0 as high, /a/b falls inside and
// /ab does not, because 0 is the byte right after the slash. Only file rows of the given set go;
// the folder rows stay, as other sets may use them.
bool BackupDatabase::deleteFilesInFolderTree(const dbforms::NameRange& folders, std::string_view backupSet) {
  Statement* st = db_.cachedStatement(kDeleteFolderTree);
  if (!st) return false;
  st->bindText(1, folders.low);
  st->bindText(2, folders.high);
  st->bindText(3, backupSet);
  return db_.stepUpdate(*st);
}

// An unknown folder makes the subquery yield NULL, and DIRID = NULL matches nothing, so no row is
// deleted. The folder row itself stays and keeps its DIRID for other files.
bool BackupDatabase::deleteFile(std::string_view name, std::string_view folder, std::string_view backupSet) {
  Statement* st = db_.cachedStatement(kDeleteFile);
  if (!st) return false;
  st->bindText(1, name);
  st->bindText(2, folder);
  st->bindText(3, backupSet);
  return db_.stepUpdate(*st);
}

// mvfolder has no backup-set column and its rows are shared between sets, which is why they are
// left in place here.
bool BackupDatabase::deleteAllFilesOfSet(std::string_view backupSet) {
  return db_.executeUpdate(kDeleteAllOfSet, {SqlValue(backupSet)});
}

// Keeps three outcomes apart: no value for a failure, an empty list for a file without a row, and
// otherwise the status. Callers should not read a failure as an unknown file.
std::optional<std::vector<int>> BackupDatabase::fileStatuses(std::string_view name, std::string_view folder,
                                                             std::string_view backupSet) {
  Statement* st = db_.cachedStatement(kFileStatus);
  if (!st) return std::nullopt;
  st->bindText(1, name);
  st->bindText(2, folder);
  st->bindText(3, backupSet);
  ResultSet rs = db_.resultSetFor(*st);
  std::vector<int> out;
  while (rs.next()) out.push_back(rs.int32(0));
  if (rs.hadError()) return std::nullopt;
  return out;
}

bool BackupDatabase::updateBackupStatus(bool accountType1, int status, std::string_view name,
                                        std::string_view backupSet, std::int64_t dirId) {
  // Both statements take the same parameters in the same order, so one set of binds serves either.
  // A new parameter has to go into both.
  Statement* st = db_.cachedStatement(accountType1 ? kUpdateStatusType1 : kUpdateStatus);
  if (!st) return false;
  st->bindInt64(1, status);
  st->bindText(2, name);
  st->bindText(3, backupSet);
  st->bindInt64(4, dirId);
  return db_.stepUpdate(*st);
}

// Binds the one value to BACKUP_STATUS and CDP_CONSIDERED: 1 marks the file as waiting and as
// changed for changedForCdpCount, and 0 clears both marks together.
bool BackupDatabase::updateCdpStatus(int status, std::string_view name, std::string_view backupSet,
                                     std::int64_t dirId) {
  Statement* st = db_.cachedStatement(kUpdateCdpStatus);
  if (!st) return false;
  st->bindInt64(1, status);
  st->bindInt64(2, status);
  st->bindText(3, name);
  st->bindText(4, backupSet);
  st->bindInt64(5, dirId);
  return db_.stepUpdate(*st);
}

// Touches only EXCLUDED. With 1 the file drops out of pendingFilesPage and of the counts that ask
// for EXCLUDED = 0; with 0 it returns to them with the BACKUP_STATUS it had before.
bool BackupDatabase::updateExcluded(int value, std::string_view name, std::string_view backupSet,
                                    std::string_view folder) {
  Statement* st = db_.cachedStatement(kUpdateExcluded);
  if (!st) return false;
  st->bindInt64(1, value);
  st->bindText(2, name);
  st->bindText(3, backupSet);
  st->bindText(4, folder);
  return db_.stepUpdate(*st);
}

// Can only set the mark, after which pendingFilesPage passes over the row. The mark is cleared
// again by the account-type-1 forms of updateBackupStatus, resetBackupStatusForSet and
// setBackupStatusForDirIds.
bool BackupDatabase::updateConsidered(std::string_view name, std::string_view backupSet, std::string_view folder) {
  Statement* st = db_.cachedStatement(kUpdateConsidered);
  if (!st) return false;
  st->bindInt64(1, 1);
  st->bindText(2, name);
  st->bindText(3, backupSet);
  st->bindText(4, folder);
  return db_.stepUpdate(*st);
}

// Puts the whole set back to waiting, excluded files too. Those still stay out of the backup,
// because pendingFilesPage checks EXCLUDED itself.
bool BackupDatabase::resetBackupStatusForSet(bool accountType1, std::string_view backupSet) {
  return db_.executeUpdate(accountType1 ? kResetStatusType1 : kResetStatus, {SqlValue(backupSet)});
}

bool BackupDatabase::setBackupStatusForDirIds(bool accountType1, std::string_view backupSet,
                                              const std::vector<std::int64_t>& dirIds) {
  bool ok = true;
  for (std::size_t start = 0; start < dirIds.size(); start += kInChunk) {
    const std::size_t n = std::min(kInChunk, dirIds.size() - start);
    const std::string sql = std::string(accountType1 ? "UPDATE mvfile SET BACKUP_STATUS = 1, CONSIDERED = 0, "
                                                       "LINK_CONSIDERED = 0 WHERE BKSET_NAME = ? AND DIRID IN ("
                                                     : "UPDATE mvfile SET BACKUP_STATUS = 1 WHERE BKSET_NAME = ? "
                                                       "AND DIRID IN (") +
                            placeholders(n) + ")";
    Statement* st = db_.cachedStatement(sql);
    if (!st) return false;
    st->bindText(1, backupSet);
    // The set name holds parameter 1, so the ids start at 2. A full chunk binds 501 values, which
    // stays below the limit of 999; a larger chunk size has to leave room for that extra one.
    for (std::size_t i = 0; i < n; ++i) st->bindInt64(static_cast<int>(i + 2), dirIds[start + i]);
    ok = db_.stepUpdate(*st);
  }
  return ok;
}

// Reads the two columns that renameFile overwrites, so a caller can pass them on unchanged when
// only the name is to differ.
std::optional<BackupDatabase::FileRowState> BackupDatabase::fileRowState(std::string_view name, std::int64_t dirId,
                                                                         std::string_view backupSet) {
  Statement* st = db_.cachedStatement(kFileRowState);
  if (!st) return std::nullopt;
  st->bindText(1, name);
  st->bindInt64(2, dirId);
  st->bindText(3, backupSet);
  ResultSet rs = db_.resultSetFor(*st);
  std::optional<FileRowState> out;
  while (rs.next()) out = FileRowState{rs.text(0), rs.int32(1)};
  return out;
}

// Renames within one folder, since DIRID serves only to find the row and is not changed.
// Parameters 1 to 4 are the new values and 5 to 7 the old key. If newName already has a row in the
// same folder and set, the UNIQUE key refuses the update, so such a row has to be removed first.
bool BackupDatabase::renameFile(std::string_view hashValue, int status, std::string_view newName, int excluded,
                                std::string_view oldName, std::int64_t dirId, std::string_view backupSet) {
  Statement* st = db_.cachedStatement(kRenameFile);
  if (!st) return false;
  st->bindText(1, hashValue);
  st->bindInt64(2, status);
  st->bindText(3, newName);
  st->bindInt64(4, excluded);
  st->bindText(5, oldName);
  st->bindInt64(6, dirId);
  st->bindText(7, backupSet);
  return db_.stepUpdate(*st);
}

// A row already present for the same folder, name and set is kept as it is and the new one is
// ignored without an error, so the same file may be entered repeatedly. An ignored entry does not
// refresh BKSET_LMD or THUMB.
bool BackupDatabase::insertCleanupEntry(std::int64_t dirId, std::string_view name, std::string_view bksetLmd,
                                        std::string_view backupSet, bool thumb) {
  Statement* st = db_.cachedStatement(kInsertCleanup);
  if (!st) return false;
  st->bindInt64(1, dirId);
  st->bindText(2, name);
  st->bindText(3, "");
  st->bindText(4, "");
  st->bindText(5, "");
  st->bindText(6, bksetLmd);
  st->bindInt64(7, 0);
  st->bindText(8, backupSet);
  st->bindText(9, "");
  st->bindText(10, thumb ? "1" : "0");
  st->bindText(11, "");
  st->bindText(12, "");
  st->bindText(13, "");
  st->bindText(14, "NA");
  return db_.stepUpdate(*st);
}

// --- pages and counts -------------------------------------------------------------

std::map<std::string, int> BackupDatabase::exclusionPage(std::string_view backupSet, std::int64_t limit,
                                                         std::int64_t offset) {
  // Keyed by full path: rows of different computers with the same folder and file name fall on one
  // key, and the last one read wins. The map can therefore hold fewer entries than the page had
  // rows.
  std::map<std::string, int> out;
  ResultSet rs = db_.executeQuery(kExclusionPage, {SqlValue(backupSet), SqlValue(limit), SqlValue(offset)});
  while (rs.next()) out[dbforms::fullPathFromRow(rs.text(0), rs.text(1))] = rs.int32(2);
  return out;
}

std::uint64_t BackupDatabase::excludedFileCount(std::string_view backupSet) {
  ResultSet rs = db_.executeQuery(kExcludedCount, {SqlValue(backupSet)});
  std::uint64_t n = 0;
  while (rs.next()) n = rs.uint64(0);
  return n;
}

// Start with afterRowId 0 and pass the returned rowId to the next call. With matching ids 3, 7 and
// 9 and a limit of 2, the first page holds 3 and 7 and returns 7, and the next one holds 9. A page
// without files marks the end. Rows whose status has changed since do not shift the later pages,
// as they would with an offset.
BackedUpFilesPage BackupDatabase::backedUpCandidatesPage(std::string_view backupSet, std::uint64_t afterRowId,
                                                         std::int64_t limit) {
  BackedUpFilesPage page;
  ResultSet rs = db_.executeQuery(kBackedUpCandidates, {SqlValue(backupSet), SqlValue(""),
                                                        SqlValue(static_cast<std::int64_t>(afterRowId)),
                                                        SqlValue(limit)});
  std::uint64_t total = 0;
  while (rs.next()) {
    BackedUpFileEntry e;
    e.filePath = dbforms::fullPathFromRow(rs.text(1), rs.text(0));
    e.lmd = rs.text(2);
    e.fileSize = rs.int64(3);
    e.checksum = rs.text(4);
    e.fileSeekId = rs.text(5);
    e.folderSeekId = rs.text(6);
    e.fullPathSeekId = rs.text(7);
    // The query sorts by row id, so the last assignment leaves the largest id of the page.
    page.rowId = rs.uint64(8);
    total += static_cast<std::uint64_t>(e.fileSize);
    std::string key = e.filePath;
    page.files[std::move(key)] = std::move(e);
  }
  if (total != 0) page.totalFileSize = total;
  return page;
}

// Pages by row id in the same way as backedUpCandidatesPage, but takes files of either status and
// returns them as a list in row-id order, so equal paths are not merged.
EnumeratedFilesPage BackupDatabase::enumeratedFilesPage(std::string_view backupSet, std::uint64_t afterRowId,
                                                        std::int64_t limit,
                                                        const std::function<void()>& yieldEvery1000) {
  EnumeratedFilesPage page;
  ResultSet rs = db_.executeQuery(kEnumeratedFiles, {SqlValue(backupSet),
                                                     SqlValue(static_cast<std::int64_t>(afterRowId)), SqlValue(limit)});
  std::uint64_t total = 0;
  std::uint64_t maxRow = afterRowId;
  std::size_t rows = 0;
  while (rs.next()) {
    FilePathAndSize f{dbforms::fullPathFromRow(rs.text(1), rs.text(0)), rs.int64(2)};
    total += static_cast<std::uint64_t>(f.fileSize);
    maxRow = std::max(maxRow, rs.uint64(3));
    page.allFiles.push_back(std::move(f));
    // Runs after row 1000, 2000 and so on, while the result set is still open, so a slow callback
    // also prolongs the read.
    if (++rows % 1000 == 0 && yieldEvery1000) yieldEvery1000();
  }
  // An empty page leaves rowId unassigned, which lets the caller see that nothing followed
  // afterRowId.
  if (rows > 0) page.rowId = maxRow;
  if (total != 0) page.totalFileSize = total;
  return page;
}

std::int32_t BackupDatabase::checksumTotalFileCount(std::string_view backupSet) {
  return count(kChecksumTotalCount, {SqlValue(backupSet), SqlValue(0), SqlValue("NA"), SqlValue(1)});
}

// The rows carry the file name without its folder, so equal names from different folders look
// alike in the result.
std::vector<BackupDatabase::FileDiagnostics> BackupDatabase::filesWithoutChecksum(std::string_view backupSet) {
  std::vector<FileDiagnostics> out;
  ResultSet rs = db_.executeQuery(kDiagnosticsDedup, {SqlValue(backupSet), SqlValue(0), SqlValue("")});
  while (rs.next()) out.push_back({rs.text(0), rs.text(1), rs.int32(2), rs.int32(3)});
  return out;
}

// Wider than filesWithoutChecksum: a row with CONSIDERED 0 is listed whatever its hash.
std::vector<BackupDatabase::FileDiagnostics> BackupDatabase::filesWithoutChecksumOrNotConsidered(
    std::string_view backupSet) {
  std::vector<FileDiagnostics> out;
  ResultSet rs = db_.executeQuery(kDiagnostics, {SqlValue(backupSet), SqlValue(0), SqlValue(""), SqlValue(0)});
  while (rs.next()) out.push_back({rs.text(0), rs.text(1), rs.int32(2), rs.int32(3)});
  return out;
}

std::optional<FileCountAndSize> BackupDatabase::countAndSizeNotExcluded(std::string_view backupSet) {
  return countAndSize(kCountAndSize, {SqlValue(backupSet), SqlValue(0)});
}

std::int32_t BackupDatabase::totalFileCount(std::string_view backupSet) {
  return count(kTotalFileCount, {SqlValue(backupSet), SqlValue(0)});
}

std::int32_t BackupDatabase::emptyChecksumCountForDedup(std::string_view backupSet) {
  return count(kEmptyChecksumCountDedup, {SqlValue(backupSet), SqlValue(0), SqlValue("")});
}

std::int32_t BackupDatabase::emptyChecksumOrNotConsideredCount(std::string_view backupSet) {
  return count(kChecksumTotalCount, {SqlValue(backupSet), SqlValue(0), SqlValue(""), SqlValue(0)});
}

std::int32_t BackupDatabase::notConsideredCount(std::string_view backupSet) {
  return count(kNotConsideredCount, {SqlValue(backupSet), SqlValue(0)});
}

std::int32_t BackupDatabase::syncCount(std::string_view backupSet) {
  // The two zeros are BACKUP_STATUS and EXCLUDED, in that order: files that are done and not
  // excluded.
  return count(kSyncCount, {SqlValue(backupSet), SqlValue(0), SqlValue(0)});
}

std::optional<FileCountAndSize> BackupDatabase::countAndSizeChangedForCdp(std::string_view backupSet) {
  return countAndSize(kCountAndSizeCdp, {SqlValue(backupSet), SqlValue(0)});
}

// Status 1 gives what is still to be backed up and 0 what is done; excluded files count in
// neither.
std::optional<FileCountAndSize> BackupDatabase::countAndSizeWithStatus(std::string_view backupSet, int status) {
  return countAndSize(kCountAndSizeWithStatus, {SqlValue(backupSet), SqlValue(status), SqlValue(0)});
}

std::optional<FileCountAndSize> BackupDatabase::countAndSizeWithStatusChangedForCdp(std::string_view backupSet,
                                                                                    int status) {
  return countAndSize(kCountAndSizeWithStatusCdp, {SqlValue(backupSet), SqlValue(status), SqlValue(0)});
}

// Applies the conditions of syncCount and also asks for CONSIDERED = 1, so on the same data its
// count cannot exceed that one.
std::optional<FileCountAndSize> BackupDatabase::syncCountAndSizeConsidered(std::string_view backupSet) {
  return countAndSize(kSyncCountAndSizeConsidered, {SqlValue(backupSet), SqlValue(0), SqlValue(0)});
}

// Lists the files that syncCount counts, except those whose folder row is missing, which the join
// drops. There is no limit, so the whole set is held in memory at once.
std::vector<FilePathAndSize> BackupDatabase::syncFileDetails(std::string_view backupSet) {
  std::vector<FilePathAndSize> out;
  ResultSet rs = db_.executeQuery(kSyncFileDetails, {SqlValue(backupSet), SqlValue(0), SqlValue(0)});
  while (rs.next()) out.push_back({dbforms::fullPathFromRow(rs.text(1), rs.text(0)), rs.int64(2)});
  return out;
}

std::vector<BackupDatabase::FailedFileRow> BackupDatabase::filesFailedToBackup(std::string_view backupSet,
                                                                               const std::function<void()>& yield1000) {
  std::vector<FailedFileRow> out;
  ResultSet rs = db_.executeQuery(kFailedToBackup, {SqlValue(1), SqlValue(backupSet), SqlValue(0)});
  std::size_t rows = 0;
  while (rs.next()) {
    // The select gives CONSIDERED before HASH_VALUE, but the row takes the hash first, hence
    // column 3 ahead of column 2.
    out.push_back({dbforms::fullPathFromRow(rs.text(1), rs.text(0)), rs.text(3), rs.text(2)});
    if (++rows % 1000 == 0 && yield1000) yield1000();
  }
  return out;
}

// Does not look at BACKUP_STATUS, unlike filesFailedToBackup, so a file that is already done can
// appear here as well.
std::vector<std::string> BackupDatabase::filesNotConsideredOrWithoutChecksum(std::string_view backupSet,
                                                                             const std::function<void()>& yield1000) {
  std::vector<std::string> out;
  ResultSet rs =
      db_.executeQuery(kFailedForConsidered, {SqlValue(0), SqlValue(""), SqlValue(backupSet), SqlValue(0)});
  std::size_t rows = 0;
  while (rs.next()) {
    out.push_back(dbforms::fullPathFromRow(rs.text(1), rs.text(0)));
    if (++rows % 1000 == 0 && yield1000) yield1000();
  }
  return out;
}

// The offset counts the rows that match when the query runs. Once files of an earlier page are
// marked done they no longer match and the rest move up: after 100 of 250 files are done, 150
// remain, counted from offset 0 again.
std::vector<FilePathAndSize> BackupDatabase::pendingFilesPage(std::string_view backupSet, std::int64_t limit,
                                                              std::int64_t offset) {
  std::vector<FilePathAndSize> out;
  ResultSet rs = db_.executeQuery(
      kPendingPage, {SqlValue(1), SqlValue(backupSet), SqlValue(0), SqlValue(limit), SqlValue(offset)});
  while (rs.next()) out.push_back({dbforms::fullPathFromRow(rs.text(0), rs.text(1)), rs.int64(2)});
  return out;
}

// The aggregate yields a single row. A failed query returns 0 as well, so callers cannot tell an
// error from a count of nothing.
std::int32_t BackupDatabase::count(std::string_view sql, const SqlArguments& args) {
  ResultSet rs = db_.executeQuery(sql, args);
  std::int32_t n = 0;
  while (rs.next()) n = rs.int32(0);
  return rs.hadError() ? 0 : n;
}

// Unlike count, this reports failure as an empty optional, both when the query could not start and
// when reading broke off. A total of zero files is thus a real answer.
std::optional<FileCountAndSize> BackupDatabase::countAndSize(std::string_view sql, const SqlArguments& args) {
  ResultSet rs = db_.executeQuery(sql, args);
  if (!rs.isValid()) return std::nullopt;
  FileCountAndSize out;
  while (rs.next()) out = {rs.int64(0), rs.int64(1)};
  if (rs.hadError()) return std::nullopt;
  return out;
}

// --- file existence and continuous-protection marks ----------------------------------

std::int64_t BackupDatabase::fileRowCount(std::int64_t dirId, std::string_view name, std::string_view backupSet) {
  // The three values are the UNIQUE key of mvfile, so the answer is 0 or 1.
  return count(kCountFile, {SqlValue(dirId), SqlValue(name), SqlValue(backupSet)});
}

std::int64_t BackupDatabase::sameDataRowCount(std::int64_t dirId, std::string_view name, std::string_view backupSet,
                                              const SameData& same) {
  // The order follows the question marks, which are the same for the first six in both statements.
  // That is why FILE_LMD and FILE_SIZE can simply be appended for the longer one. Without them, a
  // file counts as the same by its hash and its two seek ids alone.
  SqlArguments args{SqlValue(dirId),         SqlValue(name),           SqlValue(same.checksum),
                    SqlValue(backupSet),     SqlValue(same.fileSeekId), SqlValue(same.fullPathSeekId)};
  if (!same.lmdAndSize) return count(kCountSameDataLarge, args);
  args.emplace_back(same.lmdAndSize->first);
  args.emplace_back(same.lmdAndSize->second);
  return count(kCountSameData, args);
}

// Excluded files are left out even if they carry the mark.
std::int64_t BackupDatabase::changedForCdpCount(std::string_view backupSet) {
  return count(kCdpPending, {SqlValue(backupSet)});
}

// Clears the mark where the backup is done, meaning BACKUP_STATUS is 0, or where the hash equals
// the bound value. Other files still at status 1 keep it, so changedForCdpCount goes on reporting
// them.
bool BackupDatabase::resetChangedForCdp(std::string_view backupSet) {
  return db_.executeUpdate(kResetCdp, SqlArguments{SqlValue(""), SqlValue(backupSet)});
}

// Uses the same half-open NAME range as deleteFilesInFolderTree. The offset has to grow by limit,
// such as 0, 500, 1000 for a limit of 500, and not by the size of the returned map, which can be
// smaller than the number of rows read when paths coincide.
std::map<std::string, int> BackupDatabase::exclusionPageOfFolderTree(std::string_view backupSet,
                                                                     const dbforms::NameRange& folders,
                                                                     std::int64_t limit, std::int64_t offset) {
  std::map<std::string, int> out;
  ResultSet rs = db_.executeQuery(kCdpExcludePage, SqlArguments{SqlValue(backupSet), SqlValue(folders.low),
                                                                SqlValue(folders.high), SqlValue(limit),
                                                                SqlValue(offset)});
  while (rs.next()) out[dbforms::fullPathFromRow(rs.text(0), rs.text(1))] = rs.int32(2);
  return out;
}

}  // namespace tarsel
