// TarselDaemonController: construction, shared state, the account of the
// daemon and the small start-up steps that can run on their own.
#include "daemon/core/controller/TarselDaemonController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "daemon/core/accounts/SessionLogTruncation.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/core/controller/TarselDaemonControllerRequests.h"
#include "daemon/core/controller/TarselDaemonControllerStartup.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/RetainLogs.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Lowest user id of the accounts of people on this system; lower ids are the
// system's own accounts (the platform marks those by a leading "_" instead).
constexpr uid_t kFirstPersonUid = 1000;
// This id lies above kFirstPersonUid, so getMacUsers has to exclude it by name; the lower bound
// alone would let it through as a person's account.
constexpr uid_t kOverflowUid = 65534;

}  // namespace

// A requested end (uninstall, session switch) gives 0 and a failure gives 1, so whatever started
// the daemon can tell the two apart. The switch has no default, which lets the compiler warn when
// a new reason is not handled.
int exitStatusFor(DaemonExitReason reason) {
  switch (reason) {
    case DaemonExitReason::Uninstall:
    case DaemonExitReason::SessionSwitch:
      return 0;
    case DaemonExitReason::TimerException:
    case DaemonExitReason::SocketUnavailable:
      return 1;
  }
  // Reached only by a value outside the enumerators; it counts as a failure.
  return 1;
}

// Members are initialised in the order the class declares them, whatever the order here. registry_
// must therefore be declared before messages_, and mainQueue_ before server_, since the later ones
// dereference the earlier ones. consoleUser and accounts are dereferenced directly and have to be
// set by the caller.
TarselDaemonController::TarselDaemonController(Services controllerServices, DaemonServices services)
    : controllerServices_(std::move(controllerServices)),
      services_(std::move(services)),
      clock_(&requireClock(controllerServices_.clock, "TarselDaemonController")),
      mainQueue_(&requireService(controllerServices_.mainQueue, "TarselDaemonController", "a main queue")),
      registry_(&requireService(controllerServices_.registry, "TarselDaemonController", "a user registry")),
      messages_(registry_->connections()),
      notifications_(
          &requireService(controllerServices_.notifications, "TarselDaemonController", "a notification centre")),
      paths_(*controllerServices_.consoleUser, *controllerServices_.accounts, controllerServices_.loginHistory.get()),
      accountRules_(MVLocalizedString("ApplicationRootFolderPath")),
      currentJobs_(MVLocalizedString("CurrentJobs")),
      profileAccounts_(ProfileAccounts::defaultPath()),
      dispatcher_(controllerServices_.accounts, *this),
      startup_(std::make_unique<TarselDaemonControllerStartup>(*this)),
      requests_(std::make_unique<TarselDaemonControllerRequests>(*this)),
      server_(*this, *mainQueue_) {
  // From here on the two commands of the application object arrive at cancelBackupProcess and
  // showProgress of this class.
  application_.setDelegate(this);
  globalQueue_.setMaxConcurrentOperationCount(4);
  // The daemon core's own watchers work on the controller.
  if (services_.sessionWatch) services_.sessionWatch->setDaemonController(this);
  if (services_.housekeeping) services_.housekeeping->setDaemonController(this);
  if (services_.powerWatch) services_.powerWatch->setDaemonController(this);
  if (services_.uninstallWatch) services_.uninstallWatch->setDaemonController(this);
}

// The order matters: alive_ goes false first, then the server, the notifications, the delayed
// tasks and the timers are shut off, so that nothing new is aimed at the controller while it goes
// away. The slot is given back at the end.
TarselDaemonController::~TarselDaemonController() {
  alive_->store(false);
  server_.stop();
  notifications_->removeObserver(this);
  mainQueue_->runLoop().cancelPreviousPerformRequestsWithTarget(this);
  mainQueue_->runLoop().invalidateTimers(this);
  // The empty task makes this thread wait for the main queue to reach it, so work queued earlier
  // is done before the members are destroyed. On the main queue itself the wait is skipped,
  // because a queue waiting for itself would hang.
  if (!mainQueue_->isCurrent()) mainQueue_->sync([] {});
  if (services_.controllerSlot) services_.controllerSlot->unbind(this);
}

