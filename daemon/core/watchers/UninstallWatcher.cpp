/*
 * Connects three separate triggers to the daemon's removal. moveTarselAppUninstaller puts a copy
 * of the uninstaller in the support folder, and prepareForExecuteUninstallerScript later starts
 * that copy, so staging has to come first. launchWather starts the move watch; handleFsData picks
 * out the install folder's move on the watch thread and queues the start on the main queue.
 * CheckLogedInUserChanged restarts the watch for a new console user, while checkKillForUninstall
 * ends the daemon on request. Atomic flags limit staging and the start to one attempt per process,
 * and mu_ guards the user name and the child handle.
 */
#include "daemon/core/watchers/UninstallWatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUninstallerName = "TarselUninstaller";

// A path from the string catalog in standard form. Callers still test for an empty or relative
// result before they write or delete there.
std::string key(const char* name) { return standardizePath(MVLocalizedString(name)); }

}  // namespace

// Moving "/opt/App" to "/home/u/.local/share/Trash/files/App" counts; renaming it to
// "/opt/App.old" does not, as the parent stays "/opt".
bool isInstallFolderMovedToTrash(const FolderMove& move, const std::string& installFolder) {
  if (move.from != installFolder || move.to.empty() || !move.isDirectory) return false;
  if (fs::path(move.from).parent_path() == fs::path(move.to).parent_path()) return false;
  return move.to.find("/Trash/") != std::string::npos;
}

UninstallWatcher::UninstallWatcher(Services services) : services_(std::move(services)) {
  requireService(services_.spawner, "UninstallWatcher", "a spawner");
}

// The order matters: stopping the watch ends new starts, and clearing alive_ turns starts still
// queued into no-ops.
UninstallWatcher::~UninstallWatcher() {
  if (services_.moves) services_.moves->stop();
  alive_->store(false);
  // The empty block waits its turn, so a start already running on the main queue finishes before
  // the members go. On that queue itself the wait would block forever, hence the test.
  if (controller_ && !controller_->mainQueue().isCurrent()) controller_->mainQueue().sync([] {});
  if (controller_) controller_->notificationCenter().removeObserver(this);
  MutexLock lock(mu_);
  // A running uninstaller outlives us: it must not be killed with its handle.
  if (uninstaller_ && !uninstaller_->hasExited()) (void)uninstaller_.release();
}

void UninstallWatcher::setDaemonController(TarselDaemonController* controller) { controller_ = controller; }

