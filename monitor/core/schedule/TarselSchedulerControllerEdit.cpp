// TarselSchedulerController: the edit sheet (open, fill, store, cancel), the
// start time of a running job, and deleting from the toolbar.
#include <algorithm>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/schedule/ScheduleSettingsPaths.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/schedule/LocalDates.h"
#include "monitor/core/schedule/MonitorScheduleTexts.h"
#include "monitor/core/schedule/ScheduleSettingsFiles.h"
#include "monitor/core/schedule/TarselSchedulerController.h"

namespace tarsel::monitor {

namespace {

// Opens the selected job in an edit sheet, checks and stores what the user set there, and retimes
// or deletes jobs. Opening copies the job into sheet_.record, and the edits stay in sheet_ until
// updateSchedulerEditWindow writes them to the job list, the preferences and the cut-off details;
// cancelling closes the sheet without writing them. On a save, the rows switched on in the sheet
// decide how the job is timed. editSchedule and the toolbar's delete refuse a job whose status
// text is "Inprogress", while editScheduleTime can replace and stop a running one after asking.
constexpr const char* kCannotEditRunning = "You cannot edit a scheduled job which is currently in progress.";

// Fractions of a second survive down to the clock's own tick; the cast cuts off anything finer.
Clock::WallTime fromDate(const Value& v) {
  return Clock::WallTime(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(v.date().secondsSince1970)));
}

Value dateValue(Clock::WallTime t) {
  return Value::dateFromSeconds1970(std::chrono::duration<double>(t.time_since_epoch()).count());
}

}  // namespace

// A running job is refused before the sheet is filled, so sheet_ is untouched by then. With no
// jobs configured, a missing selection is passed over in silence.
void TarselSchedulerController::editSchedule() {
  shouldEditOnceJob_ = false;
  const auto selected = selectedJob();
  if (!selected) {
    if (!configured_.empty()) tell("Select the scheduled job that you wish to edit.", true);
    return;
  }
  stopRefreshTimer();
  const TarselScheduleItem j = *selected;
  setScheduleItemOfSelectedIndex(j);
  if (MonitorScheduleTexts::statusString(j) == "Inprogress") {
    tell(kCannotEditRunning, true);
    return;
  }
  // True for an Immediate job whose account has, say, one Immediate and one Daily job configured.
  // If the edited job is then saved without row 2, updateSchedulerEditWindow removes the account's
  // jobs that aren't Immediate.
  if (MonitorScheduleTexts::frequencyString(j) == "Immediate" &&
      std::count_if(configured_.begin(), configured_.end(),
                    [&](const TarselScheduleItem& i) { return i.TarselUserName == j.TarselUserName; }) >= 2)
    shouldEditOnceJob_ = true;
  setScheduledJobFields();
}

// Starts from a blank sheet so that nothing from an earlier edit shows through. Clearing
// isNewSchedule_ makes the save update the stored job instead of adding one.
void TarselSchedulerController::setScheduledJobFields() {
  const auto selected = selectedJob();
  if (!selected) return;
  sheet_ = ScheduleEditorSheet{};
  ScheduleEditorSheet& s = sheet_;
  s.record = *selected;
  s.open = true;
  isNewSchedule_ = false;
  isEditingSchedule_ = true;
  setEditing(true);
  s.logExtract.enabled = s.notifyOnFailure.enabled = s.notifyAlways.enabled = s.record.sendEmailNotification;
  s.notifyOnFailure.on = s.record.notifyOnFailure;
  s.notifyAlways.on = !s.record.notifyOnFailure;
  s.logExtract.on = s.record.sendLogExtract;
  TarselScheduleItem& j = s.record;
  switch (j.frequency) {
    case TarselScheduleItem::Daily:
      s.rows = {true, false, false, false};
      s.row0Title = "Daily Schedule";
      for (int d = 0; d < 7; ++d) s.pickerDays.push_back(d);
      break;
    case TarselScheduleItem::SelectedDays:
      s.rows = {true, false, false, false};
      s.row0Title = "Week-Day(s)";
      if (j.selectedDaysForSchedule.empty()) j.selectedDaysForSchedule = {1, 2, 3, 4, 5};
      s.pickerDays = j.selectedDaysForSchedule;
      break;
    case TarselScheduleItem::OldWeekly:
      s.rows = {true, false, false, false};
      // This is also the title for SelectedDays, and the save goes by the title: an OldWeekly job
      // saved from this sheet becomes a SelectedDays job. Without stored days it gets the one
      // weekday of its schedule time.
      s.row0Title = "Week-Day(s)";
      if (j.selectedDaysForSchedule.empty()) j.selectedDaysForSchedule = {localWeekday(j.scheduleTime)};
      s.pickerDays = j.selectedDaysForSchedule;
      break;
    case TarselScheduleItem::Hourly: s.rows = {false, true, false, false}; break;
    case TarselScheduleItem::Immediate:
      s.rows = {false, false, true, false};
      if (!lockSchedulerDetails()) s.startTime.enabled = false;
      break;
    case TarselScheduleItem::Monthly:
      s.rows = {false, false, false, true};
      s.dayPopup.enabled = true;
      s.dayPopupDay = localDateParts(j.scheduleTime).day;
      break;
    default: break;
  }
  std::sort(s.pickerDays.begin(), s.pickerDays.end());
  s.cutoffTime = getDefault5AMDateValue();
  const auto prefs = readDictionaryAt(pathForApplicationFile(17));
  const auto cutoff = ScheduleSettingsFiles::read(ScheduleSettingsPaths::cutoffDetails(paths_.localUser(), j.TarselUserName));
  s.cutoff.on = cutoff && cutoff->boolFor("EnableCutoffTimeKey");
  // The space at the end belongs to the key, and the save writes the same spelling. Changing only
  // one of the two would make the switch open as off.
  s.desktopNotification.on = prefs && prefs->boolFor("DesktopNotificationKey ");
  s.startMissed.on = prefs && prefs->boolFor("StartMissedScheduleBackupKey");
  s.cutoffTimeControl.enabled = s.cutoff.on;
  // cutoff.on can be true only when the account's file was read, so cutoff may be dereferenced
  // here without another test.
  if (s.cutoff.on)
    if (const Value* t = cutoff->get("CutoffTimeKey"); t && t->isDate()) s.cutoffTime = fromDate(*t);
  if (!s.rowOn(4)) s.dayPopupDay = localDateParts(clock_.now()).day;
  lockSchedulerDetails();
  notifySheet();
}

