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

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/core/services/DirectRunnerService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/SchedulerService.h"
#include "daemon/core/services/ScheduledJobServices.h"
#include "daemon/schedule_logs/OnlineLogController.h"
#include "daemon/two_engine/DirectRunnerEnd.h"
#include "daemon/two_engine/DirectRunnerState.h"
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

  // ----- Completion, retries and continuation of the engines -----
  // DirectRunnerService: the quota texts (once per job; none for a business account).
  bool hardLimitReached() override;
  void writeHardLimitDetailsToLogSendnotification() override;
  void writeQuotaExcededDetailsToLogSendnotification() override;
  // Whether the run's in-sync list, or the engine's (1 or 2) file list, holds
  // the path; read under the lock the progress writes them under.
  bool containsFileInSyncList(const std::string& path) const;
  bool containsFileInBackupFileLists(const std::string& path, int engine) const;
  // The next written list of the normal pass (or of the small-file pass) to
  // the engine that ended: true when a list was handed over and the engine
  // started on it. The pass's counter moves on either way.
  bool continueBackupOrRestoreForEngine(TarselProcessLib& engine);
  bool continueBackupOrRestoreForEngine_ForLessThan3MB(TarselProcessLib& engine);
  // Whether a written list of the current pass still waits for an engine.
  bool IsContinueBackupOrRestoreForEngineRequire(TarselProcessLib& engine) const;
  // An engine (1 or 2) reported a record: it no longer shows as retrying, and
  // its retry request goes unless its retry is on its way.
  void engineReported(int engine);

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

  // ----- Completion, retries and continuation of the engines -----
  // The end notice of an engine, on the runner's queue (the two engines'
  // notices one at a time).
  void engineEnded(TarselProcessLib& engine);
  direct_runner_end::Facts endFactsOf(int engine, bool errorFileRead) const;
  void runEndSteps(TarselProcessLib& engine, const direct_runner_end::Decision& decision, std::size_t from);
  void carryOutRetry(TarselProcessLib& engine, const direct_runner_end::RetryPlan& plan);
  void retryEngine(TarselProcessLib& engine);
  void SendRetryMessageToTarsel();
  void OperationSUcessFailure(TarselProcessLib& engine);
  void carryOutCleanUp(const direct_runner_end::CleanUpPlan& plan);
  void endJob(direct_runner_end::End end, TarselProcessLib& engine);
  void completionEnd(TarselProcessLib& engine);
  void cancelEnd(TarselProcessLib& engine);
  void cutOffEnd(TarselProcessLib& engine);
  void connectionEnd(TarselProcessLib& engine);
  void stoppedEnd(TarselProcessLib& engine);
  void failedConnectionEnd(TarselProcessLib& engine, bool stopped);
  void encryptionEnd();
  bool continueWith(TarselProcessLib& engine, bool small);
  // Starts the engine on the list at `listPath` (handed over into its list
  // file first), or on the list it holds when `listPath` is empty.
  void startEngineOnList(TarselProcessLib& engine, const std::string& listPath);
  void stopRunningEngines();
  void flushAndNotify(int engine);
  void sessionLogs(const std::string& daemonText, const std::string& fileText);
  void toSummary(const std::string& text);
  void toMonitorsProgress(const std::string& state, bool clientsToo);
  void setIdle();
  int engineNumber(const TarselProcessLib& engine) const;
  std::string listFilePath(bool small, std::int64_t number) const;
  // Runs `task` on the runner's queue after `delay` of its clock (none once
  // the runner is going).
  void onQueue(Clock::Duration delay, DispatchQueue::Task task);
  std::unique_ptr<DispatchQueue> queue_ TARSEL_GUARDED_BY(mu_);
  std::atomic<bool> closing_{false};

  Services services_;
  Clock& clock_;
  mutable Mutex mu_;
  DirectRunnerState state_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineOne_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineTwo_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<DirectRunnerJobControls> controls_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
