#pragma once
// monitor::TarselSchedulerController: the schedule window's controller in the
// monitor core (no Qt). It keeps the window's job list (every job of every
// account of the machine, as the shared schedule file holds them), writes
// the window's changes back, answers the status menu which job runs and which
// comes next, and carries the time rules. The window (monitor/ui) draws
// `configuredSchedules()` and is told of list changes through `listChanged`.
//
// Writes: every change re-reads the file under its lock (waiting at most
// 5 s, traced), applies only this change and writes the file atomically
// (0660, ScheduleFile); jobs that the daemon or another monitor removed or
// re-timed in between stay as that writer left them. Members the monitor does
// not use (the daemon's restart flag, newer members, the password) are
// written back as read; jobs the monitor creates or edits carry no password.
// After each change the monitor posts the notification "updateSchedularUI"
// and sends the daemon two "RemoteManage" messages ("Scheduler", "online"
// then "local").
//
// Refresh: while the window is shown and no job is being edited, the list is
// read again every 5 s of the loop's clock; the selected row is kept by index.
//
// Threads: the monitor's main thread (the loop's).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/values/Value.h"
#include "monitor/core/schedule/ScheduleEditorSheet.h"
#include "monitor/core/schedule/ScheduleSettingsArea.h"
#include "monitor/core/schedule/ScheduleTimeRules.h"
#include "monitor/core/schedule/SchedulerFilePaths.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

// A question or notice of the schedule window. `buttons[0]` is the default
// button (answer 1), `buttons[1]` the alternate (answer 0), `buttons[2]` the
// other (answer -1). `sheet`: a sheet on the schedule window rather than the
// alert panel.
struct SchedulerAlert {
  std::string message;
  std::string title;
  std::vector<std::string> buttons;
  bool sheet = false;
};

// The scheduled job the status menu runs: its stop goes to the daemon and
// its progress window is reset.
class ScheduledJobControlService {
 public:
  virtual ~ScheduledJobControlService() = default;
  // Sends the daemon the stop of the running scheduled job ("clientCoreOperation",
  // action 3); `details` carry its "userName" and "operationType".
  virtual void stopScheduledOperation(const Value& details) = 0;
  // The progress window of the scheduled job is reset (after a stop from the
  // status menu).
  virtual void resetProgressWindow() = 0;
};

class TarselSchedulerController {
 public:
  struct Services {
    Clock* clock = nullptr;   // required
    RunLoop* loop = nullptr;  // required: the main loop
    DistributedNotifications* notifications = nullptr;  // nullptr: nothing is posted
    DaemonRequestService* daemon = nullptr;  // nullptr: nothing is sent
    std::string home;     // the monitor user's home folder (under the system root)
    std::string profile;  // the monitor user's name: "Profile" of its messages
    // The console user and the 24-hour clock; nullptr: the monitor user, no.
    DesktopSessionService* session = nullptr;
    // nullptr: not a storage-service account.
    SignedInAccountService* account = nullptr;
    ScheduledJobControlService* scheduledJob = nullptr;  // nullptr: nothing is done
  };
  static constexpr std::chrono::seconds kRefreshInterval{5};
  static constexpr std::chrono::seconds kLockWait{5};

  explicit TarselSchedulerController(Services services);
  ~TarselSchedulerController();
  TarselSchedulerController(const TarselSchedulerController&) = delete;
  TarselSchedulerController& operator=(const TarselSchedulerController&) = delete;

  // ---- path catalog
  std::string pathForApplicationFile(int fileId) const { return paths_.pathForApplicationFile(fileId); }
  static std::string applicationName() { return SchedulerFilePaths::applicationName(); }
  static bool isTarselApplication() { return true; }

  // ---- the window's list
  const std::vector<TarselScheduleItem>& configuredSchedules() const { return configured_; }
  // Every job of the file; empty when it is missing or unreadable (traced).
  std::vector<TarselScheduleItem> TarselSchedulerDetailsForAllUsers() const;
  // Jobs of the list whose user name is exactly `username`.
  std::vector<TarselScheduleItem> TarselSchedulerDetailsForUser(const std::string& username) const;
  // Replaces the list by the file's jobs.
  void TarselInitializeSchedulerSettings();
  // The same, keeping the selected row index when it still exists.
  void ReloadSchedules();
  std::optional<std::size_t> selectedRow() const { return selectedRow_; }
  void setSelectedRow(std::optional<std::size_t> row) { selectedRow_ = row; }
  // Called after the list changed (a reload or a write).
  std::function<void()> listChanged;

