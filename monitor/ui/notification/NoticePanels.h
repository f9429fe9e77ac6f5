#pragma once
// The small notification panels: DisplayWindow (the message panel with its
// quota bar, closed by its controller after 120 s), DisplayWindow_PushNote
// (the dark sync notice) and the promotion window. Each is drawn from its
// model and reports clicks through callbacks; none decides anything.
//
// Qt's main thread only.

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "monitor/core/notification/NotificationPresenter.h"
#include "monitor/ui/controls/views/TSLevelIndicator.h"
#include "monitor/ui/notification/NotificationViews.h"

namespace tarsel::monitor {

class DisplayWindow : public QWidget {
 public:
  explicit DisplayWindow(QWidget* parent = nullptr);
  void showMessage(const MessagePanelModel& model);
  std::function<void()> onUpgrade;

  QLabel* titleField() { return title_; }
  QLabel* messageField() { return message_; }
  QLabel* subField(int i) { return sub_[i]; }
  QLabel* nextJobField() { return nextJob_; }
  ProgressView* progressView() { return progress_; }
  QPushButton* upgradeButton() { return upgrade_; }
  QToolButton* closeButton() { return close_; }

 private:
  RoundedCornersView* background_;
  QToolButton* close_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* message_;
  QLabel* sub_[3];
  QLabel* nextJob_;
  ProgressView* progress_;
  QWidget* line_;
  QPushButton* upgrade_;
};

class DisplayWindow_PushNote : public QWidget {
 public:
  explicit DisplayWindow_PushNote(QWidget* parent = nullptr);
  void apply(const SyncNoticeModel& model);
  // A press on the body (true when over the message), the pointer entering
  // or leaving the message, the two buttons.
  std::function<void(bool insideText)> onBodyClick;
  std::function<void(bool inside)> onHover;
  std::function<void()> onClose, onUpgrade;

  QLabel* messageField() { return message_; }
  QToolButton* closeButton() { return close_; }
  QPushButton* upgradeButton() { return upgrade_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  SyncRoundedCornersView* background_;
  QLabel* icon_;
  QLabel* message_;
  QToolButton* close_;
  QPushButton* upgrade_;
};

class PromotionWindow : public QWidget {
 public:
  explicit PromotionWindow(QWidget* parent = nullptr);
  void apply(const PromotionModel& model);
  std::function<void()> onButton, onClose;

  QLabel* titleMessage() { return title_; }
  QLabel* descMessage() { return desc_; }
  QLabel* quotaText() { return quota_; }
  QLabel* usernameTextField() { return user_; }
  TSLevelIndicator* quotaLevelIndicator() { return level_; }
  QPushButton* button() { return button_; }

 private:
  QLabel* picture_;
  QLabel* title_;
  QLabel* desc_;
  QLabel* quota_;
  QLabel* user_;
  TSLevelIndicator* level_;
  QPushButton* button_;
  QToolButton* close_;
};

}  // namespace tarsel::monitor
