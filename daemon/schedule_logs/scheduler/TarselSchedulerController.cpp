// daemon::TarselSchedulerController: start-up repair, the thread, the pass and
// the completion steps.
#include "daemon/schedule_logs/scheduler/TarselSchedulerController.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/scheduler/SchedulePlan.h"
#include "daemon/schedule_logs/scheduler/ScheduleTimes.h"
#include "daemon/schedule_logs/scheduler/TarselSchedulerControllerAccount.h"
#include "daemon/schedule_logs/scheduler/TarselSchedulerControllerPower.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/KeyedArchive.h"
#include "foundation/values/Plist.h"

namespace tarsel::daemon {

namespace {

using schedule_times::WallTime;

// The length strftime returns builds the string, so a result that did not fit (length 0) gives an
// empty text instead of reading an unfinished buffer. The local offset is part of the text, as in
// "2025-03-09 14:05:00 +0100", which tells apart the two equal hours when daylight saving ends.
std::string dateText(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&secs, &parts);
  char out[64];
  return std::string(out, std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S %z", &parts));
}

// Two reads of one item: equal in every archived member.
bool sameItem(const TarselScheduleItem& a, const TarselScheduleItem& b) {
  return archiveObject(a) == archiveObject(b);
}

// First item equal to `item` in full, or end(). The scheduler works from a snapshot while the file
// can change under it, so this match is how an update finds "the same" item again: one that was
// edited in between no longer matches, and the callers then leave it alone.
std::vector<TarselScheduleItem>::iterator findItem(std::vector<TarselScheduleItem>& items,
                                                   const TarselScheduleItem& item) {
  return std::find_if(items.begin(), items.end(), [&](const TarselScheduleItem& i) { return sameItem(i, item); });
}

std::string flag(bool b) { return b ? "1" : "0"; }

}  // namespace

// Maps an item's backup type to the kinds of a start request. Types 0 and 2 are both an
// OnlineBackup and differ in the detailed type alone; a type outside 0 to 2 gives nothing, and
// startSceduleOperation then leaves the request's kinds as they were constructed.
std::optional<std::pair<OperationType, OperationDetailedType>> scheduledBackupKinds(std::int64_t backupType) {
  switch (backupType) {
    case 0: return std::pair{OnlineBackup, OnlineBackupOp};
    case 1: return std::pair{LocalBackup, LocalBackupOp};
    case 2: return std::pair{OnlineBackup, OnlineBackupNetworkDriveOp};
    default: return std::nullopt;
  }
}

// clock_ and file_ are built from the member services_, not from the parameter, which has been
// moved from by then; services_ must therefore stay declared ahead of them. The two helpers get a
// reference to a controller still under construction.
TarselSchedulerController::TarselSchedulerController(Services services)
    : services_(std::move(services)),
      clock_(requireClock(services_.clock, "TarselSchedulerController")),
      file_(services_.accounts.get(), services_.fileSystem.get(), services_.accountBinding),
      account_(std::make_unique<TarselSchedulerControllerAccount>(*this)),
      power_(std::make_unique<TarselSchedulerControllerPower>(*this)) {}

TarselSchedulerController::~TarselSchedulerController() {
  // The thread goes first, before the other members are destroyed: its timer and its delayed steps
  // hold `this`.
  thread_.reset();
  // A pass a test ran on its own thread may have left a retry there.
  RunLoop::current().cancelPreviousPerformRequestsWithTarget(this);
}

void TarselSchedulerController::trace(const std::string& text) const {
  MVBackupProgressLogger::progressLogger().logScheduleTrace(text, true);
}

// The name is checked before the account lookup, so a profile that is not a single path component
// has no home here. Callers treat "no home" as "pass this user over".
std::optional<std::string> TarselSchedulerController::homeOf(const std::string& profile) const {
  if (!services_.accounts || !UserFiles::isNameComponent(profile)) return std::nullopt;
  return services_.accounts->homeOf(profile);
}

std::optional<std::string> TarselSchedulerController::consoleUserName() const {
  if (!services_.consoleUser || !services_.accounts) return std::nullopt;
  std::string name = MVUtility::getConsoleUserName(*services_.consoleUser, *services_.accounts);
  if (name.empty()) return std::nullopt;
  return name;
}

// The defaults stored for `user` in the profile's defaults file; an empty profile means the
// console user. No home, no readable file, no entry or an entry that is not a dictionary all give
// the same empty Value, so a caller cannot tell them apart.
Value TarselSchedulerController::userDefaultsFor(const std::string& profile, const std::string& user) const {
  const auto home = homeOf(profile.empty() ? consoleUserName().value_or("") : profile);
  if (!home) return Value();
  const auto defaults = UserFiles::readDictionary(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {*home}));
  const Value* mine = defaults ? defaults->get(user) : nullptr;
  return mine && mine->isDictionary() ? *mine : Value();
}

std::optional<TarselSchedulerController::Job> TarselSchedulerController::currentJob() const {
  // Hands out a copy, so the caller can go on without mu_. A job here need not be running:
  // considerItems also sets current_ for items that merely wait, and the end of a job does not
  // clear it. inProgress_ tells whether one runs.
  MutexLock lock(mu_);
  return current_;
}

