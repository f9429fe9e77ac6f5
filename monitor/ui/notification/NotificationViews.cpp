/*
 * Paints a percentage bar and a rounded panel background from the widget's current rectangle.
 * setProgressValue only stores the number and asks for a repaint, so the drawing happens later,
 * when Qt delivers the paint event. The sync flag, fixed at construction, picks between the light
 * and the dark look.
 */
#include "monitor/ui/notification/NotificationViews.h"

#include <QPainter>
#include <QPainterPath>

#include "monitor/ui/controls/views/GradientFill.h"

namespace tarsel::monitor {

ProgressView::ProgressView(QWidget* parent, bool syncLook) : QWidget(parent), sync_(syncLook) {}

void ProgressView::setProgressValue(std::int64_t value) {
  value_ = value;
  update();
}

void ProgressView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF area = rect();
  p.setClipPath(bezierPathWithRoundedRect(area, sync_ ? 1.0f : 0.5f));
  // The ramp: lighter at the lower edge, darker at the upper one.
  QLinearGradient ramp(area.bottomLeft(), area.topLeft());
  if (sync_) {
    ramp.setColorAt(0, QColor::fromRgbF(0.83, 0.83, 0.83, 1.0));
    ramp.setColorAt(1, QColor::fromRgbF(0.33, 0.33, 0.33, 0.8));
  } else {
    ramp.setColorAt(0, QColor::fromRgbF(0.32, 0.93, 0.30, 1));
    ramp.setColorAt(1, QColor::fromRgbF(0.27, 0.60, 0.25, 1));
  }
  p.fillRect(area, ramp);
  // Right of the value: grey (the whole bar below 0, none of it above 100).
  const double x = area.x() + area.width() * static_cast<double>(value_) / 100.0;
  // On a bar 200 wide, a value of 25 gives x = 50 and a rest 150 wide. At -10 the rest starts at
  // -20 and is 220 wide, which the intersection trims to 200. At 120 its width is -40 and nothing
  // is filled.
  const QRectF rest(x, area.y(), area.right() - x, area.height());
  if (rest.width() > 0) p.fillRect(rest.intersected(area), sync_ ? QColor(0, 0, 0, 204) : QColor(170, 170, 170));
  // The outline has its own corner radius, so the clip used for the fills must be gone before it
  // is drawn.
  p.setClipping(false);
  p.setPen(QColor(170, 170, 170));
  p.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), 1.0, 1.0);
  QFont font = p.font();
  font.setPixelSize(8);
  p.setFont(font);
  p.setPen(Qt::white);
  // The text shows the stored value unclamped, so -10 reads "-10 %".
  p.drawText(area, Qt::AlignCenter, QStringLiteral("%1 %").arg(value_));
}

RoundedCornersView::RoundedCornersView(QWidget* parent, bool syncLook) : QWidget(parent), sync_(syncLook) {
  // Lets whatever lies behind the window show outside the rounded corners.
  setAttribute(Qt::WA_TranslucentBackground);
}

void RoundedCornersView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF area = rect();
  if (sync_) {
    p.fillPath(bezierPathWithRoundedRect(area, 7), QColor(0, 0, 0, 217));
    return;
  }
  const QPainterPath path = bezierPathWithRoundedRect(area, 5);
  QLinearGradient background(area.topLeft(), area.bottomLeft());
  background.setColorAt(0, QColor(255, 255, 255));
  background.setColorAt(1, QColor(234, 240, 247));
  p.fillPath(path, background);
  p.setPen(QPen(QColor(169, 191, 214), 1));
  p.drawPath(bezierPathWithRoundedRect(area.adjusted(1, 1, -1, -1), 5));
}

}  // namespace tarsel::monitor
