// DataBaseController: the batches of a de-duplicating backup (sync check,
// master, pending, missed and link batches), the checksum-table matches and
// the link marks. Every batch reads in row-id order above its offset, so the
// caller's "next offset = ROW_ID" walk reads each row exactly once. Lists of
// checksums and seek ids are bound through temporary tables of the
// connection, never written into the statement text.

#include <limits>

#include "daemon/database/BackupValueForms.h"
#include "daemon/database/DataBaseController.h"
#include "daemon/database/DatabaseFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

void dedupTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDedupTrace(line, true); }
void interactiveTrace(const std::string& line) {
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true);
}
// SQLite's primary result codes for busy, locked and cannot open. They are compared whole, so an
// extended code such as 261 (5 + 256) does not match.
bool isBusyLockedOrCannotOpen(int code) { return code == 5 || code == 6 || code == 14; }

constexpr std::int64_t kBatch = 4000;
constexpr std::int64_t kSyncBatch = 1000;

// The column order is a contract with masterRecord(), which reads by index, and with the batch
// loops, which take the row id from column 9. The text ends inside the ON condition of the join,
// so a statement may go on with AND or with WHERE; for an inner join both filter alike. A file
// whose DIRID has no folder row is not returned at all.
constexpr const char* kColumns =
    "SELECT mvfile.NAME ,mvfolder.NAME ,mvfile.FILE_LMD, mvfile.FILE_SIZE, HASH_VALUE,BACKUP_STATUS,mvfile.SEEK_ID,"
    "mvfolder.SEEK_ID,mvfile.FULLPATHSEEK_ID ,mvfile.rowid FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = "
    "mvfolder.DIRID ";

// The batch statements. Unlike a plain LIMIT read, each is ordered by row id:
// the next batch starts above the largest row id of this one.
std::string masterSql(int opType, int opStartType, bool isNonSync) {
  std::string sql = std::string(kColumns) +
                    "AND mvfile.BKSET_NAME = ? AND mvfile.HASH_VALUE != ? AND mvfile.EXCLUDED = 0 ";
  // The CDP condition takes the place of the status condition: with opType 0 and opStartType 2,
  // isNonSync is not looked at and rows of any BACKUP_STATUS come back.
  if (opType == 0 && opStartType == 2)
    sql += "AND CDP_CONSIDERED = 1 ";
  else if (isNonSync)
    sql += "AND BACKUP_STATUS = 1 ";
  return sql + "AND mvfile.rowid > ? ORDER BY mvfile.rowid LIMIT ?";
}

// Unlike masterSql(), this asks for BACKUP_STATUS 1 in each case and for LINK_CONSIDERED 0, so
// rows that filesForChecksums() has marked do not come back as pending. The windowed form has one
// more placeholder, the upper row id, between the offset and the limit; the arguments must follow
// that order.
std::string pendingSql(int opType, int opStartType, bool windowed) {
  std::string sql = std::string(kColumns) +
                    "AND mvfile.BKSET_NAME = ? AND mvfile.HASH_VALUE != ? AND mvfile.EXCLUDED = 0 AND BACKUP_STATUS "
                    "= 1 AND LINK_CONSIDERED = 0 ";
  if (opType == 0 && opStartType == 2) sql += "AND CDP_CONSIDERED = 1 ";
  sql += windowed ? "AND mvfile.rowid > ? AND mvfile.rowid <= ? " : "AND mvfile.rowid > ? ";
  return sql + "ORDER BY mvfile.rowid LIMIT ?";
}

// Expects a row of kColumns. The row id in column 9 is not part of the record, so the batch loops
// read it themselves.
MasterRecord masterRecord(const ResultSet& rs) {
  MasterRecord r;
  r.filePath = dbforms::fullPathFromRow(rs.text(1), rs.text(0));
  r.lmd = rs.text(2);
  r.fileSize = rs.int64(3);
  r.checksum = rs.text(4);
  r.backupStatus = rs.int32(5);
  r.fileSeekId = rs.text(6);
  r.folderSeekId = rs.isNull(7) || rs.text(7).empty() ? "NA" : rs.text(7);
  r.fullPathSeekId = rs.text(8);
  return r;
}

