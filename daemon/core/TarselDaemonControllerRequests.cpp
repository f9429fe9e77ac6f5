// TarselDaemonController: the interactive backups and restores the main
// desktop application asks for ("BackupRestore"), their record in the
// current-jobs file and the local-database update queue.
#include "daemon/core/LocalDatabaseUpdateQueue.h"
#include "daemon/core/TarselDaemonController.h"
#include "daemon/core/UserFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

// The match is exact and case-sensitive. A job name that fails it goes on to the restore names in
// checkForBackup, and a name that matches neither group is ignored there.
bool isBackupJob(const std::string& job) { return job == "IntBackup" || job == "IntLocalBackup"; }

}  // namespace

// A failed write is only logged, so the job still runs without its current-jobs entry. Both start
// methods call this once they hold a controller, which keeps refused starts out of the file.
void TarselDaemonController::writeDaemonJobforUser(const std::string& user, const std::string& jobType,
                                                   const std::string& profile) {
  if (auto st = currentJobs_.writeDaemonJob(user, jobType, profile); !st)
    MVBackupProgressLogger::progressLogger().logInteractiveTrace("Current jobs could not be written: " + st.message(),
                                                                 true);
}

// Undoes writeDaemonJobforUser and the registration of a job. jobType has to be the name the job
// was registered under, so a version restore ends as "IntRestore".
void TarselDaemonController::OperationFinishedForUser(const std::string& user, const std::string& jobType,
                                                      const std::string& profile) {
  if (auto st = currentJobs_.removeJob(user, jobType); !st)
    MVBackupProgressLogger::progressLogger().logInteractiveTrace("Current jobs could not be written: " + st.message(),
                                                                 true);
  // Runs even when the file could not be updated. If the entry stayed, doesOperation would remain
  // true and checkForBackup would refuse the user's next start of this kind.
  registry_->removeOperation(jobType, user, profile);
  // Local backups and restores are finished here. Only an online backup goes on to tell the
  // profile's enumeration controller that it has completed, and by then its registry entry has
  // been removed.
  if (jobType != "IntBackup") return;
  // The cast gives null both when the profile has no "Online" enumeration controller and when that
  // controller is of another type. In either case there is nothing to notify.
  if (auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(
          registry_->getEnumerationControllerForProfile(profile, user, "Online")))
    control->performCDPOperationOnBackupOrEnumerationCompletion();
}

// The user name becomes part of the backup set path and is handed to the queue, so a name that is
// not a plain path component drops the notification without a trace.
void TarselDaemonController::notifyDaemonWithOpCode(const std::string& opCode, const std::optional<Value>& backupSet,
                                                    const std::string& user, const std::string& profile) {
  if (!UserFiles::isNameComponent(user)) return;
  std::string backupSetFile;
  // With no home for the profile the path stays empty, and the entry is queued all the same.
  if (auto home = homeOfProfile(profile)) backupSetFile = fillPlaceholders(MVLocalizedString("BackupsetPath"), {*home, user});
  if (auto st = LocalDatabaseUpdateQueue::add(paths_.pathForApplicationFile(82), opCode, backupSet, user, backupSetFile);
      !st)
    daemonTrace("Local database update queue: " + st.message());
}

