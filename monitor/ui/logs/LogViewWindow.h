#pragma once
// LogViewWindow: the log viewer's window, drawn from LogViewController: the
// range pop-up, the records table (operation icons, column sorts, in-progress
// rows on top), and below it the detail tabs (Summary and Details, or Upload,
// Download, Rename and Delete for a sync record), whose links go back to the
// controller. The table's context menu and the Delete key delete; the menu
// also archives the selected logs.
//
// Qt's main thread only. The controller must outlive the window; the window
// is the controller's presenter while it lives.

#include <QAbstractTableModel>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "monitor/core/logs/LogViewController.h"
#include "monitor/ui/controls/tables/KeyDownInTableView.h"

class QComboBox;
class QStackedWidget;
class QTabWidget;
class QTextBrowser;
class QPushButton;

namespace tarsel::monitor {

class LogTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr const char* kColumns[5] = {"Operation", "DateTime", "Duration", "Status", "Files"};
  explicit LogTableModel(LogViewController& controller, QObject* parent = nullptr)
      : QAbstractTableModel(parent), controller_(controller) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  void sort(int column, Qt::SortOrder order) override;
  void reload();

 private:
  LogViewController& controller_;
};

class LogViewWindow : public QWidget, public LogViewPresenter, public KeyDownInTableViewDelegate {
  Q_OBJECT
 public:
  explicit LogViewWindow(LogViewController& controller, QWidget* parent = nullptr);
  ~LogViewWindow() override;

  KeyDownInTableView* table() const { return table_; }
  QComboBox* rangePopup() const { return popup_; }
  QTabWidget* tabs() const { return tabs_; }
  QTabWidget* syncTabs() const { return syncTabs_; }
  QStackedWidget* detailArea() const { return detail_; }
  QTextBrowser* summaryView() const { return summary_; }
  QTextBrowser* detailsView() const { return details_; }
  // Shows or hides the archived-logs item (the older installation's folder exists).
  void setArchivedLogsAvailable(bool available);

  // Seams for tests; defaults: the alert panel, the folder panel at the Desktop.
  std::function<bool(const std::string& message)> askYesNo;
  std::function<std::optional<std::string>()> folderPanel;
  std::function<bool(const std::string& title, const std::string& message)> askSelectAnother;
  // Called when the window closes (the monitor may release the viewer).
  std::function<void()> onClose;
  // The archived-logs item asks the monitor to show the older store.
  std::function<void()> onShowArchivedLogs;

  // LogViewPresenter
  void reloadTable() override;
  void setSelectedRows(const std::vector<int>& rows) override;
  std::vector<int> selectedRows() const override;
  int clickedRow() const override { return clickedRow_; }
  void showDetails(const LogDetailPane& pane) override;
  void selectPopupTag(int tag) override;
  bool confirm(const std::string& title, const std::string& message) override;
  std::optional<std::string> chooseFolder() override;
  bool askSelectAnotherFolder(const std::string& title, const std::string& message) override;
  void showLogsWindow() override;

  void deleteItemFromTableView(KeyDownInTableView* tableView) override;
  // The table's context menu at a row (-1: below the rows).
  void showContextMenuAt(int row, const QPoint& globalPos);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QTextBrowser* makeTextView();
  void showText(QTextBrowser* view, const std::optional<LinkedText>& text);

  LogViewController& controller_;
  LogTableModel* model_ = nullptr;
  KeyDownInTableView* table_ = nullptr;
  QComboBox* popup_ = nullptr;
  QStackedWidget* detail_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTabWidget* syncTabs_ = nullptr;
  QWidget* summaryPage_ = nullptr;
  QTextBrowser *summary_ = nullptr, *details_ = nullptr, *upload_ = nullptr, *download_ = nullptr,
               *rename_ = nullptr, *remove_ = nullptr;
  int clickedRow_ = -1;
  bool reloading_ = false;
};

// The icon of an operation's image name ("backup12px", ...), drawn: a round
// mark in the operation's colour with its letter.
QIcon operationIcon(const std::string& imageName);

}  // namespace tarsel::monitor
