/*
 * Runs the monitor's main object: it wires up the parts, brings the status menu into its start
 * state, signs the account in and out, and turns notifications and marker files into actions. The
 * constructor builds the parts; awakeFromNib does the start-up work and must follow it.
 * enablePreferences loads the account details into mUserDetails_, from which the menu, the shared
 * User object and the file paths take values, and replaces the daemon link. Notifications arrive
 * on another thread and are posted to the main loop, where the controller's state is touched.
 * Windows go through an optional presenter, which is tested before use.
 */
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/controller/ControllerServices.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/core/logs/LogViewController.h"
#include "monitor/core/logs/ViewerDefaults.h"
#include "monitor/core/report/ErrorReport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/ShellTask.h"
#include "foundation/users/User.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireLoop.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel::monitor {

namespace fs = std::filesystem;

namespace {

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// The parts are built in the body, in order of need: the account lookup gives home_ and
// loggedInProfile_, which the scheduler's services take over, and partServices_ must exist before
// the scheduler is given pointers into it.
TarselMonitorController::TarselMonitorController(Services services)
    : services_(std::move(services)),
      clock_(requireClock(services_.clock, "TarselMonitorController")),
      loop_(requireLoop(services_.loop, "TarselMonitorController")),
      spawner_(requireService(services_.spawner, "TarselMonitorController", "a spawner")),
      schedule_(""),
      syncMenuAnimator_(loop_, [this](const std::string& frame) {
        statusImage_ = frame;
        statusChanged();
      }),
      syncBWMenuAnimator_(loop_, [this](const std::string& frame) {
        statusImage_ = frame;
        statusChanged();
      }) {
  if (services_.accounts) {
    // With no entry for the uid, home_ and loggedInProfile_ stay empty. Start-up goes on, and
    // later steps such as actOnLaunchReason return early on an empty home_.
    if (auto entry = services_.accounts->byUid(services_.uid)) {
      loggedInProfile_ = entry->name;
      home_ = entry->home;
    }
  }
  if (loggedInProfile_.empty()) monitorTrace("Monitor: no account entry for uid " + std::to_string(services_.uid));
  schedule_.setPath(pathForApplicationFile(37));
  // desktop_ and launcher_ are plain pointers, either to the caller's object or to one owned here,
  // so later code need not care which. ownDesktop_ stays null when the caller supplies its own,
  // which must then outlive its use by the controller.
  if (!services_.desktop) ownDesktop_ = std::make_unique<XdgDesktopOpener>(spawner_);
  desktop_ = services_.desktop ? services_.desktop : ownDesktop_.get();
  if (!services_.launcher) ownLauncher_ = std::make_unique<SpawnedProgramLauncher>(spawner_);
  launcher_ = services_.launcher ? services_.launcher : ownLauncher_.get();
  // Holds the small adapters over this controller. The scheduler, and later the daemon link, are
  // given pointers into it, so it must outlive both.
  partServices_ = std::make_unique<ControllerServices>(*this, loop_);
  TarselSchedulerController::Services scheduling;
  scheduling.clock = &clock_;
  scheduling.loop = &loop_;
  scheduling.notifications = services_.notifications;
  scheduling.daemon = &partServices_->daemon;
  scheduling.home = home_;
  scheduling.profile = loggedInProfile_;
  scheduling.session = &partServices_->session;
  scheduling.account = &partServices_->account;
  scheduling.scheduledJob = &partServices_->scheduledJob;
  scheduler_ = std::make_unique<TarselSchedulerController>(std::move(scheduling));
  buildMenu();
  periphery_ = std::make_unique<MonitorPeriphery>(*this, loop_, clock_);
  periphery_->setPresenter(services_.periphery);
  display_ = std::make_unique<DisplayController>(*this, loop_);
  syncNotice_ = std::make_unique<SyncNotice>(*this, loop_);
}

void TarselMonitorController::resetProgressAfterScheduledStop() {
  reSetSchedulerProgressWindow();
  resumeToPause();
  progressChanged();
}

TarselMonitorController::~TarselMonitorController() {
  *alive_ = false;
  // The parts go while the members they were given still exist. Removing the observers and
  // cancelling the timers stops new calls; work already posted holds a weak pointer to alive_,
  // which no longer locks once the controller is gone. link_ goes while partServices_, which holds
  // its loop and its event receiver, is still there.
  syncNotice_.reset();
  display_.reset();
  scheduler_.reset();
  periphery_.reset();
  if (services_.notifications)
    for (auto id : observers_) services_.notifications->removeObserver(id);
  syncMenuAnimator_.stopAnimation();
  syncBWMenuAnimator_.stopAnimation();
  loop_.invalidateTimers(this);
  loop_.cancelPreviousPerformRequestsWithTarget(this);
  link_.reset();
}

TarselMonitorFilePaths TarselMonitorController::filePaths() const { return {home_, accountName(), loggedInProfile_}; }

// Keyed by the login name of the desktop user, not by the Tarsel account, so signing in with
// another account does not change the path.
std::string TarselMonitorController::ownStateFile(std::string_view key,
                                                  std::initializer_list<std::string_view> more) const {
  return UserStateFolder::keyPath(key, loggedInProfile_, more);
}

std::string TarselMonitorController::accountName() const { return mUserDetails_.stringFor("TarselUsername"); }

void TarselMonitorController::statusChanged() {
  if (services_.presenter) services_.presenter->statusChanged();
}

void TarselMonitorController::progressChanged() {
  if (services_.presenter) services_.presenter->progressWindowChanged();
}

void TarselMonitorController::setStatusMenuToolTip(const std::string& text) {
  toolTip_ = text;
  statusChanged();
}

// Start-up in a fixed order: observers first, then the account, the status text, the launch reason
// and last the delayed work. enablePreferences comes before actOnLaunchReason, since a launch
// reason may sign the user out again.
void TarselMonitorController::awakeFromNib() {
  const std::string rootFolder = pathForApplicationFile(12);
  // Leftovers of an earlier run: every removal ignores errors.
  removeQuietly(rootFolder + "/autoLaunchCheckfile.txt");
  User::sharedUser().SaveCertificateIdentityData();
  if (auto unlock = readPlistAt(MVLocalizedString("UnLockStatus")); unlock && unlock->boolFor("status")) {
    User::sharedUser().setKeyChainUnlockEnabled(true);
    MVLogger::logAppInterfaceTrace(std::string("Monitor:KEY CHAIN UNLOCK Enabled"));
  }
  reSetSchedulerProgressWindow();
  progress_.job.launched = true;
  progress_.job.paused = false;
  progress_.job.started = false;
  progress_.job.running = false;

  registerObservers();
  monitorTrace("isThinClient == 0");

  // File 4 holds the account details that enablePreferences reads. Its presence together with a
  // known home folder starts the sign-in; otherwise the three items below are disabled.
  if (::access(pathForApplicationFile(4).c_str(), F_OK) == 0 && !home_.empty()) {
    enablePreferences();
  } else {
    for (int tag : {MenuTag::kScheduler, MenuTag::kContinuousProtection, MenuTag::kWebAccess})
      menu_.itemWithTag(tag)->enabled = false;
  }
  monitorTrace("Start of awakeFromNib");

  setStatusMenuIconForState(0);
  // The whole text must match: "2" means the job is paused, and "0" makes the menu offer to enable
  // all schedules. A missing file gives an empty text and so the plain tool tip.
  auto status = readWholeFile(ownStateFile("SchedulerStatusInfoPath"), 4096);
  const std::string schedulerStatus = status ? *status : std::string();
  if (schedulerStatus == "2") {
    menu_.itemWithTag(MenuTag::kPauseResumeSchedule)->title = "Resume the scheduled job";
    setStatusMenuToolTip("Scheduled backup is paused");
  } else if (schedulerStatus == "0") {
    menu_.itemWithTag(MenuTag::kEnableAllSchedules)->title = "Enable all scheduled jobs";
  } else {
    setStatusMenuToolTip(MVLocalizedString("ApplicationFullName"));
  }
  isOperationInProgress_ = false;
  monitorTrace("Exit of awakeFromNib");

  actOnLaunchReason();
  if (!isSignedIn()) disablePreferences();

  // The marker files one second after start.
  std::weak_ptr<bool> alive = alive_;
  // The timer is tied to this, so the destructor can cancel it; the weak pointer covers a call
  // that is already on its way.
  loop_.performAfterDelay(this, std::chrono::seconds(1), [this, alive] {
    if (alive.lock()) shouldShowLogView();
  });
  // Scheduler submenu items start disabled until a job runs.
  enableScheduleItems(false);
  createPlistForOldSessionLogs();
  // The status poll every 10 s; the repeated-failure check once, 15 s after start.
  startStatusPoll();
  loop_.performAfterDelay(this, std::chrono::seconds(15), [this, alive] {
    if (alive.lock()) checkForBackupFailedDays();
  });
  // A finished silent update leaves its marker in the monitor's request folder.
  const std::string requests = fillPlaceholders(MVLocalizedString("MonitorRequestFolderPath"), {home_});
  // The order of the operands matters: an empty home_ would give a wrong path, and unlink both
  // tests for the marker and removes it, so the notice shows once. Without a presenter the marker
  // is still used up.
  if (!home_.empty() && ::unlink((requests + "/silentInstall.txt").c_str()) == 0 && services_.presenter)
    services_.presenter->showPopover(MVLocalizedString("ApplicationFullName") + " is up-to-date");
  periphery_->startUp();
  statusChanged();
}

void TarselMonitorController::observe(const std::string& name,
                                      std::function<void(const DistributedNotification&)> handler) {
  if (!services_.notifications) return;
  std::weak_ptr<bool> alive = alive_;
  RunLoop* loop = &loop_;
  // One shared handler serves every delivery, so each posted task copies a pointer and not the
  // function. The bus's thread uses only the captured loop pointer and not the controller itself.
  auto shared = std::make_shared<std::function<void(const DistributedNotification&)>>(std::move(handler));
  observers_.push_back(services_.notifications->addObserver(name, [loop, alive, shared](const DistributedNotification& n) {
    // Delivered on the bus's thread: the controller lives on the main loop.
    loop->post([alive, shared, n] {
      if (alive.lock()) (*shared)(n);
    });
  }));
}

void TarselMonitorController::reloadPreferencesFromApp() {
  setStatusMenuIconForState(5);
  // The continuous-protection switch as the main application left it.
  const std::string account = mPreviouslyLoggedInUser_;
  // The name becomes part of a path, so it must be a single component. A missing file leaves the
  // check mark as it was; a file without "Enabled" clears it.
  if (!account.empty() && isSinglePathComponent(account)) {
    if (auto cdp = readDictionaryAt(fillPlaceholders(pathForApplicationFile(47), {account}))) {
      const Value* enabled = cdp->get("Enabled");
      menu_.itemWithTag(MenuTag::kContinuousProtection)->checked = enabled && enabled->asInteger() != 0;
    }
  }
  periphery_->manageLaunchOnStartup();
  statusChanged();
}

void TarselMonitorController::changeLanguage(const Value& userInfo) {
  if (!userInfo.isDictionary() || userInfo.stringFor("userName") != User::sharedUser().UserName()) return;
  const std::string language = userInfo.stringFor("language");
  // The chosen language comes first and the rest follow as fallbacks: "fr" gives fr, en, es, de.
  // An unlisted code such as "it" keeps this default, with English first.
  std::vector<std::string> order = {"en", "fr", "de", "es"};
  if (language == "fr") order = {"fr", "en", "es", "de"};
  if (language == "de") order = {"de", "en", "fr", "es"};
  if (language == "es") order = {"es", "en", "fr", "de"};
  (void)ViewerDefaults::forHome(home_).setStrings("AppleLanguages", order);
  // The order is already stored, so without the main application only the restart is left out.
  if (!mainApplicationRunning()) return;
  // The monitor starts again in the new language: its own program through
  // the launcher (an argument vector, no shell), then this one quits.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    monitorTrace("Monitor: the language switch cannot find the monitor's program: " + ec.message());
    return;
  }
  // Quitting depends on this succeeding; on a failure the running monitor stays, so the user is
  // not left without one.
  if (Status s = launcher_->launchProgram({self.string()}); !s) {
    monitorTrace("Monitor: the language switch could not start the monitor again: " + s.message());
    return;
  }
  if (services_.presenter) services_.presenter->quit();
}

