#pragma once
// NotificationPresenter: the notification windows as the monitor core asks
// for them: the status notification window, the promotion window, the
// message panel and the sync notice. The core (DisplayController, SyncNotice)
// keeps every decision and model; the presenter draws them. Every call
// arrives on the monitor's main thread. The defaults do nothing, so the core
// runs headless in tests.

#include <string>

#include "foundation/values/Value.h"
#include "monitor/core/notification/StatusWindowModel.h"

namespace tarsel::monitor {

// The upgrade button of the status window's upgrade row.
struct UpgradeButtonModel {
  bool opensOffer = false;      // true: opens the offer's page; false: the account's upgrade page
  std::string image = "upgrade";  // bundle image name, unless `feedImage` is set
  std::string alternateImage = "upgrade_hover_btn";
  Value::Data feedImage;        // the offer's button picture (encoded image bytes)
  std::string title = "Upgrade Now";
  Frame frame{136, 12, 153, 48};  // within the upgrade row
};

// The promotion window: the account's usage and the current offer.
struct PromotionModel {
  std::string title, description, username, quotaText;
  int level = 0;
  Value::Data leftImage, buttonImage;  // encoded image bytes (may be empty)
};

// The message panel (a borderless panel with a quota bar, closed after 120 s).
struct MessagePanelModel {
  std::string title, message, sub1, sub2, sub3;
  bool hasSub3 = false;
  int progress = 0;
  Frame frame;  // screen coordinates
  // "You have exceeded" at the start: the message is centred and the upgrade button shown.
  bool exceeded = false;
};

// The sync notice: one message beside the application's icon.
struct SyncNoticeModel {
  std::string message;     // empty once the user hid the notice
  bool exceeded = false;   // "You have exceeded" at the start: close and upgrade buttons, stays 600 s
  bool clickLink = false;  // the message mentions "(Click to view)"
  bool bold = false;       // the pointer is over a clickable message
  bool shown = false;
  Frame frame;             // screen coordinates
};

class NotificationPresenter {
 public:
  virtual ~NotificationPresenter() = default;
  // The main screen's available area (screen coordinates, top-down); the
  // default stands for a plain full-HD screen.
  virtual Frame screenArea() const { return {0, 0, 1920, 1080}; }
  virtual Frame screenFrame() const { return {0, 0, 1920, 1080}; }
  // The status window: drawn from the model; `raise`: brought to the front.
  virtual void drawStatusWindow(const StatusWindowModel& model, bool raise) { (void)model, (void)raise; }
  virtual void hideStatusWindow() {}
  virtual void drawUpgradeButton(const UpgradeButtonModel& button) { (void)button; }
  virtual void showPromotion(const PromotionModel& model) { (void)model; }
  virtual void hidePromotion() {}
  virtual void showMessagePanel(const MessagePanelModel& model) { (void)model; }
  virtual void closeMessagePanel() {}
  virtual void drawSyncNotice(const SyncNoticeModel& model) { (void)model; }
  virtual void closeSyncNotice() {}
};

}  // namespace tarsel::monitor