// ROW_ID: the larger of the offset and every row id read; absent only at the
// largest unsigned value.
std::optional<std::uint64_t> rowIdResult(std::uint64_t largest) {
  if (largest == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return largest;
}

// Fills the connection's temporary value table `table` with the values.
bool loadValues(DatabaseHandle& h, const std::string& table, const std::vector<std::string>& values) {
  // The table name is spliced into the text because SQL cannot bind a name; the callers pass fixed
  // names. The values themselves are bound.
  if (!h.executeUpdate("CREATE TEMP TABLE IF NOT EXISTS " + table + " (v TEXT)")) return false;
  // The table belongs to the connection and outlives the call, so this DELETE is what removes the
  // previous batch. Without it a later IN (SELECT v ...) would also match old values.
  if (!h.executeUpdate("DELETE FROM temp." + table)) return false;
  bool ok = true;
  auto insertAll = [&] {
    for (const auto& v : values)
      if (!h.executeUpdate("INSERT INTO temp." + table + " (v) VALUES(?)", {SqlValue(v)})) ok = false;
  };
  // An open transaction takes the inserts as they are; otherwise a savepoint groups them, so that
  // SQLite does not commit after each row. One failed insert makes the result false, but the rest
  // are still tried.
  if (h.isInTransaction()) {
    insertAll();
  } else {
    h.inSavePoint([&](bool&) { insertAll(); });
  }
  return ok;
}

// Works like loadValues(), but with an INTEGER column, so the values compare with rowid as
// numbers. The cast is needed because SQLite's integers are signed 64-bit values.
bool loadRowIds(DatabaseHandle& h, const std::vector<std::uint64_t>& rowIds) {
  if (!h.executeUpdate("CREATE TEMP TABLE IF NOT EXISTS batch_rowids (v INTEGER)")) return false;
  if (!h.executeUpdate("DELETE FROM temp.batch_rowids")) return false;
  bool ok = true;
  auto insertAll = [&] {
    for (auto v : rowIds)
      if (!h.executeUpdate("INSERT INTO temp.batch_rowids (v) VALUES(?)", {SqlValue(static_cast<std::int64_t>(v))}))
        ok = false;
  };
  if (h.isInTransaction()) insertAll();
  else h.inSavePoint([&](bool&) { insertAll(); });
  return ok;
}

// Subqueries over the tables that loadValues() fills. That call has to come first on the same
// connection, or the statement meets a missing table or the values of an earlier batch.
constexpr const char* kChecksums = "(SELECT v FROM temp.batch_checksums)";
constexpr const char* kSeekIds = "(SELECT v FROM temp.batch_seekids)";

// Expects DIR_NAME, FILE_NAME, HASH_VALUE, VERSION and BACKUP_STATUS in that order. quotedParent()
// and quotedName() store the first two inside single quotes, and taking off the first and last
// character undoes that: '/a/b/' and 'c.txt' give /a/b/c.txt.
LinkTarget linkTarget(const ResultSet& rs) {
  LinkTarget t;
  t.filePath = dbforms::trimFirstLastCharacters(rs.text(0)) + dbforms::trimFirstLastCharacters(rs.text(1));
  t.checksum = rs.text(2);
  t.version = rs.int64(3);
  t.backupStatus = rs.int32(4);
  return t;
}

std::string quotedParent(const std::string& filePath) {
  std::string parent = dbforms::parentPath(filePath);
  if (parent == "/") return "'/'";
  return "'" + parent + "/'";
}

std::string quotedName(const std::string& filePath) { return "'" + dbforms::lastPathComponent(filePath) + "'"; }

}  // namespace

// The folder comes from the template looked up as LDB_NEW_DEDUP, filled with the user name, which
// then also starts the file name: folder /db/ann and user ann give /db/ann/ann_account.mv.
std::string DataBaseController::accountServerDatabasePath() const {
  const std::string folder = fillPlaceholders(services_.keyLookup("LDB_NEW_DEDUP"), {userName_});
  return DatabaseLocations::standardize(fillPlaceholders("%@/%@_account.mv", {folder, userName_}));
}

// --- sync check ------------------------------------------------------------------------------

SyncCheckBatch DataBaseController::fetchConsideredFilesFromDBwithOffSetForDedup(std::uint64_t offset,
                                                                                const std::string& profile,
                                                                                const std::string&, bool) {
  const std::string accountDb = accountServerDatabasePath();
  return directReadOn<SyncCheckBatch>(databaseq(), {}, [&](DatabaseHandle& h) -> SyncCheckBatch {
    // Tested before attaching, because ATTACH can create an empty database where no file exists.
    if (!dbfiles::exists(accountDb)) return {};
    // The path is bound: a quote in it cannot change the statement.
    if (!h.executeUpdate("ATTACH DATABASE ? AS second_db", {SqlValue(accountDb)})) return {};
    SyncCheckBatch batch;
    std::uint64_t largest = offset;
    {
      // A row is listed when the account's copy holds the same checksum under the same full-path
      // seek id. A local row that matches several rows there is listed once for each;
      // updateMasterDB() looks the ids up with IN, so repeats change nothing.
      ResultSet rs = h.executeQuery(
          "select L.rowid from mvfile L INNER join second_db.mvfile S ON L.HASH_VALUE = S.HASH_VALUE AND "
          "L.FULLPATHSEEK_ID = S.FULLPATHSEEK_ID Where L.CONSIDERED = 0 AND L.BKSET_NAME = ? AND L.HASH_VALUE != ? "
          "AND L.rowid > ?  ORDER BY L.rowid LIMIT ?",
          {SqlValue(dbforms::backupSetName(profile)), SqlValue(""), SqlValue(static_cast<std::int64_t>(offset)),
           SqlValue(kSyncBatch)});
      std::size_t n = 0;
      while (rs.next()) {
        const std::uint64_t id = rs.uint64(0);
        batch.rowIds.push_back(id);
        if (id > largest) largest = id;
        // With at most 1000 rows in a batch (kSyncBatch), pace() runs at most once, on the last
        // row of a full batch.
        if (++n % 1000 == 0) pace();
      }
    }
    // The block above ends the result set first, as SQLite refuses to detach a database that a
    // statement is still reading. Detaching also frees the name second_db for the next call on
    // this connection.
    h.executeUpdate("DETACH DATABASE second_db");
    batch.rowId = rowIdResult(largest);
    return batch;
  });
}