void TarselMonitorController::registerObservers() {
  if (!services_.notifications) {
    monitorTrace("Monitor: no session bus; distributed notifications are not observed");
    return;
  }
  auto name = [](const char* key) { return MVLocalizedString(key); };
  observe(name("ReloadPreferences"), [this](const DistributedNotification&) { reloadPreferencesFromApp(); });
  // A literal name, not a key of the key table.
  observe("changeLanguage", [this](const DistributedNotification& n) { changeLanguage(n.userInfo); });
  observe(name("ViewLogs"), [this](const DistributedNotification&) {
    if (services_.presenter) services_.presenter->showLogViewer();
  });
  observe(name("OpenPreferencesNotification"), [this](const DistributedNotification& n) {
    // The notification's object chooses the window: "sendErrorReport" opens the error report,
    // "ViewExclude" opens the preferences with that text passed on, and anything else opens the
    // plain preferences.
    if (n.object == "sendErrorReport") {
      if (services_.presenter) services_.presenter->showErrorReport();
      return;
    }
    if (services_.presenter) services_.presenter->showPreferences(n.object == "ViewExclude" ? "ViewExclude" : "");
  });
  observe(name("DisablePreferencesNotification"), [this](const DistributedNotification&) { disablePreferences(); });
  observe(name("EnablePreferencesNotification"), [this](const DistributedNotification&) { enablePreferences(); });
  observe(name("ManageScheduledJobsNotification"), [this](const DistributedNotification&) {
    if (services_.presenter) services_.presenter->showScheduleWindow();
  });
  observe(name("ShowSchedulerProgress"), [this](const DistributedNotification&) { showSchedulerProgress(); });
  observe(name("setPermissionsToRootFolder"), [this](const DistributedNotification&) { changePermission(); });
  observe(name("LoginSuccessForThinClient"), [this](const DistributedNotification& n) {
    if (services_.presenter) services_.presenter->showPopover(n.userInfo.stringFor("message"));
    // The quota asked for right after a sign-in may show the storage-full
    // pop-over once.
    periphery_->quota().setQuotaCalculationInitiatedFromLogin(true);
    display_->fetchQuota();
  });
  observe(name("logNotification"), [this](const DistributedNotification& n) {
    logRows_.receivelogNotification(n.userInfo);
    logMessage("InProgressLog", n.userInfo);
  });
  for (const char* key : {"ShowLastWeekLogs", "ShowLastTwoWeeksLogs", "ShowLastOneMonthLogs", "ShowLogsFromTheBeginning"})
    observe(name(key), [this](const DistributedNotification& n) { logMessage("LogRange", Value(n.name)); });
  for (const char* key : {"EnableDisableSync", "RecalQuotaForSync", "selectiveSyncPlistDidChange", "FDAOpenFromTarsel"})
    observe(name(key), [this](const DistributedNotification& n) { periphery_->notification(n.name, n.object, n.userInfo); });
}

