#include "monitor/ui/controls/views/GradientFill.h"

#include <QLinearGradient>
#include <QPaintDevice>
#include <QPainter>
#include <algorithm>
#include <limits>

namespace tarsel {

void appendBezierPathWithRoundedRect(QPainterPath& path, const QRectF& rect, float radius) {
  if (rect.isEmpty()) return;
  if (radius <= 0) {
    path.addRect(rect);
    return;
  }
  const qreal x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
  const qreal r = std::min<qreal>({radius, w / 2, h / 2});
  const qreal d = 2 * r;
  // QPainterPath angles run counter-clockwise on screen from three o'clock; each
  // corner is a quarter turn clockwise, and arcTo draws the straight edge before it.
  path.moveTo(x + w / 2, y + h);
  path.arcTo(QRectF(x, y + h - d, d, d), 270, -90);
  path.arcTo(QRectF(x, y, d, d), 180, -90);
  path.arcTo(QRectF(x + w - d, y, d, d), 90, -90);
  path.arcTo(QRectF(x + w - d, y + h - d, d, d), 0, -90);
  path.closeSubpath();
}

QPainterPath bezierPathWithRoundedRect(const QRectF& rect, float radius) {
  QPainterPath path;
  appendBezierPathWithRoundedRect(path, rect, radius);
  return path;
}

void linearGradientFill(QPainter& painter, const QRectF& rect, const QColor& startColor,
                        const QColor& endColor, bool horizontal) {
  QPointF start, end;
  // Past the end of the axis nothing is painted: the area beyond it is cut away.
  constexpr qreal kFar = 1e6;
  QRectF paintable;
  if (horizontal) {
    start = QPointF(0, rect.y() + rect.height());
    end = QPointF(0, rect.y());
    paintable = QRectF(-kFar, rect.y(), 2 * kFar, 2 * kFar);
  } else {
    start = QPointF(0, 0);
    end = QPointF(rect.x() + rect.width(), 0);
    paintable = QRectF(-kFar, -kFar, kFar + end.x(), 2 * kFar);
  }
  QLinearGradient gradient(start, end);
  gradient.setSpread(QGradient::PadSpread);
  gradient.setColorAt(0, startColor.toRgb());
  gradient.setColorAt(1, endColor.toRgb());

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF area = painter.hasClipping() ? painter.clipBoundingRect()
                                      : QRectF(painter.window());
  painter.setClipRect(paintable, painter.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
  area = area.intersected(paintable);
  if (!area.isEmpty()) painter.fillRect(area, gradient);
  painter.restore();
}

}  // namespace tarsel