// Kept apart from the constructor, so others find the controller through the slot only once the
// caller decides it is ready. The destructor undoes the binding.
void TarselDaemonController::publishSharedObj() {
  if (services_.controllerSlot) services_.controllerSlot->bind(this);
}

void TarselDaemonController::daemonTrace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
}

// The trace is written first because nothing after the exit would run. Without an exit service
// ::_exit ends the process at once: no destructors and no atexit handlers run, so anything that
// must be saved has to be saved before this call.
void TarselDaemonController::terminateDaemon(DaemonExitReason reason, const std::string& why) {
  const int status = exitStatusFor(reason);
  daemonTrace("Daemon exits with status " + std::to_string(status) + ": " + why);
  if (controllerServices_.exit) controllerServices_.exit->exitProcess(status);
  else ::_exit(status);
}

// ---------------------------------------------------------------------------
// Shared state

std::string TarselDaemonController::gTarselUserName() const {
  // The getters of the shared state return copies made under mu_. A reference would let the caller
  // read the string while another thread replaces it.
  MutexLock lock(mu_);
  return gTarselUserName_;
}
std::string TarselDaemonController::guserName() const {
  MutexLock lock(mu_);
  return guserName_;
}
std::string TarselDaemonController::gServerName() const {
  MutexLock lock(mu_);
  return gServerName_;
}
std::string TarselDaemonController::gUserAtServer() const {
  MutexLock lock(mu_);
  return gUserAtServer_;
}
std::string TarselDaemonController::mConsoleUserName() const {
  MutexLock lock(mu_);
  return mConsoleUserName_;
}
void TarselDaemonController::setPresentConsoleUserName(std::string name) {
  MutexLock lock(mu_);
  mConsoleUserName_ = std::move(name);
}
// The caller gets a snapshot and can walk it without holding mu_, as deleteAPICallInfoFile does
// during its file work. Later additions do not show up in it.
std::map<std::string, std::string> TarselDaemonController::homeDirProfile() const {
  MutexLock lock(mu_);
  return homeDirProfile_;
}
// The home folder is the key, so a second profile with the same home replaces the first.
void TarselDaemonController::addHomeDirProfile(const std::string& home, const std::string& profile) {
  MutexLock lock(mu_);
  homeDirProfile_[home] = profile;
}
// This state belongs to monitors_, so mu_ is not taken here.
std::map<std::string, Value> TarselDaemonController::incompleteInprogress() const {
  return monitors_.incompleteInprogress();
}
void TarselDaemonController::setMonitorEnableDisable(const std::string& profile, const Value& message) {
  monitors_.holdForMonitor(profile, message);
}
std::string TarselDaemonController::CurrentSchedulerUser() const {
  MutexLock lock(mu_);
  return currentSchedulerUser_;
}
void TarselDaemonController::setCurrentSchedulerUser(std::string user) {
  MutexLock lock(mu_);
  currentSchedulerUser_ = std::move(user);
}
std::string TarselDaemonController::ScheduleOpType() const {
  MutexLock lock(mu_);
  return scheduleOpType_;
}
void TarselDaemonController::setScheduleOpType(std::string type) {
  MutexLock lock(mu_);
  scheduleOpType_ = std::move(type);
}
// Both values change under one lock, so a reader holding mu_ does not see the count of one job
// with the log file of another.
void TarselDaemonController::setJobLogDetails(std::int64_t totalFileCount, const std::string& logFilePath) {
  MutexLock lock(mu_);
  jobTotalFileCount_ = totalFileCount;
  jobLogFilePath_ = logFilePath;
}