void TarselMonitorController::postNotification(const std::string& key) {
  if (!services_.notifications) return;
  if (Status s = services_.notifications->post(MVLocalizedString(key)); !s)
    monitorTrace("Monitor: posting " + key + " failed: " + s.message());
}

// Signs in, at start-up and again on each notification, so what an earlier sign-in left has to be
// replaced. mUserDetails_ is set before accountName and the later steps, which read from it.
void TarselMonitorController::enablePreferences() {
  auto details = readPlistAt(pathForApplicationFile(4));
  // Unreadable details, or a plist that is not a dictionary, become an empty dictionary, and the
  // steps of the sign-in still run.
  Value loaded = details && details->isDictionary() ? std::move(*details) : Value::makeDictionary();
  MVUtility::setUserTypeWithDedupServerState(loaded.stringFor("dedup") == "on");

  // The progress window is closed and shown again when a scheduled job runs.
  if (progress_.visible) {
    progress_.visible = false;
    // Only a window that was visible is considered, and it comes back only while a scheduled
    // backup is running. The presenter is told once, after the final value is known.
    if (schedule_.isScheduleBackupInProgress()) progress_.visible = true;
    progressChanged();
  }
  mUserDetails_ = std::move(loaded);
  const std::string account = accountName();
  // A new sign-in starts without the quota look and with the status menu.
  if (blinkingTimer_ != 0) loop_.invalidateTimer(blinkingTimer_);
  blinkingTimer_ = 0;
  mIsQuotaExceeded_ = false;
  showsLoginMenu_ = false;
  getPlanForUser(account);

  // One link at a time: the replaced one is closed with its socket.
  link_.reset();
  DaemonLink::Services linking;
  linking.portFilePath = standardizePath(MVLocalizedString("TCPPortFile"));
  linking.daemonUid = services_.daemonUid;
  linking.clock = &clock_;
  linking.mainLoop = &partServices_->mainLoop;
  linking.events = &partServices_->linkEvents;
  link_ = std::make_unique<DaemonLink>(std::move(linking));
  link_->start();

  applyAccountMenuItems();
  reloadPreferences();
  periphery_->signedIn();
  statusChanged();
}

