// daemon::TarselSchedulerController: cut-off and battery stops, wake and
// sleep around scheduled jobs, after-job steps and the small records.
#include "daemon/schedule_logs/scheduler/TarselSchedulerControllerPower.h"

#include <unistd.h>

#include <thread>

#include "daemon/core/accounts/AccountSettingsFiles.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/scheduler/TarselSchedulerController.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel::daemon {

namespace {

// localtime_r fills the caller's own buffer, so threads do not share the static result that
// localtime would use.
std::tm localParts(Clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&secs, &parts);
  return parts;
}

// Plist dates hold fractional seconds since 1970; the cast cuts them down to the clock's own tick.
Clock::WallTime fromDate(const Value::Date& d) {
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::duration<double>(d.secondsSince1970)));
}

// The user name becomes part of a path, so callers that write or delete below this folder check it
// with isNameComponent first.
std::string rootUserFolder(const std::string& user) {
  return standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user}));
}

// Rewrites one member of a plist dictionary file, when the file exists.
void setMember(const std::string& path, const char* key, Value value) {
  // Reads and rewrites the whole file for one member. A missing file, or one that is not a
  // dictionary, is left alone, and the outcome of the write is not reported.
  auto dict = readPlistFile(path);
  if (!dict || !dict->isDictionary()) return;
  Value updated = *dict;
  updated.set(key, std::move(value));
  (void)writePlistFile(path, updated);
}

}  // namespace

// The cut-off goes first and the battery is tried only when it did not stop the job, so one call
// sends at most one stop.
void TarselSchedulerControllerPower::checkCancellationFlagsForCurrentScheuleOperation() {
  const auto job = s_.currentJob();
  if (!job) return;
  if (!shouldStopScheduleOperationDueToCuttOff(*job)) (void)shouldStopScheduleOperationDueLowBattery(*job);
}

// Returns true only after a stop has been requested. Each backup type has its own switch and time
// in the user's notification settings, and an unknown type or a missing setting means no cut-off.
bool TarselSchedulerControllerPower::shouldStopScheduleOperationDueToCuttOff(
    const TarselSchedulerController::Job& job) {
  const char* switchKey = nullptr;
  const char* timeKey = nullptr;
  if (job.item.scheduleType != 0) return false;  // restores have no cut-off
  switch (job.item.backupType) {
    case 0: switchKey = "EnableCutoffTimeKey", timeKey = "CutoffTimeKey"; break;
    case 1: switchKey = "LocalEnableCutoffTimeKey", timeKey = "LocalCutoffTimeKey"; break;
    case 2: switchKey = "NetworkDriveEnableCutoffTimeKey", timeKey = "NetworkDriveCutoffTimeKey"; break;
    default: return false;
  }
  if (!s_.services_.accounts) return false;
  const auto settings =
      AccountSettingsFiles::readDictionary(*s_.services_.accounts, "NotificationDetailsRootFilePath", job.user);
  if (!settings || !settings->boolFor(switchKey)) return false;
  const Value* cutoff = settings->get(timeKey);
  if (!cutoff || !cutoff->isDate()) return false;
  // Only the time of day of the stored date is used, in local time, so the cut-off repeats daily.
  const std::tm c = localParts(fromDate(cutoff->date()));
  const std::tm n = localParts(s_.now());
  // The check matches within the cut-off's own minute, from up to 30 seconds early. For 22:15:40,
  // a check at 22:15:05 is too soon (40 > 35), while 22:15:10 matches (40 > 40 is false), as does
  // the rest of that minute. A check outside the minute stops nothing, so the calls must come
  // often enough to hit it.
  if (c.tm_hour != n.tm_hour || c.tm_min != n.tm_min || c.tm_sec > n.tm_sec + 30) return false;
  if (!s_.isAnyScheduleOperationInProgress()) return false;
  s_.trace("Stopping Schedule due to cut-off");
  if (s_.services_.logs)
    if (auto logs = s_.services_.logs->makeLogsController()) {
      logs->setScheduleUserName(job.user);
      logs->updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatus(
          2, "Backup failed due to cutoff", job.item.scheduleTime);
    }
  // Type 1 tells the pipeline that the cut-off ended the job; the low-battery stop passes 2.
  stopSceduleOperationWithCancellationType(job, 1);
  return true;
}

