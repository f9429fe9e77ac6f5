/*
 * Loads both selection images once at construction and chooses between them by window activity
 * whenever selectionImage() is called.
 */
#include "monitor/ui/controls/tables/MVGradientTableView.h"

#include <QEvent>

#include "monitor/ui/controls/ControlResources.h"

namespace tarsel {

MVGradientTableView::MVGradientTableView(QWidget* parent)
    : ImageMarkTableView(parent),
      blueImage_(imageNamed(QStringLiteral("selectionGradientBlue"))),
      greyImage_(imageNamed(QStringLiteral("selectionGradientGrey"))) {
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::white);
  setPalette(pal);
}

const QImage& MVGradientTableView::selectionImage() const {
  return isActiveWindow() ? blueImage_ : greyImage_;
}

void MVGradientTableView::changeEvent(QEvent* event) {
  ImageMarkTableView::changeEvent(event);
  // The rows are painted on the viewport, so that is what must be redrawn for the mark to change
  // colour.
  if (event->type() == QEvent::ActivationChange) viewport()->update();
}

}  // namespace tarsel
