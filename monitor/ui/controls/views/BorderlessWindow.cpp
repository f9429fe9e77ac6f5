/*
 * Creates a frameless top-level window even when it has a parent; a press hides it without
 * destroying it.
 */
#include "monitor/ui/controls/views/BorderlessWindow.h"

#include <QMouseEvent>

namespace tarsel {

BorderlessWindow::BorderlessWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void BorderlessWindow::mousePressEvent(QMouseEvent* event) {
  event->accept();
  hide();
}

}  // namespace tarsel
