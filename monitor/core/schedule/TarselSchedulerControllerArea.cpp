// TarselSchedulerController: the settings area below the job table: filling
// it from the selected job or the account's defaults, the administrator's
// locks, the notification and cut-off details, and the running-job queries.
#include <algorithm>
#include <ctime>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/schedule/ScheduleSettingsPaths.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/WebRequestForms.h"
#include "monitor/core/schedule/MonitorScheduleTexts.h"
#include "monitor/core/schedule/ScheduleSettingsFiles.h"
#include "monitor/core/schedule/TarselSchedulerController.h"

namespace tarsel::monitor {

namespace {

// A lock member holds when it is a non-zero number (or such a text).
bool holds(const Value& locks, const std::string& member) {
  // An absent member counts as not locked, so a lock file needs to name only the settings it
  // restricts.
  const Value* v = locks.get(member);
  if (!v) return false;
  // The off texts are compared exactly, letter case included; every other non-empty text holds.
  if (v->isString()) return !v->string().empty() && v->string() != "0" && v->string() != "NO" && v->string() != "false";
  // The real value is tested as well, so a fraction such as 0.5 holds even where its integer
  // reading is 0.
  return v->asInteger(0) != 0 || (v->isReal() && v->real() != 0);
}

// Turns a stored date (seconds since 1970, as a double) into the clock's time point;
// saveCutOffDetails() does the reverse when it writes. The cast drops whatever is finer than the
// clock's tick.
Clock::WallTime fromDate(const Value& v) {
  return Clock::WallTime(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(v.date().secondsSince1970)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Input into the value fields

void TarselSchedulerController::setAreaScheduleTime(WallTime t) {
  // Sets the shown value only and marks no change, so the caller has to record the edit separately
  // before it counts as pending.
  area_.scheduleTime = t;
  notifyArea();
}

// The marker for this field is set by cutoffTimeEdited(); without it saveCutOffDetails() writes
// the time but does not ask for confirmation first.
void TarselSchedulerController::setAreaCutoffTime(WallTime t) {
  area_.cutoffTimeValue = t;
  notifyArea();
}

void TarselSchedulerController::setAreaDay(int day, bool on) {
  // The check comes before the cast: -1 as std::size_t would be a huge index into the seven cells.
  // A day outside 0 to 6 changes nothing and tells nobody.
  if (day < 0 || day > 6) return;
  area_.days[static_cast<std::size_t>(day)] = on;
  notifyArea();
}

void TarselSchedulerController::setAreaDesktopNotification(bool on) {
  area_.desktopNotificationButton.on = on;
  notifyArea();
}

void TarselSchedulerController::setAreaStartMissed(bool on) {
  area_.shouldStartMissedScheduleBackupButton.on = on;
  notifyArea();
}

// ---------------------------------------------------------------------------
// Accounts and jobs

std::optional<TarselScheduleItem> TarselSchedulerController::selectedJob() const {
  // The index can outlive a list that has become shorter, so it is checked on each call rather
  // than trusted from the time it was set.
  if (!selectedRow_ || *selectedRow_ >= configured_.size()) return std::nullopt;
  return configured_[*selectedRow_];
}

// Read anew on each call and not kept, so a changed login shows at the next call; none when the
// file gives no dictionary.
std::optional<Value> TarselSchedulerController::loginDetails() const {
  return readDictionaryAt(pathForApplicationFile(4));
}

std::string TarselSchedulerController::accountOfJob(const TarselScheduleItem& job) const {
  // For "anna: disk" find() gives 4 and the account is "anna". Without ": " find() gives npos and
  // substr() returns the whole user name.
  if (isStorageService()) return job.username.substr(0, job.username.find(": "));
  return job.TarselUserName;
}

// The login file names the account under a different member for a storage-service account. An
// unreadable file gives "", which the write methods below turn into a path and drop if that path
// is empty.
std::string TarselSchedulerController::accountOfLogin() const {
  const auto login = loginDetails();
  if (!login) return "";
  return login->stringFor(isStorageService() ? "Username" : "TarselUsername");
}

std::vector<TarselScheduleItem> TarselSchedulerController::TarselSchedulerDetailsForCurrentUser() const {
  const auto job = selectedJob();
  // An empty user name is refused here, as the exact match would otherwise gather jobs that have
  // no user name either.
  if (!job || job->username.empty()) return {};
  return TarselSchedulerDetailsForUser(job->username);
}

// Looks in the window's list as last loaded, whereas getRunningSchedule() reads the file again;
// the two can differ until the next reload.
std::optional<TarselScheduleItem> TarselSchedulerController::getRunningScheduleOfCurrentUser() const {
  for (const auto& j : TarselSchedulerDetailsForCurrentUser())
    if (j.status == TarselScheduleItem::InProgress) return j;
  return std::nullopt;
}

std::optional<TarselScheduleItem> TarselSchedulerController::getRunningSchedule() const {
  for (const auto& j : TarselSchedulerDetailsForAllUsers())
    if (j.status == TarselScheduleItem::InProgress) return j;
  return std::nullopt;
}

bool TarselSchedulerController::validateMenuItem(bool isStopItem) const {
  const auto job = selectedJob();
  if (!job) return false;
  if (isStopItem) return job->status == TarselScheduleItem::InProgress;
  // lockSchedulerDetails() clears this flag under a frequency lock, so such a lock also disables
  // the menu items other than stop.
  return area_.dayMatrixEnabled;
}

// ---------------------------------------------------------------------------
// Locks

bool TarselSchedulerController::lockSchedulerDetails() {
  // Reads the lock file again on each call and overwrites the enabled states from it. Callers use
  // the answer to decide whether they may set those states themselves: true means the file has
  // already decided them. Without a selected job nothing in the area is touched.
  const auto job = selectedJob();
  if (!job) return false;
  const auto locks = readDictionaryAt(ScheduleSettingsPaths::lockDetails(accountOfJob(*job)));
  if (!locks) {
    // Only the four lock flags are cleared. The controls keep their enabled states, and opening
    // them is left to callers such as enableAllItems().
    area_.timeLock = area_.frequencyLock = area_.cutoffLock = area_.emailLock = false;
    notifyArea();
    return false;
  }
  // Each backup type has its own set of members: type 0 reads "freqDB", any other type "freqLB",
  // and likewise for the other locks.
  const std::string suffix = job->backupType == 0 ? "DB" : "LB";
  const bool time = holds(*locks, "nxttrftime" + suffix);
  const bool frequency = holds(*locks, "freq" + suffix);
  const bool cutoff = holds(*locks, "cutoff" + suffix);
  const bool email = holds(*locks, "email" + suffix);
  area_.scheduleTimeField.enabled = !time;
  area_.timeLock = time;
  // One frequency lock covers all three ways of choosing when a job repeats: the daily switch, the
  // weekday row and the immediate start.
  area_.dailyScheduleJobButton.enabled = !frequency;
  area_.dayMatrixEnabled = !frequency;
  area_.startImmediateJobButton.enabled = !frequency;
  area_.frequencyLock = frequency;
  area_.enableCutoffForScheduleJobPreferenceButton.enabled = !cutoff;
  area_.cutoffTime.enabled = !cutoff;
  area_.cutoffLock = cutoff;
  if (email) {
    area_.enableEmailIDNotificationForScheduleJobPreferenceButton.enabled = false;
    area_.notifyMe.enabled = false;
    area_.mUserEmailField.enabled = false;
    area_.notifyToolTipBtn.enabled = false;
  } else {
    // Without an e-mail lock the switch is opened, but the fields that depend on it are opened
    // only while it is on. With the switch off they stay as the caller left them.
    area_.enableEmailIDNotificationForScheduleJobPreferenceButton.enabled = true;
    if (area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on) {
      area_.notifyMe.enabled = true;
      area_.mUserEmailField.enabled = true;
      area_.notifyToolTipBtn.enabled = true;
      setNotifyMeToolTit();
    }
  }
  area_.emailLock = email;
  // These two locks have no flag in the area; they show only in the enabled state of their
  // switches.
  area_.desktopNotificationButton.enabled = !holds(*locks, "desknoti" + suffix);
  area_.shouldStartMissedScheduleBackupButton.enabled = !holds(*locks, "misssch" + suffix);
  refreshView();
  notifyArea();
  return true;
}

// ---------------------------------------------------------------------------
// Filling the area

void TarselSchedulerController::tableViewSelectionChanged(std::optional<std::size_t> row) {
  // -1 stands for no row on both sides, so going from nothing to row 0 counts as a change while
  // choosing the same row again does not.
  const long before = shownRow_;
  const long now = row ? static_cast<long>(*row) : -1;
  if (now != before && before >= 0 && isScheduleChanged_) {
    // The row the user leaves has unsaved timing: offer to keep it first.
    const auto keep = selectedRow_;
    // The write methods take their job and account from selectedRow_, so it must point at the row
    // being left while saving. Going from row 2 to row 4, it is 2 during the question and the
    // save.
    selectedRow_ = static_cast<std::size_t>(before);
    // With no alert set, ask() yields the alternate button, here "No", and the pending timing is
    // dropped.
    if (ask("Do you want to save the changes?", {"Yes", "No"}) == "Yes") saveChanges();
    selectedRow_ = keep && *keep < configured_.size() ? keep : std::nullopt;
    isScheduleChanged_ = isEmailChanged_ = false;
  } else if (now != before) {
    // Only timing changes are worth a question; a pending e-mail edit alone is dropped when the
    // row changes, which lets the area be filled from the new job.
    isScheduleChanged_ = isEmailChanged_ = false;
  }
  // The range is checked against the list as it is now, since saving may have replaced it with a
  // shorter one.
  selectedRow_ = row && *row < configured_.size() ? row : std::nullopt;
  updateUIForSelectedItem();
}

void TarselSchedulerController::updateUIForSelectedItem() {
  // A lost selection falls back to the row last shown if the list still has it: with row 2 shown
  // and five jobs, passing no row selects row 2 again. The defaults branch below is therefore
  // reached only when no row was shown or that row is gone.
  if (!selectedRow_ && shownRow_ >= 0 && static_cast<std::size_t>(shownRow_) < configured_.size()) {
    selectedRow_ = static_cast<std::size_t>(shownRow_);  // the row shown before is selected again
    if (listChanged) listChanged();                      // and the table shows it
  }
  if (!selectedRow_ || *selectedRow_ >= configured_.size()) {
    selectedRow_.reset();
    // Pending timing or e-mail input is kept on screen instead of being replaced by the account's
    // defaults.
    if (!isScheduleChanged_ && !isEmailChanged_) {
      // The reset must come first: the two reads after it lay the account's stored defaults over
      // the cleared controls, and the other way round they would be wiped.
      resetSchedulerUI();
      getEmailDetailsFromFile();
      getCutOffStateFromFile();
      area_.noteText.clear();
      // With no row selected lockSchedulerDetails() answers false at once, so these defaults apply
      // and present the area as one for a new backup.
      if (!lockSchedulerDetails()) {
        area_.cutoffTime.visible = area_.cutoffTime.enabled = true;
        area_.enableCutoffForScheduleJobPreferenceButton.visible = true;
        area_.enableCutoffForScheduleJobPreferenceButton.enabled = true;
        area_.startImmediateJobButton.enabled = true;
        area_.startImmediateJobButton.title = "Start the Backup immediately";
        area_.startImmediateJobButton.on = false;
        area_.startTimeLabel = "Backup start time:";
      }
    }
    // Tells the next selection change that there is no row to offer a save for.
    shownRow_ = -1;
    notifyArea();
    return;
  }
  // Any pending edit keeps the area as it is, because filling it from the stored job would
  // overwrite what the user has entered.
  if (!isScheduleChanged_ && !isEmailChanged_ && !isCutoffChanged_)
    setUIForSelectedItem(configured_[*selectedRow_]);
  shownRow_ = static_cast<long>(*selectedRow_);
  notifyArea();
}

void TarselSchedulerController::setUIForSelectedItem(const TarselScheduleItem& job) {
  setDaysUI(job);
  area_.scheduleTime = job.scheduleTime;
  // Type 1 gets the restore texts and loses the cut-off controls, type 0 gets the backup texts.
  // Any other type keeps the texts and visibility of the job shown before.
  if (job.scheduleType == 1) {
    area_.enableCutoffForScheduleJobPreferenceButton.visible = false;
    area_.cutoffTime.visible = false;
    area_.cuttOffTimeHelpBtn.visible = false;
    area_.notifyToolTipBtn.visible = false;
    area_.startImmediateJobButton.title = "Start the restore immediately";
    area_.startTimeLabel = "Restore start time:";
    area_.backupStartTimeToolTipBtn.toolTip = "Set the time at which your scheduled restore should start.";
    area_.dailyScheduleTooltipBtn.toolTip = "To run your restore jobs daily, select this option.";
    area_.daysTooltipBtn.toolTip = "Select the days of the week on which you wish to run your restore jobs.";
  } else if (job.scheduleType == 0) {
    area_.enableCutoffForScheduleJobPreferenceButton.visible = true;
    area_.cutoffTime.visible = true;
    area_.cuttOffTimeHelpBtn.visible = true;
    area_.notifyToolTipBtn.visible = true;
    area_.startImmediateJobButton.title = "Start the backup immediately";
    area_.startTimeLabel = "Backup start time:";
    // Read for backups only, since a restore hides the cut-off controls.
    getCutOffDetailsOfItemFromFile(job);
    area_.backupStartTimeToolTipBtn.toolTip = "Set the time at which your scheduled backup should start.";
    area_.dailyScheduleTooltipBtn.toolTip = "To run your backup jobs daily, select this option.";
    area_.daysTooltipBtn.toolTip = "Select the days of the week on which you wish to run your backup jobs.";
  }
  getEmailDetailsOfItemFromFile(job);
  area_.startImmediateJobButton.on = job.frequency == TarselScheduleItem::Immediate;
  // A running job is left out, so this call does not open controls that are closed for it. The
  // immediate button is enabled before enableAllItems(), which does not handle it itself but may
  // run the lock check that closes it again under a frequency lock.
  if (MonitorScheduleTexts::statusString(job) != "Inprogress") {
    area_.startImmediateJobButton.enabled = true;
    enableAllItems(true);
  }
  // A job counts as the console user's when its user name contains that name. For other jobs
  // getEmailDetailsOfItemFromFile() has loaded nothing, so the section is emptied here rather than
  // left with the previous job's address.
  if (job.username.find(consoleUser()) == std::string::npos) disableEmailSectionForOtherUsers();
  // An Immediate job stops at the first condition, so its time field is not opened here and the
  // locks are not applied again. For the rest the field is opened only if there is no readable
  // lock file.
  if (job.frequency != TarselScheduleItem::Immediate && !lockSchedulerDetails()) area_.scheduleTimeField.enabled = true;
  notifyArea();
}

void TarselSchedulerController::setSchedulerUI(const std::vector<TarselScheduleItem>& jobs) {
  resetSchedulerUI();
  // Each job overwrites the one before, so the last job of the list is what remains shown; an
  // empty list leaves the area reset.
  for (const auto& job : jobs) {
    area_.scheduleTime = job.scheduleTime;
    area_.cutoffTimeValue.reset();
    area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on = job.sendEmailNotification;
    area_.emailText = job.emailids;
    area_.mUserEmailField.enabled = job.sendEmailNotification;
    area_.notifyMeTag = job.notifyMe;
    area_.notifyMe.enabled = job.sendEmailNotification;
    area_.notifyToolTipBtn.enabled = job.sendEmailNotification;
    // The switch shows the opposite of the stored flag: notifyOnFailure false appears as on.
    area_.desktopNotificationButton.on = !job.notifyOnFailure;
    area_.shouldStartMissedScheduleBackupButton.on = job.shouldStartMissedScheduleBackup;
    setDaysUI(job);
    setNotifyMeToolTit();
    if (job.status != TarselScheduleItem::InProgress) enableAllItems(true);
    if (job.username.find(consoleUser()) == std::string::npos) disableEmailSectionForOtherUsers();
  }
  notifyArea();
}

void TarselSchedulerController::resetSchedulerUI() {
  area_.scheduleTime.reset();
  area_.cutoffTimeValue.reset();
  area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on = false;
  area_.enableCutoffForScheduleJobPreferenceButton.on = false;
  area_.startImmediateJobButton.on = false;
  area_.emailText.clear();
  // The address, threshold and tooltip controls follow the e-mail switch, which has just been
  // turned off.
  area_.mUserEmailField.enabled = false;
  area_.notifyMe.enabled = false;
  area_.notifyToolTipBtn.enabled = false;
  area_.desktopNotificationButton.on = false;
  area_.shouldStartMissedScheduleBackupButton.on = false;
  area_.dailyScheduleJobButton.on = false;
  resetAllDays(false);
  // These states ignore the administrator's locks, so a caller with a selected job has to apply
  // the locks after the reset.
  area_.dailyScheduleJobButton.enabled = true;
  area_.dayMatrixEnabled = true;
  area_.scheduleTimeField.enabled = true;
  area_.enableEmailIDNotificationForScheduleJobPreferenceButton.enabled = true;
  notifyArea();
}

void TarselSchedulerController::enableAllItems(bool enable) {
  // With a readable lock file the call above has already set the states, and `enable` has no
  // effect, whichever value it has.
  if (lockSchedulerDetails()) return;
  area_.dailyScheduleJobButton.enabled = enable;
  area_.scheduleTimeField.enabled = enable;
  area_.enableEmailIDNotificationForScheduleJobPreferenceButton.enabled = enable;
  area_.cutoffTime.enabled = enable;
  area_.enableCutoffForScheduleJobPreferenceButton.enabled = enable;
  area_.desktopNotificationButton.enabled = enable;
  area_.shouldStartMissedScheduleBackupButton.enabled = enable;
  area_.dayMatrixEnabled = enable;
  notifyArea();
}

void TarselSchedulerController::disableEmailSectionForOtherUsers() {
  area_.enableEmailIDNotificationForScheduleJobPreferenceButton.enabled = false;
  area_.notifyMe.enabled = false;
  area_.notifyToolTipBtn.enabled = false;
  area_.mUserEmailField.enabled = false;
  // Clears only what the area shows; the stored details are not written here.
  area_.emailText.clear();
  area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on = false;
  notifyArea();
}

// ---------------------------------------------------------------------------
// Notification details

void TarselSchedulerController::getEmailDetailsFromFile() {
  // Without a login there is no account to look up, and the area stays as the caller prepared it.
  if (!loginDetails()) return;
  const auto details = ScheduleSettingsFiles::read(ScheduleSettingsPaths::notificationDetails(services_.home, accountOfLogin()));
  if (details && details->size() > 0) {
    const auto m = *ScheduleSettingsFiles::notificationMembers(nullptr, false);
    const bool on = details->boolFor(m.emailSwitch);
    area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on = on;
    // Addresses and the two switches below are taken only if stored; otherwise the values left by
    // resetSchedulerUI() stay.
    if (details->contains(m.addresses)) area_.emailText = details->stringFor(m.addresses);
    area_.mUserEmailField.enabled = area_.notifyMe.enabled = area_.notifyToolTipBtn.enabled = on;
    area_.notifyMeTag = details->integerFor(m.notifyMe, 0);
    if (details->contains(m.desktopNotification)) area_.desktopNotificationButton.on = details->boolFor(m.desktopNotification);
    if (details->contains(m.startMissed))
      area_.shouldStartMissedScheduleBackupButton.on = details->boolFor(m.startMissed);
  }
  setNotifyMeToolTit();
}

void TarselSchedulerController::getEmailDetailsOfItemFromFile(const TarselScheduleItem& job) {
  // Another user's notification file is not read; setUIForSelectedItem() then closes the section
  // for such a job.
  if (job.username.find(consoleUser()) == std::string::npos) return;
  const auto details = ScheduleSettingsFiles::read(ScheduleSettingsPaths::notificationDetails(services_.home, accountOfJob(job)));
  if (!details) return;
  if (details->size() > 0) {
    // There may be no member set for this kind of job; then only the tooltip is renewed. A missing
    // file returns earlier and leaves the tooltip too.
    if (const auto m = ScheduleSettingsFiles::notificationMembers(&job, false)) {
      const bool on = details->boolFor(m->emailSwitch);
      area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on = on;
      if (details->contains(m->addresses)) area_.emailText = details->stringFor(m->addresses);
      area_.notifyMeTag = details->integerFor(m->notifyMe, 0);
      area_.mUserEmailField.enabled = area_.notifyMe.enabled = area_.notifyToolTipBtn.enabled = on;
      // The two switches the daemon obeys are shown as they are stored.
      if (details->contains(m->desktopNotification))
        area_.desktopNotificationButton.on = details->boolFor(m->desktopNotification);
      if (details->contains(m->startMissed))
        area_.shouldStartMissedScheduleBackupButton.on = details->boolFor(m->startMissed);
    }
  }
  setNotifyMeToolTit();
}

void TarselSchedulerController::writeNotificationDetails() {
  std::string account;
  std::optional<NotificationMembers> members;
  const auto job = selectedJob();
  // Without a selection the input becomes the login account's defaults, with one it goes to the
  // members of that job's kind. Reading makes the same split in getEmailDetailsFromFile() and
  // getEmailDetailsOfItemFromFile().
  if (!selectedRow_) {
    account = accountOfLogin();
    members = ScheduleSettingsFiles::notificationMembers(nullptr, true);
  } else {
    if (!job) return;  // no rows
    account = accountOfJob(*job);
    members = ScheduleSettingsFiles::notificationMembers(&*job, true);
  }
  const std::string path = ScheduleSettingsPaths::notificationDetails(services_.home, account);
  if (path.empty()) {
    monitorTrace("Schedule window: no notification details written: no usable account name");
    return;
  }
  // The edit sets only the members of this one kind, so it does not itself alter those of other
  // kinds in the same file. With no member set it changes nothing.
  const Status s = ScheduleSettingsFiles::updateNotificationDetails(path, [&](Value& d) {
    if (!members) return;
    d.set(members->emailSwitch, Value(area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on ? 1 : 0));
    d.set(members->addresses, Value(area_.emailText));
    d.set(members->notifyMe, Value(area_.notifyMeTag));
    // What the daemon obeys: without these nothing would ever turn them on.
    d.set(members->desktopNotification, Value(area_.desktopNotificationButton.on ? 1 : 0));
    d.set(members->startMissed, Value(area_.shouldStartMissedScheduleBackupButton.on ? 1 : 0));
  });
  if (!s) monitorTrace("Schedule window: notification details not written: " + s.message());
}

bool TarselSchedulerController::shouldValidEmail() {
  const AddressListCheck check = checkAddressList(area_.emailText);
  // The text as returned by the check replaces the input even when the list is invalid, so the
  // user corrects that form of it.
  area_.emailText = check.text;
  notifyArea();
  // An invalid list passes while the e-mail switch is off, as the addresses are then not in use.
  if (!area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on || check.valid) return true;
  ask("Please enter valid email address", {"OK"}, false, MVLocalizedString("Tarsel"));
  return false;
}

void TarselSchedulerController::setNotifyMeToolTit() {
  // Stays empty unless the account has its own entry with this member, so notifyMeToolTip() can
  // tell "nothing stored" from a stored 0.
  std::optional<std::int64_t> percent;
  if (const auto defaults = readDictionaryAt(userKeyPath(services_.home, "AppDefaultSettings")))
    if (const Value* entry = defaults->get(accountOfLogin()); entry && entry->isDictionary() &&
                                                                 entry->contains("NotifyFaiulreValue"))
      percent = entry->integerFor("NotifyFaiulreValue", 0);
  area_.notifyToolTipBtn.toolTip =
      notifyMeToolTip(percent, area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on);
}

void TarselSchedulerController::controlTextDidChange(const std::string& emailText) {
  area_.emailText = emailText;
  // The marker keeps updateUIForSelectedItem() from refilling the area over the text being typed.
  isEmailChanged_ = true;
  notifyArea();
}

void TarselSchedulerController::sendEmailNotificationButtonStateToggle(bool on) {
  isEmailChanged_ = true;
  area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on = on;
  area_.notifyMe.enabled = area_.notifyToolTipBtn.enabled = area_.mUserEmailField.enabled = on;
  setNotifyMeToolTit();
  notifyArea();
}

void TarselSchedulerController::notifyMeSelected(std::int64_t tag) {
  area_.notifyMeTag = tag;
  isEmailChanged_ = true;
  notifyArea();
}

// ---------------------------------------------------------------------------
// Cut-off details

WallTime TarselSchedulerController::getDefault5AMDateValue() const { return default5AMDate(clock_.now()); }

void TarselSchedulerController::getCutOffStateFromFile() {
  if (!loginDetails()) return;
  const auto details = ScheduleSettingsFiles::read(ScheduleSettingsPaths::cutoffDetails(paths_.localUser(), accountOfLogin()));
  if (!details) return;
  // Without a job, backup type 0 stands for the account's defaults; saveCutOffDetails() uses the
  // same type when nothing is selected.
  const auto m = *ScheduleSettingsFiles::cutoffMembers(0);
  const bool on = details->boolFor(m.on);
  area_.enableCutoffForScheduleJobPreferenceButton.on = on;
  const Value* time = details->get(m.time);
  // A stored time counts only while the switch is on and the value is a date. With the switch off,
  // a stored 02:30 is not shown and the default takes its place.
  area_.cutoffTimeValue = on && time && time->isDate() ? fromDate(*time) : getDefault5AMDateValue();
}

void TarselSchedulerController::getCutOffDetailsOfItemFromFile(const TarselScheduleItem& job) {
  const auto details = ScheduleSettingsFiles::read(ScheduleSettingsPaths::cutoffDetails(paths_.localUser(), accountOfJob(job)));
  // Without a file, or without members for this backup type, the cut-off controls keep their
  // present values.
  if (!details) return;
  const auto m = ScheduleSettingsFiles::cutoffMembers(job.backupType);
  if (!m) return;
  const bool on = details->boolFor(m->on);
  area_.enableCutoffForScheduleJobPreferenceButton.on = on;
  const Value* time = details->get(m->time);
  area_.cutoffTimeValue = on && time && time->isDate() ? fromDate(*time) : getDefault5AMDateValue();
}

void TarselSchedulerController::saveCutOffDetails() {
  // The question is asked only for an edited cut-off that is switched on, and only if no lock file
  // is readable. The lock check comes last because it also rewrites the area's enabled states.
  if (area_.enableCutoffForScheduleJobPreferenceButton.on && isCutoffChanged_ && !lockSchedulerDetails()) {
    area_.cutoffTime.enabled = true;
    const WallTime at = area_.cutoffTimeValue.value_or(getDefault5AMDateValue());
    // Without a session service the 12-hour form is used: half past five in the afternoon reads
    // "05:30:00 PM" rather than "17:30:00".
    const bool h24 = services_.session && services_.session->is24HourClock();
    const std::string message = cutoffConfirmationText(at, h24 ? "%H:%M:%S" : "%I:%M:%S %p");
    // Cancel does not end the save: the switch goes off, the time returns to the default, and both
    // are written below. With no alert set the answer is also "Cancel", the alternate button.
    if (ask(message, {"OK", "Cancel"}) == "Cancel") {
      area_.enableCutoffForScheduleJobPreferenceButton.on = false;
      area_.cutoffTimeValue = getDefault5AMDateValue();
    }
  }
  std::string account;
  std::optional<CutoffMembers> members;
  if (!selectedRow_) {
    account = accountOfLogin();
    members = ScheduleSettingsFiles::cutoffMembers(0);
  } else {
    const auto job = selectedJob();
    // A selected row that is no longer in the list has no account to write to.
    if (!job) return;
    account = accountOfJob(*job);
    members = ScheduleSettingsFiles::cutoffMembers(job->backupType);
  }
  const std::string path = ScheduleSettingsPaths::cutoffDetails(paths_.localUser(), account);
  if (path.empty()) {
    monitorTrace("Schedule window: no cut-off details written: no usable account name");
    return;
  }
  // Worked out again because Cancel may have replaced the time since the question was put.
  const WallTime at = area_.cutoffTimeValue.value_or(getDefault5AMDateValue());
  const double secs = std::chrono::duration<double>(at.time_since_epoch()).count();
  const Status s = ScheduleSettingsFiles::updateCutoffDetails(path, clock_, kLockWait, [&](Value& d) {
    if (!members) return;
    // The switch is stored as a boolean here, while the notification switches are stored as 1 or
    // 0. The time is written even when the switch is off, though the readers above then show the
    // default.
    d.set(members->on, Value(area_.enableCutoffForScheduleJobPreferenceButton.on));
    d.set(members->time, Value::dateFromSeconds1970(secs));
  });
  if (!s) monitorTrace("Schedule window: cut-off details not written: " + s.message());
  notifyArea();
}

}  // namespace tarsel::monitor
