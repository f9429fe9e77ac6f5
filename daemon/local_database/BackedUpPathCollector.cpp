/*
 * Paths enter a set that drops repeats, move from there to a batch list, and leave it in one
 * database update. Reaching the threshold starts that update on a background thread, with an
 * atomic flag admitting one at a time. The direct flush writes only the batch list, so paths still
 * in the set must first be moved by updateDBinBackground.
 */
#include "daemon/local_database/BackedUpPathCollector.h"

#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

BackedUpPathCollector::~BackedUpPathCollector() { waitForBatch(); }

void BackedUpPathCollector::waitForBatch() {
  std::thread done;
  {
    MutexLock lock(threadMu_);
    // Moved out under the lock and joined outside it, so the lock is not held for the length of a
    // write and a second caller finds nothing to join.
    done = std::move(batchThread_);
  }
  if (done.joinable()) done.join();
}

void BackedUpPathCollector::moveLocked() {
  backupFileArrays_.insert(backupFileArrays_.end(), mFilesToBackups_.begin(), mFilesToBackups_.end());
  mFilesToBackups_.clear();
}

void BackedUpPathCollector::addBackedUpFile(const std::string& path) {
  if (path.empty() || path.rfind("/private/", 0) == 0) return;
  bool reached = false;
  {
    MutexLock lock(mu_);
    mFilesToBackups_.insert(path);
    reached = mFilesToBackups_.size() >= kBatch;
  }
  if (reached) updateDBinBackground();
}

void BackedUpPathCollector::updateDBinBackground() {
  bool full = false;
  {
    MutexLock lock(mu_);
    moveLocked();
    full = backupFileArrays_.size() >= kBatch;
  }
  if (!full || batchRunning_.exchange(true)) return;  // a running write takes these too, or the next one
  std::thread old;
  {
    MutexLock lock(threadMu_);
    // Assigning over a joinable std::thread ends the process, so the previous one is taken out
    // first. It has already cleared batchRunning_, so the join below is short.
    old = std::move(batchThread_);
    batchThread_ = std::thread([this] {
      const bool cdp = s_.isContinuousBackupRunning();
      updateDataIntoMainDBIsCDP(cdp);
      batchRunning_ = false;
    });
  }
  if (old.joinable()) old.join();
}

void BackedUpPathCollector::updateDataIntoMainDBIsCDP(bool isCDP) {
  const std::string user = s_.daemonAccount();
  const std::string profile = s_.operationProfile();
  auto status = s_.fileStatusOf(user, profile);
  auto cleanup = s_.cleanupAccessOf(user, profile);
  std::vector<std::string> batch;
  {
    MutexLock lock(mu_);
    // The swap empties the shared list at once, so paths can be added while the database is
    // written.
    batch.swap(backupFileArrays_);
  }
  if (status && cleanup) {
    (void)status->updateStatusinDBForFilePaths(batch, profile, "Online", false);
    if (isCDP) (void)cleanup->insertRecordsToProductionCleanupTableWithFilePathDetails(batch, profile, "Online");
  } else if (!batch.empty()) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "backed-up paths not marked: no backup database for " + user + " " + profile, true);
  }
  isOperationFinisheds_ = false;
}

}  // namespace tarsel
