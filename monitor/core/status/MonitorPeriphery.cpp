/*
 * Builds the monitor's side duties over the controller's services and passes start-up, menu,
 * message and notification events on to them. The constructor fills one service bundle for each
 * part; the destructor stops the watcher thread and the timers before it takes the parts down in
 * reverse order. With network duties on, startUp() also starts the daily update check and a thread
 * that looks for request files about every 3 seconds. Work left on the loop holds a weak reference
 * to `alive_`, so it does nothing once the periphery is going away.
 */
#include "monitor/core/status/MonitorPeriphery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/http/UserAgent.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "monitor/core/controller/ControllerServices.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/ScriptController.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/TarselMonitorFilePaths.h"
#include "monitor/core/WebRequestForms.h"

namespace tarsel::monitor {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is missing. An empty path
// is never present.
bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// A request file another program left for the monitor: used only when it is a
// regular file of the monitor's user that nobody else may write, opened
// without following a link; a property-list array.
std::optional<Value> readRequestFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps a
  // FIFO without a writer from blocking the watcher thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Value> result;
  // The checks go through the open descriptor, so they hold for the very file that is read, even
  // if the path is replaced meanwhile. Mode 0644 passes and 0664 does not; the size must stay
  // below 1048576 bytes, which bounds the buffer allocated next.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      !(st.st_mode & (S_IWGRP | S_IWOTH)) && st.st_size < (1 << 20)) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    // A short read, for instance of a file truncated after the fstat, gives no result rather than
    // a partly filled buffer to parse.
    if (::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      auto v = parsePlist(bytes);
      if (v && v->isArray()) result = *v;
    }
  } else {
    monitorTrace("Monitor: a request file that is not the user's own regular file was ignored");
  }
  ::close(fd);
  return result;
}

// A missing entry reads as an empty string, so callers can ask for fixed positions without
// checking the length first.
std::string element(const Value& list, std::size_t i) {
  return list.isArray() && i < list.size() ? list.at(i).asString() : std::string();
}

}  // namespace

MonitorPeriphery::MonitorPeriphery(TarselMonitorController& controller, RunLoop& loop, Clock& clock)
    : c_(controller), loop_(loop), clock_(clock) {
  const std::string home = c_.home();
  const std::string lastLogin = c_.pathForApplicationFile(4);
  // Must come before the bundles below, which take the addresses of its members.
  services_ = std::make_unique<PeripheryServices>(c_, *this);
  ControllerServices& mine = c_.partServices();

  AccountWebActions::Services web;
  web.home = home;
  web.lastLoginDetails = lastLogin;
  web.browser = &services_->browser;
  web.mainLoop = &services_->mainLoop;
  web.account = &mine.account;
  web_ = std::make_unique<AccountWebActions>(web);

  NotificationFeed::Services feed;
  feed.loop = &loop_;
  feed.clock = &clock_;
  feed.home = home;
  feed.lastLoginDetails = lastLogin;
  feed.notices = &services_->notices;
  feed.account = &mine.account;
  feed_ = std::make_unique<NotificationFeed>(feed);

  QuotaQueries::Services quota;
  quota.loop = &loop_;
  quota.clock = &clock_;
  quota.spawner = c_.services().spawner;
  quota.home = home;
  quota.lastLoginDetails = lastLogin;
  quota.enginePath = standardizePath(monitorLocalizedString("ExecuterPathVexlo"));
  quota.account = &mine.account;
  quota.report = &services_->notices;
  quota.surface = &mine.statusSurface;
  quota_ = std::make_unique<QuotaQueries>(quota);

  SoftwareUpdate::Services update;
  update.loop = &loop_;
  update.clock = &clock_;
  // The user's own folder: the monitor may write nowhere else the daemon reads.
  update.folder = UserStateFolder::path(c_.loggedInProfile());
  update.installFolder = underRoot("/opt/tarsel/resources");
  update.installedVersion = tarselBundleVersion();
  // Without a home folder the path stays empty instead of being filled in with an empty home part.
  update.markerFolder = home.empty() ? "" : fillPlaceholders(MVLocalizedString("MonitorRequestFolderPath"), {home});
  update.browser = &services_->browser;
  update.launcher = &c_.launcher();
  update.question = &services_->updateQuestion;
  update.surface = &mine.statusSurface;
  update_ = std::make_unique<SoftwareUpdate>(update);

  FileSyncMenu::Services sync;
  sync.home = home;
  sync.uid = c_.services().uid;
  sync.login = c_.loggedInProfile();
  const MachineIdentity* machine = c_.services().machine;
  // Without a machine identity, or when no id can be derived from it, the id is an empty string.
  sync.machineId = machine ? MVUtility::machineID(*machine).value_or("") : "";
  sync.desktop = &c_.desktop();
  sync.questions = &services_->yesNo;
  sync.notifications = c_.services().notifications;
  sync.messages = &services_->syncMessages;
  sync_ = std::make_unique<FileSyncMenu>(c_, loop_, sync);
}

