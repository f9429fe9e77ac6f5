#pragma once
// DirectRunner: the daemon's own backup and restore runner of the scheduled
// job (one job at a time, for the daemon's current account). What the daemon
// core's clean-up after a job calls lives here (DirectRunnerService): the
// end-of-run error report, the removal of the job's list folder, the quota
// answer, and the runner's engine runners and per-job collections.
//
// The end-of-run report turns the run's error texts (kept from the engines'
// error output) and the current account's two engine error files into one
// line per failed file in the daemon's session log, the job's session and
// error log files and the shared online log; it marks the failed files of a
// de-duplicating account in its backup database and corrects the run's
// counters. Each error line is reported and counted once per run however
// often the report runs (a cancel reaches it again); a new job
// (initializeRequiredDictionaryForBackup) starts afresh.
//
// Error text is only log text and a bound database key: no path taken from it
// is opened, moved or removed.
//
// Threads: any thread. The state is one value under one lock; the logs,
// the online log and the database are written after the lock is let go.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/search/SearchControllerDelegateProtocol.h"
#include "daemon/core/services/DirectRunnerService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/SchedulerService.h"
#include "daemon/core/services/ScheduledJobServices.h"
#include "daemon/schedule_logs/OnlineLogController.h"
#include "daemon/two_engine/DirectRunnerState.h"
#include "foundation/http/ControllerWebRequests.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

// What a restore listing's folder search is started with.
struct RestoreFolderSearch {
  bool vexloAccount = false;
  std::string rootPath;         // storage-service: the folder; rsync-module: "<version>/<inner path>/"
  std::string snapshotVersion;  // rsync-module accounts
  std::string parentFolder;     // rsync-module accounts: the inner path
  std::string searchKey;        // "/" for the first folder of a storage-service account, else ""
};

