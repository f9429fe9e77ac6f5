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
// job's progress window and its pause, resume and stop), ...Status.cpp (icon
// states, the 10 s status poll, appearance), ...Menu.cpp (the status menu's
// update and actions), ...Web.cpp (web management), ...Operations.cpp
// (Backup Now, continuous-protection confirmation, log windows),
// ...Tooltip.cpp (tool tip, plan and quota details, the failure alert).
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
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/ProcessTable.h"
#include "foundation/process/Spawner.h"
#include "foundation/protocol/ProgressFrame.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"
#include "monitor/core/link/DaemonLink.h"
#include "monitor/core/status/LiveOperationRows.h"
#include "monitor/core/status/MenuIconAnimation.h"
#include "monitor/core/status/MenuModel.h"
#include "monitor/core/status/MonitorPresenter.h"
#include "monitor/core/status/PeripheryPresenter.h"
#include "monitor/core/MonitorScheduleState.h"
#include "monitor/core/status/ProgressWindowModel.h"
#include "monitor/core/status/SessionLogList.h"
#include "monitor/core/TarselMonitorFilePaths.h"
#include "monitor/core/notification/DisplayController.h"
#include "monitor/core/notification/SyncNotice.h"
#include "monitor/core/schedule/TarselSchedulerController.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

class MonitorPeriphery;
class LogViewController;
class ErrorReport;
class ErrorReportPresenter;

struct ControllerServices;

class TarselMonitorController {
 public:
  struct Services {
    Clock* clock = nullptr;  // required
    RunLoop* loop = nullptr;  // required: the main thread's loop
    DistributedNotifications* notifications = nullptr;  // nullptr: no bus (traced, the monitor goes on)
    const Accounts* accounts = nullptr;  // required
    uid_t uid = 0;        // the monitor's user
    uid_t daemonUid = 0;  // owner of the port file and the daemon's socket
    // Opens files and https addresses; nullptr: xdg-open.
    DesktopOpenService* desktop = nullptr;
    MonitorPresenter* presenter = nullptr;  // nullptr: nothing is drawn
    // Starts the main desktop application and the update's launcher; nullptr: the spawner.
    ProgramLaunchService* launcher = nullptr;
    // Required: starts the engine's quota and encoding runs, xdg-open and
    // the programs of the default launcher.
    Spawner* spawner = nullptr;
    // Running processes (is the main desktop application running?); nullptr:
    // none is seen running.
    const ProcessTable* processes = nullptr;
    // This computer (the problem report's facts, the file-sync menu's machine
    // id); nullptr: no computer facts and an empty machine id.
    const MachineIdentity* machine = nullptr;
    // The periphery's windows (update question, disk-access guide, tray help); nullptr: none.
    PeripheryPresenter* periphery = nullptr;
  };

  explicit TarselMonitorController(Services services);
  ~TarselMonitorController();
  TarselMonitorController(const TarselMonitorController&) = delete;

  // The log viewer's logic, made on first use (after the older layout's logs
  // are moved); clearLog releases it unless a backup or restore row runs.
  LogViewController& logViewer();
  LogViewController* existingLogViewer() { return logViewer_.get(); }
  void clearLog();
  // The problem report (its dialog is drawn by `presenter`, which may be null).
  ErrorReport& errorReport(ErrorReportPresenter* presenter = nullptr);
  TarselMonitorController& operator=(const TarselMonitorController&) = delete;

  // Start-up, in the fixed order.
  void awakeFromNib();

  // Sign-in and sign-out.
  void enablePreferences();
  void disablePreferences();
  // The main application changed the preferences: plain icon, the
  // continuous-protection switch as stored, launch at login again.
  void reloadPreferencesFromApp();
  // "changeLanguage" for this account: the interface languages are stored
  // in the monitor's defaults; while the main application runs, the monitor
  // starts itself again and quits.
  void changeLanguage(const Value& userInfo);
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

  // Icon states and the status poll (every 10 s from start-up).
  void setStatusMenuIconForState(int state);
  void checkForTotalQuota();
  void blinkStatusImageOnQuotaExceed();
  void triggerCutOffBackup();
  std::string usernameOfJobInProgress();
  // Appearance: the tray's bar turned dark or light.
  void darkModeChanged(bool dark);
  bool isDarkModeEnabled() const { return isDarkModeEnabled_; }

