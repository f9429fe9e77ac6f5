/*
 * Draws the core's models as a tray icon, a menu and a set of windows, and sends clicks back to
 * the controller. The core reports a change, and the matching method here reads the model again
 * and writes it into the widgets. The callbacks look at the current controller when they run, so
 * they do nothing while none is bound. The schedule, log and report windows are made on first use
 * and dropped when the controller changes, because they work on objects that it hands out.
 */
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
#include "foundation/logging/TraceLines.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/logs/LogViewController.h"
#include "monitor/ui/WindowLook.h"
#include "monitor/ui/controls/AlertPaneWindowController.h"
#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/views/DesktopWindowFrame.h"

namespace tarsel::monitor {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The tray menu holds one action per model item, hidden items included (made
// invisible), so that the next change is written into the same actions: a
// menu the user holds open is not torn down by the 10 s status poll or by an
// icon animation frame. Only a change of the items themselves (the signed-in
// menu against the login menu) builds the menu anew.
bool sameItems(QMenu* menu, const std::vector<MenuItem>& items) {
  // Items and actions are paired by position. A true result is what lets applyItems index the
  // actions without a bounds check.
  const QList<QAction*> actions = menu->actions();
  if (static_cast<std::size_t>(actions.size()) != items.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    QAction* action = actions[static_cast<int>(i)];
    if (item.separator != action->isSeparator()) return false;
    if (item.separator) continue;
    // Only the tag and the presence of a submenu count here; a new title, check mark or enabled
    // state is left to applyItems. A submenu that becomes empty no longer matches its action,
    // which still has a menu, so the whole menu is rebuilt.
    if (action->data().toInt() != item.tag || item.submenu.empty() != (action->menu() == nullptr)) return false;
    if (action->menu() && !sameItems(action->menu(), item.submenu)) return false;
  }
  return true;
}

// Creates the structure only: separators, submenus, titles and tags. Visibility, enabled state,
// tooltips and check marks come from applyItems, which has to run afterwards.
void buildItems(QMenu* menu, const std::vector<MenuItem>& items, TarselMonitorController* controller) {
  for (const MenuItem& item : items) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    if (!item.submenu.empty()) {
      QMenu* sub = menu->addMenu(q(item.title));
      // The tag sits on the submenu's own action, where sameItems looks for it. No click handler
      // is needed, as such an item just opens its submenu.
      sub->menuAction()->setData(item.tag);
      buildItems(sub, item.submenu, controller);
      continue;
    }
    QAction* action = menu->addAction(q(item.title));
    action->setData(item.tag);
    // The handler keeps a copy of the tag, not a reference to the item, because the action can
    // outlive the model's item list.
    const int tag = item.tag;
    QObject::connect(action, &QAction::triggered, menu, [controller, tag] {
      if (controller) controller->menuAction(tag);
    });
  }
}

// Needs a menu for which sameItems holds. Each submenu level starts its separator count afresh.
void applyItems(QMenu* menu, const std::vector<MenuItem>& items) {
  const QList<QAction*> actions = menu->actions();
  bool lastWasSeparator = true;  // no separator first or twice in a row
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    QAction* action = actions[static_cast<int>(i)];
    if (item.separator) {
      // For hidden A, separator, B, separator, separator, C, only the second separator is shown:
      // the first has nothing visible before it and the third follows another separator. Hidden
      // items leave lastWasSeparator alone, so a group that is hidden entirely does not leave a
      // doubled line.
      action->setVisible(!lastWasSeparator);
      lastWasSeparator = true;
      continue;
    }
    action->setVisible(!item.hidden);
    if (item.hidden) continue;
    lastWasSeparator = false;
    if (action->text() != q(item.title)) action->setText(q(item.title));
    action->setEnabled(item.enabled);
    if (action->menu()) {
      applyItems(action->menu(), item.submenu);
      continue;
    }
    action->setToolTip(q(item.toolTip));
    QFont font = action->font();
    if (font.bold() != item.emphasized) {
      font.setBold(item.emphasized);
      action->setFont(font);
    }
    // The item with this exact title is checkable even when the model sets neither flag. Qt
    // toggles a checkable action on a click by itself; the next pass writes the model's state
    // back.
    const bool checkable = item.checked || item.checkable || item.title == "Remote Manage";
    action->setCheckable(checkable);
    if (checkable) action->setChecked(item.checked);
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
    // An empty otherButton gives a panel without a second button.
    AlertPaneWindowController panel(q(defaultButton),
                                    otherButton.empty() ? std::nullopt : std::optional<QString>(q(otherButton)),
                                    std::nullopt);
    return panel.displayMessage(q(message), q(MVLocalizedString("ApplicationFullName")), true) == 1;
  };
  // Both question windows share one pair of handlers, so the controller is not told which of the
  // two was answered.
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
  // Checked once, here. Without a tray host tray_ stays null for this object's whole life, which
  // is why its users test it.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>(iconNamed("ApplicationIcon"));
    // The tray icon does not own the menu. tray_ is declared after menu_ and is therefore
    // destroyed first.
    tray_->setContextMenu(&menu_);
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      // Only a plain click is passed on; a context request opens the menu through Qt.
      if (why == QSystemTrayIcon::Trigger && controller_) controller_->trayIconClicked();
    });
    tray_->show();
    trayShown_ = true;
  } else {
    monitorTrace("Monitor: no tray host runs; the status item is not shown");
  }
  // Records the starting state before the filter is installed, so that eventFilter has something
  // to compare with.
  wasDark_ = desktopIsDark();
  qApp->installEventFilter(this);
}

