// DataBaseController: the file rows of the main database (records, status,
// exclusion, renames) and the counts and file lists read from them.
#include "daemon/database/controller/DataBaseControllerFiles.h"

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/controller/DataBaseControllerWork.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// Page limits for the fetch methods below. The online limit also serves the enumerated files page,
// whatever the backup type; the dedup page at the end of the file uses its own limits.
constexpr std::int64_t kOnlinePage = 4000;
constexpr std::int64_t kLocalPage = 5000;
constexpr std::int64_t kExclusionPage = 5000;

}  // namespace

// --- file records ----------------------------------------------------------------------------------

bool DataBaseControllerFiles::addFilestoDBWithFilePathDetails(const std::vector<EnumeratedRecord>& records,
                                                              const std::string& profile,
                                                              const std::string& backupType) {
  // The job captures the arguments by reference, which is valid only because the caller waits for
  // it. Its optional result separates two outcomes: std::nullopt means the database work could not
  // be run, while true or false is the answer of work that did run.
  return c_.queuedWithWait<bool>(
      *c_.backgroundQueue_, c_.shouldStopDBOperation_, false, [&, this]() -> std::optional<bool> {
        // A pending rotation or an empty list counts as success and returns before a database is
        // requested, so true does not prove that rows were written.
        if (c_.pendingRotation(profile, backupType) || records.empty()) return true;
        auto q = c_.databaseq();
        if (!q) return std::nullopt;
        bool result = true;
        // Account type 0 stores the records under the current computer name of the user; every
        // other type uses the plain insert. The choice is made once, so a batch never mixes the
        // two forms.
        const int type = c_.accountType();
        const bool ran = q->inTransaction([&](DatabaseHandle& h, bool&) {
          if (type == 0) {
            result = insertRecordsToProductionMainDataBaseWithFilePathDetails(
                records, profile, h, backupType, c_.services_.accountInfo.currentMPCNameForUser(c_.userName_));
          } else {
            BackupDatabase db(h);
            BackupRecordWriter writer(db, c_.writerContext(profile, c_.shouldStopDBOperation_));
            result = writer.insertEnumeratedRecords(records);
          }
          h.ShrinkMemory();
        });
        // A refused transaction is traced and reported as std::nullopt. A writer that returns
        // false is a different case: the transaction ran, so that false is passed on as the
        // result.
        if (!ran) {
          dedupTrace("addFilestoDBWithFilePathDetails: the main database refused the transaction (code " +
                     std::to_string(q->lastErrorCode()) + ")");
          return std::nullopt;
        }
        return result;
      });
}

bool DataBaseControllerFiles::insertRecordsToProductionMainDataBaseWithFilePathDetails(
    const std::vector<EnumeratedRecord>& records, const std::string& profile, DatabaseHandle& h,
    const std::string& backupType, const std::string& mpcName) {
  // The same guard as in addFilestoDBWithFilePathDetails, repeated because this method can also be
  // called directly with a handle. It opens no transaction itself; the inserts belong to whatever
  // the caller has open on h.
  if (c_.pendingRotation(profile, backupType) || records.empty()) return true;
  BackupDatabase db(h);
  BackupRecordWriter writer(db, c_.writerContext(profile, c_.shouldStopDBOperation_));
  return writer.insertEnumeratedRecordsForComputer(records, mpcName);
}

bool DataBaseControllerFiles::deleteRecordswithFilePaths(const std::vector<std::string>& paths,
                                                         const std::string& profile, const std::string&) {
  // Waits for the job on the background queue, which is why capturing paths and profile by
  // reference works. Switching this to queuedWithoutWait would need copies instead.
  return c_.queuedWithWait<bool>(
      *c_.backgroundQueue_, c_.shouldStopDBOperation_, false, [&, this]() -> std::optional<bool> {
        auto q = c_.databaseq();
        if (!q) return std::nullopt;
        // Starts as false, so success is reported only after deleteFilesWithPaths has returned
        // true.
        bool result = false;
        if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
              BackupDatabase db(h);
              result = BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
                           .deleteFilesWithPaths(paths);
            }))
          return std::nullopt;
        return result;
      });
}