  // The status menu.
  void menuWillOpen();
  void menuNeedsUpdate();
  bool isAnyOperationRunningForUser(const std::string& account) const;
  bool isBackupInProgress();
  void displayWindowWithAlertMsg(const std::string& text);
  void ContinuousDataProtectionSelected();
  void launchApplication();
  void onLogout(bool fromMenuItem);
  void removeAllSchedules();
  void showProgress();
  void manageSchedules();
  void launchHelpForApp();
  void statusIconClicked();
  void checkAndUpdateCDPState();
  void setRestoreProgress(bool on) { isRestoreProgress_ = on; }
  // A click on the tray icon itself: while the status item offers the resume
  // look (a paused scheduler), it resumes.
  void trayIconClicked();

  // Web management.
  bool isVexloUser(const std::string& account) const;
  bool isMagicFileExists() const;
  std::string getLastLoggedInUser() const;
  void writeWebManagementState(bool on, const std::string& account);
  void enableWebManagementForFirstTimeLoginforUser(const std::string& account);
  std::string setWebManagementState();  // "" for none
  bool webManagementQuit(bool quit, bool launch);
  void checkWebmanagementState();
  void webManagement();
  void SendEnableDisableMessageForRemoteManage(bool state);
  std::string webManagementRecordPath(const std::string& account) const;
  const std::string& previouslyLoggedInUser() const { return mPreviouslyLoggedInUser_; }

  // Operation actions and log windows.
  void pauseResume(int tag);
  void enableDisableManageSubMenus(bool enable);
  bool shouldExecuteBackup();
  void backupNow();
  void onCDPYesButton();
  void onCDPNoButton();
  void updateVexloCDPTimerDetails();
  void displayScheduleDetails();
  void showErrorReport();
  void viewSessionLog();
  void viewLog();
  void openSelectedSessionLogs(const std::vector<std::size_t>& rows);
  void deleteSelectedSessionLogs(const std::vector<std::size_t>& rows);
  SessionLogList& sessionLogs() { return sessionLogs_; }
  bool hasPendingBackupNow() const { return isCondifugeredBackupNowItem_; }

  // Tool tip, plan and quota details.
  void setStatusMenuToolTipWithMessage(const std::optional<std::string>& backup,
                                       const std::optional<std::string>& sync);
  void getPlanForUser(const std::string& account);
  Value getQuotaDetailsForUser(const std::string& account) const;
  Value constructDetailsforDesktopNotificationWindowForUser(const std::string& account);
  void showStatusWindow();
  bool shouldShowWebFiles() const;
  bool isDisconnnectedUser(const std::string& account) const;
  void setSyncEnabled(bool on) { mIsSyncEnabled_ = on; }
  bool isSyncEnabled() const { return mIsSyncEnabled_; }
  void setSyncQuotaFull(bool full) { isSyncQuotaFull_ = full; }
  const std::optional<std::string>& syncDaemonTooltip() const { return syncDaemonTooltip_; }
  const std::optional<std::string>& syncDaemonPreviousToolTip() const { return syncDaemonPreviousToolTip_; }

  // The repeated-failure alert (once, 15 s after start-up).
  void checkForBackupFailedDays();
  bool checkforAnyScheduledJobForUser(const std::string& account);

  // Handlers named by start-up.
  void changePermission();
  void shouldShowLogView();
  void actOnLaunchReason();
  void createPlistForOldSessionLogs();
  // The log viewer's "Archived logs" item shows only when this is true: the
  // old session-logs plist says "shouldShowOldLogs" "1" and the old folder's
  // "LOGXML" holds at least one entry.
  bool isOldSessionLogsFolderExist() const;

