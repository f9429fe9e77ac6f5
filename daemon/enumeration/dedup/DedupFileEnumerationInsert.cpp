// DedupFileEnumeration: moving the files a walk found into the backup
// database, a batch at a time. Accounts of types 0 and 3 get plain file
// records on the insertion queue; de-duplicating accounts hand each batch to
// the checksum runs, except the files that the cache database knows with the
// same name, folder, size and date, which are taken from it directly.

#include <algorithm>

#include "daemon/database/backup/ChecksumAccess.h"
#include "daemon/database/dedup/FileTableAccess.h"
#include "daemon/enumeration/dedup/ChecksumOutput.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

namespace {

constexpr std::size_t kBatch = 4000;
constexpr std::size_t kWaitingInserts = 3;

template <typename Files>
std::vector<std::string> pathsOf(Files files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (auto& f : files) out.push_back(std::move(f.path));
  return out;
}

}  // namespace

bool DedupFileEnumeration::stopWhenDedupStatusRefuses() {
  if (checkDedupStatusFromPlist()) return false;
  stopEnumeration();
  sendClient(Value::makeDictionary(
      {{"type", Value("refreshView")}, {"data", Value::makeDictionary({{"UserName", Value(userName())}})}}));
  return true;
}

void DedupFileEnumeration::InsertFilesInDataBase() {
  if (stopWhenDedupStatusRefuses()) return;
  std::vector<FoundFile> batch;
  {
    MutexLock lock(selectedMu_);
    batch.swap(mSelectedFiles_);
  }
  const std::int32_t type = accountType();
  if (type == kUserTypeDedupBySettings || type == kUserTypeDedupByLogin)
    insertDedupBatch(std::move(batch));
  else
    insertPlainRecords(std::move(batch));
}

void DedupFileEnumeration::insertPlainRecords(std::vector<FoundFile> batch) {
  const Identity id = identity();
  const bool moved = isCDPEnumerationRunning_;
  std::vector<EnumeratedRecord> records;
  records.reserve(batch.size());
  LocalDateTexts dates;
  for (auto& file : batch) {
    if (stopEnum_) break;
    if (file.path.empty()) continue;
    EnumeratedRecord r;
    r.filePath = std::move(file.path);
    // The walk read each file's attributes once; they are not read again.
    r.fileSize = file.size;
    r.lmd = dates.of(file.modified);
    r.isExcluded = 0;
    if (!moved) {
      fileSizeUpdation_ += r.fileSize;
      fileCountUpdation_ += 1;
    }
    records.push_back(std::move(r));
  }
  if (!stopEnum_) {
    std::stable_sort(records.begin(), records.end(),
                     [](const EnumeratedRecord& a, const EnumeratedRecord& b) { return a.fileSize > b.fileSize; });
    std::shared_ptr<OperationQueue> inserts;
    {
      MutexLock lock(mu_);
      inserts = dbInsertQueue_;
    }
    if (inserts) {
      if (inserts->operationCount() >= kWaitingInserts)
        waitUntil([&] { return inserts->operationCount() == 0; }, std::chrono::seconds(2));
      // The insertion holds what it needs; only its completion, which the
      // queue's owner outlives, wakes the waits of this object.
      auto op = Operation::make(
          [db = fileTable(), records = std::move(records), id, clock = clock_](Operation&) {
            clock->sleepFor(std::chrono::milliseconds(1));
            if (db && db->addFilestoDBWithFilePathDetails(records, id.profile, id.backupType)) return;
            MVBackupProgressLogger::progressLogger().logDedupTrace(
                id.backupType + "Backup Failed to insert in DB for user: " + id.user + " in profile: " + id.profile,
                true);
          },
          "insert");
      op->setCompletionBlock([this] { notifyWaiters(); });
      inserts->addOperation(op);
    }
  }
  if (onlineBackupRuns() && walkerMade_ && fileListFetcher_->sleepForFolderEnum() != 0.01) resetWalkerPauses();
}

