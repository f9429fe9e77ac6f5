// DataBaseController: the batches of a de-duplicating backup (sync check,
// master, pending, missed and link batches), the checksum-table matches and
// the link marks. Every batch reads in row-id order above its offset, so the
// caller's "next offset = ROW_ID" walk reads each row exactly once. The
// statements live in DedupBatchTables; here the rows are sorted into the
// batches the backup asks for.

#include "daemon/database/controller/DataBaseControllerBatches.h"

#include <limits>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/controller/DataBaseControllerWork.h"
#include "daemon/database/dedup/DedupBatchTables.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// Decides only whether a trace line is written: both callers return the same result whatever this
// says. The code is compared as a whole number, so only exactly 5, 6 or 14 counts.
bool isBusyLockedOrCannotOpen(int code) { return code == 5 || code == 6 || code == 14; }

// Upper limits on the rows asked for in one read. The check against the account database on the
// server side takes the smaller one, the other paged reads here the larger.
constexpr std::int64_t kBatch = 4000;
constexpr std::int64_t kSyncBatch = 1000;

// ROW_ID: the larger of the offset and every row id read; absent only at the
// largest unsigned value.
std::optional<std::uint64_t> rowIdResult(std::uint64_t largest) {
  // A batch without rows hands the offset back unchanged: offset 500 and nothing read gives 500,
  // while rows 501 to 900 give 900. A row id that has not moved therefore means that nothing was
  // read above the offset.
  if (largest == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return largest;
}

// Which rows a master batch reads: a continuous-protection run of a backup
// (operation 0 started by continuous protection) only the flagged files, a
// non-sync run only the files still to be backed up.
DedupBatchTables::MasterFilter masterFilter(int opType, int opStartType, bool isNonSync) {
  // This test comes first, so continuous protection wins over isNonSync: (0, 2, true) gives
  // ChangedForCdp, (1, 2, true) gives ToBackUp and (0, 1, false) gives Any.
  if (opType == 0 && opStartType == 2) return DedupBatchTables::MasterFilter::ChangedForCdp;
  if (isNonSync) return DedupBatchTables::MasterFilter::ToBackUp;
  return DedupBatchTables::MasterFilter::Any;
}

}  // namespace

// Placeholders are filled in two rounds: the user name goes into the configured folder, then
// folder and user name go into the file pattern. A folder that comes out as /data/ann gives
// /data/ann/ann_account.mv, before standardize is applied.
std::string DataBaseControllerBatches::accountServerDatabasePath() const {
  const std::string folder = fillPlaceholders(c_.services_.keyLookup("LDB_NEW_DEDUP"), {c_.userName_});
  return DatabaseLocations::standardize(fillPlaceholders("%@/%@_account.mv", {folder, c_.userName_}));
}

// --- sync check ------------------------------------------------------------------------------

SyncCheckBatch DataBaseControllerBatches::fetchConsideredFilesFromDBwithOffSetForDedup(std::uint64_t offset,
                                                                                       const std::string& profile,
                                                                                       const std::string&, bool) {
  const std::string accountDb = accountServerDatabasePath();
  return c_.directReadOn<SyncCheckBatch>(c_.databaseq(), {}, [&](DatabaseHandle& h) -> SyncCheckBatch {
    // Without an account database there is nothing to compare with, and the batch is returned as
    // built, with no row id written to it. A read that finds no rows is different: it hands back
    // the offset.
    if (!dbfiles::exists(accountDb)) return {};
    // The closure gives the read a way to call the controller's pace() while it works.
    auto ids = DedupBatchTables(h).rowIdsOnServer(accountDb, dbforms::backupSetName(profile), offset, kSyncBatch,
                                                  [this] { c_.pace(); });
    if (!ids) return {};
    SyncCheckBatch batch;
    std::uint64_t largest = offset;
    // The largest id has to be found before the next step, which moves the vector away and leaves
    // ids without dependable contents.
    for (auto id : *ids) largest = std::max(largest, id);
    batch.rowIds = std::move(*ids);
    batch.rowId = rowIdResult(largest);
    return batch;
  });
}

