// TarselMonitorController: the status menu, brought up to date when it opens,
// and its own actions; the message window.
#include <unistd.h>

#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/process/ShellTask.h"
#include "foundation/users/User.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/KeyedArchive.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/status/MonitorPeriphery.h"

namespace tarsel::monitor {

namespace {

// The jobs of an account in the current-jobs file: an array, or a dictionary
// whose "coreOperations" holds them.
const Value* jobsOf(const Value& all, const std::string& account) {
  // Null covers a root that is not a dictionary, an unlisted account and an entry of another
  // shape, so callers need one test. The result points into the archive passed in, which callers
  // keep alive while they walk the jobs.
  const Value* entry = all.isDictionary() ? all.get(account) : nullptr;
  if (!entry) return nullptr;
  if (entry->isDictionary()) entry = entry->get("coreOperations");
  // The null test is needed a second time here, because a dictionary entry without
  // "coreOperations" has just turned the pointer into null.
  return entry && entry->isArray() ? entry : nullptr;
}

// Callers get no result: an empty path is skipped and a failed write is only traced, so nothing
// after a call may rely on the file being there.
void writeText(const std::string& path, const std::string& text, mode_t mode) {
  if (path.empty()) return;
  if (Status s = writeFileAtomically(path, text, mode); !s) monitorTrace("Monitor: " + s.message());
}

MenuItem entry(int tag, std::string title, bool hidden = false) {
  MenuItem item;
  item.tag = tag;
  item.title = std::move(title);
  item.hidden = hidden;
  return item;
}

MenuItem separatorItem() {
  MenuItem item;
  item.separator = true;
  return item;
}

}  // namespace

// Builds the main menu and the login menu once as data. The other methods find items by tag and
// use the pointer without a null test, so a tag they look up must stay in this list. Some of those
// tags sit in the scheduler submenu, so the lookup has to reach into submenus too.
void TarselMonitorController::buildMenu() {
  const std::string fullName = MVLocalizedString("ApplicationFullName");
  MenuItem scheduler = entry(MenuTag::kScheduler, "Scheduled jobs");
  // The submenu must be complete before the main list is built, since the list takes a copy of
  // this item and later changes to the local one would not reach the menu.
  scheduler.submenu = {
      entry(MenuTag::kManageSchedules, "Manage scheduled jobs..."),
      entry(MenuTag::kPauseResumeSchedule, "Pause the scheduled job"),
      entry(MenuTag::kStopSchedule, "Stop the scheduled job"),
      entry(MenuTag::kEnableAllSchedules, "Disable all scheduled jobs"),
  };
  const MenuItem separator = separatorItem();
  menu_.items = {
      entry(MenuTag::kAccountName, "", true),
      entry(MenuTag::kStartApplication, fillPlaceholders("Start %@", {fullName})),
      entry(MenuTag::kShowProgress, "Show Progress"),
      entry(MenuTag::kBackupNow, "Backup Now"),
      scheduler,
      entry(MenuTag::kWebAccess, "Enable Web Access"),
      entry(MenuTag::kContinuousProtection, "Continuous Data Protection"),
      separator,
      entry(MenuTag::kStatusWindow, "Status..."),
      entry(MenuTag::kViewLogs, "View Logs..."),
      entry(MenuTag::kSessionLogs, "Session Logs..."),
      entry(MenuTag::kErrorReport, "Report a Problem..."),
      separator,
      entry(MenuTag::kAccessWeb, fillPlaceholders("Access %@ Web", {fullName})),
      entry(MenuTag::kUpgradeStorage, "Upgrade Storage"),
      entry(MenuTag::kMyAccount, "My Account"),
      entry(PeripheryTag::kReferFriend, "Refer a Friend"),
      separator,
      entry(MenuTag::kPreferences, "Preferences..."),
      entry(MenuTag::kHelp, fillPlaceholders("%@ Help", {fullName})),
      entry(PeripheryTag::kOnlineHelp, "Online Help"),
      entry(PeripheryTag::kCheckForUpdates, "Check for Updates..."),
      entry(MenuTag::kLogout, "Sign Out", true),
      separator,
      entry(MenuTag::kQuit, fillPlaceholders("Quit %@ Monitor", {fullName})),
  };
  // Until an account is known, the account items are hidden.
  menu_.itemWithTag(MenuTag::kWebAccess)->hidden = true;
  menu_.itemWithTag(MenuTag::kContinuousProtection)->hidden = true;
  // The check mark is also state: ContinuousDataProtectionSelected reads it to decide whether a
  // click means turning the feature on or off.
  menu_.itemWithTag(MenuTag::kContinuousProtection)->checkable = true;
  // Quit has the same tag in both menus, so menuAction serves both with one case. Retitling an
  // item through menu_ does not touch its twin here.
  loginMenu_.items = {
      entry(MenuTag::kLogin, fillPlaceholders("Log in to %@...", {fullName})),
      separator,
      entry(MenuTag::kQuit, fillPlaceholders("Quit %@ Monitor", {fullName})),
  };
}

// Runs the action for a tag from either menu or the submenu. The display is refreshed after the
// switch, even when the action returned early or the user declined.
void TarselMonitorController::menuAction(int tag) {
  switch (tag) {
    case MenuTag::kShowProgress: showProgress(); break;
    case MenuTag::kPauseResumeSchedule: pauseResume(tag); break;
    case MenuTag::kStopSchedule: stopSchedulerSubmenu(); break;
    case MenuTag::kEnableAllSchedules: removeAllSchedules(); break;
    case MenuTag::kManageSchedules: manageSchedules(); break;
    case MenuTag::kWebAccess: webManagement(); break;
    case MenuTag::kContinuousProtection: ContinuousDataProtectionSelected(); break;
    case MenuTag::kBackupNow: backupNow(); break;
    case MenuTag::kStatusWindow: showStatusWindow(); break;
    case MenuTag::kViewLogs: viewSessionLog(); break;
    case MenuTag::kSessionLogs: viewLog(); break;
    case MenuTag::kErrorReport: showErrorReport(); break;
    case MenuTag::kHelp: launchHelpForApp(); break;
    case MenuTag::kStartApplication:
    case MenuTag::kLogin: launchApplication(); break;
    case MenuTag::kLogout: onLogout(true); break;
    case MenuTag::kPreferences:
      if (services_.presenter) services_.presenter->showPreferences("");
      break;
    case MenuTag::kQuit:
      if (services_.presenter) services_.presenter->quit();
      break;
    default:
      // Tags without a case above, such as the friend and online help items, are offered to the
      // periphery; only when it declines as well is the tag traced.
      if (!periphery_->menuAction(tag)) monitorTrace("Monitor: menu item " + std::to_string(tag) + " has no action here");
      break;
  }
  statusChanged();
}

// ---------------------------------------------------------------------------
// Bringing the menu up to date

bool TarselMonitorController::mainApplicationRunning() const {
  // Without a process list the answer is "not running". The comparison is exact and uses
  // "ApplicationName", not the full name shown in the menus.
  if (!services_.processes) return false;
  const std::string name = MVLocalizedString("ApplicationName");
  for (const std::string& running : MVUtility::getBSDProcessList(*services_.processes))
    if (running == name) return true;
  return false;
}

bool TarselMonitorController::isAnyOperationRunningForUser(const std::string& account) const {
  if (account.empty()) return false;
  auto all = readPlistAt(MVLocalizedString("CurrentJobs"));
  if (!all) return false;
  const Value* jobs = jobsOf(*all, account);
  if (!jobs) return false;
  for (const Value& job : jobs->array()) {
    if (!job.isDictionary()) continue;
    // A job without a start type reads as -1 and is not counted. With start types 2 and then 1,
    // the first job is passed over and the second gives true.
    const std::int64_t start = job.integerFor("operationStartType", -1);
    if (start == 0 || start == 1 || start == 3) return true;
  }
  return false;
}

// Two independent claims can make this true. A "Schedule" account counts when the scheduler has
// details for it; if it matches none, the check goes on to "Interactive", which counts only for
// the last logged-in user.
bool TarselMonitorController::isBackupInProgress() {
  auto status = readPlistAt(pathForApplicationFile(8));
  if (!status || !status->isDictionary()) return false;
  const std::string scheduled = status->stringFor("Schedule");
  if (!scheduled.empty()) {
    for (const auto& item : scheduler_->TarselSchedulerDetailsForAllUsers())
      if (item.accountName() == scheduled) return true;
  }
  const std::string interactive = status->stringFor("Interactive");
  return !interactive.empty() && interactive == getLastLoggedInUser();
}

// Recomputes the items from files and processes on each opening. The order matters: the account
// items are applied first, later steps override some of them, and statusChanged comes last so that
// the display gets the finished state.
void TarselMonitorController::menuWillOpen() {
  periphery_->menuWillOpen();
  // 1: opening the menu ends the quota re-assertion; from now on the poll
  // shows the quota look directly.
  if (blinkingTimer_ != 0) {
    loop_.invalidateTimer(blinkingTimer_);
    blinkingTimer_ = 0;
    isMonitorClickedAfterQuotaExceed_ = true;
  }
  // 2: signed in or not.
  const bool signedIn = readPlistAt(pathForApplicationFile(4)).has_value();
  // Signed in means that this file can be read as a property list; onLogout removes the same file,
  // so the next opening takes the other branch. The progress item is not enabled here, because its
  // own rule follows below.
  if (signedIn) {
    menu_.itemWithTag(MenuTag::kScheduler)->enabled = true;
    menu_.itemWithTag(MenuTag::kContinuousProtection)->enabled = true;
  } else {
    for (int tag : {MenuTag::kScheduler, MenuTag::kContinuousProtection, MenuTag::kWebAccess, MenuTag::kShowProgress})
      menu_.itemWithTag(tag)->enabled = false;
    // With the name cleared, checkAndUpdateCDPState returns at once and a click on continuous
    // protection leads to the login message.
    mPreviouslyLoggedInUser_.clear();
  }
  // 3: account items, continuous protection by account kind.
  if (signedIn) applyAccountMenuItems();
  const bool mainRunning = mainApplicationRunning();
  // 4-5: the operation item.
  const std::string account =
      User::sharedUser().isVexloUser() ? mUserDetails_.stringFor("Username", accountName()) : accountName();
  MenuItem* operation = menu_.itemWithTag(MenuTag::kShowProgress);
  // While the main application runs, the item stays disabled, since the next line does not apply
  // then either.
  operation->enabled = signedIn && isAnyOperationRunningForUser(account) && !mainRunning;
  // A job known to this monitor overrides the line above, even when the jobs file lists nothing.
  // For example, no listed job gives false, a running job with its window closed gives true, and
  // once the window is visible the item is disabled again.
  if (progress_.job.running && !mainRunning) operation->enabled = !progress_.visible;
  // 7-9: the account items.
  std::string accountType;
  if (auto text = readWholeFile(fillPlaceholders(MVLocalizedString("AccountTypeFilePath"), {accountName()}), 4096);
      text && isSinglePathComponent(accountName()))
    accountType = *text;
  // This comes after applyAccountMenuItems, so both items end up hidden whatever that call did.
  menu_.itemWithTag(MenuTag::kAccountName)->hidden = true;
  menu_.itemWithTag(MenuTag::kLogout)->hidden = true;
  MenuItem* upgrade = menu_.itemWithTag(MenuTag::kUpgradeStorage);
  MenuItem* myAccount = menu_.itemWithTag(MenuTag::kMyAccount);
  // The two items are shown and hidden as a pair here, so testing one is enough. They are shown
  // again before the account type is looked at, so that a hide made for an earlier account does
  // not stick.
  if (upgrade->hidden) {
    upgrade->hidden = false;
    myAccount->hidden = false;
  }
  if (accountType == "true") {
    upgrade->hidden = true;
    myAccount->hidden = true;
  }
  menuNeedsUpdate();
  statusChanged();
}

void TarselMonitorController::menuNeedsUpdate() {
  auto status = readWholeFile(ownStateFile("SchedulerStatusInfoPath"), 4096);
  // Only the exact text "0" means all jobs are off. A missing file, "1" or "2" gives the "Disable"
  // title and leaves the manage item enabled.
  const bool allOff = status && *status == "0";
  // removeAllSchedules compares the title with these literals to choose its direction, so the
  // wording must stay the same in both methods and in buildMenu.
  menu_.itemWithTag(MenuTag::kEnableAllSchedules)->title =
      allOff ? "Enable all scheduled jobs" : "Disable all scheduled jobs";
  menu_.itemWithTag(MenuTag::kManageSchedules)->enabled = !allOff;
  menu_.itemWithTag(MenuTag::kAccessWeb)->title =
      fillPlaceholders("Access %@ Web", {MVLocalizedString("ApplicationFullName")});
  MenuItem* web = menu_.itemWithTag(MenuTag::kWebAccess);
  if (web->title == "Remote Manage") web->enabled = true;
}

// ---------------------------------------------------------------------------
// Actions

void TarselMonitorController::offerUpgradeForMobilePlan() {
  // A true answer stands for the first button, "Upgrade". Without a presenter nobody can be asked,
  // and nothing happens.
  if (services_.presenter &&
      services_.presenter->alert(MVLocalizedString("ApplicationFullName"),
                                 "Your current plan allows data backup only from mobiles. Upgrade your account to "
                                 "backup unlimited computers and devices.",
                                 "Upgrade", "Close"))
    periphery_->webActions().upgradeAccount();
}

void TarselMonitorController::displayWindowWithAlertMsg(const std::string& text) {
  if (services_.presenter) services_.presenter->showMessageWindow(MVLocalizedString("ApplicationFullName"), text);
}

// Does not switch the feature itself: it checks the plan, the support-use question and the login
// in turn, and then hands over to a confirmation whose first argument is the wanted state.
void TarselMonitorController::ContinuousDataProtectionSelected() {
  const std::string fullName = MVLocalizedString("ApplicationFullName");
  MenuItem* item = menu_.itemWithTag(MenuTag::kContinuousProtection);
  if (User::sharedUser().mAccountPlanType() == "MobileOnly") {
    offerUpgradeForMobilePlan();
    item->checked = false;
    statusChanged();
    return;
  }
  // Asked only on the way to turning the feature on; turning it off needs no such consent.
  if (!item->checked && isMagicFileExists()) {
    const bool ok = !services_.presenter ||
                    services_.presenter->alert(fullName,
                                               "THIS APPLICATION HAS BEEN CONFIGURED FOR INTERNAL SUPPORT USE.\nWould "
                                               "you like to enable CDP in this machine?",
                                               "OK", "Cancel");
    if (!ok) {
      item->checked = false;
      statusChanged();
      return;
    }
  }
  if (mPreviouslyLoggedInUser_.empty()) {
    displayWindowWithAlertMsg(
        MVLocalizedString(fillPlaceholders("Login to the %@ application and enable Continuous backup feature.", {fullName})));
    return;
  }
  if (!services_.presenter) return;
  if (item->checked) {
    services_.presenter->showCDPConfirmation(
        false, fullName,
        "On disabling this option, your files and folders will be backed up only at the next scheduled time.");
  } else {
    services_.presenter->showCDPConfirmation(
        true, fullName,
        "On enabling this option, any changes made to the files and folders will be backed up in real time.\n\n"
        "Note : The Continuous Data Protection feature is designed to backup files in frequent intervals. It is not "
        "a replacement for the schedule backup operation - which backs up all the files in your Backup set and takes "
        "place even if you have enabled Continuous Data Protection.\n\nContinuous Data Protection will be skipped if "
        "immediate or scheduled backup is running and resume once the ongoing backup job is complete.\n\nWould you "
        "like to enable Continuous Data Protection?");
  }
}

void TarselMonitorController::checkAndUpdateCDPState() {
  const std::string account = mPreviouslyLoggedInUser_;
  // The account name becomes part of two file paths below, so an empty name or one that is not a
  // single path component stops the update.
  if (account.empty() || !isSinglePathComponent(account)) return;
  MenuItem* item = menu_.itemWithTag(MenuTag::kContinuousProtection);
  // An unreadable file leaves the mark as it was, while a readable dictionary without "Enabled"
  // clears it. "Enabled" of 1 sets the mark and 0 clears it.
  if (auto cdp = readPlistAt(fillPlaceholders(pathForApplicationFile(47), {account})); cdp && cdp->isDictionary())
    item->checked = cdp->get("Enabled") && cdp->get("Enabled")->asInteger() != 0;
  // The lock controls whether the item can be clicked, not its mark, so a locked item can still
  // show that the feature is on.
  if (auto locks = readPlistAt(fillPlaceholders(MVLocalizedString("lockDetailsPath"), {account}));
      locks && locks->isDictionary())
    item->enabled = !locks->boolFor("chk_cdp");
}

void TarselMonitorController::launchApplication() {
  // The configured path is tried first, and its failure is not traced because the start by name
  // still follows.
  if (Status s = launcher_->launchProgram({MVLocalizedString("MainApplicationPath")}); s) return;
  // By name, as the desktop's search path finds it.
  if (Status s = launcher_->launchProgram({MVLocalizedString("ApplicationName")}); !s)
    monitorTrace("Monitor: the main application could not be started: " + s.message());
}

// Signs the user out. Only a call from the menu asks first, and "No" returns before any file or
// state is changed. A running job changes the wording of the question, not the steps that follow.
void TarselMonitorController::onLogout(bool fromMenuItem) {
  const std::string user = User::sharedUser().UserName();
  bool running = false;
  if (auto all = readPlistAt(MVLocalizedString("CurrentJobs"))) {
    if (const Value* jobs = jobsOf(*all, user)) {
      for (const Value& job : jobs->array()) {
        if (!job.isDictionary() || job.stringFor("profileName") != loggedInProfile_) continue;
        const std::int64_t start = job.integerFor("operationStartType", -1);
        // A missing start type reads as -1 and counts as running here, unlike in
        // isAnyOperationRunningForUser. One such job of the current profile settles the question.
        if (start != 1 && start != 2) {
          running = true;
          break;
        }
      }
    }
  }
  if (fromMenuItem && services_.presenter) {
    const std::string question =
        running ? "This action will stop the backup / restore operation which is currently in progress. Would you "
                  "like to proceed?"
                : fillPlaceholders("If you switch to another %@ account on this computer, you will lose all your "
                                   "scheduled backup jobs. \n\nAre you sure you want to switch your account?",
                                   {MVLocalizedString("ApplicationName")});
    if (!services_.presenter->alert(MVLocalizedString("ApplicationFullName"), question, "Yes", "No")) return;
  }
  std::error_code ec;
  // The error code form keeps a failed removal from throwing, so the remaining sign-out steps
  // still run.
  std::filesystem::remove(pathForApplicationFile(4), ec);
  writeUserFile(userPathFor("DisconnectFilePath", user), "1");
  // Set before statusChanged, so that the refresh already sees the login menu as the one to show.
  showsLoginMenu_ = true;
  statusChanged();
  launchApplication();
}

void TarselMonitorController::removeAllSchedules() {
  MenuItem* item = menu_.itemWithTag(MenuTag::kEnableAllSchedules);
  // The title serves as the current state. menuNeedsUpdate sets it from the status file when the
  // menu opens, so a click acts on what the user just read.
  if (item->title == "Disable all scheduled jobs") {
    item->title = "Enable all scheduled jobs";
    writeSchedulerStatus("0");
  } else {
    item->title = "Disable all scheduled jobs";
    writeSchedulerStatus("1");
  }
  statusChanged();
}

void TarselMonitorController::showProgress() {
  // A scheduled job whose progress reaches this monitor runs too, whatever
  // the application-status file says.
  if (!isBackupInProgress() && !isRestoreProgress_ && !progress_.job.running) {
    displayWindowWithAlertMsg("No backup operation is in progress");
    return;
  }
  monitorTrace("Start of showProgress: In MonitorController");
  // A failed write is only traced, so the progress display opens even without this file.
  writeText(pathForApplicationFile(38), "1", 0660);
  monitorTrace("Exit of showProgress: In MonitorController");
  showOngoingProgress();
}

void TarselMonitorController::manageSchedules() {
  monitorTrace("Start of manageSchedules: In MonitorController");
  if (services_.presenter) services_.presenter->showScheduleWindow();
  monitorTrace("Exit of manageSchedules: In MonitorController");
}

void TarselMonitorController::launchHelpForApp() {
  const std::string page = MVLocalizedString("MonitorHelpBookPath");
  if (::access(page.c_str(), R_OK) != 0) {
    monitorTrace("Unable to register the help book");
    return;
  }
  if (Status s = desktop_->openWithDesktop(page); !s) monitorTrace("Monitor: opening the help page failed: " + s.message());
}

void TarselMonitorController::trayIconClicked() {
  auto status = readWholeFile(ownStateFile("SchedulerStatusInfoPath"), 4096);
  // A click acts only on the exact status "2"; with "0", "1" or no readable file it does nothing
  // here.
  if (status && *status == "2") statusIconClicked();
}

// Returns the monitor to its running look: main menu, titles, pause state, icon and tool tip
// first, then the throttle files and messages, and the status "1" in place of the "2" that
// trayIconClicked requires.
void TarselMonitorController::statusIconClicked() {
  const std::string fullName = MVLocalizedString("ApplicationFullName");
  showsLoginMenu_ = false;
  menu_.itemWithTag(MenuTag::kStartApplication)->title = fillPlaceholders("Start %@", {fullName});
  menu_.itemWithTag(MenuTag::kQuit)->title = fillPlaceholders("Quit %@ Monitor", {fullName});
  menu_.itemWithTag(MenuTag::kPauseResumeSchedule)->title = "Pause the scheduled job";
  setPauseState(false);
  setStatusMenuIconForState(0);
  setStatusMenuToolTipWithMessage(std::string("Scheduled Backup is in progress."), std::nullopt);
  const std::string account = getLastLoggedInUser();
  // The name is placed into the throttle path, so an empty or compound name skips both files while
  // the rest of the resume still runs.
  if (!account.empty() && isSinglePathComponent(account)) {
    const std::string throttle = fillPlaceholders(
        MVLocalizedString(isVexloUser(account) ? "BandwidthThrottleFilePathForVexlo" : "BandwidthThrottleFilePath"),
        {account});
    writeText(throttle, "100", 0644);
    // The second file lies beside the first: the path is cut at its last slash, so "/a/b/x.txt"
    // gives "/a/b/TSThrottleB.txt".
    writeText(throttle.substr(0, throttle.rfind('/')) + "/TSThrottleB.txt", "100", 0644);
  }
  sendData(Value::makeDictionary({{"type", Value("SetResumeState")}, {"data", Value("")}}), 8);
  writeSchedulerStatus("1");
  sendData(Value::makeDictionary({{"type", Value("OpenDesktopNotification")}, {"data", Value("")}}), 0);
  statusChanged();
}

}  // namespace tarsel::monitor
