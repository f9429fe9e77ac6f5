#pragma once
// PeripheryWindows: the windows of the monitor's periphery over the core: the
// preferences window, the update question, the full-disk-access guide and its
// skip alert, and the tray-help arrow. Their buttons call the periphery.
//
// Qt's main thread only. The periphery must outlive this object's use of it.

#include <QObject>
#include <QRect>
#include <functional>
#include <memory>

#include "monitor/core/status/PeripheryPresenter.h"
#include "monitor/ui/windows/FullDiskAccessWindow.h"
#include "monitor/ui/windows/PreferencesWindow.h"
#include "monitor/ui/windows/TrayHelpWindow.h"
#include "monitor/core/preferences/PreferenceServices.h"
#include "monitor/ui/windows/UpdateQuestionWindow.h"
#include "monitor/ui/WindowServices.h"

namespace tarsel::monitor {

class MonitorPeriphery;
class PreferencePanes;

class PeripheryWindows final : public QObject, public PeripheryPresenter, public PreferencesWindowService {
 public:
  struct Services {
    // The tray icon's place (the arrow hangs below it); nullptr: unknown.
    const StatusItemPlaceService* statusItem = nullptr;
    // What the preference panes reach; nullptr: the window shows its placeholder.
    PreferenceHostService* preferences = nullptr;
  };

  PeripheryWindows();
  ~PeripheryWindows() override;

  void setPeriphery(MonitorPeriphery* periphery);
  // Set by the wiring once the controller exists (these windows are made
  // before it), cleared before it goes.
  void setServices(Services services) { services_ = services; }
  // The skip alert; by default a modal message box (tests answer it themselves).
  std::function<bool(const std::string& message)> askGrant;

  // The preferences window: `reason` "ViewExclude" (the exclusions) or ""
  // (the network pane, centred).
  void showPreferences(const std::string& reason) override;

  void showUpdateQuestion(const std::string& title, const std::string& text) override;
  void closeUpdateQuestion() override;
  void showFullDiskAccess(const std::string& text) override;
  void closeFullDiskAccess() override;
  bool isFullDiskAccessVisible() const override;
  bool askGrantFullDiskAccess(const std::string& message) override;
  void showTrayHelp() override;
  void closeTrayHelp() override;

  PreferencesWindow* preferencesWindow() { return &preferences_; }
  PreferencePanes* preferencePanes() { return panes_; }
  UpdateQuestionWindow* updateQuestion() { return &update_; }
  FullDiskAccessWindow* fullDiskAccessWindow() { return &fda_; }
  TrayHelpWindow* trayHelp() { return trayHelp_.get(); }

 private:
  Services services_;
  MonitorPeriphery* periphery_ = nullptr;
  PreferencesWindow preferences_;
  PreferencePanes* panes_ = nullptr;  // owned by the window
  UpdateQuestionWindow update_;
  FullDiskAccessWindow fda_;
  std::unique_ptr<TrayHelpWindow> trayHelp_;
};

}  // namespace tarsel::monitor
