#pragma once
// DirectRunnerService: what the daemon core's clean-up after a scheduled job
// asks of the daemon's own backup and restore runner: the end-of-run report of
// the engines' error texts and error files, the removal of the job's list
// folder, the quota answer, and the making and release of the runner's engine
// runners and per-job collections. The two-engine layer implements it
// (DirectRunner); main hands it to the scheduled-job commands.
//
// Threads: any thread; the runner keeps its state under one lock.

#include <string>

namespace tarsel {

// The clean-up's status of a job the storage service refused more data: the
// quota's own report has already carried it.
inline constexpr const char* kQuotaExceededStatus =
    "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.";

class DirectRunnerService {
 public:
  virtual ~DirectRunnerService() = default;
  // The per-file report of the run's error texts (and of the current
  // account's engine error files) in the session logs and the online log.
  virtual void parseError() = 0;
  // Removes the current account's list folder ("ScheduleBackupFolderPath").
  virtual void deleteProcessFileList() = 0;
  // Whether the account's quota stops the job: never, for any name.
  virtual bool isQuotaExceededforUser(const std::string& account) = 0;
  // The runner's two engine runners, made once.
  virtual void createEngineRunners() = 0;
  // Empties the per-job collections.
  virtual void releaseRequiredDictionaryForBackup() = 0;

  // The account's quota in the job's reports.
  // Whether the storage service refused more data in this job.
  virtual bool hardLimitReached() = 0;
  // The quota texts of such a job in the session logs and the notification
  // report: once per job, never for a business account.
  virtual void writeHardLimitDetailsToLogSendnotification() = 0;
  virtual void writeQuotaExcededDetailsToLogSendnotification() = 0;
  // What ended the current job, as the clean-up's report and the daemon
  // session log name it (a cancel, the account under maintenance, a failed
  // encryption verification, a missing restore location, the quota, a
  // connection given up); empty when none of these ended it.
  virtual std::string cleanUpStatus() = 0;
};

// The scheduled job's controls that the runner uses when an engine's error
// ends the job: the daemon core's commands (OperationCommands) stand behind it.
class DirectRunnerJobControls {
 public:
  virtual ~DirectRunnerJobControls() = default;
  // Tells the monitors that the job's progress display closes.
  virtual void closeBackupProgressWindow() = 0;
  // Stops the size-calculation tool's processes.
  virtual void killFileManagers() = 0;
  // The clean-up after the job (once per job).
  virtual void cleanUpSection() = 0;
  // The job has ended another way: the clean-up of this job does nothing.
  virtual void markCleanUpDone() = 0;
  // The pause file the engines read: "1" paused, "0" running.
  virtual void setPauseState(bool pause) = 0;
  // Ends the engines of an earlier run (their cancel file) and the tunnel.
  virtual void killPreviousMervoSchRsyncExcutables() = 0;
  // Ends the job's leftover engine and tool processes: the runner's tunnel,
  // by the pid its pid file names.
  virtual void cleanExecutables() = 0;

  // The job's ends.
  // Clears the scheduler's backup status members.
  virtual void clearSchedulerBackupStatus() = 0;
  // Tells the daemon that the account's local records changed ("bckp").
  virtual void notifyLocalDatabaseUpdate() = 0;
};

}  // namespace tarsel