// Handles one "BackupRestore" request: a Start may first create and register a controller, then
// the registered controller receives the state. "Start" matches none of the later state branches,
// so a job that has just started is not touched again.
void TarselDaemonController::checkForBackup(const Value& request) {
  const std::string job = request.stringFor("JobType");
  const std::string user = request.stringFor("UserName");
  const std::string profile = request.stringFor("Profile");
  const std::string state = request.stringFor("State");
  const bool start = state == "Start";
  // Only a Start needs both names. Stop, Pause and the other states go on to the registry lookup
  // and return there if no such job is registered.
  if (start && (user.empty() || profile.empty())) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "BackupRestore " + job + " refused: the request names no account or no profile", true);
    return;
  }

  if (isBackupJob(job)) {
    // The presence of the key counts, not its value. The flag is cleared before the start check,
    // so the same request can start a backup that would otherwise be skipped as about to restart.
    if (request.contains("ResetBackupFlag")) {
      runState_.setBackupAboutToRestart(false);
      MVBackupProgressLogger::progressLogger().logDedupTrace("ResetBackupFlag as restarting the backup", true);
    }
    // The two backup kinds exclude each other per user. While "IntLocalBackup" is registered, a
    // Start for "IntBackup" is passed over, and the check below then returns because "IntBackup"
    // itself is not registered.
    if (start && !registry_->doesOperation("IntBackup", user) && !registry_->doesOperation("IntLocalBackup", user)) {
      // Without the enumeration service the check cannot be made. It then counts as no backup
      // running, and the start goes ahead.
      bool pipelineBackup = false;
      if (services_.enumeration) pipelineBackup = services_.enumeration->isAnyBackupRinning(user, profile);
      else messageSkipped("BackupRestore (running backup check)", "file enumeration");
      if (!pipelineBackup) startBackupRequest(request, job, user, profile);
    }
    // Asked again after the start, because startBackupRequest can return without registering
    // anything.
    if (!registry_->doesOperation(job, user)) return;
    applyBackupState(request, job, user);
    return;
  }

  if (job == "IntRestore" || job == "LocalIntRestore" || job == "VersionRestore") {
    // A version restore shares the "IntRestore" slot, so neither can start while the other is
    // registered for the user, and a Stop under either name reaches the same controller.
    // "LocalIntRestore" has a slot of its own.
    const std::string registered = job == "VersionRestore" ? "IntRestore" : job;
    if (start && !registry_->doesOperation(registered, user)) startRestoreRequest(request, job, user, profile);
    if (!registry_->doesOperation(registered, user)) return;
    auto controller =
        std::dynamic_pointer_cast<InteractiveOperationController>(registry_->controllerForOperation(registered, user));
    if (!controller) return;
    // The restore's drive was ejected: its end reports a failure, not a cancel.
    if (state == "Stop" && request.contains("isDiskEjectedWhileBackupIsInProgress"))
      runState_.setDiskEjectedDuringBackup(true);
    if (state == "Stop") controller->stopProcess();
    else if (state == "Pause") controller->pauseProcess();
    else if (state == "Resume") controller->resumeProcess();
  }
}