  // Models and state, for the presenter and tests.
  const MenuModel& menu() const { return menu_; }
  const std::string& toolTip() const { return toolTip_; }
  int iconState() const { return iconState_; }
  // The status item's image and its image while the menu is open (names of
  // the monitor's images).
  const std::string& statusImage() const { return statusImage_; }
  const std::string& statusAlternateImage() const { return statusAlternateImage_; }
  // The menu the status item shows: the status menu, or after signing out the login menu.
  const MenuModel& currentMenu() const { return showsLoginMenu_ ? loginMenu_ : menu_; }
  bool showsLoginMenu() const { return showsLoginMenu_; }
  bool isQuotaExceeded() const { return mIsQuotaExceeded_; }
  bool isQuotaBlinking() const { return blinkingTimer_ != 0; }
  bool isMonitorClickedAfterQuotaExceed() const { return isMonitorClickedAfterQuotaExceed_; }
  bool isPersonalUser() const { return mIsPersonalUser_; }
  bool isBusinessUser() const { return mIsBusinessUser_; }
  bool isUnlimitedUser() const { return mIsUnlimitedUser_; }
  MenuIconAnimation& syncMenuAnimator() { return syncMenuAnimator_; }
  MenuIconAnimation& syncBWMenuAnimator() { return syncBWMenuAnimator_; }
  bool isMenuIconForSyncAnimating() const { return isMenuIconForSyncAnimating_; }
  const ProgressWindowModel& progressWindow() const { return progress_; }
  const Value& userDetails() const { return mUserDetails_; }
  bool isSignedIn() const { return mUserDetails_.isDictionary(); }
  const std::string& loggedInProfile() const { return loggedInProfile_; }
  const Value& profileUser() const { return profileUser_; }
  bool isSchedulePaused() const { return progress_.job.paused; }
  bool scheduleBackupRunning() const { return progress_.job.running; }
  bool isOperationInProgress() const { return isOperationInProgress_; }
  const std::string& sessionLogScheduledBackup() const { return mSessionLogScheduledBackup_; }
  LiveOperationRows& liveOperations() { return logRows_; }
  MonitorScheduleState& scheduleState() { return schedule_; }
  // The schedule window's controller (its list, store and time rules).
  TarselSchedulerController& scheduler() { return *scheduler_; }
  DaemonLink* daemonLink() { return link_.get(); }
  const std::string& home() const { return home_; }
  TarselMonitorFilePaths filePaths() const;
  std::string pathForApplicationFile(int fileId) const { return filePaths().pathForApplicationFile(fileId); }
  // A file of the monitor user's own state folder (a key-table template
  // whose first "%@" is the user, the others `more`); "" without a user.
  std::string ownStateFile(std::string_view key, std::initializer_list<std::string_view> more = {}) const;
  std::string accountName() const;  // "TarselUsername" of the signed-in account

  // The periphery (web actions, feed, quota, file sync, update, login item)
  // and what it reaches of the controller.
  MonitorPeriphery& periphery() { return *periphery_; }
  // The status notification window, promotion and message panel; the sync notice.
  DisplayController& display() { return *display_; }
  SyncNotice& syncNotice() { return *syncNotice_; }
  void writeUserFile(const std::string& path, const std::string& text) const;
  MenuModel& menuForUpdate() { return menu_; }
  MonitorPresenter* presenter() const { return services_.presenter; }
  const Services& services() const { return services_; }
  // The opener and the launcher in use: the ones handed in, else the defaults.
  DesktopOpenService& desktop() const { return *desktop_; }
  ProgramLaunchService& launcher() const { return *launcher_; }
  // The controller's side of its parts' services.
  ControllerServices& partServices() { return *partServices_; }
  // After a stop of the scheduled job from the status menu: its progress
  // window starts over.
  void resetProgressAfterScheduledStop();
  void redrawStatus() { statusChanged(); }
  bool isMainApplicationRunning() const { return mainApplicationRunning(); }

 private:
  // Start-up pieces.
  void buildMenu();
  void registerObservers();
  void observe(const std::string& name, std::function<void(const DistributedNotification&)> handler);
  void postNotification(const std::string& key);
  void applyAccountMenuItems();
  void setStatusMenuToolTip(const std::string& text);
  void statusChanged();
  // Status surface helpers.
  void setImage(const std::string& name, const std::string& alternate = "");
  bool isMonochrome() const;
  bool accountSyncStateIsOn() const;
  bool enginePaused();
  void applyNormalIcon();
  void applySyncActivity();
  std::string scheduleSummary();
  std::string userPath(const std::string& key) const;
  std::string userPathFor(const std::string& key, const std::string& account) const;
  std::optional<Value> readAppDefaults() const;
  bool mainApplicationRunning() const;
  void switchOffLook(bool storageService);
  // The "MobileOnly" plan's alert; "Upgrade" goes to the account web actions.
  void offerUpgradeForMobilePlan();
  void switchOnLook(bool storageService, bool writeOlderMarker);
  std::string consoleProfile() const { return loggedInProfile_; }
  std::optional<Value> nextScheduledItemForAccount(const std::string& account);
  void startStatusPoll();
  void progressChanged();

