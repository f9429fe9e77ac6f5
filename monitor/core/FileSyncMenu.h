#pragma once
// FileSyncMenu: the "Cloud Drive" item of the status menu and the monitor's
// side of file synchronisation: switching it on and off for the account, the
// synchronised folder, pause and resume, the recently modified files, the
// file-sync status line and the stop command, the small files that record
// the state, and what each action tells the file-sync program over the named
// link (MessageSendingModule).
//
// Safe forms: a recently modified file is opened only when its path lies
// inside the account's synchronised folder (after resolving links); account
// names become single path components only.
//
// Threads: the main loop. Messages of the file-sync program arrive on the
// link's thread and are posted to the main loop before they reach the
// controller.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"
#include "monitor/core/status/MenuModel.h"
#include "monitor/core/controller/MessageSendingModule.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

class TarselMonitorController;

namespace SyncMenuTag {
constexpr int kCloudDrive = 9165;
constexpr int kSyncFolder = 91651;
constexpr int kRecentItems = 91652;
constexpr int kPauseResume = 91653;
constexpr int kStatusLine = 91654;
constexpr int kStopSync = 91655;
constexpr int kSeparator = 91659;   // the separator after the item
constexpr int kRecentFile = 916520;  // the recent files: 916520 + index
}  // namespace SyncMenuTag

// Where the file-sync program's messages go (the controller's handler).
class SyncMessageService {
 public:
  virtual ~SyncMessageService() = default;
  virtual void syncMessageReceived(const Value& list) = 0;
};


class FileSyncMenu {
 public:
  struct Services {
    std::string home;
    uid_t uid = 0;
    std::string login;      // the user's login name
    std::string machineId;  // MVUtility::machineID
    std::string linkFolder;  // "" : MessageSendingModule::defaultFolder(uid)
    std::chrono::milliseconds linkTimeout = MessageSendingModule::kCallTimeout;
    // Opens a folder or reveals a file; nullptr: nothing opened.
    DesktopOpenService* desktop = nullptr;
    // The reverse Yes/No alert; nullptr: "Yes".
    YesNoQuestionService* questions = nullptr;
    // Where the switch-off is announced; nullptr: nothing posted.
    DistributedNotifications* notifications = nullptr;
    // The file-sync program's messages, on the main loop; nullptr: dropped.
    SyncMessageService* messages = nullptr;
  };

  FileSyncMenu(TarselMonitorController& controller, RunLoop& loop, Services services);
  ~FileSyncMenu();

  void enableTarselSync();
  // withQuestion: the "Stop sync" item (asks first); false: from a message or
  // a notification (asks nothing, posts nothing).
  void disableSync(bool withQuestion);
  // "EnableDisableSync": user info {"Operation": "EnableSync"} switches on.
  void enableDisbleSync(const Value& userInfo);
  void recalQuotaForSync();
  void selectiveSyncPlistModified();
  // title: the item's title; nothing toggles by the stored state.
  void pauseResumeSync(const std::optional<std::string>& title = std::nullopt);
  void updatePauseResumeSyncMenu();
  void reInitializeSync();
  void unlinkSync();
  void syncPasswordChanged();
  void openTarselSyncFolder();
  void recentlyModifiedItems();
  void openRecentModifiedFile(std::size_t index);
  void showOrHideSyncStatusMenu();
  void updateSyncMenu();
  // The answer to a received 515.
  void answerPing();

  // A status-menu tag of this menu: true when handled.
  bool menuAction(int tag);

  MessageSendingModule* link() { return mIPCWithSyncDaemon_.get(); }
  // The link's call time-out for the next switch-on (tests shorten it).
  void setLinkTimeout(std::chrono::milliseconds t) { services_.linkTimeout = t; }
  bool isEnabled() const;
  std::string account() const;
  std::string syncFolder() const;  // the account's synchronised folder ("" when unknown)

 private:
  MenuItem* item(int tag);
  std::optional<Value> details() const;
  void writeDetails(const Value& d);
  void setAccountFlag(const std::string& fileKey, bool value, bool onlyWhenPresent);

  TarselMonitorController& c_;
  RunLoop& loop_;
  Services services_;
  std::unique_ptr<MessageSendingModule> mIPCWithSyncDaemon_;
  std::vector<std::string> recentPaths_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarsel::monitor