bool TarselSchedulerController::isAnyScheduleOperationInProgress() const {
  MutexLock lock(mu_);
  return inProgress_;
}
std::int64_t TarselSchedulerController::logsUpdateType() const {
  MutexLock lock(mu_);
  return logsUpdateType_;
}
std::string TarselSchedulerController::errorMsg() const {
  MutexLock lock(mu_);
  return errorMsg_;
}
bool TarselSchedulerController::didWakeUpSystemFromSleepDuringBackup() const {
  MutexLock lock(mu_);
  return didWakeUpSystemFromSleepDuringBackup_;
}
std::optional<Clock::WallTime> TarselSchedulerController::scheduledSystemWakeDate() const {
  MutexLock lock(mu_);
  return scheduledSystemWakeDate_;
}
std::optional<TarselScheduleItem> TarselSchedulerController::currentConsideredScheduleItem() const {
  MutexLock lock(mu_);
  if (!current_) return std::nullopt;
  return current_->item;
}

// ---------------------------------------------------------------------------
// Start-up

void TarselSchedulerController::inititalizeScheduler() {
  // Does on the caller's thread, start to finish, what startScheduleWatching(RepairFirst) splits
  // between the caller and the scheduler's thread.
  makeStateFolders();
  repairAtStartUp();
}

void TarselSchedulerController::makeStateFolders() {
  trace("Initializing scheduler for the first time");
  {
    // Locked for the flag alone; the folder work and the tracing below run without mu_.
    MutexLock lock(mu_);
    inProgress_ = false;
  }
  std::vector<std::string> notes;
  file_.ensureFolders(&notes);
  for (const auto& n : notes) trace(n);
}

void TarselSchedulerController::repairAtStartUp() {
  // No user set: everyone's items are repaired. This comes before the state files and the battery
  // check.
  repairSchedules(std::nullopt);
  writeSchedulerState();
  checkForBatteryPower();
  {
    // The flag is set under mu_, which waitForStartUpRepair holds while it tests the flag, so a
    // waiter cannot miss the notification that follows.
    MutexLock lock(mu_);
    startUpRepairDone_ = true;
  }
  startUpRepaired_.notify_all();
}

// Runs both repair steps for the users in `only`, or for all without it. Each step returns the
// users whose items it got to see; a user missing from either set becomes pending. Example: A and
// B have items and B is seen by the first step but not by the second, so repairPending_ becomes
// {B} and the next free pass calls this with {B}.
void TarselSchedulerController::repairSchedules(const std::optional<std::set<std::string>>& only) {
  const std::set<std::string> converted = resettingOldSchedules(only);
  const std::set<std::string> configured = configureScheduledItems(only);
  // A user whose monitor held the file's lock (an edit at that moment) was
  // left out of the repair: the user's stale states and old forms would stay
  // for good, so the repair is tried again for that user at the next passes.
  std::set<std::string> pending;
  // Read anew after both steps, so a user who has no items left in the file drops out of the
  // pending set instead of being retried for ever.
  for (const auto& item : file_.read()) {
    if (only && !only->count(item.profileName)) continue;
    if (!converted.count(item.profileName) || !configured.count(item.profileName)) pending.insert(item.profileName);
  }
  for (const auto& user : pending) trace("Schedule of " + user + " not repaired yet: tried again at the next pass");
  MutexLock lock(mu_);
  // Replaces the set as a whole. That loses nobody, because a retry passes the complete former set
  // as `only`.
  repairPending_ = std::move(pending);
}

bool TarselSchedulerController::waitForStartUpRepair(std::chrono::milliseconds timeout) const {
  // Returns at once when the repair is done, and false when the time runs out first. Not for the
  // scheduler's thread: after startScheduleWatching the repair runs there, and a wait on it would
  // hold up the very work it waits for.
  MutexLock lock(mu_);
  return startUpRepaired_.wait_for(lock.native(), timeout, [this] {
    mu_.assertHeld();
    return startUpRepairDone_;
  });
}

// A reference file outside the home folders is relative to the console
// user's home; a user name without its local user gets the console user's.
bool TarselSchedulerController::repairReference(TarselScheduleItem& item, const std::optional<std::string>& console) {
  // Returns whether the item was changed. Running it again on a repaired item changes nothing: the
  // path now lies in the console home, and the user name already holds ": ".
  bool changed = false;
  const auto consoleHome = console ? homeOf(*console) : std::nullopt;
  const auto ownHome = homeOf(item.profileName);
  auto inHome = [](const std::string& path, const std::optional<std::string>& home) {
    // The slash belongs to the comparison, so a home is not taken for the start of a longer name:
    // with home "/home/ann" the first 10 characters of "/home/anna/x" are "/home/anna", not
    // "/home/ann/".
    return home && !home->empty() && path.compare(0, home->size() + 1, *home + "/") == 0;
  };
  const std::string& ref = item.processReferenceFile;
  if (!inHome(ref, consoleHome) && !inHome(ref, ownHome)) {
    // The two parts are joined without a separator, so the reference has to bring its leading
    // slash. One with ".." in it is not joined, as it could climb out of the console user's home.
    if (consoleHome && !ref.empty() && ref.find("..") == std::string::npos) {
      const std::string candidate = *consoleHome + ref;
      // The path is replaced only if the file is there; otherwise the item keeps its old
      // reference.
      if (MVUtility::isFileExists(candidate)) {
        item.processReferenceFile = candidate;
        changed = true;
      }
    }
    // Independent of whether the file was found above: a name without ": " gets the console user
    // appended, so "ann" becomes "ann: bob" when bob is at the console.
    if (item.username.find(": ") == std::string::npos && console) {
      item.username += ": " + *console;
      changed = true;
    }
  }
  return changed;
}

