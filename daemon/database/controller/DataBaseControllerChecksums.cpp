// DataBaseController: bulk writes of checksum records, the same-file search,
// the checksum table and the fetches of files by checksum.
#include <memory>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/backup/ChecksumRecordWriter.h"
#include "daemon/database/controller/DataBaseController.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

void dedupTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDedupTrace(line, true); }

bool isBusyLockedOrCannotOpen(int code) { return code == 5 || code == 6 || code == 14; }

constexpr std::size_t kChecksumTablePage = 1000;

using namespace std::chrono_literals;

enum ChecksumWork { kBulkInsert, kFullUpdate, kSeekIdUpdate, kChecksumConsideredUpdate, kWriteBack };

std::vector<std::string> pathsOf(const std::vector<FileRecord>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.filePath);
  return out;
}

}  // namespace

std::string DataBaseController::getBackupsetStringWithBackupType(const std::string&,
                                                                 const std::string& profile) const {
  return dbforms::backupSetName(profile);
}

std::optional<std::string> DataBaseController::fetchDiridForParentFolderName(const std::string& folderPath,
                                                                             DatabaseHandle& h) {
  auto found = BackupDatabase(h).folderDirId(dbforms::folderName(folderPath));
  if (!found) return std::nullopt;
  return std::to_string(*found);
}

void DataBaseController::insertFolderNameInDBWithName(const std::string& folderPath, DatabaseHandle& h) {
  BackupDatabase db(h);
  BackupRecordWriter(db, writerContext(profileName_, shouldStopDBOperation_)).insertFolderWithAncestors(folderPath);
}

// --- bulk writes ------------------------------------------------------------------------------------

bool DataBaseController::pollChecksumWork(const std::vector<ChecksumRecord>& records, const std::string& profile,
                                          int kind) {
  return polled(*backgroundQueue_, [this, records, profile, kind]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter writer(db, writerContext(profile, shouldStopDBOperation_));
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

bool DataBaseController::insertChecksumConsideredAndBackupstatusInMvfile(std::vector<ChecksumRecord> batch,
                                                                         const std::string& profile,
                                                                         const std::string& backupType,
                                                                         bool isCallFromNewLineHandling,
                                                                         bool isFromCacheDB) {
  // The operation may outlive a wait that gave up: it owns the records.
  auto owned = std::make_shared<const std::vector<ChecksumRecord>>(std::move(batch));
  const bool ran = polled(*backgroundQueue_, [=, this]() -> std::optional<bool> {
    const std::vector<ChecksumRecord>& records = *owned;
    if (pendingRotation(profile, backupType)) return true;
    if (isFromCacheDB) services_.clock.sleepFor(50ms);
    if (records.empty()) return true;
    auto q = databaseq();
    if (!q) return std::nullopt;
    const int type = accountType();
    auto pause = [&](std::size_t naCount) -> Clock::Duration {
      if (isFromCacheDB) return 50ms;
      if (services_.accountInfo.isEnumerationRunning(userName_, profile, backupType))
        return (type == 2 || naCount % 500 == 0) ? Clock::Duration(1s) : Clock::Duration(100ms);
      return 50ms;
    };
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_))
              .insertRecords(records, isCallFromNewLineHandling, pause);
        }))
      return std::nullopt;
    return true;
  });
  if (!ran) dedupTrace("Exception while updateChecksumConsideredAndBackupstatusInMvfile cancelled ");
  return ran;
}

bool DataBaseController::updateMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                                      const std::string&) {
  return pollChecksumWork(records, profile, kFullUpdate);
}

bool DataBaseController::updateSeekIDInMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                                              const std::string&) {
  return pollChecksumWork(records, profile, kSeekIdUpdate);
}

bool DataBaseController::updateChecksumConsideredAndBackupstatusInMvfile(const std::vector<ChecksumRecord>& records,
                                                                         const std::string& profile,
                                                                         const std::string&) {
  const bool ran = pollChecksumWork(records, profile, kChecksumConsideredUpdate);
  if (!ran) dedupTrace("Exception while updateChecksumConsideredAndBackupstatusInMvfile cancelled ");
  return ran;
}

bool DataBaseController::updateChecksumForFileDetails(const std::vector<ChecksumRecord>& entries,
                                                      const std::string& profile, const std::string&) {
  pollChecksumWork(entries, profile, kWriteBack);
  return true;
}

std::optional<SameFileSearchResult> DataBaseController::searchIfFileWithSameLMDAndSizeExists(
    std::vector<SameFileCandidate> batch, const std::string& profile, const std::string&) {
  return searchSameFilesOnCache(profile, [&batch](ChecksumRecordWriter& w) { return w.searchSameFiles(batch); });
}