bool DataBaseController::updateMasterDB(const std::string& profile, const std::string&,
                                        const std::vector<std::uint64_t>& rowIds) {
  // CONSIDERED 1 keeps these rows out of the next sync-check read, which asks for 0, and
  // BACKUP_STATUS 0 puts them among the sync records of a master batch. The arguments are captured
  // by value, so the work on the background queue does not depend on the caller's objects.
  return queuedWithWait<bool>(*backgroundQueue_, shouldStopDBOperation_, false,
                              [this, profile, rowIds]() -> std::optional<bool> {
                                auto q = databaseq();
                                // An absent result stands for a turn in which the update could not
                                // be carried through: no database queue, or a failed transaction.
                                // False is a finished turn whose UPDATE failed. Keep the two apart
                                // when changing this.
                                if (!q) return std::nullopt;
                                bool result = true;
                                if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
                                      // The transaction is already open here, so loadRowIds() adds
                                      // its inserts to it instead of opening a savepoint.
                                      loadRowIds(h, rowIds);
                                      result = h.executeUpdate(
                                          "Update mvfile set BACKUP_STATUS = 0, CONSIDERED = 1 where rowid IN "
                                          "(SELECT v FROM temp.batch_rowids) AND BKSET_NAME = ?",
                                          {SqlValue(dbforms::backupSetName(profile))});
                                      if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
                                        dedupTrace("resetConsideredAndBackupStatusInMvfileForProfile 1 error " +
                                                   h.lastErrorMessage() + " ");
                                    }))
                                  return std::nullopt;
                                return result;
                              });
}

// --- master, pending and missed batches ----------------------------------------------------------

MasterBatch DataBaseController::fetchRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                                         const std::string&, int opType, int opStartType,
                                                         bool isNonSync) {
  return directReadOn<MasterBatch>(databaseq(), {}, [&](DatabaseHandle& h) {
    // The groups start empty in each call, so a checksum is unique within one batch only: if an
    // earlier batch held it, its first row here still goes to uniqueRecords.
    MasterBatch batch;
    std::uint64_t largest = offset;
    std::uint64_t size = 0;
    ResultSet rs = h.executeQuery(masterSql(opType, opStartType, isNonSync),
                                  {SqlValue(dbforms::backupSetName(profile)), SqlValue(""),
                                   SqlValue(static_cast<std::int64_t>(offset)), SqlValue(kBatch)});
    while (rs.next()) {
      MasterRecord r = masterRecord(rs);
      // Size, count and row id are taken before the grouping, so they cover the rows of all four
      // groups, and because r is moved away below.
      size += static_cast<std::uint64_t>(r.fileSize);
      ++batch.totalFileCount;
      largest = std::max(largest, rs.uint64(9));
      // The order of the tests matters. Status 0 goes to the sync records whatever the checksum.
      // Rows with checksum "NA" or with characters links do not support are then set apart, before
      // they can become the first copy of a checksum. Of the rest, the first row of a checksum is
      // unique and later ones are duplicates: checksums X, Y, X give uniqueRecords X and Y, and
      // duplicateRecords X with one entry.
      if (r.backupStatus == 0) {
        batch.syncRecords.push_back(std::move(r));
      } else if (r.checksum == "NA" || containsLinkUnSupportedChars(r.filePath)) {
        batch.recordsWithNAChecksum.push_back(std::move(r));
      } else if (batch.uniqueRecords.count(r.checksum) == 0) {
        // The key is copied first, so it does not depend on r once r has been moved.
        const std::string key = r.checksum;
        batch.uniqueRecords.emplace(key, std::move(r));
      } else {
        const std::string key = r.checksum;
        batch.duplicateRecords[key].push_back(std::move(r));
      }
    }
    // A read that finds no row returns the offset itself, with a count of 0. The size stays unset
    // when the sum is 0, so an empty batch and one of zero-byte files look alike there;
    // totalFileCount tells them apart.
    batch.rowId = rowIdResult(largest);
    if (size != 0) batch.totalFileSize = size;
    return batch;
  });
}