void DedupFileEnumeration::insertDedupBatch(std::vector<FoundFile> batch) {
  if (!isCDPEnumerationRunning_ && !isCdpChecksumIsInProgress())
    updateUI(fileCountUpdationForDedup_, mTotalBytes_);
  if (!isCacheDBFlow_) {
    mChecksumConsideredFileCount_ += static_cast<std::int64_t>(batch.size());
    startCheckSumCalculationForDedupUser(pathsOf(std::move(batch)));
    return;
  }
  // The cache comparison runs on its own queue beside the walk, one batch at
  // a time in the walk's order; the walk waits only while a few batches are
  // waiting for it. The end of the walk waits for the queue.
  if (cacheComparisonQueue_->operationCount() >= kWaitingInserts) waitForCacheComparisons();
  if (stopEnum_) return;
  auto op = Operation::make(
      [this, batch = std::move(batch)](Operation& self) mutable {
        if (self.isCancelled() || stopEnum_) return;
        compareWithCache(std::move(batch));
      },
      "cache comparison");
  op->setCompletionBlock([this] { notifyWaiters(); });
  cacheComparisonQueue_->addOperation(op);
}

void DedupFileEnumeration::waitForCacheComparisons() {
  waitUntil([this] { return stopEnum_ || cacheComparisonQueue_->operationCount() == 0; }, std::chrono::seconds(2));
}

void DedupFileEnumeration::compareWithCache(std::vector<FoundFile> batch) {
  const Identity id = identity();
  // The walk's own size and date of each file: the comparison reads nothing again.
  std::vector<SameFileCandidate> candidates;
  candidates.reserve(batch.size());
  LocalDateTexts dates;
  for (const auto& file : batch) candidates.push_back({file.path, file.size, dates.of(file.modified)});
  auto db = checksums();
  std::optional<SameFileSearchResult> answer;
  if (db) answer = db->searchIfFileWithSameLMDAndSizeExists(std::move(candidates), id.profile, "Online");
  std::vector<ChecksumRecord> matched;
  std::vector<std::string> list;
  {
    MutexLock lock(mu_);
    if (answer) {
      matched = std::move(answer->matchingRecords);
      arrDedupEnumNewFiles_.insert(arrDedupEnumNewFiles_.end(), answer->notMatchingRecords.begin(),
                                   answer->notMatchingRecords.end());
    } else {
      for (auto& file : batch) arrDedupEnumNewFiles_.push_back(std::move(file.path));
    }
    if (arrDedupEnumNewFiles_.size() >= kBatch) {
      list.assign(arrDedupEnumNewFiles_.begin(), arrDedupEnumNewFiles_.begin() + kBatch);
      arrDedupEnumNewFiles_.erase(arrDedupEnumNewFiles_.begin(), arrDedupEnumNewFiles_.begin() + kBatch);
    }
  }
  if (!list.empty()) {
    startCheckSumCalculationForDedupUser(list);
    mChecksumConsideredFileCount_ += static_cast<std::int64_t>(kBatch);
  }
  if (!matched.empty() && db) {
    const auto count = static_cast<std::int64_t>(matched.size());
    std::shared_ptr<OperationQueue> inserts;
    {
      MutexLock lock(mu_);
      inserts = dbInsertQueue_;
    }
    if (!inserts) {
      db->insertChecksumConsideredAndBackupstatusInMvfile(std::move(matched), id.profile, "Online", false, true);
    } else {
      // The comparison goes on while the database takes these files over
      // from the cache (the insertion queue runs one batch at a time, in
      // order; the end of the walk waits for it). Only a few batches may wait.
      if (inserts->operationCount() >= kWaitingInserts)
        waitUntil([&] { return stopEnum_ || inserts->operationCount() == 0; }, std::chrono::seconds(2));
      auto op = Operation::make(
          [db, records = std::move(matched), profile = id.profile](Operation&) mutable {
            db->insertChecksumConsideredAndBackupstatusInMvfile(std::move(records), profile, "Online", false, true);
          },
          "insert from cache");
      op->setCompletionBlock([this] { notifyWaiters(); });
      inserts->addOperation(op);
    }
    mChecksumSkippedFileCount_ += count;
  }
}

}  // namespace tarsel