bool DataBaseControllerBatches::updateMasterDB(const std::string& profile, const std::string&,
                                               const std::vector<std::uint64_t>& rowIds) {
  // The closure copies profile and rowIds, so it does not depend on the caller's arguments still
  // being alive when the background queue runs it.
  return c_.queuedWithWait<bool>(
      *c_.backgroundQueue_, c_.shouldStopDBOperation_, false, [this, profile, rowIds]() -> std::optional<bool> {
        auto q = c_.databaseq();
        // Two kinds of failure are kept apart: nullopt says there was no database or the
        // transaction did not go through, while false says the transaction ran but the marking
        // reported failure.
        if (!q) return std::nullopt;
        bool result = true;
        if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
              DedupBatchTables tables(h);
              // The marking statement takes no ids of its own. It works on the ids loaded through
              // this same tables object, so loading must come first and both must stay in one
              // transaction.
              tables.loadRowIds(rowIds);
              result = tables.markLoadedRowIdsBackedUp(dbforms::backupSetName(profile));
              if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
                dedupTrace("resetConsideredAndBackupStatusInMvfileForProfile 1 error " + h.lastErrorMessage() + " ");
            }))
          return std::nullopt;
        return result;
      });
}

// --- master, pending and missed batches ----------------------------------------------------------

MasterBatch DataBaseControllerBatches::fetchRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                                                const std::string&, int opType, int opStartType,
                                                                bool isNonSync) {
  return c_.directReadOn<MasterBatch>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    MasterBatch batch;
    std::uint64_t largest = offset;
    std::uint64_t size = 0;
    // Size, count and largest row id are taken for each row before it is sorted, so they cover all
    // four groups, including rows that end up in syncRecords.
    for (auto& [r, rowId] : DedupBatchTables(h).masterRows(masterFilter(opType, opStartType, isNonSync),
                                                           dbforms::backupSetName(profile), offset, kBatch)) {
      size += static_cast<std::uint64_t>(r.fileSize);
      ++batch.totalFileCount;
      largest = std::max(largest, rowId);
      // The order of the tests decides the group. Status 0 goes to syncRecords whatever the
      // checksum is; next, rows that cannot be grouped by checksum or linked are set aside. Of the
      // rest, the first row of a checksum becomes the unique one and later rows its duplicates:
      // checksums A, B, A give unique A and B, and one duplicate under A. This holds within one
      // batch only, so a checksum seen in an earlier batch starts again as unique.
      if (r.backupStatus == 0) {
        batch.syncRecords.push_back(std::move(r));
      } else if (r.checksum == "NA" || containsLinkUnSupportedChars(r.filePath)) {
        batch.recordsWithNAChecksum.push_back(std::move(r));
      } else if (batch.uniqueRecords.count(r.checksum) == 0) {
        // The key is copied out first because the record, and its checksum string with it, is
        // moved into the map.
        const std::string key = r.checksum;
        batch.uniqueRecords.emplace(key, std::move(r));
      } else {
        const std::string key = r.checksum;
        batch.duplicateRecords[key].push_back(std::move(r));
      }
    }
    batch.rowId = rowIdResult(largest);
    // A total of zero is not written, so a batch of three empty files has a count of 3 and a
    // totalFileSize left as it was built.
    if (size != 0) batch.totalFileSize = size;
    return batch;
  });
}

namespace {

// Unlike the master batch, no row is singled out as unique: each one goes under its checksum, the
// first included. Checksums A, A, B give two records under A and one under B. The pending and the
// missed reads share this grouping and differ only in the rows they pass in.
PendingBatch pendingBatch(std::vector<DedupBatchTables::BatchRow> rows, std::uint64_t offset) {
  PendingBatch batch;
  std::uint64_t largest = offset;
  std::uint64_t size = 0;
  for (auto& [r, rowId] : rows) {
    size += static_cast<std::uint64_t>(r.fileSize);
    ++batch.totalFileCount;
    largest = std::max(largest, rowId);
    const std::string key = r.checksum;
    batch.duplicateRecords[key].push_back(std::move(r));
  }
  batch.rowId = rowIdResult(largest);
  if (size != 0) batch.totalFileSize = size;
  return batch;
}

}  // namespace