  // Messages.
  // A daemon message with a dictionary payload, to its type's handler.
  void runDaemonMessage(std::string_view type, const Value& payload);
  using MessageHandler = void (TarselMonitorController::*)(const Value& payload);
  static MessageHandler handlerFor(std::string_view type);
  void onShowDesktopNotification(const Value& payload);
  void onSetToolTip(const Value& payload);
  void onScheduledBackupStatus(const Value& payload);
  void onSetPauseState(const Value& payload);
  void onSetResumeState(const Value& payload);
  void onSetPermisson(const Value& payload);
  void onInProgressLog(const Value& payload);
  void onResetProfileUser(const Value& payload);
  void onRemoteManage(const Value& payload);
  void onLogoutOnMachineDelete(const Value& payload);
  void onUpdateLoginItem(const Value& payload);
  void onFullDiskAccessMessage(const Value& payload);
  void runSyncNumber(std::int64_t number, const std::string& text);
  // The daemon's older "Progress" message: "data", "State", "operation",
  // "UserName" and "newOperation" as far as sent.
  void showscheduleprogress(const Value& details);
  void openFromDaemon(const Value& payload);

  // Progress steps.
  // The window follows reduce(); these carry out the rest of a frame.
  void applyProgressEffects(const ProgressWindowModel& before, const ProgressFrame& frame);
  void applyPausedEffects(bool paused);
  void receivedPauseForScheduleOperationWithData();
  void resetViewAfterPauseForScheduleOperationWithData();
  void applyPausedState(bool paused);
  void enableScheduleItems(bool enabled);
  void pauseToResume();
  void resumeToPause();
  void setPauseState(bool paused);
  void writeSchedulerStatus(const std::string& text);

  Services services_;
  std::unique_ptr<DesktopOpenService> ownDesktop_;
  std::unique_ptr<ProgramLaunchService> ownLauncher_;
  DesktopOpenService* desktop_ = nullptr;
  ProgramLaunchService* launcher_ = nullptr;
  std::unique_ptr<ControllerServices> partServices_;
  Clock& clock_;
  RunLoop& loop_;
  Spawner& spawner_;
  std::string home_;
  std::string loggedInProfile_;

  MenuModel menu_;
  std::string toolTip_;
  int iconState_ = 0;
  ProgressWindowModel progress_;
  LiveOperationRows logRows_;
  MonitorScheduleState schedule_;
  std::unique_ptr<TarselSchedulerController> scheduler_;
  std::unique_ptr<DaemonLink> link_;
  std::vector<DistributedNotifications::ObserverId> observers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Value mUserDetails_;  // null: nobody signed in
  Value profileUser_ = Value::makeDictionary();
  std::string mSessionLogScheduledBackup_;
  std::string tarselDaemonTooltip_;
  std::string mPreviouslyLoggedInUser_;

  // Status surface.
  MenuModel loginMenu_;
  bool showsLoginMenu_ = false;
  std::string statusImage_;
  std::string statusAlternateImage_;
  bool mIsQuotaExceeded_ = false;
  bool isMonitorClickedAfterQuotaExceed_ = false;
  RunLoop::TimerId blinkingTimer_ = 0;
  RunLoop::TimerId statusPollTimer_ = 0;
  bool mIsPersonalUser_ = false;
  bool mIsBusinessUser_ = false;
  bool mIsUnlimitedUser_ = false;
  bool isDarkModeEnabled_ = false;
  bool isMenuIconForSyncAnimating_ = false;
  MenuIconAnimation syncMenuAnimator_;
  MenuIconAnimation syncBWMenuAnimator_;
  std::optional<std::string> syncDaemonTooltip_;
  std::optional<std::string> syncDaemonPreviousToolTip_;
  bool mIsSyncEnabled_ = false;
  bool isSyncQuotaFull_ = false;
  bool isRestoreProgress_ = false;
  bool isCondifugeredBackupNowItem_ = false;
  bool hasNewSchedule_ = false;
  std::string mSchedulerStateStr_;
  bool showLogs_ = false;
  SessionLogList sessionLogs_;
  bool isOperationInProgress_ = false;
  bool mSessionLogScheduledBackupCleared_ = false;
  std::unique_ptr<MonitorPeriphery> periphery_;
  std::unique_ptr<DisplayController> display_;
  std::unique_ptr<SyncNotice> syncNotice_;
  // The log viewer and the problem report (TarselMonitorControllerLogs.cpp).
  void logMessage(const std::string& channel, const Value& payload);
  std::unique_ptr<LogViewController> logViewer_;
  std::unique_ptr<ErrorReport> errorReport_;
  bool logsFromReset_ = false;
};

}  // namespace tarsel::monitor