void TarselMonitorController::applyAccountMenuItems() {
  const std::string account = accountName();
  // The account counts as a storage service when its details file exists. The name is tested first
  // because it becomes part of the path.
  const bool storageService =
      !account.empty() && isSinglePathComponent(account) &&
      ::access(fillPlaceholders(MVLocalizedString("VexloUserDetails"), {account}).c_str(), F_OK) == 0;
  MenuItem* web = menu_.itemWithTag(MenuTag::kWebAccess);
  web->hidden = !storageService;
  // The item's present title decides: under the "Remote Manage" title its check mark is cleared
  // and its enabled state is left alone; under any other title it is only enabled.
  if (web->title == MVLocalizedString("Remote Manage"))
    web->checked = false;
  else
    web->enabled = true;
  MenuItem* cdp = menu_.itemWithTag(MenuTag::kContinuousProtection);
  cdp->hidden = !storageService;
  cdp->enabled = storageService;
  menu_.itemWithTag(MenuTag::kPreferences)->enabled = true;
  menu_.itemWithTag(MenuTag::kScheduler)->enabled = true;
}

void TarselMonitorController::reloadPreferences() { setUserAndProxyToObject(); }

void TarselMonitorController::setUserAndProxyToObject() {
  if (!mUserDetails_.isDictionary()) return;
  User& user = User::sharedUser();
  const std::string account = accountName();
  user.setUserName(account);
  user.setPassword(MervoExtension::decryptedString(mUserDetails_.stringFor("Password")));
  user.setPrivateKey("");
  user.setPort(portParam());
  user.setVexloServerIP(mUserDetails_.stringFor("serverName"));
  // Details without "serverIP" leave the User's earlier address as it is, unlike the fields around
  // it, which are overwritten at each call.
  if (mUserDetails_.contains("serverIP")) user.setServerIP(mUserDetails_.stringFor("serverIP"));
  user.setEncodedPwd(mUserDetails_.stringFor("EPassword"));
  // The literal "pvtKey" is used when the details have no key entry; an entry that is present but
  // empty is passed on empty.
  user.setEncodedPvtKey(mUserDetails_.contains("encpvtkey") ? mUserDetails_.stringFor("encpvtkey") : "pvtKey");
  user.setVexloUser(!account.empty() && isSinglePathComponent(account) &&
                    ::access(fillPlaceholders(MVLocalizedString("VexloUserDetails"), {account}).c_str(), F_OK) == 0);
  user.setMAccountPlanType(mUserDetails_.stringFor("AccountPlanType"));
}