// The flag is tested when the work runs on the loop, not when it is posted, so work still queued
// when the destructor starts is dropped.
void MonitorPeriphery::postWhileAlive(std::function<void()> work) {
  std::weak_ptr<bool> alive = alive_;
  loop_.post([alive, work = std::move(work)] {
    // Both tests matter: during the destructor the shared flag still exists but is already false,
    // and afterwards the weak pointer no longer locks.
    if (auto a = alive.lock(); a && *a) work();
  });
}

MonitorPeriphery::~MonitorPeriphery() {
  *alive_ = false;
  // Set before the notification, because the watcher's wait tests this flag each time it wakes.
  stopWatcher_ = true;
  watcherCv_.notify_all();
  // The watcher thread uses `services_` and the controller, so it must have ended before anything
  // below is reset.
  if (watcher_.joinable()) watcher_.join();
  if (dailyUpdateTimer_) loop_.invalidateTimer(dailyUpdateTimer_);
  // Drops the delayed tray help calls, which were registered with `this` as their target.
  loop_.cancelPreviousPerformRequestsWithTarget(this);
  // The parts keep pointers into `services_`, so they go first and `services_` last.
  sync_.reset();
  update_.reset();
  quota_.reset();
  feed_.reset();
  web_.reset();
  services_.reset();
}

Status MonitorPeriphery::openURL(const std::string& url) const {
  // Only https addresses go to the browser (argument vector, never a shell).
  if (url.rfind("https://", 0) != 0 || url.find_first_of(" \t\r\n\"'`") != std::string::npos)
    return Status::error("not an https address");
  return c_.desktop().openWithDesktop(url);
}

bool MonitorPeriphery::mainApplicationRunning() const { return c_.isMainApplicationRunning(); }

LoginItemRegistry MonitorPeriphery::loginItems() const {
  return LoginItemRegistry(userKeyPath(c_.home(), "AutostartFolderPath"), MVLocalizedString("MonitorDesktopEntryName"),
                           MVLocalizedString("SystemAutostartFolderPath"));
}

