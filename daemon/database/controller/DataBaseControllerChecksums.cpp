// DataBaseController: bulk writes of checksum records, the same-file search,
// the checksum table and the fetches of files by checksum.
#include "daemon/database/controller/DataBaseControllerChecksums.h"

#include <memory>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/backup/ChecksumRecordWriter.h"
#include "daemon/database/controller/DataBaseController.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// SQLite's BUSY, LOCKED and CANTOPEN. The callers below use it only to pick which errors are
// traced; their return values do not depend on it.
bool isBusyLockedOrCannotOpen(int code) { return code == 5 || code == 6 || code == 14; }

// Size of the page that fetchCheckSumWithOffSet asks for, and so the number of checksums it is
// meant to mark in one go.
constexpr std::size_t kChecksumTablePage = 1000;

using namespace std::chrono_literals;

// Selects the update mode in pollChecksumWork, which receives it as a plain int. A value without a
// case of its own there runs as WriteBack, and kWriteBack itself relies on that default, so a new
// kind needs its own case.
enum ChecksumWork { kBulkInsert, kFullUpdate, kSeekIdUpdate, kChecksumConsideredUpdate, kWriteBack };

// Keeps the order and any duplicates of the input, one path per record.
std::vector<std::string> pathsOf(const std::vector<FileRecord>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.filePath);
  return out;
}

}  // namespace

// The backup type is ignored: the set name depends on the profile alone, so all backup types of a
// profile give the same name.
std::string DataBaseControllerChecksums::getBackupsetStringWithBackupType(const std::string&,
                                                                          const std::string& profile) const {
  return dbforms::backupSetName(profile);
}

// Looks the folder up on the caller's handle, so it sees what the caller's open transaction has
// already written. The id comes back as decimal text, for example 42 as "42"; nullopt means that
// no id was found.
std::optional<std::string> DataBaseControllerChecksums::fetchDiridForParentFolderName(const std::string& folderPath,
                                                                                      DatabaseHandle& h) {
  auto found = BackupDatabase(h).folderDirId(dbforms::folderName(folderPath));
  if (!found) return std::nullopt;
  return std::to_string(*found);
}

// No profile is passed in, so the writer works with the controller's own profileName_. It opens no
// transaction: the insert belongs to whatever the caller has open on h.
void DataBaseControllerChecksums::insertFolderNameInDBWithName(const std::string& folderPath, DatabaseHandle& h) {
  BackupDatabase db(h);
  BackupRecordWriter(db, c_.writerContext(c_.profileName_, c_.shouldStopDBOperation_))
      .insertFolderWithAncestors(folderPath);
}

// --- bulk writes ------------------------------------------------------------------------------------

bool DataBaseControllerChecksums::pollChecksumWork(const std::vector<ChecksumRecord>& records,
                                                   const std::string& profile, int kind) {
  // Shared path of the update methods below: one background operation, one transaction, one update
  // mode for the whole list. The records are captured by value because the operation can still be
  // running after the wait for it has ended. A result of true means that the transaction went
  // through; nothing is reported per record.
  return c_.polled(*c_.backgroundQueue_, [this, records, profile, kind]() -> std::optional<bool> {
    auto q = c_.databaseq();
    // Without a main database the work has not been done, which nullopt reports to polled as
    // distinct from a finished operation.
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter writer(db, c_.writerContext(profile, c_.shouldStopDBOperation_));
          switch (kind) {
            case kFullUpdate: writer.updateRecords(records, ChecksumRecordWriter::Update::Full); break;
            case kSeekIdUpdate: writer.updateRecords(records, ChecksumRecordWriter::Update::SeekIds); break;
            case kChecksumConsideredUpdate:
              writer.updateRecords(records, ChecksumRecordWriter::Update::ChecksumConsidered);
              break;
            default: writer.updateRecords(records, ChecksumRecordWriter::Update::WriteBack); break;
          }
        }))
      return std::nullopt;
    return true;
  });
}