PendingBatch DataBaseControllerBatches::fetchPendingRecordsFromMasterDB(std::uint64_t offset,
                                                                        const std::string& profile, const std::string&,
                                                                        int opType, int opStartType) {
  return c_.directReadOn<PendingBatch>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    // The flag for changed files needs both operation 0 and start type 2. The nullopt leaves the
    // read without an upper row id, so the batch ends only at the row limit or the last matching
    // row.
    return pendingBatch(DedupBatchTables(h).pendingRows(opType == 0 && opStartType == 2,
                                                        dbforms::backupSetName(profile), offset, std::nullopt, kBatch),
                        offset);
  });
}

PendingBatch DataBaseControllerBatches::fetchMissedRecordsFromMasterDB(std::uint64_t offset, std::uint64_t maxRowId,
                                                                       const std::string& profile, const std::string&,
                                                                       int opType, int opStartType) {
  return c_.directReadOn<PendingBatch>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    // The same read as for pending rows, but with maxRowId as the upper bound, which keeps it to
    // the stretch of the table between offset and maxRowId.
    return pendingBatch(DedupBatchTables(h).pendingRows(opType == 0 && opStartType == 2,
                                                        dbforms::backupSetName(profile), offset, maxRowId, kBatch),
                        offset);
  });
}

// The whole path is searched, not just the file name, so a folder such as /docs/a$b keeps each
// file below it out of the unique and duplicate groups of a master batch.
bool DataBaseControllerBatches::containsLinkUnSupportedChars(const std::string& path) {
  return path.find(':') != std::string::npos || path.find('$') != std::string::npos;
}

// --- link-checksum batches ------------------------------------------------------------------------

namespace {

LinkChecksumBatch linkChecksumBatch(DatabaseHandle& h, bool changedForCdpOnly, std::uint64_t offset,
                                    std::optional<std::uint64_t> maxRowId) {
  LinkChecksumBatch batch;
  std::uint64_t largest = offset;
  for (auto& row : DedupBatchTables(h).linkChecksumRows(changedForCdpOnly, offset, maxRowId, kBatch)) {
    // Rows with checksum "NA" are left out of the list but still counted and still move the row id
    // on. Row 11 with A and row 12 with "NA" give one checksum, a count of 2 and row id 12. If
    // they did not move it, a batch of nothing but "NA" rows would return its own offset and the
    // caller's walk would not advance.
    ++batch.totalFileCount;
    largest = std::max(largest, row.rowId);
    if (row.checksum != "NA") batch.checksums.push_back(std::move(row.checksum));
  }
  // An error is only traced here; the batch goes back with the rows that were read before it.
  if (h.hadError()) interactiveTrace("Error while reading the remaining link records " + h.lastErrorMessage() + " ");
  batch.rowId = rowIdResult(largest);
  return batch;
}

}  // namespace

LinkChecksumBatch DataBaseControllerBatches::fetchMissedLinkRecordsInPreviousBatch(
    std::uint64_t offset, std::uint64_t maxRowId, const std::string&, const std::string&, int, int opStartType) {
  // Only the start type sets the changed-files flag, as the operation type is not used. The backup
  // set is not passed on either, so this read is not narrowed by profile.
  return c_.directReadOn<LinkChecksumBatch>(
      c_.databaseq(), {}, [&](DatabaseHandle& h) { return linkChecksumBatch(h, opStartType == 2, offset, maxRowId); });
}

LinkChecksumBatch DataBaseControllerBatches::fetchRemainingLinkRecods(std::uint64_t offset, const std::string&,
                                                                      const std::string&, int, int opStartType) {
  // Reads like the missed link records but with no upper row id, so it takes in all that lies
  // above the offset, up to the row limit.
  return c_.directReadOn<LinkChecksumBatch>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    return linkChecksumBatch(h, opStartType == 2, offset, std::nullopt);
  });
}

// --- files of checksums -----------------------------------------------------------------------------

