#pragma once
// TrayPopover: the small window that shows a one-line message under the
// status item. The text wraps within 315 points; the window is 60 wider and
// 20 taller than the text. At most one shows at a time: a new message
// replaces the shown one. It closes by itself after 10 s; the timer of a
// replaced message is the shown one's too, as it closes whatever shows.
//
// Qt's main thread only.

#include <QRect>
#include <QTimer>
#include <QWidget>

class QLabel;

namespace tarsel::monitor {

class TrayPopover : public QWidget {
 public:
  explicit TrayPopover(QWidget* parent = nullptr);
  // `anchor`: the tray icon's place on the screen (empty: the screen's top right).
  void showPopoverMessage(const QString& text, const QRect& anchor);
  void closePopoverMessage();

  QLabel* textField() const { return text_; }
  const QTimer& closeTimer() const { return close_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* text_;
  QTimer close_;
};

}  // namespace tarsel::monitor
