// TarselDaemonController::awakeFromNib: the daemon's start-up, step by step.
// Each step of a service that is not built into this program is skipped and
// named in one trace line per missing service at the end of the start-up.
#include "daemon/core/controller/TarselDaemonControllerStartup.h"

#include <unistd.h>

#include <filesystem>

#include "daemon/core/messages/DaemonNotifications.h"
#include "daemon/core/local_storage/LentUploadFolders.h"
#include "daemon/core/RestartRule.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/EngineRecords.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/users/User.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Wait before the first periodic clean-up of the local file database, counted from the point in
// awakeFromNib that schedules it.
constexpr auto kPeriodicCleanupDelay = std::chrono::seconds(60);
// 86400 seconds are 24 hours, the interval of the daily usage upload.
constexpr auto kLocalBackupUsageInterval = std::chrono::seconds(86400);

// Formats a time in the machine's local time zone. The text and its terminator must fit into 64
// bytes, since strftime leaves the buffer's contents undefined when they do not. The pattern used
// for the usage stamp needs 20: 10 for the date, 1 blank, 8 for the time and the terminator.
std::string formatDate(Clock::WallTime t, const char* pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, pattern, &local);
  return buffer;
}

}  // namespace

// Adds the step to the service's entry, or starts an entry if there is none, so a service missed
// in several places still gets one line. Entries keep the order in which the services were first
// missed. It takes mu_ itself, so callers do not hold it.
void TarselDaemonControllerStartup::skipped(const char* service, const char* step) {
  MutexLock lock(c_.mu_);
  for (auto& [name, steps] : c_.skippedSteps_) {
    if (name == service) {
      steps.emplace_back(step);
      return;
    }
  }
  c_.skippedSteps_.push_back({service, {step}});
}

void TarselDaemonControllerStartup::reportSkippedSteps() {
  std::vector<std::pair<std::string, std::vector<std::string>>> all;
  {
    MutexLock lock(c_.mu_);
    // Swapping empties the shared list and lets the tracing run without the lock. It also means
    // that a second call reports only what was skipped after the first.
    all.swap(c_.skippedSteps_);
  }
  for (const auto& [service, steps] : all) {
    std::string line = "Start-up: not available in this program: " + service + "; skipped:";
    for (std::size_t i = 0; i < steps.size(); ++i) line += (i ? ", " : " ") + steps[i];
    c_.daemonTrace(line);
  }
}

// Checks the machine identifier and returns a message only when it is unusable. The message is
// returned, not written to all the traces here, because this step runs before the log clean-up;
// awakeFromNib writes it after the start line.
std::optional<std::string> TarselDaemonControllerStartup::machineIdentifierStep() {
  if (!c_.controllerServices_.machine) {
    skipped("machine identity", "machine identifier check");
    return std::nullopt;
  }
  const std::string id = MVUtility::machineIDForNullCheck(*c_.controllerServices_.machine);
  // This is a plain substring test: an identifier with "null" anywhere in it counts as faulty, and
  // every other one ends the step without touching the file.
  if (id.find("null") == std::string::npos) return std::nullopt;
  c_.daemonTrace("MacSerial number issue found");
  const std::string path = standardizePath(MVLocalizedString("RootMachineInfoPath"));
  // A "machineId" string already on file is kept and only reported. Generating a new one at each
  // start would change the machine's stored identity from run to run.
  if (auto info = readPlistFile(path); info && info->isDictionary()) {
    if (const Value* stored = info->get("machineId"); stored && stored->isString())
      return "Read: " + stored->string() + " handling mac serial number issue";
  }
  const std::string fresh = MVUtility::randomStringOfLength(32);
  std::error_code ec;
  fs::create_directories(deletingLastPathComponent(path), ec);
  (void)writePlistFile(path, Value::makeDictionary({{"machineId", Value(fresh)}}), PlistFormat::Xml, 0644);
  return "Write: " + fresh + " handling mac serial number issue";
}

