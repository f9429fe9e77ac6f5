// TarselSchedulerController: the timing controls: the weekday row and the
// daily switch of the settings area (they change the selected job at once),
// the edit sheet's time-setting rows, weekday picker, day-of-month pop-up and
// cut-off switch, and the stop of the running job.
#include <algorithm>
#include <ctime>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/WebRequestForms.h"
#include "monitor/core/schedule/LocalDates.h"
#include "monitor/core/schedule/ScheduleSettingsFiles.h"
#include "monitor/core/schedule/TarselSchedulerController.h"

namespace tarsel::monitor {

namespace {

// Put to the user before a running job is replaced by a re-timed one. getSelectedDays and
// setDailyJob go on only after "Yes".
constexpr const char* kModifyRunning =
    "Scheduled job is in progress. Modifying the Scheduler parameters will interrupt the job and it will restart only "
    "at the modified time.\n\nWould you like to proceed?";
constexpr const char* kStopAndDelete = "Scheduled job is in progress. Would you like to stop it and delete the job?";
// The daemon refuses a scheduled online backup of such a plan with this text.
constexpr const char* kMobileOnlyRefusal =
    "Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited computers and "
    "devices.";

}  // namespace

// ---------------------------------------------------------------------------
// Settings area: daily switch and weekday row

void TarselSchedulerController::setDailyJobTitle(long n) {
  if (n >= 1 && n <= 6) {
    area_.dailyScheduleJobButton.on = true;
    area_.dailyScheduleJobButton.title = "Week-Day(s)";
  } else if (n == 0) {
    area_.dailyScheduleJobButton.title = "Daily schedule";
    area_.dailyScheduleJobButton.on = false;
    setStartTimeEnabledUnlessLocked(false);
  } else if (n == 7) {
    area_.dailyScheduleJobButton.on = true;
    area_.dailyScheduleJobButton.title = "Daily schedule";
  }
  notifyArea();
}

void TarselSchedulerController::setDaysUI(const TarselScheduleItem& job) {
  // Daily and Hourly jobs are shown with the whole week ticked, whatever their stored day list
  // says. For other frequencies the title follows the length of that list, and the ticks are
  // cleared before the stored days are set, so none is left from the job shown before.
  if (job.frequency != TarselScheduleItem::Daily && job.frequency != TarselScheduleItem::Hourly) {
    setDailyJobTitle(static_cast<long>(job.selectedDaysForSchedule.size()));
    resetAllDays(false);
    // Stored days serve as indexes into the seven ticks, so a value outside 0 to 6 is skipped
    // rather than written past the array.
    for (auto d : job.selectedDaysForSchedule)
      if (d >= 0 && d <= 6) area_.days[static_cast<std::size_t>(d)] = true;
  } else {
    resetAllDays(true);
    area_.dailyScheduleJobButton.on = true;
    area_.dailyScheduleJobButton.title = "Daily schedule";
  }
  notifyArea();
}

// Returns the indexes of the ticked days in ascending order: ticks at positions 1 and 3 give {1,
// 3}. The size of the result is what callers use to tell daily, some days and none apart.
std::vector<std::int64_t> TarselSchedulerController::getDaysFromUI() const {
  std::vector<std::int64_t> out;
  for (int d = 0; d < 7; ++d)
    if (area_.days[static_cast<std::size_t>(d)]) out.push_back(d);
  return out;
}

void TarselSchedulerController::resetAllDays(bool on) {
  area_.days.fill(on);
  refreshView();
  notifyArea();
}

// Has a visible side effect: when it returns true, the user has already been told why, so callers
// only put the controls back. An account that is no single path component, or whose information
// cannot be read, counts as not refused.
bool TarselSchedulerController::planRefusesOnlineRun(const std::string& account) {
  if (!isSinglePathComponent(account)) return false;
  const auto info = readDictionaryAt(fillPlaceholders(MVLocalizedString("UserInfoPath"), {account}));
  if (!info || info->stringFor("plan_type") != "MobileOnly") return false;
  tell(kMobileOnlyRefusal);
  return true;
}

void TarselSchedulerController::getSelectedDays() {
  const auto selected = selectedJob();
  // Without a selection the change would create a job, and createNewScheduleFromUI gives it
  // schedule type 0 and backup type 0. That is why it is treated here like a selected online job.
  const bool online = !selected || (selected->scheduleType == 0 && selected->backupType == 0);
  const auto login = loginDetails();
  if (online && login && planRefusesOnlineRun(login->stringFor("Username"))) {
    // The user's click has already altered the ticks, so a refusal must restore them: from the
    // selected job, or to an empty week if there is none.
    if (selected) setUIForSelectedItem(*selected);
    else resetAllDays(false);
    return;
  }
  const auto days = getDaysFromUI();
  const long n = static_cast<long>(days.size());
  // The question is asked only for a job in progress whose modify is 0. Any other job takes the
  // shorter path at the end of the method, without a question or a stop.
  if (selected && selected->status == TarselScheduleItem::InProgress && selected->modify == 0) {
    const TarselScheduleItem j = *selected;
    if (ask(kModifyRunning, {"Yes", "No"}) != "Yes") {
      updateUIForSelectedItem();
      return;
    }
    setDailyJobTitle(n);
    if (area_.dailyScheduleJobButton.on) area_.startImmediateJobButton.on = false;
    setStartTimeEnabledUnlessLocked(true);
    refreshView();
    // The replacement keeps the job's stored time and takes only the new days and frequency.
    // createNewScheduleFromUIBeforeDeleteWithSelectedSchdule then works out the next run from
    // them.
    TarselScheduleItem changed = j;
    changed.selectedDaysForSchedule = days;
    if (n == 0) {
      removeSchduleJobsForUser(j.username, j.scheduleType, j.backupType);
      ReloadSchedules();
      return;
    }
    changed.frequency = n == 7 ? TarselScheduleItem::Daily : TarselScheduleItem::SelectedDays;
    TarselScheduleItem replacement = createNewScheduleFromUIBeforeDeleteWithSelectedSchdule(changed);
    if (j.frequency == TarselScheduleItem::Immediate) replacement.modify = 0;
    replaceJobOfKind(j, replacement);
    stopRunningJob(&j);
    return;
  }
  setDailyJobTitle(n);
  if (area_.dailyScheduleJobButton.on) area_.startImmediateJobButton.on = false;
  setStartTimeEnabledUnlessLocked(true);
  refreshView();
  // With at least one day the shown job is updated or created. With none, the selected job is
  // removed, provided it has a user name.
  if (n > 0) updateSchedulerDetails();
  else if (selected && !selected->username.empty())
    removeSchduleJobsForUser(selected->username, selected->scheduleType, selected->backupType);
  ReloadSchedules();
}

void TarselSchedulerController::setDailyJob(bool on) {
  const auto selected = selectedJob();
  // The plan is checked here only when nothing is selected, which is when switching on could
  // create a new online job.
  if (!selected) {
    const auto login = loginDetails();
    if (login && planRefusesOnlineRun(login->stringFor("Username"))) {
      area_.dailyScheduleJobButton.on = false;
      notifyArea();
      return;
    }
  }
  area_.dailyScheduleJobButton.on = on;
  // Worked out before any list change. Two cases need the user's consent: switching off a running
  // Daily or SelectedDays job, and switching on daily timing for a running Immediate job. Other
  // combinations fall through to the common part below.
  const bool running = selected && selected->status == TarselScheduleItem::InProgress && selected->modify == 0;
  if (running && !on &&
      (selected->frequency == TarselScheduleItem::Daily || selected->frequency == TarselScheduleItem::SelectedDays)) {
    const TarselScheduleItem j = *selected;
    if (ask(kStopAndDelete, {"Yes", "No"}) != "Yes") {
      updateUIForSelectedItem();
      return;
    }
    area_.dailyScheduleJobButton.title = "Daily schedule";
    resetAllDays(false);
    setStartTimeEnabledUnlessLocked(true);
    // If the immediate switch is still on, the job is not deleted. Control then reaches the common
    // part, which saves it through updateSchedulerDetails.
    if (!area_.startImmediateJobButton.on && !area_.dailyScheduleJobButton.on) {
      setStartTimeEnabledUnlessLocked(false);
      if (!j.username.empty()) removeSchduleJobsForUser(j.username, j.scheduleType, j.backupType);
      ReloadSchedules();
      stopRunningJob(&j);
      return;
    }
  } else if (running && on && selected->frequency == TarselScheduleItem::Immediate) {
    const TarselScheduleItem j = *selected;
    if (ask(kModifyRunning, {"Yes", "No"}) != "Yes") {
      updateUIForSelectedItem();
      return;
    }
    area_.dailyScheduleJobButton.title = "Daily schedule";
    // Must precede getDaysFromUI below, which reads these ticks: with the whole week set, the
    // changed job gets the days 0 to 6 to go with its Daily frequency.
    resetAllDays(true);
    setStartTimeEnabledUnlessLocked(true);
    area_.startImmediateJobButton.on = false;
    TarselScheduleItem changed = j;
    changed.frequency = TarselScheduleItem::Daily;
    changed.selectedDaysForSchedule = getDaysFromUI();
    if (area_.scheduleTime) changed.setScheduleTime(*area_.scheduleTime);
    const TarselScheduleItem replacement = createNewScheduleFromUIBeforeDeleteWithSelectedSchdule(changed);
    replaceJobOfKind(j, replacement);
    stopRunningJob(&j);
    return;
  }
  area_.dailyScheduleJobButton.title = "Daily schedule";
  resetAllDays(on);
  setStartTimeEnabledUnlessLocked(true);
  if (on) area_.startImmediateJobButton.on = false;
  // With both switches off no timing is left, so the field is disabled again and the selected job
  // removed. If either is on, the settings are saved instead.
  if (!area_.startImmediateJobButton.on && !area_.dailyScheduleJobButton.on) {
    setStartTimeEnabledUnlessLocked(false);
    if (selected && !selected->username.empty())
      removeSchduleJobsForUser(selected->username, selected->scheduleType, selected->backupType);
  } else {
    refreshView();
    updateSchedulerDetails();
  }
  notifyArea();
}

// ---------------------------------------------------------------------------
// The stop

void TarselSchedulerController::stopRunningJob(const TarselScheduleItem* running) {
  // The state is written before the stop request, and also when there is no service to send the
  // request to.
  writeSchedulerState("3");
  if (running) {
    // The account is taken from different fields: with the storage service it is the part of
    // username before ": ", otherwise TarselUserName. The choice is kept in currentUser_ and
    // currentType_, which the request below reads.
    currentUser_ = isStorageService() ? running->username.substr(0, running->username.find(": "))
                                      : running->TarselUserName;
    currentType_ = running->scheduleType;
  } else {
    // Called for its effect, as its result is not used. With no job passed in, the request goes
    // out with currentUser_ and currentType_ as they stand after this call.
    isScheduleBackupInProgress();
  }
  if (services_.scheduledJob)
    services_.scheduledJob->stopScheduledOperation(Value::makeDictionary(
        {{"userName", Value(currentUser_)}, {"operationType", Value(currentType_ == 1 ? 2 : 0)}}));
}

// ---------------------------------------------------------------------------
// The edit sheet's time settings

void TarselSchedulerController::updateScheduleTimeSettings(int row, bool cellOn) {
  // The row is used as an index into the four row switches, so other numbers are turned away
  // before anything is altered.
  if (row < 0 || row > 3) return;
  ScheduleEditorSheet& s = sheet_;
  const bool locked = lockSchedulerDetails();
  s.rows[static_cast<std::size_t>(row)] = cellOn;
  auto othersOff = [&] {
    for (int r = 0; r < 4; ++r)
      if (r != row) s.rows[static_cast<std::size_t>(r)] = false;
  };
  auto pickAll = [&](bool all) {
    s.pickerDays.clear();
    if (all)
      for (int d = 0; d < 7; ++d) s.pickerDays.push_back(d);
  };
  if (row == 0 && s.row0Title == "Daily Schedule") {
    // Clicking the daily row again flips between the whole week and no day. If all days were
    // picked, the flag becomes false and the picker is emptied, even when cellOn is true; with
    // cellOn false the result is no day in either case.
    dailyRowAllDays_ = !dailyRowAllDays_ && cellOn;
    s.row0Title = "Daily Schedule";
    pickAll(dailyRowAllDays_);
    s.record.setScheduleTime(clock_.now());
    s.record.frequency = TarselScheduleItem::Daily;
    othersOff();
  } else if (row == 0) {
    // Reached when stateDidChange has left the title at "Week-Day(s)". The click turns the row
    // back to the daily title, and the flag follows the cell instead of being flipped. Time and
    // frequency of the record stay as they are.
    s.row0Title = "Daily Schedule";
    dailyRowAllDays_ = cellOn;
    pickAll(cellOn);
    othersOff();
  } else if (row == 1) {
    s.record.setScheduleTime(clock_.now());
    s.record.frequency = TarselScheduleItem::Hourly;
    pickAll(false);
    dailyRowAllDays_ = false;
    othersOff();
  } else if (row == 2) {
    s.record.setScheduleTime(clock_.now());
    s.record.frequency = TarselScheduleItem::Immediate;
    pickAll(false);
    dailyRowAllDays_ = false;
    if (!locked) s.startTime.enabled = false;
    othersOff();
  } else {
    // Unlike the hourly and immediate rows, this one leaves the record's time alone, since
    // dayPopupSelected stores the chosen day of the month in it.
    s.record.frequency = TarselScheduleItem::Monthly;
    pickAll(false);
    dailyRowAllDays_ = false;
    othersOff();
  }
  s.record.scheduleTimeSettings = row;
  const bool any = s.rowOn(0) || s.rowOn(1) || s.rowOn(2) || s.rowOn(4);
  if (!any) {
    if (!locked) {
      s.startTime.enabled = s.desktopNotification.enabled = s.emailField.enabled = s.cutoff.enabled = false;
      s.emailNotification.enabled = s.logExtract.enabled = s.notifyOnFailure.enabled = s.notifyAlways.enabled = false;
    }
    s.dayPopup.enabled = false;
  } else if (!locked) {
    s.startTime.enabled = !s.rowOn(2);
    s.desktopNotification.enabled = s.emailField.enabled = s.cutoff.enabled = s.emailNotification.enabled = true;
    // The log and notify choices belong to the email notification, so they open only if the record
    // has it switched on.
    s.logExtract.enabled = s.notifyOnFailure.enabled = s.notifyAlways.enabled = s.record.sendEmailNotification;
    if (s.cutoff.on) s.cutoffTimeControl.enabled = true;
    s.dayPopup.enabled = !(s.rowOn(0) || s.rowOn(1) || s.rowOn(2));
  }
  notifySheet();
}

void TarselSchedulerController::popupButtonWillPop() {
  // Opening the day-of-month pop-up moves the sheet to the monthly row. Weekday picks are dropped
  // at the same time, because the two kinds of timing exclude each other.
  sheet_.rows = {false, false, false, true};
  sheet_.pickerDays.clear();
  dailyRowAllDays_ = false;
  popupButtonSelectedFlag_ = true;
  notifySheet();
}

void TarselSchedulerController::dayPopupSelected(int day) {
  sheet_.dayPopupDay = day;
  // Only the day is replaced, so month, year and time of day come from the record. Choosing 31
  // while the record stands in April gives 1 May, yet dayPopupDay goes on showing 31.
  LocalDateParts p = localDateParts(sheet_.record.scheduleTime);
  p.day = day;  // an invalid day rolls over into the next month
  sheet_.record.setScheduleTime(makeLocalDate(p));
  notifySheet();
}

void TarselSchedulerController::stateDidChange(const std::vector<std::int64_t>& pickerDays) {
  ScheduleEditorSheet& s = sheet_;
  s.pickerDays = pickerDays;
  s.dayPopup.enabled = false;
  s.rows[1] = s.rows[2] = s.rows[3] = false;
  // Seven picks count as daily, one to six as weekdays and none switches the row off. For one to
  // six, dailyRowAllDays_ is not updated; that does no harm, as the changed title sends the next
  // click on row 0 to the branch that sets the flag anew.
  const std::size_t n = pickerDays.size();
  if (n == 7) {
    s.rows[0] = true;
    s.row0Title = "Daily Schedule";
    dailyRowAllDays_ = true;
  } else if (n >= 1) {
    s.row0Title = "Week-Day(s)";
    s.rows[0] = true;
    mSelectedDaysForSchedule_ = pickerDays;
  } else {
    s.row0Title = "Daily Schedule";
    s.rows[0] = false;
    dailyRowAllDays_ = false;
  }
  if (!lockSchedulerDetails()) {
    if (n == 0) {
      s.startTime.enabled = s.desktopNotification.enabled = s.emailField.enabled = s.cutoff.enabled = false;
      s.emailNotification.enabled = s.logExtract.enabled = s.notifyOnFailure.enabled = s.notifyAlways.enabled = false;
      s.dayPopup.enabled = false;
    } else {
      s.startTime.enabled = s.desktopNotification.enabled = s.emailField.enabled = s.cutoff.enabled = true;
      s.emailNotification.enabled = true;
      s.logExtract.enabled = s.notifyOnFailure.enabled = s.notifyAlways.enabled = s.record.sendEmailNotification;
    }
  }
  notifySheet();
}

void TarselSchedulerController::enableCuttoffTime(bool on) {
  ScheduleEditorSheet& s = sheet_;
  s.cutoff.on = on;
  const std::string path = pathForApplicationFile(17);
  auto prefs = readDictionaryAt(path);
  if (on) {
    s.cutoffTimeControl.enabled = true;
    const bool h24 = services_.session && services_.session->is24HourClock();
    const std::string message = cutoffConfirmationText(s.cutoffTime, h24 ? "%m/%d/%Y %H:%M" : "%I:%M:%S %p");
    // Anything but "OK" counts as a refusal, including the case without an alert handler. The
    // switch goes back off and the time to the default, and these values are what gets stored
    // below.
    if (ask(message, {"OK", "Cancel"}) != "OK") {
      s.cutoff.on = false;
      s.cutoffTime = getDefault5AMDateValue();
    }
  }
  // If the preferences could not be read, nothing is written, so no new file with this single
  // entry takes their place.
  if (prefs) {
    const auto job = selectedJob();
    std::string account;
    const char* onKey = "EnableCutoffTimeKey";
    const char* timeKey = "CutoffTimeKey";
    if (!job) {
      const auto login = loginDetails();
      account = login ? login->stringFor("Username") : "";
    } else {
      account = job->username.substr(0, job->username.find(": "));
      // Jobs with a backup type other than 0 have their own pair of keys, so one account can hold
      // two independent cut-off settings.
      if (job->backupType != 0) onKey = "LocalEnableCutoffTimeKey", timeKey = "LocalCutoffTimeKey";
    }
    // Starts from the account's existing entry, so its other keys survive the write. A missing
    // entry, or one that is no dictionary, is replaced by an empty dictionary.
    Value entry = prefs->get(account) && prefs->get(account)->isDictionary() ? *prefs->get(account)
                                                                             : Value::makeDictionary();
    entry.set(onKey, Value(s.cutoff.on));
    entry.set(timeKey, Value::dateFromSeconds1970(std::chrono::duration<double>(s.cutoffTime.time_since_epoch()).count()));
    prefs->set(account, std::move(entry));
    if (Status st = writePlistFile(path, *prefs, PlistFormat::Xml, 0644); !st)
      MVLogger::logMonitorTrace("Schedule window: preferences not written: " + st.message());
  }
  postUpdateSchedularUI();
  notifySheet();
}

}  // namespace tarsel::monitor
