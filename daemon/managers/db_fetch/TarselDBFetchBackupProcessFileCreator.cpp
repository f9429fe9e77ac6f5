/*
 * Turns rows of the backup database into the numbered file lists that backup engines work from,
 * reading while an enumeration may still be adding rows. The upload loop fetches a page after
 * rowOffset_, gathers its records in backupArray_, cuts batches off the front, and each batch is
 * spread over up to four lists and written. The considered totals start as a running sum of pages
 * and are replaced once by the enumerator's or the database's figures when enumeration is over.
 * The delegate must be set before the start, since a missing one counts as a stop. It hears of
 * completion last, after the missing-file details are stored.
 */
#include "daemon/managers/db_fetch/TarselDBFetchBackupProcessFileCreator.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "daemon/database/dedup/DedupBatchAccess.h"
#include "daemon/database/dedup/FileCountAccess.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace {
using State = TarselOperationDataModel;
constexpr const char* kOnline = "Online";
}  // namespace

// clock_ is taken from the sources_ member, as the parameter has already been moved from; sources_
// must therefore stay declared before clock_ in the class.
TarselDBFetchBackupProcessFileCreator::TarselDBFetchBackupProcessFileCreator(Services services, Sources sources)
    : TarselOperationProcessesFilesCreator(services),
      sources_(std::move(sources)),
      clock_(requireClock(sources_.clock, "TarselDBFetchBackupProcessFileCreator")) {
  // Both are dereferenced later without a check, so a creator without them is refused here.
  // sources_.run may be null, and each use of it tests for that.
  if (!sources_.batches || !sources_.counts)
    throw std::invalid_argument(
        "TarselDBFetchBackupProcessFileCreator: made without its backup database (Sources.batches, Sources.counts)");
}

// The stop goes out before the join, so the join does not wait on a thread that was never told to
// end. The join itself is required: destroying a std::thread that is still joinable terminates the
// process.
TarselDBFetchBackupProcessFileCreator::~TarselDBFetchBackupProcessFileCreator() {
  TarselOperationProcessesFilesCreator::stopProcessFileCreation();
  if (linkThread_.joinable()) linkThread_.join();
}

// The pointer is kept twice: fetchDelegate_ for the calls made here and the base class's own
// delegate. Passing null makes both stopped() and shouldExit() true, which ends the fetch loop.
void TarselDBFetchBackupProcessFileCreator::setFetchDelegate(TarselDBFetchCreatorDelegate* delegate) {
  fetchDelegate_ = delegate;
  setDelegate(delegate);
}

void TarselDBFetchBackupProcessFileCreator::stopProcessFileCreation() {
  TarselOperationProcessesFilesCreator::stopProcessFileCreation();
  writeTraceWithString("Stop process file creation for DB fetch backup", false);
}

void TarselDBFetchBackupProcessFileCreator::startProcessFileCreation() {
  writeTraceWithString("Start process file creation for DB Fetch type backup Process", false);
  // The account type picks the flow, while the server type picks the query and the entry format
  // inside the upload loop. The two are independent settings and must not be swapped.
  if (sources_.accountType == 1) fetchRecordsFromDBForDedupAccountAndCreateFileList();
  else fetchRecordsFromDBAndCreateFileList();
}

// ---- state checks ----

bool TarselDBFetchBackupProcessFileCreator::stopped() const {
  return shouldStopProcessFilesCreation() || fetchDelegate_.load() == nullptr;
}

// Asks the delegate whether the whole backup should end, whereas stopped() looks at this creator's
// own stop request. The loop needs both answers.
bool TarselDBFetchBackupProcessFileCreator::shouldExit() const {
  auto* d = fetchDelegate_.load();
  return d == nullptr || d->shouldExitBackup();
}

bool TarselDBFetchBackupProcessFileCreator::isEnumerationInProgress() const {
  // The run's own answer wins whenever it has one, even if it is false. The enumeration object is
  // asked only when the run has no answer, and no object means not in progress.
  if (auto running = sources_.run ? sources_.run->enumerationRunning() : std::nullopt) return *running;
  auto e = sources_.run ? sources_.run->enumeration() : nullptr;
  return e && e->isEnumerationProgress();
}

