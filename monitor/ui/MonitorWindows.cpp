#include "monitor/ui/MonitorWindows.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include "foundation/logging/MVLogger.h"
#include "monitor/core/TarselMonitorController.h"

namespace tarsel::monitor {

namespace {

void trace(const std::string& line) { MVLogger::logMonitorTrace(line); }

QString q(const std::string& text) { return QString::fromStdString(text); }

void addItems(QMenu* menu, const std::vector<MenuItem>& items, TarselMonitorController* controller) {
  for (const MenuItem& item : items) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    if (item.hidden) continue;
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
    if (item.checked) {
      action->setCheckable(true);
      action->setChecked(true);
    }
    const int tag = item.tag;
    QObject::connect(action, &QAction::triggered, menu, [controller, tag] {
      if (controller) controller->menuAction(tag);
    });
  }
}

}  // namespace

MonitorWindows::MonitorWindows() {
  askUser = [](const std::string& message) {
    return QMessageBox::question(nullptr, QString(), q(message), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) == QMessageBox::Yes;
  };
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>(iconForState(0));
    tray_->setContextMenu(&menu_);
    tray_->show();
    trayShown_ = true;
  } else {
    trace("Monitor: no tray host runs; the status item is not shown");
  }
}

MonitorWindows::~MonitorWindows() = default;

void MonitorWindows::setController(TarselMonitorController* controller) {
  controller_ = controller;
  progress_.onPauseResume = [this](int tag) {
    if (controller_) controller_->SCpauseresume(tag);
  };
  progress_.onStop = [this] {
    if (controller_) controller_->SCstop();
  };
  statusChanged();
  progressWindowChanged();
}

QIcon MonitorWindows::iconForState(int state) const {
  // A drawn mark: the product's colour, amber while paused, red when storage is full.
  QColor colour(0x1f, 0x6f, 0xd1);
  if (state == 2) colour = QColor(0xe0, 0x9b, 0x1a);
  if (state == 3) colour = QColor(0xc6, 0x28, 0x28);
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(colour);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(2, 2, 28, 28);
  painter.setBrush(Qt::white);
  if (state == 2) {
    painter.drawRect(10, 9, 4, 14);
    painter.drawRect(18, 9, 4, 14);
  } else {
    painter.drawRect(9, 8, 14, 4);
    painter.drawRect(14, 8, 4, 16);
  }
  return QIcon(pixmap);
}

void MonitorWindows::rebuildMenu() {
  menu_.clear();
  if (controller_) addItems(&menu_, controller_->menu().items, controller_);
}

void MonitorWindows::statusChanged() {
  rebuildMenu();
  if (tray_ && controller_) {
    tray_->setToolTip(q(controller_->toolTip()));
    tray_->setIcon(iconForState(controller_->iconState()));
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
  trace("Monitor: preferences requested (" + reason + "); that window is not part of this monitor yet");
}

void MonitorWindows::showErrorReport() { trace("Monitor: error report requested; not part of this monitor yet"); }
void MonitorWindows::showLogViewer() { trace("Monitor: log viewer requested; not part of this monitor yet"); }
void MonitorWindows::showScheduleWindow() { trace("Monitor: schedule window requested; not part of this monitor yet"); }

void MonitorWindows::showDesktopNotification(const Value& data) {
  const std::string title = data.stringFor("title", "Tarsel");
  std::string text = data.stringFor("message");
  if (text.empty()) text = data.stringFor("ErrorMessage", data.stringFor("StatusMessage"));
  if (tray_ && !text.empty()) tray_->showMessage(q(title), q(text));
}

void MonitorWindows::showPopover(const std::string& text) {
  if (tray_ && !text.empty()) tray_->showMessage(QString(), q(text));
}

bool MonitorWindows::confirm(const std::string& message) { return askUser ? askUser(message) : true; }

void MonitorWindows::quit() { QApplication::quit(); }

}  // namespace tarsel::monitor
