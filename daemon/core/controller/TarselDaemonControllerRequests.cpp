// TarselDaemonController: the interactive backups and restores the main
// desktop application asks for ("BackupRestore"), their record in the
// current-jobs file and the local-database update queue.
#include "daemon/core/controller/TarselDaemonControllerRequests.h"

#include "daemon/core/local_storage/LocalDatabaseUpdateQueue.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

// A failed write is only logged, and the job goes on without its record. OperationFinishedForUser
// removes the record by the same user and job type.
void TarselDaemonControllerRequests::writeDaemonJobforUser(const std::string& user, const std::string& jobType,
                                                           const std::string& profile) {
  if (auto st = c_.currentJobs_.writeDaemonJob(user, jobType, profile); !st)
    MVBackupProgressLogger::progressLogger().logInteractiveTrace("Current jobs could not be written: " + st.message(),
                                                                 true);
}

void TarselDaemonControllerRequests::OperationFinishedForUser(const std::string& user, const std::string& jobType,
                                                              const std::string& profile) {
  if (auto st = c_.currentJobs_.removeJob(user, jobType); !st)
    MVBackupProgressLogger::progressLogger().logInteractiveTrace("Current jobs could not be written: " + st.message(),
                                                                 true);
  // Done even when the file could not be written: an operation left in the registry would make
  // checkForBackup refuse each later start of this kind for the user.
  c_.registry_->removeOperation(jobType, user, profile);
  // Only the end of an online interactive backup lets the enumeration controller carry on; local
  // backups and restores are finished here. The cast gives null, and nothing happens, when there
  // is no such controller or it is of another type.
  if (jobType != "IntBackup") return;
  if (auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(
          c_.registry_->getEnumerationControllerForProfile(profile, user, "Online")))
    control->performCDPOperationOnBackupOrEnumerationCompletion();
}

void TarselDaemonControllerRequests::notifyDaemonWithOpCode(const std::string& opCode,
                                                            const std::optional<Value>& backupSet,
                                                            const std::string& user, const std::string& profile) {
  // The user name becomes part of the backup set path below, so a name that is not a single path
  // component queues nothing.
  if (!UserFiles::isNameComponent(user)) return;
  std::string backupSetFile;
  // Without a home for the profile the path stays empty, and the entry is still queued.
  if (auto home = c_.homeOfProfile(profile)) backupSetFile = fillPlaceholders(MVLocalizedString("BackupsetPath"), {*home, user});
  if (auto st = LocalDatabaseUpdateQueue::add(c_.paths_.pathForApplicationFile(82), opCode, backupSet, user, backupSetFile);
      !st)
    c_.daemonTrace("Local database update queue: " + st.message());
}

// Handles each state of a request in two steps: a Start first tries to create and register the
// operation, then the state is applied to whatever is registered. A start that was refused
// registers nothing, so the second step returns early.
void TarselDaemonControllerRequests::checkForBackup(const BackupRestoreRequest& request) {
  const std::string job(backupRestoreJobName(request.job));
  const std::string& user = request.userName;
  const std::string& profile = request.profile;
  const bool start = request.state == BackupRestoreState::Start;
  // Only a Start needs both names, since it creates records and registrations under them. Other
  // states look up an existing operation and find none for an unknown user.
  if (start && (user.empty() || profile.empty())) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "BackupRestore " + job + " refused: the request names no account or no profile", true);
    return;
  }

  if (request.isBackup()) {
    // Clears the restart mark for any state of the request, and before a possible start.
    if (request.resetBackupFlag) {
      c_.runState_.setBackupAboutToRestart(false);
      MVBackupProgressLogger::progressLogger().logDedupTrace("ResetBackupFlag as restarting the backup", true);
    }
    // Online and local interactive backups exclude each other per user. With IntLocalBackup
    // registered, a Start of IntBackup creates nothing and then ends at the check for its own job
    // below.
    if (start && !c_.registry_->doesOperation("IntBackup", user) && !c_.registry_->doesOperation("IntLocalBackup", user)) {
      // Without the enumeration service the check counts as "no backup running", and the start
      // goes ahead.
      bool pipelineBackup = false;
      if (c_.services_.enumeration) pipelineBackup = c_.services_.enumeration->isAnyBackupRinning(user, profile);
      else c_.messageSkipped("BackupRestore (running backup check)", "file enumeration");
      if (!pipelineBackup) startBackupRequest(request);
    }
    if (!c_.registry_->doesOperation(job, user)) return;
    applyBackupState(request);
    return;
  }

  // A restore is looked up under its registered name, which startRestoreRequest also uses to
  // register it, not under the plain job name.
  const std::string registered(request.registeredName());
  if (start && !c_.registry_->doesOperation(registered, user)) startRestoreRequest(request);
  if (!c_.registry_->doesOperation(registered, user)) return;
  auto controller =
      std::dynamic_pointer_cast<InteractiveOperationController>(c_.registry_->controllerForOperation(registered, user));
  // Null when the registered controller is of another type; the request is then dropped.
  if (!controller) return;
  switch (request.state) {
    case BackupRestoreState::Stop:
      // The restore's drive was ejected: its end reports a failure, not a cancel.
      if (request.isDiskEjectedWhileBackupIsInProgress) c_.runState_.setDiskEjectedDuringBackup(true);
      // The eject mark is set before this call, so it is already in place if the restore ends
      // during the stop.
      controller->stopProcess();
      break;
    case BackupRestoreState::Pause:
      controller->pauseProcess();
      break;
    case BackupRestoreState::Resume:
      controller->resumeProcess();
      break;
    // A Start was dealt with before the switch, and a bandwidth change has no effect on a running
    // restore.
    case BackupRestoreState::Start:
    case BackupRestoreState::BandwidthChanged:
      break;
  }
}

