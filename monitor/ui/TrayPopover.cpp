/*
 * Shows a message in a frameless bubble whose arrow points up at the tray icon. Showing first
 * closes whatever is up, then measures the text, sizes the window and label from it, places the
 * window and starts the timer. The timer ends in closePopoverMessage(), the same path a caller
 * takes to close early. The outline is drawn from the current window size, so layout and painting
 * agree only through kArrow.
 */
#include "monitor/ui/TrayPopover.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "monitor/ui/WindowLook.h"

namespace tarsel::monitor {

namespace {
constexpr int kTextWidth = 315;
constexpr int kArrow = 8;
}  // namespace

TrayPopover::TrayPopover(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("TSTrayPopOverController");
  setAttribute(Qt::WA_TranslucentBackground);
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  // Must follow applyLightLook(), which turns filling on; a filled background would show as a
  // rectangle around the bubble.
  setAutoFillBackground(false);
  text_ = new QLabel(this);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignCenter);
  text_->setTextInteractionFlags(Qt::NoTextInteraction);
  close_.setSingleShot(true);
  close_.setInterval(10000);
  QObject::connect(&close_, &QTimer::timeout, this, [this] { closePopoverMessage(); });
}

void TrayPopover::showPopoverMessage(const QString& text, const QRect& anchor) {
  closePopoverMessage();
  text_->setText(text);
  const QRect needed =
      text_->fontMetrics().boundingRect(QRect(0, 0, kTextWidth, 10000), Qt::AlignCenter | Qt::TextWordWrap, text);
  const int width = needed.width() + 60;
  const int height = needed.height() + 20;
  // A text of 200 x 16 gives a 260 x 36 body and a 260 x 44 window, with the label at (30, 18).
  resize(width, height + kArrow);
  text_->setGeometry((width - needed.width()) / 2, kArrow + (height - needed.height()) / 2, needed.width(),
                     needed.height());
  QRect place = anchor;
  if (place.isEmpty()) {
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                          : QRect(0, 0, 1280, 800);
    place = QRect(screen.right() - 40, screen.top(), 24, 24);
  }
  // Below the icon's bottom edge, centred on it.
  move(place.center().x() - width / 2, place.bottom() + 2);
  show();
  raise();
  close_.start();
}

void TrayPopover::closePopoverMessage() {
  if (isVisible()) hide();
  close_.stop();
}

void TrayPopover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(0.5, kArrow + 0.5, width() - 1, height() - kArrow - 1), 8, 8);
  QPainterPath arrow;
  const double mid = width() / 2.0;
  // The arrow's base lies half a pixel inside the body's top edge, so united() merges both into
  // one outline without a line across the base.
  arrow.moveTo(mid - kArrow, kArrow + 1);
  arrow.lineTo(mid, 0.5);
  arrow.lineTo(mid + kArrow, kArrow + 1);
  arrow.closeSubpath();
  shape = shape.united(arrow);
  p.fillPath(shape, palette().color(QPalette::Window));
  p.setPen(QColor(0, 0, 0, 60));
  p.drawPath(shape);
}

}  // namespace tarsel::monitor
