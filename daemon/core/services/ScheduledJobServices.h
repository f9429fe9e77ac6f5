#pragma once
// The services the scheduled job's commands (OperationCommands) are handed:
// what they read about the job, why a running job is being stopped, and the
// work of other layers that follows a cancel or the end of a job. In the
// program the daemon controller and the layers above stand behind them
// (addDaemonCoreServices); tests hand in tables.
//
// Threads: any thread (the commands arrive on the main queue, the clean-up
// may come from an engine runner's thread).

#include <cstdint>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

// What the commands read about the scheduled job and the daemon.
class ScheduledJobContextService {
 public:
  virtual ~ScheduledJobContextService() = default;
  virtual std::string currentSchedulerUser() const = 0;  // Mac user of the job
  virtual std::string scheduleOpType() const = 0;
  virtual std::string scheduleProfile() const = 0;       // profile of the job's schedule item
  virtual std::string consoleUserName() const = 0;
  virtual std::string tarselUserName() const = 0;        // the daemon's account
  virtual std::string sessionFilePath() const = 0;       // the job's session log ("" when none)
  virtual std::string schedulerStateFile() const = 0;    // catalog code 77
  virtual bool isCDPBackupRunning() const = 0;
  // True when the console user's signed-in account is the job's user.
  virtual bool consoleIsSchedulerUser() const = 0;
  virtual std::int32_t typeOfUser(const std::string& account) const = 0;
};

// Why a job was cancelled; read by the cancel. `clear`: the reason is
// cleared as it is read (a one-shot reason is used once).
class JobStopReasonService {
 public:
  virtual ~JobStopReasonService() = default;
  virtual bool backupSetChanged(bool clear) = 0;
  virtual bool verifyNowPressed(bool clear) = 0;
  virtual bool excludeSettingsModified(bool clear) = 0;
  virtual bool diskEjected() = 0;
};

// Work of other layers after a cancel or at the end of a job.
class JobFollowUpService {
 public:
  virtual ~JobFollowUpService() = default;
  virtual void stopEnumeration(const std::string& profile, const std::string& account) = 0;
  virtual void resetChecksumTable(const std::string& account, const std::string& profile) = 0;
  virtual void updateDatabaseAfterJob() = 0;
  // Tells the remote channel that the backup stopped.
  virtual void stopProgressChannel(const Value& details) = 0;
  // The end-of-run report steps (report with this status, closing summary,
  // log-out line, power-off), each once per daemon process; an empty status
  // sends no report (the job's own end has sent it).
  virtual void endOfRunReport(const std::string& status) = 0;
  virtual void clearSchedulerBackupStatus() = 0;  // the scheduler status members
  // Queues the account's local-database update after the job ("bckp").
  virtual void notifyLocalDatabaseUpdate(const std::string& account, const std::string& profile) = 0;
};

}  // namespace tarsel
