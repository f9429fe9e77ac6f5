#pragma once
// daemon::TarselSchedulerController: the daemon's scheduler. At start-up it
// repairs the schedule file once; then a thread of its own runs a repeating
// 30-second timer on the daemon's Clock. Each pass reads the schedule file and
// starts at most one due job through the operation pipeline, after the
// pre-start checks and the once-a-day account check; items whose time has
// passed without a run get a new time; waiting online backups are tested for
// the repeated-failure alert. While a scheduled job runs, passes only check
// its cut-off time and the battery.
//
// The pipeline reports the end of a scheduled job through three calls, in
// this order: resetSchedulerPlistAfterScheduleOperationWithDetails (re-time
// or retire the item), scheduleOperationCompletedWithDetails (after-job power
// steps) and resetSchedulerFlagOnScheduleOperationCompletion. A start that the
// pipeline does not take runs the same steps at once, so the job is re-timed
// and the scheduler does not wait for an end that never comes.
//
// Power: a wake of the machine for a running or an upcoming job, sleep after
// a job the machine was woken for, and power-off after a job, all through the
// PowerControl service.
//
// A due job whose account's slot is taken (another operation of the account
// runs) is tried again one second later, up to three times, by a delayed call
// of the loop that ran the pass: the scheduler's thread waits for nothing
// meanwhile. When the last try still finds the slot taken, the job is logged
// as not run and the next pass follows at once, so a job of another user that
// is due meanwhile starts without waiting for the next 30-second pass.
//
// Ownership: made once by the program; the daemon never destroys it (tests
// do: the destructor stops the thread).
// Threads: the daemon's start-up read of the users' schedule files is the
// first task of the scheduler's thread (startScheduleWatching with
// StartUp::RepairFirst), so the main thread goes on meanwhile; passes on the
// scheduler's thread; the completion calls on the
// finishing operation's thread; the power calls on the sleep watcher's
// thread. Every local user's schedule file (UserScheduleFiles) is read for
// a pass and changed only under that user's FileLock, which the scheduler
// tries without waiting; the scheduler's own fields are guarded by one mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/schedule_logs/logs/LogsServices.h"
#include "daemon/schedule_logs/scheduler/SchedulerServices.h"
#include "daemon/schedule_logs/logs/TarselOperationLogsController.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/platform_api/PowerControl.h"
#include "foundation/platform_api/PowerSources.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/values/Value.h"

namespace tarsel::daemon {

// The operation and detailed types of a scheduled backup of a schedule item's
// backup type (0 online, 1 to a drive, 2 to a network drive); none for another.
std::optional<std::pair<OperationType, OperationDetailedType>> scheduledBackupKinds(std::int64_t backupType);

class TarselSchedulerControllerAccount;
class TarselSchedulerControllerPower;

class TarselSchedulerController {
 public:
  static constexpr auto kPassInterval = std::chrono::seconds(30);
  static constexpr int kCDPStopSteps = 41;
  static constexpr auto kCDPStopStep = std::chrono::seconds(3);
  // A due job whose account's slot is taken: tries after the first, 1 s apart.
  static constexpr int kSlotRetries = 3;
  static constexpr auto kSlotRetryDelay = std::chrono::seconds(1);

  struct Services {
    Clock* clock = nullptr;  // required
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const ConsoleUser> consoleUser;
    std::shared_ptr<const MountTable> mounts;          // none: no volumes
    std::shared_ptr<const PowerSources> powerSources;  // none: no battery
    std::shared_ptr<PowerControl> power;               // none: power steps traced as skipped
    // Carries the schedule file's writes; none: the process's RealFileSystem.
    std::shared_ptr<FileSystem> fileSystem;

    // The operation pipeline; none: no job starts, nothing runs.
    std::shared_ptr<SchedulePipelineService> pipeline;
    std::shared_ptr<const AccountDetailsService> accountDetails;  // none: type 0
    // Logs of the jobs not run; none: traced as skipped.
    std::shared_ptr<SchedulerLogsService> logs;
    // Remote management; none: its notices traced as skipped.
    std::shared_ptr<RemoteNoticeService> remote;
    // The account check: its request (none: the check is skipped) and what
    // it reads and starts in the daemon (none: a slow start, nothing started).
    std::shared_ptr<UserDetailsRequestService> userDetails;
    std::shared_ptr<AccountCheckService> accountCheck;
    // Whether an account is bound to a local user (the daemon's record of
    // confirmed sign-ins); none: a user's items are taken for any account.
    UserScheduleFiles::AccountBinding accountBinding;
  };

  explicit TarselSchedulerController(Services services);
  ~TarselSchedulerController();
  TarselSchedulerController(const TarselSchedulerController&) = delete;
  TarselSchedulerController& operator=(const TarselSchedulerController&) = delete;