// Returns false only when the notification addresses are missing or wrong, and the sheet then
// stays open. Failures to write the preferences or the cut-off details are just logged, and the
// save still counts as done.
bool TarselSchedulerController::updateSchedulerEditWindow() {
  ScheduleEditorSheet& s = sheet_;
  if (!s.open) return true;
  const Value login = loginDetails().value_or(Value::makeDictionary());
  auto prefs = readDictionaryAt(pathForApplicationFile(17));
  auto close = [&] {
    s.open = false;
    isNewSchedule_ = isCreatingNewSchedule_ = isEditingSchedule_ = false;
    setEditing(false);
    notifySheet();
  };
  if (!(s.rowOn(0) || s.rowOn(1) || s.rowOn(2) || s.rowOn(4))) {
    // No time setting left: the job loses its schedule, unless the stored
    // copy of it runs.
    if (const auto selected = selectedJob(); selected && editedReference_) {
      const auto items = TarselSchedulerDetailsForAllUsers();
      const std::string freq = MonitorScheduleTexts::frequencyString(*editedReference_);
      // The stored job is matched by frequency text and user name, and the first match settles it:
      // in progress, it stays; otherwise the selected job is deleted. Without a match nothing is
      // deleted.
      for (const auto& i : items) {
        if (MonitorScheduleTexts::frequencyString(i) != freq || i.username != editedReference_->username) continue;
        if (MonitorScheduleTexts::statusString(i) != "Inprogress") TarselDeleteSchedulerDeatils(*selected);
        break;
      }
    }
    close();
    return true;
  }
  TarselScheduleItem j = s.record;
  if (shouldEditOnceJob_ && !s.rowOn(2)) deleteExistingJobOnEditingOnce(j.TarselUserName);
  shouldEditOnceJob_ = false;
  if (const auto multi = readDictionaryAt(pathForApplicationFile(19)))
    if (const Value* entry = multi->get(j.TarselUserName); entry && entry->isDictionary() &&
                                                           entry->contains("EnableMultipleMacBackupKey")) {
      // State "1" with a folder name gives that folder; "1" without one, or another state such as
      // "0", gives "MyTarsel". An account without this entry keeps the destination in its record.
      const std::string folder = entry->stringFor("MultipleMacFolderName");
      j.destination = entry->stringFor("EnableMultipleMacBackupKey") == "1" && !folder.empty() ? folder : "MyTarsel";
    }
  // Without a quotaServername entry the lookup takes two steps: the value stored under
  // MervoUserName is itself the key of the server name.
  if (j.quotaServerName.empty())
    j.quotaServerName = login.contains("quotaServername") ? login.stringFor("quotaServername")
                                                          : login.stringFor(login.stringFor("MervoUserName"));
  const WallTime now = clock_.now();
  // Row 0 serves both daily and week-day jobs, so its title tells them apart. The titles compared
  // here must match those set in setScheduledJobFields.
  if (s.rowOn(0) && s.row0Title == "Daily Schedule") {
    j.selectedDaysForSchedule.clear();
    j.frequency = TarselScheduleItem::Daily;
    j.setScheduleTime(rules_.nextscheduleDateForDailySchedule(j.scheduleTime));
  } else if (s.rowOn(0) && s.row0Title == "Week-Day(s)") {
    j.frequency = TarselScheduleItem::SelectedDays;
    // The job gets the picker's days either way; the member is refreshed only if it already held
    // some. The days must be in the job before nextScheduleTransferDate works from it.
    if (!mSelectedDaysForSchedule_.empty()) mSelectedDaysForSchedule_ = s.pickerDays;
    j.selectedDaysForSchedule = mSelectedDaysForSchedule_.empty() ? s.pickerDays : mSelectedDaysForSchedule_;
    j.setScheduleTime(rules_.nextScheduleTransferDate(j, j.scheduleTime));
  } else if (s.rowOn(1)) {
    // The weekday is that of the moment 45 seconds ahead: at 23:59:30 that is 00:00:15, so the job
    // gets the next day's weekday.
    j.selectedDaysForSchedule = {localWeekday(now + std::chrono::seconds(45))};
  } else if (s.rowOn(2) && j.scheduleTimeSettings == 2) {
    const WallTime t = now + std::chrono::seconds(30);
    j.selectedDaysForSchedule = {localWeekday(t)};
    j.setScheduleTime(t);
  } else if (s.rowOn(4)) {
    j.frequency = TarselScheduleItem::Monthly;
    const WallTime t = now + std::chrono::seconds(45);
    j.selectedDaysForSchedule = {localWeekday(t)};
    const LocalDateParts tp = localDateParts(t);
    const LocalDateParts picker = localDateParts(j.scheduleTime);
    // The day comes from the popup and the time of day from the record. On 20 March, day 5 at
    // 09:30 gives 5 March, which has passed, so the next line moves it to 5 April at 09:30.
    WallTime d = makeLocalDate({tp.year, tp.month, s.dayPopupDay, picker.hour, picker.minute, picker.second});
    if (d < now) d = addCalendarMonths(d, 1);
    j.setScheduleTime(d);
  }
  j.sendLogExtract = s.logExtract.on;
  j.notifyOnFailure = s.notifyOnFailure.on;
  j.shouldStartMissedScheduleBackup = s.startMissed.on;
  if (j.sendEmailNotification) {
    if (j.emailids.empty()) {
      tell("Enter an email address to receive the email notification");
      if (j.frequency == TarselScheduleItem::Immediate) checkExistanceOfOnceForSameUser(j);
      return false;
    }
    // Tests the pieces between commas one by one, and the first bad one ends the save before this
    // job is written. A comma at the end still yields an empty last piece, which has to pass too.
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = j.emailids.find(',', start);
      const std::string piece = j.emailids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // The anchored pattern too: nothing but one address per piece is stored.
      if (!MVUtility::isEmailID(piece) || !isValidEmail(removeStartSpaceFrom(piece))) {
        tell("Provide a valid email address");
        return false;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  j.password.clear();
  if (isNewSchedule_) TarseladdSchedulerDetails(j);
  else TarselUpdateSchedule(j);
  // If the preferences can't be read, no new file is made. The cut-off goes into the account's own
  // entry, whose other members are carried over; the two switches sit at the top level, outside
  // any account.
  if (prefs) {
    Value entry = prefs->get(j.TarselUserName) && prefs->get(j.TarselUserName)->isDictionary()
                      ? *prefs->get(j.TarselUserName)
                      : Value::makeDictionary();
    entry.set("EnableCutoffTimeKey", Value(s.cutoff.on));
    entry.set("CutoffTimeKey", dateValue(s.cutoffTime));
    prefs->set(j.TarselUserName, std::move(entry));
    prefs->set("DesktopNotificationKey ", Value(s.desktopNotification.on));
    prefs->set("StartMissedScheduleBackupKey", Value(s.startMissed.on));
    if (Status st = writePlistFile(pathForApplicationFile(17), *prefs, PlistFormat::Xml, 0644); !st)
      MVLogger::logMonitorTrace("Schedule window: preferences not written: " + st.message());
  }
  // The daemon's cut-off reads the shared cut-off details: the sheet's cut-off
  // goes there too, or it would never take effect.
  if (const auto members = ScheduleSettingsFiles::cutoffMembers(j.backupType); members && j.scheduleType == 0) {
    const Status st = ScheduleSettingsFiles::updateCutoffDetails(
        ScheduleSettingsPaths::cutoffDetails(paths_.localUser(), accountOfJob(j)), clock_, kLockWait, [&](Value& d) {
          d.set(members->on, Value(s.cutoff.on));
          d.set(members->time, dateValue(s.cutoffTime));
        });
    if (!st) MVLogger::logMonitorTrace("Schedule window: cut-off details not written: " + st.message());
  }
  isNewSchedule_ = false;
  if (j.frequency == TarselScheduleItem::Immediate) {
    // Only a stored "0" is changed to "2"; other content, or a file that can't be read, leaves the
    // state as it is.
    const auto state = readWholeFile(pathForApplicationFile(7), 64);
    if (state && *state == "0") writeSchedulerState("2");
  }
  close();
  if (j.frequency == TarselScheduleItem::Immediate) checkExistanceOfOnceForSameUser(j);
  return true;
}

void TarselSchedulerController::cancelSchedulerEditWindow() {
  sheet_.open = false;
  ReloadSchedules();
  isCreatingNewSchedule_ = isEditingSchedule_ = false;
  setEditing(false);
  notifySheet();
}

void TarselSchedulerController::deleteExistingJobOnEditingOnce(const std::string& account) {
  change("the account's other jobs", [&](std::vector<TarselScheduleItem>& items) {
    const auto before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const TarselScheduleItem& i) {
                                 return i.TarselUserName == account &&
                                        MonitorScheduleTexts::frequencyString(i) != "Immediate";
                               }),
                items.end());
    return items.size() != before;
  });
}

