#pragma once
// ControllerServices: the controller's side of the services its parts take
// (the scheduler, the log viewer, the periphery's parts): small classes over
// TarselMonitorController, made and owned by it, so each part is handed
// interfaces and never the whole controller.
//
// Threads: the monitor's main thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/RunLoop.h"
#include "monitor/core/link/DaemonLink.h"
#include "monitor/core/FileSyncMenu.h"
#include "monitor/core/status/NotificationFeed.h"
#include "monitor/core/status/QuotaQueries.h"
#include "monitor/core/SoftwareUpdate.h"
#include "monitor/core/logs/LogViewController.h"
#include "monitor/core/services/MonitorServices.h"
#include "monitor/core/schedule/TarselSchedulerController.h"

namespace tarsel::monitor {

class TarselMonitorController;
class MonitorPeriphery;

// Messages to the daemon go over the controller's daemon link.
class ControllerDaemonRequests final : public DaemonRequestService {
 public:
  explicit ControllerDaemonRequests(TarselMonitorController& c) : c_(c) {}
  bool sendToDaemon(const Value& message) override;

 private:
  TarselMonitorController& c_;
};

// The signed-in account as the controller knows it.
class ControllerAccount final : public SignedInAccountService {
 public:
  explicit ControllerAccount(TarselMonitorController& c) : c_(c) {}
  bool isBusinessUser() override;
  bool isPersonalUser() override;
  bool isStorageServiceAccount() override;
  bool shouldShowWebFiles() override;

 private:
  TarselMonitorController& c_;
};

// The console user is the monitor's own (the daemon refuses anybody else);
// the clock format is the desktop's.
class ControllerDesktopSession final : public DesktopSessionService {
 public:
  explicit ControllerDesktopSession(TarselMonitorController& c) : c_(c) {}
  std::string consoleUserName() override;
  bool is24HourClock() override;

 private:
  TarselMonitorController& c_;
};

// The status menu's stop of the scheduled job.
class ControllerScheduledJob final : public ScheduledJobControlService {
 public:
  explicit ControllerScheduledJob(TarselMonitorController& c) : c_(c) {}
  void stopScheduledOperation(const Value& details) override;
  void resetProgressWindow() override;

 private:
  TarselMonitorController& c_;
};

// The status icon, the popover (drawn by the presenter, when there is one)
// and the message window.
class ControllerStatusSurface final : public StatusSurfaceService {
 public:
  explicit ControllerStatusSurface(TarselMonitorController& c) : c_(c) {}
  void setIconState(int state) override;
  void showPopover(const std::string& text) override;
  void showMessage(const std::string& text) override;

 private:
  TarselMonitorController& c_;
};

// The desktop's opener: xdg-open with an argument vector.
class XdgDesktopOpener final : public DesktopOpenService {
 public:
  explicit XdgDesktopOpener(Spawner& spawner) : spawner_(spawner) {}
  Status openWithDesktop(const std::string& target) override;

 private:
  Spawner& spawner_;
};

// Programs started by the spawner, not waited for.
class SpawnedProgramLauncher final : public ProgramLaunchService {
 public:
  explicit SpawnedProgramLauncher(Spawner& spawner) : spawner_(spawner) {}
  Status launchProgram(const std::vector<std::string>& argv) override;

 private:
  Spawner& spawner_;
};

// The periphery's web pages: https addresses only, with the desktop.
class PeripheryBrowser final : public DesktopOpenService {
 public:
  explicit PeripheryBrowser(MonitorPeriphery& p) : p_(p) {}
  Status openWithDesktop(const std::string& url) override;

 private:
  MonitorPeriphery& p_;
};

// Work posted to the main loop, dropped when the periphery has gone.
class PeripheryMainLoop final : public MainLoopPostService {
 public:
  explicit PeripheryMainLoop(MonitorPeriphery& p) : p_(p) {}
  void postToMainLoop(std::function<void()> work) override;

