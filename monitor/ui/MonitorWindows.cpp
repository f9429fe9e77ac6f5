#include "monitor/ui/MonitorWindows.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QTimer>
#include <sys/stat.h>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "monitor/core/TarselMonitorController.h"
#include "monitor/core/logs/LogViewController.h"
#include "monitor/ui/WindowLook.h"
#include "monitor/ui/controls/AlertPaneWindowController.h"
#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/DesktopWindowFrame.h"

namespace tarsel::monitor {

namespace {

void trace(const std::string& line) { MVLogger::logMonitorTrace(line); }

QString q(const std::string& text) { return QString::fromStdString(text); }

void addItems(QMenu* menu, const std::vector<MenuItem>& items, TarselMonitorController* controller) {
  bool lastWasSeparator = true;
  for (const MenuItem& item : items) {
    if (item.separator) {
      if (!lastWasSeparator) menu->addSeparator();
      lastWasSeparator = true;
      continue;
    }
    if (item.hidden) continue;
    lastWasSeparator = false;
    if (!item.submenu.empty()) {
      QMenu* sub = menu->addMenu(q(item.title));
      sub->menuAction()->setData(item.tag);
      sub->setEnabled(item.enabled);
      addItems(sub, item.submenu, controller);
      continue;
    }
    QAction* action = menu->addAction(q(item.title));
    action->setData(item.tag);
    action->setEnabled(item.enabled);
    action->setToolTip(q(item.toolTip));
    if (item.emphasized) {
      QFont font = action->font();
      font.setBold(true);
      action->setFont(font);
    }
    if (item.checked || item.checkable || item.title == "Remote Manage") {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    const int tag = item.tag;
    QObject::connect(action, &QAction::triggered, menu, [controller, tag] {
      if (controller) controller->menuAction(tag);
    });
  }
}

}  // namespace

MonitorWindows::MonitorWindows() {
  // The monitor's own alert panel: default button 1, the other 0.
  askUser = [](const std::string& message) {
    AlertPaneWindowController panel(QStringLiteral("Yes"), QStringLiteral("No"), std::nullopt);
    return panel.displayMessage(q(message), q(MVLocalizedString("ApplicationFullName")), true) == 1;
  };
  askAlert = [](const std::string& message, const std::string& defaultButton, const std::string& otherButton) {
    AlertPaneWindowController panel(q(defaultButton),
                                    otherButton.empty() ? std::nullopt : std::optional<QString>(q(otherButton)),
                                    std::nullopt);
    return panel.displayMessage(q(message), q(MVLocalizedString("ApplicationFullName")), true) == 1;
  };
  cdpOn_.onYes = cdpOff_.onYes = [this] {
    if (controller_) controller_->onCDPYesButton();
  };
  cdpOn_.onNo = cdpOff_.onNo = [this] {
    if (controller_) controller_->onCDPNoButton();
  };
  sessionLogs_.onOpen = [this](const std::vector<std::size_t>& rows) {
    if (controller_) controller_->openSelectedSessionLogs(rows);
  };
  sessionLogs_.onDelete = [this](const std::vector<std::size_t>& rows) {
    if (controller_) controller_->deleteSelectedSessionLogs(rows);
  };
  applyLightLook(&progress_, QStringLiteral("HeaderBoxColor"));
  styleBrandButton(progress_.pauseButton());
  styleBrandButton(progress_.stopButton());
  progress_.stopButton()->setToolTip(QStringLiteral("Stop operation"));
  QObject::connect(&menu_, &QMenu::aboutToShow, this, [this] {
    if (controller_) controller_->menuWillOpen();
  });
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>(iconNamed("ApplicationIcon"));
    tray_->setContextMenu(&menu_);
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger && controller_) controller_->trayIconClicked();
    });
    tray_->show();
    trayShown_ = true;
  } else {
    trace("Monitor: no tray host runs; the status item is not shown");
  }
  wasDark_ = desktopIsDark();
  qApp->installEventFilter(this);
}

MonitorWindows::~MonitorWindows() {
  if (qApp) qApp->removeEventFilter(this);
}

void MonitorWindows::setController(TarselMonitorController* controller) {
  scheduler_.reset();  // it draws the controller's schedule list
  logView_.reset();    // it draws the controller's log viewer
  errorReport_.reset();
  controller_ = controller;
  if (controller_)
    setDesktopPreferencesFile(
        fillPlaceholders(MVLocalizedString("DesktopAppPreferencesFile"), {controller_->home()}));
  progress_.onPauseResume = [this](int tag) {
    if (controller_) controller_->SCpauseresume(tag);
  };
  progress_.onStop = [this] {
    if (controller_) controller_->SCstop();
  };
  if (controller_) controller_->darkModeChanged(wasDark_);
  statusChanged();
  progressWindowChanged();
}