// Writes a batch of checksum records to the main database in one transaction. isFromCacheDB does
// not change where the rows go; it only sets the pauses. The batch is taken by value so that it
// can be moved into shared ownership without copying the records.
bool DataBaseControllerChecksums::insertChecksumConsideredAndBackupstatusInMvfile(std::vector<ChecksumRecord> batch,
                                                                                  const std::string& profile,
                                                                                  const std::string& backupType,
                                                                                  bool isCallFromNewLineHandling,
                                                                                  bool isFromCacheDB) {
  // The operation may outlive a wait that gave up: it owns the records.
  auto owned = std::make_shared<const std::vector<ChecksumRecord>>(std::move(batch));
  // The capture copies the shared pointer and not the records, so copies of this closure stay
  // cheap however large the batch is.
  const bool ran = c_.polled(*c_.backgroundQueue_, [=, this]() -> std::optional<bool> {
    const std::vector<ChecksumRecord>& records = *owned;
    // Checked when the operation runs, not when it was requested. With a rotation pending nothing
    // is written and the batch is still reported as done, so true does not prove that the rows
    // were stored.
    if (c_.pendingRotation(profile, backupType)) return true;
    // This pause comes before the transaction is opened, so the main database is not held during
    // it.
    if (isFromCacheDB) c_.services_.clock.sleepFor(50ms);
    if (records.empty()) return true;
    auto q = c_.databaseq();
    if (!q) return std::nullopt;
    const int type = c_.accountType();
    // Picks the length of the writer's pauses, asking afresh on each call whether an enumeration
    // is running. During an enumeration, type 2 accounts get 1 s each time; others get 1 s when
    // naCount is a multiple of 500 (0, 500, 1000) and 100 ms otherwise, so 501 gives 100 ms.
    // Batches from the cache, and times without an enumeration, get 50 ms.
    auto pause = [&](std::size_t naCount) -> Clock::Duration {
      if (isFromCacheDB) return 50ms;
      if (c_.services_.accountInfo.isEnumerationRunning(c_.userName_, profile, backupType))
        return (type == 2 || naCount % 500 == 0) ? Clock::Duration(1s) : Clock::Duration(100ms);
      return 50ms;
    };
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
              .insertRecords(records, isCallFromNewLineHandling, pause);
        }))
      return std::nullopt;
    return true;
  });
  // Reached with false when polled did not get a completed operation; a batch skipped for a
  // pending rotation or for being empty counts as completed and is not traced.
  if (!ran) dedupTrace("Exception while updateChecksumConsideredAndBackupstatusInMvfile cancelled ");
  return ran;
}

// This method and the next three differ in the update mode they hand to pollChecksumWork and in
// what they do with its result.
bool DataBaseControllerChecksums::updateMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                                               const std::string&) {
  return pollChecksumWork(records, profile, kFullUpdate);
}

bool DataBaseControllerChecksums::updateSeekIDInMvfile(const std::vector<ChecksumRecord>& records,
                                                       const std::string& profile, const std::string&) {
  return pollChecksumWork(records, profile, kSeekIdUpdate);
}

// Passes the result on like updateSeekIDInMvfile, but also traces a run that did not complete.
bool DataBaseControllerChecksums::updateChecksumConsideredAndBackupstatusInMvfile(
    const std::vector<ChecksumRecord>& records, const std::string& profile, const std::string&) {
  const bool ran = pollChecksumWork(records, profile, kChecksumConsideredUpdate);
  if (!ran) dedupTrace("Exception while updateChecksumConsideredAndBackupstatusInMvfile cancelled ");
  return ran;
}

// Waits for the write but does not pass its outcome on: the result is true even when
// pollChecksumWork returned false, so callers cannot use it to detect a lost update.
bool DataBaseControllerChecksums::updateChecksumForFileDetails(const std::vector<ChecksumRecord>& entries,
                                                               const std::string& profile, const std::string&) {
  pollChecksumWork(entries, profile, kWriteBack);
  return true;
}