namespace {

// The files fetched are marked linked in the same turn of the queue: nobody
// sees the rows fetched but not yet marked.
std::vector<MasterRecord> markLinked(DedupBatchTables& tables, std::vector<MasterRecord> files,
                                     const std::string& failureLine) {
  // With no files there is nothing to mark, so the table of loaded seek ids and the link marks
  // stay untouched.
  if (files.empty()) return files;
  std::vector<std::string> seekIds;
  seekIds.reserve(files.size());
  for (const auto& r : files) seekIds.push_back(r.fullPathSeekId);
  // The mark applies to the loaded seek ids, so exactly the files about to be returned are loaded
  // first. A failed mark is traced and the files are returned all the same.
  tables.loadSeekIds(seekIds);
  if (!tables.setLinkConsideredForLoadedSeekIds(1)) interactiveTrace(failureLine + tables.handle().lastErrorMessage() + " ");
  return files;
}

}  // namespace

std::vector<MasterRecord> DataBaseControllerBatches::fetchAllFilesForChecksums(
    const std::vector<std::string>& checksums, const std::string& profile, const std::string&) {
  return c_.directReadOn<std::vector<MasterRecord>>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    DedupBatchTables tables(h);
    tables.loadChecksums(checksums);
    // The query runs while the arguments are evaluated, before markLinked starts, so the files are
    // picked by the state they had before this call marks them.
    return markLinked(tables, tables.filesOfLoadedChecksums(dbforms::backupSetName(profile)),
                      "Update link considered failed while fetching with ");
  });
}

// Works like the overload above, but reads only files not yet linked, between offset and maxRowId,
// and at most kBatch of them. It returns no row id, so the caller has to keep the window itself.
std::vector<MasterRecord> DataBaseControllerBatches::fetchAllFilesForChecksums(
    const std::vector<std::string>& checksums, std::uint64_t offset, std::uint64_t maxRowId, const std::string& profile,
    const std::string&, int opStartType) {
  return c_.directReadOn<std::vector<MasterRecord>>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    DedupBatchTables tables(h);
    tables.loadChecksums(checksums);
    return markLinked(tables,
                      tables.unlinkedFilesOfLoadedChecksums(opStartType == 2, dbforms::backupSetName(profile), offset,
                                                            maxRowId, kBatch),
                      "Update link considered failed while fetching records with offset  ");
  });
}

// --- checksum-table matches ------------------------------------------------------------------------

ChecksumTableMatch DataBaseControllerBatches::fetchMatchingFilesInChecksumTableForChecksums(
    const std::vector<std::string>& checksums, std::uint64_t, const std::string&, const std::string&) {
  return c_.directReadOn<ChecksumTableMatch>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    ChecksumTableMatch m;
    DedupBatchTables tables(h);
    tables.loadChecksums(checksums);
    // Status 1 means still to be backed up, and only the checksum is kept; any other status keeps
    // the whole row. Should a checksum come twice, nonBackedUp lists it twice, while backedUp
    // keeps the later row.
    for (auto& t : tables.checksumTableRowsOfLoadedChecksums(false)) {
      if (t.backupStatus == 1)
        m.nonBackedUp.push_back(t.checksum);
      else
        m.backedUp[t.checksum] = std::move(t);
    }
    return m;
  });
}

// For callers that need only to know which of their checksums the table holds: it returns the
// strings without the rows and does not sort them by status. The offset and the two names are not
// used.
std::vector<std::string> DataBaseControllerBatches::fetchMatchedCheckSums(const std::vector<std::string>& checksums,
                                                                          std::uint64_t, const std::string&,
                                                                          const std::string&) {
  return c_.directReadOn<std::vector<std::string>>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    DedupBatchTables tables(h);
    tables.loadChecksums(checksums);
    return tables.loadedChecksumsInTable();
  });
}

