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
#include "monitor/core/schedule/ScheduleTimeRules.h"
#include "monitor/core/schedule/SchedulerFilePaths.h"

namespace tarsel::monitor {

struct SchedulerSeams {
  Clock* clock = nullptr;   // nullptr: Clock::system()
  RunLoop* loop = nullptr;  // nullptr: RunLoop::main()
  DistributedNotifications* notifications = nullptr;  // nullptr: nothing is posted
  // One message to the daemon ({"type", "data"}); nullptr: nothing is sent.
  std::function<bool(const Value& message)> sendToDaemon;
  std::string home;     // the monitor user's home folder (under the system root)
  std::string profile;  // the monitor user's name: "Profile" of its messages
  // The user at the console ("" at the login window); nullptr: the monitor user.
  std::function<std::string()> consoleUserName;
  // The signed-in account is a storage-service account; nullptr: no.
  std::function<bool()> isStorageServiceAccount;
};

class TarselSchedulerController {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{5};
  static constexpr std::chrono::seconds kLockWait{5};

  explicit TarselSchedulerController(SchedulerSeams seams);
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

 private:
  bool change(const std::string& what, const std::function<bool(std::vector<TarselScheduleItem>&)>& edit);
  void afterArchiveChange();
  void replaceList(std::vector<TarselScheduleItem> items);
  std::string consoleUser() const;

  SchedulerSeams seams_;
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
};

}  // namespace tarsel::monitor