// Each use defines one getter that copies a field of appPaths_ under mu_. The values are those
// loadAppFilePath stored last, so it has to run before a getter is of use.
#define TARSEL_APP_PATH(getter, member)                           \
  std::string TarselDaemonController::getter() const {            \
    MutexLock lock(mu_);                                    \
    return appPaths_.member;                                      \
  }
TARSEL_APP_PATH(applicationFilePathSchedulerProgress, schedulerProgress)
TARSEL_APP_PATH(applicationFilePathDaemonPreference, daemonPreference)
TARSEL_APP_PATH(applicationFilePathLogoutState, logoutState)
TARSEL_APP_PATH(applicationFilePathRoot, root)
TARSEL_APP_PATH(applicationFilePathLogsFolder, logsFolder)
TARSEL_APP_PATH(applicationFilePathSchedulerState, schedulerState)
TARSEL_APP_PATH(applicationFilePathUninstall, uninstall)
TARSEL_APP_PATH(applicationFilePathSchedulerSettings, schedulerSettings)
TARSEL_APP_PATH(applicationFilePathStatus, status)
TARSEL_APP_PATH(applicationFilePathLDBFolder, ldbFolder)
TARSEL_APP_PATH(applicationFilePathLDBBGFile, ldbBGFile)
TARSEL_APP_PATH(applicationFilePathMultiplePCState, multiplePCState)
#undef TARSEL_APP_PATH

std::optional<std::string> TarselDaemonController::homeOfProfile(const std::string& profile) const {
  // A profile that is not a plain name component gets no home, before the accounts are asked.
  if (!UserFiles::isNameComponent(profile)) return std::nullopt;
  return controllerServices_.accounts->homeOf(profile);
}

std::optional<std::string> TarselDaemonController::accountOfProfile(const std::string& profile) const {
  return profileAccounts_.accountOf(profile);
}

