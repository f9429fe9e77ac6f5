#pragma once
// MonitorPresenter: what the monitor core asks of its windows and tray. The
// core keeps every decision and model (status menu, tool tip, icon state,
// progress window); the presenter draws them and shows the windows it is
// asked for. Every call arrives on the monitor's main thread. The defaults do
// nothing, so a headless monitor (tests, no display) runs the same core.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel::monitor {

class MonitorPresenter {
 public:
  virtual ~MonitorPresenter() = default;
  // The status item's menu, tool tip or icon state changed.
  virtual void statusChanged() {}
  // The progress window's model changed (including its visibility).
  virtual void progressWindowChanged() {}
  // Brings the progress window to the front (also when the monitor is not active).
  virtual void raiseProgressWindow() {}
  // reason: "" (plain opening), "ViewExclude" or "sendErrorReport".
  virtual void showPreferences(const std::string& reason) { (void)reason; }
  virtual void showErrorReport() {}
  virtual void showLogViewer() {}
  virtual void showScheduleWindow() {}
  virtual void showDesktopNotification(const Value& data) { (void)data; }
  virtual void showPopover(const std::string& text) { (void)text; }
  // A modal question with "Yes" (default) and "No"; true for "Yes".
  virtual bool confirm(const std::string& message) {
    (void)message;
    return true;
  }
  virtual void quit() {}
};

}  // namespace tarsel::monitor
