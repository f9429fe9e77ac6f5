// TarselMonitorController: the web-management ("Remote Manage") switch: the
// per-account on/off record, the marker files the daemon reads, the status
// menu's item 310, and the message that tells the daemon.
#include <unistd.h>

#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/users/User.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/controller/TarselMonitorController.h"

namespace tarsel::monitor {

namespace {

// The error_code overload keeps remove() from throwing, so a marker that is already gone or cannot
// be deleted does not interrupt the caller.
void removeQuietly(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

bool exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

}  // namespace

// An account counts as Vexlo when its details file exists; the contents are not read. The name
// goes into a path, so one that is not a single path component is refused first. The callers use
// the answer to choose between the two looks of the menu item.
bool TarselMonitorController::isVexloUser(const std::string& account) const {
  if (account.empty() || !isSinglePathComponent(account)) return false;
  return exists(fillPlaceholders(MVLocalizedString("VexloUserDetails"), {account}));
}

// While this file exists, webManagement asks before switching on, and checkWebmanagementState does
// not put on the "on" look by itself.
bool TarselMonitorController::isMagicFileExists() const { return exists(MVLocalizedString("MagicFile")); }

// Reads the login record afresh on each call, so it can differ from mPreviouslyLoggedInUser_,
// which most of the switch's methods work with. An empty result means there is no login record or
// no name in it.
std::string TarselMonitorController::getLastLoggedInUser() const {
  auto details = readDictionaryAt(pathForApplicationFile(4));
  return details ? details->stringFor("TarselUsername") : "";
}

std::string TarselMonitorController::webManagementRecordPath(const std::string& account) const {
  // Every account's record lives in the user's own folder. (Older accounts
  // once cut the key's "~" and so wrote a machine-wide file under the root,
  // which every user of the machine shared and could overwrite.)
  (void)account;
  return userPath("WebmanagementFilePath");
}

// One file holds the states of several accounts, keyed by account name, so it is read, changed in
// one entry and written back whole. Writing a new dictionary instead would lose the other
// accounts' choices.
void TarselMonitorController::writeWebManagementState(bool on, const std::string& account) {
  if (account.empty()) return;
  const std::string path = webManagementRecordPath(account);
  Value record = readDictionaryAt(path).value_or(Value::makeDictionary());
  record.set(account, Value(on ? "1" : "0"));
  std::error_code ec;
  // The error is ignored here because a folder that could not be made shows up as a failed write
  // on the next line, which is traced.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (Status s = writePlistFile(path, record, PlistFormat::Xml, 0644); !s) monitorTrace("Monitor: " + s.message());
}

void TarselMonitorController::enableWebManagementForFirstTimeLoginforUser(const std::string& account) {
  if (account.empty()) return;
  const std::string path = webManagementRecordPath(account);
  Value record = readDictionaryAt(path).value_or(Value::makeDictionary());
  // Only an account without an entry is switched on. A "0" from an earlier choice stays, so
  // logging in again does not turn the feature back on.
  if (!record.contains(account)) record.set(account, Value("1"));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (Status s = writePlistFile(path, record, PlistFormat::Xml, 0644); !s) monitorTrace("Monitor: " + s.message());
}

// The two kinds of account show "off" differently: a storage account by the title, the other by
// the check mark. Each has its own marker file. webManagement later reads title and check mark to
// tell which way a click goes, so they must change together with the state.
void TarselMonitorController::switchOffLook(bool storageService) {
  MenuItem* item = menu_.itemWithTag(MenuTag::kWebAccess);
  if (storageService) {
    item->title = "Enable Web Access";
    removeQuietly(userPath("KeepAlive"));
  } else {
    item->checked = false;
    removeQuietly(userPath("RsyncKeepAlive"));
  }
}

// writeOlderMarker matters only for accounts that are not storage accounts; the storage branch
// writes its marker regardless.
void TarselMonitorController::switchOnLook(bool storageService, bool writeOlderMarker) {
  MenuItem* item = menu_.itemWithTag(MenuTag::kWebAccess);
  auto mark = [this](const char* key) {
    if (Status s = writeFileAtomically(userPath(key), "", 0644); !s) monitorTrace("Monitor: " + s.message());
  };
  if (storageService) {
    // A storage account shows "on" by its title alone, so the check mark is cleared.
    item->checked = false;
    item->title = "Disable Web Access";
    mark("KeepAlive");
  } else {
    item->checked = true;
    if (writeOlderMarker) mark("RsyncKeepAlive");
  }
}

// Prepares the menu item for the account in the login record and returns that account, or an empty
// string when nobody has logged in.
std::string TarselMonitorController::setWebManagementState() {
  MenuItem* item = menu_.itemWithTag(MenuTag::kWebAccess);
  const std::string account = getLastLoggedInUser();
  if (!account.empty()) {
    if (User::sharedUser().mAccountPlanType() == "MobileOnly") {
      item->title = "Enable Web Access";
      removeQuietly(userPath("KeepAlive"));
    } else {
      // A Vexlo account keeps its title, since there the title carries the on/off state; resetting
      // it would make webManagement misread the next click.
      if (!isVexloUser(mPreviouslyLoggedInUser_)) item->title = "Remote Manage";
      item->enabled = true;
    }
    enableWebManagementForFirstTimeLoginforUser(account);
    return account;
  }
  // With no account the item cannot be used and both markers go, whichever kind of account wrote
  // them.
  item->enabled = false;
  removeQuietly(userPath("KeepAlive"));
  removeQuietly(userPath("RsyncKeepAlive"));
  return "";
}

// Decides whether the feature may be on. launch is the caller's proposed answer, which the state
// in the temporary record can turn to false; in that case the account's record is switched off
// too.
bool TarselMonitorController::webManagementQuit(bool quit, bool launch) {
  (void)quit;
  const std::string account = mPreviouslyLoggedInUser_;
  if (auto temp = readDictionaryAt(userPath("WebmanagementFilePathTemp"))) {
    const Value* mine = temp->get(account);
    // A missing entry, or one that is not a dictionary, gives an empty state, which matches none
    // of the cases below and leaves launch as it came.
    const std::string state = mine && mine->isDictionary() ? mine->stringFor("User_State") : "";
    if (state == "3" || state == "4") {
      writeWebManagementState(false, account);
      launch = false;
    } else if (state == "2") {
      auto record = readDictionaryAt(webManagementRecordPath(account));
      // The alert appears only while the record still says "1". As the record is set to "0" first,
      // a later call with the same state "2" stays quiet unless the feature was switched on again.
      if (record && record->stringFor(account) == "1") {
        writeWebManagementState(false, account);
        displayWindowWithAlertMsg(fillPlaceholders("Authentication failed. Login to %@ with your updated credentials.",
                                                   {MVLocalizedString("ApplicationFullName")}));
        launch = false;
      }
    }
  }
  // For a Vexlo account the answer is true whatever launch has become; the record changes above
  // still stand.
  if (isVexloUser(account)) return true;
  return launch;
}

// Brings the menu item and marker files into line with the account's record, without writing a "1"
// or sending the daemon a message.
void TarselMonitorController::checkWebmanagementState() {
  const std::string account = mPreviouslyLoggedInUser_;
  const bool storage = isVexloUser(account);
  MenuItem* item = menu_.itemWithTag(MenuTag::kWebAccess);
  auto record = readDictionaryAt(webManagementRecordPath(account));
  if (User::sharedUser().mAccountPlanType() == "MobileOnly") {
    item->checked = false;
    switchOffLook(storage);
  }
  const Value* state = record ? record->get(account) : nullptr;
  if (!state) {
    // The answer is not used, as an account without an entry is shown as off either way; the call
    // is made for what it does to the record and for its alert.
    webManagementQuit(true, false);
    item->checked = false;
    switchOffLook(storage);
  } else if (state->asString() == "1") {
    if (webManagementQuit(false, true)) {
      if (!isMagicFileExists()) {
        const bool disconnected = exists(userPathFor("UserDisconnectedInfoPath", account));
        // A disconnected account still gets the check mark, but its RsyncKeepAlive marker is not
        // written.
        switchOnLook(storage, !disconnected);
      }
    } else {
      switchOffLook(storage);
    }
  } else if (state->asString() == "0") {
    switchOffLook(storage);
  }
  // The continuous-protection check mark follows its file.
  bool cdpOn = false;
  if (!account.empty() && isSinglePathComponent(account)) {
    // The check mark needs a file that names this same account and has Enabled at "1"; anything
    // else clears it.
    if (auto cdp = readDictionaryAt(fillPlaceholders(pathForApplicationFile(47), {account})))
      cdpOn = cdp->stringFor("Username") == account && cdp->get("Enabled") && cdp->get("Enabled")->asString() == "1";
  }
  menu_.itemWithTag(MenuTag::kContinuousProtection)->checked = cdpOn;
}

void TarselMonitorController::webManagement() {
  const std::string fullName = MVLocalizedString("ApplicationFullName");
  const std::string account = mPreviouslyLoggedInUser_;
  if (account.empty()) {
    displayWindowWithAlertMsg(MVLocalizedString(
        fillPlaceholders("Login to the %@ application and enable the Remote Manage feature.", {fullName})));
    return;
  }
  const bool storage = isVexloUser(account);
  MenuItem* item = menu_.itemWithTag(MenuTag::kWebAccess);
  if (User::sharedUser().mAccountPlanType() == "MobileOnly") {
    offerUpgradeForMobilePlan();
    item->checked = false;
    switchOffLook(storage);
    statusChanged();
    return;
  }
  // The direction comes from what the menu shows. An unchecked "Remote Manage" or "Enable Web
  // Access" means switch on; a checked "Remote Manage" or "Disable Web Access" means switch off.
  const bool switchingOn = (item->title == "Enable Web Access" || item->title == "Remote Manage") && !item->checked;
  if (switchingOn) {
    if (webManagementQuit(false, true)) {
      if (isMagicFileExists()) {
        // The alert returns true for its first button, here "OK". Without a presenter nobody can
        // be asked, and the switch goes ahead.
        const bool ok = !services_.presenter ||
                        services_.presenter->alert(fullName,
                                                   "THIS APPLICATION HAS BEEN CONFIGURED FOR INTERNAL SUPPORT USE.\nWould "
                                                   "you like to enable Remote Manage in this machine?",
                                                   "OK", "Cancel");
        // A refusal is stored and sent like a switch-off, so menu, record and daemon agree.
        if (!ok) {
          item->checked = false;
          switchOffLook(storage);
          writeWebManagementState(false, account);
          SendEnableDisableMessageForRemoteManage(false);
          statusChanged();
          return;
        }
      }
      switchOnLook(storage, true);
      writeWebManagementState(true, account);
      SendEnableDisableMessageForRemoteManage(true);
    } else {
      item->checked = false;
      switchOffLook(storage);
      // The record is not written here: webManagementQuit has already set it to "0" on the paths
      // that give false.
      SendEnableDisableMessageForRemoteManage(false);
    }
    statusChanged();
    return;
  }
  // Switching off: "No" is the default answer.
  const bool keep = !services_.presenter ||
                    services_.presenter->alert(fullName,
                                               "Remote Manage helps you manage your backup set, schedule backups and "
                                               "view backup logs via a web browser. Do you want to disable this feature?",
                                               "No", "Yes");
  // "No" is the first button, so true means keep. Without a presenter the feature also stays on,
  // since nobody confirmed.
  if (keep) return;
  webManagementQuit(true, false);
  item->checked = false;
  switchOffLook(storage);
  writeWebManagementState(false, account);
  SendEnableDisableMessageForRemoteManage(false);
  statusChanged();
}

// Unlike the record, which holds "1" or "0" as text, the message carries the state as a boolean.
void TarselMonitorController::SendEnableDisableMessageForRemoteManage(bool state) {
  // The monitor speaks for its own user's profile (the daemon accepts a
  // profile only from that profile's user).
  sendData(Value::makeDictionary({{"type", Value("RemoteManage")},
                                  {"data", Value::makeDictionary({{"Profile", Value(loggedInProfile_)},
                                                                  {"UserName", Value(mPreviouslyLoggedInUser_)},
                                                                  {"ChannelType", Value("EnableDisable")},
                                                                  {"remoteStatus", Value(state)}})}}),
           0);
}

}  // namespace tarsel::monitor