void TarselDaemonController::openFolderForProfile(const std::string& folder,
                                                  const std::optional<std::string>& profile) {
  // A relative path would be resolved against the daemon's working directory, so only absolute
  // ones are taken.
  if (folder.empty() || folder[0] != '/') return;
  // No link a user made is followed on the way: the folder handed to the
  // user must be the one in the home, not one it points at.
  const int fd = openWithoutLinks(folder, O_RDONLY | O_DIRECTORY);
  // O_DIRECTORY makes the open fail for anything but a folder; in that case nothing is changed.
  // From here on the work goes through the descriptor, so owner and mode apply to the very folder
  // that was opened, even if the path is renamed meanwhile.
  if (fd < 0) return;
  // Without a profile, or with one that has no account, the owner stays as it is and only the mode
  // is set.
  if (profile) {
    if (auto entry = controllerServices_.accounts->byName(*profile)) {
      // EPERM is what a process without the right to change owners gets; it is passed over without
      // a trace. Other errors are traced, and the mode is set in either case.
      if (::fchown(fd, entry->uid, entry->gid) != 0 && errno != EPERM)
        daemonTrace("Cannot give " + folder + " to " + *profile + ", errno " + std::to_string(errno));
    }
  }
  ::fchmod(fd, 0755);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Start-up steps that stand on their own

void TarselDaemonController::loadAppFilePath() {
  // The paths are gathered in a local object, so mu_ is not held during the lookups. The numbers
  // are the indexes pathForApplicationFile expects, and each must stay paired with its field.
  AppFilePaths p;
  p.schedulerProgress = paths_.pathForApplicationFile(63);
  p.daemonPreference = paths_.pathForApplicationFile(4);
  p.logoutState = paths_.pathForApplicationFile(88);
  p.root = paths_.pathForApplicationFile(2);
  p.logsFolder = paths_.pathForApplicationFile(40);
  p.schedulerState = paths_.pathForApplicationFile(77);
  p.uninstall = paths_.pathForApplicationFile(64);
  p.schedulerSettings = paths_.pathForApplicationFile(76);
  p.status = paths_.pathForApplicationFile(20);
  p.ldbFolder = paths_.pathForApplicationFile(78);
  p.ldbBGFile = paths_.pathForApplicationFile(82);
  p.multiplePCState = paths_.pathForApplicationFile(21);
  // The whole set is swapped in under one lock; a single getter call sees either the old set or
  // the new one.
  MutexLock lock(mu_);
  appPaths_ = std::move(p);
}

// Uses the same index, 35, as createThinClientDetailsPlist; the two must stay in step. A file that
// is already gone is no error here.
void TarselDaemonController::removeThinClientDetailsPlist() {
  const std::string path = paths_.pathForApplicationFile(35);
  if (!path.empty()) ::unlink(path.c_str());
}

void TarselDaemonController::createThinClientDetailsPlist() {
  const std::string path = paths_.pathForApplicationFile(35);
  // An existing file is left as it is, whatever it contains; only a missing one is written.
  if (path.empty() || MVUtility::isFileExists(path)) return;
  (void)writePlistFile(path, Value::makeDictionary({{"IsThinClient", Value(true)}}), PlistFormat::Xml, 0644);
}

// Fills the map from home folder to profile name with the accounts of people. The names are
// filtered first, then the ids: 999 is dropped, 1000 is kept, 65534 is dropped. Accounts without a
// home are left out, since the home is the key.
void TarselDaemonController::getMacUsers() {
  std::map<std::string, std::string> users;
  for (const auto& entry : controllerServices_.accounts->all()) {
    const std::string& name = entry.name;
    if (name.empty() || name[0] == '_' || name == "nobody" || name == "root" || name == "daemon") continue;
    if (entry.uid < kFirstPersonUid || entry.uid == kOverflowUid) continue;
    if (entry.home.empty()) continue;
    // When two accounts share a home, the one listed later wins.
    users[entry.home] = name;
  }
  // The lock is taken only after the account list has been walked. The result is merged into the
  // map: known homes are overwritten, and homes whose account has disappeared stay.
  MutexLock lock(mu_);
  for (auto& [home, name] : users) homeDirProfile_[home] = name;
}

void TarselDaemonController::deleteAPICallInfoFile() {
  // Works on a copy of the map, so mu_ is free while files are read and removed. A home without
  // readable last-login details is skipped.
  for (const auto& [home, profile] : homeDirProfile()) {
    auto details = UserFiles::readDictionary(AccountFiles::lastLoginDetailsPath(home));
    if (!details) continue;
    const std::string account = details->stringFor("Username");
    // Root's record outside the home, kept per profile and account.
    const std::string file = AccountFiles::userGroupCallInfoPath(profile, account);
    // The check for a leading slash keeps unlink from acting on a path relative to the working
    // directory.
    if (!file.empty() && file[0] == '/') ::unlink(file.c_str());
  }
}

// The monitor's trace lives in each user's own folder and the monitor empties
// it itself at its size limit; root does not reach into it here.
void TarselDaemonController::truncateSessionLogs() {
  // When logs are to be retained, none of the files is touched.
  if (shouldRetainLogs()) return;
  for (const char* key : {"InteractiveSessionLog", "OperationTraceFilePath", "SyncInteractiveSessionLogFilePath",
                          "DaemonTraceFilePath", "DeduplicationTraceFilePath", "InteractiveTraceFilePath",
                          "AppInterfaceTraceFilePath", "ScheduledBackupLog", "ScheduleTraceFilePath"}) {
    // The strings in the list are lookup keys, not paths: each is resolved to a path and
    // standardised first. A key that does not end up as an absolute path is passed over.
    const std::string path = standardizePath(MVLocalizedString(key));
    if (path.empty() || path[0] != '/') continue;
    // Neither the flag nor the result is used, so a log that cannot be cut does not keep the
    // following ones from their turn.
    bool cut = false;
    (void)SessionLogTruncation::truncateFile(path, cut);
  }
}

void TarselDaemonController::moveBackupSetPlistFilesToPath(const std::string& path) {
  // A file an older installation kept in the machine-wide library folder
  // moves to the user's own folder. The Linux layout has no such older
  // place, so on a path without "/Library" nothing happens.
  const auto at = path.find("/Library");
  if (at == std::string::npos) return;
  // The part from "/Library" on gives the old place. For "/home/u/Library/App/set.plist" the
  // position is 7, so the old file is looked for at "/Library/App/set.plist" below the system
  // root.
  const std::string old = underRoot(path.substr(at));
  struct stat st {};
  // lstat does not follow a link, so a link at the old place is not a regular file and is left
  // alone.
  if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::error_code ec;
  // rename replaces a file already present at the new path. It fails when the two places are on
  // different file systems; then the old file stays where it is and no mode is changed.
  fs::rename(old, path, ec);
  if (ec) return;
  ::chmod(path.c_str(), 0644);
}

// A missing or unreadable file gives an empty dictionary, so callers can look up members without a
// check of their own.
Value TarselDaemonController::getActiveUserDetails() const {
  const std::string path = paths_.pathForApplicationFile(34);
  if (auto details = UserFiles::readDictionary(path)) return *details;
  return Value(Value::Dictionary{});
}

void TarselDaemonController::deleteTempFolders() {
  const Value details = getActiveUserDetails();
  const std::string account = details.stringFor("TarselUsername");
  // The account name becomes part of a path below which whole trees are removed, so it has to be a
  // single name component. Without this check the name could lead the removal to another folder.
  if (!UserFiles::isNameComponent(account)) return;
  const std::string folder = fillPlaceholders(MVLocalizedString("ThumbFolderPath"), {account});
  std::error_code ec;
  // The error code form keeps a missing folder from throwing: ec is set and the loop body does not
  // run. An error while stepping on ends the walk the same way.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The text may stand anywhere in the name, so both "Thumbs_1" and "oldThumbs_1" are removed.
    if (it->path().filename().string().find("Thumbs_") == std::string::npos) continue;
    // A separate error code is used because the loop condition tests ec; sharing it would let one
    // failed removal end the walk.
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
  }
}