// Runs the same deletion as deleteRecordswithFilePaths, but straight on the calling thread instead
// of through the background queue. The caller therefore gets no ordering against jobs still
// waiting there.
bool DataBaseControllerFiles::deleteMissingFilePathsBeforeBackup(const std::vector<std::string>& paths,
                                                                 const std::string& profile, const std::string&) {
  auto q = c_.databaseq();
  if (!q) return false;
  bool result = false;
  // The outcome of inTransaction needs no check of its own: if the callback does not run, result
  // keeps its initial false. A missing database, a refused transaction and a failed deletion thus
  // look the same to the caller.
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    BackupDatabase db(h);
    result = BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).deleteFilesWithPaths(paths);
  });
  return result;
}

std::vector<MissingPathStatus> DataBaseControllerFiles::getSyncStatusForMissingFilePaths(
    const std::vector<std::string>& paths, const std::string& profile, const std::string&) {
  // Uses the record writer for a lookup, through directRead and without the background queue, so
  // status changes still waiting in that queue are not reflected.
  return c_.directRead<std::vector<MissingPathStatus>>({}, [&](BackupDatabase& db) {
    return BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).statusOfPaths(paths);
  });
}

bool DataBaseControllerFiles::updateStatusinDBForFilePaths(const std::vector<std::string>& paths,
                                                           const std::string& profile, const std::string& backupType,
                                                           bool status) {
  return updateStatusColumnForFilePaths(paths, profile, backupType, status, false);
}

bool DataBaseControllerFiles::updateCDPStatusinDBForFilePaths(const std::vector<std::string>& paths,
                                                              const std::string& profile, const std::string& backupType,
                                                              bool status) {
  return updateStatusColumnForFilePaths(paths, profile, backupType, status, true);
}

// Shared body of the two status setters above; cdp selects which of the writer's two updates is
// run. The cleanup step at the end applies to both.
bool DataBaseControllerFiles::updateStatusColumnForFilePaths(const std::vector<std::string>& paths,
                                                             const std::string& profile, const std::string& backupType,
                                                             bool status, bool cdp) {
  // Paths and names are captured by value, so the job has its own copies and does not depend on
  // the caller's arguments staying alive. Only this is a plain pointer, so the object must outlive
  // the job.
  return c_.polled(*c_.backgroundQueue_, [this, paths, profile, backupType, status, cdp]() -> std::optional<bool> {
    auto q = c_.databaseq();
    if (!q) return std::nullopt;
    bool result = true;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          BackupRecordWriter writer(db, c_.writerContext(profile, c_.shouldStopDBOperation_));
          // The flag is stored as a number: true becomes 1 and false becomes 0. For example,
          // updateStatusinDBForFilePaths with status false calls updateStatus(paths, 0), and the
          // cleanup table is then updated for the same paths. With status true it writes 1 and
          // leaves the cleanup table alone. The sync and non-sync counts further down ask for 0
          // and 1 respectively.
          result = cdp ? writer.updateCdpStatus(paths, status ? 1 : 0) : writer.updateStatus(paths, status ? 1 : 0);
          h.ShrinkMemory();
        }))
      return std::nullopt;
    // Backed-up files are on the server now: the cleanup table records them.
    if (!status) updateCleanupTableWithFilePaths(paths, profile, backupType);
    // Reports the main database update only. The cleanup update returns nothing and runs in a
    // separate transaction after the main one has ended, so the two are not atomic together. If
    // the main transaction is refused, the job has already returned and the cleanup table is
    // untouched.
    return result;
  });
}

