/*
 * A tree view that paints an image behind every visible selected row and limits how branches
 * expand. Painting reads the selection and the focus afresh each time, so the handlers change
 * state and request a redraw. Right-button presses bypass QTreeView and set the selection
 * directly; other buttons keep the usual handling.
 */
#include "monitor/ui/controls/tables/MVGradientSelectionOutlineView.h"

#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <map>

#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/tables/SelectionMarks.h"

namespace tarsel {

MVGradientSelectionOutlineView::MVGradientSelectionOutlineView(QWidget* parent)
    : QTreeView(parent),
      gradientBlueImage_(imageNamed(QStringLiteral("highlight_blue"))),
      gradientGreyImage_(imageNamed(QStringLiteral("highlight_grey"))) {
  selection_marks::clearItemHighlight(this);
}

void MVGradientSelectionOutlineView::expandItem(const QModelIndex& index, bool /*expandChildren*/) {
  expand(index);
  viewport()->update();
}

void MVGradientSelectionOutlineView::collapseItem(const QModelIndex& index, bool collapseChildren) {
  // Children are collapsed before their parent, at every depth, so reopening the parent later
  // shows them closed. An invalid index stands for the root, so the call then collapses all
  // top-level items and their branches.
  if (collapseChildren && model() != nullptr) {
    const int rows = model()->rowCount(index);
    for (int row = 0; row < rows; ++row) collapseItem(model()->index(row, 0, index), true);
  }
  collapse(index);
  viewport()->update();
}

const QImage& MVGradientSelectionOutlineView::selectionImage() const {
  return hasFocus() ? gradientBlueImage_ : gradientGreyImage_;
}

void MVGradientSelectionOutlineView::paintEvent(QPaintEvent* event) {
  if (selectionModel() != nullptr && selectionModel()->hasSelection()) {
    // One mark per selected row, whatever the number of its selected columns.
    std::map<int, QRect> rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes()) {
      // Column 0 stands for the row, so cells of one row share a y and fall on one map entry:
      // three selected columns give one mark. An item inside a collapsed branch has an empty
      // rectangle and is skipped.
      const QRect cell = visualRect(index.siblingAtColumn(0));
      if (cell.isValid()) rows[cell.y()] = QRect(0, cell.y(), viewport()->width(), cell.height());
    }
    // This painter must end before QTreeView::paintEvent opens its own on the viewport; the marks
    // then lie beneath the items.
    QPainter painter(viewport());
    painter.setClipRect(event->rect());
    for (const auto& [y, rowRect] : rows) {
      if (rowRect.intersects(event->rect())) {
        selection_marks::drawImageMark(painter, selectionImage(), rowRect);
      }
    }
  }
  QTreeView::paintEvent(event);
}

void MVGradientSelectionOutlineView::focusInEvent(QFocusEvent* event) {
  QTreeView::focusInEvent(event);
  // Each selected row changes its image with the focus, so the whole viewport is redrawn.
  viewport()->update();
}

void MVGradientSelectionOutlineView::focusOutEvent(QFocusEvent* event) {
  QTreeView::focusOutEvent(event);
  viewport()->update();
}

void MVGradientSelectionOutlineView::keyPressEvent(QKeyEvent* event) {
  // The tree's "*" expands a whole branch; here it expands the current item alone.
  if (event->key() == Qt::Key_Asterisk && currentIndex().isValid()) {
    expandItem(currentIndex(), true);
    event->accept();
    return;
  }
  QTreeView::keyPressEvent(event);
}

void MVGradientSelectionOutlineView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::RightButton) {
    QTreeView::mousePressEvent(event);
    return;
  }
  // The context menu follows through the context-menu event; the tree's own
  // right-button handling is left out because it would clear the selection on a
  // press below the rows.
  const QModelIndex index = indexAt(event->position().toPoint());
  if (index.isValid() && selectionModel() != nullptr) {
    // Rows extends the selection to every column, and ClearAndSelect drops the rows selected
    // before, even if the clicked row was one of them.
    selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // repaint() draws at once, unlike update(), so the new mark is in place before this handler
    // returns.
    viewport()->repaint();
  }
  event->accept();
}

}  // namespace tarsel