// Takes over the login of the active user. The password comes from one of two sources, depending
// on the account type and on a marker file; with neither source it is stored empty, which clears
// the one from an earlier login.
void TarselDaemonController::setUserData(const Value& loginDetails) {
  const std::string account = loginDetails.stringFor("TarselUsername");
  const std::string older = loginDetails.stringFor("MervoUserName");
  // The account is set in paths_ before the path lookup further down goes through the same object.
  paths_.setGTarselUserName(account);
  bool encoded = false;
  if (!account.empty() && registry_->typeOfUser(account) == kUserTypeStorageService) {
    const std::string keyFile = paths_.pathForApplicationFile(111);
    // Only the presence of a file with "ENCL" appended to the name counts: for "/x/key" that is
    // "/x/keyENCL". The file is not read here.
    if (!keyFile.empty() && MVUtility::isFileExists(keyFile + "ENCL")) encoded = true;
  }
  std::string password;
  if (encoded) {
    password = MervoExtension::decryptedString(loginDetails.stringFor("EPassword"));
    // When "EPassword" yields nothing, "Password" is taken as it stands, without decryption.
    if (password.empty()) password = loginDetails.stringFor("Password");
  } else if (loginDetails.contains("TarselPassword")) {
    password = MervoExtension::decryptedString(loginDetails.stringFor("TarselPassword"));
  }
  // The registry and file checks and the choice of the password are finished by now, so mu_ is not
  // held during them.
  MutexLock lock(mu_);
  gTarselUserName_ = account;
  guserName_ = older;
  gPasswordString_ = password;
  // Unlike the three values above, these are replaced only when the dictionary has the member;
  // otherwise the value of an earlier login stays in force.
  if (loginDetails.contains("TarselPassword"))
    scriptPassword_ = MervoExtension::decryptedString(loginDetails.stringFor("TarselPassword"));
  if (loginDetails.contains("UserAtServer")) gUserAtServer_ = loginDetails.stringFor("UserAtServer");
  if (loginDetails.contains("serverName")) gServerName_ = loginDetails.stringFor("serverName");
}