 private:
  MonitorPeriphery& p_;
};

// The notification window: the feed's notices and the quota's answers.
class ControllerNotices final : public DesktopNoticeService, public QuotaReportService {
 public:
  explicit ControllerNotices(TarselMonitorController& c) : c_(c) {}
  Value noticeDetails(const std::string& account) override;
  void displayNotice(const Value& details) override;
  void resetUpgradeButton() override;
  Value storedQuota(const std::string& account) override;
  void quotaSucceeded(const Value& result) override;
  void quotaFailed(const std::optional<std::string>& reason) override;

 private:
  TarselMonitorController& c_;
};

// The periphery's update question window and the account's "AutoUpdate".
class PeripheryUpdateQuestion final : public UpdateQuestionService {
 public:
  PeripheryUpdateQuestion(TarselMonitorController& c, MonitorPeriphery& p) : c_(c), p_(p) {}
  void askToDownload(const std::string& title, const std::string& text) override;
  void closeQuestion() override;
  bool autoUpdateDisabled() override;

 private:
  TarselMonitorController& c_;
  MonitorPeriphery& p_;
};

// Yes/No through the presenter's alert; without one, "Yes".
class ControllerYesNo final : public YesNoQuestionService {
 public:
  explicit ControllerYesNo(TarselMonitorController& c) : c_(c) {}
  bool askYesNo(const std::string& message) override;

 private:
  TarselMonitorController& c_;
};

// The file-sync program's messages go to the controller's message handling.
class ControllerSyncMessages final : public SyncMessageService {
 public:
  explicit ControllerSyncMessages(TarselMonitorController& c) : c_(c) {}
  void syncMessageReceived(const Value& list) override;

 private:
  TarselMonitorController& c_;
};

struct PeripheryServices {
  PeripheryServices(TarselMonitorController& c, MonitorPeriphery& p)
      : browser(p), mainLoop(p), notices(c), updateQuestion(c, p), yesNo(c), syncMessages(c) {}
  PeripheryBrowser browser;
  PeripheryMainLoop mainLoop;
  ControllerNotices notices;
  PeripheryUpdateQuestion updateQuestion;
  ControllerYesNo yesNo;
  ControllerSyncMessages syncMessages;
};

// The daemon link's events go to the controller's socket handlers.
class ControllerLinkEvents final : public DaemonLinkEventService {
 public:
  explicit ControllerLinkEvents(TarselMonitorController& c) : c_(c) {}
  void linkConnected() override;
  void linkMessage(const Value& body) override;
  void linkDisconnected() override;

 private:
  TarselMonitorController& c_;
};

// Work posted to the controller's loop (any thread may post).
class ControllerMainLoop final : public MainLoopPostService {
 public:
  explicit ControllerMainLoop(RunLoop& loop) : loop_(loop) {}
  void postToMainLoop(std::function<void()> work) override { loop_.post(std::move(work)); }

 private:
  RunLoop& loop_;
};

// The log viewer's links to the schedule window and the disk-access guide.
class ControllerLogWindows final : public LogViewerWindowService {
 public:
  explicit ControllerLogWindows(TarselMonitorController& c) : c_(c) {}
  void manageSchedules() override;
  void presentFullDiskAccessWindow() override;

 private:
  TarselMonitorController& c_;
};

struct ControllerServices {
  ControllerServices(TarselMonitorController& c, RunLoop& loop)
      : daemon(c), account(c), session(c), scheduledJob(c), statusSurface(c), logWindows(c), linkEvents(c),
        mainLoop(loop) {}
  ControllerDaemonRequests daemon;
  ControllerAccount account;
  ControllerDesktopSession session;
  ControllerScheduledJob scheduledJob;
  ControllerStatusSurface statusSurface;
  ControllerLogWindows logWindows;
  ControllerLinkEvents linkEvents;
  ControllerMainLoop mainLoop;
};

}  // namespace tarsel::monitor