std::optional<SameFileSearchResult> DataBaseControllerChecksums::searchIfFileWithSameLMDAndSizeExists(
    std::vector<SameFileCandidate> batch, const std::string& profile, const std::string&) {
  // Capturing the batch by reference is allowed only because searchSameFilesOnCache runs the
  // search on this thread and returns afterwards. Moving the search to a queue would require the
  // lambda to own the batch.
  return searchSameFilesOnCache(profile, [&batch](ChecksumRecordWriter& w) { return w.searchSameFiles(batch); });
}

// Runs the given search on the cache copy and keeps "could not search" apart from "found nothing":
// nullopt means no cache queue or a failed transaction, while a search that ran returns its result
// even when that holds no match.
std::optional<SameFileSearchResult> DataBaseControllerChecksums::searchSameFilesOnCache(
    const std::string& profile, const std::function<SameFileSearchResult(ChecksumRecordWriter&)>& search) {
  // A direct read of the cache copy on the caller's thread: the cache has its
  // own connection, so the search neither waits behind the main database's
  // queued writes nor holds them up. The read is one snapshot (a deferred
  // transaction); the pause before it paces the reads as before.
  auto q = c_.databaseq_prev();
  if (!q) return std::nullopt;
  std::optional<SameFileSearchResult> out;
  if (!q->inDeferredTransaction([&](DatabaseHandle& h, bool&) {
        // A deferred SQLite transaction takes no lock until its first statement, so pausing here
        // does not block a writer, and the snapshot starts at the first read after the pause.
        c_.services_.clock.sleepFor(50ms);
        BackupDatabase db(h);
        ChecksumRecordWriter writer(db, c_.writerContext(profile, c_.shouldStopDBOperation_));
        out = search(writer);
      }))
    return std::nullopt;
  return out;
}

ConsideredFilesPage DataBaseControllerChecksums::fetchConsideredFilesFromDBwithOffSet(std::uint64_t rowId,
                                                                                      const std::string& profile,
                                                                                      const std::string&,
                                                                                      bool isNonSync) {
  ConsideredFilesPage page;
  // Set in advance so that a read that does not run returns the caller's own position instead of a
  // default one.
  page.rowId = rowId;
  c_.readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    // The callback lets the writer call the controller's pacing from inside the page read.
    page = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
               .consideredFilesPage(rowId, isNonSync, [this] { c_.pace(); });
  });
  return page;
}

bool DataBaseControllerChecksums::updateBackupStatusInMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                                           const std::string& profile,
                                                                           const std::string& backupType) {
  std::vector<std::string> names;
  names.reserve(folderPaths.size());
  for (const auto& p : folderPaths) names.push_back("'" + p + "'");
  std::vector<std::int64_t> dirIds;
  // The ids are read first and the update is queued afterwards as a separate operation. A failed
  // lookup leaves the list empty, which setBackupStatusForFilePaths treats as nothing to do.
  c_.readMainDatabase([&](DatabaseHandle& h) {
    if (auto found = BackupDatabase(h).dirIdsForFolderNames(names)) dirIds = std::move(*found);
  });
  return setBackupStatusForFilePaths(dirIds, profile, backupType);
}

bool DataBaseControllerChecksums::setBackupStatusForFilePaths(const std::vector<std::int64_t>& dirIds,
                                                              const std::string& profile, const std::string&) {
  return c_.polled(*c_.backgroundQueue_, [this, dirIds, profile]() -> std::optional<bool> {
    // Tested before the queue is fetched, so an empty list succeeds even when no main database is
    // open.
    if (dirIds.empty()) return true;
    auto q = c_.databaseq();
    if (!q) return std::nullopt;
    const bool type1 = c_.accountType() == 1;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          // The return value is not kept, so true from this method means that the transaction went
          // through. The cache counterpart, setBackupStatusForFilePathsForCacheDB, hands the value
          // back instead.
          BackupDatabase(h).setBackupStatusForDirIds(type1, dbforms::backupSetName(profile), dirIds);
          const int code = h.lastErrorCode();
          if (isBusyLockedOrCannotOpen(code))
            dedupTrace("updateBackupStatusForFilePaths 1 error " + std::to_string(code) + " ");
        }))
      return std::nullopt;
    return true;
  });
}

