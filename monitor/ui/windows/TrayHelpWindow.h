#pragma once
// TrayHelpWindow: the first-run help that hangs below the status item: a
// borderless window the size of the arrow picture (ArrowView; 307 x 99
// points without one), placed 6 points below the status item with the
// arrow's tip under the item's middle (the top right of the screen when the
// tray gives no place). A click on it hides it.
//
// Qt's main thread only.

#include <QRect>

#include "monitor/ui/ArrowView.h"
#include "monitor/ui/controls/views/BorderlessWindow.h"

namespace tarsel::monitor {

class TrayHelpWindow : public BorderlessWindow {
 public:
  static constexpr int kWidth = 307;
  static constexpr int kHeight = 99;

  explicit TrayHelpWindow(const QString& language = QString(), QWidget* parent = nullptr);
  // `statusItem`: the tray icon's place on the screen (empty: unknown).
  void showBelow(const QRect& statusItem);
  ArrowView* arrowView() const { return arrow_; }
  // Where the arrow's tip is across the picture.
  int tipX() const;

 private:
  ArrowView* arrow_;
};

}  // namespace tarsel::monitor