// First repair step: brings older item forms up to the ones the rest of the scheduler works with.
// Returns the users whose items were visited, changed or not, which is what repairSchedules needs
// to tell who was left out.
std::set<std::string> TarselSchedulerController::resettingOldSchedules(
    const std::optional<std::set<std::string>>& only) {
  const auto console = consoleUserName();
  std::vector<std::string> notes;
  std::set<std::string> seen;
  Status st = file_.update(
      [&](std::vector<TarselScheduleItem>& items) {
        for (auto& item : items) {
          if (only && !only->count(item.profileName)) continue;
          seen.insert(item.profileName);
          repairReference(item, console);
          if (item.frequency == TarselScheduleItem::OldWeekly) {
            item.frequency = TarselScheduleItem::SelectedDays;
            // The single weekday comes from the item's own time: an old weekly item set for a
            // Wednesday becomes a selected-days item with {3}.
            item.selectedDaysForSchedule = {schedule_times::weekday(item.scheduleTime)};
          } else if (item.frequency == TarselScheduleItem::SelectedDays && item.selectedDaysForSchedule.empty()) {
            // Monday to Friday. With an empty set the weekday search would have no day to find.
            item.selectedDaysForSchedule = {1, 2, 3, 4, 5};
          }
        }
        return !items.empty();
      },
      &notes);
  for (const auto& n : notes) trace(n);
  if (!st) trace("Schedule file not converted, left as it is: " + st.message());
  return seen;
}

// Second repair step: clears states that an earlier run left behind and drops immediate items
// whose time has passed. Like the first step it returns the users it visited. It must not run
// while a job is in progress, since it cannot tell a stale InProgress from a live one.
std::set<std::string> TarselSchedulerController::configureScheduledItems(
    const std::optional<std::set<std::string>>& only) {
  const auto console = consoleUserName();
  const WallTime t = now();
  std::vector<std::string> missingHomes;
  std::set<std::string> seen;
  Status st = file_.update([&](std::vector<TarselScheduleItem>& items) {
    // No increment in the loop head: erase already returns the next item, and a further step would
    // jump over it.
    for (auto it = items.begin(); it != items.end();) {
      TarselScheduleItem& item = *it;
      if (only && !only->count(item.profileName)) {
        ++it;
        continue;
      }
      seen.insert(item.profileName);
      // A job left InProgress or Cancelled can be considered again once it is Waiting. This branch
      // comes first, so an immediate item found InProgress is put back to Waiting here and is not
      // erased in this round, even when its time has passed.
      if (item.status == TarselScheduleItem::InProgress || item.status == TarselScheduleItem::Cancelled) {
        item.status = TarselScheduleItem::Waiting;
      } else if (item.scheduleTime < t && item.frequency == TarselScheduleItem::Immediate &&
                 (item.status == TarselScheduleItem::Waiting || item.status == TarselScheduleItem::Completed)) {
        it = items.erase(it);
        continue;
      }
      repairReference(item, console);
      // Reported, not removed: the item stays in the file, and considerItems passes it over while
      // its user has no home.
      if (!homeOf(item.profileName))
        missingHomes.push_back(fillPlaceholders("Home directory not found for user %@ for profile %@",
                                                {item.TarselUserName, item.profileName}));
      ++it;
    }
    return true;
  });
  for (const auto& line : missingHomes) trace(line);
  if (!st) trace("Schedule file not repaired, left as it is: " + st.message());
  return seen;
}

void TarselSchedulerController::startScheduleWatching(StartUp startUp) {
  // A second call while the thread exists does nothing. After stopScheduleWatching the call works
  // again, which is why the `stopped` mark of the notices is taken back below.
  if (thread_) return;
  {
    MutexLock lock(notices_->mu);
    notices_->stopped = false;
  }
  // On the caller's thread and before the scheduler's thread exists, so the folders are there and
  // inProgress_ is false ahead of the first pass.
  if (startUp == StartUp::RepairFirst) makeStateFolders();
  thread_ = std::make_unique<DispatchQueue>("scheduler", &clock_);
  RunLoop* loop = &thread_->runLoop();
  // The timer is set from here, so the first pass comes 30 s after this call
  // however long the repair takes; posted work runs before due timers, so the
  // repair comes before that pass.
  thread_->sync([this, loop] { loop->scheduleTimer(kPassInterval, true, [this] { readSchedulerSettingPlist(); }, this); });
  if (startUp == StartUp::RepairFirst) thread_->async([this] { repairAtStartUp(); });
}