MonitorWindows::~MonitorWindows() {
  // The application object may already be gone when this runs.
  if (qApp) qApp->removeEventFilter(this);
}

// The lazily made windows go first, while the old controller's objects still exist, so call this
// with nullptr before destroying the controller. The new controller learns the dark state before
// the first statusChanged draws its icon. With nullptr, statusChanged empties the menu.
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

// A filter on the application sees the events of all its objects, hence the test on watched. One
// desktop change may bring several events; comparing with wasDark_ reports it once. The event is
// passed on, not consumed.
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

// The structure is rebuilt only when it differs, but the item states are written every time. After
// buildItems the positions match again, as applyItems requires.
void MonitorWindows::rebuildMenu() {
  if (!controller_) {
    menu_.clear();
    return;
  }
  const std::vector<MenuItem>& items = controller_->currentMenu().items;
  if (!sameItems(&menu_, items)) {
    menu_.clear();
    // Submenus made by addMenu are children of the menu, not of its actions.
    for (QMenu* sub : menu_.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) delete sub;
    buildItems(&menu_, items, controller_);
  }
  applyItems(&menu_, items);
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
  // The model is applied even while the window is hidden, so it is current when shown. show and
  // hide are called only on a real change of visibility.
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
  // The window must exist first, since the controller takes it when handing out the report; the
  // report is then attached before it is asked to show itself.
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
    // The reset waits for the next turn of the event loop, because deleting the window inside its
    // own close callback would destroy the object still running it. If the window was shown again
    // in the meantime, it is kept.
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
      // The order matters: the files are moved, then the archived list is read, then the table is
      // redrawn from it.
      v.MoveOldLogsAtPath(fillPlaceholders(MVLocalizedString("SessionLogsFolderPath"), {controller_->home()}));
      v.initializeOldSessionLogs();
      v.reloadTableViewForlOldlogs();
    };
  }
  // Asked again at each opening, as the folder may have appeared since the window was made.
  logView_->setArchivedLogsAvailable(controller_->isOldSessionLogsFolderExist());
  viewer.reloadLogViewOnTableViewSelectionChange();
  logView_->show();
  logView_->raise();
  logView_->activateWindow();
}
// Prepares the window without showing it; a second call keeps the existing one.
void MonitorWindows::loadScheduleWindow() {
  if (controller_ && !scheduler_) scheduler_ = std::make_unique<SchedulerWindow>(controller_->scheduler());
}

void MonitorWindows::showScheduleWindow() {
  if (!controller_) return;
  loadScheduleWindow();
  scheduler_->showSchedulerMainWindow();
}

void MonitorWindows::showPopover(const std::string& text) {
  // Empty text leaves a popover that is already open as it is. Without a tray icon the popover
  // gets an empty rectangle for its place.
  if (text.empty()) return;
  popover_.showPopoverMessage(q(text), tray_ ? tray_->geometry() : QRect());
}

void MonitorWindows::closePopover() { popover_.closePopoverMessage(); }

// With no askUser set, the answer counts as yes.
bool MonitorWindows::confirm(const std::string& message) { return askUser ? askUser(message) : true; }

bool MonitorWindows::alert(const std::string& title, const std::string& message, const std::string& defaultButton,
                           const std::string& otherButton) {
  (void)title;
  // The title is not shown: the default panel is headed with the application's full name. With no
  // askAlert set, the answer is the default button.
  return askAlert ? askAlert(message, defaultButton, otherButton) : true;
}

// Only asks the event loop to end; code after the call still runs.
void MonitorWindows::quit() { QApplication::quit(); }

void MonitorWindows::showMessageWindow(const std::string& title, const std::string& text) {
  message_.showMessage(q(title), q(text));
}

void MonitorWindows::showCDPConfirmation(bool enabling, const std::string& title, const std::string& text) {
  cdpWindow(enabling)->showQuestion(q(title), q(text));
}

// Hides both, so the caller need not know which one was open; the windows are reused for the next
// question.
void MonitorWindows::closeCDPConfirmations() {
  cdpOn_.hide();
  cdpOff_.hide();
}

void MonitorWindows::showSessionLogList() {
  if (controller_) sessionLogs_.showList(controller_->sessionLogs());
}

void MonitorWindows::showLogText(const std::string& title, const std::string& text) { logText_.showText(q(title), q(text)); }

}  // namespace tarsel::monitor