// Without an enumeration this is false, unlike isEnumerationChecksumComplete, which takes a
// missing one on server type 1 as finished.
bool TarselDBFetchBackupProcessFileCreator::isCheckSumCreationComplete() const {
  auto e = sources_.run ? sources_.run->enumeration() : nullptr;
  return e && e->checksumCreationStatus() == 2;
}

// Decides whether the database can still gain rows. Server type 0 needs only the enumeration to be
// over; type 1 also needs checksum status 2 and no cdp merge under way, since both can still
// change what a page returns.
bool TarselDBFetchBackupProcessFileCreator::isEnumerationChecksumComplete() const {
  if (sources_.serverType == 0) return !isEnumerationInProgress();
  if (sources_.serverType != 1) return false;
  // Tested before the object is fetched: a run that reports itself running is not complete even if
  // it has no enumeration object to show yet.
  if (sources_.run && sources_.run->enumerationRunning().value_or(false)) return false;
  auto e = sources_.run ? sources_.run->enumeration() : nullptr;
  // No enumeration at all: nothing more will reach the database.
  if (!e) return true;
  if (e->isCdpChecksumIsInProgress()) writeTraceWithString("cdp merge into main table is in progress", false);
  return !e->isEnumerationProgress() && e->checksumCreationStatus() == 2 && !e->isCdpChecksumIsInProgress();
}

// Looks at the state every 2 seconds and also ends on a stop, so the caller has to test stopped()
// again afterwards.
void TarselDBFetchBackupProcessFileCreator::waitWhilePaused() {
  auto data = operationData();
  while (data && data->operationCurrentState() == State::kStatePaused && !stopped()) sleep(2.0);
}

void TarselDBFetchBackupProcessFileCreator::sleep(double seconds) {
  clock_.sleepFor(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)));
}

// ---- totals ----

std::optional<CreatorStatistics> TarselDBFetchBackupProcessFileCreator::statisticsForList() const {
  auto data = operationData();
  // Once the totals are final, or list creation is marked complete, a list carries no statistics,
  // so a late list cannot bring back running figures.
  if (totalSizeCalculationUpdated_ || (data && data->engineFileCreationState() == State::kEngineFileCreationComplete))
    return std::nullopt;
  return statistics();
}

void TarselDBFetchBackupProcessFileCreator::takeTotalsFromEnumerator() {
  auto totals = sources_.run ? sources_.run->enumerationTotals() : std::nullopt;
  // With no totals from the run, the database's counts take their place.
  if (!totals) {
    takeTotalsFromDatabase();
    return;
  }
  // addConsidered adds to what is there, so the running sum is cleared first. With 300 files
  // counted from pages and 1000 reported by the enumerator, the result is 1000 and not 1300.
  resetConsidered();
  addConsidered(totals->totalFilesConsidered, totals->totalFileSizeConsidered);
  if (auto* d = fetchDelegate_.load()) d->updateFileCountAndShowPercentage(statistics());
  writeTraceWithString("================Enumeration Completed Files Count " +
                           std::to_string(totals->totalFilesConsidered) +
                           " Size :" + std::to_string(totals->totalFileSizeConsidered) + " ================",
                       false);
}

void TarselDBFetchBackupProcessFileCreator::listRecordsInHand() {
  if (backupArray_.empty()) return;
  if (backupArray_.size() >= kPageSize) {
    startBackupForThresholdArray();
    return;
  }
  listRestOfRecords();
}

void TarselDBFetchBackupProcessFileCreator::listRestOfRecords() {
  if (backupArray_.empty()) return;
  std::vector<MasterRecord> rest;
  // The swap empties backupArray_ before the split starts, so the same records cannot be listed a
  // second time.
  rest.swap(backupArray_);
  splitFileListWithFilesArray(rest);
}

// Adds a page to the running totals until the database is complete, then takes the database's
// totals once and sets the flag. After that, pages are not added, as the final totals already
// include them.
void TarselDBFetchBackupProcessFileCreator::countPage(std::uint64_t files, std::uint64_t bytes,
                                                      bool& totalsFromDatabase) {
  if (totalsFromDatabase) return;
  if (isEnumerationChecksumComplete()) {
    takeTotalsFromDatabase();
    totalsFromDatabase = true;
  } else if (!totalSizeCalculationUpdated_) {
    addConsidered(files, bytes);
  }
}