// Runs `probe` on the scheduler's thread and waits for it, so work posted earlier is done by then.
// Without a thread the probe is not called at all.
void TarselSchedulerController::syncWithThread(const std::function<void()>& probe) {
  if (thread_) thread_->sync(probe);
}

void TarselSchedulerController::stopScheduleWatching() {
  // Order matters: with the scheduler's thread ended first, no pass can begin another notice while
  // this waits. `stopped` is then set under the notices' own lock, and the call returns once the
  // notices still running on their threads have finished.
  thread_.reset();
  MutexLock lock(notices_->mu);
  notices_->stopped = true;
  notices_->done.wait(lock.native(), [this] {
    notices_->mu.assertHeld();
    return notices_->running == 0;
  });
}

// ---------------------------------------------------------------------------
// The pass

void TarselSchedulerController::readSchedulerSettingPlist() {
  // One pass, run by the repeating timer. An exception from reading or considering the items is
  // traced here and ends this pass alone; the timer brings the next one.
  try {
    // While a job runs the pass considers no item and looks only at the cancellation flags, so one
    // scheduled job runs at a time. This test also has to stay ahead of the repair below, which
    // would turn the running job's InProgress item back to Waiting.
    if (isAnyScheduleOperationInProgress()) {
      checkCancellationFlagsForCurrentScheuleOperation();
      return;
    }
    {
      MutexLock lock(mu_);
      if (waitingForCDPStop_) return;  // its start comes when the continuous backup has stopped
    }
    std::set<std::string> pending;
    {
      // Copied out, because repairSchedules does file work and takes mu_ itself.
      MutexLock lock(mu_);
      pending = repairPending_;
    }
    if (!pending.empty()) repairSchedules(pending);
    std::vector<std::string> notes;
    // Read after the repair, so the plan is made from the repaired items.
    auto items = file_.read(&notes);
    for (const auto& n : notes) trace(n);
    considerItems(std::move(items));
  } catch (const std::exception& e) {
    trace(std::string("Found Exception while reading Schedular plist: ") + e.what());
  }
}

// Carries out the plan made from one snapshot. The steps refer to items by index, which holds
// because the snapshot is not changed here; the updates go to the file and look the item up again
// by its content.
void TarselSchedulerController::considerItems(std::vector<TarselScheduleItem> snapshot) {
  // An item is considered only with names that are one path component each
  // and a local user with a home folder; the others are passed over.
  ScheduleSettings settings;
  settings.usable = [this](const TarselScheduleItem& item) {
    return UserFiles::isNameComponent(item.accountName()) && homeOf(item.profileName).has_value();
  };
  settings.startMissedJobs = [this](const TarselScheduleItem& item) {
    return startMissedJobState(item, item.accountName());
  };
  // One `now` serves the whole plan, so all items of a pass are judged at the same moment.
  const SchedulePlan plan = SchedulePlan::next(snapshot, now(), settings);
  using Action = ScheduleStep::Action;
  for (const ScheduleStep& step : plan.steps) {
    const TarselScheduleItem& item = snapshot[step.index];
    if (step.action == Action::Skip) {
      // An item without any user name is passed over silently; one with an unusable name is
      // traced.
      if (!UserFiles::isNameComponent(item.accountName()) && !item.TarselUserName.empty())
        trace("Schedule item with an unusable account name skipped");
      continue;
    }
    const std::string user = item.accountName();
    {
      // Starts every step with a clean record, so the error text and log type of one item cannot
      // end up in the log of the next.
      MutexLock lock(mu_);
      current_ = Job{user, item.profileName, item};
      shouldAddViewLogsWithDetail_ = false;
      errorMsg_.clear();
      logsUpdateType_ = 0;
    }
    switch (step.action) {
      case Action::Retime:
      case Action::Retire:
        // A step without a time removes the item from the file; one with a time moves it there.
        resetScheduleTimeAsCurrentTimeCrossedScheduleTime(item, step.time);
        continue;
      case Action::Wait:
        // Backups only; a waiting restore gets no such check.
        if (item.scheduleType == 0) checkBackupFailurNotification(Job{user, item.profileName, item});
        continue;
      case Action::Start:
        trace(fillPlaceholders(
            "Considering Schedule operation as Schedule time occured or start missed job state set for schedule "
            "Backup type %@ user %@ profile %@ scheduleBackupWillRestart %@ fifteenMinsDiffFlag %@ "
            "StartMissedJobState %@",
            {item.backupTypeString().value_or("(null)"), user, item.profileName, flag(item.scheduleBackupWillRestart),
             flag(step.inStartWindow), flag(step.missed)}));
        startDueJob(item);
        // The first start ends the pass. Other items that are due stay in the file as they are and
        // come up again in a later pass.
        return;
      case Action::Skip:
        break;
    }
  }
}