void TarselDaemonController::stopAllOperationsForUser(const std::string& user, const std::string& profile) {
  // Only users of a deduplication server can have an enumeration to stop here. The other steps
  // below run for every user.
  if (registry_->isDedupServerForUserName(user)) {
    auto enumeration = registry_->getEnumerationControllerForProfile(profile, user, "Online");
    if (enumeration) {
      // The timer data goes first, then the enumeration is stopped, then its registry entry is
      // dropped. The local pointer keeps the object alive throughout.
      registry_->RemoveTimerDataForProfile(profile);
      // The registry hands out a more general type. An object that does not offer
      // DedupEnumerationControl cannot be told to stop and is merely taken out of the registry.
      if (auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(enumeration)) control->stopEnumeration();
      registry_->removeEnumerationControllerForProfile(profile, "Online");
    }
  }
  // Both user and profile must match, so a watcher working for somebody else goes on. The local
  // copy keeps the controller object alive during the stop.
  if (auto cdp = vexloCDPBackupController_;
      cdp && cdp->hasRunningWatcher() && cdp->userName() == user && cdp->profileName() == profile)
    cdp->stopCDPController();
  // A missing service is traced and the next step still runs, so the core operations are stopped
  // even without a scheduler.
  if (services_.scheduler) services_.scheduler->removeAllSchJobFromAllProfileForAUserFromPlist(user, profile);
  else messageSkipped("stopAllOperationsForUser", "scheduler");
  if (services_.coreOperations) services_.coreOperations->stopAllCoreOperationsForUser(user, profile);
  else messageSkipped("stopAllOperationsForUser", "core operation pipeline");
}

// Brings one server address up to date in three dictionaries: the profile's last login, the user's
// login details and the user's info. Each is read, changed in one member and written back whole,
// so the other members survive.
void TarselDaemonController::updateLoginDetailsForUser(const std::string& user, const std::string& profile,
                                                       const std::string& parentRemoteManageIp) {
  auto home = homeOfProfile(profile);
  if (!home || !UserFiles::isNameComponent(user)) return;
  const std::string lastLoginPath = AccountFiles::lastLoginDetailsPath(*home);
  const std::string loginPath = AccountFiles::loginDetailsPath(*home, user);
  const std::string infoPath = AccountFiles::userInfoPath(user);
  // A file that cannot be read counts as an empty dictionary, so a missing login or info file is
  // created by the writes at the end.
  Value lastLogin = UserFiles::readDictionary(lastLoginPath).value_or(Value(Value::Dictionary{}));
  Value login = UserFiles::readDictionary(loginPath).value_or(Value(Value::Dictionary{}));
  Value info = UserFiles::readDictionary(infoPath).value_or(Value(Value::Dictionary{}));
  // The change applies only when this user is the one last logged in on the profile; otherwise
  // nothing is written.
  if (lastLogin.stringFor("TarselUsername") != user) return;
  std::string member;
  // The last-login dictionary decides which member is updated in all three files. If it has both,
  // the parent member wins; if it has neither, the update ends here.
  if (lastLogin.contains("parent_remote_manage_server_https")) {
    member = "parent_remote_manage_server_https";
  } else if (lastLogin.contains("remote_manage_server_https")) {
    member = "remote_manage_server_https";
  } else {
    return;
  }
  // All three must already hold the address for the writes to be skipped. If two match and the
  // third differs, all three are written again, which brings them back in step.
  if (lastLogin.stringFor(member) == parentRemoteManageIp && login.stringFor(member) == parentRemoteManageIp &&
      info.stringFor(member) == parentRemoteManageIp)
    return;
  auto& logger = MVBackupProgressLogger::progressLogger();
  if (member == "parent_remote_manage_server_https")
    logger.logRemoteTrace("Updating Parent Remote Manage Ip for User = " + user + " Profile = " + profile + "\n", true);
  else
    logger.logRemoteTrace("Updating Remote Manage Ip (Admin account acse)for User = " + user + " Profile = " +
                              profile + "\n",
                          true);
  lastLogin.set(member, Value(parentRemoteManageIp));
  login.set(member, Value(parentRemoteManageIp));
  info.set(member, Value(parentRemoteManageIp));
  // The files are to belong to the profile's account, not to the daemon's. Without an account
  // entry no owner is passed on. The three writes do not depend on each other: a failed one does
  // not hold back the next.
  std::optional<AccountFiles::Owner> owner;
  if (auto entry = controllerServices_.accounts->byName(profile)) owner = AccountFiles::Owner{entry->uid, entry->gid};
  (void)AccountFiles::writeAccountDictionary(lastLoginPath, lastLogin, owner);
  (void)AccountFiles::writeAccountDictionary(loginPath, login, owner);
  (void)AccountFiles::writeAccountDictionary(infoPath, info, owner);
}

