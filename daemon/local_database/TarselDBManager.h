#pragma once
// TarselDBManager: follows the online backups of one account and records, in
// the background, which files reached the server:
//  - de-duplicating and storage-service accounts: the backed-up paths get
//    their backup status in the backup database, in batches of 2000 (and, for
//    a continuous backup of a storage-service account, go into the production
//    clean-up table);
//  - rsync-protocol accounts (server type 3): the backed-up and deleted paths
//    become pending records of the account's plain local database (one pending
//    database per batch), and deletions recompute the used quota.
// At set-up it writes the account's local-database detail plist.
//
// One manager per account for the life of the daemon (the user registry keeps
// it). Its updater thread ticks every 3.0 s of the Clock; every batch runs on
// that thread, one at a time. A batch whose pending database cannot be opened
// is traced and waits for the next tick.
//
// Threads: addBackedUpFile / addFileToDelete from the engine threads; the
// set-up and the end-of-backup calls from the operation's thread.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/local_database/ldb/LDBQuota.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/local_database/UpdaterThread.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/RegistryObject.h"

namespace tarsel {

class TarselDBManager final : public RegistryObject, public TarselDBManaging {
 public:
  static constexpr int kBatch = 2000;
  static constexpr auto kTick = std::chrono::milliseconds(3000);

  using Account = DBAccount;

  TarselDBManager(std::shared_ptr<LDBSharedState> state, bool isDedupServer);
  ~TarselDBManager() override;

  // Set-up from the operation's account record (dbAccountOf).
  void setUp(const Account& account) override;

  void setMDBOperationDone(bool done) override { mDBOperationDone_ = done; }
  bool mDBOperationDone() const { return mDBOperationDone_.load(); }
  void setIsCDP(bool cdp) override { isCDP_ = cdp; }
  void setIsOperationFinished(bool finished) override { isOperationFinished_ = finished; }
  bool isDedupServer() const { return isDedupServer_.load(); }
  void setIsDedupServer(bool dedup) { isDedupServer_ = dedup; }

  void addBackedUpFile(const std::string& path) override;
  void addFileToDelete(const std::string& path);

  void startDBOperation();
  void stopDBOperation() override { stopDBOperation_ = true; }
  void stopDBOperationImmediately();
  // De-duplicating and storage-service accounts.
  void updateDBinBackground() override;
  void updateDataIntoMainDB() override;
  // Rsync-protocol accounts: one pending database per call.
  void threadToUpDateBackupFiles(const std::vector<std::string>& paths);
  void threadToUpDateDeleteFiles(const std::vector<std::string>& paths);
  // One tick of the updater (public for the end-of-backup path and tests).
  void updaterTimer();

  std::string ldbWindowsPathWithString(const std::optional<std::string>& path, bool forBackup) const;
  std::string pathToUpdate() const;

 private:
  Account account() const;
  std::unique_ptr<class TSDatabaseWrapper> openTempDB();

  std::shared_ptr<LDBSharedState> state_;
  LDBQuota quota_;
  std::atomic<bool> isDedupServer_;
  std::atomic<bool> mDBOperationDone_{false};
  std::atomic<bool> isCDP_{false};
  std::atomic<bool> isOperationFinished_{false};
  std::atomic<bool> stopDBOperation_{false};
  std::atomic<bool> stopDBOperationImmidietly_{false};

  mutable Mutex accountMu_;
  Account account_ TARSEL_GUARDED_BY(accountMu_);
  std::string pathToUpdate_ TARSEL_GUARDED_BY(accountMu_);

  Mutex mBLock_;
  std::set<std::string> mFilesToBackup_ TARSEL_GUARDED_BY(mBLock_);
  Mutex mDLock_;
  std::set<std::string> mFilesToDelete_ TARSEL_GUARDED_BY(mDLock_);
  Mutex backupFilesLock_;
  std::vector<std::string> backupFileArray_ TARSEL_GUARDED_BY(backupFilesLock_);

  UpdaterSlot mDBThread_;
};

}  // namespace tarsel
