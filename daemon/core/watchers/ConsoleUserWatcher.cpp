/*
 * Follows who sits at the console and ends the daemon when a user returns to a session recorded as
 * logged out. Session notifications are moved onto a detector queue, where MyNotificationProc
 * updates the controller's user name and, if the active session changed, posts
 * profileSwitchHandler to the controller's main queue. That handler works through a plist holding
 * login and logout flags per user, rereading the file between steps. setDaemonController must come
 * before startConsoleUserDetector, which does nothing without a controller.
 */
#include "daemon/core/watchers/ConsoleUserWatcher.h"

#include <filesystem>
#include <stdexcept>

#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/process/ProcessLookup.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "platform/RealConsoleUser.h"

#include <utmpx.h>

#include <cstring>

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// An unreadable file gives an empty list, and a cut-off record at the end is ignored. A user with
// several sessions appears several times.
std::vector<std::string> usersFromUtmp(const std::string& path) {
  std::vector<std::string> users;
  auto bytes = readWholeFile(path, 64u << 20);
  if (!bytes) return users;
  for (std::size_t off = 0; off + sizeof(struct utmpx) <= bytes->size(); off += sizeof(struct utmpx)) {
    struct utmpx u;
    // Copied out because the byte buffer need not be aligned for the struct.
    std::memcpy(&u, bytes->data() + off, sizeof u);
    if (u.ut_type != USER_PROCESS) continue;
    // ut_user has no terminating zero when the name fills the field, so the length is bounded.
    std::string user(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user));
    if (!user.empty()) users.push_back(std::move(user));
  }
  return users;
}

// The result points into `entries`, so changes made through it show up when that array is written.
// Do not use it after the array has grown or gone. With duplicate names the first entry wins.
Value* entryFor(Value& entries, const std::string& user) {
  if (!entries.isArray()) return nullptr;
  for (Value& e : entries.array())
    if (e.isDictionary() && e.stringFor("UserName") == user) return &e;
  return nullptr;
}

}  // namespace

Value newLogoutStateEntry(const std::string& userName) {
  return Value::makeDictionary({{"BackupProgressState", Value(false)},
                                {"LoginState", Value(false)},
                                {"LogoutState", Value(false)},
                                {"UserName", Value(userName)}});
}

ConsoleUserWatcher::ConsoleUserWatcher(Services services)
    : services_(std::move(services)), accountRules_(MVLocalizedString("ApplicationRootFolderPath")) {}

// The order matters: the session callback holds a raw pointer to the detector queue, so the
// sessions stop before that queue is destroyed. Clearing alive_ turns away handlers that have not
// started; the empty sync waits for one that has. It is skipped on the main queue, which would be
// waiting for itself.
ConsoleUserWatcher::~ConsoleUserWatcher() {
  if (services_.sessions) services_.sessions->stop();
  thread_.reset();
  alive_->store(false);
  // A switch handler already queued on the main queue must not outlive us.
  if (controller_ && !controller_->mainQueue().isCurrent()) controller_->mainQueue().sync([] {});
}

void ConsoleUserWatcher::setDaemonController(TarselDaemonController* controller) { controller_ = controller; }

void ConsoleUserWatcher::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
}

std::string ConsoleUserWatcher::currentUserName() const { return controller_ ? controller_->mConsoleUserName() : ""; }

void ConsoleUserWatcher::startConsoleUserDetector() {
  if (thread_ || !controller_) return;
  thread_ = std::make_unique<DispatchQueue>("ConsoleUserDetector", &controller_->clock());
  thread_->sync([this] {
    // The console user as the watch starts; nobody leaves the last one in place.
    if (auto user = services_.consoleUser->currentConsoleUser(); user && !user->empty())
      controller_->setPresentConsoleUserName(*user);
    // Recorded before notifications start, or the first one would pass for a session switch.
    MutexLock lock(mu_);
    lastSession_ = services_.sessions ? services_.sessions->activeSession() : "";
  });
  if (!services_.sessions) return;
  DispatchQueue* thread = thread_.get();
  if (auto st = services_.sessions->start([this, thread] { thread->async([this] { MyNotificationProc(); }); }); !st)
    trace("Console user watch could not start: " + st.message());
}