namespace {

// Unlike the master batch, this does not split the rows: each record, first copies and "NA" ones
// included, is filed under its checksum in duplicateRecords. The rows must have the columns of
// kColumns.
PendingBatch readPending(ResultSet rs, std::uint64_t offset) {
  PendingBatch batch;
  std::uint64_t largest = offset;
  std::uint64_t size = 0;
  while (rs.next()) {
    MasterRecord r = masterRecord(rs);
    size += static_cast<std::uint64_t>(r.fileSize);
    ++batch.totalFileCount;
    largest = std::max(largest, rs.uint64(9));
    const std::string key = r.checksum;
    batch.duplicateRecords[key].push_back(std::move(r));
  }
  batch.rowId = rowIdResult(largest);
  if (size != 0) batch.totalFileSize = size;
  return batch;
}

}  // namespace

PendingBatch DataBaseController::fetchPendingRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                                                 const std::string&, int opType, int opStartType) {
  return directReadOn<PendingBatch>(databaseq(), {}, [&](DatabaseHandle& h) {
    return readPending(h.executeQuery(pendingSql(opType, opStartType, false),
                                      {SqlValue(dbforms::backupSetName(profile)), SqlValue(""),
                                       SqlValue(static_cast<std::int64_t>(offset)), SqlValue(kBatch)}),
                       offset);
  });
}

PendingBatch DataBaseController::fetchMissedRecordsFromMasterDB(std::uint64_t offset, std::uint64_t maxRowId,
                                                                const std::string& profile, const std::string&,
                                                                int opType, int opStartType) {
  // Reads the range above offset up to and including maxRowId: 4000 and 8000 give row ids 4001 to
  // 8000. Only rows still at status 1 and without a link mark come back, so this finds what
  // earlier work on the same range left over.
  return directReadOn<PendingBatch>(databaseq(), {}, [&](DatabaseHandle& h) {
    return readPending(h.executeQuery(pendingSql(opType, opStartType, true),
                                      {SqlValue(dbforms::backupSetName(profile)), SqlValue(""),
                                       SqlValue(static_cast<std::int64_t>(offset)),
                                       SqlValue(static_cast<std::int64_t>(maxRowId)), SqlValue(kBatch)}),
                       offset);
  });
}

bool DataBaseController::containsLinkUnSupportedChars(const std::string& path) {
  // The whole path is searched, so a ':' or '$' in a folder name counts as much as one in the file
  // name.
  return path.find(':') != std::string::npos || path.find('$') != std::string::npos;
}

// --- link-checksum batches ------------------------------------------------------------------------

namespace {

// Expects the checksum in column 0 and the row id in column 1, as linkChecksumSql() selects them.
// A checksum shared by several rows is listed once for each.
LinkChecksumBatch readLinkChecksums(DatabaseHandle& h, const std::string& sql, const SqlArguments& args,
                                    std::uint64_t offset) {
  LinkChecksumBatch batch;
  std::uint64_t largest = offset;
  ResultSet rs = h.executeQuery(sql, args);
  while (rs.next()) {
    // Rows with "NA" are counted and move the row id on, but are not listed. If they did not move
    // it, a batch made up of them would return the old offset and the walk would stand still.
    // Offset 10 with rows 11 (X) and 12 (NA) gives a count of 2, one checksum and row id 12.
    ++batch.totalFileCount;
    largest = std::max(largest, rs.uint64(1));
    std::string checksum = rs.text(0);
    if (checksum != "NA") batch.checksums.push_back(std::move(checksum));
  }
  // The loop ends alike after the last row and after a read error, so the error is asked for
  // afterwards. What was read until then is still returned.
  if (h.hadError()) interactiveTrace("Error while reading the remaining link records " + h.lastErrorMessage() + " ");
  batch.rowId = rowIdResult(largest);
  return batch;
}

// There is no backup-set condition: rows of all sets in the table are read, and the callers leave
// their profile argument unnamed. The CDP condition depends on opStartType alone, where
// pendingSql() also asks for opType 0.
std::string linkChecksumSql(int opStartType, bool windowed) {
  std::string sql = "SELECT HASH_VALUE,mvfile.rowid FROM mvfile WHERE BACKUP_STATUS = 1 AND LINK_CONSIDERED = 0 ";
  if (opStartType == 2) sql += "AND CDP_CONSIDERED = 1 ";
  sql += "AND EXCLUDED = 0 AND mvfile.rowid > ? ";
  if (windowed) sql += "AND mvfile.rowid <= ? ";
  return sql + "ORDER BY mvfile.rowid LIMIT ?";
}

}  // namespace

