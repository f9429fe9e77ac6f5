/*
 * Thin adapters that let the monitor's parts reach the controller, the periphery and the process
 * spawner through small interfaces. Most calls go straight to the controller held in c_ or the
 * periphery held in p_, so the state lives there and not here. The few that decide something cover
 * a missing presenter, the stored update preference and the command line for opening a target.
 */
#include "monitor/core/controller/ControllerServices.h"

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/process/ShellTask.h"
#include "foundation/utils/MVUtility.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/WebRequestForms.h"

namespace tarsel::monitor {

bool ControllerDaemonRequests::sendToDaemon(const Value& message) { return c_.sendData(message, 0); }

bool ControllerAccount::isBusinessUser() { return c_.isBusinessUser(); }
bool ControllerAccount::isPersonalUser() { return c_.isPersonalUser(); }
bool ControllerAccount::isStorageServiceAccount() { return c_.isVexloUser(c_.accountName()); }
bool ControllerAccount::shouldShowWebFiles() { return c_.shouldShowWebFiles(); }

std::string ControllerDesktopSession::consoleUserName() { return c_.loggedInProfile(); }
bool ControllerDesktopSession::is24HourClock() { return MVUtility::is24HourTimeFormatEnabled(); }

// Sends action 3, the stop request, directly. The question to the user and the state files written
// by stopSchedulerSubmenu are not part of this path. A userName in details chooses the job;
// without one the current schedule user is filled in.
void ControllerScheduledJob::stopScheduledOperation(const Value& details) {
  c_.sendDataToDaemonForCoreOperationWithDetails(details, 3);
}
void ControllerScheduledJob::resetProgressWindow() { c_.resetProgressAfterScheduledStop(); }

void ControllerStatusSurface::setIconState(int state) { c_.setStatusMenuIconForState(state); }
void ControllerStatusSurface::showPopover(const std::string& text) {
  // Without a presenter the text is dropped.
  if (c_.presenter()) c_.presenter()->showPopover(text);
}
void ControllerStatusSurface::showMessage(const std::string& text) { c_.displayWindowWithAlertMsg(text); }

Status PeripheryBrowser::openWithDesktop(const std::string& url) { return p_.openURL(url); }

void PeripheryMainLoop::postToMainLoop(std::function<void()> work) { p_.postWhileAlive(std::move(work)); }

Value ControllerNotices::noticeDetails(const std::string& account) {
  return c_.constructDetailsforDesktopNotificationWindowForUser(account);
}
void ControllerNotices::displayNotice(const Value& details) { c_.display().displayDesktopNotificationWithData(details); }
void ControllerNotices::resetUpgradeButton() { c_.display().ResetUpgradeButtonChangesForNonBusinessUser(); }
Value ControllerNotices::storedQuota(const std::string& account) { return c_.getQuotaDetailsForUser(account); }
void ControllerNotices::quotaSucceeded(const Value& result) { c_.display().VexloQuotaCalculationDidFinishSuccessfully(result); }
// The error text is not passed on; the display learns only that the calculation failed.
void ControllerNotices::quotaFailed(const std::optional<std::string>&) {
  c_.display().VexloQuotaCalculationDidFailWithError();
}

void PeripheryUpdateQuestion::askToDownload(const std::string& title, const std::string& text) {
  p_.presenter().showUpdateQuestion(title, text);
}
void PeripheryUpdateQuestion::closeQuestion() { p_.presenter().closeUpdateQuestion(); }
// Reads the signed-in account's entry in the defaults file. A missing file, account entry or flag
// answers false, so automatic updates count as enabled until "AutoUpdate" is stored as false.
bool PeripheryUpdateQuestion::autoUpdateDisabled() {
  auto defaults = readDictionaryAt(userKeyPath(c_.home(), "AppDefaultSettings"));
  const Value* mine = defaults ? defaults->get(c_.accountName()) : nullptr;
  const Value* flag = mine && mine->isDictionary() ? mine->get("AutoUpdate") : nullptr;
  // The true passed to asBool is the fallback, so a value that can't be read as a boolean also
  // leaves updates enabled.
  return flag && !flag->asBool(true);
}

bool ControllerYesNo::askYesNo(const std::string& message) {
  // With no presenter the answer is yes, so callers must be content to go ahead unasked.
  return c_.presenter() ? c_.presenter()->alert(MVLocalizedString("ApplicationFullName"), message, "Yes", "No") : true;
}

void ControllerSyncMessages::syncMessageReceived(const Value& list) { c_.didReceiveIPCMessage(list); }

void ControllerLinkEvents::linkConnected() { c_.socketDidConnect(); }
void ControllerLinkEvents::linkMessage(const Value& body) { c_.socketDidReadMessage(body); }
void ControllerLinkEvents::linkDisconnected() { c_.socketDidDisconnect(); }

void ControllerLogWindows::manageSchedules() { c_.manageSchedules(); }
void ControllerLogWindows::presentFullDiskAccessWindow() { c_.periphery().presentFullDiskAccessWindow(); }

Status XdgDesktopOpener::openWithDesktop(const std::string& target) {
  // The target travels as its own argument, separate from the program name.
  return ShellTask::executeShellCommandAsynchronously({"xdg-open", target}, spawner_);
}

Status SpawnedProgramLauncher::launchProgram(const std::vector<std::string>& argv) {
  return ShellTask::executeShellCommandAsynchronously(argv, spawner_);
}

}  // namespace tarsel::monitor