// User and session are compared separately: the same user in another session still counts as a
// switch. The new name is stored before the handler is posted, so the handler looks up the entry
// of the user who has arrived.
void ConsoleUserWatcher::MyNotificationProc() {
  if (!controller_) return;
  const std::optional<std::string> user = services_.consoleUser->currentConsoleUser();
  if (user && !user->empty() && *user != controller_->mConsoleUserName()) {
    controller_->setPresentConsoleUserName(*user);
    didConsoleUserChanged(*user);
  }
  if (!services_.sessions) return;
  const std::string session = services_.sessions->activeSession();
  bool switched = false;
  {
    MutexLock lock(mu_);
    switched = session != lastSession_;
    lastSession_ = session;
  }
  if (switched) {
    auto alive = alive_;
    controller_->mainQueue().async([this, alive] {
      if (alive->load()) profileSwitchHandler();
    });
  }
}

void ConsoleUserWatcher::didConsoleUserChanged(const std::string& name) {
  // A blank name or the login window is not a person, so no profile or home path is recorded for
  // it.
  if (!controller_ || name.empty() || name == " " || name == "loginwindow") return;
  bool known = false;
  for (const auto& [home, profile] : controller_->homeDirProfile())
    if (profile == name) known = true;
  if (!known) {
    if (auto account = services_.accounts->byName(name); account && !account->home.empty())
      controller_->addHomeDirProfile(account->home, name);
  }
  // The console user is looked up again instead of taken from `name`, so the home path written
  // belongs to whoever that lookup reports now.
  const std::string console = MVUtility::getConsoleUserName(*services_.consoleUser, *services_.accounts);
  if (auto account = services_.accounts->byName(console); account && !account->home.empty()) {
    if (auto st = accountRules_.writeUserHomePath(account->home); !st) trace("writeUserHomePath: " + st.message());
  }
}

// A missing file, an unreadable one and one that is not an array all come back as an empty array,
// so callers can search or append without further tests.
Value ConsoleUserWatcher::readLogoutState() const {
  if (!controller_) return Value::makeArray();
  auto value = readPlistFile(standardizePath(controller_->pathForApplicationFile(88)));
  if (!value || !value->isArray()) return Value::makeArray();
  return *value;
}

bool ConsoleUserWatcher::writeLogoutState(const Value& entries) const {
  const std::string path = standardizePath(controller_->pathForApplicationFile(88));
  if (path.empty()) return false;
  std::error_code ec;
  // The error is ignored here because a missing folder makes the write below fail, and that is
  // reported.
  fs::create_directories(fs::path(path).parent_path(), ec);
  return writePlistFile(path, entries, PlistFormat::Xml, 0644).isOk();
}

void ConsoleUserWatcher::createUserLogoutStatePlist() {
  const std::string path = standardizePath(controller_->pathForApplicationFile(88));
  const std::string user = currentUserName();
  if (!MVUtility::isFileExists(path)) {
    (void)writeLogoutState(Value::makeArray({newLogoutStateEntry(user)}));
    return;
  }
  Value entries = readLogoutState();
  if (entryFor(entries, user)) return;
  entries.push(newLogoutStateEntry(user));
  (void)writeLogoutState(entries);
}

bool ConsoleUserWatcher::isApplicationRunningForLogoff(const std::string& processName,
                                                       const std::optional<std::string>& user) const {
  if (!user || user->empty() || !services_.processes) return false;
  return processIDsForUserName(*services_.processes, processName, *user, *services_.accounts) > 0;
}