// Whether a job missed while the machine could not run it should be started late, from the user's
// notification settings. Backup types 0 to 2 read the common key. Other types prefer the restore
// key and fall back to the common one: type 3 with just startMissedJobState set to true gives
// true. No home or no settings file means no.
bool TarselSchedulerController::startMissedJobState(const TarselScheduleItem& item, const std::string& user) const {
  const auto home = homeOf(item.profileName.empty() ? consoleUserName().value_or("") : item.profileName);
  if (!home) return false;
  const auto settings =
      UserFiles::readDictionary(fillPlaceholders(MVLocalizedString("NotificationDetailsFilePath"), {*home, user}));
  if (!settings) return false;
  if (item.backupType >= 0 && item.backupType <= 2) return settings->boolFor("startMissedJobState");
  if (settings->contains("restoreStartMissedJobState")) return settings->boolFor("restoreStartMissedJobState");
  return settings->boolFor("startMissedJobState");
}

// Gives a running continuous backup time to stop before a scheduled backup starts; a restore does
// not wait. The wait is made of delayed steps on this thread's run loop and not of a sleep, and
// waitingForCDPStop_ keeps the passes in between from starting something else.
void TarselSchedulerController::startDueJob(const TarselScheduleItem& item) {
  Job job{item.accountName(), item.profileName, item};
  if (item.scheduleType == 0 && stopVexloCDPBackup(job)) {
    {
      MutexLock lock(mu_);
      waitingForCDPStop_ = true;
    }
    trace("Scheduled backup waits for the continuous backup to stop");
    RunLoop::current().performAfterDelay(this, kCDPStopStep, [this, job] { awaitCDPStop(job, 1); });
    return;
  }
  startDueJobAfterCDPStop(job);
}

// Counts the delays taken so far, the first being the one set by startDueJob. If kCDPStopSteps
// were 3, the calls with 1 and 2 would ask the pipeline and the call with 3 would go on without
// asking: three delays at most, after which the job starts even if the continuous backup still
// runs.
void TarselSchedulerController::awaitCDPStop(const Job& job, int stepsTaken) {
  OperationStartRequest request;
  request.userName = job.user;
  request.profileName = job.profile;
  if (stepsTaken < kCDPStopSteps && services_.pipeline && services_.pipeline->isCDPBackupRunning(request)) {
    RunLoop::current().performAfterDelay(this, kCDPStopStep,
                                         [this, job, stepsTaken] { awaitCDPStop(job, stepsTaken + 1); });
    return;
  }
  {
    // Taken back before the start, because the start can still end without a running job, and the
    // passes must go on then.
    MutexLock lock(mu_);
    waitingForCDPStop_ = false;
  }
  startDueJobAfterCDPStop(job);
}

// Claims the item in the file, then asks whether it should run, then hands it to the pipeline. The
// claim (InProgress) comes first because the completion steps find the items to retime by that
// status; from there on each way out has to pass through them.
void TarselSchedulerController::startDueJobAfterCDPStop(const Job& due) {
  Job job = due;
  const TarselScheduleItem item = due.item;
  removeNoScheduleFile(job.user);
  bool found = false;
  Status st = file_.update([&](std::vector<TarselScheduleItem>& items) {
    auto it = findItem(items, item);
    if (it == items.end()) return false;
    found = true;
    // Copied before the erase, which invalidates the iterator. Appending the copy moves the
    // claimed item to the end of the list, behind the items still waiting.
    TarselScheduleItem started = *it;
    started.status = TarselScheduleItem::InProgress;
    started.scheduleBackupWillRestart = false;
    items.erase(it);
    items.push_back(started);
    return true;
  });
  // The item was edited or removed since the snapshot, perhaps during the wait for the continuous
  // backup, or the file could not be updated. Neither inProgress_ nor the file's status is set at
  // this point, so the next pass decides afresh.
  if (!st || !found) {
    trace("Schedule item changed before it could start; left for the next pass " + (st ? std::string() : st.message()));
    return;
  }
  // Keeps the copy in memory in step with what was just stored in the file.
  job.item.status = TarselScheduleItem::InProgress;
  job.item.scheduleBackupWillRestart = false;
  {
    MutexLock lock(mu_);
    current_ = job;
  }
  if (!shouldStartScheduleOperationForCurrentScheduleItem(job)) {
    trace("Skipping Schedule operation evrn after it was considered");
    // The item is already InProgress in the file, so it is retimed as after a run; null details
    // mean no restart. inProgress_ is not set yet and needs no reset here.
    resetTimeAndSettingAfterScheduleOperation(nullptr);
    writeLogsForScheduleOperationSkip(job);
    return;
  }
  // The result is only traced: a failed account check does not hold back the job.
  const bool checked = makeScriptCallPerDay(job);
  trace(fillPlaceholders("------------------------------Starting Schedule operation : Login script result : "
                         "isScriptCalledSuccessfully: %@----------------------------",
                         {flag(checked)}));
  {
    // Set before the request goes out: a job may end quickly, and
    // resetSchedulerFlagOnScheduleOperationCompletion keeps the ended job only if it finds this
    // flag set.
    MutexLock lock(mu_);
    inProgress_ = true;
  }
  setBackupUserDetailPlist(job);
  std::string reason;
  const auto request = startSceduleOperation(job, &reason);
  {
    MutexLock lock(mu_);
    isScriptCalled_ = false;
  }
  // Either the request could not be built, with the cause in `reason`, or there is no pipeline;
  // the reason is then empty and endRefusedStart puts in its general text.
  if (!request || !services_.pipeline) {
    endRefusedStart(job, reason);
    return;
  }
  tryStart(job, *request, kSlotRetries);
}

