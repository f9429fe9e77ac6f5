#pragma once
// SyncNotice: the small dark notice of the file-sync program's events. One
// notice at a time: the same message again while a notice is up changes
// nothing (its close time stays); a different one replaces it. A notice
// closes itself 10 s after it was shown, or 600 s for a message that begins
// with "You have exceeded" (which also carries close and upgrade buttons and
// ignores clicks on its body). A message with "(Click to view)" reveals the
// folder of the last "::" part the monitor received when its text is
// clicked, and turns bold while the pointer is over the text.
//
// Safe forms: only an existing local folder is revealed, and a "WorkSpace"
// path is opened only when it exists; both through the monitor's desktop
// opener (an argument vector).
//
// Threads: the main loop only; the monitor posts the file-sync program's
// requests there first. Timers run on the loop's clock.

#include <memory>
#include <optional>
#include <string>

#include "foundation/runtime/RunLoop.h"
#include "monitor/core/notification/NotificationPresenter.h"

namespace tarsel::monitor {

class TarselMonitorController;

class SyncNotice {
 public:
  SyncNotice(TarselMonitorController& controller, RunLoop& loop);
  ~SyncNotice();
  SyncNotice(const SyncNotice&) = delete;
  SyncNotice& operator=(const SyncNotice&) = delete;

  void setPresenter(NotificationPresenter* presenter) { presenter_ = presenter; }

  // Shows a notice with `message` (the part before "::").
  void displayMessage(const std::string& message);
  // Closes the current notice, if any.
  void close();
  // The folder later notices reveal; kept until set again.
  void setClickableUrl(const std::string& folder) { clickableFolder_ = folder; }
  const std::string& clickableUrl() const { return clickableFolder_; }
  void setWorkSpacePath(const std::string& path) { workspacePath_ = path; }

  // The window's events: a click on its body (`insideText`: over the
  // message), the pointer entering or leaving the message, the buttons.
  void bodyClicked(bool insideText);
  void hover(bool inside);
  void closeButtonClicked() { hide(); }
  void upgradeButtonClicked();

  const std::optional<SyncNoticeModel>& notice() const { return notice_; }

 private:
  void hide();
  NotificationPresenter& draw() { return presenter_ ? *presenter_ : nobody_; }

  TarselMonitorController& c_;
  RunLoop& loop_;
  NotificationPresenter* presenter_ = nullptr;
  NotificationPresenter nobody_;
  std::string clickableFolder_;
  std::string workspacePath_;
  std::optional<SyncNoticeModel> notice_;
  RunLoop::TimerId timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarsel::monitor