ChecksumTableMatch DataBaseControllerBatches::fetchMatchingBackedUpFilesInChecksumTableForChecksums(
    const std::vector<std::string>& checksums, std::uint64_t, const std::string&, const std::string&) {
  return c_.directReadOn<ChecksumTableMatch>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    ChecksumTableMatch m;
    DedupBatchTables tables(h);
    tables.loadChecksums(checksums);
    // The status is not tested here; the true argument makes the query select the backed-up rows,
    // and nonBackedUp stays empty. The key is looked up before the assignment empties t, so
    // reading t.checksum beside the move is well defined.
    for (auto& t : tables.checksumTableRowsOfLoadedChecksums(true)) m.backedUp[t.checksum] = std::move(t);
    return m;
  });
}

// --- link marks and the checksum table after the backup ---------------------------------------------

bool DataBaseControllerBatches::updateLinkConsideredForSeekIds(const std::vector<std::string>& fullPathSeekIds,
                                                               int value) {
  // directReadOn carries updates as well as reads, so its name must not be taken as a promise that
  // the closure leaves the table unchanged.
  return c_.directReadOn<bool>(c_.databaseq(), false, [&](DatabaseHandle& h) {
    DedupBatchTables tables(h);
    tables.loadSeekIds(fullPathSeekIds);
    const bool ok = tables.setLinkConsideredForLoadedSeekIds(value);
    if (!ok) interactiveTrace("Update Link considered falg failed with " + h.lastErrorMessage() + " ");
    return ok;
  });
}

bool DataBaseControllerBatches::resetLinkConsideredForNonBackedUpFiles() {
  return c_.directReadOn<bool>(c_.databaseq(), false, [&](DatabaseHandle& h) {
    // No ids are loaded for this one: the statement picks its rows by their own state, and so
    // covers the files of more than one batch.
    const bool ok = DedupBatchTables(h).resetLinkConsideredOfFilesToBackUp();
    if (!ok) interactiveTrace("Update Link considered falg failed with " + h.lastErrorMessage() + " ");
    return ok;
  });
}

namespace {

bool recordBackedUpCopy(DatabaseHandle& h, const PostBackupRecord& r) {
  const bool ok = DedupBatchTables(h).recordBackedUpCopy(r);
  if (!ok) interactiveTrace("Update mvchecksum table post backup failed with " + h.lastErrorMessage() + " ");
  return ok;
}

}  // namespace

bool DataBaseControllerBatches::updateBackupDetailsIntoChekcksumTable(const std::vector<PostBackupRecord>& records) {
  // An empty list answers false without asking for the database, so false does not always mean
  // that a write failed.
  if (records.empty()) return false;
  return c_.directReadOn<bool>(c_.databaseq(), false, [&](DatabaseHandle& h) {
    bool last = false;
    // A record that fails is traced and the loop goes on to the next; the value returned is that
    // of the last record.
    for (const auto& r : records) last = recordBackedUpCopy(h, r);
    return last;
  });
}

bool DataBaseControllerBatches::updateBackupDetailsInChekcksumTable(const PostBackupRecord& record) {
  return c_.directReadOn<bool>(c_.databaseq(), false, [&](DatabaseHandle& h) { return recordBackedUpCopy(h, record); });
}

// Adds a row for a checksum that changed during the backup, where the two methods above record the
// copy through recordBackedUpCopy.
bool DataBaseControllerBatches::insertChangedChecksumIntoChekcksumTable(const PostBackupRecord& r) {
  return c_.directReadOn<bool>(c_.databaseq(), false, [&](DatabaseHandle& h) {
    const bool ok = DedupBatchTables(h).insertBackedUpChecksum(r);
    if (!ok)
      interactiveTrace("Insert mvchecksum table post backup checksum changed failed with " + h.lastErrorMessage() +
                       " ");
    return ok;
  });
}

bool DataBaseControllerBatches::deleteAllHashValuesFromMvChecksumTable() {
  return c_.directReadOn<bool>(c_.databaseq(), false, [&](DatabaseHandle& h) {
    const bool ok = DedupBatchTables(h).deleteAllChecksums();
    if (!ok) interactiveTrace("Delete from checksum table error " + h.lastErrorMessage() + " ");
    return ok;
  });
}