// Makes one attempt and, while the account's slot is busy, sets a timer for the next. The first
// attempt is not counted, so retriesLeft 2 allows three in all. inProgress_ stays set meanwhile,
// so no pass starts another job. The caller has checked that the pipeline exists.
void TarselSchedulerController::tryStart(const Job& job, const OperationStartRequest& request, int retriesLeft) {
  const ScheduledStart outcome = services_.pipeline->startOperation(request);
  // From here the operation's own end leads to the completion steps.
  if (outcome == ScheduledStart::Taken) return;
  if (outcome == ScheduledStart::SlotBusy && retriesLeft > 0) {
    trace("Scheduled job waits for its account's running operation; tried again in a second");
    RunLoop::current().performAfterDelay(this, kSlotRetryDelay,
                                         [this, job, request, retriesLeft] { tryStart(job, request, retriesLeft - 1); });
    return;
  }
  endRefusedStart(job, {});
  // The slot stayed taken: the next due job (another user's) need not wait
  // for the next pass.
  if (outcome == ScheduledStart::SlotBusy)
    RunLoop::current().performAfterDelay(this, Clock::Duration::zero(), [this] { readSchedulerSettingPlist(); });
}

void TarselSchedulerController::endRefusedStart(const Job& job, std::string reason) {
  // Never handed over, or refused: nothing will report an end, so the job
  // ends here as if it had run, and is logged with the reason.
  if (reason.empty()) reason = "The scheduled job could not be started. It will run at its next scheduled time.";
  trace("Scheduled job not taken by the operation pipeline: " + reason);
  {
    MutexLock lock(mu_);
    errorMsg_ = reason;
    shouldAddViewLogsWithDetail_ = true;
    // considerItems resets the type to 0; a value set since then is more specific and is kept.
    if (logsUpdateType_ == 0) logsUpdateType_ = 5;
  }
  // Retimes the item that was marked InProgress. Without this it would stay so in the file, and a
  // one-time job would not be removed.
  resetTimeAndSettingAfterScheduleOperation(nullptr);
  // Ended for the scheduler before the logs go into the user's files; no
  // completion follows a start that was never taken.
  resetSchedulerFlagOnScheduleOperationCompletion();
  {
    // The reset above has just stored this job in endedJob_, as inProgress_ was still set.
    MutexLock lock(mu_);
    endedJob_.reset();
  }
  writeLogsForScheduleOperationSkip(job);
}

// Builds the start request from the item and the user's files. Nothing is returned in one case, a
// restore without a location, and `reason` is then filled in; it must not be null.
std::optional<OperationStartRequest> TarselSchedulerController::startSceduleOperation(const Job& job,
                                                                                     std::string* reason) {
  const TarselScheduleItem& item = job.item;
  OperationStartRequest request;
  request.userName = job.user;
  request.profileName = job.profile;
  request.startType = ScheduleStartType;
  request.action = EStartAction;
  // Without the account service the type counts as 0.
  const std::int32_t type = services_.accountDetails ? services_.accountDetails->typeOfUser(job.user) : 0;
  request.serverType = serverTypeForAccount(type, ServerTypeRequester::ScheduledStart);
  OperationRequestData& data = request.mutableData();
  const auto home = homeOf(job.profile);
  if (item.scheduleType == 1) {
    request.operationType = OnlineRestore;
    request.detailedType = OnlineRestoreOp;
    const auto text =
        home ? UserFiles::read(fillPlaceholders(MVLocalizedString("UserFolder"), {*home, job.user}) + "/RestorePath")
             : std::nullopt;
    if (!text || text->empty()) {
      *reason = "Unable to perform the scheduled restore as no restore location is set.";
      return std::nullopt;
    }
    data.restoreLocation = *text;
  } else {
    // Any schedule type other than 1 is treated as a backup.
    const auto kinds = scheduledBackupKinds(item.backupType);
    if (kinds) {
      request.operationType = kinds->first;
      request.detailedType = kinds->second;
    }
    if (request.operationType == LocalBackup) {
      const auto drive =
          home ? UserFiles::read(fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {*home, job.user}))
               : std::nullopt;
      // Unlike a missing restore location, a missing drive file does not stop the request: it goes
      // out with an empty destination.
      data.localBackupDestination = drive.value_or("");
    }
  }
  return request;
}