class DirectRunner final : public DirectRunnerService,
                           public SearchControllerDelegateProtocol,
                           private TarselProcessLibController {
 public:
  struct Services {
    Clock* clock = nullptr;      // required
    Spawner* spawner = nullptr;  // required: the engine runners start their engines through it
    // The job and the daemon's account (its name, type and profile); required.
    std::shared_ptr<const ScheduledJobContextService> job;
    // The daemon's one shared online log; required.
    std::shared_ptr<OnlineLogController> onlineLog;
    // The backup database of the account and profile; none: a de-duplicating
    // account's failed files are not marked (each is traced).
    std::shared_ptr<const BackupDatabaseLookupService> backupDatabases;
    // The monitors and clients; none: nothing is sent.
    std::shared_ptr<MonitorMessageService> messages;
    // The scheduler's reports; none: no notification report is sent (traced).
    std::shared_ptr<SchedulerService> scheduler;

    // --- Backup-set lists, restore listing and restore lists ---
    // Starts engine 1 or 2 on a written list and returns once it has started;
    // none: the start is only recorded (DirectRunnerState::engineStartRequests).
    std::function<void(int engine, const std::string& listPath)> startEngine;
    // The local users: the profile's home (its exclusion settings) and the
    // rights the walk reads with; none: the walk reads with the daemon's own
    // rights and the exclusion rules are their defaults.
    std::shared_ptr<const Accounts> accounts;
    // Mount roots for the exclusion rules; none: no volume folders.
    std::shared_ptr<const MountTable> mounts;
    // Makes the account's private-key file for the engines (root's, 0600,
    // removed after the run) and answers its path, "" when the account has
    // no key; none: no key file (traced).
    std::function<std::string(const std::string& account)> privateKeySessionFile;
    // This computer's name (its folder on the server); none: a root listing
    // that asks for this Mac's folder changes nothing (traced).
    std::shared_ptr<const MachineIdentity> machine;
    // The blocking web requests of the root listing; none: parseURL asks
    // nothing (traced).
    std::shared_ptr<const ControllerWebRequests> webRequests;
    // Starts the server search of one restore folder with the runner as its
    // delegate and answers it; none: selected folders are not searched
    // (traced) and the listing ends with the selected files.
    std::function<std::shared_ptr<SearchControllerBase>(const RestoreFolderSearch&, SearchControllerDelegateProtocol&)>
        startFolderSearch;
  };

  // Throws std::invalid_argument naming a missing required service.
  explicit DirectRunner(Services services);
  ~DirectRunner() override;
  DirectRunner(const DirectRunner&) = delete;
  DirectRunner& operator=(const DirectRunner&) = delete;

  // DirectRunnerService
  void parseError() override;
  void deleteProcessFileList() override;
  bool isQuotaExceededforUser(const std::string& account) override;
  void createEngineRunners() override;
  void releaseRequiredDictionaryForBackup() override;

  // The online backup's variant of the report (parseError hands an online
  // backup to it).
  void parseErrorForOnlineBackup();
  // Logs the folders the backup-set walk could not read, then forgets them.
  void writePermissionDeniedFoldersToLog();
  // Empties the per-job collections and the run's reported lines: a new job.
  void initializeRequiredDictionaryForBackup();
  // Older per-line handler: the missing and unreadable files of one error text.
  void mMVErrorHandling(const std::string& errorText);
  // Keeps an engine's error text for the end-of-run report (engine 1 or 2).
  void ErrorLog(const std::string& errorText, int engine);

  // The job's controls (the daemon core's commands), set by main once both
  // exist; none: the steps that need them are skipped (traced).
  void setJobControls(std::shared_ptr<DirectRunnerJobControls> controls);

  // Classifies a running engine's new error text (engine 1 or 2, its exit
  // status: 0 while it runs).
  void getErrorOfEngine(int engine, const std::string& errorText, int terminationStatus);
  // Classifies an ended engine's whole error file once more.
  void parseErrorFileforEngine(int engine, int terminationStatus);
  // A fatal account text: tells the user why, ends the run, and answers
  // true; false (nothing done) for any other text.
  bool handleCancelAccount(const std::string& trimmedText);
  // The time left in seconds: the one estimate of the transfers
  // (VersionRestoreController's): elapsed x remaining / moved, 5 when that
  // gives nothing positive; never a made-up figure.
  static std::int64_t calculateEstimatedTime(double remaining, double moved, std::int64_t elapsedSeconds);
  // Whether either engine's file list of the run holds the path.
  bool containsFileInBackupList(const std::string& path) const;

  // Backup-set list files, restore listing and restore lists.
  // The walk of the backup set into numbered lists of 950 paths, the engines
  // started on the first list of each (on the caller's thread).
  void writeBackupsetObjectsToFile(const std::vector<std::string>& entries);
  // Writes main-series list `number` and starts engine 1 or 2 on it when that
  // engine has not started in this run.
  void writeBackupSetList(const std::vector<std::string>& entries, std::int64_t number, std::int64_t engine);
  // Writes one list file into the list folder; false when it was not written.
  bool writeFile(const std::string& fileName, const std::string& contents,
                 const std::optional<std::string>& parentFolder = std::nullopt);
  static std::int64_t CheckArray(const std::vector<std::string>& entries, const std::string& path);
  // Asks the listing service for a folder; a listing of "/" decides this
  // Mac's folder (remoteListingRoot).
  void parseURL(const std::string& serverPath);
  void remoteListingRoot(const std::string& reply);
  // The restore set (an array of {"FileType", "FileName", "fileSize"}) into
  // lists; the first selected folder's search started.
  void writeRestoreSetObjectsToFile(const Value& restoreSet);
  void searchDidStart(SearchControllerBase& controller) override;
  void searchDidReceiveData(const Value& entries, SearchControllerBase& controller) override;
  void searchDidFinishSuccessfully(SearchControllerBase& controller) override;
  void searchDidFailWithError(const std::string& error, SearchControllerBase& controller) override;
  void searchDidCancel(SearchControllerBase& controller) override;
  void searchDidRetry() override {}
  void writeRestoreSetToOperationFiles(std::vector<std::string> paths);
  void writeRestoreFiles(const std::vector<std::string>& paths);
  void writeRestoreSet(const std::vector<std::string>& paths, const std::string& parentFolder);
  void writeRestoreSetList(const std::vector<std::string>& entries, const std::string& parentFolder,
                           std::int64_t number, std::int64_t engine);

  // The state, read or changed as one value under the lock.
  DirectRunnerState state() const;
  template <typename F>
  void updateState(F&& change) {
    MutexLock lock(mu_);
    change(state_);
  }
  // The engine runners (null before createEngineRunners).
  TarselProcessLib* mEngineOne() const;
  TarselProcessLib* mEngineTwo() const;

 private:
  // TarselProcessLibController: the runners' callbacks.
  void updateProgress(const std::string& text, TarselProcessLib& engine) override;
  void getError(const std::string& text, TarselProcessLib& engine) override;
  void processFinishedOfEngine(TarselProcessLib& engine) override;

  void report(bool online);
  std::string errorFilePath(const char* key, const std::string& account) const;
  void markFailedFile(const std::string& path, bool localBackup, const std::string& account);
  // Step M: the files named in brackets, marked once per run (type-1 accounts).
  void markNamedFiles(const std::string& text);
  // The account's encryption key failed verification: the client is told.
  void encryptionKeyFailed();
  std::shared_ptr<DirectRunnerJobControls> controls() const;

  // Backup-set list files, restore listing and restore lists.
  std::string listFolder() const;
  std::string listPath(std::int64_t number, bool smallFiles) const;
  bool prepareListFolder(bool removeFirst);
  void startEngineOn(int engine, const std::string& listPath);
  void writeKeyFile();
  void multipleMacLines();
  void writeListingPending();
  bool nextRestoreFolder();
  bool startFolderSearchAt(std::size_t index);  // false: no search started
  void reportFailedRun(const std::string& notification, const char* reportTrace);
  void endStoppedRun(std::optional<std::int32_t> totalFileCount);  // true: the next folder's search started
  void finishRestoreListing(bool withProgressNotice);
  void sendSizeCalculated();
  std::shared_ptr<SearchControllerBase> fetchFiles_ TARSEL_GUARDED_BY(mu_);
  Mutex selectedMu_;  // mLockforSelectedFile

  Services services_;
  Clock& clock_;
  mutable Mutex mu_;
  DirectRunnerState state_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineOne_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineTwo_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<DirectRunnerJobControls> controls_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