// lstat looks at the link itself, so a link fails the regular-file test whatever it points to.
// Mode 0644 passes; 0664 fails on the group's write bit.
bool UninstallWatcher::isFlagTrusted(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == services_.flagOwner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void UninstallWatcher::checkKillForUninstall() {
  if (!controller_) return;
  const std::string path = standardizePath(controller_->pathForApplicationFile(64));
  if (path.empty() || !MVUtility::isFileExists(path)) return;
  auto flag = readPlistFile(path);
  if (!flag || !flag->isDictionary() || !flag->boolFor("KILLDAEMON")) return;
  if (!isFlagTrusted(path)) {
    daemonTrace("Uninstall flag ignored: " + path + " is not root's own file");
    return;
  }
  // Jobs and logs are dealt with while the daemon still runs. The plist goes before
  // terminateDaemon, since a restarted daemon that found it again would end at once.
  if (auto jobs = controller_->services().jobCommands) jobs->killPreviousMervoSchRsyncExcutables();
  daemonTrace("cleanupLogFiles2");
  if (auto housekeeping = controller_->services().housekeeping) housekeeping->cleanupLogFiles();
  (void)::unlink(path.c_str());
  controller_->terminateDaemon(DaemonExitReason::Uninstall, "the uninstaller asked the daemon to end");
}

void UninstallWatcher::moveTarselAppUninstaller() {
  // The flag is set before any work, so a failed staging is not tried again in this process.
  if (staged_.exchange(true)) return;
  const std::string source = key("UninstallerSourcePath");
  const std::string folder = key("UninstallerSupportFolder");
  // remove_all below deletes a whole tree; a relative path would be taken from the current
  // directory.
  if (folder.empty() || folder[0] != '/') return;
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  (void)::chmod(folder.c_str(), 0755);
  const std::string target = folder + "/" + kUninstallerName;
  if (!MVUtility::isFileExists(source) || MVUtility::isFileExists(target)) return;
  auto bytes = readWholeFile(source);
  if (!bytes) return;
  // The staged copy keeps the uninstaller's mode: root's, executable by all.
  if (auto st = writeFileAtomically(target, *bytes, 0755); !st) daemonTrace("Uninstaller staging failed: " + st.message());
}

// A folder's own move shows in its parent, so "/opt/App" adds "/opt". Trash folders that do not
// exist yet are left out until the watch is launched again.
std::vector<std::string> UninstallWatcher::watchList() const {
  std::vector<std::string> folders;
  const std::string install = key("ApplicationInstallFolder");
  if (!install.empty()) folders.push_back(fs::path(install).parent_path().string());
  if (services_.accounts) {
    for (const auto& account : services_.accounts->all()) {
      if (account.home.empty() || account.name.empty() || account.name[0] == '.') continue;
      const std::string trash = account.home + "/.local/share/Trash/files";
      if (MVUtility::isDirectory(trash)) folders.push_back(trash);
    }
  }
  return folders;
}

void UninstallWatcher::launchWather() {
  if (!controller_ || !services_.moves) return;
  // CheckLogedInUserChanged calls launchWather again; without this test each restart would add
  // another observer.
  if (controller_->notificationCenter().observerCount("desktopAppStarted") == 0)
    controller_->notificationCenter().addObserver("desktopAppStarted", this,
                                                  [this](const Value&) { CheckLogedInUserChanged(); });
  {
    MutexLock lock(mu_);
    mConsoleUser_ = services_.consoleUser ? services_.consoleUser->currentConsoleUser().value_or("") : "";
  }
  if (auto st = services_.moves->start(watchList(), [this](const std::vector<FolderMove>& m) { handleFsData(m); }); !st)
    daemonTrace("Uninstall watch could not start: " + st.message());
}

void UninstallWatcher::CheckLogedInUserChanged() {
  if (!services_.consoleUser || uninstallCalled_) return;
  const std::string now = services_.consoleUser->currentConsoleUser().value_or("");
  {
    // The lock ends with this block because launchWather takes mu_ itself.
    MutexLock lock(mu_);
    if (mConsoleUser_.empty() || now.empty() || now == "loginwindow" || now == mConsoleUser_) return;
  }
  daemonTrace("***** stopWatcher called so Stoping startWatcherThread  ********");
  services_.moves->stop();
  launchWather();
}

void UninstallWatcher::handleFsData(const std::vector<FolderMove>& moves) {
  const std::string install = key("ApplicationInstallFolder");
  for (const auto& move : moves) {
    if (!isInstallFolderMovedToTrash(move, install)) continue;
    // Several matching moves, in one batch or in later ones, still give one start: exchange
    // returns false only the first time.
    if (uninstallCalled_.exchange(true)) return;
    daemonTrace("***** Started uninstaller " + MVLocalizedString("ApplicationName") + " process ********");
    // The block holds its own reference to the flag, so it can test it even after the watcher is
    // gone, before it touches any member.
    auto alive = alive_;
    if (controller_) controller_->mainQueue().async([this, alive] {
      if (alive->load()) prepareForExecuteUninstallerScript();
    });
    return;
  }
}

void UninstallWatcher::prepareForExecuteUninstallerScript() {
  const std::string marker = key("UninstallMarkerPath");
  // Written before the spawn so the uninstaller can find it from its first moment; a failed write
  // does not hold the start back.
  if (!marker.empty() && marker[0] == '/') (void)writeFileAtomically(marker, "1", 0644);
  SpawnRequest request;
  request.executable = key("UninstallerSupportFolder") + "/" + kUninstallerName;
  request.arguments = {key("ApplicationRootFolderPath"), MVLocalizedString("ApplicationFullName")};
  auto child = services_.spawner->spawn(request);
  if (!child) {
    daemonTrace("Uninstaller could not start: " + child.status().message());
    return;
  }
  // The handle is kept so that the destructor can release it if the uninstaller is still running.
  MutexLock lock(mu_);
  uninstaller_ = std::move(child).value();
}

}  // namespace tarsel