// Moves a passed item to its next time, or removes it when there is none. The status stays
// untouched. An item edited since the snapshot is not found and keeps the user's new settings, and
// an unchanged time causes no write.
void TarselSchedulerController::resetScheduleTimeAsCurrentTimeCrossedScheduleTime(
    const TarselScheduleItem& item, std::optional<WallTime> next) {
  trace("Resetting Schedule Time As Current Time Crossed Schedule Time");
  Status st = file_.update([&](std::vector<TarselScheduleItem>& items) {
    auto it = findItem(items, item);
    if (it == items.end()) return false;
    if (!next) {
      items.erase(it);
      return true;
    }
    if (*next == it->scheduleTime) return false;
    it->scheduleTime = *next;
    return true;
  });
  if (!st) trace("Schedule file left as it is: " + st.message());
  clearLogoutSessions(item.TarselUserName);
}

// Takes the user and session keys out of the user's logout entries. The entries themselves stay in
// the list with their other keys, and an entry without a session is not touched. The file is
// written back only after a change.
void TarselSchedulerController::clearLogoutSessions(const std::string& user) {
  const std::string path = MVLocalizedString("LogoutStatePath");
  auto list = readPlistFile(path);
  if (!list || !list->isArray()) return;
  Value entries = *list;
  bool changed = false;
  for (Value& entry : entries.array()) {
    if (!entry.isDictionary() || entry.stringFor("TarselUser") != user || !entry.contains("Session")) continue;
    entry.erase("TarselUser");
    entry.erase("Session");
    changed = true;
  }
  if (changed) (void)writePlistFile(path, entries);
}

// Returns whether the continuous backup still runs after the request to stop, not whether the stop
// worked: false means the scheduled job can start now. Without a pipeline that is also the answer,
// and the job then ends in endRefusedStart.
bool TarselSchedulerController::stopVexloCDPBackup(const Job& job) {
  if (!services_.pipeline) return false;
  OperationStartRequest request;
  request.userName = job.user;
  request.profileName = job.profile;
  services_.pipeline->stopCDPBackup(request);
  return services_.pipeline->isCDPBackupRunning(request);
}

// ---------------------------------------------------------------------------
// Completion

void TarselSchedulerController::resetSchedulerPlistAfterScheduleOperationWithDetails(const Value& details) {
  // The job is read for the trace line alone; which items are reset is decided by their status in
  // the file.
  const auto job = currentJob();
  trace(fillPlaceholders("Resetting Scheduler Plist After Schedule Operation With Details user : %@ profile %@",
                         {job ? job->user : "", job ? job->profile : ""}));
  resetTimeAndSettingAfterScheduleOperation(&details);
}

// Ends the run of each item marked InProgress. With shouldRestartSchedule 1 the item goes back to
// Waiting at its old time, marked to restart; startDueJobAfterCDPStop clears that mark at the next
// start. Otherwise an immediate or one-time item becomes Completed, and a repeating one becomes
// Waiting at its next time.
void TarselSchedulerController::resetTimeAndSettingAfterScheduleOperation(const Value* details) {
  const auto console = consoleUserName();
  const bool restart = details && details->isDictionary() && details->integerFor("shouldRestartSchedule", 0) == 1;
  const WallTime t = now();
  // Collected during the update and traced after it, so no logging happens while the file is being
  // changed.
  std::vector<std::string> lines;
  Status st = file_.update([&](std::vector<TarselScheduleItem>& items) {
    bool changed = false;
    for (auto& item : items) {
      if (item.status != TarselScheduleItem::InProgress) continue;
      changed = true;
      repairReference(item, console);
      lines.push_back(fillPlaceholders("Schedule Time Before Resetting %@ ", {dateText(item.scheduleTime)}));
      const std::string kind = item.backupTypeString().value_or("(null)");
      if (restart) {
        item.status = TarselScheduleItem::Waiting;
        item.scheduleBackupWillRestart = true;
        lines.push_back(fillPlaceholders(
            "Reset Time And Status After Schedule Operation for Schedule Item with Inprogress : Restarting schedule "
            "due to cancellation of Previous Operation user : %@ profile %@ backupType %@",
            {item.TarselUserName, item.profileName, kind}));
      } else {
        const bool once = item.frequency == TarselScheduleItem::Immediate || item.frequency == TarselScheduleItem::OneTime;
        item.status = once ? TarselScheduleItem::Completed : TarselScheduleItem::Waiting;
        item.scheduleTime = schedule_times::setScheduleTimeForItem(item, t);
        lines.push_back(fillPlaceholders(
            "Reset Time And Status After Schedule Operation for Schedule Item with Inprogress user : %@ profile %@ "
            "backupType %@ Time %@",
            {item.TarselUserName, item.profileName, kind, dateText(item.scheduleTime)}));
      }
    }
    return changed;
  });
  for (const auto& line : lines) trace(line);
  if (!st) trace("Schedule file left as it is: " + st.message());
  // Has to follow the update above, which sets the Completed status it looks for.
  removeCancelledAndCompletedSchItemFromPlist();
  writeInLogoutStatePath();
}

