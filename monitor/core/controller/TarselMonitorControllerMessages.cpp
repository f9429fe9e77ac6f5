// TarselMonitorController: handling of the daemon's and the file-sync
// program's messages (the dispatcher and its numbered actions).
#include "monitor/core/link/MonitorMessages.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/status/MonitorPeriphery.h"

#include <sys/stat.h>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/protocol/InProgressLogFrame.h"
#include "foundation/protocol/MessageTypes.h"
#include "foundation/values/ClampedInteger.h"
#include "foundation/values/Plist.h"

namespace tarsel::monitor {

namespace {

std::int64_t leadingNumber(const Value& v) {
  if (v.isInteger()) return v.integer();
  if (v.isReal()) return clampedInteger<std::int64_t>(v.real());
  if (!v.isString()) return 0;
  const std::string& s = v.string();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::int64_t n = 0;
  bool any = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n < (INT64_MAX / 10 - 10)) {
    n = n * 10 + (s[i++] - '0');
    any = true;
  }
  return any ? (negative ? -n : n) : 0;
}

}  // namespace

std::string TarselMonitorController::GetMessageforID(const std::string& input) const {
  std::string syncFolder;
  auto bytes = readWholeFile(userPath("SyncFolderReferenceInfoPath"), 1u << 20);
  if (bytes) {
    if (auto refs = parsePlist(*bytes); refs && refs->isDictionary())
      syncFolder = refs->stringFor(lowerCased(accountName()));
  }
  return monitor::GetMessageforID(input, readMonitorMessages(), syncFolder);
}

void TarselMonitorController::didReceiveIPCMessage(const Value& list) {
  if (!list.isArray() || list.size() == 0) return;
  const std::string text = GetMessageforID(list.at(0).asString());
  if (text == "Progress") {
    // The older progress message, in the order its display takes: "data",
    // "State", "operation", "UserName" and, when sent, "newOperation".
    Value details = Value::makeArray();
    for (std::size_t i : {1, 2, 4, 3, 5})
      if (i < list.size()) details.push(list.at(i));
    showscheduleprogress(details);
    return;
  }
  if (list.size() >= 2 && list.at(1).isDictionary()) {
    runDaemonMessage(text, list.at(1));
    return;
  }
  const std::int64_t number = list.size() >= 2 ? leadingNumber(list.at(1)) : 0;
  // Named daemon messages whose payload is not a dictionary ("SetPermisson"
  // with its empty text, a command text of "OpenWindowToViewFile") are acted
  // on by name where that is safe; a command text itself is never run.
  if (number == 0 && list.size() >= 2 && list.at(1).isString()) {
    if (text == "SetPermisson") postNotification("gotPermissionInfo");
    if (text == "OpenWindowforUpgrade" || text == "OpenWindowToViewFile")
      monitorTrace("Monitor: " + text + " with a command text ignored");
    return;
  }
  if (number >= 500)
    runSyncNumber(number, text);
  else if (number != 0)
    monitorTrace("Monitor: message number " + std::to_string(number) + " without a payload ignored");
}

// One handler per message type the monitor acts on, by the protocol's names.
TarselMonitorController::MessageHandler TarselMonitorController::handlerFor(std::string_view type) {
  using C = TarselMonitorController;
  struct Entry {
    std::string_view type;
    MessageHandler handle;
  };
  static const Entry kHandlers[] = {
      {"ShowDesktopNotification", &C::onShowDesktopNotification},
      {"SetToolTip", &C::onSetToolTip},
      {"ScheduledBackupStatus", &C::onScheduledBackupStatus},
      {"OpenWindowforUpgrade", &C::openFromDaemon},
      {"OpenWindowToViewFile", &C::openFromDaemon},
      {"SetPauseState", &C::onSetPauseState},
      {"SetResumeState", &C::onSetResumeState},
      {"SetPermisson", &C::onSetPermisson},
      {message_types::kInProgressLog, &C::onInProgressLog},
      {"ResetProfileUser", &C::onResetProfileUser},
      {"RemoteManage", &C::onRemoteManage},
      {"logoutOnMachineDelete", &C::onLogoutOnMachineDelete},
      {"UpdateLoginItem", &C::onUpdateLoginItem},
      {"FDAMessage", &C::onFullDiskAccessMessage},
  };
  for (const auto& e : kHandlers)
    if (e.type == type) return e.handle;
  return nullptr;
}

void TarselMonitorController::runDaemonMessage(std::string_view type, const Value& payload) {
  // Only the monitor's part of the protocol's table is acted on.
  if (message_types::monitorNumber(type) == 0) return;
  if (MessageHandler handle = handlerFor(type)) (this->*handle)(payload);
}

void TarselMonitorController::onShowDesktopNotification(const Value& payload) {
  mSessionLogScheduledBackup_ = payload.get("SessionLogPath") ? payload.get("SessionLogPath")->asString() : "";
  Value copy = payload;
  if (payload.stringFor("ErrorMessage").find("Device deleted from account") != std::string::npos) {
    progress_.job.running = false;
    tarselDaemonTooltip_.clear();
    setStatusMenuToolTip(tarselDaemonTooltip_);
  }
  if (mIsSyncEnabled_ && syncDaemonTooltip_ && copy.isDictionary()) copy.set("SyncStatus", Value(*syncDaemonTooltip_));
  display_->displayDesktopNotfn(false, mIsBusinessUser_, copy);
}

void TarselMonitorController::onSetToolTip(const Value& payload) {
  tarselDaemonTooltip_ = payload.stringFor("message");
  setStatusMenuToolTip(tarselDaemonTooltip_);
}

