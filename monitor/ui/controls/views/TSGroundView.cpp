/*
 * Paints the rounded panel and turns left-button drags on it into moves or resizes of the whole
 * window. A press records the kind of drag and the starting pointer position, window position and
 * size; each move works from those, and the release ends the drag.
 */
#include "monitor/ui/controls/views/TSGroundView.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionSizeGrip>
#include <algorithm>

namespace tarsel {
namespace {

QColor panelWhite() { return QColor::fromRgbF(0.98f, 0.98f, 0.98f, 0.98f); }

}  // namespace

TSGroundView::TSGroundView(QWidget* parent) : QWidget(parent) {}

int TSGroundView::markerDistance(qint64 item) {
  switch (item) {
    case 0:
      return 70;
    case 1:
      return 112;
    case 2:
      return 154;
    default:
      return 196;
  }
}

QRect TSGroundView::markerRect(qint64 item) {
  // Item 0 covers y 31 to 69 and item 1 covers 73 to 111, which leaves 4 px between neighbouring
  // markers.
  return QRect(0, markerDistance(item) - 39, 5, 38);
}

QRect TSGroundView::resizeRect() const {
  return QRect(width() - kGripSide, height() - kGripSide, kGripSide, kGripSide);
}

void TSGroundView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);

  // The panel: its rounded outline is the clip for everything drawn after it.
  QPainterPath panel;
  panel.addRoundedRect(QRectF(rect()).adjusted(1, 4, -1, -4), 4.5, 4.5);
  painter.setClipPath(panel);
  painter.fillPath(panel, panelWhite());
  // The clip cuts off the outer half of the 2.5 px pen, so about 1.25 px of border shows inside
  // the panel.
  painter.strokePath(panel, QPen(QColor::fromRgbF(0.3922f, 0.5569f, 0.6457f, 1.0f), 2.5));

  // The marker covers the panel's border next to the marked item.
  painter.fillRect(markerRect(mSelectedItem_), panelWhite());

  // The header band along the top.
  const QRectF band(2, 0, width() - 4, 13);
  QLinearGradient shade(band.topLeft(), band.bottomLeft());
  shade.setColorAt(0, QColor::fromRgbF(0.49f, 0.71f, 0.83f));
  shade.setColorAt(0.9, QColor::fromRgbF(0.43f, 0.62f, 0.78f));
  painter.fillRect(band, shade);
  painter.setPen(QPen(QColor::fromRgbF(0.4549f, 0.5529f, 0.6196f, 1.0f), 0.25));
  const qreal lineY = band.bottom() - 2;
  painter.drawLine(QPointF(band.left(), lineY), QPointF(band.right(), lineY));

  // The panel ends 4 px above the widget's bottom edge, so the clip would cut into the grip.
  painter.setClipping(false);
  QStyleOptionSizeGrip grip;
  grip.initFrom(this);
  grip.rect = resizeRect();
  grip.corner = Qt::BottomRightCorner;
  style()->drawControl(QStyle::CE_SizeGrip, &grip, &painter, this);
}

void TSGroundView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  // Where the press starts decides between resizing and moving for the whole drag.
  drag_ = resizeRect().contains(event->position().toPoint()) ? Drag::Resizing : Drag::Moving;
  // Global coordinates are needed because the window moves under the pointer, which would shift
  // local positions during the drag.
  startGlobal_ = event->globalPosition().toPoint();
  startPosition_ = window()->pos();
  startSize_ = window()->size();
  event->accept();
}

void TSGroundView::mouseMoveEvent(QMouseEvent* event) {
  // A move without the left button held does nothing, even if no release arrived to reset drag_.
  if (drag_ == Drag::None || !(event->buttons() & Qt::LeftButton)) return;
  const QPoint delta = event->globalPosition().toPoint() - startGlobal_;
  QWidget* win = window();
  if (drag_ == Drag::Moving) {
    // Working from the start avoids adding up rounding: from 100, 100 a pointer shift of 30, -10
    // gives 130, 90.
    win->move(startPosition_ + delta);
  } else {
    // The lower right corner follows the pointer, within the window's limits.
    const QSize min = win->minimumSize();
    const QSize max = win->maximumSize();
    // With a start width of 400 and a minimum of 200, a shift of -250 gives 200, not 150.
    win->resize(std::clamp(startSize_.width() + delta.x(), min.width(), max.width()),
                std::clamp(startSize_.height() + delta.y(), min.height(), max.height()));
  }
  event->accept();
}

void TSGroundView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) drag_ = Drag::None;
  event->accept();
}

}  // namespace tarsel
