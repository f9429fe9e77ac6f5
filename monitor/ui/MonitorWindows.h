#pragma once
// MonitorWindows: the monitor's tray and windows over the core. It draws the
// controller's models: the status item (QSystemTrayIcon, shown through the
// desktop's StatusNotifierItem host) with its image and the menu built from
// the current MenuModel, the progress window, the message window, the two
// continuous-protection questions, the popover under the status item and the
// session-log list. Where no tray host runs, the menu is still built and the
// monitor goes on; the trace says so.
//
// The menu is brought up to date by the core each time it is about to open;
// a palette or theme change of the desktop tells the core whether the bar is
// dark (only a monochrome status icon follows it; the windows stay light).
//
// Qt's main thread only. The controller must outlive this object's use of it.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "monitor/core/status/MonitorPresenter.h"
#include "monitor/ui/windows/CDPConfirmationWindow.h"
#include "monitor/ui/windows/LogTextWindow.h"
#include "monitor/ui/windows/MessageWindow.h"
#include "monitor/ui/windows/ProgressWindow.h"
#include "monitor/ui/windows/SessionLogListWindow.h"
#include "monitor/ui/TrayPopover.h"
#include "monitor/ui/WindowServices.h"
#include "monitor/ui/schedule/SchedulerWindow.h"
#include "monitor/ui/logs/LogViewWindow.h"
#include "monitor/ui/report/ErrorReportWindow.h"

namespace tarsel::monitor {

class TarselMonitorController;

class MonitorWindows final : public QObject, public MonitorPresenter, public StatusItemPlaceService {
 public:
  MonitorWindows();
  ~MonitorWindows() override;

  // Binds the controller whose models are drawn and whose actions are called.
  void setController(TarselMonitorController* controller);

  void statusChanged() override;
  void progressWindowChanged() override;
  void raiseProgressWindow() override;
  void showPreferences(const std::string& reason) override;
  void showErrorReport() override;
  void showLogViewer() override;
  void showScheduleWindow() override;
  void loadScheduleWindow() override;
  void showPopover(const std::string& text) override;
  void closePopover() override;
  bool confirm(const std::string& message) override;
  void quit() override;
  void showMessageWindow(const std::string& title, const std::string& text) override;
  bool alert(const std::string& title, const std::string& message, const std::string& defaultButton,
             const std::string& otherButton) override;
  void showCDPConfirmation(bool enabling, const std::string& title, const std::string& text) override;
  void closeCDPConfirmations() override;
  void showSessionLogList() override;
  void showLogText(const std::string& title, const std::string& text) override;

  // The questions asked by confirm() and alert(); by default modal message
  // boxes (tests answer them themselves). alert's answer: the default button.
  std::function<bool(const std::string&)> askUser;
  std::function<bool(const std::string& message, const std::string& defaultButton, const std::string& otherButton)>
      askAlert;

  // The preferences window is drawn by the periphery's windows (nullptr: none).
  void setPreferencesWindow(PreferencesWindowService* window) { preferencesWindow_ = window; }
  // The tray icon's place on the screen (empty when unknown).
  QRect trayGeometry() const;
  QRect statusItemGeometry() const override { return trayGeometry(); }

  QMenu* menu() { return &menu_; }
  ProgressWindow* progressWindow() { return &progress_; }
  MessageWindow* messageWindow() { return &message_; }
  CDPConfirmationWindow* cdpWindow(bool enabling) { return enabling ? &cdpOn_ : &cdpOff_; }
  TrayPopover* popover() { return &popover_; }
  SessionLogListWindow* sessionLogWindow() { return &sessionLogs_; }
  LogTextWindow* logTextWindow() { return &logText_; }
  // The schedule window, once it was asked for.
  SchedulerWindow* schedulerWindow() { return scheduler_.get(); }
  // The log viewer's and the problem report's windows, once asked for.
  LogViewWindow* logViewWindow() { return logView_.get(); }
  ErrorReportWindow* errorReportWindow() { return errorReport_.get(); }
  bool trayShown() const { return trayShown_; }
  // The status item's icon for an image name (the bundle's image, 20 x 16).
  static QIcon iconNamed(const std::string& name);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PreferencesWindowService* preferencesWindow_ = nullptr;
  void rebuildMenu();

  TarselMonitorController* controller_ = nullptr;
  QMenu menu_;
  ProgressWindow progress_;
  MessageWindow message_;
  CDPConfirmationWindow cdpOn_{true};
  CDPConfirmationWindow cdpOff_{false};
  TrayPopover popover_;
  SessionLogListWindow sessionLogs_;
  LogTextWindow logText_;
  std::unique_ptr<SchedulerWindow> scheduler_;
  std::unique_ptr<LogViewWindow> logView_;
  std::unique_ptr<ErrorReportWindow> errorReport_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  bool trayShown_ = false;
  bool wasDark_ = false;
};

}  // namespace tarsel::monitor
