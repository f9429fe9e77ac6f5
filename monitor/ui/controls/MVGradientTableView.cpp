/*
 * Paints an image behind one selected row of a white table, choosing it by whether the window is
 * active. Nothing is cached about activation: paintEvent asks for the state each time, and
 * changeEvent only schedules the repaint that makes a change visible.
 */
#include "monitor/ui/controls/MVGradientTableView.h"

#include <QPaintEvent>
#include <QPainter>

#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/SelectionMarks.h"

namespace tarsel {

MVGradientTableView::MVGradientTableView(QWidget* parent)
    : QTableView(parent),
      blueImage_(imageNamed(QStringLiteral("selectionGradientBlue"))),
      greyImage_(imageNamed(QStringLiteral("selectionGradientGrey"))) {
  selection_marks::clearItemHighlight(this);
  QPalette pal = palette();
  // Without a colour group, setColor covers the active, inactive and disabled groups, so the table
  // stays white in each.
  pal.setColor(QPalette::Base, Qt::white);
  setPalette(pal);
}

int MVGradientTableView::markedRow() const { return selection_marks::markedSelectionRow(this); }

const QImage& MVGradientTableView::selectionImage() const {
  return isActiveWindow() ? blueImage_ : greyImage_;
}

void MVGradientTableView::paintEvent(QPaintEvent* event) {
  const int row = markedRow();
  if (row >= 0) {
    // The image goes down first and this painter ends with the block; the cells are then drawn
    // over it.
    QPainter painter(viewport());
    painter.setClipRect(event->rect());
    selection_marks::drawImageMark(
        painter, selectionImage(),
        QRect(0, rowViewportPosition(row), viewport()->width(), rowHeight(row)));
  }
  QTableView::paintEvent(event);
}

void MVGradientTableView::changeEvent(QEvent* event) {
  QTableView::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) viewport()->update();
}

}  // namespace tarsel