bool DataBaseControllerFiles::setConsideredForFilePaths(const std::vector<std::string>& paths,
                                                        const std::string& profile, const std::string&) {
  // Polled with owned copies like the status updates, but with no cleanup step, because marking
  // files as considered does not say that they reached the server.
  return c_.polled(*c_.backgroundQueue_, [this, paths, profile]() -> std::optional<bool> {
    auto q = c_.databaseq();
    if (!q) return std::nullopt;
    bool result = true;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          result = BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).updateConsidered(paths);
        }))
      return std::nullopt;
    return result;
  });
}

bool DataBaseControllerFiles::updateExcludeStateinDBForFilePaths(const std::map<std::string, int>& changes,
                                                                 const std::string& profile, const std::string&) {
  // The changes are copied into the job because it may run after this method has returned. A
  // reference capture here would dangle.
  c_.queuedWithoutWait(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, changes, profile] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).updateExclude(changes);
    });
  });
  // Means that the request was handed over, not that the exclusion states were written. The job
  // has no way to report back, so a caller that needs the new state must read it later.
  return true;
}

std::map<std::string, int> DataBaseControllerFiles::fetchFilesFromDBwithOffSetForExclude(std::int64_t offset,
                                                                                         const std::string& profile,
                                                                                         const std::string&) {
  // Pages by offset with a limit of 5000, whereas the two file pages below continue from a row id.
  // The returned map has the same type that updateExcludeStateinDBForFilePaths accepts, so a
  // changed page can be passed straight back.
  return c_.directRead<std::map<std::string, int>>({}, [&](BackupDatabase& db) {
    return db.exclusionPage(dbforms::backupSetName(profile), kExclusionPage, offset);
  });
}

std::uint64_t DataBaseControllerFiles::getExcludedFileCountForProfile(const std::string& profile, const std::string&) {
  return c_.directRead<std::uint64_t>(
      0, [&](BackupDatabase& db) { return db.excludedFileCount(dbforms::backupSetName(profile)); });
}

BackedUpFilesPage DataBaseControllerFiles::fetchFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                                                      const std::string& backupType) {
  // The backup type affects both the set name and the page size here, unlike in most readers of
  // this file. The comparison is exact: "Online" gives a limit of 4000, while any other text,
  // including "online", gives 5000. Callers should continue from the row id and not assume one
  // fixed page length.
  return c_.directRead<BackedUpFilesPage>({}, [&](BackupDatabase& db) {
    return db.backedUpCandidatesPage(dbforms::pageBackupSetName(backupType, profile), rowId,
                                     backupType == "Online" ? kOnlinePage : kLocalPage);
  });
}

EnumeratedFilesPage DataBaseControllerFiles::fetchEnumeratedFilesFromDBwithOffSet(std::uint64_t rowId,
                                                                                  const std::string& profile,
                                                                                  const std::string&) {
  return c_.directRead<EnumeratedFilesPage>({}, [&](BackupDatabase& db) {
    EnumeratedFilesPage page =
        db.enumeratedFilesPage(dbforms::backupSetName(profile), rowId, kOnlinePage, [this] { c_.pace(); });
    // An error is only traced. The page is returned as it stands, so its contents alone do not
    // tell the caller that the read failed. The message is taken right after the query, before
    // another statement on the handle could replace it.
    if (db.handle().hadError()) dedupTrace("fetchEnumeratedFiles  error " + db.handle().lastErrorMessage() + " ");
    return page;
  });
}

std::int32_t DataBaseControllerFiles::getChecksumTotalFileCountForProfile(const std::string& profile,
                                                                          const std::string&) {
  return c_.directRead<std::int32_t>(
      0, [&](BackupDatabase& db) { return db.checksumTotalFileCount(dbforms::backupSetName(profile)); });
}

