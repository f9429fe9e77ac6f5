/*
 * Runs the SQL behind the de-duplicating batches on one database handle. Lists of checksums, seek
 * ids and row ids first go into temp tables through the load methods, and later statements pick
 * them up with IN subqueries. A load has to come before its statement on the same connection,
 * since SQLite temp tables belong to the connection and each load replaces the last list. Batch
 * reads walk mvfile upwards by row id from a bound the caller passes in, and recordFrom turns
 * their rows into records. The remaining methods mark mvfile rows and keep mvchecksum.
 */
#include "daemon/database/dedup/DedupBatchTables.h"

#include "daemon/database/backup/BackupValueForms.h"

namespace tarsel {

namespace {

// --- the temporary lists ---------------------------------------------------------
constexpr const char* kCreateChecksumList = "CREATE TEMP TABLE IF NOT EXISTS batch_checksums (v TEXT)";
// The table stays for the life of the connection, so without this step a new list would be added
// to the previous one.
constexpr const char* kClearChecksumList = "DELETE FROM temp.batch_checksums";
constexpr const char* kAddToChecksumList = "INSERT INTO temp.batch_checksums (v) VALUES(?)";
constexpr const char* kCreateSeekIdList = "CREATE TEMP TABLE IF NOT EXISTS batch_seekids (v TEXT)";
constexpr const char* kClearSeekIdList = "DELETE FROM temp.batch_seekids";
constexpr const char* kAddToSeekIdList = "INSERT INTO temp.batch_seekids (v) VALUES(?)";
constexpr const char* kCreateRowIdList = "CREATE TEMP TABLE IF NOT EXISTS batch_rowids (v INTEGER)";
constexpr const char* kClearRowIdList = "DELETE FROM temp.batch_rowids";
constexpr const char* kAddToRowIdList = "INSERT INTO temp.batch_rowids (v) VALUES(?)";

// --- sync check --------------------------------------------------------------------
constexpr const char* kAttachAccount = "ATTACH DATABASE ? AS second_db";
// The alias is fixed, and SQLite refuses a second attach under a name in use, so each check has to
// detach before the next one can attach.
constexpr const char* kDetachAccount = "DETACH DATABASE second_db";
// Hash and full-path seek id both have to agree, so the same hash at another path does not count.
// A local row with two matches in second_db comes back twice, and both count towards the limit.
constexpr const char* kRowIdsOnServer =
    "select L.rowid from mvfile L INNER join second_db.mvfile S ON L.HASH_VALUE = S.HASH_VALUE AND "
    "L.FULLPATHSEEK_ID = S.FULLPATHSEEK_ID Where L.CONSIDERED = 0 AND L.BKSET_NAME = ? AND L.HASH_VALUE != ? "
    "AND L.rowid > ?  ORDER BY L.rowid LIMIT ?";
// Setting CONSIDERED to 1 also takes the rows out of kRowIdsOnServer, which reads only those with
// 0, so a later sync check does not return them again.
constexpr const char* kMarkRowIdsBackedUp =
    "Update mvfile set BACKUP_STATUS = 0, CONSIDERED = 1 where rowid IN (SELECT v FROM temp.batch_rowids) AND "
    "BKSET_NAME = ?";

// --- batches -------------------------------------------------------------------------
// Columns of a batch row: file NAME, folder NAME, FILE_LMD, FILE_SIZE,
// HASH_VALUE, BACKUP_STATUS, file SEEK_ID, folder SEEK_ID, FULLPATHSEEK_ID, rowid.
constexpr const char* kBatchColumns =
    "SELECT mvfile.NAME ,mvfolder.NAME ,mvfile.FILE_LMD, mvfile.FILE_SIZE, HASH_VALUE,BACKUP_STATUS,mvfile.SEEK_ID,"
    "mvfolder.SEEK_ID,mvfile.FULLPATHSEEK_ID ,mvfile.rowid FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = "
    "mvfolder.DIRID ";
// Spliced into statements as text. If loadChecksums has not yet run on this connection the temp
// table does not exist, and a statement using it fails to prepare.
constexpr const char* kLoadedChecksums = "(SELECT v FROM temp.batch_checksums)";
constexpr const char* kLoadedSeekIds = "(SELECT v FROM temp.batch_seekids)";

// Each batch is ordered by row id: the next batch starts above the largest
// row id of this one, so an unordered read could skip rows.
std::string masterSql(DedupBatchTables::MasterFilter filter) {
  // kBatchColumns ends inside its ON clause, so the text can go on with AND here and with WHERE in
  // otherFileSql; for an inner join both filter alike.
  std::string sql = std::string(kBatchColumns) +
                    "AND mvfile.BKSET_NAME = ? AND mvfile.HASH_VALUE != ? AND mvfile.EXCLUDED = 0 ";
  // The filters add literal text and no placeholder, so masterRows can bind the same four values
  // whichever filter is chosen.
  if (filter == DedupBatchTables::MasterFilter::ChangedForCdp)
    sql += "AND CDP_CONSIDERED = 1 ";
  else if (filter == DedupBatchTables::MasterFilter::ToBackUp)
    sql += "AND BACKUP_STATUS = 1 ";
  return sql + "AND mvfile.rowid > ? ORDER BY mvfile.rowid LIMIT ?";
}

// The placeholders are, in order, backup set, left-out hash value, lower row id, upper row id only
// when windowed, and limit. pendingRows builds its arguments in this order, so the two have to
// change together.
std::string pendingSql(bool changedForCdpOnly, bool windowed) {
  std::string sql = std::string(kBatchColumns) +
                    "AND mvfile.BKSET_NAME = ? AND mvfile.HASH_VALUE != ? AND mvfile.EXCLUDED = 0 AND BACKUP_STATUS "
                    "= 1 AND LINK_CONSIDERED = 0 ";
  if (changedForCdpOnly) sql += "AND CDP_CONSIDERED = 1 ";
  // The window is open below and closed above: bounds 100 and 250 give row ids 101 to 250, so
  // adjoining windows share no row.
  sql += windowed ? "AND mvfile.rowid > ? AND mvfile.rowid <= ? " : "AND mvfile.rowid > ? ";
  return sql + "ORDER BY mvfile.rowid LIMIT ?";
}

// Reads mvfile alone. There is no backup-set condition, so rows of every set qualify, and without
// the folder join a file whose DIRID has no folder row is returned too, unlike in pendingSql.
std::string linkChecksumSql(bool changedForCdpOnly, bool windowed) {
  std::string sql = "SELECT HASH_VALUE,mvfile.rowid FROM mvfile WHERE BACKUP_STATUS = 1 AND LINK_CONSIDERED = 0 ";
  if (changedForCdpOnly) sql += "AND CDP_CONSIDERED = 1 ";
  sql += "AND EXCLUDED = 0 AND mvfile.rowid > ? ";
  if (windowed) sql += "AND mvfile.rowid <= ? ";
  return sql + "ORDER BY mvfile.rowid LIMIT ?";
}

// Columns: file NAME, folder NAME, HASH_VALUE, FILE_LMD, FILE_SIZE, file
// SEEK_ID, folder SEEK_ID, FULLPATHSEEK_ID.
constexpr const char* kFilesOfChecksums =
    "SELECT mvfile.NAME, mvfolder.NAME, mvfile.HASH_VALUE, mvfile.FILE_LMD, mvfile.FILE_SIZE, mvfile.SEEK_ID, "
    "mvfolder.SEEK_ID , mvfile.FULLPATHSEEK_ID FROM mvfile JOIN mvfolder on mvfile.DIRID=mvfolder.DIRID WHERE "
    "HASH_VALUE IN (SELECT v FROM temp.batch_checksums) AND BKSET_NAME = ? AND EXCLUDED = ? AND "
    "mvfile.BACKUP_STATUS = 1";

// Both row-id bounds are part of the text here, where pendingSql makes the upper one optional, so
// the caller has to supply a full window.
std::string unlinkedFilesSql(bool changedForCdpOnly) {
  std::string sql = kFilesOfChecksums;
  if (changedForCdpOnly) sql += " AND mvfile.CDP_CONSIDERED = 1";
  return sql +
         " AND mvfile.LINK_CONSIDERED = 0 AND mvfile.rowid > ? AND mvfile.rowid <= ? ORDER BY mvfile.rowid LIMIT ?";
}

// Finds, for each loaded checksum, a file other than those in the seek-id list, so both lists have
// to be loaded first. By SQL's rules for NOT IN, a row whose FULLPATHSEEK_ID is NULL is left out
// as soon as that list has an entry.
std::string otherFileSql(bool changedForCdpOnly) {
  std::string sql = std::string(kBatchColumns) + "WHERE HASH_VALUE IN " + kLoadedChecksums +
                    " AND FULLPATHSEEK_ID NOT IN " + kLoadedSeekIds +
                    " AND mvfile.BKSET_NAME = ? AND EXCLUDED = ? AND mvfile.BACKUP_STATUS = 1 AND "
                    "mvfile.LINK_CONSIDERED = 0";
  if (changedForCdpOnly) sql += " AND mvfile.CDP_CONSIDERED = 1";
  // GROUP BY leaves one row per checksum, and SQLite does not promise which of the matching files
  // supplies it. The limit therefore counts checksums: three files of A and one of B give two
  // rows.
  return sql + " GROUP BY HASH_VALUE LIMIT ?";
}

// Built once, on first use, since the text has no variants. Unlike otherFileSql it looks at
// neither LINK_CONSIDERED nor the seek-id list, so a file already marked can stand for its
// checksum.
const std::string& oneFilePerChecksumSql() {
  static const std::string sql = std::string(kBatchColumns) + "WHERE HASH_VALUE IN " + kLoadedChecksums +
                                 " AND mvfile.BKSET_NAME = ? AND EXCLUDED = ? AND mvfile.BACKUP_STATUS = 1 "
                                 "GROUP BY HASH_VALUE LIMIT ?";
  return sql;
}

// --- marks -----------------------------------------------------------------------------
const std::string& setLinkConsideredSql() {
  static const std::string sql =
      std::string("UPDATE mvfile SET LINK_CONSIDERED = ? WHERE FULLPATHSEEK_ID IN ") + kLoadedSeekIds;
  return sql;
}
// Both values are bound: resetLinkConsideredOfFilesToBackUp passes 0 for the mark and 1 for the
// status.
constexpr const char* kResetLinkConsidered = "UPDATE mvfile SET LINK_CONSIDERED = ? WHERE BACKUP_STATUS = ?";
const std::string& markFailedSql() {
  // The two lists are tested separately, not as pairs: with checksums c1, c2 and seek ids s1, s2
  // loaded, a row holding c1 and s2 is marked as well. Status -1 then keeps it out of the reads
  // that ask for BACKUP_STATUS = 1.
  static const std::string sql = std::string("Update mvfile set BACKUP_STATUS = -1 where HASH_VALUE IN ") +
                                 kLoadedChecksums + " AND FULLPATHSEEK_ID IN " + kLoadedSeekIds +
                                 " AND BKSET_NAME = ?";
  return sql;
}

// --- checksum table ----------------------------------------------------------------------
const std::string& checksumRowsSql(bool backedUpOnly) {
  // Has to stand before backedUp, whose initializer copies this text.
  static const std::string all =
      std::string("SELECT DIR_NAME,FILE_NAME,HASH_VALUE,VERSION,BACKUP_STATUS FROM mvchecksum WHERE HASH_VALUE IN ") +
      kLoadedChecksums;
  static const std::string backedUp = all + " AND BACKUP_STATUS = 0";
  return backedUpOnly ? backedUp : all;
}
const std::string& checksumsInTableSql() {
  static const std::string sql = std::string("SELECT HASH_VALUE FROM mvchecksum WHERE HASH_VALUE IN ") +
                                 kLoadedChecksums;
  return sql;
}
// The condition on BACKUP_STATUS = 1 keeps the first recorded copy: once a row has status 0, a
// later report for the same checksum leaves its folder, file and version alone.
constexpr const char* kRecordBackedUpCopy =
    "UPDATE mvchecksum SET VERSION = ?,BACKUP_STATUS = ?,DIR_NAME = ?, FILE_NAME = ? WHERE HASH_VALUE = ? AND "
    "BACKUP_STATUS = 1";
// OR IGNORE skips a row that would break a uniqueness constraint and reports no error, so an
// existing row is kept rather than replaced.
constexpr const char* kInsertBackedUpChecksum =
    "INSERT OR IGNORE INTO mvchecksum (HASH_VALUE,BACKUP_STATUS,FULLPATHSEEK_ID,DIR_NAME,FILE_NAME,VERSION) "
    "VALUES(?,?,?,?,?,?)";
constexpr const char* kDeleteAllChecksums = "DELETE FROM mvchecksum";
constexpr const char* kChecksumsToBackUpPage =
    "Select HASH_VALUE,rowid from mvchecksum WHERE BACKUP_STATUS = 1 AND rowid > ? ORDER BY rowid LIMIT ?";

// SQLite integers are signed 64-bit, so the cast leaves row ids up to 2^63 - 1 unchanged.
SqlValue rowIdValue(std::uint64_t id) { return SqlValue(static_cast<std::int64_t>(id)); }

// Where a statement's columns stand; -1: not read (status 1 is taken).
struct RecordColumns {
  // The initializers below fill these by position, so a field moved here silently shifts the
  // columns read by both.
  int name, folder, lmd, size, checksum, status, fileSeekId, folderSeekId, fullPathSeekId;
};
// Column 9, the row id, is left to batchRows, as MasterRecord has no field for it.
constexpr RecordColumns kBatchRecord{0, 1, 2, 3, 4, 5, 6, 7, 8};
// This statement selects HASH_VALUE ahead of FILE_LMD and FILE_SIZE, hence checksum 2, lmd 3 and
// size 4. It filters on BACKUP_STATUS = 1 without selecting the column, so -1 makes recordFrom
// fill in that same 1.
constexpr RecordColumns kFileOfChecksum{0, 1, 3, 4, 2, -1, 5, 6, 7};

MasterRecord recordFrom(const ResultSet& rs, const RecordColumns& c) {
  MasterRecord r;
  r.filePath = dbforms::fullPathFromRow(rs.text(c.folder), rs.text(c.name));
  r.lmd = rs.text(c.lmd);
  r.fileSize = rs.int64(c.size);
  r.checksum = rs.text(c.checksum);
  r.backupStatus = c.status < 0 ? 1 : rs.int32(c.status);
  r.fileSeekId = rs.text(c.fileSeekId);
  // A folder without a seek id of its own.
  r.folderSeekId = rs.isNull(c.folderSeekId) || rs.text(c.folderSeekId).empty() ? "NA" : rs.text(c.folderSeekId);
  r.fullPathSeekId = rs.text(c.fullPathSeekId);
  return r;
}

// Takes the result set by value, so the statement is finished with once the call is over and does
// not stay open while the caller works on the records.
std::vector<MasterRecord> filesOfChecksumRows(ResultSet rs) {
  std::vector<MasterRecord> out;
  while (rs.next()) out.push_back(recordFrom(rs, kFileOfChecksum));
  return out;
}

}  // namespace

// --- lists -------------------------------------------------------------------------------

bool DedupBatchTables::loadList(const char* create, const char* clear, const char* insert,
                                const std::vector<SqlValue>& values) {
  // Create comes first because the clear needs an existing table. If either fails, nothing is
  // inserted and the caller gets false.
  if (!db_.executeUpdate(create)) return false;
  if (!db_.executeUpdate(clear)) return false;
  // A failed insert does not stop the rest: the list then holds the values that went in, and the
  // false result tells the caller it is incomplete. Duplicates are kept, which makes no difference
  // to an IN test.
  bool ok = true;
  auto insertAll = [&] {
    for (const auto& v : values)
      if (!db_.executeUpdate(insert, SqlArguments{v})) ok = false;
  };
  // Outside a transaction the inserts share a save point: one write, not one per value.
  if (db_.isInTransaction()) insertAll();
  else db_.inSavePoint([&](bool&) { insertAll(); });
  return ok;
}

bool DedupBatchTables::loadChecksums(const std::vector<std::string>& checksums) {
  return loadList(kCreateChecksumList, kClearChecksumList, kAddToChecksumList,
                  std::vector<SqlValue>(checksums.begin(), checksums.end()));
}

bool DedupBatchTables::loadSeekIds(const std::vector<std::string>& fullPathSeekIds) {
  return loadList(kCreateSeekIdList, kClearSeekIdList, kAddToSeekIdList,
                  std::vector<SqlValue>(fullPathSeekIds.begin(), fullPathSeekIds.end()));
}

bool DedupBatchTables::loadRowIds(const std::vector<std::uint64_t>& rowIds) {
  std::vector<SqlValue> values;
  values.reserve(rowIds.size());
  for (auto id : rowIds) values.push_back(rowIdValue(id));
  return loadList(kCreateRowIdList, kClearRowIdList, kAddToRowIdList, values);
}

// --- sync check --------------------------------------------------------------------------

std::optional<std::vector<std::uint64_t>> DedupBatchTables::rowIdsOnServer(const std::string& accountDatabasePath,
                                                                           std::string_view backupSet,
                                                                           std::uint64_t afterRowId,
                                                                           std::int64_t limit,
                                                                           const std::function<void()>& yield1000) {
  // The path is bound: a quote in it cannot change the statement.
  if (!db_.executeUpdate(kAttachAccount, {SqlValue(accountDatabasePath)})) return std::nullopt;
  // From here on the result has a value: an empty vector means no match, while nullopt above means
  // the account database could not be attached.
  std::vector<std::uint64_t> out;
  {
    // The result set has a block of its own so that it is gone before the detach; SQLite will not
    // detach a database that a statement is still reading.
    ResultSet rs = db_.executeQuery(
        kRowIdsOnServer, {SqlValue(backupSet), SqlValue(""), rowIdValue(afterRowId), SqlValue(limit)});
    // The optional callback runs after 1000, 2000 and so on collected ids, while the read is still
    // open and second_db attached.
    while (rs.next()) {
      out.push_back(rs.uint64(0));
      if (out.size() % 1000 == 0 && yield1000) yield1000();
    }
  }
  db_.executeUpdate(kDetachAccount);
  return out;
}

// Works on the list of the latest loadRowIds. The backup set is tested again, so a loaded id that
// belongs to another set stays as it is.
bool DedupBatchTables::markLoadedRowIdsBackedUp(std::string_view backupSet) {
  return db_.executeUpdate(kMarkRowIdsBackedUp, {SqlValue(backupSet)});
}

// --- batches --------------------------------------------------------------------------------

std::vector<DedupBatchTables::BatchRow> DedupBatchTables::batchRows(const std::string& sql,
                                                                    const SqlArguments& args) {
  std::vector<BatchRow> out;
  // The statement has to select the columns in kBatchColumns order: recordFrom reads 0 to 8 and
  // the row id comes from 9.
  ResultSet rs = db_.executeQuery(sql, args);
  while (rs.next()) out.push_back(BatchRow{recordFrom(rs, kBatchRecord), rs.uint64(9)});
  return out;
}

std::vector<DedupBatchTables::BatchRow> DedupBatchTables::masterRows(MasterFilter filter, std::string_view backupSet,
                                                                     std::uint64_t afterRowId, std::int64_t limit) {
  return batchRows(masterSql(filter), {SqlValue(backupSet), SqlValue(""), rowIdValue(afterRowId), SqlValue(limit)});
}

std::vector<DedupBatchTables::BatchRow> DedupBatchTables::pendingRows(bool changedForCdpOnly,
                                                                      std::string_view backupSet,
                                                                      std::uint64_t afterRowId,
                                                                      std::optional<std::uint64_t> upToRowId,
                                                                      std::int64_t limit) {
  SqlArguments args{SqlValue(backupSet), SqlValue(""), rowIdValue(afterRowId)};
  // The same optional decides this argument and the windowed text, which keeps the number of
  // values equal to the number of placeholders. With no upper bound, the limit becomes the fourth
  // value instead of the fifth.
  if (upToRowId) args.push_back(rowIdValue(*upToRowId));
  args.emplace_back(limit);
  return batchRows(pendingSql(changedForCdpOnly, upToRowId.has_value()), args);
}

std::vector<DedupBatchTables::ChecksumRow> DedupBatchTables::linkChecksumRows(bool changedForCdpOnly,
                                                                              std::uint64_t afterRowId,
                                                                              std::optional<std::uint64_t> upToRowId,
                                                                              std::int64_t limit) {
  // Starts with the row id, as linkChecksumSql has no placeholder for a backup set or a hash
  // value.
  SqlArguments args{rowIdValue(afterRowId)};
  if (upToRowId) args.push_back(rowIdValue(*upToRowId));
  args.emplace_back(limit);
  std::vector<ChecksumRow> out;
  ResultSet rs = db_.executeQuery(linkChecksumSql(changedForCdpOnly, upToRowId.has_value()), args);
  while (rs.next()) out.push_back(ChecksumRow{rs.text(0), rs.uint64(1)});
  return out;
}

// --- files of the loaded checksums ---------------------------------------------------------

std::vector<MasterRecord> DedupBatchTables::filesOfLoadedChecksums(std::string_view backupSet) {
  // No limit and no window: all matching files come back in one vector, so its size depends on how
  // many files share the loaded checksums.
  static const std::string sql = std::string(kFilesOfChecksums) + " ORDER BY mvfile.rowid";
  return filesOfChecksumRows(db_.executeQuery(sql, SqlArguments{SqlValue(backupSet), SqlValue(0)}));
}

std::vector<MasterRecord> DedupBatchTables::unlinkedFilesOfLoadedChecksums(bool changedForCdpOnly,
                                                                           std::string_view backupSet,
                                                                           std::uint64_t afterRowId,
                                                                           std::uint64_t upToRowId,
                                                                           std::int64_t limit) {
  return filesOfChecksumRows(db_.executeQuery(unlinkedFilesSql(changedForCdpOnly),
                                              {SqlValue(backupSet), SqlValue(0), rowIdValue(afterRowId),
                                               rowIdValue(upToRowId), SqlValue(limit)}));
}

std::vector<DedupBatchTables::BatchRow> DedupBatchTables::otherFilePerLoadedChecksum(bool changedForCdpOnly,
                                                                                     std::string_view backupSet,
                                                                                     std::int64_t limit) {
  return batchRows(otherFileSql(changedForCdpOnly), {SqlValue(backupSet), SqlValue(0), SqlValue(limit)});
}

std::vector<DedupBatchTables::BatchRow> DedupBatchTables::oneFilePerLoadedChecksum(std::string_view backupSet,
                                                                                   std::int64_t limit) {
  return batchRows(oneFilePerChecksumSql(), {SqlValue(backupSet), SqlValue(0), SqlValue(limit)});
}

// --- marks ------------------------------------------------------------------------------------

bool DedupBatchTables::setLinkConsideredForLoadedSeekIds(int value) {
  // Touches each mvfile row with a loaded seek id, whatever its backup set or status.
  return db_.executeUpdate(setLinkConsideredSql(), {SqlValue(value)});
}

// Puts files with status 1 back within reach of pendingSql and linkChecksumSql, which skip rows
// whose LINK_CONSIDERED is not 0. Rows with another status keep their mark.
bool DedupBatchTables::resetLinkConsideredOfFilesToBackUp() {
  return db_.executeUpdate(kResetLinkConsidered, SqlArguments{SqlValue(0), SqlValue(1)});
}

// Needs loadChecksums and loadSeekIds beforehand, since the statement reads both temp tables.
bool DedupBatchTables::markLoadedFilesFailed(std::string_view backupSet) {
  return db_.executeUpdate(markFailedSql(), {SqlValue(backupSet)});
}

// --- checksum table ----------------------------------------------------------------------------

std::string DedupBatchTables::checksumTableFolder(const std::string& filePath) {
  // mvchecksum stores folder and file with single quotes as part of the value, the folder ending
  // in a slash: /a/b.txt becomes '/a/' and 'b.txt'.
  std::string parent = dbforms::parentPath(filePath);
  // The root already ends in a slash; the general form below would turn it into '//'.
  if (parent == "/") return "'/'";
  return "'" + parent + "/'";
}

std::string DedupBatchTables::checksumTableFile(const std::string& filePath) {
  return "'" + dbforms::lastPathComponent(filePath) + "'";
}

std::vector<LinkTarget> DedupBatchTables::checksumTableRowsOfLoadedChecksums(bool backedUpOnly) {
  std::vector<LinkTarget> out;
  ResultSet rs = db_.executeQuery(checksumRowsSql(backedUpOnly));
  while (rs.next()) {
    LinkTarget t;
    // Undoes checksumTableFolder and checksumTableFile: '/a/' and 'b.txt' lose their quotes and
    // join to /a/b.txt. The slash comes from the stored folder, so none is added here.
    t.filePath = dbforms::trimFirstLastCharacters(rs.text(0)) + dbforms::trimFirstLastCharacters(rs.text(1));
    t.checksum = rs.text(2);
    t.version = rs.int64(3);
    t.backupStatus = rs.int32(4);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> DedupBatchTables::loadedChecksumsInTable() {
  std::vector<std::string> out;
  // The answer follows the table's rows, not the loaded list: a checksum missing from mvchecksum
  // is absent from it, and the order is not fixed.
  ResultSet rs = db_.executeQuery(checksumsInTableSql());
  while (rs.next()) out.push_back(rs.text(0));
  return out;
}

bool DedupBatchTables::recordBackedUpCopy(const PostBackupRecord& r) {
  // Finds the row by checksum alone; the record's fullPathSeekId is not used, and the row keeps
  // the one it has.
  return db_.executeUpdate(kRecordBackedUpCopy,
                           {SqlValue(r.version), SqlValue(0), SqlValue(checksumTableFolder(r.filePath)),
                            SqlValue(checksumTableFile(r.filePath)), SqlValue(r.checksum)});
}

bool DedupBatchTables::insertBackedUpChecksum(const PostBackupRecord& r) {
  return db_.executeUpdate(kInsertBackedUpChecksum,
                           {SqlValue(r.checksum), SqlValue(0), SqlValue(r.fullPathSeekId),
                            SqlValue(checksumTableFolder(r.filePath)), SqlValue(checksumTableFile(r.filePath)),
                            SqlValue(r.version)});
}

bool DedupBatchTables::deleteAllChecksums() { return db_.executeUpdate(kDeleteAllChecksums); }

// The caller passes the last row id back for the next page: with ids 3, 7 and 9 and a limit of 2,
// a start of 0 gives 3 and 7, and a start of 7 gives 9. Rows deleted in between do not shift the
// pages, as an offset count would.
std::vector<DedupBatchTables::ChecksumRow> DedupBatchTables::checksumsToBackUpPage(std::uint64_t afterRowId,
                                                                                   std::int64_t limit) {
  std::vector<ChecksumRow> out;
  ResultSet rs = db_.executeQuery(kChecksumsToBackUpPage, SqlArguments{rowIdValue(afterRowId), SqlValue(limit)});
  while (rs.next()) out.push_back(ChecksumRow{rs.text(0), rs.uint64(1)});
  return out;
}

}  // namespace tarsel
