/*
 * Paints an opaque, near-white rounded background over the whole widget and accepts presses and
 * releases, so they are not passed on to the parent widget.
 */
#include "monitor/ui/controls/views/winBGView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace tarsel {

winBGView::winBGView(QWidget* parent) : QWidget(parent) {}

void winBGView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath background;
  // No inset here: only the corners stay unpainted.
  background.addRoundedRect(QRectF(rect()), 7, 7);
  painter.fillPath(background, QColor::fromRgbF(0.97f, 0.99f, 0.99f, 1.0f));
}

void winBGView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void winBGView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

}  // namespace tarsel