  // ---- the window's life and the refresh timer
  void showSchedulerMainWindow();  // reloads, starts the refresh
  void windowDidClose();           // stops the refresh
  void setEditing(bool editing);   // an edit stops the refresh, its end restarts it
  bool isWindowVisible() const { return windowVisible_; }
  bool isEditing() const { return editing_; }
  void startRefreshTimer();
  void stopRefreshTimer();
  bool isRefreshing() const { return refreshTimer_ != 0; }

  // ---- the store; each answers whether the file was written
  bool TarseladdSchedulerDetails(const TarselScheduleItem& job);
  bool TarselDeleteSchedulerDeatils(const TarselScheduleItem& job);
  // Rows of the list as shown; rows out of range are ignored.
  bool TarselDeleteSchedulerDeatilsAtIndices(const std::vector<std::size_t>& rows);
  // Replaces the stored job that matches the job remembered for editing
  // (scheduleItemOfSelectedIndex) by `edited`: same user name, kind and
  // backup type (an Immediate job also equal by isEqualToScheduleItem) and
  // the same status; the first match only.
  bool TarselUpdateSchedule(const TarselScheduleItem& edited);
  // Destinations of the jobs not running, from the multiple-computer state
  // file (id 19): the account's folder name when enabled, else "MyTarsel".
  bool updateMultipleMacStateOfScheduledItem();
  // For an Immediate job: its account's Immediate jobs become one.
  bool checkExistanceOfOnceForSameUser(const TarselScheduleItem& job);
  const std::optional<TarselScheduleItem>& scheduleItemOfSelectedIndex() const { return editedReference_; }
  void setScheduleItemOfSelectedIndex(const TarselScheduleItem& job);
  // Tells the daemon: the two "RemoteManage" messages.
  void updateScheduler();

  // ---- in-progress queries (status menu, progress window)
  // The first running job of the file: its account (the part of the user name
  // before ": " for a storage-service account, else TarselUserName) and kind
  // become current. An empty file empties the current account; a file with
  // no running job leaves it.
  bool isScheduleBackupInProgress();
  const std::string& currentscheduleuser() const { return currentUser_; }
  int currentScheduleType() const { return currentType_; }
  bool isScheduleBackupInProgressForUser(const std::string& username) const;
  // The first running job of the file is a restore.
  bool scheduleOperationType() const;
  bool isScheduleBackupNow() const;

  // ---- next jobs (status menu)
  std::optional<TarselScheduleItem> getNextScheduleForUser(const std::string& account) const;
  std::optional<TarselScheduleItem> nextScheduledItem() const;

  const ScheduleTimeRules& timeRules() const { return rules_; }
  const ScheduleFile& file() const { return file_; }

  // The window's questions and notice, handed in by the window while it is
  // shown (nullptr when it goes). The alert answers 1, 0 or -1 as
  // SchedulerAlert says; without one every question is answered 0 (the
  // alternate button), so nothing is destroyed without a person's yes. The
  // notice takes a title and a message.
  void setAlert(std::function<int(const SchedulerAlert&)> alert) { alert_ = std::move(alert); }
  void setShowNotice(std::function<void(const std::string&, const std::string&)> show) {
    showNotice_ = std::move(show);
  }

  // ======== The settings area (TarselSchedulerControllerArea.cpp)
  const ScheduleSettingsArea& settingsArea() const { return area_; }
  // Called after the area changed.
  std::function<void()> areaChanged;
  // The user's input into the area's value fields (no decision of their own).
  void setAreaScheduleTime(WallTime t);
  void setAreaCutoffTime(WallTime t);
  void setAreaDay(int day, bool on);  // the cell only; getSelectedDays decides
  void setAreaDesktopNotification(bool on);
  void setAreaStartMissed(bool on);