LinkChecksumBatch DataBaseController::fetchMissedLinkRecordsInPreviousBatch(std::uint64_t offset,
                                                                            std::uint64_t maxRowId,
                                                                            const std::string&, const std::string&,
                                                                            int, int opStartType) {
  // Goes over a bounded range again; rows marked or backed up in the meantime drop out through the
  // conditions of linkChecksumSql(). The windowed text needs three arguments: offset, upper row
  // id, limit.
  return directReadOn<LinkChecksumBatch>(databaseq(), {}, [&](DatabaseHandle& h) {
    return readLinkChecksums(h, linkChecksumSql(opStartType, true),
                             {SqlValue(static_cast<std::int64_t>(offset)),
                              SqlValue(static_cast<std::int64_t>(maxRowId)), SqlValue(kBatch)},
                             offset);
  });
}

LinkChecksumBatch DataBaseController::fetchRemainingLinkRecods(std::uint64_t offset, const std::string&,
                                                               const std::string&, int, int opStartType) {
  // The same read without an upper bound, so the text has two placeholders and the arguments leave
  // out the upper row id.
  return directReadOn<LinkChecksumBatch>(databaseq(), {}, [&](DatabaseHandle& h) {
    return readLinkChecksums(h, linkChecksumSql(opStartType, false),
                             {SqlValue(static_cast<std::int64_t>(offset)), SqlValue(kBatch)}, offset);
  });
}

// --- files of checksums -----------------------------------------------------------------------------

namespace {

// Query and link mark in one turn of the queue: nobody sees the rows fetched
// but not yet marked.
std::vector<MasterRecord> filesForChecksums(DatabaseHandle& h, const std::string& sql, const SqlArguments& args,
                                            const std::string& failureLine) {
  // The columns follow kFilesOfChecksums and not kColumns (the checksum is column 2 here and 4
  // there), so masterRecord() cannot read these rows.
  std::vector<MasterRecord> out;
  std::vector<std::string> seekIds;
  {
    ResultSet rs = h.executeQuery(sql, args);
    while (rs.next()) {
      MasterRecord r;
      r.filePath = dbforms::fullPathFromRow(rs.text(1), rs.text(0));
      r.checksum = rs.text(2);
      r.lmd = rs.text(3);
      r.fileSize = rs.int64(4);
      r.fileSeekId = rs.text(5);
      r.folderSeekId = rs.isNull(6) || rs.text(6).empty() ? "NA" : rs.text(6);
      r.fullPathSeekId = rs.text(7);
      // The status is not selected. kFilesOfChecksums admits only rows at 1, so the constant is
      // the row's own value; a change to that condition has to change this line too.
      r.backupStatus = 1;
      seekIds.push_back(r.fullPathSeekId);
      out.push_back(std::move(r));
    }
  }
  // The mark goes by full-path seek id, so each mvfile row with such an id is marked, whatever its
  // backup set. If the update fails, a trace line says so and the records are still returned.
  if (!out.empty()) {
    loadValues(h, "batch_seekids", seekIds);
    if (!h.executeUpdate(std::string("UPDATE mvfile SET LINK_CONSIDERED = ? WHERE FULLPATHSEEK_ID IN ") + kSeekIds,
                         {SqlValue(1)}))
      interactiveTrace(failureLine + h.lastErrorMessage() + " ");
  }
  return out;
}

// Ends within the WHERE condition, without order or limit, so that each overload can add its own.
// Its two placeholders, set name and EXCLUDED, come before those added later.
constexpr const char* kFilesOfChecksums =
    "SELECT mvfile.NAME, mvfolder.NAME, mvfile.HASH_VALUE, mvfile.FILE_LMD, mvfile.FILE_SIZE, mvfile.SEEK_ID, "
    "mvfolder.SEEK_ID , mvfile.FULLPATHSEEK_ID FROM mvfile JOIN mvfolder on mvfile.DIRID=mvfolder.DIRID WHERE "
    "HASH_VALUE IN (SELECT v FROM temp.batch_checksums) AND BKSET_NAME = ? AND EXCLUDED = ? AND "
    "mvfile.BACKUP_STATUS = 1";

}  // namespace

std::vector<MasterRecord> DataBaseController::fetchAllFilesForChecksums(const std::vector<std::string>& checksums,
                                                                        const std::string& profile,
                                                                        const std::string&) {
  // This overload has no row-id range, no limit and no LINK_CONSIDERED condition, so it also
  // returns files that were marked before, as long as their status is 1.
  return directReadOn<std::vector<MasterRecord>>(databaseq(), {}, [&](DatabaseHandle& h) {
    loadValues(h, "batch_checksums", checksums);
    return filesForChecksums(h, std::string(kFilesOfChecksums) + " ORDER BY mvfile.rowid",
                             {SqlValue(dbforms::backupSetName(profile)), SqlValue(0)},
                             "Update link considered failed while fetching with ");
  });
}

