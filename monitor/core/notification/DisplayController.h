#pragma once
// DisplayController: the status notification window and its neighbours. It
// turns each status request (after every scheduled operation, the status
// entry of the menu, sync-state refreshes, the repeated-failure check) into a
// StatusWindowModel, runs the quota row's on-demand calculation and stores
// its result, shows the feed's offer in the promotion window and restyles the
// upgrade button, saves the do-not-show setting when the window is closed,
// and shows the message panel, which closes itself after 120 s.
//
// Safe forms: the account name reaches a path only as one path component and
// the reactivation link's query only percent-encoded; links and offer
// addresses open only when they are http(s) addresses; stored quota values
// go only to the account's details file, and a refused write is traced.
//
// Threads: displayDesktopNotfn may be called from any thread; its work runs
// later on the monitor's main loop, in the order of the calls. Everything
// else runs on the main loop. The monitor controller owns this object and
// outlives it.

#include <memory>
#include <optional>
#include <string>

#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"
#include "monitor/core/notification/NotificationPresenter.h"
#include "monitor/core/notification/StatusWindowModel.h"

namespace tarsel::monitor {

class TarselMonitorController;

class DisplayController {
 public:
  DisplayController(TarselMonitorController& controller, RunLoop& loop);
  ~DisplayController();
  DisplayController(const DisplayController&) = delete;
  DisplayController& operator=(const DisplayController&) = delete;

  void setPresenter(NotificationPresenter* presenter) { presenter_ = presenter; }

  // ---- the status notification window
  // display: the user asked for the status; business: the monitor's
  // business-account flag. Returns at once (any thread).
  void displayDesktopNotfn(bool display, bool business, Value data);
  // Orders the window out; the do-not-show setting is not saved.
  void closeWindow();
  // The window's close control: saves the do-not-show setting when the
  // checkbox is shown and on (`checkboxOn`: its state as the user left it).
  void windowWillClose(bool checkboxOn);
  // Opens the session-log list.
  void didClickViewLogs();
  // The reactivation link of the account line.
  void openAccountLink();

  // ---- quota row
  void fetchQuota();
  void VexloQuotaCalculationDidFinishSuccessfully(const Value& output);
  void VexloQuotaCalculationDidFailWithError();
  // Stores "USEDQUOTASIZE" and "TOTALQUOTASIZE" (megabytes) for the account,
  // scrambled; a total of 0 or less writes nothing.
  void updateQuotaDetails(const Value& details, const std::string& account);
  bool isUserPrivateCloudUser(const std::string& account) const;

  // ---- promotion window and upgrade button
  void displayDesktopNotificationWithData(const Value& feed);
  void ResetUpgradeButtonChangesForNonBusinessUser();
  // The upgrade button (status window or promotion window).
  void upgradeButtonClicked();
  void openNotificationURL();
  void upgradeAccount();
  const std::string& notificationURL() const { return notificationURL_; }

  // ---- message panel
  void displayMessage(const Value& message);
  void close();
  // The panel's upgrade button: the signed-in account's upgrade page.
  void messagePanelUpgrade();
  bool hasMessagePanel() const { return messagePanel_.has_value(); }

  // ---- do-not-show setting
  void saveDisableNotificationSettings();
  void updateScheduler();

  // Models, for the presenter and tests.
  const StatusWindowModel& statusWindow() const { return model_; }
  bool isStatusWindowVisible() const { return windowVisible_; }
  bool hasBeenShown() const { return !firstTimeDisplay_; }
  const UpgradeButtonModel& upgradeButton() const { return upgradeButton_; }
  const std::optional<PromotionModel>& promotion() const { return promotion_; }
  const std::optional<MessagePanelModel>& messagePanel() const { return messagePanel_; }

 private:
  void display(bool display, bool business, const Value& data);
  void redraw(bool raise);
  Status openWebAddress(const std::string& url, const char* what);
  std::string accountForSettings() const;

  TarselMonitorController& c_;
  RunLoop& loop_;
  NotificationPresenter* presenter_ = nullptr;
  NotificationPresenter nobody_;
  NotificationPresenter& draw() { return presenter_ ? *presenter_ : nobody_; }

  bool firstTimeDisplay_ = true;
  bool windowVisible_ = false;
  StatusWindowModel model_;
  UpgradeButtonModel upgradeButton_;
  std::optional<PromotionModel> promotion_;
  std::string notificationURL_;
  std::optional<MessagePanelModel> messagePanel_;
  RunLoop::TimerId messageTimer_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarsel::monitor