  // Applies the selected job's account's administrator locks; true when its
  // lock-details file could be read (whatever it holds).
  bool lockSchedulerDetails();
  void updateUIForSelectedItem();
  void setUIForSelectedItem(const TarselScheduleItem& job);
  void setSchedulerUI(const std::vector<TarselScheduleItem>& jobs);
  void resetSchedulerUI();
  void enableAllItems(bool enable);
  void disableEmailSectionForOtherUsers();
  // The table's selection changed to `row` (none: nothing selected). With a
  // timing change pending, asks "Do you want to save the changes?" and saves
  // on "Yes"; then fills the area.
  void tableViewSelectionChanged(std::optional<std::size_t> row);
  // The window's menu: none without a selected row; the stop item only while
  // the selected job runs; any other item while the weekday row is enabled.
  bool validateMenuItem(bool isStopItem) const;
  std::optional<TarselScheduleItem> getRunningSchedule() const;
  // The jobs of the selected job's account: those with its user name.
  std::vector<TarselScheduleItem> TarselSchedulerDetailsForCurrentUser() const;
  std::optional<TarselScheduleItem> getRunningScheduleOfCurrentUser() const;
  void refreshView() {}
  // The selected job (a copy), none without a valid selection.
  std::optional<TarselScheduleItem> selectedJob() const;

  // ---- notification and cut-off details
  void writeNotificationDetails();
  bool shouldValidEmail();
  void getEmailDetailsFromFile();
  void getEmailDetailsOfItemFromFile(const TarselScheduleItem& job);
  void getCutOffStateFromFile();
  void getCutOffDetailsOfItemFromFile(const TarselScheduleItem& job);
  void saveCutOffDetails();
  void setNotifyMeToolTit();
  WallTime getDefault5AMDateValue() const;
  // Control actions of the e-mail settings.
  void controlTextDidChange(const std::string& emailText);
  void sendEmailNotificationButtonStateToggle(bool on);
  void notifyMeSelected(std::int64_t tag);
  // The account whose files a job's settings go to ("" when none).
  std::string accountOfJob(const TarselScheduleItem& job) const;
  std::string accountOfLogin() const;

  // ======== Saving (TarselSchedulerControllerSave.cpp)
  bool isScheduleChanged() const { return isScheduleChanged_; }
  bool isEmailChanged() const { return isEmailChanged_; }
  bool isCutoffChanged() const { return isCutoffChanged_; }
  void clearChangeMarkers() { isScheduleChanged_ = isEmailChanged_ = isCutoffChanged_ = false; }
  // identifier: "DailySchedule", "day", "startImmediate", "scheduleTime",
  // "enableCuttoff"; `senderOn` the sender's state after the click.
  void scheduleSettingsChanged(const std::string& identifier, bool senderOn);
  void saveChanges();
  void updateSchedulerDetails();
  void createNewScheduleFromUI();
  TarselScheduleItem createNewScheduleFromUIBeforeDeleteWithSelectedSchdule(const TarselScheduleItem& job) const;
  // Removes the first job of `username` of that kind (and backup type).
  void removeSchduleJobsForUser(const std::string& username, int itemType, int backupType);
  void removeAllSchduleJobs();
  // The settings area's cut-off time was changed (saved like the switch).
  void cutoffTimeEdited() { isCutoffChanged_ = true; }
  // The window closes: with a timing change pending, the save question.
  void windowWillClose();

  // ======== Time controls (TarselSchedulerControllerTime.cpp)
  void setDailyJobTitle(long selectedDays);
  void setDaysUI(const TarselScheduleItem& job);
  std::vector<std::int64_t> getDaysFromUI() const;
  void resetAllDays(bool on);
  // The weekday row was clicked (the cell already changed: setAreaDay).
  void getSelectedDays();
  // The daily switch was clicked; `on` its new state.
  void setDailyJob(bool on);
  // The refusal of an online run for the account's plan; true when refused
  // (the user was told why).
  bool planRefusesOnlineRun(const std::string& account);
  // Editor rows: row 0 daily or weekdays, 1 hourly, 2 immediate, 3 monthly.
  void updateScheduleTimeSettings(int row, bool cellOn);
  void popupButtonWillPop();
  void dayPopupSelected(int day);
  void stateDidChange(const std::vector<std::int64_t>& pickerDays);
  void enableCuttoffTime(bool on);
  // Stops the running scheduled job: "3" to the scheduler state, then the
  // daemon's stop.
  // `running`: the job known to run (its account and kind go to the daemon);
  // none: the first running job of the file.
  void stopRunningJob(const TarselScheduleItem* running = nullptr);

