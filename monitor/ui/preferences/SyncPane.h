#pragma once
// SyncPane: the sync preferences of one account: the sync folder (with a
// folder chooser) and sync on or off. Decisions live in SyncViewController.
//
// Qt's main thread only.

#include <QWidget>
#include <functional>
#include <string>

#include "monitor/core/preferences/SyncViewController.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tarsel::monitor {

class SyncPane : public QWidget {
 public:
  explicit SyncPane(PreferenceServices services, QWidget* parent = nullptr);

  SyncViewController& controller() { return controller_; }
  // The account name, lower-cased here as the readers of the sync state expect.
  void load(const std::string& account);
  // Asks for a folder (a folder panel starting in the home by default; tests
  // answer themselves); "" for none.
  std::function<std::string()> chooseFolder;

 private:
  void show();

  PreferenceServices services_;
  SyncViewController controller_;
  bool updating_ = false;
  QCheckBox* enable_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QPushButton* choose_ = nullptr;
};

}  // namespace tarsel::monitor
