/*
 * Supplies the focus-dependent image for the row mark that ImageMarkTableView paints. The base
 * class calls selectionImage on each paint with a marked row, so the focus handlers need only
 * request a redraw.
 */
#include "monitor/ui/controls/tables/MVGradientSelectionTableView.h"

#include "monitor/ui/controls/ControlResources.h"

namespace tarsel {

MVGradientSelectionTableView::MVGradientSelectionTableView(QWidget* parent)
    : ImageMarkTableView(parent),
      gradientBlueImage_(imageNamed(QStringLiteral("highlight_blue"))),
      gradientGreyImage_(imageNamed(QStringLiteral("highlight_grey"))) {}

const QImage& MVGradientSelectionTableView::selectionImage() const {
  // Returned by reference, so the image belongs to this view and lives as long as it does.
  return hasFocus() ? gradientBlueImage_ : gradientGreyImage_;
}

void MVGradientSelectionTableView::focusInEvent(QFocusEvent* event) {
  ImageMarkTableView::focusInEvent(event);
  viewport()->update();
}

void MVGradientSelectionTableView::focusOutEvent(QFocusEvent* event) {
  ImageMarkTableView::focusOutEvent(event);
  viewport()->update();
}

}  // namespace tarsel