// The process is looked up for `profileName`, but the flags changed are those of the controller's
// current user. Not running turns login=false, logout=false into logout=true; running turns
// logout=true, login=false into login=true, logout=false. Other combinations keep their flags.
void ConsoleUserWatcher::checkIfApplicationIsRunningForProfile(const std::optional<std::string>& profileName) {
  const std::string user = currentUserName();
  Value entries = readLogoutState();
  Value* entry = entryFor(entries, user);
  const bool logout = entry && entry->boolFor("LogoutState");
  const bool login = entry && entry->boolFor("LoginState");
  if (!isApplicationRunningForLogoff(services_.sessionProcessName, profileName)) {
    trace(fillPlaceholders("Application not running for profileName: %@|mConsoleUserName: %@",
                           {profileName.value_or("(null)"), user}));
    if (entry && !login && !logout) {
      entry->set("LogoutState", Value(true));
      entry->set("LoginState", Value(false));
    }
    (void)writeLogoutState(entries);
    return;
  }
  if (entry && logout && !login) {
    entry->set("LogoutState", Value(false));
    entry->set("LoginState", Value(true));
    trace(fillPlaceholders("Application running for profileName: %@ and updated logout - login states: %@",
                           {profileName.value_or("(null)"), entry->toJson()}));
    (void)writeLogoutState(entries);
  }
}

std::string ConsoleUserWatcher::profileNameForConsole() const {
  return services_.consoleUser->currentConsoleUser().value_or("");
}

std::vector<std::string> SystemLoginRecords::loggedInUsers() const {
  // Under a sandbox root the machine's real login records are not consulted; the list holds at
  // most the one user named by the sandbox file.
  if (isSandboxRoot()) {
    if (auto user = consoleUserFromSandboxFile()) return {*user};
    return {};
  }
  return usersFromUtmp("/var/run/utmp");
}

std::vector<std::string> ConsoleUserWatcher::loggedInUsers() const {
  if (services_.loginRecords) return services_.loginRecords->loggedInUsers();
  return {};
}

// Confirms the current user against the login records, for the case where the console shows
// someone else. No match gives nullopt, which the process check treats as not running.
std::optional<std::string> ConsoleUserWatcher::consoleUserNameformultipleprofileName() const {
  const std::string current = currentUserName();
  for (const auto& user : loggedInUsers())
    if (user == current) return current;
  return std::nullopt;
}

bool ConsoleUserWatcher::isConsoleUserNameNIL() const {
  const auto user = services_.consoleUser->currentConsoleUser();
  return !user || user->empty() || *user == "loginwindow";
}

// It takes two switches to end the daemon. With both flags false and no process running, the first
// sets LogoutState and returns below. At a later switch with the process running, the check sets
// LoginState, and this method clears both flags and terminates.
void ConsoleUserWatcher::profileSwitchHandler() {
  if (!controller_) return;
  try {
    trace("Profile switch found");
    createUserLogoutStatePlist();
    const std::string current = currentUserName();
    const std::optional<std::string> profile =
        profileNameForConsole() == current ? std::optional<std::string>(current) : consoleUserNameformultipleprofileName();
    checkIfApplicationIsRunningForProfile(profile);

    // Read again, since the check above changed its own copy and saved it to the file.
    Value entries = readLogoutState();
    Value* entry = entryFor(entries, current);
    if (!entry || entry->boolFor("LogoutState") || !entry->boolFor("LoginState")) return;
    entry->set("LogoutState", Value(false));
    entry->set("LoginState", Value(false));
    trace("theuserLogoffDictEditted YES: " + entry->toJson());
    // The cleared flags must be on disk before the daemon ends. Otherwise a later run would find
    // LoginState still true and terminate again at its next switch.
    if (!writeLogoutState(entries)) return;
    trace("[LMode]: Statement 9: " + entries.toJson());
    controller_->terminateDaemon(DaemonExitReason::SessionSwitch,
                                 "the console user " + current + " is back in a session recorded as logged out");
  } catch (const std::exception& e) {
    trace("[LMode]: Statement 2");
    trace(std::string("checforShowProgress  Exception rasied ") + e.what());
    controller_->terminateDaemon(DaemonExitReason::TimerException, std::string("session switch: ") + e.what());
  }
}

void ConsoleUserWatcher::updateSchedularPauseState() {
  if (!controller_) return;
  // Without a scheduler account the folder would be the parent of every
  // account's folder, whose pause file nobody reads.
  const std::string account = controller_->CurrentSchedulerUser();
  if (account.empty()) return;
  const std::string folder = standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {account}));
  // A relative path would create the folder under the daemon's working directory.
  if (folder.empty() || folder[0] != '/') return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  (void)writeFileAtomically(folder + "/pause.txt", "0", 0644);
}

}  // namespace tarsel
