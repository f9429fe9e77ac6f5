/*
 * Shared painting for tables that mark one selected row with an image. A paint finds the row, asks
 * the subclass for its image through the virtual selectionImage, and draws it under the cells.
 */
#include "monitor/ui/controls/tables/ImageMarkTableView.h"

#include <QPaintEvent>
#include <QPainter>

#include "monitor/ui/controls/tables/SelectionMarks.h"

namespace tarsel {

ImageMarkTableView::ImageMarkTableView(QWidget* parent) : QTableView(parent) {
  selection_marks::clearItemHighlight(this);
}

int ImageMarkTableView::markedRow() const { return selection_marks::markedSelectionRow(this); }

void ImageMarkTableView::paintEvent(QPaintEvent* event) {
  const int row = markedRow();
  // With no selection the subclass is not asked for an image.
  if (row >= 0) {
    QPainter painter(viewport());
    painter.setClipRect(event->rect());
    selection_marks::drawImageMark(
        painter, selectionImage(),
        QRect(0, rowViewportPosition(row), viewport()->width(), rowHeight(row)));
  }
  QTableView::paintEvent(event);
}

}  // namespace tarsel