std::string DataBaseControllerFiles::getDetailsOfFilesForDedupUser(const std::string& profile, const std::string&) {
  // Builds one line per file without a checksum. A file a.txt with hash 9f, considered 1 and
  // status 0 gives "Name: a.txt Hash_Value: 9f Consider: 1 Backup_Stasus: 0". With no such files
  // the heading is still returned, followed by an empty line, so an empty list does not give an
  // empty string. The spelling of the labels is part of the output.
  return c_.directRead<std::string>({}, [&](BackupDatabase& db) {
    std::string lines;
    for (const auto& f : db.filesWithoutChecksum(dbforms::backupSetName(profile)))
      lines += "Name: " + f.name + " Hash_Value: " + f.hashValue + " Consider: " + std::to_string(f.considered) +
               " Backup_Stasus: " + std::to_string(f.backupStatus) + "\n";
    return "Unexpected Error For Files ::\n" + lines + "\n";
  });
}

std::string DataBaseControllerFiles::getDetailsOfFiles(const std::string& profile, const std::string&) {
  // Covers more files than the dedup variant, since files not yet considered are listed as well.
  // The layout differs too: the first file follows the heading on the same line, and no space
  // separates a value from the next label. Code that reads one text cannot be assumed to read the
  // other.
  return c_.directRead<std::string>({}, [&](BackupDatabase& db) {
    std::string lines;
    for (const auto& f : db.filesWithoutChecksumOrNotConsidered(dbforms::backupSetName(profile)))
      lines += "Name: " + f.name + "Hash_Value: " + f.hashValue + "Consider: " + std::to_string(f.considered) +
               "Backup_Stasus: " + std::to_string(f.backupStatus) + "\n";
    return "Unexpected Error For Files :: " + lines + "\n";
  });
}

std::optional<FileCountAndSize> DataBaseControllerFiles::getFileCountAfterUpdate(const std::string& profile,
                                                                                 const std::string&) {
  // Takes its turn on the background queue that the updates use, instead of reading directly.
  // getFileCountAndFileSizeForProfile runs the same query without queueing, so it can miss updates
  // that are still waiting.
  return c_.queuedWithWait<std::optional<FileCountAndSize>>(
      *c_.backgroundQueue_, c_.shouldStopDBOperation_, std::nullopt,
      [this, profile]() -> std::optional<std::optional<FileCountAndSize>> {
        // The nested optional has two empty states. Returning std::nullopt empties the outer one
        // and means the query could not be run; returning an empty out gives a filled outer
        // optional, meaning the query ran but produced no count.
        auto q = c_.databaseq();
        if (!q) return std::nullopt;
        std::optional<FileCountAndSize> out;
        if (!q->inDatabase([&](DatabaseHandle& h) {
              out = BackupDatabase(h).countAndSizeNotExcluded(dbforms::backupSetName(profile));
            }))
          return std::nullopt;
        return out;
      });
}

// Works directly on the caller's handle, with no queueing and no transaction of its own. The
// caller must hold h legitimately and decides whether this deletion is grouped with other
// statements.
bool DataBaseControllerFiles::deleteAllRecordsFromDBWithProfileName(const std::string& profile, DatabaseHandle& h,
                                                                    const std::string&) {
  const bool ok = BackupDatabase(h).deleteAllFilesOfSet(dbforms::backupSetName(profile));
  // The error text is read from the same handle immediately after the failed deletion, as a later
  // statement could overwrite it. The failure is also returned, so the caller can act on it.
  if (!ok)
    dedupTrace("deleteAllRecordsFromDBWithProfileName  error " + h.lastErrorMessage() + " for path " +
               h.databasePath());
  return ok;
}

bool DataBaseControllerFiles::renameFilePathInDBWithPath(const std::string& oldPath, const std::string& newPath,
                                                         const std::string& profile, const std::string&) {
  // Both paths are copied because the rename can run after this method returns. The true below
  // confirms only the hand-over; until the job has run, direct reads can still find the old path.
  c_.queuedWithoutWait(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, oldPath, newPath, profile] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).renameFile(oldPath, newPath);
    });
  });
  return true;
}