void MonitorPeriphery::startUp() {
  update_->removeUpdateDMGFolder();
  manageLaunchOnStartup();
  // File sync on for the account: the menu and the link.
  auto state = readDictionaryAt(userKeyPath(c_.home(), "SyncStateFilePath"));
  // The state file is keyed by the account name in lower case, so the name is lowered before the
  // lookup. A missing file or entry leaves file sync as it is.
  if (state && c_.isSignedIn()) {
    const Value* on = state->get(lowerCased(c_.accountName()));
    if (on && on->asBool()) sync_->enableTarselSync();
  }
  // The daily update check: now, then every day. A build whose version ends
  // in "00" never checks.
  const std::string version = tarselBundleVersion();
  // The length test comes first because `size() - 2` would wrap around for a version of fewer than
  // two characters; such a version is checked for updates. "1.00" is not, "1.01" is.
  if (networkDuties_ && (version.size() < 2 || version.compare(version.size() - 2, 2, "00") != 0)) {
    update_->AutomaticUpdate();
    std::weak_ptr<bool> alive = alive_;
    // The timer first fires after 24 hours, which is why the check is also called directly just
    // before.
    dailyUpdateTimer_ = loop_.scheduleTimer(std::chrono::hours(24), true, [this, alive] {
      if (auto a = alive.lock(); a && *a) update_->AutomaticUpdate();
    });
  }
  std::weak_ptr<bool> alive = alive_;
  // Registered under `this`, so the destructor can cancel it.
  loop_.performAfterDelay(this, std::chrono::seconds(20), [this, alive] {
    if (auto a = alive.lock(); a && *a) showTrayHelp();
  });
  // The joinable test keeps a second start-up from assigning over a running thread, which would
  // end the program.
  if (networkDuties_ && !watcher_.joinable()) watcher_ = std::thread([this] { watcherLoop(); });
}

void MonitorPeriphery::signedIn() {
  if (networkDuties_) feed_->startAfterSignIn();
}

void MonitorPeriphery::signedOut() { feed_->stop(); }

void MonitorPeriphery::menuWillOpen() {
  if (sync_->isEnabled()) sync_->updateSyncMenu();
}

// Tags without a case here go to the file-sync menu, whose answer tells the caller whether the tag
// was handled.
bool MonitorPeriphery::menuAction(int tag) {
  switch (tag) {
    case MenuTag::kAccessWeb: web_->launchWeb(); return true;
    case MenuTag::kUpgradeStorage: web_->upgradeAccount(); return true;
    case MenuTag::kMyAccount: web_->changePassword(); return true;
    case PeripheryTag::kCheckForUpdates: update_->updateSoftware(); return true;
    case PeripheryTag::kReferFriend: web_->referTarselCall(); return true;
    case PeripheryTag::kOnlineHelp: web_->onlineHelp(); return true;
    default: return sync_->menuAction(tag);
  }
}

void MonitorPeriphery::remoteManage(const std::string& channel) {
  if (channel == "remoteInstall") update_->remoteInstall();
  if (channel == "updateprogress") update_->showUpdateInProgress();
}

// Runs the file-sync step that belongs to the number. Numbers without a case are ignored, and the
// text plays no part.
void MonitorPeriphery::syncMessage(std::int64_t number, const std::string& text) {
  switch (number) {
    case 503: sync_->updatePauseResumeSyncMenu(); break;
    case 507: sync_->unlinkSync(); break;
    case 509: sync_->syncPasswordChanged(); break;
    case 512: sync_->disableSync(false); break;
    case 515: sync_->answerPing(); break;
    case 5000: sync_->pauseResumeSync(); break;
    default: break;
  }
  (void)text;
}

// The names come from the string table at run time, so they are compared one by one. False tells
// the caller that no name matched.
bool MonitorPeriphery::notification(const std::string& name, const std::string& object, const Value& userInfo) {
  (void)object;
  if (name == MVLocalizedString("EnableDisableSync")) {
    sync_->enableDisbleSync(userInfo);
    return true;
  }
  if (name == MVLocalizedString("RecalQuotaForSync")) {
    sync_->recalQuotaForSync();
    return true;
  }
  if (name == MVLocalizedString("selectiveSyncPlistDidChange")) {
    sync_->selectiveSyncPlistModified();
    return true;
  }
  if (name == MVLocalizedString("FDAOpenFromTarsel")) {
    closeFullDiskAccessWindow();
    return true;
  }
  return false;
}