void TarselDBFetchBackupProcessFileCreator::takeTotalsFromDatabase() {
  auto& counts = *sources_.counts;
  std::optional<FileCountAndSize> all =
      startType_ == 2 ? counts.getFileCountAndFileSizeForProfileCDPDedup(profileName(), kOnline)
                      : counts.getFileCountAndFileSizeForProfile(profileName(), kOnline);
  // A failed count leaves the earlier totals untouched.
  if (!all) return;
  std::uint64_t bytes = static_cast<std::uint64_t>(all->fileSize);
  // The file count stays that of all files, but the size becomes that of the files not in sync.
  // For 1000 files of 10 GB with 2 GB pending, the totals are 1000 files and 2 GB. If the pending
  // query gives nothing, the full size stays.
  if (sources_.serverType == 1 && nonSyncFileCount_ != 0) {
    if (auto pending = counts.getNonSyncCountAndFileSizeForProfile(profileName(), kOnline))
      bytes = static_cast<std::uint64_t>(pending->fileSize);
  }
  resetConsidered();
  addConsidered(static_cast<std::uint64_t>(all->fileCount), bytes);
  if (auto* d = fetchDelegate_.load()) d->updateFileCountAndShowPercentage(statistics());
}

void TarselDBFetchBackupProcessFileCreator::finishTotals() {
  writeTraceWithString("File list creation is complete at this part", false);
}

// ---- upload pipeline (accounts not of type 1) ----

void TarselDBFetchBackupProcessFileCreator::fetchRecordsFromDBAndCreateFileList() {
  auto& db = *sources_.batches;
  auto& counts = *sources_.counts;
  totalFilesFetchFromDB_ = 0;
  // Fixed at the start: only a backup that began before the database was complete takes its totals
  // from the enumerator.
  isBackupInitiatedWhenEnumInProgress_ = !isEnumerationChecksumComplete();
  bool countsFinal = false;
  bool endSeen = false;
  while (!shouldExit() && !stopped()) {
    // Runs once, on the first pass that finds the enumeration over. Setting countsFinal keeps
    // countPage from adding later pages on top.
    if (isBackupInitiatedWhenEnumInProgress_ && !isEnumerationInProgress() && !totalSizeCalculationUpdated_) {
      totalSizeCalculationUpdated_ = true;
      takeTotalsFromEnumerator();
      countsFinal = true;
    }
    waitWhilePaused();
    if (stopped()) break;
    std::vector<MasterRecord> pending;
    std::vector<MasterRecord> inSync;
    std::optional<std::uint64_t> lastRow;
    std::uint64_t pageBytes = 0;
    if (sources_.serverType == 0) {
      EnumeratedFilesPage page = db.fetchEnumeratedFilesFromDBwithOffSet(rowOffset_, profileName(), kOnline);
      for (auto& f : page.allFiles) {
        MasterRecord r;
        r.filePath = std::move(f.filePath);
        r.fileSize = f.fileSize;
        // Storage rows bring only a path and a size. Status 1 marks them as still to back up,
        // since 0 means in sync.
        r.backupStatus = 1;
        pending.push_back(std::move(r));
      }
      lastRow = page.rowId;
      pageBytes = page.totalFileSize.value_or(0);
    } else if (sources_.serverType == 1) {
      MasterBatch page = db.fetchRecordsFromMasterDB(rowOffset_, profileName(), kOnline, detailedType_, startType_,
                                                     nonSyncFileCount_ != 0);
      // This flow does not link, so every copy of duplicate content is uploaded along with the
      // unique records and those without a usable checksum.
      for (auto& [sum, r] : page.uniqueRecords) pending.push_back(r);
      for (auto& [sum, list] : page.duplicateRecords) pending.insert(pending.end(), list.begin(), list.end());
      pending.insert(pending.end(), page.recordsWithNAChecksum.begin(), page.recordsWithNAChecksum.end());
      inSync = std::move(page.syncRecords);
      // The row id is taken only from a page that counted files, so an empty page cannot move the
      // offset.
      if (page.totalFileCount > 0) lastRow = page.rowId;
      pageBytes = page.totalFileSize.value_or(0);
    }
    const std::uint64_t n = pending.size() + inSync.size();
    if (nonSyncFileCount_ == 0 && !inSync.empty()) {
      // countPage has not run for this page yet, so its files and bytes are added by hand for the
      // display. With 500 counted and a page of 300, the delegate is given 800.
      if (auto* d = fetchDelegate_.load())
        d->showProgressUIForRecords(inSync, {totalFilesConsidered() + n, totalFileSizeConsidered() + pageBytes});
    }
    totalFilesFetchFromDB_ += n;
    if (n > 0 && lastRow) {
      rowOffset_ = *lastRow;
      countPage(n, pageBytes, countsFinal);
      backupArray_.insert(backupArray_.end(), pending.begin(), pending.end());
      while (backupArray_.size() >= kPageSize) {
        if (shouldExit()) return;
        startBackupForThresholdArray();
      }
      sleep(2.0);
    } else {
      // An empty read sends out what is in hand, so engines need not wait for a full page while
      // the enumeration is slow.
      listRecordsInHand();
      if (isEnumerationChecksumComplete()) {
        // Ending takes two empty reads with the database complete. Rows may have been stored
        // between the first read and the completeness check, and the second read picks them up.
        if (endSeen) break;
        endSeen = true;
      }
      sleep(1.0);
    }
  }
  if (shouldExit() || stopped()) return;  // records in hand are dropped
  // Still unset when no page arrived after the database was complete, for example when there were
  // no rows at all.
  if (!countsFinal) takeTotalsFromDatabase();
  finishTotals();
  auto data = operationData();
  // An operation that already has an error gets neither its last lists nor a completion call from
  // here.
  if (data && data->operationErrorCode() != 0) return;
  listRestOfRecords();
  writeTraceWithString("----------- Fetching files and creating file list completed.Fetch Flow type:" +
                           std::to_string(isBackupInitiatedWhenEnumInProgress_ ? 1 : 0) +
                           " didNonSyncSet:" + std::to_string(nonSyncFileCount_ != 0 ? 1 : 0) + " -----------",
                       false);
  considered0_ = counts.getEmptyChecksumTotalFileCountForProfile(profileName(), kOnline);
  considered1_ = counts.getChecksumTotalFileCountForProfile(profileName(), kOnline);
  fetchSyncStatusForMissingFiles();
  // Comes last so that the counts and missing-file details are in place when the delegate reacts.
  // The stop is tested again because writing the last lists takes time.
  if (auto* d = fetchDelegate_.load(); d && !stopped()) d->didCompleteFileListCreationWithDetails({});
}

