#include "monitor/core/notification/SyncNotice.h"

#include <sys/stat.h>

#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "monitor/core/AccountWebActions.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/core/controller/TarselMonitorController.h"

namespace tarsel::monitor {

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isLocalFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

SyncNotice::SyncNotice(TarselMonitorController& controller, RunLoop& loop) : c_(controller), loop_(loop) {}

SyncNotice::~SyncNotice() {
  *alive_ = false;
  if (timer_) loop_.invalidateTimer(timer_);
}

void SyncNotice::displayMessage(const std::string& message) {
  // The same message while its notice is up: nothing changes, the running
  // time goes on. (A notice the user hid has no text any more.)
  if (notice_ && notice_->message == message) return;
  close();
  SyncNoticeModel n;
  n.message = message;
  n.exceeded = startsWith(message, "You have exceeded");
  n.clickLink = message.find("(Click to view)") != std::string::npos;
  n.shown = true;
  // 8 points from the right edge and 28 below the top of the screen.
  const Frame screen = draw().screenFrame();
  n.frame = {screen.x + screen.w - 338, screen.y + 28, 330, 80};
  notice_ = n;
  draw().drawSyncNotice(n);
  std::weak_ptr<bool> alive = alive_;
  timer_ = loop_.scheduleTimer(std::chrono::seconds(n.exceeded ? 600 : 10), false, [this, alive] {
    if (auto a = alive.lock(); a && *a) {
      timer_ = 0;
      close();
    }
  });
}

void SyncNotice::close() {
  if (timer_) loop_.invalidateTimer(timer_);
  timer_ = 0;
  if (!notice_) return;
  notice_.reset();
  draw().closeSyncNotice();
}

void SyncNotice::hide() {
  if (!notice_ || !notice_->shown) return;
  notice_->message.clear();
  notice_->shown = false;
  notice_->clickLink = false;
  notice_->bold = false;
  draw().drawSyncNotice(*notice_);
}

void SyncNotice::bodyClicked(bool insideText) {
  if (!notice_ || !notice_->shown) return;
  const std::string message = notice_->message;
  if (startsWith(message, "You have exceeded")) return;  // only its buttons act
  if (message.find("(Click to view)") == std::string::npos) {
    hide();
    return;
  }
  auto open = [this](const std::string& path, bool exists, const char* what) {
    if (!exists) {
      monitorTrace(std::string("Sync notice: the ") + what + " does not exist here; nothing opened");
      return;
    }
    if (Status s = c_.desktop().openWithDesktop(path); !s) monitorTrace("Sync notice: opening failed: " + s.message());
  };
  if (startsWith(message, "WorkSpace")) {
    struct stat st {};
    open(workspacePath_, !workspacePath_.empty() && workspacePath_[0] == '/' && ::stat(workspacePath_.c_str(), &st) == 0,
         "workspace");
    hide();
    return;
  }
  if (!insideText) return;
  // The folder named after "::" in the file-sync program's text: revealed in
  // the file browser only when it is a folder on this machine.
  std::string folder = clickableFolder_;
  if (!isLocalFolder(folder)) {
    const auto slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) folder = folder.substr(0, slash);  // a file: its folder
  }
  if (!clickableFolder_.empty()) open(folder, isLocalFolder(folder), "folder");
  hide();
}

void SyncNotice::hover(bool inside) {
  if (!notice_ || !notice_->clickLink) return;
  if (notice_->bold == inside) return;
  notice_->bold = inside;
  draw().drawSyncNotice(*notice_);
}

void SyncNotice::upgradeButtonClicked() {
  c_.periphery().webActions().upgradeAccount(std::nullopt);
  hide();
}

}  // namespace tarsel::monitor