// Sets the flags the later steps start from and decides whether the network counts as reachable.
// If the recorded last start is recent enough for RestartRule, it is taken as reachable without a
// test; otherwise the internet service is asked, and without that service it counts as
// unreachable.
void TarselDaemonControllerStartup::restartRuleStep() {
  c_.runState_.setMachineAwake(true);
  c_.runState_.setDatabaseOverWebSocket(true);
  const auto last = RestartRule::lastStart(standardizePath(MVLocalizedString("RemoteLoginCount")));
  if (RestartRule::isRestart(last, c_.clock_->now())) {
    c_.runState_.setNetworkReachable(true);
    c_.daemonTrace("Daemon restarted within 301 seconds of its last start; the network counts as reachable");
    return;
  }
  if (c_.controllerServices_.internet) {
    const bool reachable = c_.controllerServices_.internet->isActiveInternetAvailable();
    c_.runState_.setNetworkReachable(reachable);
    c_.daemonTrace(std::string("Start-up reachability test: the network is ") + (reachable ? "reachable" : "unreachable"));
  } else {
    c_.runState_.setNetworkReachable(false);
    skipped("internet check", "network reachability test (the network counts as unreachable)");
  }
}

// Writes the default settings, both "0", only when the file does not exist, so values set earlier
// survive a restart. The path must be absolute: a relative one would create folders below whatever
// the working directory happens to be.
void TarselDaemonControllerStartup::writeRetentionSettings() {
  const std::string path = standardizePath(MVLocalizedString("RetainDetailsFile"));
  if (path.empty() || path[0] != '/' || MVUtility::isFileExists(path)) return;
  std::error_code ec;
  fs::create_directories(deletingLastPathComponent(path), ec);
  (void)writePlistFile(path,
                       Value::makeDictionary({{"ShouldRetainLogs", Value("0")},
                                              {"ShouldRetainCoreOperationFiles", Value("0")}}),
                       PlistFormat::Xml, 0644);
}

// Takes the jobs still on record from the last run and traces them if there are any. A job that
// had ended normally is not expected here, so entries mean that the daemon stopped in the middle
// of one.
void TarselDaemonControllerStartup::clearJobsOfPreviousRun() {
  const Value leftovers = c_.currentJobs_.takeLeftovers();
  if (leftovers.isDictionary() && leftovers.size() > 0) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "------Daemon quit during operation in progress : " + leftovers.toJson(true) + "--------", true);
  }
}

void TarselDaemonControllerStartup::removeWorkFilesOfPreviousRun(std::chrono::system_clock::time_point startedAt) {
  // No backup or restore runs before the socket opens: the engines' lists and
  // output files in the accounts' work folders belong to a run that died.
  std::string root;
  {
    MutexLock lock(c_.mu_);
    root = c_.appPaths_.root;
  }
  // This check guards the deletions below. With an empty root, root + "/users" would be "/users"
  // at the top of the file system, and a relative root would point below the working directory.
  if (root.empty() || root[0] != '/') return;
  std::error_code ec;
  // The setting spares only the work folders. Lent upload folders and leftover temporary files are
  // removed whether it is on or off.
  if (!MVUtility::shouldRetainCoreOperationFiles()) {
    // With the error code given, a users folder that is missing or cannot be opened yields an
    // empty iteration instead of an exception, so a first start passes through here without harm.
    for (const auto& account : fs::directory_iterator(root + "/users", ec)) {
      // is_directory follows links, so links are ruled out by a test of their own. Otherwise an
      // account entry that links elsewhere would have folders deleted outside the root.
      if (account.is_symlink(ec) || !account.is_directory(ec)) continue;
      for (const char* work : {"Operation/Backup", "Operation/Restore"}) {
        const fs::path folder = account.path() / work;
        std::error_code removeError;
        // symlink_status looks at the entry itself, so a work folder that is a link does not count
        // as a directory and stays. The count returned by remove_all keeps the trace line away
        // when there was nothing to remove.
        if (fs::is_directory(fs::symlink_status(folder, removeError)) && fs::remove_all(folder, removeError) > 0)
          c_.daemonTrace("Removed the work files of an interrupted operation: " + folder.string());
      }
    }
  }
  // Folders lent to users for uploads the last process did not finish.
  (void)removeLeftoverLentUploadFolders(lentUploadFoldersParent());
  // Temporary files of writes the last process did not finish (file times
  // are the machine's, so the start time is too, not the Clock's).
  const std::size_t removed = removeLeftoverTemporaries(root, startedAt);
  if (removed > 0)
    c_.daemonTrace("Removed " + std::to_string(removed) + " temporary file(s) of writes the last run did not finish");
}