std::string TarselMonitorController::portParam() const {
  const std::string path = fillPlaceholders(MVLocalizedString("PortFilePath"), {home_});
  // The port file of this home wins. With an empty home_ the path is not a real one, so its text
  // is ignored even if something was read, and the value from getVexloSrvPort is used.
  if (auto text = readWholeFile(path, 4096); text && !home_.empty()) return engineOption(EngineOption::Port, *text);
  return engineOption(EngineOption::Port, MVUtility::getVexloSrvPort(*services_.accounts));
}

// The periphery hears of the sign-out first, then the display is reset. mUserDetails_ and link_
// are not cleared here; the next enablePreferences replaces both.
void TarselMonitorController::disablePreferences() {
  periphery_->signedOut();
  resetMonitorUI();
}

void TarselMonitorController::resetMonitorUI() {
  toolTip_ = MVLocalizedString("ApplicationFullName");
  // Signing out ends the quota look.
  if (blinkingTimer_ != 0) loop_.invalidateTimer(blinkingTimer_);
  // 0 stands for no timer, so the field is cleared along with the timer and a second sign-out does
  // not invalidate an old id.
  blinkingTimer_ = 0;
  mIsQuotaExceeded_ = false;
  setStatusMenuIconForState(0);
  toolTip_ = MVLocalizedString("ApplicationFullName");
  statusChanged();
}