bool TarselSchedulerControllerPower::shouldStopScheduleOperationDueLowBattery(
    const TarselSchedulerController::Job& job) {
  // Applies the same rule as the check before the start, so a job that began with enough charge is
  // stopped once the battery falls to the user's limit.
  if (job.item.scheduleType != 0 || !s_.shouldSkipScheduleDueToLowBattery(job)) return false;
  stopSceduleOperationWithCancellationType(job, 2);
  return true;
}

void TarselSchedulerControllerPower::stopSceduleOperationWithCancellationType(const TarselSchedulerController::Job& job,
                                                                              std::int64_t type) {
  s_.trace("Stop Schedule Operation Cancellation Type : " + std::to_string(type));
  OperationStartRequest stop;
  stop.userName = job.user;
  stop.profileName = job.profile;
  stop.startType = ScheduleStartType;
  stop.operationData.emplace();
  // Without the account service the type is 0, and the server type is still derived from it.
  const std::int32_t userType = s_.services_.accountDetails ? s_.services_.accountDetails->typeOfUser(job.user) : 0;
  stop.serverType = serverTypeForAccount(userType, ServerTypeRequester::ScheduledStop);
  // For a backup type without known kinds, both type fields keep their defaults and the stop is
  // sent all the same.
  if (const auto kinds = scheduledBackupKinds(job.item.backupType)) {
    stop.operationType = kinds->first;
    stop.detailedType = kinds->second;
  }
  if (s_.services_.pipeline)
    s_.services_.pipeline->stopOperation(stop, type);
  else
    s_.trace("Stop of the scheduled operation skipped: no operation pipeline");
}

bool TarselSchedulerControllerPower::shouldWakeForUser(const std::string& user, const std::string& profile) const {
  // Preferences that cannot be read count as no wish to wake the machine.
  const Value prefs = s_.userDefaultsFor(profile, user);
  return prefs.isDictionary() && prefs.boolFor("SleepWakeupModeKey");
}

// The result says that a running job wants the machine awake, not that the wake was accepted. The
// pipeline's answer goes into the flag that scheduleOperationCompletedWithDetails later reads.
bool TarselSchedulerControllerPower::shouldPreventSystemSleepForOngoingScheduleOperation() {
  const auto job = s_.currentJob();
  if (!s_.isAnyScheduleOperationInProgress() || !job || !shouldWakeForUser(job->user, job->profile)) return false;
  // Asks for a wake 40 seconds from now, so that a machine that falls asleep during the job comes
  // back soon after.
  const bool woken =
      s_.services_.pipeline && s_.services_.pipeline->wakeSystemOnDate(s_.now() + std::chrono::seconds(40));
  {
    MutexLock lock(s_.mu_);
    s_.didWakeUpSystemFromSleepDuringBackup_ = woken;
  }
  s_.trace("Waking system due to ongoing schedule backup operation " + std::string(woken ? "1" : "0"));
  return true;
}

void TarselSchedulerControllerPower::wakeSystemForUpcomingScheduleOperation() {
  const auto items = s_.file_.read();
  std::optional<Clock::WallTime> limit;
  // The search starts from a bound of 3653 days, about ten years; an item due later than that sets
  // no wake.
  Clock::WallTime bound = s_.now() + std::chrono::hours(24 * 3653);
  for (const auto& item : items)
      if (item.scheduleTime < bound && shouldWakeForUser(item.TarselUserName, item.profileName)) {
        // Lowering the bound at each match leaves the earliest time: items at 03:00, 01:00 and
        // 02:00 end with 01:00.
        bound = item.scheduleTime;
        limit = bound;
      }
  if (!limit) {
    MutexLock lock(s_.mu_);
    s_.didWakeUpSystemFromSleepDuringBackup_ = false;
    return;
  }
  {
    MutexLock lock(s_.mu_);
    s_.scheduledSystemWakeDate_ = limit;
  }
  // The pipeline is called with mu_ released, and the lock is taken again only to store its
  // answer.
  const bool woken = s_.services_.pipeline && s_.services_.pipeline->wakeSystemOnDate(*limit);
  {
    MutexLock lock(s_.mu_);
    s_.didWakeUpSystemFromSleepDuringBackup_ = woken;
  }
  s_.trace("Scheduling waking system for scheduled backup operation " + std::string(woken ? "1" : "0"));
}

void TarselSchedulerControllerPower::resetScheduledSleep() {
  {
    MutexLock lock(s_.mu_);
    // A wake date still ahead means the machine was already up before it. Clearing the flag too
    // keeps the end of the job from putting it back to sleep.
    if (!s_.scheduledSystemWakeDate_ || *s_.scheduledSystemWakeDate_ <= s_.now()) return;
    s_.scheduledSystemWakeDate_.reset();
    s_.didWakeUpSystemFromSleepDuringBackup_ = false;
  }
  s_.trace("Resetting scheduled wake, system removed from sleep before schedule wake");
}

