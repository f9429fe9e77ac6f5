/*
 * Collects records of uploaded and linked files under two locks, cuts them into batches of 100 and
 * writes each batch from a task on a serial queue. Each batch asks anew whether the account
 * database is downloaded. If so, it goes there; if not, backup records go to the checksum table
 * and link records are dropped. startServerDBWatcher has to come before the first record, because
 * a completion flag left set by an earlier backup shuts off the checksum table. Atomic counters of
 * unfinished tasks answer whether updates are still running.
 */
#include "daemon/database/server/TSServerDatabaseUpdater.h"

#include "daemon/database/dedup/DedupBatchAccess.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace {

std::vector<PostBackupRecord> checksumRows(const std::vector<ServerFileRecord>& batch) {
  std::vector<PostBackupRecord> rows;
  rows.reserve(batch.size());
  for (const auto& r : batch) rows.push_back(PostBackupRecord{r.filePath, r.version, r.checksum, r.fullPathSeekId});
  return rows;
}

}  // namespace

// The first queue's initializer checks the clock before the other two queues take the same
// pointer. This relies on the header declaring services_ ahead of the queues.
TSServerDatabaseUpdater::TSServerDatabaseUpdater(std::string userName, std::string profileName, Services services)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      services_(std::move(services)),
      backupUpdateQueue_("serverDBBackupUpdates", &requireClock(services_.clock, "TSServerDatabaseUpdater")),
      linkUpdateQueue_("serverDBLinkUpdates", services_.clock),
      masterDBUpdates_("masterDBUpdates", services_.clock) {}

// The queues are declared last, so they are destroyed first, while the counters, services and
// names their tasks use still exist. Keep new members that tasks use above them.
TSServerDatabaseUpdater::~TSServerDatabaseUpdater() = default;

void TSServerDatabaseUpdater::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
}

bool TSServerDatabaseUpdater::accountDBDownloaded() const {
  if (services_.databases) return services_.databases->isAccountDBDownloaded();
  return MVUtility::isAccountDBDownloadedForUser(userName_);
}

// The count rises before the task is queued and falls after it has run, so a waiting task already
// counts as running. The task keeps a reference to the counter, which must therefore outlive the
// queue.
void TSServerDatabaseUpdater::enqueue(DispatchQueue& queue, std::atomic<int>& pending, std::function<void()> task) {
  pending.fetch_add(1);
  queue.async([&pending, task = std::move(task)] {
    task();
    pending.fetch_sub(1);
  });
}

void TSServerDatabaseUpdater::startServerDBWatcher() {
  updateCount_.store(0);
  didComplete_.store(false);
  trace("ServerDBUpdater:Starting for user :" + userName_ + " profile:" + profileName_);
}

void TSServerDatabaseUpdater::addBackupRecords(const ServerFileRecord& record) {
  MutexLock lock(dbUpdateLock_);
  backupRecords_.push_back(record);
  // The 100th record sends the batch, so 250 records make two batches and leave 50 waiting.
  // Queueing under the lock keeps batches in the order they were filled; the called method must
  // not take dbUpdateLock_ itself.
  if (backupRecords_.size() >= kBatchSize) updateBackupRecordsIntoServerDB(std::exchange(backupRecords_, {}));
}

void TSServerDatabaseUpdater::addLinkRecords(const ServerFileRecord& record) {
  MutexLock lock(linkUpdateLock_);
  linkRecords_.push_back(record);
  if (linkRecords_.size() >= kBatchSize) updateLinkRecordsIntoServerDB(std::exchange(linkRecords_, {}));
}

// Sees only records not yet cut into a batch. A batch leaves the list and raises its counter under
// one lock, so asking this first and isBackupUpdatesRunning second does not miss it in between.
bool TSServerDatabaseUpdater::hasPendingBackupRecords() const {
  MutexLock lock(dbUpdateLock_);
  return !backupRecords_.empty();
}

void TSServerDatabaseUpdater::completePedingBackupRecordsUpdates() {
  trace("ServerDBUpdater:completePedingBackupRecordsUpdates Insert/Update records");
  MutexLock lock(dbUpdateLock_);
  if (!backupRecords_.empty()) updateBackupRecordsIntoServerDB(std::exchange(backupRecords_, {}));
}

bool TSServerDatabaseUpdater::isBackupUpdatesRunning() const {
  return backupPending_.load() > 0 || masterPending_.load() > 0;
}

bool TSServerDatabaseUpdater::isDBUpdateRunning() const {
  return backupPending_.load() > 0 || linkPending_.load() > 0 || masterPending_.load() > 0;
}

