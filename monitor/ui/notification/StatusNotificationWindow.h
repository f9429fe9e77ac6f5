#pragma once
// StatusNotificationWindow: the status notification window drawn from a
// StatusWindowModel: a frameless, stay-on-top tool window at the top right of
// the screen's available area. Every frame, text and visibility comes from
// the model; the window only places its widgets and reports clicks through
// its callbacks. Always the light look.
//
// Qt's main thread only.

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "monitor/core/notification/NotificationPresenter.h"
#include "monitor/ui/controls/views/EventCatcherView.h"
#include "monitor/ui/controls/views/TSLevelIndicator.h"

namespace tarsel::monitor {

class StatusNotificationWindow : public QWidget, private EventCatcherViewDelegateProtocol {
 public:
  explicit StatusNotificationWindow(QWidget* parent = nullptr);

  // `fresh`: a new display (the checkbox starts off); otherwise a redraw
  // that keeps what the user ticked.
  void apply(const StatusWindowModel& model, bool fresh = true);
  void applyUpgradeButton(const UpgradeButtonModel& button);

  // Clicks: the close control (with the checkbox's state), the quota
  // calculation (button or usage text), the upgrade button, the account
  // link, "[more] " (the session logs).
  std::function<void(bool checkboxOn)> onClose;
  std::function<void()> onFetchQuota, onUpgrade, onAccountLink, onMore;

  QLabel* nextJobLabel() { return nextJob_; }
  QLabel* accountLine() { return account_; }
  QFrame* backupStatusRow() { return status_; }
  QFrame* messageView() { return message_; }
  QFrame* upgradeRow() { return upgrade_; }
  QFrame* syncRow() { return sync_; }
  QLabel* syncLabel() { return syncText_; }
  QCheckBox* checkbox() { return checkbox_; }
  QPushButton* fetchQuotaButton() { return fetch_; }
  QPushButton* upgradeButton() { return upgradeButton_; }
  QLabel* quotaLabel() { return quotaText_; }
  TSLevelIndicator* quotaLevel() { return level_; }
  QToolButton* closeButton() { return close_; }
  QLabel* countLabel(int i) { return countLabels_[i]; }
  QLabel* countNumber(int i) { return countNumbers_[i]; }

 private:
  void viewWasClicked(QMouseEvent* event) override;

  QLabel* logo_;
  QLabel* appName_;
  QToolButton* close_;
  QFrame* separator_;
  QFrame* upgrade_;
  QLabel* quotaText_;
  EventCatcherView* quotaCatcher_;
  QPushButton* fetch_;
  QProgressBar* spinner_;
  TSLevelIndicator* level_;
  QLabel* percentText_;
  QLabel* moreSpace_;
  QPushButton* upgradeButton_;
  QFrame* status_;
  QLabel* statusTitle_;
  QLabel* username_;
  QLabel* countLabels_[4];
  QLabel* countNumbers_[4];
  QPushButton* more_;
  QFrame* message_;
  QLabel* nextJob_;
  QLabel* account_;
  QFrame* sync_;
  QLabel* syncText_;
  QCheckBox* checkbox_;
};

// The light panels of the notification windows: a light grey-blue panel (or
// white) with a 1-point grey-blue border.
void styleNotificationPanel(QFrame* panel, bool white);

}  // namespace tarsel::monitor