bool DataBaseControllerChecksums::resetBackupStatusForAllFilesInMvfileForProfile(const std::string& profile,
                                                                                 const std::string&) {
  // Shared rather than a local taken by reference: if the wait ends early, the queued work can
  // still write its answer after this method has returned. The initial false also stands for a
  // missing database and for a transaction that never ran its callback.
  auto result = std::make_shared<bool>(false);
  c_.waitForQueuedWork(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, profile, result] {
    auto q = c_.databaseq();
    if (!q) return;
    const bool type1 = c_.accountType() == 1;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *result = BackupDatabase(h).resetBackupStatusForSet(type1, dbforms::backupSetName(profile));
      if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
        dedupTrace("resetConsideredAndBackupStatusInMvfileForProfile 1 error " + h.lastErrorMessage() + " ");
    });
  });
  return *result;
}

// Copies under the controller's own profile, as none is passed in. false covers both a copy that
// reported failure and a database that could not be reached, because result starts as false.
bool DataBaseControllerChecksums::insertBackupHashValuesIntoCheckSumTable(const std::vector<std::string>& checksums) {
  bool result = false;
  c_.readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    result = ChecksumRecordWriter(db, c_.writerContext(c_.profileName_, c_.shouldStopDBOperation_))
                 .copyChecksumsToTable(checksums);
  });
  return result;
}

// --- checksum calculation pages ------------------------------------------------------------------------

ChecksumPage DataBaseControllerChecksums::fetchFilesFromDBForCheckSumCalculationWithOffSet(std::uint64_t offset,
                                                                                           const std::string& profile,
                                                                                           const std::string&,
                                                                                           bool backupStatus1) {
  // Returned in its default state when the database cannot be read, so the caller gets no separate
  // error signal.
  ChecksumPage page;
  c_.readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    page = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
               .checksumPage(backupStatus1 ? ChecksumRecordWriter::PageKind::EmptyChecksumToBackUp
                                           : ChecksumRecordWriter::PageKind::EmptyChecksum,
                             offset);
  });
  return page;
}

// The same paging as the method above with a fixed page kind, ChangedForCdp, so there is no backup
// status flag to pass.
ChecksumPage DataBaseControllerChecksums::fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(
    std::uint64_t offset, const std::string& profile, const std::string&) {
  ChecksumPage page;
  c_.readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    page = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
               .checksumPage(ChecksumRecordWriter::PageKind::ChangedForCdp, offset);
  });
  return page;
}

// Reads the main database, not the cache copy, despite its name. The last parameter is ignored.
ComparisonPage DataBaseControllerChecksums::fetchForCacheDBQuery(std::uint64_t offset, const std::string& profile,
                                                                 const std::string&, bool) {
  ComparisonPage page;
  c_.readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    page = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).comparisonPage(offset);
  });
  return page;
}

// --- fetches by checksum ----------------------------------------------------------------------------------

void DataBaseControllerChecksums::markConsideredAfterFetch(const std::vector<std::string>& paths,
                                                           const std::string& profile, const std::string& backupType) {
  // The fetches below call this after their read callback has returned. Reading and marking are
  // therefore two separate steps and not one transaction, and other work on the database can fall
  // between them.
  c_.setConsideredForFilePaths(paths, profile, backupType);
}

// Returns one file for a checksum even when several share it, and marks only the returned files as
// considered; the others with the same checksum are not passed on for marking. If the read fails,
// nothing is marked.
std::map<std::string, FileRecord> DataBaseControllerChecksums::fetchSingleFileWithChecksumsInfo(
    const std::vector<std::string>& checksums, const std::string& profile, const std::string& backupType) {
  std::map<std::string, FileRecord> out;
  if (!c_.readMainDatabase([&](DatabaseHandle& h) {
        BackupDatabase db(h);
        out = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
                  .oneFilePerChecksum(checksums);
      }))
    return out;
  std::vector<std::string> paths;
  for (const auto& [checksum, file] : out) paths.push_back(file.filePath);
  markConsideredAfterFetch(paths, profile, backupType);
  return out;
}