// Removes finished items that do not repeat. A repeating item stays even when Cancelled, and the
// repair turns it back to Waiting. The state files are rewritten whether or not something was
// removed.
void TarselSchedulerController::removeCancelledAndCompletedSchItemFromPlist() {
  Status st = file_.update([](std::vector<TarselScheduleItem>& items) {
    const auto before = items.size();
    std::erase_if(items, [](const TarselScheduleItem& i) {
      return (i.status == TarselScheduleItem::Cancelled || i.status == TarselScheduleItem::Completed) &&
             (i.frequency == TarselScheduleItem::Immediate || i.frequency == TarselScheduleItem::OneTime);
    });
    return items.size() != before;
  });
  if (!st) trace("Schedule file left as it is: " + st.message());
  writeSchedulerState();
}

// Writes "0" to the state file of one profile, or of every user when the profile is empty. The
// file is given to its user by uid and gid. A failure for one user is traced and the others are
// still written.
void TarselSchedulerController::writeSchedulerState(const std::string& profile) {
  for (const auto& user : file_.users()) {
    if (!profile.empty() && user.name != profile) continue;
    const std::string path = UserStateFolder::keyPath("SchedulerState", user.name);
    if (path.empty()) continue;
    if (Status st = writeFileInUserFolder(path, "0", UserStateFolder::kFileMode, std::pair{user.uid, user.gid}); !st)
      trace("SchedulerState: " + st.message());
  }
}

void TarselSchedulerController::resetSchedulerFlagOnScheduleOperationCompletion() {
  trace("------------------------------Resetting Is Any Schedule Operation In Progress After Schedule "
        "Operation------------------------------");
  MutexLock lock(mu_);
  // Remembers the ended job only if one was running, so a second call leaves the first one's
  // record as it is. current_ stays set.
  if (inProgress_) endedJob_ = current_;
  inProgress_ = false;
}

void TarselSchedulerController::removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& user,
                                                                              const std::string& profile) {
  // An empty profile removes nothing; it is not taken as "all profiles", which is what it would
  // mean to writeSchedulerState below.
  if (profile.empty()) return;
  Status st = file_.update([&](std::vector<TarselScheduleItem>& items) {
    std::erase_if(items, [&](const TarselScheduleItem& i) {
      // Both the account name and the profile have to match, so the same account's jobs under
      // another local user stay.
      return i.status >= 0 && i.status <= 3 && i.TarselUserName == user && i.profileName == profile;
    });
    return true;
  });
  if (!st) trace("Schedule file left as it is: " + st.message());
  writeSchedulerState(profile);
  trace(fillPlaceholders(
      "Removed all scheduled jobs from daemon for user:%@, beacuse this machine is adopted by other machine.", {user}));
}

bool TarselSchedulerController::isOnlineScheduleBackupRunningForUSer(const std::string& user,
                                                                     const std::string& profile) {
  MutexLock lock(mu_);
  // True for backup type 0 alone, so a running local or network-drive backup gives false.
  // inProgress_ is tested too, because current_ outlives its job and is also set for items that
  // merely wait.
  return inProgress_ && current_ && current_->item.backupType == 0 && current_->user == user &&
         current_->profile == profile;
}

// --- power and the end of a job (TarselSchedulerControllerPower) ---

void TarselSchedulerController::checkCancellationFlagsForCurrentScheuleOperation() {
  // This and the calls below pass straight through to the helper built in the constructor, which
  // works on this controller through the reference it was given.
  power_->checkCancellationFlagsForCurrentScheuleOperation();
}
bool TarselSchedulerController::shouldPreventSystemSleepForOngoingScheduleOperation() {
  return power_->shouldPreventSystemSleepForOngoingScheduleOperation();
}
void TarselSchedulerController::wakeSystemForUpcomingScheduleOperation() {
  power_->wakeSystemForUpcomingScheduleOperation();
}
void TarselSchedulerController::resetScheduledSleep() { power_->resetScheduledSleep(); }
void TarselSchedulerController::scheduleOperationCompletedWithDetails(const Value& details) {
  power_->scheduleOperationCompletedWithDetails(details);
}
void TarselSchedulerController::writePauseStateInFile(const std::string& user, const std::string& profile) {
  power_->writePauseStateInFile(user, profile);
}
void TarselSchedulerController::removeNoScheduleFile(const std::string& user) { power_->removeNoScheduleFile(user); }
void TarselSchedulerController::setBackupUserDetailPlist(const Job& job) { power_->setBackupUserDetailPlist(job); }
void TarselSchedulerController::writeInLogoutStatePath() { power_->writeInLogoutStatePath(); }

// --- the daily account check (TarselSchedulerControllerAccount) ---

bool TarselSchedulerController::makeScriptCallPerDay(const Job& job) { return account_->makeScriptCallPerDay(job); }
std::optional<AccountFiles::Owner> TarselSchedulerController::ownerOf(const std::string& profile) const {
  return account_->ownerOf(profile);
}

}  // namespace tarsel::daemon