void TSServerDatabaseUpdater::writeChecksumTable(const std::vector<ServerFileRecord>& batch, bool afterFailure,
                                                 std::int64_t count) {
  auto db = services_.databases ? services_.databases->checksumTable() : nullptr;
  // A missing service or table gives a false result, which is only traced.
  const bool ok = db && db->updateBackupDetailsIntoChekcksumTable(checksumRows(batch));
  if (afterFailure)
    trace("CheckSumUpdater:Server db update failed,Insert/Update records count:" + std::to_string(batch.size()) +
          " result:" + std::to_string(ok) + " updateCount:" + std::to_string(count));
  else
    trace("CheckSumUpdater:Insert/Update records count:" + std::to_string(batch.size()) + " result:" +
          std::to_string(ok));
}

void TSServerDatabaseUpdater::updateBackupRecordsIntoServerDB(std::vector<ServerFileRecord> batch) {
  if (accountDBDownloaded()) {
    enqueue(backupUpdateQueue_, backupPending_, [this, batch = std::move(batch)] {
      if (batch.empty()) return;
      auto account = services_.databases ? services_.databases->accountDatabase() : nullptr;
      const bool ok = account && account->updateDataIntoAccountDB(batch);
      // fetch_add returns the old total, so the size is added again: 200 before and a batch of 100
      // give 300. Failed batches count too, and link batches share the total.
      const std::int64_t count = updateCount_.fetch_add(static_cast<std::int64_t>(batch.size())) +
                                 static_cast<std::int64_t>(batch.size());
      // The fallback runs inside the same task, so backupPending_ stays above zero until the
      // checksum table is written.
      if (!ok && !didComplete_.load()) {
        writeChecksumTable(batch, true, count);
      } else {
        trace("ServerDBUpdater:Backup:Server db update records count:" + std::to_string(batch.size()) +
              " result:" + std::to_string(ok) + " updatecount:" + std::to_string(count));
      }
    });
    return;
  }
  if (didComplete_.load()) return;  // after the backup, nothing to fall back on
  enqueue(masterDBUpdates_, masterPending_, [this, batch = std::move(batch)] {
    if (!batch.empty()) writeChecksumTable(batch, false, 0);
  });
}

void TSServerDatabaseUpdater::updateLinkRecordsIntoServerDB(std::vector<ServerFileRecord> batch) {
  if (!accountDBDownloaded()) return;
  enqueue(linkUpdateQueue_, linkPending_, [this, batch = std::move(batch)] {
    if (batch.empty()) return;
    auto account = services_.databases ? services_.databases->accountDatabase() : nullptr;
    // A failed link batch is only traced; it has no fallback to the checksum table.
    const bool ok = account && account->updateDataIntoAccountDB(batch);
    const std::int64_t count = updateCount_.fetch_add(static_cast<std::int64_t>(batch.size())) +
                               static_cast<std::int64_t>(batch.size());
    trace("ServerDBUpdater:Link:Insert/Update records count:" + std::to_string(batch.size()) +
          " updateCount:" + std::to_string(count) + " result:" + std::to_string(ok));
  });
}

void TSServerDatabaseUpdater::setCompletionStatus() {
  // The flag is set before the flush, so the flushed batches already see it. Waiting records meant
  // for the checksum table need completePedingBackupRecordsUpdates to run before this call.
  didComplete_.store(true);
  {
    MutexLock lock(dbUpdateLock_);
    if (!backupRecords_.empty()) updateBackupRecordsIntoServerDB(std::exchange(backupRecords_, {}));
  }
  MutexLock lock(linkUpdateLock_);
  if (!linkRecords_.empty()) updateLinkRecordsIntoServerDB(std::exchange(linkRecords_, {}));
}

// Both steps share the serial queue of the checksum writes made without an account database, so
// those queued earlier are finished before the table is emptied. The reset runs whether or not the
// clearing succeeded.
void TSServerDatabaseUpdater::updateMasterDBOnBackupCompletion() {
  enqueue(masterDBUpdates_, masterPending_, [this] {
    auto db = services_.databases ? services_.databases->checksumTable() : nullptr;
    const bool ok = db && db->deleteAllHashValuesFromMvChecksumTable();
    trace("MasterDBUpdater:Clear checksum result " + std::to_string(ok));
  });
  enqueue(masterDBUpdates_, masterPending_, [this] {
    auto db = services_.databases ? services_.databases->checksumTable() : nullptr;
    const bool ok = db && db->resetLinkConsideredForNonBackedUpFiles();
    trace("MasterDBUpdater:reset flag status " + std::to_string(ok));
  });
}

}  // namespace tarsel