  // ---- start-up, in this order
  // Makes the users' state folders, then repairs every user's schedule file,
  // on the calling thread.
  void inititalizeScheduler();
  enum class StartUp {
    None,         // the thread only passes
    RepairFirst,  // the users' state folders are made on the calling thread; the
                  // rest of inititalizeScheduler (reading and repairing every
                  // user's schedule file) is the thread's first task, before any pass
  };
  void startScheduleWatching(StartUp startUp = StartUp::None);
  // Waits (real time, at most `timeout`) until the start-up repair has been
  // carried out, on whichever thread; true when it has.
  bool waitForStartUpRepair(std::chrono::milliseconds timeout) const;
  // Ends the thread (tests; the daemon never does). No pass runs after it returns.
  void stopScheduleWatching();

  // ---- entries of the daemon
  void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& user, const std::string& profile);
  bool isOnlineScheduleBackupRunningForUSer(const std::string& user, const std::string& profile);
  std::optional<TarselScheduleItem> currentConsideredScheduleItem() const;

  // ---- completion entries of the pipeline, in this order: the record of
  // the run and the in-progress flag before the job's logs go into the
  // user's files, the completion (notices, power) after them
  void resetSchedulerPlistAfterScheduleOperationWithDetails(const Value& details);
  void resetSchedulerFlagOnScheduleOperationCompletion();
  void scheduleOperationCompletedWithDetails(const Value& details);

  // ---- power entries of the pipeline
  bool shouldPreventSystemSleepForOngoingScheduleOperation();
  void wakeSystemForUpcomingScheduleOperation();
  void resetScheduledSleep();

  // One pass (the timer's body); public for tests.
  void readSchedulerSettingPlist();

  // Runs `probe` on the scheduler's thread once what was posted to it before
  // (the start-up repair among it) has run, and returns when it has; returns
  // at once when the thread is not running (tests).
  void syncWithThread(const std::function<void()>& probe);

  // Read by tests.
  bool isAnyScheduleOperationInProgress() const;
  std::int64_t logsUpdateType() const;
  std::string errorMsg() const;
  bool didWakeUpSystemFromSleepDuringBackup() const;
  std::optional<Clock::WallTime> scheduledSystemWakeDate() const;
  // The schedule file of one local user.
  std::string schedulerPlistPath(const std::string& localUser) const { return UserScheduleFiles::pathFor(localUser); }

 private:
  struct Job {
    std::string user;     // account
    std::string profile;  // local user
    TarselScheduleItem item;
  };

  // Start-up.
  void makeStateFolders();
  // inititalizeScheduler after the folders.
  void repairAtStartUp();
  // The repair of the schedules of `only` (every user when none); notes the
  // users whose files it could not take (their monitor held the file's lock
  // meanwhile) for the next pass.
  void repairSchedules(const std::optional<std::set<std::string>>& only);
  // Each returns the local users whose items it saw.
  std::set<std::string> resettingOldSchedules(const std::optional<std::set<std::string>>& only);
  std::set<std::string> configureScheduledItems(const std::optional<std::set<std::string>>& only);
  void checkForBatteryPower();
  bool repairReference(TarselScheduleItem& item, const std::optional<std::string>& console);

  // The pass.
  void considerItems(std::vector<TarselScheduleItem> snapshot);
  bool startMissedJobState(const TarselScheduleItem& item, const std::string& user) const;
  void startDueJob(const TarselScheduleItem& item);
  // The rest of a due job's start, once continuous protection has stopped
  // (or the wait for it has ended).
  void startDueJobAfterCDPStop(const Job& job);
  // One step of the wait for continuous protection to stop: checks again
  // every kCDPStopStep as a delayed call of the scheduler's loop, so the
  // loop's other work goes on meanwhile; at most kCDPStopSteps steps.
  void awaitCDPStop(const Job& job, int stepsTaken);
  // Hands the request over; a taken slot is tried again 1 s later while
  // `retriesLeft` (a delayed call of the calling thread's loop).
  void tryStart(const Job& job, const OperationStartRequest& request, int retriesLeft);
  // A start never handed over or not taken: the job ends as if it had run.
  void endRefusedStart(const Job& job, std::string reason);
  // Carries out a passed item's new time (none: the item goes) and clears the
  // user's logout sessions.
  void resetScheduleTimeAsCurrentTimeCrossedScheduleTime(const TarselScheduleItem& item,
                                                         std::optional<Clock::WallTime> next);
  void clearLogoutSessions(const std::string& user);
  // Asks continuous protection of the job's account to stop; true when it
  // still runs (the start then waits for it).
  bool stopVexloCDPBackup(const Job& job);
  std::optional<OperationStartRequest> startSceduleOperation(const Job& job, std::string* reason);
  void resetTimeAndSettingAfterScheduleOperation(const Value* details);
  void removeCancelledAndCompletedSchItemFromPlist();
  // "0" into the state file of the local user (every user's without one).
  void writeSchedulerState(const std::string& profile = {});

