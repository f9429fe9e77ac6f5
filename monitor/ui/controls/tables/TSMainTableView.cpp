/*
 * Paints the box marks of the selected rows first and then lets QTableView draw its cells over
 * them.
 */
#include "monitor/ui/controls/tables/TSMainTableView.h"

#include <QItemSelectionModel>
#include <QPaintEvent>
#include <QPainter>
#include <set>

#include "monitor/ui/controls/tables/SelectionMarks.h"

namespace tarsel {

TSMainTableView::TSMainTableView(QWidget* parent) : QTableView(parent) {
  selection_marks::clearItemHighlight(this);
}

void TSMainTableView::paintEvent(QPaintEvent* event) {
  if (selectionModel() != nullptr && selectionModel()->hasSelection()) {
    // The selection lists cells, not rows; the set makes a row with four selected cells get one
    // box.
    std::set<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes()) rows.insert(index.row());
    QPainter painter(viewport());
    painter.setClipRect(event->rect());
    for (int row : rows) {
      const QRect rowRect(0, rowViewportPosition(row), viewport()->width(), rowHeight(row));
      if (rowRect.intersects(event->rect())) selection_marks::drawBoxMark(painter, rowRect);
    }
  }
  // The painter above has gone out of scope by now, so the base class can open its own on the
  // viewport.
  QTableView::paintEvent(event);
}

}  // namespace tarsel
