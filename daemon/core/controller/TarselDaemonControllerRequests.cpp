// TarselDaemonController: the interactive backups and restores the main
// desktop application asks for ("BackupRestore"), their record in the
// current-jobs file and the local-database update queue.
#include "daemon/core/local_storage/LocalDatabaseUpdateQueue.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

void TarselDaemonController::writeDaemonJobforUser(const std::string& user, const std::string& jobType,
                                                   const std::string& profile) {
  if (auto st = currentJobs_.writeDaemonJob(user, jobType, profile); !st)
    MVBackupProgressLogger::progressLogger().logInteractiveTrace("Current jobs could not be written: " + st.message(),
                                                                 true);
}

void TarselDaemonController::OperationFinishedForUser(const std::string& user, const std::string& jobType,
                                                      const std::string& profile) {
  if (auto st = currentJobs_.removeJob(user, jobType); !st)
    MVBackupProgressLogger::progressLogger().logInteractiveTrace("Current jobs could not be written: " + st.message(),
                                                                 true);
  registry_->removeOperation(jobType, user, profile);
  if (jobType != "IntBackup") return;
  if (auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(
          registry_->getEnumerationControllerForProfile(profile, user, "Online")))
    control->performCDPOperationOnBackupOrEnumerationCompletion();
}

void TarselDaemonController::notifyDaemonWithOpCode(const std::string& opCode, const std::optional<Value>& backupSet,
                                                    const std::string& user, const std::string& profile) {
  if (!UserFiles::isNameComponent(user)) return;
  std::string backupSetFile;
  if (auto home = homeOfProfile(profile)) backupSetFile = fillPlaceholders(MVLocalizedString("BackupsetPath"), {*home, user});
  if (auto st = LocalDatabaseUpdateQueue::add(paths_.pathForApplicationFile(82), opCode, backupSet, user, backupSetFile);
      !st)
    daemonTrace("Local database update queue: " + st.message());
}

void TarselDaemonController::checkForBackup(const BackupRestoreRequest& request) {
  const std::string job(backupRestoreJobName(request.job));
  const std::string& user = request.userName;
  const std::string& profile = request.profile;
  const bool start = request.state == BackupRestoreState::Start;
  if (start && (user.empty() || profile.empty())) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "BackupRestore " + job + " refused: the request names no account or no profile", true);
    return;
  }

  if (request.isBackup()) {
    if (request.resetBackupFlag) {
      runState_.setBackupAboutToRestart(false);
      MVBackupProgressLogger::progressLogger().logDedupTrace("ResetBackupFlag as restarting the backup", true);
    }
    if (start && !registry_->doesOperation("IntBackup", user) && !registry_->doesOperation("IntLocalBackup", user)) {
      bool pipelineBackup = false;
      if (services_.enumeration) pipelineBackup = services_.enumeration->isAnyBackupRinning(user, profile);
      else messageSkipped("BackupRestore (running backup check)", "file enumeration");
      if (!pipelineBackup) startBackupRequest(request);
    }
    if (!registry_->doesOperation(job, user)) return;
    applyBackupState(request);
    return;
  }

  const std::string registered(request.registeredName());
  if (start && !registry_->doesOperation(registered, user)) startRestoreRequest(request);
  if (!registry_->doesOperation(registered, user)) return;
  auto controller =
      std::dynamic_pointer_cast<InteractiveOperationController>(registry_->controllerForOperation(registered, user));
  if (!controller) return;
  switch (request.state) {
    case BackupRestoreState::Stop:
      // The restore's drive was ejected: its end reports a failure, not a cancel.
      if (request.isDiskEjectedWhileBackupIsInProgress) runState_.setDiskEjectedDuringBackup(true);
      controller->stopProcess();
      break;
    case BackupRestoreState::Pause:
      controller->pauseProcess();
      break;
    case BackupRestoreState::Resume:
      controller->resumeProcess();
      break;
    case BackupRestoreState::Start:
    case BackupRestoreState::BandwidthChanged:
      break;
  }
}