  // Pre-start checks.
  bool shouldStartScheduleOperationForCurrentScheduleItem(const Job& job);
  bool isSchedulesDisabled(const std::string& profile) const;
  bool isAccountValidForScheduleOperation(const Job& job);
  bool shouldStartScheduleLocalBackup(const Job& job);
  bool shouldSkipScheduleDueToLowBattery(const Job& job) const;
  bool shouldSkipOperationDueToOtherHighPriorityOperationInProgress(const Job& job);
  bool shouldSkipOperationDueQuotaExceededForRsyncUsers(const Job& job);
  void refuse(const std::string& reason);
  void writeLogsForScheduleOperationSkip(const Job& job);

  // Failure alert.
  void checkBackupFailurNotification(const Job& job);
  void initializeBackupFailuerWindowDetails(const Job& job, long days, const std::string& failure);

  // Account check.
  bool makeScriptCallPerDay(const Job& job);
  std::optional<AccountFiles::Owner> ownerOf(const std::string& profile) const;

  // Power and small records.
  void checkCancellationFlagsForCurrentScheuleOperation();
  void writePauseStateInFile(const std::string& user, const std::string& profile);
  void removeNoScheduleFile(const std::string& user);
  void setBackupUserDetailPlist(const Job& job);
  void writeInLogoutStatePath();

  // Helpers.
  std::optional<std::string> homeOf(const std::string& profile) const;
  std::optional<std::string> consoleUserName() const;
  Value userDefaultsFor(const std::string& profile, const std::string& user) const;
  std::optional<Job> currentJob() const;
  void trace(const std::string& text) const;
  Clock::WallTime now() const { return clock_.now(); }

  Services services_;
  Clock& clock_;
  UserScheduleFiles file_;
  std::unique_ptr<DispatchQueue> thread_;

  // The remote notices after a job run on threads of their own; stopping the
  // scheduler waits for the running ones and starts no more, so none reaches
  // a daemon controller that is gone.
  struct RemoteNotices {
    Mutex mu;
    std::condition_variable done;
    int running TARSEL_GUARDED_BY(mu) = 0;
    bool stopped TARSEL_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<RemoteNotices> notices_ = std::make_shared<RemoteNotices>();

  mutable Mutex mu_;  // "mLock" and the rest of the shared fields
  mutable std::condition_variable startUpRepaired_;
  bool startUpRepairDone_ TARSEL_GUARDED_BY(mu_) = false;
  // A due job waits for continuous protection to stop: passes start nothing else meanwhile.
  bool waitingForCDPStop_ TARSEL_GUARDED_BY(mu_) = false;
  // Users whose schedules the start-up repair has still to take.
  std::set<std::string> repairPending_ TARSEL_GUARDED_BY(mu_);
  bool inProgress_ TARSEL_GUARDED_BY(mu_) = false;
  std::optional<Job> current_ TARSEL_GUARDED_BY(mu_);
  // The job that ended for the scheduler and whose completion
  // (scheduleOperationCompletedWithDetails) is still to come.
  std::optional<Job> endedJob_ TARSEL_GUARDED_BY(mu_);
  bool shouldAddViewLogsWithDetail_ TARSEL_GUARDED_BY(mu_) = false;
  std::string errorMsg_ TARSEL_GUARDED_BY(mu_);
  std::int64_t logsUpdateType_ TARSEL_GUARDED_BY(mu_) = 0;
  bool isScriptCalled_ TARSEL_GUARDED_BY(mu_) = false;
  std::map<std::string, Clock::WallTime> scriptCalledUserDictPerday_ TARSEL_GUARDED_BY(mu_);
  bool isSystemWithBatteryPower_ TARSEL_GUARDED_BY(mu_) = false;
  bool didWakeUpSystemFromSleepDuringBackup_ TARSEL_GUARDED_BY(mu_) = false;
  std::optional<Clock::WallTime> scheduledSystemWakeDate_ TARSEL_GUARDED_BY(mu_);
  // The parts of the scheduler that are classes of their own, each working on
  // the state above through its reference to the scheduler (made by the
  // constructor).
  friend class TarselSchedulerControllerAccount;
  friend class TarselSchedulerControllerPower;
  std::unique_ptr<TarselSchedulerControllerAccount> account_;
  std::unique_ptr<TarselSchedulerControllerPower> power_;
};

}  // namespace tarsel::daemon