void MonitorPeriphery::manageLaunchOnStartup() {
  auto defaults = readDictionaryAt(userKeyPath(c_.home(), "AppDefaultSettings"));
  const Value* mine = defaults ? defaults->get(c_.accountName()) : nullptr;
  const Value* launch = mine && mine->isDictionary() ? mine->get("launchOnStartup") : nullptr;
  const LoginItemRegistry registry = loginItems();
  // Only an explicit zero, as the number 0 or the string "0", removes the login item. A missing
  // file, account or setting falls through and registers the program, so launch at login is on by
  // default.
  if (launch && launch->isNumber() ? launch->asInteger() == 0 : (launch && launch->asString() == "0")) {
    (void)registry.removeLoginItemWithPath(underRoot(MVLocalizedString("MonitorExecPath")));
    return;
  }
  std::string program = runningProgram_;
  if (program.empty()) {
    std::error_code ec;
    program = fs::read_symlink("/proc/self/exe", ec).string();
  }
  if (!registry.addLoginItemWithPath(program, false)) monitorTrace("Monitor: the login item could not be written");
}

void MonitorPeriphery::showTrayHelp() {
  const std::string marker = userKeyPath(c_.home(), "InstallForTrayInfoPath");
  // Without the marker nothing is shown and no closing call is scheduled.
  if (!exists(marker)) return;
  (presenter_ ? presenter_ : &nobody_)->showTrayHelp();
  trayHelpShown_ = true;
  std::weak_ptr<bool> alive = alive_;
  loop_.performAfterDelay(this, std::chrono::seconds(20), [this, alive] {
    if (auto a = alive.lock(); a && *a) closeTrayHelp();
  });
  std::error_code ec;
  // Removing the marker is what keeps the help from appearing again at the next start.
  fs::remove(marker, ec);
}

void MonitorPeriphery::closeTrayHelp() {
  // The 20-second timer and a direct call may both arrive here; the first clears the flag and the
  // second does nothing.
  if (!trayHelpShown_) return;
  trayHelpShown_ = false;
  (presenter_ ? presenter_ : &nobody_)->closeTrayHelp();
}

void MonitorPeriphery::presentFullDiskAccessWindow() {
  PeripheryPresenter& p = presenter_ ? *presenter_ : nobody_;
  // While the main application runs, this process opens no window of its own; it posts a
  // notification instead, provided there is a notification service.
  if (mainApplicationRunning()) {
    if (c_.services().notifications) (void)c_.services().notifications->post(MVLocalizedString("ShowFDA"));
    return;
  }
  // Repeated requests leave a window that is already open alone.
  if (p.isFullDiskAccessVisible()) return;
  MVLogger::logAppInterfaceTrace(std::string("Presented FullDiskAccessWindow from monitor"));
  p.showFullDiskAccess(
      fillPlaceholders("%@ needs full disk access to backup your files and folders.", {MVLocalizedString("ApplicationFullName")}));
}

void MonitorPeriphery::closeFullDiskAccessWindow() { (presenter_ ? presenter_ : &nobody_)->closeFullDiskAccess(); }

void MonitorPeriphery::sendFullDiskAccess() {
  MVLogger::logAppInterfaceTrace(std::string("Sent FullDiskAccess message Drive to Daemon"));
  (void)c_.sendData(Value::makeDictionary({{"type", Value("FDAMessage")},
                                           {"data", Value::makeDictionary({{"profileName", Value(c_.loggedInProfile())},
                                                                           {"tarselUserName", Value(c_.accountName())}})}}),
                    48);
}

// Closes or presents the guide according to the daemon's answer. Access counts as granted for the
// text "YES" or a value that reads as true; a missing answer counts as not granted and presents
// the guide.
void MonitorPeriphery::checkDaemonFullDiskAccess(const Value& data) {
  MVLogger::logAppInterfaceTrace("Daemon FullDiskAccess :: " + data.toJson());
  const Value* answer = data.get("IsDaemonFullDiskAccess");
  if (answer && (answer->asString() == "YES" || answer->asBool(false)))
    closeFullDiskAccessWindow();
  else
    presentFullDiskAccessWindow();
}