// Every refusal comes before writeDaemonJobforUser. After that call there is no early return, so a
// recorded job always goes on to be registered and started.
void TarselDaemonController::startBackupRequest(const Value& request, const std::string& job, const std::string& user,
                                                const std::string& profile) {
  if (runState_.backupAboutToRestart() && !request.contains("ResetBackupFlag")) {
    messages_.toClientOfProfile(Value::makeDictionary({{"type", Value("BackupWillRestart")}}), 0, profile, user);
    MVBackupProgressLogger::progressLogger().logDedupTrace("Skipping backup as backup is about to restart", true);
    return;
  }
  auto factory = services_.operationControllers;
  if (!factory) {
    messageSkipped("BackupRestore " + job, "operation controllers");
    return;
  }
  const bool local = job == "IntLocalBackup";
  const std::string drive = request.stringFor("DriveName");
  if (local) {
    // A drive the user has refused the backup is checked before anything is
    // recorded: a job that never starts must leave no current-jobs entry.
    if (auto home = homeOfProfile(profile)) {
      const std::string permissions = *home + MVLocalizedString("ApplicationSupportFolderPath") +
                                      "/localDrivesPermissions.plist";
      // The backup is refused only by a numeric 0 stored under the drive's name. An unknown home,
      // an unreadable file, a drive that is not listed or an entry that is not a number all let it
      // proceed.
      if (auto allowed = UserFiles::readDictionary(permissions)) {
        const Value* mark = allowed->get(drive);
        if (mark && mark->isNumber() && mark->asInteger(1) == 0) {
          if (services_.scheduler) services_.scheduler->stopProgressChannel("Backup", "2", profile, user);
          else messageSkipped("BackupRestore (progress channel)", "scheduler");
          MVBackupProgressLogger::progressLogger().logInteractiveTrace(
              "Local backup to " + drive + " not started: the drive is not allowed for " + profile, true);
          return;
        }
      }
    }
  }
  std::shared_ptr<BackupOperationControllerBase> controller;
  if (!local) {
    auto online = factory->makeVexloOperationController();
    if (!online) {
      MVBackupProgressLogger::progressLogger().logInteractiveTrace(
          "BackupRestore " + job + " not started: this daemon has no online backup controller", true);
      return;
    }
    // Done only once an online controller exists, so a start refused for lack of one leaves the
    // profile's timer data in place.
    if (registry_->GetTimerDataForProfileName(profile)) registry_->RemoveTimerDataForProfile(profile);
    runState_.clearBackupSetModified();
    const std::int32_t type = registry_->typeOfUser(user);
    if (type == 1 || type == 2) {
      // Stays 0 without a backup database, which also means no checksum run is requested below.
      std::int64_t emptyChecksums = 0;
      if (services_.backupDatabase)
        emptyChecksums = services_.backupDatabase->getEmptyChecksumTotalFileCountForProfile(user, profile, "Online");
      else messageSkipped("BackupRestore (checksum count)", "backup database");
      auto enumeration = registry_->getEnumerationControllerForProfile(profile, user, "Online");
      auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(enumeration);
      // With a count of 3 and a status of 0 the checksum calculation is started. A count of 0, or
      // a status of 1, leaves it alone. The mark is set first so that it is already in place when
      // the calculation is called.
      if (emptyChecksums >= 1 && enumeration && control && enumeration->checksumCreationStatus() != 1) {
        control->setIsBackupInitiatedChecksum(true);
        control->cdpCheckSumCalculation(false);
      }
      if (request.contains("isTimerBackup")) online->setIsTimerBackup(true);
    }
    controller = online;
  } else {
    auto localController = factory->makeVexloLocalOperationController();
    if (!localController) {
      MVBackupProgressLogger::progressLogger().logInteractiveTrace(
          "BackupRestore " + job + " not started: this daemon has no local backup controller", true);
      return;
    }
    localController->setMpcName(request.stringFor("mpcName"));
    localController->setMCurrentDestinationDrive(drive);
    // Cleared for the new job, so an ejection recorded during an earlier one does not colour how
    // this one ends.
    runState_.setDiskEjectedDuringBackup(false);
    localController->setMSelectedVolume(drive);
    localController->setIsFatFS(request.boolFor("isFat32"));
    localController->setMIsWifiDevice(request.boolFor("isWifiDevice"));
    controller = localController;
  }
  writeDaemonJobforUser(user, job, profile);
  controller->setIsRemoteStart(request.boolFor("isRemoteStart"));
  // A plain pointer is handed over, so this object must outlive the controller's use of it.
  controller->setMainController(this);
  controller->setprofileName(profile);
  controller->setUserDetails(user);
  controller->setDBmanager(registry_->dbManagerForUser(user, local));
  // Registered before the start: a start that fails at once releases the
  // controller (possibly on another thread) and must find it registered, or
  // a dead entry would refuse every later start of this kind.
  registry_->addOperation(job, controller, user, profile);
  controller->backupInitialise();
  if (request.contains("isTimerBackup")) controller->setIsBackupSetChange(true);
}

// The controller can be null although the job is registered, if the registered object is not a
// backup controller. Each state then ends without a call to it.
void TarselDaemonController::applyBackupState(const Value& request, const std::string& job, const std::string& user) {
  const std::string state = request.stringFor("State");
  auto controller =
      std::dynamic_pointer_cast<BackupOperationControllerBase>(registry_->controllerForOperation(job, user));
  if (state == "Stop") {
    // Recorded before the null check and before stopProcess, so the flag is already set when the
    // job ends.
    if (job == "IntLocalBackup" && request.contains("isDiskEjectedWhileBackupIsInProgress"))
      runState_.setDiskEjectedDuringBackup(true);
    if (!controller) return;
    // These marks are set ahead of stopProcess, since the stop may bring the job to its end.
    if (auto online = std::dynamic_pointer_cast<VexloOperationControl>(controller);
        online && request.contains("BackupSetChanged")) {
      online->setIsBackupSetChange(true);
      // A pressed verify wins over changed exclude settings. If both apply, only the verify mark
      // is set, and the stored exclude change is not cleared here.
      if (runState_.takeVerifyNowPressed()) {
        online->setIsVerifyNowButtonClicked(true);
      } else if (request.contains("excludeSettingsModified")) {
        online->setIsExcludeModified(true);
        runState_.clearExcludeSettingsModified();
      }
    }
    if (auto local = std::dynamic_pointer_cast<VexloLocalOperationControl>(controller);
        local && request.contains("isBackupStoppedDueToTimer"))
      local->setIsBackupStoppedDueToTimer(true);
    controller->stopProcess();
  } else if (!controller) {
    return;
  } else if (state == "Pause") {
    controller->pauseProcess();
  } else if (state == "Resume") {
    controller->resumeProcess();
  } else if (state == "BandwidthChanged") {
    // A request without the bandwidth value still reaches the controller, with an empty Value.
    controller->bandwidthThrottleChange(request.get("Bandwidthvalue") ? *request.get("Bandwidthvalue") : Value());
  }
}

