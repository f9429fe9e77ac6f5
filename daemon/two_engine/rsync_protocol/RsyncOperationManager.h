#pragma once
// RsyncOperationManager: one interactive backup or restore of an account of
// the older rsync-module type, run by two engine processes (engine one and
// engine two) that share the operation's numbered lists. The operation
// controller configures it with the same setter sequence as
// VexloOperationManager, starts it and hears its start, progress and its one
// end through the delegate protocol both managers share
// (VexloBackupRestoreHandlerProtocol, handed this manager as its
// InteractiveOperationManager); the account record, the profile and the path
// catalog come from the controller, and a restore's listing hands it each
// entry of the final restore set (addToRestoreSet).
//
// The engines speak to the account's module "mervo" on port 65368, or
// through the local TLS tunnel (SecureTunnel) on 127.0.0.1:43720 while the
// daemon's tunnel preference allows it. The password reaches each engine in
// that engine's environment only (RSYNC_PASSWORD); the daemon's own
// environment never holds it. Engines run with the rights of the profile's
// local user; their list, error and cancel files stay in the root-owned work
// folder "<account folder>/Operation/Interactive/<Backup|Restore>" (0700,
// emptied at the start; the account's scheduled and console jobs keep theirs
// in "Operation/<Backup|Restore>") and reach them as descriptors.
//
// Decisions are pure (RsyncOperationRules, TwoEngineEndDecision,
// TwoEngineRetryRule, TwoEngineOutcome); this class carries them out.
//
// Threads: public members may be called from any thread. The runners call
// back on their own threads; everything the manager does in answer runs on
// its serial queue, and every delegate call is made from that queue. The
// listing (a backup's walk of its set, with the profile user's rights; a
// restore's folder searches) runs on a thread of its own: it hands its paths
// to the queue in lists as they fill, so the engines start while it goes on,
// and a cancel or stop ends it at its next entry without waiting for it. Retries
// and re-checks wait on the Clock. The controller outlives the manager. A
// manager freed from a task of its own queue stops its engines and tunnel
// there and lets another thread wind the queue down once that task is over.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/two_engine/controllers/InteractiveOperationManager.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"
#include "foundation/process/TSRProcessLibController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class Accounts;
class DispatchQueue;
class FolderEnumerator;
class MountTable;
class SecureTunnel;
class Spawner;
class TSRProcessLib;
class VexloBackupRestoreHandlerProtocol;
struct MeasuringUser;

class RsyncOperationManager final : public TSRProcessLibController, public InteractiveOperationManager {
 public:
  // The tunnel, when the run may use one: whether it is to be used (the
  // daemon's root-only preference), its start and stop, and storing that it
  // is to be left off. None: every run goes straight to the module.
  struct Tunnel {
    std::function<bool()> shouldEnableSSL;
    std::function<bool(const std::string& serverAddress)> launch;  // false: not started, the run goes direct
    std::function<void()> stop;
    std::function<void()> disableSSL;
  };
  struct Services {
    Clock* clock = nullptr;      // required
    Spawner* spawner = nullptr;  // required
    // Required when the daemon runs as root: the profile's local user.
    std::shared_ptr<const Accounts> accounts;
    // The mount roots the exclusion rules name; none: no volume folders.
    std::shared_ptr<const MountTable> mounts;
    std::optional<Tunnel> tunnel;
    // The engines' base environment; none: the daemon's own.
    std::optional<Environment> engineEnvironment;
    // The account's free quota in MiB for the size check; none: no figure is
    // known and the check is skipped.
    std::function<std::optional<double>()> freeQuotaMiB;
    std::function<void(const std::string&)> trace;  // none: the interactive trace
  };

  // The free quota (MiB) of the account's quota record (the daemon's own
  // file): its total less what is used, never below 0; none without a record
  // or a total, so that the size check is skipped rather than cutting every
  // list to nothing.
  static std::optional<double> freeQuotaOfRecord(const std::string& account);

  // Throws std::invalid_argument naming a missing required service. The
  // controller hears the run's start, progress, retries and its one end
  // (exactly one of the four per run).
  RsyncOperationManager(Services services, VexloBackupRestoreHandlerProtocol& controller);
  ~RsyncOperationManager() override;
  RsyncOperationManager(const RsyncOperationManager&) = delete;
  RsyncOperationManager& operator=(const RsyncOperationManager&) = delete;

  // ----- Set-up, in the controllers' order -----
  // Taken and ignored: the account record is always the controller's.
  void setUserType(std::int32_t) override {}
  void setRelativeOperation(bool) override {}
  void setForOB(bool) override {}
  void setRestore(bool restore) override;
  void setApplicationSupportFolder(std::string folder) override;
  void setExecutorPath(std::string path) override;
  void setBackupSourceFolder(std::string folder) override;  // a restore's local target
  void setDestinationPath(std::string path) override;       // a backup's folder in the module
  void setFileFolderSetForOperation(std::vector<std::string> items) override;  // backups
  // Restores: dictionaries of "FileName", "FileType" ("File" or "Folder"), "fileSize".
  void setRestoreItems(Value items) override;
  // Restores: the files a chosen folder holds ("FileName" relative to it,
  // "FileSize"), listed by `executable` with the rights the restore's engines
  // have (`runAs`; nullopt: the daemon's own); none: a folder item's search
  // fails (traced) and the listing moves on.
  struct FolderSearchRequest {
    std::string folder;
    std::string executable;
    std::optional<ChildCredentials> runAs;
    // The route the restore's engines take: the user's server, or the
    // tunnel's local end ("localhost") on the tunnel's port.
    std::string host;
    int port = 0;
  };
  using FolderSearch = std::function<std::optional<Value>(const FolderSearchRequest& request)>;
  void setFolderSearch(FolderSearch search);

