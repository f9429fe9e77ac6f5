#pragma once
// SchedulerWindow: the schedule window. A table of every scheduled job of the
// machine (account, job, backup type, next start, frequency, status) drawn
// from the scheduler controller's list, which it follows while shown (the
// controller re-reads the file every 5 s, and at a click on a column title);
// the selected row is kept by index.
// Backspace or Delete asks whether to remove the selected jobs and removes
// them through the controller.
//
// Qt's main thread only. The controller must outlive the window.

#include <QAbstractTableModel>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "monitor/ui/controls/KeyDownInTableView.h"

class QLabel;

namespace tarsel::monitor {

class TarselSchedulerController;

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

  void deleteItemFromTableView(KeyDownInTableView* tableView) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void listChanged();
  void selectionChanged();

  TarselSchedulerController& controller_;
  KeyDownInTableView* table_ = nullptr;
  ScheduleTableModel* model_ = nullptr;
  QLabel* note_ = nullptr;
  bool reloading_ = false;
};

}  // namespace tarsel::monitor