  // ======== The edit sheet (TarselSchedulerControllerEdit.cpp)
  const ScheduleEditorSheet& editorSheet() const { return sheet_; }
  ScheduleEditorSheet& editorSheetInput() { return sheet_; }  // the sheet window's input
  std::function<void()> sheetChanged;
  void editSchedule();
  void setScheduledJobFields();
  // True when the sheet closed (stored or lost its schedule).
  bool updateSchedulerEditWindow();
  void cancelSchedulerEditWindow();
  void deleteExistingJobOnEditingOnce(const std::string& account);
  void editScheduleTime(WallTime t);
  void editCutOffTime() { isScheduleChanged_ = true; }
  void notifyMe() { isEmailChanged_ = true; }
  // The toolbar's Delete: the selected row, or the table's selected `rows`
  // when the window passes them (all of them are removed).
  void deleteSchedule();
  void deleteSchedule(const std::vector<std::size_t>& rows);
  // The rule every delete path keeps (toolbar and delete keys): no row → the
  // "select a job" alert (when there are jobs); a running job among the rows
  // → the refusal, nothing removed; otherwise `confirm` decides, and a
  // removal writes "0" to the scheduler state. True when rows were removed.
  bool deleteSchedulesAtRows(const std::vector<std::size_t>& rows, const std::function<bool()>& confirm);
  bool isAnySheetOpened() const { return isCreatingNewSchedule_ || isEditingSchedule_; }
  bool canCloseAllWindows();

  // ======== Run now and stop (TarselSchedulerControllerRun.cpp)
  void ImmidiatelyRunSchedule(bool senderOn);
  void stopRunningSchedule();
  void stopSchedulerSubmenu();
  void stopScheduleFromMenu();
  std::optional<TarselScheduleItem> backupNow();
  bool isItemCompleted(const TarselScheduleItem& job) const;

 private:
  // The answer's button title ("" when none).
  std::string ask(const std::string& message, std::vector<std::string> buttons, bool sheet = false,
                  const std::string& title = "");
  void tell(const std::string& message, bool sheet = false);
  void notifyArea() {
    if (areaChanged) areaChanged();
  }
  void notifySheet() {
    if (sheetChanged) sheetChanged();
  }
  bool isStorageService() const { return services_.account && services_.account->isStorageServiceAccount(); }
  std::optional<Value> loginDetails() const;
  void setStartTimeEnabledUnlessLocked(bool enabled);
  void resetAreaForRun();
  void writeSchedulerState(const std::string& text);
  bool removeKindInFile(std::vector<TarselScheduleItem>& items, const std::string& username, int itemType,
                        int backupType) const;
  void postUpdateSchedularUI();
  // One write: the first job of `j`'s user name and kind leaves the file and
  // `replacement` is appended.
  void replaceJobOfKind(const TarselScheduleItem& j, const TarselScheduleItem& replacement);

  bool change(const std::string& what, const std::function<bool(std::vector<TarselScheduleItem>&)>& edit);
  void afterArchiveChange();
  void replaceList(std::vector<TarselScheduleItem> items);
  std::string consoleUser() const;

  Services services_;
  std::function<int(const SchedulerAlert&)> alert_;
  std::function<void(const std::string& title, const std::string& message)> showNotice_;
  Clock& clock_;
  RunLoop& loop_;
  SchedulerFilePaths paths_;
  ScheduleFile file_;
  ScheduleTimeRules rules_;
  std::vector<TarselScheduleItem> configured_;
  std::optional<std::size_t> selectedRow_;
  std::optional<TarselScheduleItem> editedReference_;
  std::string currentUser_;
  int currentType_ = 0;
  bool windowVisible_ = false;
  bool editing_ = false;
  RunLoop::TimerId refreshTimer_ = 0;

  ScheduleSettingsArea area_;
  long shownRow_ = -1;  // the row the area last showed
  bool isScheduleChanged_ = false;
  bool isEmailChanged_ = false;
  bool isCutoffChanged_ = false;
  ScheduleEditorSheet sheet_;
  bool shouldEditOnceJob_ = false;
  bool isNewSchedule_ = false;
  bool isCreatingNewSchedule_ = false;
  bool isEditingSchedule_ = false;
  bool dailyRowAllDays_ = false;  // row 0 stands for all seven days
  bool popupButtonSelectedFlag_ = false;
  std::vector<std::int64_t> mSelectedDaysForSchedule_;
};

}  // namespace tarsel::monitor
