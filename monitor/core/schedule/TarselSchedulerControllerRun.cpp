// TarselSchedulerController: run a job now, stop the running scheduled job,
// and the status menu's immediate backup.
#include <algorithm>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/paths/PathComponent.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/schedule/MonitorScheduleTexts.h"
#include "monitor/core/schedule/TarselSchedulerController.h"

namespace tarsel::monitor {

namespace {

// Starts a backup at once, from the selected job, from the controls in area_ or from the login
// details alone, and stops a running job. Where a running job has to make way, the user is asked
// first, then the stored list is changed, and only then is the old job stopped. The stop commands
// differ in their target: stopRunningSchedule looks for a running job before it turns to the
// selection, stopScheduleFromMenu takes only the selection, and stopSchedulerSubmenu works through
// state files and the scheduledJob service.
constexpr const char* kAskStop = "Are you sure you wish to stop the scheduled job operation?";
constexpr const char* kSelectRunning =
    "Please select the respective scheduled job that is currently in progress to stop the backup operation of the "
    "same.";

}  // namespace

// When lockSchedulerDetails returns true, the start time and cut-off fields keep the state they
// have; the daily button and the days are cleared regardless.
void TarselSchedulerController::resetAreaForRun() {
  area_.dailyScheduleJobButton.on = false;
  resetAllDays(false);
  if (!lockSchedulerDetails()) {
    area_.scheduleTimeField.enabled = false;
    area_.cutoffTime.enabled = true;
  }
  notifyArea();
}

// senderOn is the button's new state: on asks for an immediate run, off takes the selected job
// away. Each refusal or "No" on a selected job that would be changed leaves the stored list alone.
void TarselSchedulerController::ImmidiatelyRunSchedule(bool senderOn) {
  area_.startImmediateJobButton.on = senderOn;
  const auto selected = selectedJob();
  if (!selected) {
    const auto login = loginDetails();
    if (login && planRefusesOnlineRun(login->stringFor("Username"))) return;
    area_.scheduleTime = clock_.now();
    updateSchedulerDetails();
    return;
  }
  const TarselScheduleItem j = *selected;
  // "acct: user1" gives "acct"; without the separator find returns npos and the whole name is
  // used.
  const std::string account = j.username.substr(0, j.username.find(": "));
  if (j.scheduleType == 0 && j.backupType == 0 && planRefusesOnlineRun(account)) {
    updateUIForSelectedItem();
    return;
  }
  // Repeats until no job of this user name, schedule type and backup type is found, so duplicates
  // go too. The result tells whether there was at least one.
  auto removeAllOfKind = [&](std::vector<TarselScheduleItem>& items) {
    bool removed = false;
    while (removeKindInFile(items, j.username, j.scheduleType, j.backupType)) removed = true;
    return removed;
  };
  const bool running = j.status == TarselScheduleItem::InProgress;
  if (running && j.frequency == TarselScheduleItem::Immediate && !senderOn && j.modify == 0) {
    if (ask("Scheduled job is in progress. Would you like to stop it and delete the job?", {"No", "Yes"}) != "Yes") {
      updateUIForSelectedItem();
      return;
    }
    resetAreaForRun();
    setStartTimeEnabledUnlessLocked(false);
    change("the account's jobs of this kind", removeAllOfKind);
    stopRunningJob(&j);
    return;
  }
  if (running && senderOn && j.frequency != TarselScheduleItem::Immediate && j.modify == 0) {
    if (ask("Scheduled job is in progress. Would you like to stop it and start an immediate backup?", {"No", "Yes"}) !=
        "Yes") {
      updateUIForSelectedItem();
      return;
    }
    resetAreaForRun();
    area_.scheduleTime = clock_.now();
    TarselScheduleItem changed = j;
    changed.frequency = TarselScheduleItem::Immediate;
    changed.setScheduleTime(*area_.scheduleTime);
    // Read after resetAreaForRun has cleared the days, so the old schedule's days don't carry over
    // from the controls.
    changed.selectedDaysForSchedule = getDaysFromUI();
    const TarselScheduleItem replacement = createNewScheduleFromUIBeforeDeleteWithSelectedSchdule(changed);
    // Removal and addition share one change, so the list isn't left in between without a job of
    // this kind. It returns true even if nothing was removed, because the replacement was added.
    change("an immediate run of a running job", [&](std::vector<TarselScheduleItem>& items) {
      removeAllOfKind(items);
      items.push_back(replacement);
      return true;
    });
    refreshView();
    stopRunningJob(&j);
    return;
  }
  // Catches jobs shown as in progress that neither case above took, such as an Immediate one when
  // the button is switched on.
  if (MonitorScheduleTexts::statusString(j) == "Inprogress") {
    tell("You already have a scheduled job that has been marked for immediate backup.", true);
    return;
  }
  resetAreaForRun();
  if (senderOn) {
    area_.scheduleTime = clock_.now();
    refreshView();
    updateSchedulerDetails();
    ReloadSchedules();
  } else {
    setStartTimeEnabledUnlessLocked(false);
    change("the account's jobs of this kind", removeAllOfKind);
  }
}

// The first running job in the list wins over the selection. With none running, the selected job
// serves to bring up the message; with no selection either, nothing happens.
void TarselSchedulerController::stopRunningSchedule() {
  std::optional<TarselScheduleItem> job;
  for (const auto& i : configured_)
    if (i.status == TarselScheduleItem::InProgress) {
      job = i;
      break;
    }
  if (!job) job = selectedJob();
  if (!job) return;
  if (job->status == TarselScheduleItem::InProgress) {
    // The sheet's context must be the "Stop transfer" one for the stop to go out.
    const bool stopContext = MVLocalizedString("Stop transfer") == "Stop transfer";
    if (ask(kAskStop, {"Proceed", "Cancel"}, true) == "Proceed" && stopContext) stopRunningJob(&*job);
  } else {
    tell(kSelectRunning, true);
  }
}

void TarselSchedulerController::stopSchedulerSubmenu() {
  if (ask(kAskStop, {"Yes", "No"}) != "Yes") return;
  writeSchedulerState("3");
  // A stop never turns on schedules the user switched off.
  const std::string statusPath = UserStateFolder::keyPath("SchedulerStatusInfoPath", services_.profile);
  const auto status = readWholeFile(statusPath, 64);
  // A status file that can't be read counts as not switched off and gets "1"; only a stored "0" is
  // kept.
  if (!status || *status != "0") writeOwnStateFile(statusPath, "1");
  isScheduleBackupInProgress();
  if (services_.scheduledJob)
    services_.scheduledJob->stopScheduledOperation(Value::makeDictionary(
        {{"userName", Value(currentUser_)}, {"operationType", Value(currentType_ == 1 ? 2 : 0)}}));
  if (services_.scheduledJob) services_.scheduledJob->resetProgressWindow();
}

void TarselSchedulerController::stopScheduleFromMenu() {
  const auto selected = selectedJob();
  if (!selected) return;
  if (selected->status != TarselScheduleItem::InProgress) {
    tell(kSelectRunning);
    return;
  }
  if (ask(kAskStop, {"Yes", "No"}) == "Yes") stopRunningJob(&*selected);
}

// Returns the job only once it has been added. A missing login, an unusable account name, a backup
// set without entries or a failed add gives nullopt, and no notice is shown.
std::optional<TarselScheduleItem> TarselSchedulerController::backupNow() {
  const auto login = loginDetails();
  if (!login) return std::nullopt;
  TarselScheduleItem j(clock_.now());
  j.frequency = TarselScheduleItem::Immediate;
  j.setScheduleTime(clock_.now() + std::chrono::seconds(45));
  j.scheduleType = 0;
  j.status = TarselScheduleItem::Waiting;
  j.displayDesktopNotification = true;
  j.userAtServer = login->stringFor("UserAtServer");
  j.TarselUserName = login->stringFor("TarselUsername");
  std::string account = login->stringFor("Username");
  if (account.empty()) account = j.TarselUserName;
  const std::string profile = login->contains("profileName") ? login->stringFor("profileName") : consoleUser();
  // Every job's user name is "<account>: <computer user>": the status menu
  // and the daemon look jobs up by it.
  j.username = account.find(": ") == std::string::npos ? account + ": " + consoleUser() : account;
  j.profileName = profile;
  j.serverName = login->stringFor("serverName");
  j.password.clear();  // never stored by the monitor
  j.setSSL(login->stringFor("SSL"));
  // State "1" with a folder name gives that folder; "1" without one, or "2", gives "MyTarsel". In
  // other states the job keeps the destination it was constructed with.
  if (const auto multi = readDictionaryAt(pathForApplicationFile(19)))
    if (const Value* entry = multi->get(j.TarselUserName); entry && entry->isDictionary()) {
      const std::string state = entry->stringFor("EnableMultipleMacBackupKey");
      const std::string folder = entry->stringFor("MultipleMacFolderName");
      if (state == "1" && !folder.empty()) j.destination = folder;
      else if (state == "1" || state == "2") j.destination = "MyTarsel";
    }
  j.quotaServerName = login->contains("quotaServername") ? login->stringFor("quotaServername")
                                                         : login->stringFor(login->stringFor("MervoUserName"));
  // The notification settings come from the first configured job of the same account; without one,
  // the new job keeps its initial values.
  for (const auto& i : configured_)
    if (i.TarselUserName == j.TarselUserName) {
      j.sendEmailNotification = i.sendEmailNotification;
      j.emailids = i.emailids;
      j.notifyOnFailure = i.notifyOnFailure;
      j.sendLogExtract = i.sendLogExtract;
      break;
    }
  // The name is filled into a file path next, so it must be one path component: "a/b" would lead
  // into another folder.
  if (!isSinglePathComponent(j.TarselUserName)) return std::nullopt;
  const std::string set = fillPlaceholders(pathForApplicationFile(18), {j.TarselUserName});
  const auto entries = readPlistAt(set);
  // A set that is missing, isn't an array or has no entries leaves nothing to back up, so no job
  // is added.
  if (!entries || !entries->isArray() || entries->size() == 0) return std::nullopt;
  j.processReferenceFile = set;
  if (!TarseladdSchedulerDetails(j)) return std::nullopt;
  if (showNotice_)
    showNotice_("Tarsel", "The immediate backup has been scheduled, it will commence in a few seconds");
  return j;
}

// The first job with the same archived members decides, even if a later one matches too. A job no
// longer in the list counts as completed.
bool TarselSchedulerController::isItemCompleted(const TarselScheduleItem& job) const {
  for (const auto& i : configured_)
    if (i.hasSameArchivedMembers(job)) return i.status == TarselScheduleItem::Completed;
  return true;
}

}  // namespace tarsel::monitor
