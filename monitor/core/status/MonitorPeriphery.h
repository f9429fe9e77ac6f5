#pragma once
// MonitorPeriphery: the monitor's duties around its status surface, owned by
// the controller and reached from its start-up, sign-in, menu and message
// handling: the account web actions, the daily notification feed, the quota
// queries, the file-sync menu and link, the software update, launch at
// login, the first-run tray help, the full-disk-access guide and the
// file-sync program's web requests (the request watcher).
//
// Threads: the main loop, except the request watcher, which runs on a thread
// of its own and waits on the controller's clock.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"
#include "monitor/core/AccountWebActions.h"
#include "monitor/core/FileSyncMenu.h"
#include "monitor/core/LoginItemRegistry.h"
#include "monitor/core/status/NotificationFeed.h"
#include "monitor/core/status/PeripheryPresenter.h"
#include "monitor/core/status/QuotaQueries.h"
#include "monitor/core/SoftwareUpdate.h"

namespace tarsel::monitor {

class TarselMonitorController;
struct PeripheryServices;

// The status-menu tags of the periphery's own items.
namespace PeripheryTag {
constexpr int kCheckForUpdates = 480;
constexpr int kReferFriend = 481;  // the referral page, signed in with a one-time token
constexpr int kOnlineHelp = 482;   // the web site's help page
}  // namespace PeripheryTag

class MonitorPeriphery {
 public:
  MonitorPeriphery(TarselMonitorController& controller, RunLoop& loop, Clock& clock);
  ~MonitorPeriphery();
  MonitorPeriphery(const MonitorPeriphery&) = delete;
  MonitorPeriphery& operator=(const MonitorPeriphery&) = delete;

  void setPresenter(PeripheryPresenter* presenter) { presenter_ = presenter; }
  // The program path that launch at login starts ("" : /proc/self/exe).
  void setRunningProgramPath(std::string path) { runningProgram_ = std::move(path); }
  // Whether the duties that call the maker's services on their own (the
  // daily update check, the notification feed's timers, the request watcher)
  // run: the program turns them on; tests turn on the ones they aim at a stub.
  void setNetworkDutiesEnabled(bool on) { networkDuties_ = on; }
  void setSyncLinkTimeout(std::chrono::milliseconds t) { sync_->setLinkTimeout(t); }

  // Start-up steps: leftover download folder, launch at login, file-sync
  // state, the daily update check, the tray help 20 s later, the watcher.
  void startUp();
  // After a sign-in: the notification feed; sign-out stops it.
  void signedIn();
  void signedOut();
  void menuWillOpen();
  // Status-menu tags of the periphery: true when handled.
  bool menuAction(int tag);
  // "RemoteManage" channels "remoteInstall" / "updateprogress".
  void remoteManage(const std::string& channel);
  // The file-sync program's numbered messages (on the main loop).
  void syncMessage(std::int64_t number, const std::string& text);
  // A distributed notification of the periphery; true when handled.
  bool notification(const std::string& name, const std::string& object, const Value& userInfo);

  // Launch at login from the account's "launchOnStartup".
  void manageLaunchOnStartup();
  // Tray help: shown once while the marker exists, hidden after 20 s.
  void showTrayHelp();
  void closeTrayHelp();
  // Full-disk-access guide.
  void presentFullDiskAccessWindow();
  void closeFullDiskAccessWindow();
  void sendFullDiskAccess();
  void checkDaemonFullDiskAccess(const Value& data);
  void skipFullDiskAccessBtnAction();
  void openFAQOfFullDiskAccess();
  // Update question buttons.
  void onSUYesButton() { update_->onSUYesButton(); }
  void onSUNoButton() { update_->onSUNoButton(); }
  // One pass of the request watcher; true when a web-access request was found
  // (the loop then goes straight on).
  bool requestWatcherPass();
  // Polling flow: false only when the account's login details say "yes" to
  // "remote_manage_websock_server".
  bool shouldFollowPollingFlowForUser(const std::string& account) const;

  // Opens an https address with the desktop; anything else is refused.
  Status openURL(const std::string& url) const;
  // Runs `work` on the main loop unless the periphery has gone by then.
  void postWhileAlive(std::function<void()> work);
  // The periphery's windows (a presenter that shows nothing when none is set).
  PeripheryPresenter& presenter() { return presenter_ ? *presenter_ : nobody_; }

  AccountWebActions& webActions() { return *web_; }
  NotificationFeed& feed() { return *feed_; }
  QuotaQueries& quota() { return *quota_; }
  SoftwareUpdate& update() { return *update_; }
  FileSyncMenu& sync() { return *sync_; }
  LoginItemRegistry loginItems() const;

 private:
  void watcherLoop();
  bool mainApplicationRunning() const;

  TarselMonitorController& c_;
  RunLoop& loop_;
  Clock& clock_;
  PeripheryPresenter* presenter_ = nullptr;
  PeripheryPresenter nobody_;
  std::string runningProgram_;
  bool networkDuties_ = false;
  std::unique_ptr<PeripheryServices> services_;  // outlives the parts that hold its members
  std::unique_ptr<AccountWebActions> web_;
  std::unique_ptr<NotificationFeed> feed_;
  std::unique_ptr<QuotaQueries> quota_;
  std::unique_ptr<SoftwareUpdate> update_;
  std::unique_ptr<FileSyncMenu> sync_;
  RunLoop::TimerId dailyUpdateTimer_ = 0;
  bool trayHelpShown_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<bool> stopWatcher_{false};
  std::mutex watcherMu_;
  std::condition_variable watcherCv_;
  std::thread watcher_;
};

}  // namespace tarsel::monitor
