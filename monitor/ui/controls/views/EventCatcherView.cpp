#include "monitor/ui/controls/views/EventCatcherView.h"

#include <QMouseEvent>

namespace tarsel {

EventCatcherView::EventCatcherView(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
}

void EventCatcherView::mousePressEvent(QMouseEvent* event) {
  if (delegate_ != nullptr) delegate_->viewWasClicked(event);
  // The press goes on to the parent, as if the view were not there.
  QWidget::mousePressEvent(event);
}

}  // namespace tarsel
