#pragma once
// NotificationWindows: the notification windows over the core's
// DisplayController and SyncNotice: the status notification window, the
// promotion window, the message panel and the sync notice. It draws their
// models and sends the windows' clicks back to them.
//
// Qt's main thread only. The controllers must outlive this object's use of them.

#include "monitor/core/notification/DisplayController.h"
#include "monitor/core/notification/NotificationPresenter.h"
#include "monitor/core/notification/SyncNotice.h"
#include "monitor/ui/notification/NoticePanels.h"
#include "monitor/ui/notification/StatusNotificationWindow.h"

namespace tarsel::monitor {

class NotificationWindows final : public NotificationPresenter {
 public:
  NotificationWindows();
  ~NotificationWindows() override;
  // Binds both controllers (nullptr unbinds).
  void bind(DisplayController* display, SyncNotice* notice);

  Frame screenArea() const override;
  Frame screenFrame() const override;
  void drawStatusWindow(const StatusWindowModel& model, bool raise) override;
  void hideStatusWindow() override;
  void drawUpgradeButton(const UpgradeButtonModel& button) override;
  void showPromotion(const PromotionModel& model) override;
  void hidePromotion() override;
  void showMessagePanel(const MessagePanelModel& model) override;
  void closeMessagePanel() override;
  void drawSyncNotice(const SyncNoticeModel& model) override;
  void closeSyncNotice() override;

  StatusNotificationWindow& statusWindow() { return status_; }
  PromotionWindow& promotionWindow() { return promotion_; }
  DisplayWindow& messagePanel() { return panel_; }
  DisplayWindow_PushNote& syncNoticeWindow() { return notice_; }

 private:
  DisplayController* display_ = nullptr;
  SyncNotice* syncNotice_ = nullptr;
  StatusNotificationWindow status_;
  PromotionWindow promotion_;
  DisplayWindow panel_;
  DisplayWindow_PushNote notice_;
};

}  // namespace tarsel::monitor
