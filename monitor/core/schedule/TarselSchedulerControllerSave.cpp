// TarselSchedulerController: from the settings area back to the stored jobs:
// the change markers, Save, the update or creation of the shown job, the
// removal of one job, and the stop of a running job whose timing the user
// changes.
#include <unistd.h>

#include <algorithm>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/schedule/MonitorScheduleTexts.h"
#include "monitor/core/schedule/TarselSchedulerController.h"

namespace tarsel::monitor {

namespace {

// Compares position by position, so the same jobs in another order count as different.
// updateSchedulerDetails relies on this to report a mere move of an entry as a change too.
bool sameList(const std::vector<TarselScheduleItem>& a, const std::vector<TarselScheduleItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].hasSameArchivedMembers(b[i])) return false;
  return true;
}

// Maps the number of ticked weekdays: 7 gives Daily, 1 to 6 give SelectedDays and 0 gives
// Immediate. Zero can stand for an immediate start because saveChanges calls this only once it has
// found the daily or the immediate switch on; with both off it removes the job instead.
int frequencyForDays(std::size_t days) {
  if (days == 7) return TarselScheduleItem::Daily;
  if (days == 0) return TarselScheduleItem::Immediate;
  return TarselScheduleItem::SelectedDays;
}

}  // namespace

// ---------------------------------------------------------------------------
// Questions and shared steps

std::string TarselSchedulerController::ask(const std::string& message, std::vector<std::string> buttons, bool sheet,
                                           const std::string& title) {
  SchedulerAlert a{message, title.empty() ? MVLocalizedString("ApplicationFullName") : title, buttons, sheet};
  // The handler answers 1 for the first button, 0 for the second and another number for the third.
  // Without a handler the answer counts as 0, so a Yes/No question yields "No", which the callers
  // here take as a refusal. An index past the end of the buttons yields an empty string, for
  // example a lone "OK" answered with 0.
  const int answer = alert_ ? alert_(a) : 0;
  const std::size_t index = answer == 1 ? 0 : answer == 0 ? 1 : 2;
  return index < a.buttons.size() ? a.buttons[index] : std::string();
}

void TarselSchedulerController::tell(const std::string& message, bool sheet) { ask(message, {"OK"}, sheet); }

void TarselSchedulerController::postUpdateSchedularUI() {
  // A failed post is only traced, so it does not undo or interrupt the save that led to it.
  if (services_.notifications)
    if (Status s = services_.notifications->post(MVLocalizedString("updateSchedularUI")); !s)
      monitorTrace("Schedule window: posting updateSchedularUI failed: " + s.message());
}

void TarselSchedulerController::writeSchedulerState(const std::string& text) {
  writeOwnStateFile(pathForApplicationFile(7), text);
}

void TarselSchedulerController::setStartTimeEnabledUnlessLocked(bool enabled) {
  if (lockSchedulerDetails()) return;
  area_.scheduleTimeField.enabled = enabled;
  notifyArea();
}

// Erases the first entry of this user and kind, and at most one per call. For itemType 1 the
// backupType is ignored; for itemType 0 it must match as well; other item types match nothing. The
// result tells whether the list was altered, which removeSchduleJobsForUser hands on to change.
bool TarselSchedulerController::removeKindInFile(std::vector<TarselScheduleItem>& items, const std::string& username,
                                                 int itemType, int backupType) const {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->username != username) continue;
    if ((itemType == 1 && it->scheduleType == 1) ||
        (itemType == 0 && it->scheduleType == 0 && it->backupType == backupType)) {
      items.erase(it);
      return true;
    }
  }
  return false;
}