// Goes from checks to controller, current-jobs record, settings, registration and start, in that
// order. All early returns come before the record is written, so a refused start leaves neither a
// record nor a registration.
void TarselDaemonControllerRequests::startBackupRequest(const BackupRestoreRequest& request) {
  const std::string job(backupRestoreJobName(request.job));
  const std::string& user = request.userName;
  const std::string& profile = request.profile;
  // While a restart is pending, only the request that carries the reset flag may start. Any other
  // is turned away and the profile's client is told that the backup will restart.
  if (c_.runState_.backupAboutToRestart() && !request.resetBackupFlag) {
    c_.messages_.toClientOfProfile(Value::makeDictionary({{"type", Value("BackupWillRestart")}}), 0, profile, user);
    MVBackupProgressLogger::progressLogger().logDedupTrace("Skipping backup as backup is about to restart", true);
    return;
  }
  auto factory = c_.services_.operationControllers;
  if (!factory) {
    c_.messageSkipped("BackupRestore " + job, "operation controllers");
    return;
  }
  const bool local = request.job == BackupRestoreJob::IntLocalBackup;
  const std::string& drive = request.driveName;
  if (local) {
    // A drive the user has refused the backup is checked before anything is
    // recorded: a job that never starts must leave no current-jobs entry.
    if (auto home = c_.homeOfProfile(profile)) {
      const std::string permissions = *home + MVLocalizedString("ApplicationSupportFolderPath") +
                                      "/localDrivesPermissions.plist";
      if (auto allowed = UserFiles::readDictionary(permissions)) {
        const Value* mark = allowed->get(drive);
        // Only a numeric 0 refuses the drive. A missing file, a drive without an entry, an entry
        // that is no number, or any other number lets the backup go on.
        if (mark && mark->isNumber() && mark->asInteger(1) == 0) {
          if (c_.services_.scheduler) c_.services_.scheduler->stopProgressChannel("Backup", "2", profile, user);
          else c_.messageSkipped("BackupRestore (progress channel)", "scheduler");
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
    // Timer data and the backup-set mark are dropped only once a controller exists, so a start
    // that fails for lack of one leaves them as they were.
    if (c_.registry_->GetTimerDataForProfileName(profile)) c_.registry_->RemoveTimerDataForProfile(profile);
    c_.runState_.clearBackupSetModified();
    const std::int32_t type = c_.registry_->typeOfUser(user);
    // Only these two user types get the checksum step and the timer mark on the online controller;
    // the others go straight to the common settings.
    if (type == 1 || type == 2) {
      // Stays 0 without a backup database, which skips the checksum calculation below.
      std::int64_t emptyChecksums = 0;
      if (c_.services_.backupDatabase)
        emptyChecksums = c_.services_.backupDatabase->getEmptyChecksumTotalFileCountForProfile(user, profile, "Online");
      else c_.messageSkipped("BackupRestore (checksum count)", "backup database");
      auto enumeration = c_.registry_->getEnumerationControllerForProfile(profile, user, "Online");
      auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(enumeration);
      // With 3 files lacking a checksum and a creation status of 0 the calculation starts; with no
      // such file, or with status 1, it does not. The null tests come before the status call
      // because either pointer may be empty.
      if (emptyChecksums >= 1 && enumeration && control && enumeration->checksumCreationStatus() != 1) {
        // Marked first, so that the calculation finds itself flagged as started by a backup.
        control->setIsBackupInitiatedChecksum(true);
        control->cdpCheckSumCalculation(false);
      }
      if (request.isTimerBackup) online->setIsTimerBackup(true);
    }
    controller = online;
  } else {
    auto localController = factory->makeVexloLocalOperationController();
    if (!localController) {
      MVBackupProgressLogger::progressLogger().logInteractiveTrace(
          "BackupRestore " + job + " not started: this daemon has no local backup controller", true);
      return;
    }
    localController->setMpcName(request.mpcName);
    localController->setMCurrentDestinationDrive(drive);
    // Clears a mark left by an earlier job, so that this backup does not start out as ejected.
    // applyBackupState sets it again if the drive goes away.
    c_.runState_.setDiskEjectedDuringBackup(false);
    localController->setMSelectedVolume(drive);
    localController->setIsFatFS(request.isFat32);
    localController->setMIsWifiDevice(request.isWifiDevice);
    controller = localController;
  }
  // Nothing from here to the start returns early, so each record written here is followed by a
  // registered operation.
  writeDaemonJobforUser(user, job, profile);
  controller->setIsRemoteStart(request.isRemoteStart);
  controller->setMainController(&c_);
  controller->setprofileName(profile);
  controller->setUserDetails(user);
  // The flag picks the database manager for a local or an online backup.
  controller->setDBmanager(c_.registry_->dbManagerForUser(user, local));
  // Registered before the start: a start that fails at once releases the
  // controller (possibly on another thread) and must find it registered, or
  // a dead entry would refuse every later start of this kind.
  c_.registry_->addOperation(job, controller, user, profile);
  controller->backupInitialise();
  // The local shared pointer keeps the controller alive for this call even if the backup has
  // already ended and left the registry. Applies to local and online timer backups of every user
  // type.
  if (request.isTimerBackup) controller->setIsBackupSetChange(true);
}

// Expects checkForBackup to have seen the job registered, but tolerates a missing controller,
// since the operation may end in between or be of another type.
void TarselDaemonControllerRequests::applyBackupState(const BackupRestoreRequest& request) {
  const std::string job(backupRestoreJobName(request.job));
  auto controller = std::dynamic_pointer_cast<BackupOperationControllerBase>(
      c_.registry_->controllerForOperation(job, request.userName));
  if (request.state == BackupRestoreState::Stop) {
    // Recorded before the null test, so the ejection is kept even if the controller is already
    // gone.
    if (request.job == BackupRestoreJob::IntLocalBackup && request.isDiskEjectedWhileBackupIsInProgress)
      c_.runState_.setDiskEjectedDuringBackup(true);
    if (!controller) return;
    // The reason for the stop matters only to an online backup whose backup set changed. A pressed
    // verify-now is asked for first; the exclude mark is passed on, and cleared, only when there
    // was none.
    if (auto online = std::dynamic_pointer_cast<VexloOperationControl>(controller);
        online && request.backupSetChanged) {
      online->setIsBackupSetChange(true);
      if (c_.runState_.takeVerifyNowPressed()) {
        online->setIsVerifyNowButtonClicked(true);
      } else if (request.excludeSettingsModified) {
        online->setIsExcludeModified(true);
        c_.runState_.clearExcludeSettingsModified();
      }
    }
    if (auto local = std::dynamic_pointer_cast<VexloLocalOperationControl>(controller);
        local && request.isBackupStoppedDueToTimer)
      local->setIsBackupStoppedDueToTimer(true);
    // Comes after all the marks, so the controller has the reason for the stop before it begins to
    // stop.
    controller->stopProcess();
    return;
  }
  if (!controller) return;
  switch (request.state) {
    case BackupRestoreState::Pause:
      controller->pauseProcess();
      break;
    case BackupRestoreState::Resume:
      controller->resumeProcess();
      break;
    case BackupRestoreState::BandwidthChanged:
      // A request without a bandwidth value passes an empty Value on to the controller.
      controller->bandwidthThrottleChange(request.bandwidthValue.value_or(Value()));
      break;
    // Start has been carried out by startBackupRequest, and Stop returned above; both are listed
    // only to keep the switch complete.
    case BackupRestoreState::Start:
    case BackupRestoreState::Stop:
      break;
  }
}

// Follows the order of startBackupRequest: controller, record, settings, registration, start.
// Version restores and plain restores share the first settings and then part, each branch
// registering just before its own start call.
void TarselDaemonControllerRequests::startRestoreRequest(const BackupRestoreRequest& request) {
  const std::string job(backupRestoreJobName(request.job));
  const std::string& user = request.userName;
  const std::string& profile = request.profile;
  auto factory = c_.services_.operationControllers;
  if (!factory) {
    c_.messageSkipped("BackupRestore " + job, "operation controllers");
    return;
  }
  auto controller = factory->makeRestoreOperationController();
  if (!controller) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "BackupRestore " + job + " not started: this daemon has no restore controller", true);
    return;
  }
  const bool version = request.job == BackupRestoreJob::VersionRestore;
  // The record, the controller and the registry must all get this same name, since
  // OperationFinishedForUser removes the job from file and registry by it.
  const std::string registered(request.registeredName());
  const bool dedup = c_.registry_->isDedupServerForUserName(user);
  writeDaemonJobforUser(user, registered, profile);
  controller->setIsRemoteStart(request.isRemoteStart);
  if (!version) controller->setIsSearchRestore(request.isSearchTrash);
  if (!version) controller->setIsDedupTrashRestore(request.isDedupTrashRestore);
  controller->setMIsLocalDiskRestore(request.isLocalRestore);
  // One name for the registration and the end, whatever the flags say.
  controller->setRegisteredOperation(registered);
  controller->setMIsWifiDevice(request.isWifiRestore);
  controller->setMainController(&c_);
  controller->setProfileName(profile);
  controller->setUserDetails(user);
  controller->setMpcName(request.mpcName);
  if (version) {
    controller->setIsDedupTrashRestore(request.isDedupTrashRestore);
    // Device id and nickname are passed only for users on a dedup server; for others the
    // controller keeps its own defaults.
    if (dedup) {
      controller->setOnlineDeviceId(request.deviceId);
      controller->setOnlineNickName(request.nickName);
    }
    if (request.destDrive) controller->setDestDrive(*request.destDrive);
    if (request.isFolderVersionRestore) {
      controller->setIsFolderVersionRestore(true);
      controller->setFolderVersion(request.folderVersion);
    }
    // Registered before the start, for the same reason as a backup: a restore that fails at once
    // must find its entry to remove.
    c_.registry_->addOperation(registered, controller, user, profile);
    // A request without a version choice starts with a default-constructed one.
    controller->performVersionRestore(request.version.value_or(VersionRestoreChoice{}));
  } else {
    if (request.isSnapShotForDedup) {
      controller->setIsSnapShot(true);
      // A snapshot without an end date gets an empty Value, not a made-up date.
      controller->setSnapShotEndDate(request.snapShotEndDate ? Value(*request.snapShotEndDate) : Value());
    }
    if (request.destDrive) controller->setDestDrive(*request.destDrive);
    // An absent choice counts as false, and the version is passed only when the choice is true.
    const bool folderVersion = request.isFolderVersionRestore.value_or(false);
    controller->setIsFolderVersionRestore(folderVersion);
    if (folderVersion) controller->setFolderVersion(request.folderVersion);
    if (dedup) {
      controller->setOnlineDeviceId(request.deviceId);
      controller->setOnlineNickName(request.nickName);
    }
    // These stay empty Values unless the request carries drag-and-drop data, and each part missing
    // from that data stays empty on its own. The controller therefore has to accept empty
    // location, files and sizes.
    Value location, files, sizes;
    if (request.dragDrop) {
      if (request.dragDrop->restoreLocation) location = Value(*request.dragDrop->restoreLocation);
      files = request.dragDrop->restoreFiles.value_or(Value());
      sizes = request.dragDrop->restoreFilesSize.value_or(Value());
    }
    // All settings are complete at this point; once registered, the controller can be found by
    // Stop, Pause and Resume requests.
    c_.registry_->addOperation(registered, controller, user, profile);
    controller->initializeRestoreAtLocation(location, files, sizes);
  }
}

}  // namespace tarsel
