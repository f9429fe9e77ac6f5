/*
 * Paints an image behind one selected row of a table and picks that image by keyboard focus. The
 * constructor loads both images once; each paint asks for the marked row and the current image,
 * then lets QTableView draw on top. The focus handlers only request a repaint, since the image is
 * chosen while painting.
 */
#include "monitor/ui/controls/MVGradientSelectionTableView.h"

#include <QPaintEvent>
#include <QPainter>

#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/SelectionMarks.h"

namespace tarsel {

MVGradientSelectionTableView::MVGradientSelectionTableView(QWidget* parent)
    : QTableView(parent),
      gradientBlueImage_(imageNamed(QStringLiteral("highlight_blue"))),
      gradientGreyImage_(imageNamed(QStringLiteral("highlight_grey"))) {
  selection_marks::clearItemHighlight(this);
}

int MVGradientSelectionTableView::markedRow() const { return selection_marks::markedSelectionRow(this); }

const QImage& MVGradientSelectionTableView::selectionImage() const {
  return hasFocus() ? gradientBlueImage_ : gradientGreyImage_;
}

void MVGradientSelectionTableView::paintEvent(QPaintEvent* event) {
  const int row = markedRow();
  if (row >= 0) {
    // The painter lives in this block so that it is closed before QTableView opens its own on the
    // same viewport.
    QPainter painter(viewport());
    painter.setClipRect(event->rect());
    selection_marks::drawImageMark(
        painter, selectionImage(),
        QRect(0, rowViewportPosition(row), viewport()->width(), rowHeight(row)));
  }
  QTableView::paintEvent(event);
}

void MVGradientSelectionTableView::focusInEvent(QFocusEvent* event) {
  // The mark spans the full viewport width, so the whole viewport is redrawn to swap its image.
  QTableView::focusInEvent(event);
  viewport()->update();
}

void MVGradientSelectionTableView::focusOutEvent(QFocusEvent* event) {
  QTableView::focusOutEvent(event);
  viewport()->update();
}

}  // namespace tarsel