// Uses the cleanup database and the cleanup stop flag, not the main ones, so stopping main
// database work does not by itself set the flag this writer is given. It does no queueing:
// updateStatusColumnForFilePaths calls it from inside a background job, and any other caller runs
// it on its own thread. A missing cleanup database ends the call silently.
void DataBaseControllerFiles::updateCleanupTableWithFilePaths(const std::vector<std::string>& paths,
                                                              const std::string& profile, const std::string&) {
  auto q = c_.cleanupDatabaseQ();
  if (!q) return;
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    BackupDatabase db(h);
    BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopCleanupDBOperation_)).addCleanupEntries(paths);
    h.ShrinkMemory();
  });
}

// --- counts and file lists ------------------------------------------------------------------------

std::int32_t DataBaseControllerFiles::getTotalFileCountForProfile(const std::string& profile, const std::string&) {
  return c_.directRead<std::int32_t>(
      0, [&](BackupDatabase& db) { return db.totalFileCount(dbforms::backupSetName(profile)); });
}

// Counterpart of getDetailsOfFilesForDedupUser: this one counts on the checksum alone. The next
// method also counts files that were not considered, matching getDetailsOfFiles, so the two
// numbers can differ for the same profile.
std::int32_t DataBaseControllerFiles::getEmptyChecksumTotalFileCountForDedupUserForProfile(const std::string& profile,
                                                                                           const std::string&) {
  return c_.directRead<std::int32_t>(
      0, [&](BackupDatabase& db) { return db.emptyChecksumCountForDedup(dbforms::backupSetName(profile)); });
}

std::int32_t DataBaseControllerFiles::getEmptyChecksumTotalFileCountForProfile(const std::string& profile,
                                                                               const std::string&) {
  return c_.directRead<std::int32_t>(
      0, [&](BackupDatabase& db) { return db.emptyChecksumOrNotConsideredCount(dbforms::backupSetName(profile)); });
}

std::int32_t DataBaseControllerFiles::getTotalFileCountNotConsideredForProfile(const std::string& profile,
                                                                               const std::string&) {
  return c_.directRead<std::int32_t>(
      0, [&](BackupDatabase& db) { return db.notConsideredCount(dbforms::backupSetName(profile)); });
}

// Returns a count without a size. The methods below that also give sizes return an optional, so
// there an absent result can be told from a real count of zero.
std::int32_t DataBaseControllerFiles::getSyncCountForProfile(const std::string& profile, const std::string&) {
  return c_.directRead<std::int32_t>(0,
                                     [&](BackupDatabase& db) { return db.syncCount(dbforms::backupSetName(profile)); });
}

std::optional<FileCountAndSize> DataBaseControllerFiles::getFileCountAndFileSizeForProfile(const std::string& profile,
                                                                                           const std::string&) {
  return c_.directRead<std::optional<FileCountAndSize>>(
      std::nullopt, [&](BackupDatabase& db) { return db.countAndSizeNotExcluded(dbforms::backupSetName(profile)); });
}

std::optional<FileCountAndSize> DataBaseControllerFiles::getFileCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string&) {
  return c_.directRead<std::optional<FileCountAndSize>>(
      std::nullopt, [&](BackupDatabase& db) { return db.countAndSizeChangedForCdp(dbforms::backupSetName(profile)); });
}

// Asks for status 0, the value updateStatusColumnForFilePaths writes when called with false, that
// is, for files already backed up. The non-sync method below asks for 1. Swapping the two numbers
// would exchange backed-up and pending totals without any error.
std::optional<FileCountAndSize> DataBaseControllerFiles::getSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                                           const std::string&) {
  return c_.directRead<std::optional<FileCountAndSize>>(
      std::nullopt, [&](BackupDatabase& db) { return db.countAndSizeWithStatus(dbforms::backupSetName(profile), 0); });
}

std::optional<FileCountAndSize> DataBaseControllerFiles::getNonSyncCountAndFileSizeForProfile(
    const std::string& profile, const std::string&) {
  return c_.directRead<std::optional<FileCountAndSize>>(
      std::nullopt, [&](BackupDatabase& db) { return db.countAndSizeWithStatus(dbforms::backupSetName(profile), 1); });
}

