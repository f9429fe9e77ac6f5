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
  // Makes the schedule window (its alerts and notice window wired to the
  // schedule controller) without showing it.
  virtual void loadScheduleWindow() {}
  virtual void showPopover(const std::string& text) { (void)text; }
  // A modal question with "Yes" (default) and "No"; true for "Yes".
  virtual bool confirm(const std::string& message) {
    (void)message;
    return true;
  }
  virtual void quit() {}

  // The status surface.
  // The monitor's message window: a title, the application icon, the text and an OK button.
  virtual void showMessageWindow(const std::string& title, const std::string& text) {
    (void)title;
    (void)text;
  }
  // A modal alert; true when the default button was chosen.
  virtual bool alert(const std::string& title, const std::string& message, const std::string& defaultButton,
                     const std::string& otherButton) {
    (void)title;
    (void)message;
    (void)defaultButton;
    (void)otherButton;
    return true;
  }
  // The continuous-protection confirmation window (`enabling` picks which);
  // its buttons call onCDPYesButton / onCDPNoButton. closeCDPConfirmations
  // closes both.
  virtual void showCDPConfirmation(bool enabling, const std::string& title, const std::string& text) {
    (void)enabling;
    (void)title;
    (void)text;
  }
  virtual void closeCDPConfirmations() {}
  // The session-log list window, drawn from the controller's sessionLogs().
  virtual void showSessionLogList() {}
  // One log file's text in the monitor's own text window.
  virtual void showLogText(const std::string& title, const std::string& text) {
    (void)title;
    (void)text;
  }
  // The popover under the status item closes (its 10 s are over).
  virtual void closePopover() {}
};

}  // namespace tarsel::monitor