void TarselMonitorController::onScheduledBackupStatus(const Value& payload) {
  const std::string message = payload.stringFor("message");
  if (message == "Start") isOperationInProgress_ = true;
  if (message == "Terminate") isOperationInProgress_ = false;
}

void TarselMonitorController::onSetPauseState(const Value&) {
  if (!progress_.job.paused) SCpauseresume(1);
}

void TarselMonitorController::onSetResumeState(const Value&) {
  if (progress_.job.paused) SCpauseresume(0);
}

void TarselMonitorController::onSetPermisson(const Value&) { postNotification("gotPermissionInfo"); }

void TarselMonitorController::onInProgressLog(const Value& payload) {
  auto row = InProgressLogFrame::fromValue(payload);
  if (!row.isOk()) {
    monitorTrace("Monitor: in-progress row refused: " + row.status().message());
    return;
  }
  const Value data = row.value().toValue();
  logRows_.receivelogNotification(data);
  logMessage(std::string(message_types::kInProgressLog), data);
}

void TarselMonitorController::onResetProfileUser(const Value& payload) { profileUser_ = payload; }

void TarselMonitorController::onRemoteManage(const Value& payload) {
  const std::string channel = payload.stringFor("ChannelType");
  if (channel == "StartStop" && !mPreviouslyLoggedInUser_.empty()) {
    // The dashboard switched remote management for this computer: the web
    // access item, its marker in the home and the record follow.
    const Value* disable = payload.get("disable");
    const bool off = disable && disable->asBool(false);
    (void)webManagementQuit(true, false);
    if (off) switchOffLook(true);
    else switchOnLook(true, false);
    writeWebManagementState(!off, mPreviouslyLoggedInUser_);
  }
  periphery_->remoteManage(channel);
  logMessage(channel, payload);
}

void TarselMonitorController::onLogoutOnMachineDelete(const Value&) {
  // The machine was removed from the account: file sync goes off without
  // a question.
  periphery_->sync().disableSync(false);
}

void TarselMonitorController::onUpdateLoginItem(const Value&) { periphery_->manageLaunchOnStartup(); }

void TarselMonitorController::onFullDiskAccessMessage(const Value& payload) {
  periphery_->checkDaemonFullDiskAccess(payload);
}

void TarselMonitorController::openFromDaemon(const Value& payload) {
  // Only a file that exists or an https address, opened by the desktop with an
  // argument vector: the daemon's text is never run as a command.
  if (const Value* path = payload.get("path"); path && path->isString()) {
    struct stat st {};
    if (!path->string().empty() && path->string()[0] == '/' && ::stat(path->string().c_str(), &st) == 0) {
      if (Status s = desktop_->openWithDesktop(path->string()); !s) monitorTrace("Monitor: opening a file failed: " + s.message());
    } else {
      monitorTrace("Monitor: open request for a file that does not exist ignored");
    }
    return;
  }
  if (const Value* url = payload.get("url"); url && url->isString()) {
    const std::string& u = url->string();
    const bool plain = u.find_first_of(" \t\r\n\"'`") == std::string::npos;
    if (u.rfind("https://", 0) == 0 && u.size() > 8 && plain) {
      if (Status s = desktop_->openWithDesktop(u); !s) monitorTrace("Monitor: opening an address failed: " + s.message());
    } else {
      monitorTrace("Monitor: open request for an address that is not https ignored");
    }
    return;
  }
  monitorTrace("Monitor: open request without a file or address ignored");
}

void TarselMonitorController::runSyncNumber(std::int64_t number, const std::string& text) {
  periphery_->syncMessage(number, text);
  switch (number) {
    // The sync status goes through the tool tip's setter, which records it
    // (the status file, the status window's "SyncStatus", the sync icon).
    case 500: setStatusMenuToolTipWithMessage(tarselDaemonTooltip_, text); break;
    case 501: {
      const std::string path = pathForApplicationFile(46);
      monitorTrace("Notify path:" + path);
      auto bytes = readWholeFile(path, 1u << 20);
      if (bytes) {
        auto state = parsePlist(*bytes);
        if (state && state->isDictionary() && state->get("Notify") && state->get("Notify")->asString() == "0") {
          monitorTrace("Notify value == 0");
          break;
        }
      }
      monitorTrace("Notify value == 1");
      monitorTrace("Notification message received");
      {
        const auto cut = text.find("::");
        if (cut != std::string::npos) syncNotice_->setClickableUrl(text.substr(cut + 2));
        syncNotice_->displayMessage(text.substr(0, cut));
      }
      break;
    }
    case 504:
    case 505:
      // The file-sync quota is free again (504) or full (505).
      isSyncQuotaFull_ = number == 505;
      setStatusMenuToolTipWithMessage(tarselDaemonTooltip_, std::nullopt);
      break;
    case 508:
      monitorTrace("ReCalQuotaForSync message received");
      postNotification("RecalQuotaForSyncDone");
      break;
    case 511: postNotification("EnableModifyButtonToChooseThePath"); break;
    case 512: postNotification("syncFolderDeleted"); break;
    case 514: postNotification("updateSelectiveSyncUI"); break;
    case 516: monitorTrace("Re-initialization completed"); break;
    default: break;
  }
}

void TarselMonitorController::showscheduleprogress(const Value& details) {
  // The progress window follows "operationProgress" alone; the older message
  // is only traced.
  monitorTrace("Monitor: older progress message ignored (" + std::to_string(details.size()) + " values)");
}

}  // namespace tarsel::monitor