std::optional<SameFileSearchResult> DataBaseController::searchSameFilesOnCache(
    const std::string& profile, const std::function<SameFileSearchResult(ChecksumRecordWriter&)>& search) {
  // A direct read of the cache copy on the caller's thread: the cache has its
  // own connection, so the search neither waits behind the main database's
  // queued writes nor holds them up. The read is one snapshot (a deferred
  // transaction); the pause before it paces the reads as before.
  auto q = databaseq_prev();
  if (!q) return std::nullopt;
  std::optional<SameFileSearchResult> out;
  if (!q->inDeferredTransaction([&](DatabaseHandle& h, bool&) {
        services_.clock.sleepFor(50ms);
        BackupDatabase db(h);
        ChecksumRecordWriter writer(db, writerContext(profile, shouldStopDBOperation_));
        out = search(writer);
      }))
    return std::nullopt;
  return out;
}

ConsideredFilesPage DataBaseController::fetchConsideredFilesFromDBwithOffSet(std::uint64_t rowId,
                                                                             const std::string& profile,
                                                                             const std::string&, bool isNonSync) {
  ConsideredFilesPage page;
  page.rowId = rowId;
  readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    page = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_))
               .consideredFilesPage(rowId, isNonSync, [this] { pace(); });
  });
  return page;
}

bool DataBaseController::updateBackupStatusInMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                                  const std::string& profile,
                                                                  const std::string& backupType) {
  std::vector<std::string> names;
  names.reserve(folderPaths.size());
  for (const auto& p : folderPaths) names.push_back("'" + p + "'");
  std::vector<std::int64_t> dirIds;
  readMainDatabase([&](DatabaseHandle& h) {
    if (auto found = BackupDatabase(h).dirIdsForFolderNames(names)) dirIds = std::move(*found);
  });
  return setBackupStatusForFilePaths(dirIds, profile, backupType);
}

bool DataBaseController::setBackupStatusForFilePaths(const std::vector<std::int64_t>& dirIds,
                                                     const std::string& profile, const std::string&) {
  return polled(*backgroundQueue_, [this, dirIds, profile]() -> std::optional<bool> {
    if (dirIds.empty()) return true;
    auto q = databaseq();
    if (!q) return std::nullopt;
    const bool type1 = accountType() == 1;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase(h).setBackupStatusForDirIds(type1, dbforms::backupSetName(profile), dirIds);
          const int code = h.lastErrorCode();
          if (isBusyLockedOrCannotOpen(code))
            dedupTrace("updateBackupStatusForFilePaths 1 error " + std::to_string(code) + " ");
        }))
      return std::nullopt;
    return true;
  });
}

bool DataBaseController::resetBackupStatusForAllFilesInMvfileForProfile(const std::string& profile,
                                                                        const std::string&) {
  auto result = std::make_shared<bool>(false);
  waitForQueuedWork(*backgroundQueue_, shouldStopDBOperation_, [this, profile, result] {
    auto q = databaseq();
    if (!q) return;
    const bool type1 = accountType() == 1;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *result = BackupDatabase(h).resetBackupStatusForSet(type1, dbforms::backupSetName(profile));
      if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
        dedupTrace("resetConsideredAndBackupStatusInMvfileForProfile 1 error " + h.lastErrorMessage() + " ");
    });
  });
  return *result;
}

bool DataBaseController::insertBackupHashValuesIntoCheckSumTable(const std::vector<std::string>& checksums) {
  bool result = false;
  readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    result = ChecksumRecordWriter(db, writerContext(profileName_, shouldStopDBOperation_)).copyChecksumsToTable(checksums);
  });
  return result;
}

// --- checksum calculation pages ------------------------------------------------------------------------

ChecksumPage DataBaseController::fetchFilesFromDBForCheckSumCalculationWithOffSet(std::uint64_t offset,
                                                                                  const std::string& profile,
                                                                                  const std::string&,
                                                                                  bool backupStatus1) {
  ChecksumPage page;
  readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    page = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_))
               .checksumPage(backupStatus1 ? ChecksumRecordWriter::PageKind::EmptyChecksumToBackUp
                                           : ChecksumRecordWriter::PageKind::EmptyChecksum,
                             offset);
  });
  return page;
}

ChecksumPage DataBaseController::fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(std::uint64_t offset,
                                                                                          const std::string& profile,
                                                                                          const std::string&) {
  ChecksumPage page;
  readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    page = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_))
               .checksumPage(ChecksumRecordWriter::PageKind::ChangedForCdp, offset);
  });
  return page;
}

ComparisonPage DataBaseController::fetchForCacheDBQuery(std::uint64_t offset, const std::string& profile,
                                                        const std::string&, bool) {
  ComparisonPage page;
  readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    page = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).comparisonPage(offset);
  });
  return page;
}

// --- fetches by checksum ----------------------------------------------------------------------------------

void DataBaseController::markConsideredAfterFetch(const std::vector<std::string>& paths, const std::string& profile,
                                                  const std::string& backupType) {
  setConsideredForFilePaths(paths, profile, backupType);
}

std::map<std::string, FileRecord> DataBaseController::fetchSingleFileWithChecksumsInfo(
    const std::vector<std::string>& checksums, const std::string& profile, const std::string& backupType) {
  std::map<std::string, FileRecord> out;
  if (!readMainDatabase([&](DatabaseHandle& h) {
        BackupDatabase db(h);
        out = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).oneFilePerChecksum(checksums);
      }))
    return out;
  std::vector<std::string> paths;
  for (const auto& [checksum, file] : out) paths.push_back(file.filePath);
  markConsideredAfterFetch(paths, profile, backupType);
  return out;
}

