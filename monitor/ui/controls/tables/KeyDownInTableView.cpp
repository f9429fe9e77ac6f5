/*
 * Sends the delete keys to a delegate and passes other keys to QTableView. The delegate does the
 * deleting; the table itself removes nothing.
 */
#include "monitor/ui/controls/tables/KeyDownInTableView.h"

#include <QKeyEvent>

namespace tarsel {

KeyDownInTableView::KeyDownInTableView(QWidget* parent) : QTableView(parent) {}

bool KeyDownInTableView::isDeleteKey(int key) {
  return key == Qt::Key_Backspace || key == Qt::Key_Delete;
}

void KeyDownInTableView::keyPressEvent(QKeyEvent* event) {
  // Without a delegate, these keys get the table's usual handling too.
  if (isDeleteKey(event->key()) && delegate_ != nullptr) {
    delegate_->deleteItemFromTableView(this);
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

}  // namespace tarsel
