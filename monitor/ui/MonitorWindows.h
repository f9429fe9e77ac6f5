#pragma once
// MonitorWindows: the monitor's tray and windows over the core. It draws the
// controller's models: the status item (QSystemTrayIcon, shown through the
// desktop's StatusNotifierItem host) with the status menu built from the
// MenuModel, and the progress window. Where no tray host runs, the menu is
// still built and the monitor goes on; the trace says so.
//
// Qt's main thread only. The controller must outlive this object's use of it.

#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "monitor/core/MonitorPresenter.h"
#include "monitor/ui/ProgressWindow.h"

namespace tarsel::monitor {

class TarselMonitorController;

class MonitorWindows final : public MonitorPresenter {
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
  void showDesktopNotification(const Value& data) override;
  void showPopover(const std::string& text) override;
  bool confirm(const std::string& message) override;
  void quit() override;

  // The question asked by confirm(); by default a modal message box (tests
  // answer it themselves).
  std::function<bool(const std::string&)> askUser;

  QMenu* menu() { return &menu_; }
  ProgressWindow* progressWindow() { return &progress_; }
  bool trayShown() const { return trayShown_; }
  QIcon iconForState(int state) const;

 private:
  void rebuildMenu();

  TarselMonitorController* controller_ = nullptr;
  QMenu menu_;
  ProgressWindow progress_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  bool trayShown_ = false;
};

}  // namespace tarsel::monitor