// Both kinds of restore follow one order: record the job, set up the controller, register it, then
// start it. A restore that fails at once therefore finds its registration.
void TarselDaemonController::startRestoreRequest(const Value& request, const std::string& job,
                                                 const std::string& user, const std::string& profile) {
  auto factory = services_.operationControllers;
  if (!factory) {
    messageSkipped("BackupRestore " + job, "operation controllers");
    return;
  }
  auto controller = factory->makeRestoreOperationController();
  if (!controller) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "BackupRestore " + job + " not started: this daemon has no restore controller", true);
    return;
  }
  const bool version = job == "VersionRestore";
  // The same mapping as in checkForBackup. The current-jobs entry, the registration and the
  // controller's own name must agree, or the end of a version restore would not remove its
  // entries.
  const std::string registered = version ? "IntRestore" : job;
  const bool dedup = registry_->isDedupServerForUserName(user);
  writeDaemonJobforUser(user, registered, profile);
  controller->setIsRemoteStart(request.boolFor("isRemoteStart"));
  if (!version) controller->setIsSearchRestore(request.boolFor("isSearchTrash"));
  if (!version) controller->setIsDedupTrashRestore(request.contains("isDedupTrashRestore"));
  controller->setMIsLocalDiskRestore(request.boolFor("isLocalRestore"));
  // One name for the registration and the end, whatever the flags say.
  controller->setRegisteredOperation(registered);
  controller->setMIsWifiDevice(request.boolFor("isWifiRestore"));
  controller->setMainController(this);
  controller->setProfileName(profile);
  controller->setUserDetails(user);
  controller->setMpcName(request.stringFor("mpcName"));
  if (version) {
    controller->setIsDedupTrashRestore(request.contains("isDedupTrashRestore"));
    if (dedup) {
      controller->setOnlineDeviceId(request.stringFor("device_id"));
      controller->setOnlineNickName(request.stringFor("nick_name"));
    }
    // Set only when the request names a drive, so a missing key leaves the controller's own value
    // instead of overwriting it with an empty string.
    if (request.contains("destDrive")) controller->setDestDrive(request.stringFor("destDrive"));
    if (request.contains("isFolderVersionRestore")) {
      controller->setIsFolderVersionRestore(true);
      controller->setFolderVersion(request.integerFor("folderVersion"));
    }
    registry_->addOperation(registered, controller, user, profile);
    // Gets the whole request, so what a version restore needs beyond the settings above is read
    // there and not unpacked here.
    controller->performVersionRestore(request);
  } else {
    if (request.contains("isSnapShotForDedup")) {
      controller->setIsSnapShot(true);
      controller->setSnapShotEndDate(request.get("snapShotEndDate") ? *request.get("snapShotEndDate") : Value());
    }
    if (request.contains("destDrive")) controller->setDestDrive(request.stringFor("destDrive"));
    // Here the value decides: with isFolderVersionRestore present but false, folderVersion is not
    // read.
    const bool folderVersion = request.boolFor("isFolderVersionRestore");
    controller->setIsFolderVersionRestore(folderVersion);
    if (folderVersion) controller->setFolderVersion(request.integerFor("folderVersion"));
    if (dedup) {
      controller->setOnlineDeviceId(request.stringFor("device_id"));
      controller->setOnlineNickName(request.stringFor("nick_name"));
    }
    // Each of the three stays an empty Value if dragDrop is absent, is not a dictionary or lacks
    // that key. The restore is started regardless, so the controller has to cope with empty ones.
    Value location, files, sizes;
    if (const Value* drag = request.get("dragDrop"); drag && drag->isDictionary()) {
      if (const Value* v = drag->get("restoreLocation")) location = *v;
      if (const Value* v = drag->get("restoreFiles")) files = *v;
      if (const Value* v = drag->get("restoreFilesSize")) sizes = *v;
    }
    registry_->addOperation(registered, controller, user, profile);
    controller->initializeRestoreAtLocation(location, files, sizes);
  }
}

}  // namespace tarsel