void TarselSchedulerController::replaceJobOfKind(const TarselScheduleItem& j, const TarselScheduleItem& replacement) {
  // Removal and append happen in one change step, so the list is not handed back with the old job
  // gone and the new one still absent. The replacement goes to the end, where saveChanges looks
  // for it, and it is added even when no old entry was found.
  change("a re-timed running job", [&](std::vector<TarselScheduleItem>& items) {
    if (!j.username.empty()) removeKindInFile(items, j.username, j.scheduleType, j.backupType);
    items.push_back(replacement);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Change markers

void TarselSchedulerController::scheduleSettingsChanged(const std::string& identifier, bool senderOn) {
  if (identifier == "DailySchedule") {
    isScheduleChanged_ = true;
    area_.dailyScheduleJobButton.on = senderOn;
    if (senderOn) {
      area_.startImmediateJobButton.on = false;
      setDailyJobTitle(7);
      resetAllDays(true);
    } else {
      resetAllDays(false);
      setDailyJobTitle(0);
    }
    // Must come after setDailyJobTitle: its case for 0 disables the start time field, and this
    // call has the last word. With locked details neither call touches the field.
    setStartTimeEnabledUnlessLocked(true);
  } else if (identifier == "day") {
    isScheduleChanged_ = true;
    // Counts the ticks already held in area_.days, so the caller has to store the new tick first.
    // Three ticks give the "Week-Day(s)" title, seven give "Daily schedule", and none turns the
    // daily switch off.
    setDailyJobTitle(static_cast<long>(std::count(area_.days.begin(), area_.days.end(), true)));
    setStartTimeEnabledUnlessLocked(true);
    area_.startImmediateJobButton.on = false;
  } else if (identifier == "startImmediate") {
    // Immediate start and weekday timing exclude each other, so the daily switch and all the ticks
    // are cleared. The time field is closed for editing because the start time becomes the present
    // moment.
    isScheduleChanged_ = true;
    area_.startImmediateJobButton.on = senderOn;
    area_.dailyScheduleJobButton.on = false;
    resetAllDays(false);
    if (!lockSchedulerDetails()) {
      area_.scheduleTimeField.enabled = false;
      area_.cutoffTime.enabled = true;
    }
    if (senderOn) area_.scheduleTime = clock_.now();
  } else if (identifier == "scheduleTime") {
    isScheduleChanged_ = true;
  } else if (identifier == "enableCuttoff") {
    // Only the cut-off marker: a save of a cut-off change alone writes the
    // cut-off details and does not rewrite the schedule file.
    isCutoffChanged_ = true;
    if (!lockSchedulerDetails()) {
      area_.enableCutoffForScheduleJobPreferenceButton.on = senderOn;
      if (senderOn) area_.cutoffTime.enabled = true;
      else area_.cutoffTimeValue = clock_.now();
    }
  }
  notifyArea();
}

// ---------------------------------------------------------------------------
// Save

void TarselSchedulerController::saveChanges() {
  if (isScheduleChanged_) {
    isScheduleChanged_ = isEmailChanged_ = false;
    if (!shouldValidEmail()) return;
    writeNotificationDetails();
    saveCutOffDetails();
    isCutoffChanged_ = false;
    if (const auto job = selectedJob()) {
      // Keeps the values the job had before the list is altered. stopRunningJob at the end of this
      // branch needs the old user name and type, whatever the selected row points to by then.
      const TarselScheduleItem j = *job;
      const bool switchOn = area_.dailyScheduleJobButton.on || area_.startImmediateJobButton.on;
      if (j.status == TarselScheduleItem::InProgress) {
        if (!switchOn) {
          // Any answer but "Yes" redraws the selected job and leaves it running and stored. The
          // notification and cut-off details were written before the question, so a refusal does
          // not take those back.
          if (ask("Scheduled job is in progress. Would you like to stop it and delete the job?", {"Yes", "No"}) !=
              "Yes") {
            updateUIForSelectedItem();
            return;
          }
          setStartTimeEnabledUnlessLocked(false);
          if (!j.username.empty()) removeSchduleJobsForUser(j.username, j.scheduleType, j.backupType);
          ReloadSchedules();
        } else {
          if (ask("Scheduled job is in progress. Modifying the Scheduler parameters will interrupt the job and it "
                  "will restart only at the modified time.\n\nWould you like to proceed?",
                  {"Yes", "No"}) != "Yes") {
            updateUIForSelectedItem();
            return;
          }
          // The user's new timing is put on a copy, and the replacement is built from that copy. j
          // itself stays unaltered because replaceJobOfKind uses it to find the old entry.
          TarselScheduleItem changed = j;
          changed.selectedDaysForSchedule = getDaysFromUI();
          changed.frequency = frequencyForDays(changed.selectedDaysForSchedule.size());
          if (area_.scheduleTime) changed.setScheduleTime(*area_.scheduleTime);
          const TarselScheduleItem replacement = createNewScheduleFromUIBeforeDeleteWithSelectedSchdule(changed);
          replaceJobOfKind(j, replacement);
          // The new job is the one the window goes on showing (not whatever
          // job now stands at the old row).
          if (!configured_.empty()) selectedRow_ = configured_.size() - 1;
          updateUIForSelectedItem();
        }
        // Comes after the stored list has been altered, for a deleted job as well as for a
        // re-timed one. It is given the old job, since that is the one in progress.
        stopRunningJob(&j);
      } else if (!switchOn) {
        setStartTimeEnabledUnlessLocked(false);
        if (!j.username.empty()) removeSchduleJobsForUser(j.username, j.scheduleType, j.backupType);
        ReloadSchedules();
      }
    }
    updateSchedulerDetails();
    ReloadSchedules();
  } else if (isCutoffChanged_ || isEmailChanged_) {
    // Decides between two follow-ups. A cut-off change alone ends with updateScheduler; an email
    // change, alone or together with a cut-off change, goes through the address check and the
    // notification details instead, and updateScheduler is not called.
    bool emailStep = !isCutoffChanged_;
    if (isCutoffChanged_) {
      saveCutOffDetails();
      isCutoffChanged_ = false;
      if (isEmailChanged_) emailStep = true;
      else updateScheduler();
    }
    if (emailStep) {
      isEmailChanged_ = false;
      if (!shouldValidEmail()) return;
      writeNotificationDetails();
      // Needs a selected job because updateSchedulerDetails, called without one, may create a job.
      // An email change alone must not do that.
      if (selectedJob()) updateSchedulerDetails();
    }
  } else {
    ReloadSchedules();
  }
  postUpdateSchedularUI();
}

void TarselSchedulerController::windowWillClose() {
  // Only a schedule change leads to the question. The schedule and email markers are cleared
  // afterwards whatever the answer, so they do not carry over to the next time the window is used.
  if (isScheduleChanged_ && ask("Do you want to save the changes?", {"Yes", "No"}) == "Yes") saveChanges();
  isScheduleChanged_ = isEmailChanged_ = false;
}

// ---------------------------------------------------------------------------
// The stored jobs from the window

void TarselSchedulerController::updateSchedulerDetails() {
  const auto selected = selectedJob();
  TarselScheduleItem j(clock_.now());
  if (selected) {
    j = *selected;
  } else {
    const auto login = loginDetails();
    // Stored user names have the form "account: console user". The other methods get the account
    // back by cutting at the first ": ", so the separator must stay the same everywhere.
    j.username = (login ? login->stringFor("Username") : std::string()) + ": " + consoleUser();
    j.profileName = consoleUser();
  }
  const bool switchOn = area_.dailyScheduleJobButton.on || area_.startImmediateJobButton.on;
  {
    const auto all = TarselSchedulerDetailsForAllUsers();
    // Looks for any job under this user name, of whatever kind. Only if there is none and a switch
    // is on does the work pass to createNewScheduleFromUI; otherwise the stored entries are edited
    // below.
    const bool none = std::none_of(all.begin(), all.end(), [&](const TarselScheduleItem& i) { return i.username == j.username; });
    if (none && switchOn) {
      createNewScheduleFromUI();
      return;
    }
  }
  const auto days = getDaysFromUI();
  change("the shown job", [&](std::vector<TarselScheduleItem>& items) {
    const auto before = items;
    const std::size_t total = items.size();
    // Takes all entries of this user out of the list, edits the one of the selected kind and puts
    // it ahead of the user's others. With [A1, B, A2] stored and A2 being edited, u goes from [A1,
    // A2] to [A2, A1], and the list ends as [A2, A1, B].
    std::vector<TarselScheduleItem> u;
    for (auto it = items.begin(); it != items.end();) {
      if (it->username == j.username) {
        u.push_back(*it);
        it = items.erase(it);
      } else {
        ++it;
      }
    }
    if (selected) {
      // Matches by the same rule as removeKindInFile: type 1 by type alone, type 0 by backup type
      // too. If no entry fits, the user's entries go back with their fields unedited.
      auto kind = std::find_if(u.begin(), u.end(), [&](const TarselScheduleItem& i) {
        if (j.scheduleType == 1) return i.scheduleType == 1;
        if (j.scheduleType == 0) return i.scheduleType == 0 && i.backupType == j.backupType;
        return false;
      });
      if (kind != u.end()) {
        TarselScheduleItem s = *kind;
        u.erase(kind);
        s.scheduleType = j.scheduleType;
        if (j.scheduleType == 0) s.backupType = j.backupType;
        if (area_.scheduleTime) s.setScheduleTime(*area_.scheduleTime);
        s.sendEmailNotification = area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on;
        s.emailids = area_.emailText;
        s.notifyMe = area_.notifyMeTag;
        s.notifyOnFailure = area_.desktopNotificationButton.on;
        s.shouldStartMissedScheduleBackup = area_.shouldStartMissedScheduleBackupButton.on;
        s.selectedDaysForSchedule = days;
        // The immediate switch outranks the ticks. Without it, seven days give Daily and any other
        // number gives SelectedDays.
        s.frequency = area_.startImmediateJobButton.on ? TarselScheduleItem::Immediate
                                                       : (days.size() == 7 ? TarselScheduleItem::Daily
                                                                           : TarselScheduleItem::SelectedDays);
        s.password.clear();
        // Has to follow the lines that set time, days and frequency, because the next run is
        // worked out from the job as it stands at this point.
        s.setScheduleTime(rules_.nextTransferDate(s));
        u.insert(u.begin(), std::move(s));
      }
    }
    if (total < 2) items.insert(items.end(), u.begin(), u.end());
    else items.insert(items.begin(), u.begin(), u.end());
    return !sameList(before, items);
  });
}

void TarselSchedulerController::createNewScheduleFromUI() {
  // A current user who already has jobs gets them shown instead of a second one added.
  if (const auto mine = TarselSchedulerDetailsForCurrentUser(); !mine.empty()) {
    setSchedulerUI(mine);
    return;
  }
  const Value login = loginDetails().value_or(Value::makeDictionary());
  const std::string username = login.stringFor("Username");
  // The name is put into a path, so it must be a single path component before the file is looked
  // up. Whether that file exists decides which login entry supplies the account part of
  // job.username.
  const bool storage =
      isSinglePathComponent(username) &&
      ::access(standardizePath(fillPlaceholders(MVLocalizedString("VexloUserDetails"), {username})).c_str(), F_OK) == 0;
  TarselScheduleItem job(clock_.now());
  job.scheduleType = 0;
  job.backupType = 0;
  job.displayDesktopNotification = true;
  job.TarselUserName = login.stringFor("TarselUsername");
  job.username = (storage ? login.stringFor("TarselUsername") : login.stringFor("MervoUserName")) + ": " + consoleUser();
  job.profileName = consoleUser();
  job.password.clear();  // never stored by the monitor
  job.userAtServer = login.stringFor("UserAtServer");
  job.serverName = login.stringFor("serverName");
  // For "acct: mac" this yields "acct". If the separator were absent, find would return npos and
  // substr would keep the whole name. The reference file is set only if the result can serve as
  // one path component.
  const std::string account = job.username.substr(0, job.username.find(": "));
  if (isSinglePathComponent(account))
    job.processReferenceFile = fillPlaceholders(pathForApplicationFile(18), {account});
  job.setSSL("YES");
  if (area_.scheduleTime) job.setScheduleTime(*area_.scheduleTime);
  job.notifyMe = area_.notifyMeTag;
  job.sendEmailNotification = area_.enableEmailIDNotificationForScheduleJobPreferenceButton.on;
  job.emailids = area_.emailText;
  job.notifyOnFailure = area_.desktopNotificationButton.on;
  job.shouldStartMissedScheduleBackup = area_.shouldStartMissedScheduleBackupButton.on;
  job.selectedDaysForSchedule = getDaysFromUI();
  if (area_.dailyScheduleJobButton.on)
    job.frequency = job.selectedDaysForSchedule.size() == 7 ? TarselScheduleItem::Daily : TarselScheduleItem::SelectedDays;
  else if (area_.startImmediateJobButton.on)
    job.frequency = TarselScheduleItem::Immediate;
  job.quotaServerName = login.stringFor("quotaServername");
  job.setScheduleTime(rules_.nextTransferDate(job));
  change("a new job", [&](std::vector<TarselScheduleItem>& items) {
    items.push_back(job);
    return true;
  });
}

// Despite its name it reads nothing from the settings area: callers put the new timing into j
// first. It starts from a fresh item and copies chosen fields, so status and modify of the running
// job are not carried over and keep what the constructor gives them.
TarselScheduleItem TarselSchedulerController::createNewScheduleFromUIBeforeDeleteWithSelectedSchdule(
    const TarselScheduleItem& j) const {
  TarselScheduleItem n(clock_.now());
  n.scheduleType = j.scheduleType;
  n.displayDesktopNotification = true;
  n.TarselUserName = j.TarselUserName;
  n.username = j.username;
  n.profileName = j.profileName;
  n.password.clear();  // never stored by the monitor
  n.userAtServer = j.userAtServer;
  n.serverName = j.serverName;
  n.notifyMe = j.notifyMe;
  n.backupType = j.backupType;
  const std::string account = j.username.substr(0, j.username.find(": "));
  if (isSinglePathComponent(account))
    n.processReferenceFile = fillPlaceholders(pathForApplicationFile(18), {account});
  n.setSSL("YES");
  n.sendEmailNotification = j.sendEmailNotification;
  n.emailids = j.emailids;
  n.notifyOnFailure = j.notifyOnFailure;
  n.shouldStartMissedScheduleBackup = j.shouldStartMissedScheduleBackup;
  n.selectedDaysForSchedule = j.selectedDaysForSchedule;
  n.frequency = j.frequency;
  n.quotaServerName = j.quotaServerName;
  n.destination = j.destination;
  // The job's own time is set first because nextTransferDate takes the whole item n; the second
  // call then replaces that time with the computed one.
  n.setScheduleTime(j.scheduleTime);
  n.setScheduleTime(rules_.nextTransferDate(n));
  return n;
}

void TarselSchedulerController::removeSchduleJobsForUser(const std::string& username, int itemType, int backupType) {
  // Hands on false when no entry matched. It does not call ReloadSchedules, so a caller that wants
  // the list read again does so itself.
  change("a removal", [&](std::vector<TarselScheduleItem>& items) {
    return removeKindInFile(items, username, itemType, backupType);
  });
}

void TarselSchedulerController::removeAllSchduleJobs() {
  resetSchedulerUI();
  change("the removal of every job", [](std::vector<TarselScheduleItem>& items) {
    // Recorded before the clear, so an already empty list is reported as unaltered.
    const bool had = !items.empty();
    items.clear();
    return had;
  });
  ReloadSchedules();
}

}  // namespace tarsel::monitor