void TarselMonitorController::changePermission() {
  sendData(Value::makeDictionary({{"type", Value("SetPermisson")}, {"data", Value("")}}), 9);
}

void TarselMonitorController::actOnLaunchReason() {
  if (home_.empty()) return;
  const std::string path = fillPlaceholders(MVLocalizedString("MonitorLaunchPath"), {home_});
  // Without a file there was no special reason for the start, and nothing opens. A text that
  // matches none of the cases below opens the plain preferences.
  auto text = readWholeFile(path, 64 * 1024);
  if (!text) return;
  // One-shot: consumed before it is acted on.
  removeQuietly(path);
  if (*text == MVLocalizedString("DisablePreferencesNotification")) {
    disablePreferences();
    if (services_.presenter) services_.presenter->showPreferences("");
  } else if (*text == "sendErrorReport") {
    if (services_.presenter) services_.presenter->showErrorReport();
  } else if (*text == "ViewExclude") {
    if (services_.presenter) services_.presenter->showPreferences("ViewExclude");
  } else {
    if (services_.presenter) services_.presenter->showPreferences("");
  }
}

void TarselMonitorController::shouldShowLogView() {
  if (home_.empty()) return;
  const std::string folder = fillPlaceholders(MVLocalizedString("MonitorRequestFolderPath"), {home_});
  // Each marker is consumed before its action; one that cannot be removed is
  // not acted on (it would act again at every start).
  auto take = [&](const char* name) { return ::unlink((folder + "/" + name).c_str()) == 0; };
  // take runs first, so the marker is used up even when there is no presenter. The three markers
  // are independent, and more than one may act in a single pass.
  if (take("viewLogs") && services_.presenter) services_.presenter->showLogViewer();
  if (take("remoteInstall")) periphery_->remoteManage("remoteInstall");
  if (take("viewManageScheduleJobs") && services_.presenter) services_.presenter->showScheduleWindow();
}

void TarselMonitorController::createPlistForOldSessionLogs() {
  const std::string path = pathForApplicationFile(3);
  if (path.empty() || home_.empty() || ::access(path.c_str(), F_OK) == 0) return;
  const std::string folder = deletingLastPathComponent(path);
  std::error_code ec;
  // Only a folder that was not there gets its mode set; an existing one keeps its own. A failure
  // to create it is not reported here but shows up in the write below.
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0755);
  }
  if (Status s = writePlistFile(path, Value::makeDictionary({{"shouldShowOldLogs", Value("1")}}), PlistFormat::Xml,
                                0644);
      !s)
    monitorTrace("Monitor: " + s.message());
}

}  // namespace tarsel::monitor