bool MonitorWindows::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
    const bool dark = desktopIsDark();
    if (dark != wasDark_) {
      wasDark_ = dark;
      if (controller_) controller_->darkModeChanged(dark);
    }
  }
  return QObject::eventFilter(watched, event);
}

QIcon MonitorWindows::iconNamed(const std::string& name) {
  const QImage image = imageNamed(q(name));
  if (image.isNull()) return QIcon();
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(image));
  return icon;
}

void MonitorWindows::rebuildMenu() {
  menu_.clear();
  if (controller_) addItems(&menu_, controller_->currentMenu().items, controller_);
}

void MonitorWindows::statusChanged() {
  rebuildMenu();
  if (tray_ && controller_) {
    tray_->setToolTip(q(controller_->toolTip()));
    tray_->setIcon(iconNamed(controller_->statusImage()));
  }
}

void MonitorWindows::progressWindowChanged() {
  if (!controller_) return;
  const ProgressWindowModel& model = controller_->progressWindow();
  progress_.apply(model);
  if (model.visible && !progress_.isVisible()) progress_.show();
  if (!model.visible && progress_.isVisible()) progress_.hide();
}

void MonitorWindows::raiseProgressWindow() {
  progress_.show();
  progress_.raise();
  progress_.activateWindow();
}

void MonitorWindows::showPreferences(const std::string& reason) {
  if (preferencesWindow_) preferencesWindow_->showPreferences(reason);
}

QRect MonitorWindows::trayGeometry() const { return tray_ ? tray_->geometry() : QRect(); }

void MonitorWindows::showErrorReport() {
  if (!controller_) return;
  if (!errorReport_) errorReport_ = std::make_unique<ErrorReportWindow>();
  ErrorReport& report = controller_->errorReport(errorReport_.get());
  errorReport_->setReport(&report);
  report.showErrorReport();
}

void MonitorWindows::showLogViewer() {
  if (!controller_) return;
  LogViewController& viewer = controller_->logViewer();
  if (!logView_) {
    logView_ = std::make_unique<LogViewWindow>(viewer);
    logView_->onClose = [this] {
      // The window goes; the viewer stays while a backup or restore row runs.
      QTimer::singleShot(0, this, [this] {
        if (logView_ && !logView_->isVisible()) logView_.reset();
        if (controller_) controller_->clearLog();
      });
    };
    logView_->onShowArchivedLogs = [this] {
      if (!controller_) return;
      LogViewController& v = controller_->logViewer();
      v.MoveOldLogsAtPath(fillPlaceholders(MVLocalizedString("SessionLogsFolderPath"), {controller_->home()}));
      v.initializeOldSessionLogs();
      v.reloadTableViewForlOldlogs();
    };
  }
  struct stat st {};
  const std::string old = fillPlaceholders(MVLocalizedString("SessionLogsFolderPath"), {controller_->home()});
  logView_->setArchivedLogsAvailable(::stat(old.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  viewer.reloadLogViewOnTableViewSelectionChange();
  logView_->show();
  logView_->raise();
  logView_->activateWindow();
}
void MonitorWindows::showScheduleWindow() {
  if (!controller_) return;
  if (!scheduler_) scheduler_ = std::make_unique<SchedulerWindow>(controller_->scheduler());
  scheduler_->showSchedulerMainWindow();
}

void MonitorWindows::showPopover(const std::string& text) {
  if (text.empty()) return;
  popover_.showPopoverMessage(q(text), tray_ ? tray_->geometry() : QRect());
}

void MonitorWindows::closePopover() { popover_.closePopoverMessage(); }

bool MonitorWindows::confirm(const std::string& message) { return askUser ? askUser(message) : true; }

bool MonitorWindows::alert(const std::string& title, const std::string& message, const std::string& defaultButton,
                           const std::string& otherButton) {
  (void)title;
  return askAlert ? askAlert(message, defaultButton, otherButton) : true;
}

void MonitorWindows::quit() { QApplication::quit(); }

void MonitorWindows::showMessageWindow(const std::string& title, const std::string& text) {
  message_.showMessage(q(title), q(text));
}

void MonitorWindows::showCDPConfirmation(bool enabling, const std::string& title, const std::string& text) {
  cdpWindow(enabling)->showQuestion(q(title), q(text));
}

void MonitorWindows::closeCDPConfirmations() {
  cdpOn_.hide();
  cdpOff_.hide();
}

void MonitorWindows::showSessionLogList() {
  if (controller_) sessionLogs_.showList(controller_->sessionLogs());
}

void MonitorWindows::showLogText(const std::string& title, const std::string& text) { logText_.showText(q(title), q(text)); }

}  // namespace tarsel::monitor
