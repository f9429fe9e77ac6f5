#pragma once
// ExcludeViewController: the exclusions pane's decisions. Two lists of
// SourceListNode rows: full paths that backups leave out (the 24 system
// defaults and the paths the user added) and partial names (anything whose
// name matches is left out), and the hidden-files switch.
//
// Stored in the monitor's user defaults (the file the daemon's exclusion
// rules read): "enableExcludeHiddenFilesKey" at the top level and, inside the
// signed-in account's dictionary ("UserName" of User), "Default Exclusion",
// "User specified Exclusion" and "Partial File Exclusion" (name -> state).
// Every change is saved at once; each save reads the file afresh and
// replaces only these members, so the advanced pane's members and other
// accounts stay.
//
// Default rows can be neither switched nor removed, by any route (button,
// context menu, Delete key, a stored state edit). Paths switched on or off and
// the partial set are announced to the main desktop application
// ("MainAppAddRemoveFileToExclude"); its own changes arrive as
// "AddRemoveFileToExclude" and are applied without an announcement back.
//
// Main thread only (observers are posted to the services' loop).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/core/preferences/PreferenceServices.h"
#include "monitor/core/preferences/SourceListNode.h"

namespace tarsel::monitor {

class ExcludeViewController {
 public:
  enum class Table { Exclusion, Partial };
  enum class MenuItem { RemoveExclusion, RemovePartial, AddPaths, AddPartial, Other };

  explicit ExcludeViewController(PreferenceServices services);
  ~ExcludeViewController();
  ExcludeViewController(const ExcludeViewController&) = delete;
  ExcludeViewController& operator=(const ExcludeViewController&) = delete;

  static const std::vector<std::string>& defaultExclusions();  // the 24 paths, in order
  std::vector<std::string> defaultPartialNames() const;       // the 4 names with the application name

  // Builds the default lists and starts observing "AddRemoveFileToExclude".
  void loadView();
  // Fills both tables from the stored settings and saves them back.
  void loadExcludeSet();
  void saveExcludePreference();

  // Row actions. `row` indexes the table; out of range does nothing.
  void toggleCheckBoxState(Table table, std::size_t row);
  void openPanelDidEnd(const std::vector<std::string>& paths);  // the file panel's OK
  void removeFilesFromExclusionList(std::size_t row);
  void addPartialPathToExclusionList();
  // A value typed into a partial row's name; white space only keeps the old name.
  void setPartialName(std::size_t row, const std::string& typed);
  void removePartialPathFromExclusionList(std::size_t row);
  // Backspace or forward delete in a table with `row` selected.
  void deleteItemFromTableView(Table table, std::optional<std::size_t> selected);
  void setExcludeHidden(bool on);

  void addToExclusionList(const std::vector<std::string>& paths);
  void addRemoveFileToExclude(const Value& userInfo);
  void sendPartialExcludeSetToMainApp();
  // The match patterns of the partial rows that are on, in table order.
  std::vector<std::string> partialExcludeSet() const;

  bool validateMenuItem(MenuItem item, std::optional<std::size_t> exclusionSelection,
                        std::optional<std::size_t> partialSelection) const;
  bool isDefaultRow(Table table, std::size_t row) const;
  // The remove button of a table with `selected` as its selection.
  bool removeButtonEnabled(Table table, std::optional<std::size_t> selected) const;

  const std::vector<SourceListNode>& exclusionRows() const { return exclusions_; }
  const std::vector<SourceListNode>& partialRows() const { return partials_; }
  bool excludeHidden() const { return excludeHidden_; }
  bool partialAddEnabled() const { return partialAddEnabled_; }

  // Called after every change of the rows (the window reloads its tables).
  std::function<void()> onChanged;
  // The row whose name the window should start editing (after "add partial").
  std::function<void(std::size_t row)> onEditPartialRow;

 private:
  std::string account() const;
  void post(const std::string& object, const Value& payload);
  void sortExclusions();
  void changed();
  bool isFolder(const std::string& path) const;

  PreferenceServices services_;
  std::vector<std::string> partialDefaults_;
  std::vector<SourceListNode> exclusions_;
  std::vector<SourceListNode> partials_;
  bool excludeHidden_ = true;
  bool partialAddEnabled_ = true;
  DistributedNotifications::ObserverId observer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarsel::monitor
