/*
 * Joins two controllers to the windows they control, in both directions. Drawing calls arrive
 * through the presenter interface and go straight to the matching window; clicks travel back
 * through callbacks set once in the constructor. Those callbacks read the controller pointers at
 * the moment of the click, so bind() can be called later or repeatedly, and a click with nothing
 * bound does nothing.
 */
#include "monitor/ui/notification/NotificationWindows.h"

#include <QGuiApplication>
#include <QScreen>

namespace tarsel::monitor {

namespace {

Frame frameOf(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

NotificationWindows::NotificationWindows() {
  status_.onClose = [this](bool checkboxOn) {
    if (display_) display_->windowWillClose(checkboxOn);
  };
  status_.onFetchQuota = [this] {
    if (display_) display_->fetchQuota();
  };
  status_.onUpgrade = [this] {
    if (display_) display_->upgradeButtonClicked();
  };
  status_.onAccountLink = [this] {
    if (display_) display_->openAccountLink();
  };
  status_.onMore = [this] {
    if (display_) display_->didClickViewLogs();
  };
  promotion_.onButton = [this] {
    if (display_) display_->openNotificationURL();
  };
  panel_.onUpgrade = [this] {
    if (display_) display_->messagePanelUpgrade();
  };
  notice_.onBodyClick = [this](bool inside) {
    if (syncNotice_) syncNotice_->bodyClicked(inside);
  };
  notice_.onHover = [this](bool inside) {
    if (syncNotice_) syncNotice_->hover(inside);
  };
  notice_.onClose = [this] {
    if (syncNotice_) syncNotice_->closeButtonClicked();
  };
  notice_.onUpgrade = [this] {
    if (syncNotice_) syncNotice_->upgradeButtonClicked();
  };
}

// Unbinding first makes both controllers drop their presenter pointer before the windows are
// destroyed.
NotificationWindows::~NotificationWindows() { bind(nullptr, nullptr); }

void NotificationWindows::bind(DisplayController* display, SyncNotice* notice) {
  // The old controllers are released before the pointers are replaced; otherwise a replaced
  // controller would go on calling this object. Binding the same controller again clears its
  // presenter and then sets it anew.
  if (display_) display_->setPresenter(nullptr);
  if (syncNotice_) syncNotice_->setPresenter(nullptr);
  display_ = display;
  syncNotice_ = notice;
  if (display_) display_->setPresenter(this);
  if (syncNotice_) syncNotice_->setPresenter(this);
}

Frame NotificationWindows::screenArea() const {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen the base class supplies the area.
  return screen ? frameOf(screen->availableGeometry()) : NotificationPresenter::screenArea();
}

Frame NotificationWindows::screenFrame() const {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? frameOf(screen->geometry()) : NotificationPresenter::screenFrame();
}

void NotificationWindows::drawStatusWindow(const StatusWindowModel& model, bool raise) {
  // The raise flag doubles as the fresh flag of apply(): a raised window also gets its checkbox
  // reset, while a plain redraw neither shows the window nor touches the tick.
  status_.apply(model, raise);
  if (raise) {
    status_.show();
    status_.raise();
  }
}

void NotificationWindows::hideStatusWindow() { status_.hide(); }
void NotificationWindows::drawUpgradeButton(const UpgradeButtonModel& button) { status_.applyUpgradeButton(button); }

void NotificationWindows::showPromotion(const PromotionModel& model) {
  promotion_.apply(model);
  const Frame area = screenArea();
  // Puts the window in the top right corner of the available area: with x 0, width 1440 and a
  // window 300 wide, it starts at 1140. The width is read after apply(), so a size set there
  // counts.
  promotion_.move(area.x + area.w - promotion_.width(), area.y);
  promotion_.show();
  promotion_.raise();
}

void NotificationWindows::hidePromotion() { promotion_.hide(); }
void NotificationWindows::showMessagePanel(const MessagePanelModel& model) { panel_.showMessage(model); }
void NotificationWindows::closeMessagePanel() { panel_.hide(); }
void NotificationWindows::drawSyncNotice(const SyncNoticeModel& model) { notice_.apply(model); }
void NotificationWindows::closeSyncNotice() { notice_.hide(); }

}  // namespace tarsel::monitor
