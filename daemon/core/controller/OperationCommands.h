#pragma once
// OperationCommands: the daemon's own controls of the scheduled job it works
// for: the pause file, the bandwidth value of "ScThrottlechanged", the
// show-progress and cancel commands of the application object, the end of the
// progress display (messages to the monitors), the finishing step after a
// cancel, and the stop of stale helper processes.
//
// The daemon has no window of its own on this system: ending the progress
// display means telling the monitors, which show the progress.
//
// Processes are stopped without a shell: only processes whose executable is
// the named program (checked against /proc/<pid>/exe, held by a pidfd while
// signalled) are killed.
//
// The finishing step and the database reset run once per job: prepareForJob,
// called when a job starts, clears their run-once flags so that a cancel of a
// later job runs its clean-up too.
//
// Threads: the commands arrive on the main queue; cleanUpSection may come from
// an engine runner's thread. The flags are atomic.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/core/services/DaemonCoreWatchers.h"
#include "daemon/core/services/DirectRunnerService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/ScheduledJobServices.h"
#include "foundation/platform_api/ProcessTable.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class OperationCommands final : public JobCommandService, public DirectRunnerJobControls {
 public:
  // What the commands are handed. A missing service: nothing known (empty
  // names, no reason), nothing sent, and the other layers' work skipped.
  struct Services {
    Clock* clock = nullptr;
    std::shared_ptr<const ProcessTable> processes;
    std::shared_ptr<const ScheduledJobContextService> job;
    std::shared_ptr<MonitorMessageService> messages;
    std::shared_ptr<JobFollowUpService> followUp;
    std::shared_ptr<JobStopReasonService> reasons;
    // The daemon's own runner: its end-of-run error report, the removal of
    // the job's list folder, its engine runners and per-job collections.
    // None: no error report, the list folder stays, and each skip is traced.
    std::shared_ptr<DirectRunnerService> directRunner;
  };

  explicit OperationCommands(Services services);

  // JobCommandService
  void killPreviousMervoSchRsyncExcutables() override;
  void createEngineRunners() override;
  void releaseRequiredDictionaryForBackup() override;
  void cleanExecutables() override;
  void bandwidthThrottleVaclueChange(const Value& data) override;
  void cancelBackupProcess() override;
  void showProgress() override;

  // A job starts: the run-once steps may run again.
  void prepareForJob();
  void setPauseState(bool pause) override;
  // DirectRunnerJobControls
  void closeBackupProgressWindow() override;
  void cleanUpSection() override;
  void killFileManagers() override;
  void markCleanUpDone() override { mCleanupCalledOnce_ = true; }
  void clearSchedulerBackupStatus() override;
  void notifyLocalDatabaseUpdate() override;
  void stopExecutionAndResetDBForBackupCancellation();
  // Kills `pid` only when its executable is the size-calculation tool.
  void killFileManagerWithProcessID(pid_t pid);
  // The throttle value the bandwidth messages set ("BandwidthThrottleKey",
  // "BandwidthThrottleForIdleKey" or "BandwidthThrottleAutoPauseKey").
  void setMCurrentBandWidthKey(std::string key);
  std::string mCurrentBandWidthKey() const;

  bool isPause() const { return isPause_; }
  bool mIsBackupCancel() const { return mIsBackupCancel_; }
  bool mCleanupCalledOnce() const { return mCleanupCalledOnce_; }
  bool mResetDBFlagsCalledOnce() const { return mResetDBFlagsCalledOnce_; }
  void setShouldSendScheduleProgress(bool v) { shouldSendScheduleProgress_ = v; }

 private:
  // Kills every process running `executableName`, each checked right before.
  int killProcessesNamed(const std::string& executableName);
  void writeCancelFile();
  void writeCancelReason();

  Services services_;
  Clock* clock_;
  std::atomic<bool> isPause_{false};
  std::atomic<bool> mIsBackupCancel_{false};
  std::atomic<bool> mCleanupCalledOnce_{false};
  std::atomic<bool> mResetDBFlagsCalledOnce_{false};
  std::atomic<bool> shouldSendScheduleProgress_{false};
  mutable Mutex mu_;
  std::string mCurrentBandWidthKey_ TARSEL_GUARDED_BY(mu_) = "BandwidthThrottleKey";
};

// Sends SIGKILL to `pid` only when its executable's file name is
// `executableName`; the process is held by a pidfd between the check and the
// signal. True when signalled.
bool killProcessIfExecutable(pid_t pid, const std::string& executableName);

}  // namespace tarsel
