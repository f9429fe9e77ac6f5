#pragma once
// SchedulerWindow: the schedule window. A table of every scheduled job of the
// machine (account, job, backup type, next start, frequency, status) drawn
// from the scheduler controller's list, which it follows while shown (the
// controller re-reads the file every 5 s, and at a click on a column title);
// the selected row is kept by index.
// Backspace or Delete asks whether to remove the selected jobs and removes
// them through the controller.
// The toolbar (Edit, Immediate, Refresh, Stop Transfer, Delete), the settings
// area below the table (ScheduleSettingsView), the edit sheet
// (ScheduleEditSheet), a context menu on the table (stop, edit), the notice
// window and a text viewer for log files belong to it too. Questions go to
// the alert panel, or to a sheet-like panel over this window.
//
// Qt's main thread only. The controller must outlive the window.

#include <QAbstractTableModel>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "monitor/ui/controls/tables/KeyDownInTableView.h"

class QLabel;
class QMenu;
class QToolBar;

namespace tarsel::monitor {

class LogTextWindow;
class MessageWindow;
class ScheduleEditSheet;
class ScheduleSettingsView;
class TarselSchedulerController;
struct SchedulerAlert;

class ScheduleTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { Account, Job, BackupType, NextStart, Frequency, Status, ColumnCount };
  explicit ScheduleTableModel(TarselSchedulerController& controller, QObject* parent = nullptr)
      : QAbstractTableModel(parent), controller_(controller) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  void reload();
  // A 24-hour clock for the start times (default: the locale's).
  std::function<bool()> twentyFourHourClock;

 private:
  TarselSchedulerController& controller_;
};

class SchedulerWindow : public QWidget, public KeyDownInTableViewDelegate {
  Q_OBJECT
 public:
  explicit SchedulerWindow(TarselSchedulerController& controller, QWidget* parent = nullptr);
  ~SchedulerWindow() override;

  // Shows the window in front and starts following the file.
  void showSchedulerMainWindow();
  KeyDownInTableView* table() const { return table_; }
  ScheduleTableModel* model() const { return model_; }
  std::vector<std::size_t> selectedRows() const;
  void selectRows(const std::vector<std::size_t>& rows);

  // Asks before removing; default: the alert panel with "Yes" and "No".
  std::function<bool(const std::string& question)> askToDelete;
  // Every question of the controller; default: the alert panel (1, 0, -1).
  std::function<int(const SchedulerAlert&)> answer;

  QToolBar* toolbar() const { return toolbar_; }
  ScheduleSettingsView* settingsView() const { return settings_; }
  // The edit sheet while it is open (else nullptr).
  ScheduleEditSheet* editSheet() const { return sheet_; }
  MessageWindow* noticeWindow() const { return notice_; }
  QMenu* tableMenu() const { return menu_; }
  // Enables the context menu's items by the controller's rule.
  void validateMenu();
  // Shows a text file in the log viewer (title: the file's name).
  void openLogViewerForFile(const std::string& path);
  LogTextWindow* logViewer() const { return logViewer_; }
  // The toolbar's identifiers, in order ("" stands for a space; "|" for the
  // flexible space at the end).
  static std::vector<std::string> toolbarDefaultItemIdentifiers();

  void deleteItemFromTableView(KeyDownInTableView* tableView) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void listChanged();
  void selectionChanged();
  void openEditSheet();
  int ask(const SchedulerAlert& alert);

  TarselSchedulerController& controller_;
  KeyDownInTableView* table_ = nullptr;
  ScheduleTableModel* model_ = nullptr;
  QLabel* note_ = nullptr;
  bool reloading_ = false;
  QToolBar* toolbar_ = nullptr;
  ScheduleSettingsView* settings_ = nullptr;
  ScheduleEditSheet* sheet_ = nullptr;
  MessageWindow* notice_ = nullptr;
  QMenu* menu_ = nullptr;
  LogTextWindow* logViewer_ = nullptr;
};

}  // namespace tarsel::monitor
