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

#include "monitor/core/PeripheryPresenter.h"
#include "monitor/ui/FullDiskAccessWindow.h"
#include "monitor/ui/PreferencesWindow.h"
#include "monitor/ui/TrayHelpWindow.h"
#include "monitor/core/preferences/PreferenceSeams.h"
#include "monitor/ui/UpdateQuestionWindow.h"

namespace tarsel::monitor {

class MonitorPeriphery;
class PreferencePanes;

class PeripheryWindows final : public QObject, public PeripheryPresenter {
 public:
  PeripheryWindows();
  ~PeripheryWindows() override;

  void setPeriphery(MonitorPeriphery* periphery);
  // Where the tray icon is on the screen (the arrow hangs below it).
  std::function<QRect()> statusItemGeometry;
  // The skip alert; by default a modal message box (tests answer it themselves).
  std::function<bool(const std::string& message)> askGrant;

  // The preferences window: `reason` "ViewExclude" (the exclusions) or ""
  // (the network pane, centred).
  void showPreferences(const std::string& reason);
  // What the preference panes reach (home, bus, mounts, loop); without it
  // the window shows its placeholder. `preferenceAccount`: the signed-in account.
  std::function<PreferenceSeams()> preferenceSeams;
  std::function<std::string()> preferenceAccount;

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
  MonitorPeriphery* periphery_ = nullptr;
  PreferencesWindow preferences_;
  PreferencePanes* panes_ = nullptr;  // owned by the window
  UpdateQuestionWindow update_;
  FullDiskAccessWindow fda_;
  std::unique_ptr<TrayHelpWindow> trayHelp_;
};

}  // namespace tarsel::monitor