  // ----- Work files -----
  // Empties and makes the work folder (root's, 0700), writes the cancel file
  // "0" and, for a backup, the throttle value.
  void createTempFilePaths() override;
  void deleteTempFilePaths() override;
  // Nothing: the work folder is emptied at each start instead.
  void removeTempFilePaths() override {}
  void setCancel(bool cancelled) override;
  std::string workFolder() const;

  // ----- Throttle and pause -----
  void initBandwidthThrottle() override;
  std::optional<std::string> bandWidthThrottleValue() const override;
  void setBandwidthThrottle();
  // Pause (backups): "-1" in the throttle file; no engine is launched until
  // the resume, which launches what waited.
  void pause(bool paused) override;
  bool isPaused() const;
  void setRunningState(bool running) override;
  bool isRunning() const override;

  // ----- Start, cancel -----
  void startBackup() override;
  void startRestore() override;
  void CancelBackupProcess() override;
  void CancelRestoreProcess() override;
  void StopBackupSizeCalculation() override;
  // Drops the delayed work still queued (retries, re-checks): it finds the
  // manager gone or does nothing.
  void cancleAllperformSelector() override;
  // The restore's searches run inside its listing, on the queue.
  bool isRestoreSearchRunning() const override { return false; }

  // ----- Counts the controllers read -----
  std::int64_t succesFileCount() const override;
  std::int64_t incSuccessFileCount() const override;
  std::int64_t failureFileCount() const override;
  std::int64_t syncFileCount() const override;
  std::int32_t filesConsideredForBackup() const override;
  std::uint64_t filesConsideredforOp() const override;
  std::uint64_t mTotalBackedupSize() const override;
  bool isExcludedFromBackupSet() const override;
  std::uint64_t skippedFileCount() const;  // left out by the quota trim
  std::int32_t retryCount(int engine) const;
  bool usesTunnel() const;
  bool hasReportedOutcome() const;

  // Runner callbacks (TSRProcessLibController).
  void updateProgress(const std::string& text, TSRProcessLib& engine) override;
  void getError(const std::string& text, TSRProcessLib& engine) override;
  void processFinishedOfEngine(TSRProcessLib& engine) override;

  // Runs `task` on the manager's queue and waits for it.
  void onQueue(const std::function<void()>& task) const;

 private:
  struct State;
  int engineOf(const TSRProcessLib& runner) const;
  TSRProcessLib& runner(int engine) const;
  void post(std::function<void()> task);
  void postAfter(Clock::Duration delay, std::function<void()> task);
  void trace(const std::string& line) const;
  std::string workFile(const std::string& name) const;
  void writeWorkFile(const std::string& name, const std::string& text) const;
  // The cancel and throttle files, written in place (the engines hold them open).
  void writeControl(const std::string& name, const std::string& text) const;
  void resetRun(bool restore);
  void writeLists(const std::vector<std::string>& paths, const std::string& parent);
  void writeList(int engine, const std::vector<std::string>& entries, const std::string& parent);
  bool handOut(int engine, int listNumber);
  void launch(int engine, bool laterList);
  // The rights of the profile's user for its children (none inside: the
  // daemon's own); none at all: the profile has no local user.
  std::optional<std::optional<ChildCredentials>> engineRights() const;
  void sizeCheck(int engine);
  void launchWaiting();
  void engineEnded(int engine);
  void retryEngine(int engine);
  void stopEngines();
  void cleanUpSection();
  void listingEnded();
  void cancel();
  void executeBackup();
  // The listing thread's work: the backup set's walk, and a restore's items
  // with their folder searches. Each hands what it found to the queue
  // (takeWalked, takeRestoreListing) and ends the listing there.
  void walkBackupSet(const std::vector<std::string>& set, const std::optional<MeasuringUser>& rights,
                     std::uint64_t generation);
  void takeWalked(std::vector<std::pair<std::string, std::uint64_t>> found, std::uint64_t generation, bool last);
  // `route`: every member but the folder, as each search gets it.
  void listRestoreItems(const Value& folders, const FolderSearch& search, const FolderSearchRequest& route,
                        std::uint64_t generation);
  void startListing(std::function<void()> work);
  void stopListing();
  void joinListing();
  // The walked paths the account's exclusion rules keep (the rest counted as excluded).
  std::vector<std::string> getBackupSetAfterFiltration(const std::vector<std::string>& paths);
  void executeRestore();

  Services services_;
  VexloBackupRestoreHandlerProtocol& controller_;
  std::unique_ptr<State> state_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::unique_ptr<DispatchQueue> queue_;
  std::unique_ptr<TSRProcessLib> engineOne_;
  std::unique_ptr<TSRProcessLib> engineTwo_;
  std::thread listingThread_;  // started and joined on the queue (and by the destructor)
  std::atomic<bool> listingStop_{false};
  Mutex walkMu_;
  std::shared_ptr<FolderEnumerator> walker_ TARSEL_GUARDED_BY(walkMu_);  // the walk running now
};

}  // namespace tarsel
