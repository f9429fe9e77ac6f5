// TarselMonitorController: the status menu's operation actions (pause or
// resume of the scheduled job, the scheduler submenu, Backup Now), the
// continuous-protection confirmation, and the log windows.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/users/User.h"
#include "foundation/values/KeyedArchive.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/controller/TarselMonitorController.h"

namespace tarsel::monitor {


void TarselMonitorController::pauseResume(int tag) {
  if (tag != MenuTag::kPauseResumeSchedule) return;
  // The item's title says which: "Pause the scheduled job" pauses.
  const MenuItem* item = menu_.itemWithTag(tag);
  SCpauseresume(lowerCased(item->title).find("pause") != std::string::npos ? 1 : 0);
}

void TarselMonitorController::enableDisableManageSubMenus(bool enable) {
  (void)enable;  // the administrator locks of the schedule window are applied there
  MenuItem* pause = menu_.itemWithTag(MenuTag::kPauseResumeSchedule);
  MenuItem* stop = menu_.itemWithTag(MenuTag::kStopSchedule);
  MenuItem* all = menu_.itemWithTag(MenuTag::kEnableAllSchedules);
  if (schedule_.isScheduleBackupInProgress()) {
    pause->enabled = schedule_.currentScheduleType() == 0;
    stop->enabled = true;
    all->enabled = false;
  } else {
    pause->enabled = false;
    stop->enabled = false;
    all->enabled = true;
  }
}

bool TarselMonitorController::shouldExecuteBackup() {
  // A missing or unreadable status file reads as empty (the monitor does not
  // create the daemon's file).
  auto status = readDictionaryAt(pathForApplicationFile(8));
  const std::string interactive = status ? status->stringFor("Interactive") : "";
  if (interactive.empty() || interactive != getLastLoggedInUser()) return true;
  if (services_.presenter)
    services_.presenter->alert(MVLocalizedString("ApplicationFullName"),
                               "Backup is in progress. Wait till it is complete to begin the backup on this machine.",
                               MVLocalizedString("OK"), "");
  return false;
}

void TarselMonitorController::backupNow() {
  if (!shouldExecuteBackup()) return;
  const std::string statePath = pathForApplicationFile(7);
  if (!schedule_.hasAnySchedule()) {
    std::error_code ec;
    std::filesystem::remove(statePath, ec);
  }
  auto state = readWholeFile(statePath, 4096);
  mSchedulerStateStr_ = state ? *state : "0";
  if (hasNewSchedule_ && mSchedulerStateStr_ == "0") {
    // The immediate job was taken up and finished.
    isCondifugeredBackupNowItem_ = false;
    hasNewSchedule_ = false;
  }
  if (mSchedulerStateStr_ != "0") {
    displayWindowWithAlertMsg("Immediate schedule has already been scheduled. Please try after it completes.");
    return;
  }
  if (isCondifugeredBackupNowItem_) return;
  // The schedule window's controller makes the one kind of immediate job
  // (backup set, e-mail settings, destination and quota server of the
  // account) and shows its notice; its window is loaded, not shown.
  if (services_.presenter) services_.presenter->loadScheduleWindow();
  // The account's e-mail settings come from its listed jobs: the list as the
  // file holds it now (unless the user is editing a job in the window).
  if (!scheduler_->isAnySheetOpened()) scheduler_->ReloadSchedules();
  if (!scheduler_->backupNow()) {
    displayWindowWithAlertMsg(fillPlaceholders("Please login to the %@ and configure a backup set",
                                               {MVLocalizedString("ApplicationFullName")}));
    return;
  }
  hasNewSchedule_ = true;
  isCondifugeredBackupNowItem_ = true;
  mSchedulerStateStr_ = "2";
  writeOwnStateFile(statePath, "2");
}

void TarselMonitorController::onCDPYesButton() {
  const std::string account = mPreviouslyLoggedInUser_;
  const std::string path =
      account.empty() || !isSinglePathComponent(account) ? "" : fillPlaceholders(pathForApplicationFile(47), {account});
  auto read = readDictionaryAt(path);
  Value cdp = read.value_or(Value::makeDictionary());
  const std::int64_t before = cdp.get("Enabled") ? cdp.get("Enabled")->asInteger() : 0;
  MenuItem* item = menu_.itemWithTag(MenuTag::kContinuousProtection);
  item->checked = !item->checked;
  cdp.set("Enabled", Value(item->checked ? "1" : "0"));
  cdp.set("Username", Value(account));
  // A file that could not be read is not written (its other members are unknown).
  if (read) {
    if (Status s = writePlistFile(path, cdp, PlistFormat::Xml, 0600); !s) monitorTrace("Monitor: " + s.message());
  }
  if (services_.presenter) services_.presenter->closeCDPConfirmations();
  if ((item->checked ? 1 : 0) != (before != 0 ? 1 : 0)) updateVexloCDPTimerDetails();
  sendData(Value::makeDictionary(
               {{"type", Value("RemoteManage")},
                {"data", Value::makeDictionary({{"Profile", Value(loggedInProfile_)}, {"ChannelType", Value("Settings")}})}}),
           0);
  postNotification("LoadPreferences");
  statusChanged();
}

void TarselMonitorController::onCDPNoButton() {
  if (services_.presenter) services_.presenter->closeCDPConfirmations();
}

void TarselMonitorController::updateVexloCDPTimerDetails() {
  sendData(Value::makeDictionary({{"type", Value("CDPTimer")},
                                  {"data", Value::makeDictionary({{"profileName", Value(loggedInProfile_)},
                                                                  {"userName", Value(User::sharedUser().UserName())}})}}),
           0);
}

void TarselMonitorController::displayScheduleDetails() {
  const std::string account = getLastLoggedInUser();
  if (account.empty() || !isSinglePathComponent(account)) return;
  const std::string path = fillPlaceholders(pathForApplicationFile(39), {account});
  auto record = readDictionaryAt(path);
  if (!record) return;
  const Value* view = record->get("ViewScheduleDetails");
  if (!view || !view->isBool() || !view->boolean()) return;
  manageSchedules();
  record->set("ViewScheduleDetails", Value(false));
  if (Status s = writePlistFile(path, *record, PlistFormat::Xml, 0660); !s) monitorTrace("Monitor: " + s.message());
}

void TarselMonitorController::showErrorReport() {
  monitorTrace("Start of showErrorReport: In MonitorController");
  if (services_.presenter) services_.presenter->showErrorReport();
  monitorTrace("Exit of showErrorReport: In MonitorController");
}

void TarselMonitorController::viewSessionLog() {
  showLogs_ = true;
  if (services_.presenter) services_.presenter->showLogViewer();
  showLogs_ = false;
}

void TarselMonitorController::viewLog() {
  sessionLogs_.reload(pathForApplicationFile(6));
  if (services_.presenter) services_.presenter->showSessionLogList();
}

void TarselMonitorController::openSelectedSessionLogs(const std::vector<std::size_t>& rows) {
  constexpr std::size_t kShownBytes = 4u << 20;
  for (const std::string& path : sessionLogs_.pathsOfRows(rows)) {
    // Only a regular file of the folder, never through a link.
    if (!sessionLogs_.readHead(path, 0)) {
      monitorTrace("Session logs: " + path + " is not a regular file of the folder; not opened");
      continue;
    }
    if (Status s = desktop_->openWithDesktop(path); s) continue;
    // The desktop could not open it: the monitor's own text window shows its
    // head (a large log is cut, and says so).
    bool cut = false;
    auto text = sessionLogs_.readHead(path, kShownBytes, &cut);
    std::string shown = text.value_or("");
    if (cut) shown += "\n[Only the first 4 MB of this log are shown.]\n";
    if (services_.presenter) services_.presenter->showLogText(path.substr(path.rfind('/') + 1), shown);
  }
}

void TarselMonitorController::deleteSelectedSessionLogs(const std::vector<std::size_t>& rows) {
  sessionLogs_.deleteRows(rows);
  if (services_.presenter) services_.presenter->showSessionLogList();
}

}  // namespace tarsel::monitor