void TarselSchedulerController::editScheduleTime(WallTime t) {
  const auto selected = selectedJob();
  if (!selected) return;
  area_.scheduleTime = t;
  const TarselScheduleItem j = *selected;
  if (j.status == TarselScheduleItem::InProgress && j.modify == 0 && j.frequency != TarselScheduleItem::Immediate) {
    if (ask("Scheduled job is in progress. Modifying the Scheduler parameters will interrupt the job and it will "
            "restart only at the modified time.\n\nWould you like to proceed?",
            {"No", "Yes"}) == "Yes") {
      TarselScheduleItem changed = j;
      changed.setScheduleTime(t);
      const TarselScheduleItem replacement = createNewScheduleFromUIBeforeDeleteWithSelectedSchdule(changed);
      // The replacement goes into the list before the running job is stopped, so the stop doesn't
      // cost the account its schedule. Both calls need j, the copy from before the change, to
      // identify the old job.
      replaceJobOfKind(j, replacement);
      refreshView();
      ReloadSchedules();
      stopRunningJob(&j);
    } else {
      updateUIForSelectedItem();
    }
    return;
  }
  updateSchedulerDetails();
}

void TarselSchedulerController::deleteSchedule() {
  deleteSchedule(selectedRow_ ? std::vector<std::size_t>{*selectedRow_} : std::vector<std::size_t>{});
}