std::vector<MasterRecord> DataBaseController::fetchAllFilesForChecksums(const std::vector<std::string>& checksums,
                                                                        std::uint64_t offset, std::uint64_t maxRowId,
                                                                        const std::string& profile,
                                                                        const std::string&, int opStartType) {
  std::string sql = kFilesOfChecksums;
  if (opStartType == 2) sql += " AND mvfile.CDP_CONSIDERED = 1";
  // The LINK_CONSIDERED condition lets a caller go on after a full batch: returned rows are marked
  // in the same turn, so another call with the same range gets the rest. With 5000 matching rows
  // of distinct seek ids, the first call gives 4000 and the second 1000.
  sql += " AND mvfile.LINK_CONSIDERED = 0 AND mvfile.rowid > ? AND mvfile.rowid <= ? ORDER BY mvfile.rowid LIMIT ?";
  return directReadOn<std::vector<MasterRecord>>(databaseq(), {}, [&](DatabaseHandle& h) {
    loadValues(h, "batch_checksums", checksums);
    return filesForChecksums(h, sql,
                             {SqlValue(dbforms::backupSetName(profile)), SqlValue(0),
                              SqlValue(static_cast<std::int64_t>(offset)),
                              SqlValue(static_cast<std::int64_t>(maxRowId)), SqlValue(kBatch)},
                             "Update link considered failed while fetching records with offset  ");
  });
}

// --- checksum-table matches ------------------------------------------------------------------------

ChecksumTableMatch DataBaseController::fetchMatchingFilesInChecksumTableForChecksums(
    const std::vector<std::string>& checksums, std::uint64_t, const std::string&, const std::string&) {
  return directReadOn<ChecksumTableMatch>(databaseq(), {}, [&](DatabaseHandle& h) {
    ChecksumTableMatch m;
    loadValues(h, "batch_checksums", checksums);
    ResultSet rs = h.executeQuery(
        std::string("SELECT DIR_NAME,FILE_NAME,HASH_VALUE,VERSION,BACKUP_STATUS FROM mvchecksum WHERE HASH_VALUE IN ") +
        kChecksums);
    while (rs.next()) {
      LinkTarget t = linkTarget(rs);
      // Status 1 means that the checksum has a row but no backed-up copy to link to, so only the
      // checksum is reported. Any other status yields a link target. A checksum without a row in
      // mvchecksum appears in neither group.
      if (t.backupStatus == 1) m.nonBackedUp.push_back(t.checksum);
      else m.backedUp[t.checksum] = std::move(t);
    }
    return m;
  });
}

std::vector<std::string> DataBaseController::fetchMatchedCheckSums(const std::vector<std::string>& checksums,
                                                                   std::uint64_t, const std::string&,
                                                                   const std::string&) {
  // Tells only which checksums have a row in mvchecksum, whatever its status; the order of the
  // result is not fixed.
  return directReadOn<std::vector<std::string>>(databaseq(), {}, [&](DatabaseHandle& h) {
    std::vector<std::string> out;
    loadValues(h, "batch_checksums", checksums);
    ResultSet rs = h.executeQuery(std::string("SELECT HASH_VALUE FROM mvchecksum WHERE HASH_VALUE IN ") + kChecksums);
    while (rs.next()) out.push_back(rs.text(0));
    return out;
  });
}

ChecksumTableMatch DataBaseController::fetchMatchingBackedUpFilesInChecksumTableForChecksums(
    const std::vector<std::string>& checksums, std::uint64_t, const std::string&, const std::string&) {
  return directReadOn<ChecksumTableMatch>(databaseq(), {}, [&](DatabaseHandle& h) {
    ChecksumTableMatch m;
    loadValues(h, "batch_checksums", checksums);
    // The status is filtered in the statement, so nonBackedUp stays empty in this result.
    ResultSet rs = h.executeQuery(
        std::string("SELECT DIR_NAME,FILE_NAME,HASH_VALUE,VERSION,BACKUP_STATUS FROM mvchecksum WHERE HASH_VALUE IN ") +
        kChecksums + " AND BACKUP_STATUS = 0");
    while (rs.next()) {
      LinkTarget t = linkTarget(rs);
      m.backedUp[t.checksum] = std::move(t);
    }
    return m;
  });
}

// --- link marks and the checksum table after the backup ---------------------------------------------

bool DataBaseController::updateLinkConsideredForSeekIds(const std::vector<std::string>& fullPathSeekIds, int value) {
  return directReadOn<bool>(databaseq(), false, [&](DatabaseHandle& h) {
    // Value 0 makes the files visible again to the pending and link batches, which ask for
    // LINK_CONSIDERED 0; another value takes them out. An empty list leaves the temporary table
    // empty, and the UPDATE then touches no row.
    loadValues(h, "batch_seekids", fullPathSeekIds);
    const bool ok = h.executeUpdate(
        std::string("UPDATE mvfile SET LINK_CONSIDERED = ? WHERE FULLPATHSEEK_ID IN ") + kSeekIds, {SqlValue(value)});
    if (!ok) interactiveTrace("Update Link considered falg failed with " + h.lastErrorMessage() + " ");
    return ok;
  });
}