void TarselSchedulerControllerPower::scheduleOperationCompletedWithDetails(const Value& details) {
  // The job has usually ended for the scheduler already (before its logs),
  // and the next one may have started meanwhile: the notices are the ended
  // job's, and a machine running a new job is neither powered off nor put
  // to sleep.
  std::optional<TarselSchedulerController::Job> job;
  bool nextJobRuns = false;
  {
    MutexLock lock(s_.mu_);
    // The current job is the fallback for a completion that arrives before the scheduler has
    // recorded an ended job.
    job = s_.endedJob_ ? s_.endedJob_ : s_.current_;
    // inProgress_ alone would not do: without an ended job it may still refer to the job that is
    // completing now.
    nextJobRuns = s_.endedJob_.has_value() && s_.inProgress_;
    s_.endedJob_.reset();
  }
  if (job) {
    updateRemotePostScheduleOperation(*job);
    writePauseStateInFile(job->user, job->profile);
  }
  if (nextJobRuns) {
    s_.trace("Another scheduled job has started since: no power-off or sleep after the ended one");
    return;
  }
  // A requested power-off takes precedence, and sleep is not tried after it, even when the
  // power-off fails.
  if (details.isDictionary() && details.boolFor("shouldShutDown")) {
    shutDownSystem();
    return;
  }
  if (s_.didWakeUpSystemFromSleepDuringBackup()) putSystemToSleepPostScheduleOperation();
}

void TarselSchedulerControllerPower::updateRemotePostScheduleOperation(const TarselSchedulerController::Job& job) {
  const Value notice = Value::makeDictionary({{"BackupType", Value("online")},
                                              {"Profile", Value(job.profile)},
                                              {"UserName", Value(job.user)},
                                              {"ChannelType", Value("Scheduler")}});
  if (!s_.services_.remote) {
    s_.trace("Remote notice after the scheduled job skipped: not part of this daemon yet");
    return;
  }
  // Off the completing thread: the notice does not hold up the next steps.
  auto remote = s_.services_.remote;
  auto notices = s_.notices_;
  {
    // The stopped test and the count share one lock, so a stop cannot slip in between them and
    // miss a notice about to start.
    MutexLock lock(notices->mu);
    if (notices->stopped) {
      s_.trace("Remote notice after the scheduled job skipped: the scheduler has stopped");
      return;
    }
    ++notices->running;
  }
  std::thread([remote, notices, profile = job.profile, notice] {
    remote->invokeConnectedChannels(profile, notice);
    // The count goes down after the notice has been sent, and the signal lets a waiter on done see
    // when none is left.
    MutexLock lock(notices->mu);
    --notices->running;
    notices->done.notify_all();
  }).detach();
}

void TarselSchedulerControllerPower::writePauseStateInFile(const std::string& user, const std::string& profile) {
  if (!UserFiles::isNameComponent(user)) return;
  if (Status st = writeFileAtomically(rootUserFolder(user) + "/pause.txt", "0", 0644); !st)
    s_.trace("pause.txt: " + st.message());
  // The profile's monitor reads the pause state from its own copy, in its
  // user's state folder.
  const auto owner = s_.ownerOf(profile);
  const std::string own = UserStateFolder::keyPath("MonitorPauseFilePath", profile, {user});
  // The copy is written only when the profile has a known owner, the path resolves and the state
  // folder belongs to that owner; the new file is then given the owner's ids.
  if (owner && !own.empty() && UserStateFolder::isOwnedBy(profile, owner->uid))
    (void)writeFileInUserFolder(own, "0", UserStateFolder::kFileMode, std::pair{owner->uid, owner->gid});
}

void TarselSchedulerControllerPower::shutDownSystem() {
  s_.trace("You have selected full power shutdown option, now Mac is shutting down.");
  if (!s_.services_.power) {
    s_.trace("Power-off skipped: no power control");
    return;
  }
  if (s_.services_.power->powerOff() != PowerControl::Answer::Success) s_.trace("Power-off failed");
}