void TarselSchedulerController::deleteSchedule(const std::vector<std::size_t>& rows) {
  (void)deleteSchedulesAtRows(
      rows, [this] { return ask("Are you sure you wish to delete the Scheduled job?", {"No", "Yes"}) == "Yes"; });
}

// Rows beyond the list are dropped. One job in progress refuses the whole set: with rows 0, 1 and
// 2 chosen and row 1 running, nothing is deleted. The question comes only after these checks, and
// state "0" only after a successful delete.
bool TarselSchedulerController::deleteSchedulesAtRows(const std::vector<std::size_t>& rows,
                                                      const std::function<bool()>& confirm) {
  std::vector<std::size_t> chosen;
  for (std::size_t row : rows)
    if (row < configured_.size()) chosen.push_back(row);
  if (chosen.empty()) {
    if (!configured_.empty()) tell("Select a scheduled job that you wish to delete.");
    return false;
  }
  for (std::size_t row : chosen) {
    if (MonitorScheduleTexts::statusString(configured_[row]) == "Inprogress") {
      tell("You cannot delete a scheduled job which is in progress.");
      return false;
    }
  }
  if (!confirm()) return false;
  if (!TarselDeleteSchedulerDeatilsAtIndices(chosen)) return false;
  writeSchedulerState("0");
  return true;
}

// An open edit doesn't hold up closing: it is cancelled, its changes are not stored, and the
// result is true either way.
bool TarselSchedulerController::canCloseAllWindows() {
  if (!isEditingSchedule_) return true;
  tell(MVLocalizedString(kCannotEditRunning));
  cancelSchedulerEditWindow();
  return true;
}

}  // namespace tarsel::monitor