// ---------------------------------------------------------------------------
// Application object

void TarselDaemonController::cancelBackupProcess(TarselApplication&) {
  // Without a runner the command has no effect except a trace under its command name, so the log
  // shows that it arrived.
  if (services_.jobCommands) services_.jobCommands->cancelBackupProcess();
  else messageSkipped(std::string(TarselApplication::kCancelBackupCommand), "scheduled-job runner");
}

void TarselDaemonController::showProgress(TarselApplication&) {
  if (services_.jobCommands) services_.jobCommands->showProgress();
  else messageSkipped(std::string(TarselApplication::kShowProgressCommand), "scheduled-job runner");
}

// ---------------------------------------------------------------------------
// Queues

void TarselDaemonController::performAfterDelay(Clock::Duration delay, std::function<void()> task) {
  // The controller is passed as the target, which is what lets the destructor cancel tasks that
  // are still waiting. A task scheduled under another target would outlast it.
  mainQueue_->runLoop().performAfterDelay(this, delay, std::move(task));
}

void TarselDaemonController::runInBackground(std::function<void()> task, const std::string& name) {
  // The limit of four set in the constructor applies here: a fifth task waits until one of the
  // running ones has ended, so long tasks hold up the others.
  globalQueue_.addOperation(std::move(task), name);
}

// --- the start-up (TarselDaemonControllerStartup) ---

void TarselDaemonController::awakeFromNib() { startup_->awakeFromNib(); }

// --- the desktop application's requests (TarselDaemonControllerRequests) ---

void TarselDaemonController::checkForBackup(const BackupRestoreRequest& request) {
  // The requests object is created in the constructor and owned by the controller, so these
  // forwards need no null check.
  requests_->checkForBackup(request);
}
void TarselDaemonController::writeDaemonJobforUser(const std::string& user, const std::string& jobType,
                                                   const std::string& profile) {
  requests_->writeDaemonJobforUser(user, jobType, profile);
}
void TarselDaemonController::OperationFinishedForUser(const std::string& user, const std::string& jobType,
                                                      const std::string& profile) {
  requests_->OperationFinishedForUser(user, jobType, profile);
}
void TarselDaemonController::notifyDaemonWithOpCode(const std::string& opCode, const std::optional<Value>& backupSet,
                                                    const std::string& user, const std::string& profile) {
  requests_->notifyDaemonWithOpCode(opCode, backupSet, user, profile);
}

}  // namespace tarsel
