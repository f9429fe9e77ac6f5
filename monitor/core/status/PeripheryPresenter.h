#pragma once
// PeripheryPresenter: the windows of the monitor's periphery (update
// question, full-disk-access guide and its skip alert, tray-help arrow).
// Every call arrives on the main thread; the defaults do nothing, so the
// periphery runs headless in tests.

#include <string>

namespace tarsel::monitor {

class PeripheryPresenter {
 public:
  virtual ~PeripheryPresenter() = default;
  // The update question: title, text; its buttons call back "Yes" / "No".
  virtual void showUpdateQuestion(const std::string& title, const std::string& text) { (void)title, (void)text; }
  virtual void closeUpdateQuestion() {}
  // The full-disk-access guide (its text) and whether it is visible.
  virtual void showFullDiskAccess(const std::string& text) { (void)text; }
  virtual void closeFullDiskAccess() {}
  virtual bool isFullDiskAccessVisible() const { return false; }
  // The skip alert: true for "Grant Full Disk Access".
  virtual bool askGrantFullDiskAccess(const std::string& message) {
    (void)message;
    return false;
  }
  // The arrow that points at the status item (307 x 99 points) for 20 s.
  virtual void showTrayHelp() {}
  virtual void closeTrayHelp() {}
};

}  // namespace tarsel::monitor
