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
#include "daemon/database/EngineSettingsService.h"
#include "daemon/core/services/DirectRunnerService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/SchedulerService.h"
#include "daemon/core/services/ScheduledJobServices.h"
#include "daemon/schedule_logs/OnlineLogController.h"
#include "daemon/two_engine/DirectRunnerState.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class DirectRunner final : public DirectRunnerService, private TarselProcessLibController {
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
    // --- Engine launch and load sharing ---
    // The machine's accounts: the job profile's local user, whose rights the
    // engines run with and the restore destination is resolved with; none:
    // the engines run with the daemon's rights when it is not root, and as
    // root no engine starts (traced).
    std::shared_ptr<const Accounts> accounts;
    // The engines' base environment; none: the daemon's own.
    std::optional<Environment> engineEnvironment;
    // The mounted volumes (a local backup's volume; the roots a restore
    // destination may lie under); none: a local volume counts as mounted.
    std::shared_ptr<const MountTable> mounts;
    // The account's private key text for the engine's key file; none: no
    // key file is written (traced).
    std::function<std::optional<std::string>(const std::string& user)> privateKeyValueForUser;
    // The scheduler's status after a job; none: not cleared (traced).
    std::shared_ptr<JobFollowUpService> followUp;
    // The engines' proxy option; none: "--proxy=" (no proxy).
    std::shared_ptr<const EngineSettingsService> engineSettings;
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

  // Engine command lines, launch and load sharing (DirectRunnerLaunch.cpp).
  // The engine starts on a written list: rsync-module accounts (engine 1 or
  // 2), handing over to the storage-service start for a storage-service
  // account. Any thread; the engine runs on its runner's thread.
  void fireBackupProcessForEnginge1WithFile(const std::string& listPath);
  void fireBackupProcessForEnginge2WithFile(const std::string& listPath);
  void VexlofireBackupProcessForEngine(int engine, const std::string& listPath);
  // The list hand-overs into the engine's list file.
  void setSourceFileContents(const std::string& listPath, int engine);
  std::string setRestoreSourceFileContents(const std::string& listPath, int engine);
  // The elapsed-time clock: a one-second timer on the runner's queue.
  void startBackUpRestoreTimer();
  void updateBackupRestoreScreenTime();
  void stopBackUpRestoreTimer();
  // "hh:mm:ss" of whole seconds.
  static std::string elapsedTimeText(double seconds);
  // This Mac backs up into a folder of its own (the multiple-Mac state).
  bool isMultipleMacEnabled() const;
  // Restarts an engine (1 or 2) on what its list file holds.
  void processLoadSharingForEngine(int engine);
  void VexloProcessLoadsharing(int engine);
  // Ends the run as failed when neither engine runs and the lists are all written.
  void clearTheBackupStatusDueToErrors(int engine);
  // The local backup's volume is gone: the run ends once with a failure report.
  void endRunForEjectedDestination(bool restart);

 private:
  // Engine launch helpers (DirectRunnerLaunch.cpp).
  std::string runnerFile(const char* key) const;
  std::string engineListFile(int engine) const;
  std::string engineErrorFile(int engine) const;
  std::string restoreDestination();
  std::optional<std::optional<ChildCredentials>> engineRights() const;
  Environment engineEnvironment(const char* passwordVariable, const std::string& password) const;
  void launchRsyncEngine(int engine, const std::string& listPath);
  void launchStorageEngine(int engine, bool restart);
  // The account's storage-service port option ("--port=443" when none is recorded).
  std::string storagePortOption() const;
  // The port option, no tunnel, and the engine's bandwidth option.
  void selectStorageEngine(int engine, const std::string& portOption);
  static std::int64_t nextLoadSharingRunNumber();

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

  Services services_;
  Clock& clock_;
  mutable Mutex mu_;
  DirectRunnerState state_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineOne_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineTwo_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<DirectRunnerJobControls> controls_ TARSEL_GUARDED_BY(mu_);
  // The runner's serial queue (the elapsed-time timer); last, so that it
  // winds down before the state it touches.
  std::unique_ptr<DispatchQueue> queue_;
};

}  // namespace tarsel