// Closes the guide and then asks once more. Yes brings the guide back; No writes an empty marker
// file for the account as a record of the refusal.
void MonitorPeriphery::skipFullDiskAccessBtnAction() {
  PeripheryPresenter& p = presenter_ ? *presenter_ : nobody_;
  p.closeFullDiskAccess();
  if (p.askGrantFullDiskAccess("Warning! Backup operations will not work without these permissions. Learn more")) {
    presentFullDiskAccessWindow();
    return;
  }
  const std::string marker = userKeyPathFor(c_.home(), "PermissionDeniedFilePath", c_.accountName());
  if (marker.empty()) return;
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the write below fails and is
  // traced.
  fs::create_directories(fs::path(marker).parent_path(), ec);
  if (Status s = writeFileAtomically(marker, "", 0644); !s) monitorTrace("Monitor: " + s.message());
}

void MonitorPeriphery::openFAQOfFullDiskAccess() {
  (void)openURL(webSiteAddress("/online-backup-mac-faq#pre-authorize"));
}

// A missing or unreadable details file also means polling, as does any value other than exactly
// "yes".
bool MonitorPeriphery::shouldFollowPollingFlowForUser(const std::string& account) const {
  auto details = readDictionaryAt(loginDetailsPathFor(c_.home(), account));
  return !(details && details->stringFor("remote_manage_websock_server") == "yes");
}

// Runs on the watcher thread. Paths and login details are read afresh on each pass, so a change of
// account takes effect without restarting the thread.
bool MonitorPeriphery::requestWatcherPass() {
  const std::string home = c_.home();
  const std::string share = standardizePath(fillPlaceholders(MVLocalizedString("SyncShareDetails"), {home}));
  const std::string web = standardizePath(fillPlaceholders(MVLocalizedString("SyncOpenWebsiteDetails"), {home}));
  const Value login = readDictionaryAt(c_.pathForApplicationFile(4)).value_or(Value::makeDictionary());
  const bool remember = login.get("RememberDetails") && login.get("RememberDetails")->asBool();
  const auto removeFile = [](const std::string& p) {
    std::error_code ec;
    fs::remove(p, ec);
  };
  // For a disconnected user whose details are not remembered, requests are not carried out: the
  // web site's front page opens once, however many files wait, and both files are deleted so they
  // are not acted on later.
  if (!remember && c_.isDisconnnectedUser(login.stringFor("TarselUsername"))) {
    if (exists(share) || exists(web)) {
      (void)openURL(webSiteAddress("/"));
      removeFile(share);
      removeFile(web);
    }
    return false;
  }
  if (exists(share)) {
    // A file that is refused or cannot be parsed becomes an empty list: the call then gets empty
    // strings and false. The fourth entry is optional, so a list of three also gives false.
    const Value request = readRequestFile(share).value_or(Value::makeArray());
    ScriptController(services_->browser)
        .shareFileOrFolder(element(request, 0), element(request, 1), element(request, 2),
                           request.size() > 3 && request.at(3).asBool());
    // Removed whatever the outcome, since a file left in place would be taken up again on the next
    // pass.
    removeFile(share);
  }
  if (exists(web)) {
    const Value request = readRequestFile(web).value_or(Value::makeArray());
    ScriptController(services_->browser).webAcess(element(request, 0), element(request, 1), element(request, 2));
    removeFile(web);
    // Straight on to the next pass, unless the file could not be removed: a
    // file that stays would otherwise open the browser again and again.
    return !exists(web);
  }
  return false;
}

void MonitorPeriphery::watcherLoop() {
  while (!stopWatcher_) {
    // The `continue` returns to the loop condition, so a stop request is noticed between two
    // passes that follow each other without a wait.
    if (requestWatcherPass()) continue;
    // Also after a pass that found nothing to delete: no busy loop.
    std::unique_lock<std::mutex> lock(watcherMu_);
    (void)clock_.waitFor(lock, watcherCv_, std::chrono::seconds(3), [this] { return stopWatcher_.load(); });
  }
}

}  // namespace tarsel::monitor
