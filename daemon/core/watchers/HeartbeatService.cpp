/*
 * Runs the controller's recurring work and its start-up housekeeping. Each timer start method
 * hands a body to startThread, which gives it a queue and a repeating timer of its own, so a slow
 * body does not hold up the others. The bodies reach paths, run state and the database through the
 * controller, so setDaemonController must come first; until then the start and housekeeping
 * methods return without effect. Housekeeping runs directly on the caller's thread and passes over
 * failed file calls, so one bad path does not stop the rest.
 */
#include "daemon/core/watchers/HeartbeatService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link counts with its own size and not its target's. A failure gives 0,
// which keeps a missing file below every limit in cleanupLogFiles.
std::uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Removes a member from a plist dictionary file, when it has it.
void removeMember(const std::string& path, const char* member) {
  // A file that is no readable dictionary, or lacks the member, is left untouched: nothing is
  // created or rewritten without need.
  auto plist = readPlistFile(path);
  if (!plist || !plist->isDictionary() || !plist->contains(member)) return;
  Value copy = *plist;
  copy.erase(member);
  (void)writePlistFile(path, copy, PlistFormat::Xml, 0644);
}

}  // namespace

HeartbeatService::HeartbeatService(Services services)
    : services_(std::move(services)), volumes_({services_.mounts, services_.operations}) {}

// The timer queues go first, because their bodies use this object and the controller. The volume
// watch is then stopped on the main queue, where it runs, and sync waits for that before the
// members are destroyed.
HeartbeatService::~HeartbeatService() {
  heartbeat_.reset();
  poll_.reset();
  cleanup_.reset();
  if (controller_) controller_->mainQueue().sync([this] { volumes_.stop(); });
}

void HeartbeatService::setDaemonController(TarselDaemonController* controller) { controller_ = controller; }

// exchange returns the flag's former value, so only the first caller sees false and traces; a
// repeating timer would otherwise write the same line at every run.
void HeartbeatService::skippedOnce(std::atomic<bool>& flag, const std::string& step) {
  if (!flag.exchange(true)) daemonTrace("Heartbeat: not available in this program; skipped: " + step);
}

std::unique_ptr<DispatchQueue> HeartbeatService::startThread(const char* name, Clock::Duration interval,
                                                             std::function<void()> body) {
  // The timer is added from the new queue itself, the one that runs this loop. Because sync waits,
  // capturing the body by reference is valid until scheduleTimer has taken it.
  auto queue = std::make_unique<DispatchQueue>(name, &controller_->clock());
  RunLoop* loop = &queue->runLoop();
  queue->sync([loop, interval, &body, this] { loop->scheduleTimer(interval, true, body, this); });
  return queue;
}

void HeartbeatService::startCheckForUpdateTimer() {
  // An existing queue means the timer already runs, so a repeated call does not add a second one.
  if (!controller_ || heartbeat_) return;
  heartbeat_ = startThread("heartbeat", kHeartbeatInterval, [this] { checkForUpdate(); });
}

void HeartbeatService::checkForStopTransferTimer() {
  if (!controller_ || poll_) return;
  poll_ = startThread("backupSetPoll", kBackupSetPollInterval, [this] { checkForStopTransfer(); });
}

void HeartbeatService::startPeriodicCleanupTimer() {
  if (!controller_ || cleanup_) return;
  cleanup_ = startThread("periodicCleanup", kPeriodicCleanupInterval, [this] {
    // Looked up at every run and not captured at the start; without a database the run is skipped.
    const auto ldb = controller_->services().localDatabase;
    if (!ldb) return skippedOnce(noCleanup_, "periodic clean-up");
    try {
      ldb->performPeriodicCleanupOperation();
    } catch (const std::exception& e) {
      daemonTrace(std::string("Periodic cleanup Exception rasied ") + e.what());
    }
  });
}

bool HeartbeatService::mIsVexloUser() const { return controller_ && controller_->runState().storageServiceUser(); }

void HeartbeatService::checkForUpdate() {
  if (!controller_) return;
  // 1: the update check.
  if (services_.update) {
    try {
      services_.update->checkForUpdate();
    } catch (const std::exception& e) {
      daemonTrace(std::string("Update check Exception rasied ") + e.what());
    }
  } else {
    skippedOnce(noUpdateCheck_, "update check");
  }
  // 2: no account known yet: load it from the console user's last-login details.
  if (controller_->guserName().empty() || controller_->gTarselUserName().empty()) {
    const std::string path = controller_->pathForApplicationFile(34);
    if (!path.empty() && MVUtility::isFileExists(path)) {
      // The details are read now but applied after the delay, on the heartbeat's own loop. The
      // block holds copies of the controller pointer and the details, so it needs nothing from
      // this object. When this method is called directly with no heartbeat thread, nothing is
      // scheduled.
      TarselDaemonController* controller = controller_;
      const Value details = controller_->getActiveUserDetails();
      if (heartbeat_)
        heartbeat_->runLoop().performAfterDelay(this, kSetUserDataDelay,
                                                [controller, details] { controller->setUserData(details); });
    }
  }
  // 3: the scheduled re-enumeration.
  if (services_.enumeration) {
    if (services_.enumeration->checkDedupStatusFromPlist()) services_.enumeration->checkForEnumeration();
  } else {
    skippedOnce(noEnumeration_, "scheduled re-enumeration");
  }
  // 4: the kill flag and the storage-service flag.
  try {
    if (auto uninstall = controller_->services().uninstallWatch) uninstall->checkKillForUninstall();
    const std::string details = controller_->pathForApplicationFile(110);
    // Taken afresh from the file's presence at every beat, so creating or deleting the file shows
    // at the next one. An empty path counts as no file.
    controller_->runState().setStorageServiceUser(!details.empty() && MVUtility::isFileExists(details));
  } catch (const std::exception& e) {
    daemonTrace(std::string("CheckForUpdate Exception rasied ") + e.what());
    controller_->terminateDaemon(DaemonExitReason::TimerException, std::string("heartbeat: ") + e.what());
  }
}