void TarselDBFetchBackupProcessFileCreator::fetchSyncStatusForMissingFiles() {
  const std::vector<std::string> missing = missingFileBackupsetContent();
  if (missing.empty() || !sources_.batches) return;
  const auto rows = sources_.batches->getSyncStatusForMissingFilePaths(missing, profileName(), kOnline);
  Value details = Value::makeArray();
  std::string listed = "(";
  for (const MissingPathStatus& r : rows) {
    details.push(Value::makeDictionary(
        {{"FILE_PATH", Value(r.filePath)}, {"BACKUP_STATUS", Value(static_cast<std::int64_t>(r.backupStatus))}}));
    listed += "\n    \"" + r.filePath + "\",";
  }
  // Each row adds a trailing comma and the last one is dropped. With no rows, the opening bracket
  // is the last character and must stay.
  if (!rows.empty()) listed.pop_back();
  writeTraceWithString("Fetching sync status of missing files " + listed + "\n)", false);
  // The details are built without the lock, which is held only for the hand-over, so a reader gets
  // either the old set or the complete new one.
  MutexLock lock(missingSyncMu_);
  missingSyncDetails_ = std::move(details);
}

Value TarselDBFetchBackupProcessFileCreator::missingSyncFileBackupsetContentDetails() const {
  MutexLock lock(missingSyncMu_);
  return missingSyncDetails_;
}

void TarselDBFetchBackupProcessFileCreator::startBackupForThresholdArray() {
  // Takes from the front, which keeps the database's order. With three records more than
  // kPageSize, one full page goes out and three stay for the next call.
  const std::size_t take = std::min(kPageSize, backupArray_.size());
  std::vector<MasterRecord> batch(backupArray_.begin(), backupArray_.begin() + static_cast<std::ptrdiff_t>(take));
  backupArray_.erase(backupArray_.begin(), backupArray_.begin() + static_cast<std::ptrdiff_t>(take));
  splitFileListWithFilesArray(batch);
}