std::map<std::string, std::vector<FileRecord>> DataBaseController::fetchAllFilesForChecksum(
    const std::string& checksum, const std::string& profile, const std::string& backupType) {
  std::map<std::string, std::vector<FileRecord>> out;
  if (!readMainDatabase([&](DatabaseHandle& h) {
        BackupDatabase db(h);
        out[checksum] = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).filesOfChecksum(checksum);
      }))
    return {};
  if (!out[checksum].empty()) markConsideredAfterFetch(pathsOf(out[checksum]), profile, backupType);
  return out;
}

std::vector<FileRecord> DataBaseController::fetchAllFilesForMultipleChecksums(const std::vector<std::string>& checksums,
                                                                             const std::string& profile,
                                                                             const std::string& backupType) {
  std::vector<FileRecord> out;
  readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    out = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).filesOfChecksums(checksums);
  });
  if (!out.empty()) markConsideredAfterFetch(pathsOf(out), profile, backupType);
  return out;
}

std::vector<FileRecord> DataBaseController::fetchZeroKBFilesForProfileName(const std::string& profile,
                                                                          const std::string& backupType) {
  std::vector<FileRecord> out;
  if (!readMainDatabase([&](DatabaseHandle& h) {
        BackupDatabase db(h);
        out = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).zeroByteFiles();
      }))
    return out;
  markConsideredAfterFetch(pathsOf(out), profile, backupType);
  return out;
}

std::string DataBaseController::fetchCheckSumForFileName(const std::string& filePath, const std::string& profile,
                                                         const std::string& backupType) {
  std::string checksum;
  readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    checksum =
        ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).checksumOfFile(filePath).value_or("");
  });
  if (!checksum.empty()) setConsideredForChecksums({checksum}, profile, backupType, true);
  return checksum;
}

// --- considered marks and the checksum table ---------------------------------------------------------------

bool DataBaseController::updateConsideredInMvfileBasedOnBackupStatusForProfile(const std::string& profile,
                                                                               const std::string&) {
  return polled(*backgroundQueue_, [this, profile]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).considerFromBackupStatus();
        }))
      return std::nullopt;
    return true;
  });
}

bool DataBaseController::insertChecksumInmvchecksumForProfileName(const std::string& profile, const std::string&) {
  std::vector<std::string> checksums;
  readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    checksums = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).checksumsToBackUp();
  });
  if (checksums.empty()) return true;
  polled(*backgroundQueue_, [this, profile, checksums]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).fillChecksumTable(checksums);
        }))
      return std::nullopt;
    return true;
  });
  return true;
}

std::vector<std::string> DataBaseController::fetchCheckSumWithOffSet(std::uint64_t, const std::string& profile,
                                                                     const std::string& backupType) {
  std::vector<std::string> out;
  readMainDatabase([&](DatabaseHandle& h) {
    BackupDatabase db(h);
    out = ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).checksumTablePage(kChecksumTablePage);
  });
  if (!out.empty()) setConsideredForChecksums(out, profile, backupType, true);
  return out;
}

void DataBaseController::setConsideredInMvchecksumAsValue(bool value, const std::string& filePath,
                                                          const std::string& profile, const std::string&) {
  if (filePath.empty()) return;
  queuedWithoutWait(*backgroundQueue_, shouldStopDBOperation_, [this, value, filePath, profile] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      ChecksumRecordWriter writer(db, writerContext(profile, shouldStopDBOperation_));
      auto checksum = writer.checksumOfFile(filePath);
      if (!checksum || checksum->empty()) return;
      writer.markChecksums({*checksum}, value);
      if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
        dedupTrace("updateConsideredIn mvchecksum  error " + h.lastErrorMessage() + " ");
    });
  });
}

void DataBaseController::deleteRecordsFromChecksumForProfile(const std::string& profile, const std::string&) {
  polled(*backgroundQueue_, [this, profile]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).emptyChecksumTable();
        }))
      return std::nullopt;
    return true;
  });
}

void DataBaseController::setConsideredForChecksums(const std::vector<std::string>& checksums,
                                                   const std::string& profile, const std::string& backupType,
                                                   bool check) {
  polled(*backgroundQueue_, [this, checksums, profile, backupType, check]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q) return std::nullopt;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          updateConsideredForChecksums(checksums, profile, h, backupType, check);
        }))
      return std::nullopt;
    return true;
  });
}

bool DataBaseController::updateConsideredOfFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                     DatabaseHandle& h, const std::string&) {
  if (paths.empty()) return true;
  BackupDatabase db(h);
  return BackupRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).updateConsidered(paths);
}

void DataBaseController::updateConsideredForChecksums(const std::vector<std::string>& checksums,
                                                      const std::string& profile, DatabaseHandle& h,
                                                      const std::string&, bool check) {
  BackupDatabase db(h);
  ChecksumRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).markChecksums(checksums, check);
}

}  // namespace tarsel
