/*
 * Paints the panel and accepts presses and releases, because QWidget's default handlers would pass
 * them on to the parent.
 */
#include "monitor/ui/controls/views/whiteView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace tarsel {

whiteView::whiteView(QWidget* parent) : QWidget(parent) {}

void whiteView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath panel;
  // A 200 x 100 widget gets a 198 x 92 panel; the margin stays unpainted.
  panel.addRoundedRect(QRectF(rect()).adjusted(1, 4, -1, -4), 4.5, 4.5);
  painter.fillPath(panel, QColor::fromRgbF(0.98f, 0.98f, 0.98f, 1.0f));
}

void whiteView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void whiteView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

}  // namespace tarsel