// The two empty outcomes differ: a read that found no files returns the checksum as a key with an
// empty list, while a failed read returns a map without keys.
std::map<std::string, std::vector<FileRecord>> DataBaseControllerChecksums::fetchAllFilesForChecksum(
    const std::string& checksum, const std::string& profile, const std::string& backupType) {
  std::map<std::string, std::vector<FileRecord>> out;
  if (!c_.readMainDatabase([&](DatabaseHandle& h) {
        BackupDatabase db(h);
        // The index operator creates the key whether or not files are found, which is why the
        // failure path returns a fresh map instead of out.
        out[checksum] =
            ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).filesOfChecksum(checksum);
      }))
    return {};
  if (!out[checksum].empty()) markConsideredAfterFetch(pathsOf(out[checksum]), profile, backupType);
  return out;
}

std::vector<FileRecord> DataBaseControllerChecksums::fetchAllFilesForMultipleChecksums(
    const std::vector<std::string>& checksums, const std::string& profile, const std::string& backupType) {
  std::vector<FileRecord> out;
  c_.readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    out = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).filesOfChecksums(checksums);
  });
  // A failed read also leaves the list empty, so this one test covers both failure and no match,
  // and the result of the read needs no check of its own.
  if (!out.empty()) markConsideredAfterFetch(pathsOf(out), profile, backupType);
  return out;
}

// Unlike fetchAllFilesForMultipleChecksums, this tests the read itself: a failed read returns
// before marking, whereas a read that finds nothing still passes an empty list on to be marked.
std::vector<FileRecord> DataBaseControllerChecksums::fetchZeroKBFilesForProfileName(const std::string& profile,
                                                                                    const std::string& backupType) {
  std::vector<FileRecord> out;
  if (!c_.readMainDatabase([&](DatabaseHandle& h) {
        BackupDatabase db(h);
        out = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).zeroByteFiles();
      }))
    return out;
  markConsideredAfterFetch(pathsOf(out), profile, backupType);
  return out;
}

// An empty string can mean an unknown file, a file without a checksum or a failed read; the caller
// cannot tell them apart.
std::string DataBaseControllerChecksums::fetchCheckSumForFileName(const std::string& filePath,
                                                                  const std::string& profile,
                                                                  const std::string& backupType) {
  std::string checksum;
  c_.readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    checksum = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
                   .checksumOfFile(filePath)
                   .value_or("");
  });
  // The mark goes to the checksum and not to the file's path, unlike in the fetches above. An
  // empty checksum is skipped, since there would be nothing meaningful to mark.
  if (!checksum.empty()) setConsideredForChecksums({checksum}, profile, backupType, true);
  return checksum;
}

// --- considered marks and the checksum table ---------------------------------------------------------------

bool DataBaseControllerChecksums::updateConsideredInMvfileBasedOnBackupStatusForProfile(const std::string& profile,
                                                                                        const std::string&) {
  // The whole pass runs in one transaction, so other connections see either none or all of its
  // marks. true says that the transaction went through, not that a row changed.
  return c_.polled(*c_.backgroundQueue_, [this, profile]() -> std::optional<bool> {
    auto q = c_.databaseq();
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).considerFromBackupStatus();
        }))
      return std::nullopt;
    return true;
  });
}

bool DataBaseControllerChecksums::insertChecksumInmvchecksumForProfileName(const std::string& profile,
                                                                           const std::string&) {
  // The list is read first, outside the write, so the later transaction covers only the filling of
  // the table.
  std::vector<std::string> checksums;
  c_.readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    checksums = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).checksumsToBackUp();
  });
  // Saves queueing a transaction that would have nothing to write.
  if (checksums.empty()) return true;
  c_.polled(*c_.backgroundQueue_, [this, profile, checksums]() -> std::optional<bool> {
    auto q = c_.databaseq();
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).fillChecksumTable(checksums);
        }))
      return std::nullopt;
    return true;
  });
  // The result of polled is not looked at, so true comes back even if the table could not be
  // filled.
  return true;
}