// The CDP forms use the same numbers, 0 here and 1 in the next method, but through a query limited
// to files changed for CDP. Their totals are therefore not interchangeable with the profile-wide
// ones above.
std::optional<FileCountAndSize> DataBaseControllerFiles::getSyncCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string&) {
  return c_.directRead<std::optional<FileCountAndSize>>(std::nullopt, [&](BackupDatabase& db) {
    return db.countAndSizeWithStatusChangedForCdp(dbforms::backupSetName(profile), 0);
  });
}

std::optional<FileCountAndSize> DataBaseControllerFiles::getNonSyncCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string&) {
  return c_.directRead<std::optional<FileCountAndSize>>(std::nullopt, [&](BackupDatabase& db) {
    return db.countAndSizeWithStatusChangedForCdp(dbforms::backupSetName(profile), 1);
  });
}

// Uses a separate query that takes the considered state into account, so its result need not equal
// getSyncCountAndFileSizeForProfile for the same profile.
std::optional<FileCountAndSize> DataBaseControllerFiles::getSyncCountAndFileSizeFromSyncModuleForProfile(
    const std::string& profile, const std::string&) {
  return c_.directRead<std::optional<FileCountAndSize>>(
      std::nullopt, [&](BackupDatabase& db) { return db.syncCountAndSizeConsidered(dbforms::backupSetName(profile)); });
}

std::vector<FilePathAndSize> DataBaseControllerFiles::getSyncFileDetailsForProfile(const std::string& profile,
                                                                                   const std::string&) {
  return c_.directRead<std::vector<FilePathAndSize>>(
      {}, [&](BackupDatabase& db) { return db.syncFileDetails(dbforms::backupSetName(profile)); });
}

std::vector<std::string> DataBaseControllerFiles::fetchFilesfailedToBackupForProfile(const std::string& profile) {
  return c_.directRead<std::vector<std::string>>({}, [&](BackupDatabase& db) {
    std::vector<std::string> lines;
    // Each record becomes one readable line, for example "/a/b.txt Hash value 9f considered 0".
    // The considered value is appended directly, without the number conversion the detail texts
    // above need. The query receives pace() as a callback, as in the enumerated page.
    for (const auto& f : db.filesFailedToBackup(dbforms::backupSetName(profile), [this] { c_.pace(); }))
      lines.push_back(f.filePath + " Hash value " + f.hashValue + " considered " + f.considered);
    return lines;
  });
}

std::vector<std::string> DataBaseControllerFiles::fetchFilesfailedForConsideredFileForProfile(
    const std::string& profile) {
  return c_.directRead<std::vector<std::string>>({}, [&](BackupDatabase& db) {
    // Returns the query's strings unchanged, without the added hash and considered text of the
    // previous method, so the two lists should not be parsed alike.
    return db.filesNotConsideredOrWithoutChecksum(dbforms::backupSetName(profile), [this] { c_.pace(); });
  });
}

std::vector<FilePathAndSize> DataBaseControllerFiles::fetchFilesForDedupUserFromDBwithOffSet(
    std::int64_t offset, const std::string& profile, const std::string& backupType) {
  return c_.directRead<std::vector<FilePathAndSize>>({}, [&](BackupDatabase& db) {
    // Limits are 1000 for exactly "Online" and 5000 otherwise, smaller for online than
    // kOnlinePage. The limit comes before the offset here, while backedUpCandidatesPage takes the
    // row id first and the limit last. Both are integers, so a mix-up would compile. An online
    // caller steps by 1000: offsets 0, 1000, 2000.
    return db.pendingFilesPage(dbforms::pageBackupSetName(backupType, profile), backupType == "Online" ? 1000 : 5000,
                               offset);
  });
}

}  // namespace tarsel