// Connects the power watcher to the sleep and wake notifications. The handlers hold their own copy
// of the service pointer and do not use this object.
void TarselDaemonControllerStartup::observeNotifications() {
  if (c_.services_.powerWatch) {
    auto power = c_.services_.powerWatch;
    c_.notifications_->addObserver(std::string(kWorkspaceWillSleepNotification), &c_,
                                [power](const Value&) { power->sleepEventHandler(); });
    c_.notifications_->addObserver(std::string(kWorkspaceDidWakeNotification), &c_,
                                [power](const Value&) { power->wakeEventHandler(); });
    // The watch starts after both observers are in place, so that a sleep or wake reported right
    // at its start finds its handler.
    power->startSleepWakeWatch();
  } else {
    skipped("power watcher", "sleep and wake handlers");
  }
}

// Schedules the daily usage upload on the main queue's run loop and writes a time stamp file. The
// stamp is written even when the usage service is missing, and only the timer is recorded as
// skipped.
void TarselDaemonControllerStartup::startLocalBackupUsageTimer() {
  if (c_.services_.localBackupUsage) {
    auto usage = c_.services_.localBackupUsage;
    c_.mainQueue_->runLoop().scheduleTimer(kLocalBackupUsageInterval, true, [usage] { usage->uploadLocalBackupQuota(); },
                                        &c_);
  } else {
    skipped("local-backup usage report", "daily local-backup usage upload");
  }
  const std::string stamp = standardizePath(MVLocalizedString("LocalBackupUsedSpace"));
  if (!stamp.empty() && stamp[0] == '/') {
    std::error_code ec;
    fs::create_directories(deletingLastPathComponent(stamp), ec);
    (void)writeFileAtomically(stamp, formatDate(c_.clock_->now(), "%m/%d/%Y %H:%M:%S"), 0644);
  }
}