// The offset is ignored: a page is asked for by size alone, and its checksums are then marked as
// considered. That mark is the only progress a call leaves behind, so a call is not a plain read,
// and repeating it is not the same as reading the same page twice.
std::vector<std::string> DataBaseControllerChecksums::fetchCheckSumWithOffSet(std::uint64_t, const std::string& profile,
                                                                              const std::string& backupType) {
  std::vector<std::string> out;
  c_.readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    out = ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
              .checksumTablePage(kChecksumTablePage);
  });
  // An empty page, which is also what a failed read gives, leaves the marks untouched.
  if (!out.empty()) setConsideredForChecksums(out, profile, backupType, true);
  return out;
}

// Queues the mark and returns without waiting, so a read straight afterwards may still see the old
// value and no failure reaches the caller. The arguments are captured by value because the work
// can run after the caller's strings are gone.
void DataBaseControllerChecksums::setConsideredInMvchecksumAsValue(bool value, const std::string& filePath,
                                                                   const std::string& profile, const std::string&) {
  if (filePath.empty()) return;
  c_.queuedWithoutWait(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, value, filePath, profile] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      ChecksumRecordWriter writer(db, c_.writerContext(profile, c_.shouldStopDBOperation_));
      // Looked up inside the same transaction as the mark, so the checksum cannot change between
      // the two steps.
      auto checksum = writer.checksumOfFile(filePath);
      // A file that is unknown or has no checksum yet ends the callback without a mark.
      if (!checksum || checksum->empty()) return;
      writer.markChecksums({*checksum}, value);
      if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
        dedupTrace("updateConsideredIn mvchecksum  error " + h.lastErrorMessage() + " ");
    });
  });
}

// Goes through polled but drops its answer, so callers are not told if the table was left as it
// was.
void DataBaseControllerChecksums::deleteRecordsFromChecksumForProfile(const std::string& profile, const std::string&) {
  c_.polled(*c_.backgroundQueue_, [this, profile]() -> std::optional<bool> {
    auto q = c_.databaseq();
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).emptyChecksumTable();
        }))
      return std::nullopt;
    return true;
  });
}

// Opens the transaction that updateConsideredForChecksums expects and marks the whole list in it.
// The outcome is dropped, which means the fetches that call this return their data whether or not
// the marks were written.
void DataBaseControllerChecksums::setConsideredForChecksums(const std::vector<std::string>& checksums,
                                                            const std::string& profile, const std::string& backupType,
                                                            bool check) {
  c_.polled(*c_.backgroundQueue_, [this, checksums, profile, backupType, check]() -> std::optional<bool> {
    auto q = c_.databaseq();
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          updateConsideredForChecksums(checksums, profile, h, backupType, check);
        }))
      return std::nullopt;
    return true;
  });
}

// Works on file rows by path, on the caller's handle and without a transaction of its own, so a
// caller that wants all paths marked together has to open one. An empty list is a success without
// touching the database.
bool DataBaseControllerChecksums::updateConsideredOfFilePaths(const std::vector<std::string>& paths,
                                                              const std::string& profile, DatabaseHandle& h,
                                                              const std::string&) {
  if (paths.empty()) return true;
  BackupDatabase db(h);
  return BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).updateConsidered(paths);
}

// The counterpart for checksums: it too relies on the caller's transaction. check is the value to
// store, so the same call can set a mark or clear it.
void DataBaseControllerChecksums::updateConsideredForChecksums(const std::vector<std::string>& checksums,
                                                               const std::string& profile, DatabaseHandle& h,
                                                               const std::string&, bool check) {
  BackupDatabase db(h);
  ChecksumRecordWriter(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).markChecksums(checksums, check);
}

}  // namespace tarsel