// Follows the pattern of updateMasterDB: arguments copied into the closure, one transaction on the
// background queue, and nullopt kept apart from false.
bool DataBaseControllerBatches::updateMasterDBBackupStatusForFailedBackup(const std::string& profile,
                                                                          const std::string&,
                                                                          const std::vector<std::string>& checksums,
                                                                          const std::vector<std::string>& seekIds) {
  return c_.queuedWithWait<bool>(
      *c_.backgroundQueue_, c_.shouldStopDBOperation_, false,
      [this, profile, checksums, seekIds]() -> std::optional<bool> {
        auto q = c_.databaseq();
        if (!q) return std::nullopt;
        bool result = true;
        if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
              DedupBatchTables tables(h);
              // Both lists must be loaded before the marking, which takes only the backup set as
              // an argument and finds the files through the loaded checksums and seek ids.
              tables.loadChecksums(checksums);
              tables.loadSeekIds(seekIds);
              result = tables.markLoadedFilesFailed(dbforms::backupSetName(profile));
              if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
                dedupTrace("resetConsideredAndBackupStatusInMvfileForProfile 1 error " + h.lastErrorMessage() + " ");
            }))
          return std::nullopt;
        return result;
      });
}

std::map<std::string, MasterRecord> DataBaseControllerBatches::fetchSecondMatchinFileFromMainDBWithChecksums(
    const std::vector<std::string>& checksums, const std::vector<std::string>& seekIds, const std::string& profile,
    const std::string&, int opStartType) {
  return c_.directReadOn<std::map<std::string, MasterRecord>>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    std::map<std::string, MasterRecord> out;
    DedupBatchTables tables(h);
    tables.loadChecksums(checksums);
    tables.loadSeekIds(seekIds);
    // The number of checksums serves as the row limit, since one file for each is enough: three
    // checksums ask for at most three rows.
    for (auto& row : tables.otherFilePerLoadedChecksum(opStartType == 2, dbforms::backupSetName(profile),
                                                       static_cast<std::int64_t>(checksums.size()))) {
      const std::string key = row.record.checksum;
      // emplace does not overwrite, so the first row of a checksum stays. A checksum without a
      // matching row has no entry, and callers must look it up rather than assume it is there.
      out.emplace(key, std::move(row.record));
    }
    return out;
  });
}

HashValuePage DataBaseControllerBatches::fetchHashValuesFromMvCheckSumTable(std::uint64_t offset) {
  HashValuePage empty;
  // The default page carries the offset too, so when the read cannot take place the caller gets
  // its own position back and not zero.
  empty.rowId = offset;
  return c_.directReadOn<HashValuePage>(c_.databaseq(), empty, [&](DatabaseHandle& h) {
    HashValuePage page;
    page.rowId = offset;
    for (auto& row : DedupBatchTables(h).checksumsToBackUpPage(offset, kBatch)) {
      page.hashValues.push_back(std::move(row.checksum));
      // Starting from the offset, the row id can only grow: offset 4000 with rows 4003 and 4010
      // gives 4010, and an empty page gives 4000. Here the value is returned as it is, without the
      // special case in rowIdResult.
      page.rowId = std::max(page.rowId, row.rowId);
    }
    return page;
  });
}

SingleRecords DataBaseControllerBatches::fetchSingleRecordsMatchingFor(const std::vector<std::string>& checksums,
                                                                       const std::string& profile, const std::string&) {
  return c_.directReadOn<SingleRecords>(c_.databaseq(), {}, [&](DatabaseHandle& h) {
    SingleRecords out;
    DedupBatchTables tables(h);
    tables.loadChecksums(checksums);
    std::uint64_t size = 0;
    for (auto& row : tables.oneFilePerLoadedChecksum(dbforms::backupSetName(profile),
                                                     static_cast<std::int64_t>(checksums.size()))) {
      // One file stands for each checksum, so content is counted once: three files of 10 bytes
      // with the same checksum add 10, not 30.
      size += static_cast<std::uint64_t>(row.record.fileSize);
      out.records.push_back(std::move(row.record));
    }
    if (size != 0) out.totalFileSize = size;
    return out;
  });
}

}  // namespace tarsel
