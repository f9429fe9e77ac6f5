#pragma once
// SessionLogListWindow: the list of past operations' session logs, drawn
// from a SessionLogList (the status menu's and the status window's list are
// this one window). A double click, "View" of the context menu or the
// window's "Open" button opens the selected logs; "Delete" (menu item or
// button) deletes them. Menu items and buttons are enabled only while a row
// is selected. The first row is selected when the list is shown.
//
// Qt's main thread only.

#include <QWidget>
#include <cstddef>
#include <functional>
#include <vector>

#include "monitor/core/status/SessionLogList.h"

class QAction;
class QMenu;
class QPushButton;
class QStandardItemModel;

namespace tarsel {
class TSMainTableView;
}

namespace tarsel::monitor {

class SessionLogListWindow : public QWidget {
 public:
  explicit SessionLogListWindow(QWidget* parent = nullptr);

  std::function<void(const std::vector<std::size_t>& rows)> onOpen;
  std::function<void(const std::vector<std::size_t>& rows)> onDelete;

  // Fills the table from the list and brings the window to the front.
  void showList(const SessionLogList& list);
  void reload(const SessionLogList& list);
  std::vector<std::size_t> selectedRows() const;

  TSMainTableView* table() const { return table_; }
  QMenu* contextMenu() const { return menu_; }
  QAction* viewAction() const { return view_; }
  QAction* deleteAction() const { return delete_; }
  QPushButton* openButton() const { return openButton_; }
  QPushButton* deleteButton() const { return deleteButton_; }

 private:
  void updateActions();

  TSMainTableView* table_;
  QStandardItemModel* model_;
  QMenu* menu_;
  QAction* view_;
  QAction* delete_;
  QPushButton* openButton_ = nullptr;
  QPushButton* deleteButton_ = nullptr;
};

}  // namespace tarsel::monitor
