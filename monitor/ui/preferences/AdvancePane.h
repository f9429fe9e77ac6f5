#pragma once
// AdvancePane: the advanced preferences: automatic cleanup (with the days
// and the share of files for storage-service accounts) and the Time Machine
// folders of the mounted volumes, each with a check box. Decisions live in
// AdvanceViewController; the table follows its rows (mount changes and the
// main application's reload request rebuild them).
//
// Qt's main thread only.

#include <QWidget>

#include "monitor/core/preferences/AdvanceViewController.h"

class QCheckBox;
class QLabel;
class QSpinBox;
class QTableWidget;

namespace tarsel::monitor {

class AdvancePane : public QWidget {
 public:
  explicit AdvancePane(PreferenceServices services, QWidget* parent = nullptr);

  AdvanceViewController& controller() { return controller_; }
  void load();
  QTableWidget* timeMachineTable() const { return table_; }

 private:
  void show();

  AdvanceViewController controller_;
  bool updating_ = false;
  QCheckBox* autoSync_ = nullptr;
  QLabel* daysLabel_ = nullptr;
  QSpinBox* days_ = nullptr;
  QLabel* percentLabel_ = nullptr;
  QSpinBox* percent_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* message_ = nullptr;
};

}  // namespace tarsel::monitor
