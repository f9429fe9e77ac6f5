#include "monitor/ui/windows/TrayHelpWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace tarsel::monitor {

TrayHelpWindow::TrayHelpWindow(const QString& language, QWidget* parent) : BorderlessWindow(parent) {
  setObjectName("animationArrowWindow");
  arrow_ = new ArrowView(language, this);
  // The picture's own size (one copy of it, not a pattern); 307 x 99 without one.
  const QImage& image = arrow_->arrowImage();
  setFixedSize(image.isNull() ? QSize(kWidth, kHeight) : image.size());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(arrow_);
}

void TrayHelpWindow::showBelow(const QRect& statusItem) {
  QPoint origin;
  if (statusItem.isValid()) {
    // 6 points below the status item's lower edge, the arrow's tip (the
    // picture's topmost drawn pixel) under the item's middle.
    origin = QPoint(statusItem.x() + statusItem.width() / 2 - tipX(), statusItem.y() + statusItem.height() + 6);
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    origin = QPoint(area.right() - kWidth - 8, area.top() + 8);
  }
  move(origin);
  setWindowOpacity(1.0);
  show();
  raise();
}

int TrayHelpWindow::tipX() const {
  const QImage& image = arrow_->arrowImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 128) return x;
  return width() / 2;
}

}  // namespace tarsel::monitor