void HeartbeatService::checkForStopTransfer() {
  if (!controller_) return;
  if (!services_.backupSets) return skippedOnce(noSizeCheck_, "backup-set change poll");
  try {
    // If the first check throws, the second is not reached in this pass.
    services_.backupSets->backupSetDidChange();
    services_.backupSets->localBackupSetDidChange();
  } catch (const std::exception& e) {
    daemonTrace(std::string("CheckFor stop Progress Exception rasied ") + e.what());
    controller_->terminateDaemon(DaemonExitReason::TimerException, std::string("backup-set poll: ") + e.what());
  }
}

void HeartbeatService::monitorVolumes() {
  if (!controller_) return;
  volumes_.start(*controller_);
}

void HeartbeatService::checkForApplicationSupportFolders() {
  if (!controller_) return;
  const auto accounts = controller_->controllerServices().accounts;
  const std::string console = controller_->mConsoleUserName();
  std::optional<AccountEntry> owner;
  // Without a console user or an account entry the owner stays empty, and the folders below keep
  // the owner they have.
  if (accounts && !console.empty()) owner = accounts->byName(console);
  // mkdir makes one level only, so a folder whose parent is missing stays absent and the later
  // calls on it fail silently. The slash added to the home in the ownership test keeps the home
  // /home/al from matching /home/alice/x.
  for (const int code : {2, 3, 42, 40}) {
    const std::string folder = standardizePath(controller_->pathForApplicationFile(code));
    // A relative path would be resolved against the daemon's working directory, so only absolute
    // ones are used.
    if (folder.empty() || folder[0] != '/') continue;
    if (!MVUtility::isFileExists(folder)) (void)::mkdir(folder.c_str(), 0755);
    // Readable by the monitors, writable by the owner only (never 0777).
    (void)::chmod(folder.c_str(), 0755);
    // Folders inside the console user's home belong to that user.
    if (owner && !owner->home.empty() && folder.rfind(owner->home + "/", 0) == 0)
      (void)::lchown(folder.c_str(), owner->uid, owner->gid);
  }
}

void HeartbeatService::cleanupLogFiles() {
  if (!controller_ || MVUtility::shouldRetainLogs()) return;
  // The monitor's trace is not among them: each monitor keeps its own in its
  // user's folder and empties it at its limit.
  const std::pair<int, std::uint64_t> limits[] = {{27, 204801}, {28, 204801}, {31, 204801},
                                                  {0, 204801},  {24, 204801}, {25, 204801}};
  for (const auto& [code, limit] : limits) {
    const std::string path = standardizePath(controller_->pathForApplicationFile(code));
    // The limit is the first size that is removed: a log of 204800 bytes stays, one of 204801
    // goes. The file is deleted whole, not shortened.
    if (path.empty() || sizeOf(path) < limit) continue;
    if (code == 31) daemonTrace("Removing ScheduleBackupLog");
    (void)::unlink(path.c_str());
  }
}

void HeartbeatService::deleteProcessFilesForAllAccounts() {
  if (!controller_) return;
  const std::string support = MVLocalizedString("ApplicationSupportFolderPath");
  // A set, because the console user's home may also be in the profile map; each home is then
  // visited once.
  std::set<std::string> homes;
  for (const auto& [home, profile] : controller_->homeDirProfile()) homes.insert(home);
  if (auto home = controller_->filePaths().consoleUserHome()) homes.insert(*home);
  for (const auto& home : homes) {
    std::error_code ec;
    // With the error code, a home that lacks the support folder gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(home + support, ec)) {
      const fs::path schedule = entry.path() / "Processfiles" / "schedule";
      std::error_code ignored;
      // symlink_status does not follow links, so a dangling link is still found, and remove_all
      // then deletes the link and not its target.
      if (fs::symlink_status(schedule, ignored).type() != fs::file_type::not_found) fs::remove_all(schedule, ignored);
    }
  }
}

void HeartbeatService::clearSchedulerBackupStatus() {
  if (!controller_) return;
  const std::string status = standardizePath(controller_->pathForApplicationFile(20));
  if (status.empty()) return;
  removeMember(status, "Schedule");
  // The second file is looked for beside the first: a status file /a/b/s.plist leads to
  // /a/b/CDPbkpstat.plist.
  removeMember((fs::path(status).parent_path() / "CDPbkpstat.plist").string(), "CDP");
}

}  // namespace tarsel
