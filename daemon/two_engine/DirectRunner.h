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
#include "daemon/core/services/DirectRunnerService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/SchedulerService.h"
#include "daemon/core/services/ScheduledJobServices.h"
#include "daemon/local_database/LDBSharedState.h"
#include "daemon/managers/SecureTunnel.h"
#include "daemon/schedule_logs/OnlineLogController.h"
#include "daemon/two_engine/DirectRunnerState.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/Clock.h"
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
    // The monitors' in-progress log entry of a job (the daemon controller's
    // postLogMsgToMonitor); none: no entry is sent (traced).
    std::function<void(const std::string& opType, const std::string& action, const std::string& status,
                       const std::optional<std::string>& startTime, const std::string& endTime)>
        postLogMsgToMonitor;
    // The local file database's shared state (the account's backup details);
    // none: the details are not recorded (traced).
    std::shared_ptr<LDBSharedState> localDatabaseState;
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

  // Preparation and control of a job (DirectRunnerControl.cpp, DirectRunnerTunnel.cpp).
  // A job already runs (a restore, or a backup whose engines run or whose
  // walk goes on): true, and nothing of it is changed. A job left over with
  // no engine and no walk is ended first (the clean-up). The start asks this
  // before it resets anything.
  bool isJobAlreadyInProgress();
  void resetBackupCountVariables();
  // mUserPartialFilenameDictEscaped = the match pattern of every word.
  void patternReformation();
  // The pause control: pauses a running job, resumes a paused one; the
  // throttle files hold "-1" while paused. resetPauseControl: the job starts
  // running, and the reset's own resume sends nothing.
  void pauseResume();
  void resetPauseControl();
  // The user hides the progress: "ShowProgressForScheduledJob" NO in the
  // daemon preferences, and the progress display closes.
  void hideShowProgress();
  // Sets ScheduleOpType of the job and answers the monitors' label of it
  // ("" for a continuous backup).
  std::string setJobLabel();
  // The monitors' in-progress log entry of the job (not for a continuous backup).
  void postInProgressLogEntry(const std::string& label);
  // "Progress" with `phase` ("Start", "SizeCalculated") to every monitor,
  // and to the account's clients once the console's account is the job's.
  void sendProgressNotice(const std::string& phase);
  // "ScheduledBackupStatus" and "SetToolTip" to every monitor (not for a continuous backup).
  void sendStatusNotice();
  // Where the backup lands: this computer's folder of the multiple-Mac state
  // ("MYMAC_MAC" when enabled without a name, written back) or "/".
  void multipleMacFolderForJob();
  // mIsMultipleMacBackup and its folder from the multiple-Mac state.
  void loadMultipleMacBackupState();
  // The backup details of the local file database at a backup's start.
  void recordBackupDetailsForLocalDatabase();
  // The job controls' engine and tunnel clean-ups (traced when none).
  void killPreviousMervoSchRsyncExcutables();
  void cleanExecutables();
  // mIsUseSSL from the daemon's tunnel preference ("SKeyL"; missing: yes).
  void loadUseSSLPreference();
  // The TLS tunnel of an rsync-module account to gServerName, accepting on
  // 127.0.0.1:43721; nothing for a storage-service account.
  void launchStunnel();
  void stopStunnel();
  bool isStunnelRunning() const;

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

  Services services_;
  Clock& clock_;
  mutable Mutex mu_;
  DirectRunnerState state_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineOne_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineTwo_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<DirectRunnerJobControls> controls_ TARSEL_GUARDED_BY(mu_);

  // Writes `text` into the account's two throttle files.
  void writeThrottleFiles(const std::string& text);
  // The tunnel (its own lock: a start waits for the program to listen).
  mutable Mutex tunnelMu_;
  std::unique_ptr<SecureTunnel> sslTask_ TARSEL_GUARDED_BY(tunnelMu_);
};

}  // namespace tarsel