// Runs the start-up straight through on the calling thread. A missing service is noted through
// skipped and the run goes on; the only early end is a local socket that could not be set up.
// Steps rely on earlier ones, such as the clean-up of the previous run before the socket opens, so
// keep their order when adding one.
void TarselDaemonControllerStartup::awakeFromNib() {
  // Taken before any other step, as the cutoff that removeWorkFilesOfPreviousRun hands on to tell
  // the last run's temporary files from those this run writes during its own start-up.
  const auto startedAt = std::chrono::system_clock::now();
  auto& logger = MVBackupProgressLogger::progressLogger();
  const auto& s = c_.services_;

  // 1-6: identity, paths, folders, client identity, logs.
  const std::optional<std::string> startMessage = machineIdentifierStep();
  c_.loadAppFilePath();
  c_.removeThinClientDetailsPlist();
  if (s.housekeeping) s.housekeeping->checkForApplicationSupportFolders();
  else skipped("housekeeping", "checkForApplicationSupportFolders");
  c_.daemonIdentity_.SaveCertificateIdentityData();
  if (s.housekeeping) s.housekeeping->cleanupLogFiles();
  else skipped("housekeeping", "cleanupLogFiles");
  c_.truncateSessionLogs();

  // 7: the start line in every trace.
  const std::string start = "------Start of awakeFromNib: Daemon start--------";
  logger.logDaemonTrace(start, true);
  logger.logRemoteTrace(start, true);
  logger.logInteractiveTrace(start, true);
  logger.logDedupTrace(start, true);
  // The message of the first step was held back until the log files had been cleaned up and
  // truncated. It also goes to the application interface trace, which does not get the start line.
  if (startMessage) {
    logger.logDaemonTrace(*startMessage, true);
    logger.logRemoteTrace(*startMessage, true);
    logger.logInteractiveTrace(*startMessage, true);
    logger.logDedupTrace(*startMessage, true);
    logger.logAppInterfaceTrace(*startMessage, true);
  }

  // 8: keychain unlock.
  if (auto unlock = readPlistFile(standardizePath(MVLocalizedString("UnLockStatus")));
      unlock && unlock->isDictionary() && unlock->boolFor("status")) {
    // Reached only if the file can be read, is a dictionary and has a true "status". In all other
    // cases the setting is not touched here.
    c_.daemonIdentity_.setKeyChainUnlockEnabled(true);
    logger.logAppInterfaceTrace("Daemon:KEY CHAIN UNLOCK Enabled", true);
  }

  // 9: restart rule.
  restartRuleStep();

  // 10: job flags; the coordinator gets the controller.
  c_.runState_.clearJobStopReasons();
  if (s.coreOperations) s.coreOperations->setDaemonController(&c_);
  else skipped("core operation pipeline", "coordinator setDaemonController");

  // 11-15: retention settings, users, jobs of the previous run, type table.
  writeRetentionSettings();
  c_.getMacUsers();
  clearJobsOfPreviousRun();
  // Argument files of engine runs the last process could not end hold secrets.
  if (auto st = PrivateArgumentFile::removeLeftoverArgumentFiles(); !st)
    c_.daemonTrace("Engine argument files of the previous run: " + st.message());
  // Engines of the previous run that outlived it (each still the engine's program).
  if (const int ended = EngineRecords::endLeftovers(
          {MVLocalizedString("ExecuterPathVexlo"), MVLocalizedString("ExecuterPathDedupVexlo")});
      ended > 0)
    c_.daemonTrace("Ended " + std::to_string(ended) + " engine(s) the previous run left running");
  // This comes after the leftover engines have been ended, so that none of them still writes into
  // a folder being deleted. It comes before the socket opens, because it removes whole work
  // folders and would take those of a newly requested job with them.
  removeWorkFilesOfPreviousRun(startedAt);
  c_.deleteAPICallInfoFile();
  // Every named kind but the scheduled restore and the sync, by record name.
  c_.mOperationTypeDict_.clear();
  for (const auto& entry : operationKinds())
    if (!entry.name.empty() && entry.kind != OperationKind::ScheduleRestore && entry.kind != OperationKind::Sync)
      c_.mOperationTypeDict_[std::string(entry.name)] = std::to_string(operationKindCode(entry.kind));

  // 16: the local socket.
  if (auto st = c_.initializeTCPServer(); !st) {
    // Without the socket or its port file, clients could not find the daemon, so the start-up ends
    // here. The return keeps the remaining steps from running should terminateDaemon come back to
    // this point.
    c_.terminateDaemon(DaemonExitReason::SocketUnavailable, st.message());
    return;
  }

  // 18: reachable from the services made before it (their slot) from here on.
  c_.publishSharedObj();

  // 19-22: the scheduled-job runner.
  if (s.jobCommands) {
    s.jobCommands->createEngineRunners();
    s.jobCommands->killPreviousMervoSchRsyncExcutables();
  } else {
    skipped("scheduled-job runner", "engine runners");
    skipped("scheduled-job runner", "killPreviousMervoSchRsyncExcutables");
  }
  c_.daemonTrace("cleanupLogFiles1");

  // 23-25: the current account and the console user.
  c_.setUserData(c_.getActiveUserDetails());
  // Without a home folder for the console user there is no path to fill in, and both moves are
  // left out. The same test guards writing the home path further down.
  if (auto home = c_.paths_.consoleUserHome()) {
    c_.moveBackupSetPlistFilesToPath(fillPlaceholders(MVLocalizedString("BackupsetSizeFlagPath"), {*home}));
    c_.moveBackupSetPlistFilesToPath(fillPlaceholders(MVLocalizedString("LocalBackupsetSizeFlagPath"), {*home}));
  }
  const std::string consoleUser =
      MVUtility::getConsoleUserName(*c_.controllerServices_.consoleUser, *c_.controllerServices_.accounts);
  {
    // The name is worked out before the lock is taken, so mu_ is held only for the assignment. The
    // local copy serves step 54 without locking again.
    MutexLock lock(c_.mu_);
    c_.mConsoleUserName_ = consoleUser;
  }

  // 26-27: the scheduler.
  if (s.scheduler) {
    s.scheduler->inititalizeScheduler();
    s.scheduler->startScheduleWatching();
    s.scheduler->setDaemonController(&c_);
  } else {
    skipped("scheduler", "inititalizeScheduler, startScheduleWatching, setDaemonController");
  }
  c_.runState_.resetRunningJobCount();
  c_.runState_.setContinuousBackupRunning(false);
  if (s.scheduler) s.scheduler->setIsCDP(false);

  // 28-30: volumes, the console user's home, the scheduler state file.
  if (s.housekeeping) s.housekeeping->monitorVolumes();
  else skipped("housekeeping", "monitorVolumes");
  if (auto home = c_.paths_.consoleUserHome()) {
    if (auto st = c_.accountRules_.writeUserHomePath(*home); !st) c_.daemonTrace("writeUserHomePath: " + st.message());
  }
  // Each user's scheduler state lies in that user's state folder; the
  // scheduler sets it at its start, on its own thread. A state file of its
  // own (one path, no user in it) is set here.
  if (const std::string state = c_.applicationFilePathSchedulerState();
      !state.empty() && state[0] == '/' && state.find("%@") == std::string::npos)
    (void)writeFileAtomically(state, "0", 0644);

  // 31-34: heartbeat, database handler, stop-transfer poll, job dictionaries.
  if (s.housekeeping) s.housekeeping->startCheckForUpdateTimer();
  else skipped("housekeeping", "heartbeat thread");
  if (s.localDatabase) s.localDatabase->createCommonDatabaseHandler();
  else skipped("local file database", "common database handler");
  if (s.housekeeping) s.housekeeping->checkForStopTransferTimer();
  else skipped("housekeeping", "stop-transfer poll thread");
  if (s.jobCommands) s.jobCommands->releaseRequiredDictionaryForBackup();
  else skipped("scheduled-job runner", "releaseRequiredDictionaryForBackup");

  // 35-38: idle timer, leftovers, local database poll, periodic clean-up.
  if (s.powerWatch) s.powerWatch->startIdleTimer(60.0);
  else skipped("power watcher", "idle timer");
  if (s.housekeeping) s.housekeeping->clearSchedulerBackupStatus();
  else skipped("housekeeping", "clearSchedulerBackupStatus");
  if (s.jobCommands) s.jobCommands->cleanExecutables();
  else skipped("scheduled-job runner", "cleanExecutables");
  if (s.localDatabase) s.localDatabase->initLDB();
  else skipped("local file database", "initLDB");
  if (s.housekeeping) s.housekeeping->startPeriodicCleanupTimer();
  else skipped("housekeeping", "periodic clean-up thread");
  if (s.localDatabase) {
    auto ldb = s.localDatabase;
    // Two stages: the delay runs out first, then the clean-up goes to the background so that it
    // does not hold up the thread that runs the delayed call. The outer function captures this, so
    // the start-up object has to live at least until the delay is over; the controller owns it.
    c_.performAfterDelay(kPeriodicCleanupDelay, [this, ldb] {
      c_.runInBackground([ldb] { ldb->performPeriodicCleanupOperation(); }, "periodic cleanup");
    });
  } else {
    skipped("local file database", "first periodic clean-up");
  }

  // 39: sleep and wake.
  observeNotifications();

  // 40-43: size calculators, leftovers of jobs, the console-user watcher.
  if (s.sizeCalculation) {
    s.sizeCalculation->createSizeCalculators();
    s.sizeCalculation->reStartSizeCalacualtion(false);
    s.sizeCalculation->reStartSizeCalacualtion(true);
  } else {
    skipped("size calculation", "size calculators");
  }
  if (s.housekeeping) s.housekeeping->deleteProcessFilesForAllAccounts();
  else skipped("housekeeping", "deleteProcessFilesForAllAccounts");
  if (s.sessionWatch) s.sessionWatch->startConsoleUserDetector();
  else skipped("session watch", "console-user watcher thread");

  // 44-45: temporary folders, the local-backup usage timer.
  c_.initiateConnections();
  c_.deleteTempFolders();
  startLocalBackupUsageTimer();

  // 46: battery, settings store.
  c_.runState_.setBatteryPresent(c_.controllerServices_.power && !c_.controllerServices_.power->powerSources().empty());
  if (s.remoteAccess) s.remoteAccess->setDaemonControllerInstance(&c_);
  else skipped("remote access", "settings store setDaemonControllerInstance");

  // 47-50: enumeration, remote management, reachability, administrator channel.
  if (s.enumeration) s.enumeration->StartEnumerationForDedupAccounts();
  else skipped("file enumeration", "StartEnumerationForDedupAccounts");
  if (s.remoteAccess) {
    auto remote = s.remoteAccess;
    // Run in the background so that the start-up does not wait for remote management. The function
    // holds its own copy of the service pointer.
    c_.runInBackground([remote] { remote->startRemoteManage(); }, "startRemoteManage");
  } else {
    skipped("remote access", "startRemoteManage");
  }
  if (s.powerWatch) s.powerWatch->constructNWReachablityObject();
  else skipped("power watcher", "network reachability watcher");
  if (s.remoteAccess) {
    auto remote = s.remoteAccess;
    // These are the same two notifications and the same observer as in observeNotifications. They
    // are added separately because the power watcher and remote access can each be missing without
    // the other.
    c_.notifications_->addObserver(std::string(kWorkspaceDidWakeNotification), &c_,
                                [remote](const Value&) { remote->receiveWakeNotification(); });
    c_.notifications_->addObserver(std::string(kWorkspaceWillSleepNotification), &c_,
                                [remote](const Value&) { remote->receiveSleepNotification(); });
    c_.runInBackground([remote] { remote->startAdminChannel(); }, "startAdminChannel");
  } else {
    skipped("remote access", "sleep and wake for remote management, startAdminChannel");
  }

  // 51-53: leftovers, support folders again, the scheduler's pause state.
  if (const std::string log = standardizePath(MVLocalizedString("AdminConsoleLog")); !log.empty() && log[0] == '/')
    ::unlink(log.c_str());
  c_.runState_.clearBackupSetModified();
  // An empty path means there is nothing to remove. The result of unlink is dropped, since the
  // file need not exist.
  if (const std::string old = c_.paths_.pathForApplicationFile(29); !old.empty()) ::unlink(old.c_str());
  // This repeats a call from the first steps. There is no else branch because a missing service
  // was recorded then, and a second entry would list the step twice.
  if (s.housekeeping) s.housekeeping->checkForApplicationSupportFolders();
  if (s.sessionWatch) s.sessionWatch->updateSchedularPauseState();
  else skipped("session watch", "updateSchedularPauseState");

  // 54: continuous protection of the current account.
  if (s.continuousProtection) {
    // The controller keeps its own pointer to the service, and the following calls go through it.
    // Without the service the member is left as it was.
    c_.vexloCDPBackupController_ = s.continuousProtection;
    c_.vexloCDPBackupController_->initializeCDPControllerForUser(c_.gTarselUserName(), consoleUser);
    c_.daemonTrace("initializeCDPControllerForUser from awakefromnib");
    c_.vexloCDPBackupController_->setDaemonController(&c_);
  } else {
    skipped("continuous protection", "initializeCDPControllerForUser");
  }

  // 55: the uninstall watch.
  if (s.uninstallWatch) s.uninstallWatch->launchWather();
  else skipped("uninstall watch", "launchWather");

  // Reports the steps skipped so far and empties the list, so these lines stand before the end
  // line in the trace. The steps that follow start a new list.
  reportSkippedSteps();
  c_.daemonTrace("End of awakeFromNib : Daemon");

  // 57-59: reachability for remote access, the uninstaller, server databases.
  if (s.remoteAccess) {
    auto remote = s.remoteAccess;
    // The object that comes with the notification is passed on to the service, unlike in the sleep
    // and wake handlers, which ignore it.
    c_.notifications_->addObserver(std::string(kNetworkReachabilityNotification), &c_,
                                [remote](const Value& object) { remote->networkReachability(object); });
  } else {
    skipped("remote access", "networkReachability observer");
  }
  if (s.uninstallWatch) s.uninstallWatch->moveTarselAppUninstaller();
  else skipped("uninstall watch", "moveTarselAppUninstaller");
  if (s.serverDatabase) {
    s.serverDatabase->startAsyncServerDBDownload();
    s.serverDatabase->startAccountDBDownloadTimer();
  } else {
    skipped("server file lists", "startAsyncServerDBDownload, startAccountDBDownloadTimer");
  }
  // Picks up what was skipped since the first report. A service can therefore appear twice:
  // without remote access, the first line names startRemoteManage among others, and this one names
  // only the networkReachability observer.
  reportSkippedSteps();
}

}  // namespace tarsel