bool DataBaseController::resetLinkConsideredForNonBackedUpFiles() {
  // Gives the files still at status 1 back to the pending and link batches, for all backup sets in
  // the table. Rows at 0 or -1 keep their mark.
  return directReadOn<bool>(databaseq(), false, [&](DatabaseHandle& h) {
    const bool ok =
        h.executeUpdate("UPDATE mvfile SET LINK_CONSIDERED = ? WHERE BACKUP_STATUS = ?", SqlArguments{SqlValue(0), SqlValue(1)});
    if (!ok) interactiveTrace("Update Link considered falg failed with " + h.lastErrorMessage() + " ");
    return ok;
  });
}

namespace {

// Only a row still at 1 changes: the first backed-up copy of a checksum stays
// its link target.
bool updateChecksumRow(DatabaseHandle& h, const PostBackupRecord& r) {
  // Stores folder and name in the quoted form that linkTarget() strips again. An UPDATE that
  // matches no row is no error in SQLite, so success does not mean that a row changed.
  const bool ok = h.executeUpdate(
      "UPDATE mvchecksum SET VERSION = ?,BACKUP_STATUS = ?,DIR_NAME = ?, FILE_NAME = ? WHERE HASH_VALUE = ? AND "
      "BACKUP_STATUS = 1",
      {SqlValue(r.version), SqlValue(0), SqlValue(quotedParent(r.filePath)), SqlValue(quotedName(r.filePath)),
       SqlValue(r.checksum)});
  if (!ok) interactiveTrace("Update mvchecksum table post backup failed with " + h.lastErrorMessage() + " ");
  return ok;
}

}  // namespace

bool DataBaseController::updateBackupDetailsIntoChekcksumTable(const std::vector<PostBackupRecord>& records) {
  if (records.empty()) return false;
  return directReadOn<bool>(databaseq(), false, [&](DatabaseHandle& h) {
    bool last = false;
    // The records are applied in order, and a failure does not stop the later ones. The result is
    // that of the last record; an earlier failure shows only in the trace.
    for (const auto& r : records) last = updateChecksumRow(h, r);
    return last;
  });
}

bool DataBaseController::updateBackupDetailsInChekcksumTable(const PostBackupRecord& record) {
  return directReadOn<bool>(databaseq(), false, [&](DatabaseHandle& h) { return updateChecksumRow(h, record); });
}

bool DataBaseController::insertChangedChecksumIntoChekcksumTable(const PostBackupRecord& r) {
  return directReadOn<bool>(databaseq(), false, [&](DatabaseHandle& h) {
    // OR IGNORE skips a row that would break a uniqueness constraint and reports no error, so
    // success can also mean that nothing was added. The row goes in at status 0, which makes it a
    // link target at once and keeps updateChecksumRow() from changing it later.
    const bool ok = h.executeUpdate(
        "INSERT OR IGNORE INTO mvchecksum (HASH_VALUE,BACKUP_STATUS,FULLPATHSEEK_ID,DIR_NAME,FILE_NAME,VERSION) "
        "VALUES(?,?,?,?,?,?)",
        {SqlValue(r.checksum), SqlValue(0), SqlValue(r.fullPathSeekId), SqlValue(quotedParent(r.filePath)),
         SqlValue(quotedName(r.filePath)), SqlValue(r.version)});
    if (!ok)
      interactiveTrace("Insert mvchecksum table post backup checksum changed failed with " + h.lastErrorMessage() +
                       " ");
    return ok;
  });
}

bool DataBaseController::deleteAllHashValuesFromMvChecksumTable() {
  // Empties the table for all backup sets. Until rows are inserted again, the checksum matches
  // find nothing and updateChecksumRow() has no row to change.
  return directReadOn<bool>(databaseq(), false, [&](DatabaseHandle& h) {
    const bool ok = h.executeUpdate("DELETE FROM mvchecksum");
    if (!ok) interactiveTrace("Delete from checksum table error " + h.lastErrorMessage() + " ");
    return ok;
  });
}

bool DataBaseController::updateMasterDBBackupStatusForFailedBackup(const std::string& profile, const std::string&,
                                                                   const std::vector<std::string>& checksums,
                                                                   const std::vector<std::string>& seekIds) {
  // Runs under the same rule as updateMasterDB(): an absent result for a turn that could not be
  // carried through, false for a failed UPDATE.
  return queuedWithWait<bool>(
      *backgroundQueue_, shouldStopDBOperation_, false, [this, profile, checksums, seekIds]() -> std::optional<bool> {
        auto q = databaseq();
        if (!q) return std::nullopt;
        bool result = true;
        if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
              // Two tables with different names are needed because the statement below reads both
              // lists at once.
              loadValues(h, "batch_checksums", checksums);
              loadValues(h, "batch_seekids", seekIds);
              // A row must match both lists and the set, but the lists are not paired by position:
              // the first checksum with the second seek id qualifies too. At -1 a row drops out of
              // the reads that ask for status 1. A master batch read without that condition still
              // groups it like a file at 1, since only 0 is treated apart there.
              result = h.executeUpdate(std::string("Update mvfile set BACKUP_STATUS = -1 where HASH_VALUE IN ") +
                                           kChecksums + " AND FULLPATHSEEK_ID IN " + kSeekIds + " AND BKSET_NAME = ?",
                                       {SqlValue(dbforms::backupSetName(profile))});
              if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
                dedupTrace("resetConsideredAndBackupStatusInMvfileForProfile 1 error " + h.lastErrorMessage() + " ");
            }))
          return std::nullopt;
        return result;
      });
}

