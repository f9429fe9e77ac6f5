#pragma once
// PreferencePanes: the preference panes in one tabbed view that the
// preferences window hosts: Network (bandwidth and proxy), Exclusions,
// Advanced and Sync. The host calls load() each time the window opens (every
// pane reads its files afresh) and saveOnClose() when it closes (the throttle
// and the proxy; the other panes save each change at once).
//
// Qt's main thread only.

#include <QWidget>
#include <string>

#include "monitor/core/preferences/PreferenceServices.h"

class QTabWidget;

namespace tarsel::monitor {

class AdvancePane;
class ExcludePane;
class NetworkPane;
class SyncPane;

class PreferencePanes : public QWidget {
 public:
  enum Tab { kNetwork = 0, kExclusions = 1, kAdvanced = 2, kSync = 3 };

  explicit PreferencePanes(PreferenceServices services, QWidget* parent = nullptr);

  // Reads every pane's settings; `account` is the signed-in account.
  void load(const std::string& account);
  void saveOnClose();
  void showTab(Tab tab);

  NetworkPane* network() const { return network_; }
  ExcludePane* exclusions() const { return exclude_; }
  AdvancePane* advanced() const { return advance_; }
  SyncPane* sync() const { return sync_; }
  QTabWidget* tabs() const { return tabs_; }

 private:
  QTabWidget* tabs_ = nullptr;
  NetworkPane* network_ = nullptr;
  ExcludePane* exclude_ = nullptr;
  AdvancePane* advance_ = nullptr;
  SyncPane* sync_ = nullptr;
};

}  // namespace tarsel::monitor
