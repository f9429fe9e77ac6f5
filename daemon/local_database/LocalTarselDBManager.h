#pragma once
// LocalTarselDBManager: keeps the file list on a local or Wi-Fi backup drive
// in step with a local backup. It gathers each file the engine reports as
// copied to the drive and writes the gathered files in batches of 1001 into
// the drive's restore database (the keyed copy local restore and search
// read), and the deleted ones through the drive's pending-change database. At
// set-up it writes the drive account's detail plist (root's, 0600).
//
// The drive is the user's: when the set-up names the Mac user of the backup,
// the database folder and every database file on the drive are made and
// written with that user's rights (the writer's thread takes them for each
// batch), never through a link; when those rights cannot be taken nothing is
// written there.
//
// One manager per account (the user registry keeps it). Batches are written
// on a serial queue of the manager's own, so two batches of one account never
// overlap; an updater thread ticks every 3.0 s of the Clock so that gathered
// deletions and the last files get written.
//
// Threads: addBackedUpFileDetails / addFileToDelete from the engine threads;
// set-up and end-of-backup calls from the operation's thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/local_database/UpdaterThread.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/RegistryObject.h"

namespace tarsel {

class LocalTarselDBManager final : public RegistryObject, public TarselDBManaging {
 public:
  static constexpr std::size_t kBatch = 1001;
  static constexpr auto kTick = std::chrono::milliseconds(3000);

  struct Account {
    std::string userName;     // the account
    std::string destination;  // the backup drive (its mount point or a folder on it)
    std::string mpcName;      // the computer's folder, "/STUDIO"
    bool isVexloUser = false;
    std::string password, serverAddress, webServer;
    bool isDefaultKey = false;
    // The Mac user the drive's files are written as; none: root.
    std::optional<AccountEntry> owner;
  };

  LocalTarselDBManager(std::shared_ptr<LDBSharedState> state, bool isDedupServer);
  ~LocalTarselDBManager() override;

  void setCoreOperationUserObject(TarselCoreOperationManager* manager) override;
  void setUp(const Account& account);
  // The interactive local backup's set-up: its volume and account.
  void setUp(const DBAccount& account) override;

  void setMIsLocalBackupRunning(bool running) override { mIsLocalBackupRunning_ = running; }
  void setMIsWifiDevice(bool wifi) override { mIsWifiDevice_ = wifi; }
  bool isDedupServer() const { return isDedupServer_.load(); }
  void setIsDedupServer(bool dedup) { isDedupServer_ = dedup; }
  std::string diskId() const;
  std::string dbPath() const;
  std::string pathToUpdate() const;

  // The engine's per-file record ("filename", "VersionNumber", "mpcName", ...).
  void addBackedUpFileDetails(const Value& record) override;
  void addFileToDelete(const std::string& path);
  // Hands everything gathered to the writer queue.
  void addFilesToDB() override;
  void stopDBOperation() override { stopDBOperation_ = true; }
  void stopDBOperationImmediately();
  void backupOperationFinished() override;
  // The small-file batch transfer to the Wi-Fi device has begun: what was
  // gathered is written, later deletions go to batch databases 0, 1, ...
  void smallFileBatchStarted();
  // One tick of the updater.
  void updaterTimer();
  // Waits until the writer queue is idle.
  void waitForWrites();

  // Writers (run on the writer queue).
  void threadToUpDateBackupFiles(const std::map<std::string, Value>& info,
                                 const std::map<std::string, Value>& files);
  void threadToUpDateDeleteFiles(const std::vector<std::string>& paths);
  std::string ldbWindowsPathWithString(const std::optional<std::string>& path, bool forBackup);
  void getDiskId();

 private:
  Account account() const;
  // Runs `work` on this thread with the drive owner's rights (root's when
  // there is none); false, with a trace line, when the rights cannot be taken.
  bool withOwnerRights(const std::function<void()>& work);
  void startDBOperation();
  std::unique_ptr<LocalTSDatabaseWrapper> openTempDB();

  std::shared_ptr<LDBSharedState> state_;
  std::atomic<bool> isDedupServer_;
  std::atomic<bool> mIsLocalBackupRunning_{false};
  std::atomic<bool> mIsWifiDevice_{false};
  std::atomic<bool> stopDBOperation_{false};
  std::atomic<bool> stopDBOperationImmidietly_{false};
  std::atomic<bool> start3MBWifvOrodov_{false};
  std::atomic<bool> shouldCompleteNormalBackup_{false};
  std::atomic<std::int64_t> wifiMvtIndex_{-1};

  mutable Mutex accountMu_;
  Account account_ TARSEL_GUARDED_BY(accountMu_);
  std::string pathToUpdate_ TARSEL_GUARDED_BY(accountMu_);
  std::string diskId_ TARSEL_GUARDED_BY(accountMu_);
  std::string dbPath_ TARSEL_GUARDED_BY(accountMu_);

  Mutex mBLock_;
  std::map<std::string, Value> mFilesToBackup_ TARSEL_GUARDED_BY(mBLock_);
  std::map<std::string, Value> mVexloInfo_ TARSEL_GUARDED_BY(mBLock_);
  Mutex mDLock_;
  std::set<std::string> mFilesToDelete_ TARSEL_GUARDED_BY(mDLock_);

  DispatchQueue writer_;
  UpdaterSlot mDBThread_;
};

}  // namespace tarsel