void TarselDaemonController::startBackupRequest(const BackupRestoreRequest& request) {
  const std::string job(backupRestoreJobName(request.job));
  const std::string& user = request.userName;
  const std::string& profile = request.profile;
  if (runState_.backupAboutToRestart() && !request.resetBackupFlag) {
    messages_.toClientOfProfile(Value::makeDictionary({{"type", Value("BackupWillRestart")}}), 0, profile, user);
    MVBackupProgressLogger::progressLogger().logDedupTrace("Skipping backup as backup is about to restart", true);
    return;
  }
  auto factory = services_.operationControllers;
  if (!factory) {
    messageSkipped("BackupRestore " + job, "operation controllers");
    return;
  }
  const bool local = request.job == BackupRestoreJob::IntLocalBackup;
  const std::string& drive = request.driveName;
  if (local) {
    // A drive the user has refused the backup is checked before anything is
    // recorded: a job that never starts must leave no current-jobs entry.
    if (auto home = homeOfProfile(profile)) {
      const std::string permissions = *home + MVLocalizedString("ApplicationSupportFolderPath") +
                                      "/localDrivesPermissions.plist";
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
    if (registry_->GetTimerDataForProfileName(profile)) registry_->RemoveTimerDataForProfile(profile);
    runState_.clearBackupSetModified();
    const std::int32_t type = registry_->typeOfUser(user);
    if (type == 1 || type == 2) {
      std::int64_t emptyChecksums = 0;
      if (services_.backupDatabase)
        emptyChecksums = services_.backupDatabase->getEmptyChecksumTotalFileCountForProfile(user, profile, "Online");
      else messageSkipped("BackupRestore (checksum count)", "backup database");
      auto enumeration = registry_->getEnumerationControllerForProfile(profile, user, "Online");
      auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(enumeration);
      if (emptyChecksums >= 1 && enumeration && control && enumeration->checksumCreationStatus() != 1) {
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
    runState_.setDiskEjectedDuringBackup(false);
    localController->setMSelectedVolume(drive);
    localController->setIsFatFS(request.isFat32);
    localController->setMIsWifiDevice(request.isWifiDevice);
    controller = localController;
  }
  writeDaemonJobforUser(user, job, profile);
  controller->setIsRemoteStart(request.isRemoteStart);
  controller->setMainController(this);
  controller->setprofileName(profile);
  controller->setUserDetails(user);
  controller->setDBmanager(registry_->dbManagerForUser(user, local));
  // Registered before the start: a start that fails at once releases the
  // controller (possibly on another thread) and must find it registered, or
  // a dead entry would refuse every later start of this kind.
  registry_->addOperation(job, controller, user, profile);
  controller->backupInitialise();
  if (request.isTimerBackup) controller->setIsBackupSetChange(true);
}

void TarselDaemonController::applyBackupState(const BackupRestoreRequest& request) {
  const std::string job(backupRestoreJobName(request.job));
  auto controller = std::dynamic_pointer_cast<BackupOperationControllerBase>(
      registry_->controllerForOperation(job, request.userName));
  if (request.state == BackupRestoreState::Stop) {
    if (request.job == BackupRestoreJob::IntLocalBackup && request.isDiskEjectedWhileBackupIsInProgress)
      runState_.setDiskEjectedDuringBackup(true);
    if (!controller) return;
    if (auto online = std::dynamic_pointer_cast<VexloOperationControl>(controller);
        online && request.backupSetChanged) {
      online->setIsBackupSetChange(true);
      if (runState_.takeVerifyNowPressed()) {
        online->setIsVerifyNowButtonClicked(true);
      } else if (request.excludeSettingsModified) {
        online->setIsExcludeModified(true);
        runState_.clearExcludeSettingsModified();
      }
    }
    if (auto local = std::dynamic_pointer_cast<VexloLocalOperationControl>(controller);
        local && request.isBackupStoppedDueToTimer)
      local->setIsBackupStoppedDueToTimer(true);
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
      controller->bandwidthThrottleChange(request.bandwidthValue.value_or(Value()));
      break;
    case BackupRestoreState::Start:
    case BackupRestoreState::Stop:
      break;
  }
}

void TarselDaemonController::startRestoreRequest(const BackupRestoreRequest& request) {
  const std::string job(backupRestoreJobName(request.job));
  const std::string& user = request.userName;
  const std::string& profile = request.profile;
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
  const bool version = request.job == BackupRestoreJob::VersionRestore;
  const std::string registered(request.registeredName());
  const bool dedup = registry_->isDedupServerForUserName(user);
  writeDaemonJobforUser(user, registered, profile);
  controller->setIsRemoteStart(request.isRemoteStart);
  if (!version) controller->setIsSearchRestore(request.isSearchTrash);
  if (!version) controller->setIsDedupTrashRestore(request.isDedupTrashRestore);
  controller->setMIsLocalDiskRestore(request.isLocalRestore);
  // One name for the registration and the end, whatever the flags say.
  controller->setRegisteredOperation(registered);
  controller->setMIsWifiDevice(request.isWifiRestore);
  controller->setMainController(this);
  controller->setProfileName(profile);
  controller->setUserDetails(user);
  controller->setMpcName(request.mpcName);
  if (version) {
    controller->setIsDedupTrashRestore(request.isDedupTrashRestore);
    if (dedup) {
      controller->setOnlineDeviceId(request.deviceId);
      controller->setOnlineNickName(request.nickName);
    }
    if (request.destDrive) controller->setDestDrive(*request.destDrive);
    if (request.isFolderVersionRestore) {
      controller->setIsFolderVersionRestore(true);
      controller->setFolderVersion(request.folderVersion);
    }
    registry_->addOperation(registered, controller, user, profile);
    controller->performVersionRestore(request.version.value_or(VersionRestoreChoice{}));
  } else {
    if (request.isSnapShotForDedup) {
      controller->setIsSnapShot(true);
      controller->setSnapShotEndDate(request.snapShotEndDate ? Value(*request.snapShotEndDate) : Value());
    }
    if (request.destDrive) controller->setDestDrive(*request.destDrive);
    const bool folderVersion = request.isFolderVersionRestore.value_or(false);
    controller->setIsFolderVersionRestore(folderVersion);
    if (folderVersion) controller->setFolderVersion(request.folderVersion);
    if (dedup) {
      controller->setOnlineDeviceId(request.deviceId);
      controller->setOnlineNickName(request.nickName);
    }
    Value location, files, sizes;
    if (request.dragDrop) {
      if (request.dragDrop->restoreLocation) location = Value(*request.dragDrop->restoreLocation);
      files = request.dragDrop->restoreFiles.value_or(Value());
      sizes = request.dragDrop->restoreFilesSize.value_or(Value());
    }
    registry_->addOperation(registered, controller, user, profile);
    controller->initializeRestoreAtLocation(location, files, sizes);
  }
}

}  // namespace tarsel