std::map<std::string, MasterRecord> DataBaseController::fetchSecondMatchinFileFromMainDBWithChecksums(
    const std::vector<std::string>& checksums, const std::vector<std::string>& seekIds, const std::string& profile,
    const std::string&, int opStartType) {
  // Looks for another file with the same content: if files a and b share checksum X and seekIds
  // holds the id of a, the result maps X to b. An empty seekIds rules out nothing.
  std::string sql = std::string(kColumns) + "WHERE HASH_VALUE IN " + kChecksums + " AND FULLPATHSEEK_ID NOT IN " +
                    kSeekIds +
                    " AND mvfile.BKSET_NAME = ? AND EXCLUDED = ? AND mvfile.BACKUP_STATUS = 1 AND "
                    "mvfile.LINK_CONSIDERED = 0";
  if (opStartType == 2) sql += " AND mvfile.CDP_CONSIDERED = 1";
  // Grouping leaves one row for each checksum, so checksums.size() is limit enough. The other
  // columns are not aggregated, and SQLite does not promise which row of the group they come from,
  // so do not count on the lowest row id.
  sql += " GROUP BY HASH_VALUE LIMIT ?";
  return directReadOn<std::map<std::string, MasterRecord>>(databaseq(), {}, [&](DatabaseHandle& h) {
    std::map<std::string, MasterRecord> out;
    loadValues(h, "batch_checksums", checksums);
    loadValues(h, "batch_seekids", seekIds);
    ResultSet rs = h.executeQuery(sql, {SqlValue(dbforms::backupSetName(profile)), SqlValue(0),
                                        SqlValue(static_cast<std::int64_t>(checksums.size()))});
    while (rs.next()) {
      MasterRecord r = masterRecord(rs);
      const std::string key = r.checksum;
      out.emplace(key, std::move(r));
    }
    return out;
  });
}

HashValuePage DataBaseController::fetchHashValuesFromMvCheckSumTable(std::uint64_t offset) {
  // The default handed to directReadOn() carries the offset as well, so a page without rows has
  // rowId equal to the offset. Here rowId is a plain number and does not go through rowIdResult().
  HashValuePage empty;
  empty.rowId = offset;
  return directReadOn<HashValuePage>(databaseq(), empty, [&](DatabaseHandle& h) {
    HashValuePage page;
    page.rowId = offset;
    ResultSet rs = h.executeQuery(
        "Select HASH_VALUE,rowid from mvchecksum WHERE BACKUP_STATUS = 1 AND rowid > ? ORDER BY rowid LIMIT ?",
        SqlArguments{SqlValue(static_cast<std::int64_t>(offset)), SqlValue(kBatch)});
    while (rs.next()) {
      page.hashValues.push_back(rs.text(0));
      // Raised with each row, so passing it back as the offset continues above the last row read.
      page.rowId = std::max(page.rowId, rs.uint64(1));
    }
    return page;
  });
}

SingleRecords DataBaseController::fetchSingleRecordsMatchingFor(const std::vector<std::string>& checksums,
                                                                const std::string& profile, const std::string&) {
  return directReadOn<SingleRecords>(databaseq(), {}, [&](DatabaseHandle& h) {
    SingleRecords out;
    loadValues(h, "batch_checksums", checksums);
    std::uint64_t size = 0;
    // Differs from fetchSecondMatchinFileFromMainDBWithChecksums() in leaving out the seek-id and
    // LINK_CONSIDERED conditions, so a file that is already marked can be the one chosen.
    ResultSet rs = h.executeQuery(std::string(kColumns) + "WHERE HASH_VALUE IN " + kChecksums +
                                      " AND mvfile.BKSET_NAME = ? AND EXCLUDED = ? AND mvfile.BACKUP_STATUS = 1 "
                                      "GROUP BY HASH_VALUE LIMIT ?",
                                  {SqlValue(dbforms::backupSetName(profile)), SqlValue(0),
                                   SqlValue(static_cast<std::int64_t>(checksums.size()))});
    while (rs.next()) {
      MasterRecord r = masterRecord(rs);
      // Each checksum adds the size of one file: three copies of 10 bytes under X add 10, not 30.
      size += static_cast<std::uint64_t>(r.fileSize);
      out.records.push_back(std::move(r));
    }
    if (size != 0) out.totalFileSize = size;
    return out;
  });
}

}  // namespace tarsel
