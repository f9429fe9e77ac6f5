#pragma once
// TSServerDatabaseUpdater: during a de-duplicating backup, writes every file
// the engine uploaded (backup records) or linked to content already on the
// server (link records) into the account's server database, in batches of
// 100, so that the rest of the backup and the next backups know what the
// server holds without waiting for the next download. While the account
// database is not downloaded, uploaded files go into the backup database's
// checksum table instead; link records are then dropped. At the end of the
// backup the rest is written and the checksum table is emptied.
//
// The user registry keeps one updater per user and profile.
//
// Threads: the add calls come from the threads that handle engine results and
// only append and queue (never wait for a database). Writes run on three
// serial queues: backup records, link records, backup database. Destroying
// the updater lets queued writes run first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/database/server/ServerDatabaseServices.h"
#include "daemon/database/server/ServerDatabaseRecords.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/RegistryDatabaseUpdater.h"

namespace tarsel {

class TSServerDatabaseController;

class TSServerDatabaseUpdater final : public RegistryDatabaseUpdater {
 public:
  static constexpr std::size_t kBatchSize = 100;

  // A missing databases service: no databases, and the account database
  // counts as downloaded as MVUtility::isAccountDBDownloadedForUser says.
  struct Services {
    std::shared_ptr<UpdaterDatabasesService> databases;
    Clock* clock = nullptr;  // required
  };

  TSServerDatabaseUpdater(std::string userName, std::string profileName, Services services);
  ~TSServerDatabaseUpdater() override;

  // A backup starts: clears the completion flag and the count.
  void startServerDBWatcher() override;
  void addBackupRecords(const ServerFileRecord& record);
  void addLinkRecords(const ServerFileRecord& record);
  bool hasPendingBackupRecords() const;
  // Queues the waiting backup records now.
  void completePedingBackupRecordsUpdates() override;
  // True while a backup-record write or a backup-database write is queued or runs.
  bool isBackupUpdatesRunning() const;
  // True while any of the three queues holds work.
  bool isDBUpdateRunning() const;
  // The backup ends: queues what waits; later batches for an account database
  // that is not downloaded are dropped.
  void setCompletionStatus();
  // Then: empties the checksum table and resets the link marks, after every
  // checksum-table write queued before.
  void updateMasterDBOnBackupCompletion();

  void updateBackupRecordsIntoServerDB(std::vector<ServerFileRecord> batch);
  void updateLinkRecordsIntoServerDB(std::vector<ServerFileRecord> batch);

  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }
  std::int64_t updateCount() const { return updateCount_.load(); }

 private:
  bool accountDBDownloaded() const;
  void writeChecksumTable(const std::vector<ServerFileRecord>& batch, bool afterFailure, std::int64_t count);
  void trace(const std::string& line) const;
  void enqueue(DispatchQueue& queue, std::atomic<int>& pending, std::function<void()> task);

  const std::string userName_;
  const std::string profileName_;
  Services services_;
  mutable Mutex dbUpdateLock_;
  std::vector<ServerFileRecord> backupRecords_ TARSEL_GUARDED_BY(dbUpdateLock_);
  mutable Mutex linkUpdateLock_;
  std::vector<ServerFileRecord> linkRecords_ TARSEL_GUARDED_BY(linkUpdateLock_);
  std::atomic<bool> didComplete_{false};
  std::atomic<std::int64_t> updateCount_{0};
  std::atomic<int> backupPending_{0};
  std::atomic<int> linkPending_{0};
  std::atomic<int> masterPending_{0};
  DispatchQueue backupUpdateQueue_;
  DispatchQueue linkUpdateQueue_;
  DispatchQueue masterDBUpdates_;
};

}  // namespace tarsel
