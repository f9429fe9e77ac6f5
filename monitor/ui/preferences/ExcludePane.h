#pragma once
// ExcludePane: the exclusions preferences: the table of excluded paths (a
// check box and the path with its icon), the table of partial names, their
// add and remove buttons and context menus, and the hidden-files check box.
// Decisions live in ExcludeViewController; default rows show a disabled check
// box (paths) or a name that cannot be edited (partial names), and neither
// the buttons, the menu nor the Delete key removes them.
//
// Qt's main thread only.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/core/preferences/ExcludeViewController.h"
#include "monitor/ui/controls/tables/KeyDownInTableView.h"

class QCheckBox;
class QMenu;
class QPushButton;
class QStandardItemModel;

namespace tarsel::monitor {

class ExcludePane : public QWidget, public KeyDownInTableViewDelegate {
 public:
  explicit ExcludePane(PreferenceServices services, QWidget* parent = nullptr);

  ExcludeViewController& controller() { return controller_; }
  void load() { controller_.loadExcludeSet(); }
  void deleteItemFromTableView(KeyDownInTableView* table) override;
  // The context menu of a table as it would open now (tests read its items).
  QMenu* contextMenuFor(KeyDownInTableView* table);

  // Asks for paths to exclude (a file panel by default; tests answer themselves).
  std::function<std::vector<std::string>()> choosePaths;

  KeyDownInTableView* exclusionTable() const { return exclusions_; }
  KeyDownInTableView* partialTable() const { return partials_; }

 private:
  void reload();
  std::optional<std::size_t> selectedRow(KeyDownInTableView* table) const;
  void selectionChanged();
  void addPaths();

  ExcludeViewController controller_;
  bool updating_ = false;
  QStandardItemModel* exclusionModel_ = nullptr;
  QStandardItemModel* partialModel_ = nullptr;
  KeyDownInTableView* exclusions_ = nullptr;
  KeyDownInTableView* partials_ = nullptr;
  QPushButton* addPath_ = nullptr;
  QPushButton* removePath_ = nullptr;
  QPushButton* addPartial_ = nullptr;
  QPushButton* removePartial_ = nullptr;
  QCheckBox* hidden_ = nullptr;
  QMenu* menu_ = nullptr;
};

}  // namespace tarsel::monitor