bool TarselDBFetchBackupProcessFileCreator::writeList(const std::vector<std::string>& entries) {
  const bool ok = writeFileForEngineWithFileList(entries, nextProcessFilesCreatedCount(), "File");
  // Only a full list that was written is followed by the pause. splitFileListWithFilesArray calls
  // this with its lock held, so another split waits through the pause too.
  if (ok && entries.size() >= kListSize) sleep(3.0);
  return ok;
}

void TarselDBFetchBackupProcessFileCreator::splitFileListWithFilesArray(const std::vector<MasterRecord>& records) {
  // Held for the whole split, so the lists and marks of two batches cannot mix.
  MutexLock whole(mLockBackupFileWrite_);
  std::array<std::vector<std::string>, 4> lists;
  std::array<std::uint64_t, 4> sizes{};
  std::array<bool, 4> open{true, true, true, true};
  std::vector<std::string> seekIds;
  const bool linkFlow = sources_.accountType == 1;
  bool stoppedHere = false;
  for (const MasterRecord& r : records) {
    if (shouldStopProcessFilesCreation()) {
      stoppedHere = true;
      break;
    }
    std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(r.fileSize, 0));
    // A size of zero or less is looked up on disk. A stored -1 for a file that now has 4096 bytes
    // counts as 4096; if the lookup fails it counts as 0 and the file is still considered.
    if (r.fileSize <= 0) {
      struct stat st {};
      if (::stat(r.filePath.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    }
    // Collected before the checks below, so an in-sync record is marked as well although it goes
    // into no list.
    if (linkFlow && !r.fullPathSeekId.empty()) seekIds.push_back(r.fullPathSeekId);
    const bool newline = r.filePath.find('\n') != std::string::npos;
    std::string entry;
    if (sources_.serverType != 0) {
      // Status 0 is already on the server: it is reported to the delegate and gets no entry.
      if (r.backupStatus == 0) {
        if (auto* d = fetchDelegate_.load()) d->updateSyncFilesCount(r);
        continue;
      }
      if (r.checksum.empty()) continue;
      entry = dedup_lines::uploadLine(r);
    } else {
      if (newline) {
        writeTraceWithString("==== Adding newline files in plist for Online backup =====", false);
        continue;
      }
      entry = r.filePath;
    }
    const int i = dedup_lines::chooseList(sizes, open);
    // A negative index means no list can take the record, which is then traced and left out.
    if (i < 0) {
      writeTraceWithString("SHOULD NOT HAPPEN EVER shouldConsiderSet1 " + std::to_string(open[0]) +
                               " shouldConsiderSet2 " + std::to_string(open[1]) + " shouldConsiderSet3 " +
                               std::to_string(open[2]) + " shouldConsiderSet4 " + std::to_string(open[3]) +
                               " | filesList1TotalSize " + std::to_string(sizes[0]) + " filesList2TotalSize " +
                               std::to_string(sizes[1]) + " filesList3TotalSize " + std::to_string(sizes[2]) +
                               " filesList4TotalSize " + std::to_string(sizes[3]),
                           false);
      continue;
    }
    lists[static_cast<std::size_t>(i)].push_back(std::move(entry));
    sizes[static_cast<std::size_t>(i)] += size;
    isFileListCreatedForbackup_ = true;
    // A full list is written at once and closed for the rest of this call. Its size goes back to
    // 0, so only the open flag tells it apart from an untouched list.
    for (std::size_t k = 0; k < 4; ++k) {
      if (lists[k].size() < kListSize) continue;
      writeList(lists[k]);
      lists[k].clear();
      sizes[k] = 0;
      open[k] = false;
    }
  }
  // After a stop the partly filled lists are not written, while full ones written earlier stay.
  if (!stoppedHere) {
    for (auto& list : lists)
      if (!list.empty()) writeList(list);
  }
  // Only records that went into a written list (or were in sync) are marked:
  // a stopped split leaves the rest unmarked, so a later run lists them again.
  if (linkFlow && !seekIds.empty() && !stoppedHere) {
    sleep(0.01);
    // The marks follow the writing, so a record is not marked ahead of its list. A failed update
    // is only traced.
    if (!sources_.batches->updateLinkConsideredForSeekIds(seekIds, -1))
      writeTraceWithString("LINK-FLOW:LINK_CONSIDERED -1 not stored for " + std::to_string(seekIds.size()) +
                               " records",
                           true);
    sleep(0.01);
  }
}

}  // namespace tarsel
