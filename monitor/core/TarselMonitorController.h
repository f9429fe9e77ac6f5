#pragma once
// TarselMonitorController: the monitor's one central object. awakeFromNib
// builds the monitor in a fixed order (leftover files, observers of the
// distributed notifications, sign-in state and the daemon link, status menu,
// launch reason and marker files); the other members are the handlers of the
// daemon's messages, of the notifications and of the menu and progress window.
//
// The controller holds every decision and model; windows and tray draw the
// models through MonitorPresenter. Its sources are split by theme:
// TarselMonitorController.cpp (start-up, sign-in), ...Link.cpp (the daemon
// link), ...Messages.cpp (message handling), ...Progress.cpp (the scheduled
// job's progress window and its pause, resume and stop).
//
// Threads: every member runs on the monitor's main thread, the thread that
// runs `loop`. Notifications and socket events from other threads are posted
// to that loop first.
//
// Account: the monitor speaks for the user it runs as (its uid), never for
// the console user, whom the daemon would refuse.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"
#include "monitor/core/DaemonLink.h"
#include "monitor/core/LiveOperationRows.h"
#include "monitor/core/MenuModel.h"
#include "monitor/core/MonitorPresenter.h"
#include "monitor/core/MonitorScheduleState.h"
#include "monitor/core/ProgressWindowModel.h"
#include "monitor/core/TarselMonitorFilePaths.h"

namespace tarsel::monitor {

struct MonitorSeams {
  Clock* clock = nullptr;  // nullptr: Clock::system()
  RunLoop* loop = nullptr;  // the main thread's loop; nullptr: RunLoop::main()
  DistributedNotifications* notifications = nullptr;  // nullptr: no bus (traced, the monitor goes on)
  const Accounts* accounts = nullptr;  // required
  uid_t uid = 0;        // the monitor's user
  uid_t daemonUid = 0;  // owner of the port file and the daemon's socket
  // Opens a file or an https address with the desktop (an argument vector,
  // never a shell); nullptr: xdg-open.
  std::function<Status(const std::string& target)> openWithDesktop;
  MonitorPresenter* presenter = nullptr;  // nullptr: nothing is drawn
};

class TarselMonitorController {
 public:
  explicit TarselMonitorController(MonitorSeams seams);
  ~TarselMonitorController();
  TarselMonitorController(const TarselMonitorController&) = delete;
  TarselMonitorController& operator=(const TarselMonitorController&) = delete;

  // Start-up, in the fixed order.
  void awakeFromNib();

  // Sign-in and sign-out.
  void enablePreferences();
  void disablePreferences();
  void resetMonitorUI();
  void reloadPreferences();
  void setUserAndProxyToObject();
  std::string portParam() const;

  // The daemon link.
  bool sendData(const Value& message, long tag);
  void socketDidConnect();
  void socketDidReadMessage(const Value& body);
  void socketDidDisconnect();

  // Messages.
  void didReceiveIPCMessage(const Value& list);
  std::string GetMessageforID(const std::string& input) const;

  // The scheduled job's progress.
  void didReceiveIPCMessageOperationForProgress(const Value& message);
  void sendDataToDaemonForCoreOperationWithDetails(const Value& details, int action);
  void SCpauseresume(int senderTag);
  void SCstop();
  void stopSchedulerSubmenu();
  void showOngoingProgress();
  void reSetSchedulerProgressWindow();
  void showSchedulerProgress();

  // The status menu's items call this with their tag.
  void menuAction(int tag);

  // Handlers named by start-up.
  void changePermission();
  void shouldShowLogView();
  void actOnLaunchReason();
  void createPlistForOldSessionLogs();

  // Models and state, for the presenter and tests.
  const MenuModel& menu() const { return menu_; }
  const std::string& toolTip() const { return toolTip_; }
  int iconState() const { return iconState_; }
  const ProgressWindowModel& progressWindow() const { return progress_; }
  const Value& userDetails() const { return mUserDetails_; }
  bool isSignedIn() const { return mUserDetails_.isDictionary(); }
  const std::string& loggedInProfile() const { return loggedInProfile_; }
  const Value& profileUser() const { return profileUser_; }
  bool isSchedulePaused() const { return isSchedulePaused_; }
  bool scheduleBackupRunning() const { return scheduleBackupRunning_; }
  bool isOperationInProgress() const { return isOperationInProgress_; }
  const std::string& sessionLogScheduledBackup() const { return mSessionLogScheduledBackup_; }
  LiveOperationRows& liveOperations() { return logRows_; }
  MonitorScheduleState& scheduleState() { return schedule_; }
  DaemonLink* daemonLink() { return link_.get(); }
  const std::string& home() const { return home_; }
  TarselMonitorFilePaths filePaths() const;
  std::string pathForApplicationFile(int fileId) const { return filePaths().pathForApplicationFile(fileId); }
  std::string accountName() const;  // "TarselUsername" of the signed-in account

 private:
  // Start-up pieces.
  void buildMenu();
  void registerObservers();
  void observe(const std::string& name, std::function<void(const DistributedNotification&)> handler);
  void postNotification(const std::string& key);
  void applyAccountMenuItems();
  void setStatusMenuToolTip(const std::string& text);
  void setStatusMenuIconForState(int state);
  void statusChanged();
  void progressChanged();

  // Messages.
  void runDaemonNumber(std::int64_t number, const Value& payload, const Value& list);
  void runSyncNumber(std::int64_t number, const std::string& text);
  void openFromDaemon(const Value& payload);

  // Progress steps.
  void operationStartedWithData(const Value& message);
  void operationReceivedProgressDataWithData(const Value& message);
  void operationEnumCompletedWithData(const Value& message);
  void showProgressForScheduleOperationWithData(const Value& message);
  void setUIForScheduleProgressWithData(const Value& message);
  void resetSchedulerProgress();
  void receivedPauseForScheduleOperationWithData();
  void resetViewAfterPauseForScheduleOperationWithData();
  void applyPausedState(bool paused);
  void enableScheduleItems(bool enabled);
  void setProgressStatusLine(const Value& message);
  void pauseToResume();
  void resumeToPause();
  void isBackupRunningOrPaused();
  void setPauseState(bool paused);
  void writeSchedulerStatus(const std::string& text);

  MonitorSeams seams_;
  Clock& clock_;
  RunLoop& loop_;
  std::string home_;
  std::string loggedInProfile_;

  MenuModel menu_;
  std::string toolTip_;
  int iconState_ = 0;
  ProgressWindowModel progress_;
  LiveOperationRows logRows_;
  MonitorScheduleState schedule_;
  std::unique_ptr<DaemonLink> link_;
  std::vector<DistributedNotifications::ObserverId> observers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Value mUserDetails_;  // null: nobody signed in
  Value profileUser_ = Value::makeDictionary();
  std::string mSessionLogScheduledBackup_;
  std::string tarselDaemonTooltip_;
  std::string mPreviouslyLoggedInUser_;
  bool monitorLaunched_ = false;
  bool isSchedulePaused_ = false;
  bool progressStarted_ = false;
  bool scheduleBackupRunning_ = false;
  bool isOperationInProgress_ = false;
  bool isProgressAnimating_ = false;
  bool mSessionLogScheduledBackupCleared_ = false;
};

}  // namespace tarsel::monitor