void TarselSchedulerControllerPower::putSystemToSleepPostScheduleOperation() {
  {
    MutexLock lock(s_.mu_);
    s_.scheduledSystemWakeDate_.reset();
  }
  // Read before the wait. Whether a value exists also sets the later delays.
  const auto settings = s_.services_.power ? s_.services_.power->idleSleepSeconds() : std::nullopt;
  // Blocks the calling thread for a minute. The idle file is tested afterwards, so a user who
  // returns in that time keeps the machine awake.
  s_.clock_.sleepFor(std::chrono::seconds(60));
  s_.trace("sleep preference info " + (settings ? std::to_string(*settings) : std::string("(null)")));
  // Every way out below runs this, so the wake flag does not outlast the attempt and trigger
  // another sleep after a later job.
  auto finish = [this] {
    MutexLock lock(s_.mu_);
    s_.didWakeUpSystemFromSleepDuringBackup_ = false;
  };
  if (!MVUtility::isFileExists(MVLocalizedString("SystemIdleStateFilePath"))) {
    s_.trace("Skipping putting System to sleep after schedule operation as system currently not in idle state");
    finish();
    return;
  }
  s_.trace("Putting System to sleep after schedule operation due to force wake as system in idle state");
  if (!s_.services_.power) {
    s_.trace("Putting system into sleep mode skipped: no power control");
    finish();
    return;
  }
  s_.clock_.sleepFor(std::chrono::seconds(settings ? 6 : 3));
  switch (s_.services_.power->sleep()) {
    case PowerControl::Answer::Success:
      s_.trace("Putting system into sleep mode sucessfully");
      break;
    case PowerControl::Answer::Error:
      s_.trace("Putting system into sleep mode failed");
      break;
    case PowerControl::Answer::NotReady: {
      // A positive idle setting is itself the wait in seconds, so 300 waits five minutes; 0 or
      // less gives 10, and no setting gives 6. There is a single retry, and a second NotReady is
      // only traced.
      const std::int64_t retry = settings ? (*settings > 0 ? *settings : 10) : 6;
      s_.clock_.sleepFor(std::chrono::seconds(retry));
      switch (s_.services_.power->sleep()) {
        case PowerControl::Answer::Success:
          s_.trace("Retry:Putting system into sleep mode sucessfully");
          break;
        case PowerControl::Answer::Error:
          s_.trace("Retry:Putting system into sleep mode failed");
          break;
        case PowerControl::Answer::NotReady:
          s_.trace("Retry:Putting system into sleep mode not ready failed");
          break;
        default:
          s_.trace("Retry:Putting system into sleep mode failed due to unknown error");
          break;
      }
      break;
    }
    default:
      s_.trace("Putting system into sleep mode failed due to unknown error");
      break;
  }
  finish();
}

void TarselSchedulerControllerPower::removeNoScheduleFile(const std::string& user) {
  // The name is checked before it goes into a path that is deleted. A file that is already gone
  // needs no handling, so the result of unlink is dropped.
  if (!UserFiles::isNameComponent(user)) return;
  (void)::unlink((rootUserFolder(user) + "/NoScheduledJobs.txt").c_str());
}

void TarselSchedulerControllerPower::setBackupUserDetailPlist(const TarselSchedulerController::Job& job) {
  const std::string path = fillPlaceholders(MVLocalizedString("LDBDetailsFilePath"), {job.user});
  if (!MVUtility::isFileExists(path)) return;
  const std::time_t secs = std::chrono::system_clock::to_time_t(s_.now());
  std::tm parts{};
  // The stamp has to be in UTC because its "+0000" is fixed text: 14:30 in a zone two hours ahead
  // is written as 12:30. strftime returns the length, which sizes the string.
  gmtime_r(&secs, &parts);
  char stamp[64];
  const std::string text(stamp, std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &parts));
  setMember(path, "BKPTimestamp", Value(text));
  setMember(path, "IsScheduleBackupRun", Value(true));
  const Value prefs = s_.userDefaultsFor(job.profile, job.user);
  setMember(path, "ISAutosyncEnabled", Value(prefs.isDictionary() && prefs.boolFor("AutomaticSync")));
}

void TarselSchedulerControllerPower::writeInLogoutStatePath() {
  const std::string path = MVLocalizedString("LogoutStatePath");
  auto list = readPlistFile(path);
  if (!list || !list->isArray()) return;
  // The edits go into a copy, and the file is rewritten only when an entry really changed from
  // true to false.
  Value entries = *list;
  bool changed = false;
  for (Value& entry : entries.array())
    if (entry.isDictionary() && entry.boolFor("BackupProgressState")) {
      entry.set("BackupProgressState", Value(false));
      changed = true;
    }
  if (changed) (void)writePlistFile(path, entries);
}

}  // namespace tarsel::daemon
