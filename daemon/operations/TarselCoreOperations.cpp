#include "daemon/operations/TarselCoreOperations.h"

#include "daemon/core/services/DaemonServices.h"
#include "daemon/database/DataBaseControllerRegistry.h"
#include "daemon/operations/OperationRequest.h"
#include "daemon/operations/StandInOperationManager.h"
#include "daemon/operations/TarselIntercativeBackupOperationController.h"
#include "daemon/operations/TarselInteractiveRestoreOperationController.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/ProcessLookup.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/users/RegistryDatabaseUpdater.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "platform/mounts/RealMountTable.h"

namespace tarsel {

namespace {

void trace(const std::string& text) { MVBackupProgressLogger::progressLogger().logInteractiveTrace(text, true); }
void scheduleTrace(const std::string& text) {
  MVBackupProgressLogger::progressLogger().logScheduleTrace(text, true);
}

Value copyKeys(const Value& from, std::initializer_list<const char*> keys) {
  Value out(Value::Dictionary{});
  for (const char* key : keys)
    if (const Value* v = from.get(key)) out.set(key, *v);
  return out;
}

}  // namespace

TarselCoreOperations::TarselCoreOperations(Seams seams) : seams_(std::move(seams)) {}

TarselCoreOperations::~TarselCoreOperations() {
  {
    WriterMutexLock lock(daemonMu_);
    daemon_ = nullptr;  // no frame goes out from here on
  }
  if (coordinator_)
    for (const auto& c : coordinator_->getAllOperationController())
      c->cancelOperationWithDetails(Value::makeDictionary({}));
  std::vector<Worker> workers;
  {
    MutexLock lock(workersMu_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

void TarselCoreOperations::launch(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(workersMu_);
  // Join the threads of operations that have ended.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.push_back(Worker{std::thread([this, work = std::move(work), done] {
                              work();
                              MutexLock l(workersMu_);
                              done->store(true);
                              workersCv_.notify_all();
                            }),
                            done});
}

void TarselCoreOperations::waitForIdle() {
  MutexLock lock(workersMu_);
  workersCv_.wait(lock.native(), [this]() TARSEL_REQUIRES(workersMu_) {
    for (const auto& w : workers_)
      if (!w.done->load()) return false;
    return true;
  });
}

std::shared_ptr<TarselCoreOperationMainController> TarselCoreOperations::makeController(
    const OperationStartRequest& request) {
  CoreOperationsDaemon* daemon = nullptr;
  {
    ReaderMutexLock lock(daemonMu_);
    daemon = daemon_;
  }
  if (!daemon) return nullptr;
  CoreOperationEnvironment env;
  env.clock = &daemon->clock();
  env.sendProgress = [this](const Value& message, const std::string& user, bool toMonitors) {
    ReaderMutexLock lock(daemonMu_);
    if (!daemon_) return;
    if (toMonitors) daemon_->monitorMessages().toMonitors(message, 100, std::nullopt);
    daemon_->monitorMessages().toClientsOfAccount(message, 100, user);
  };
  auto accounts = seams_.accounts;
  env.profileAccount = [accounts](const std::string& profile) -> std::optional<AccountEntry> {
    if (!accounts) return std::nullopt;
    return accounts->byName(profile);
  };
  auto mounts = seams_.mounts;
  env.volumes = [mounts] {
    std::vector<std::string> out;
    if (mounts)
      for (const auto& v : mounts->volumes()) out.push_back(v.mountPoint);
    return out;
  };
  env.isFATFileSystem = [mounts](const std::string& path) { return mounts && MVUtility::isFATFileSystem(path, *mounts); };
  env.isTarselWifiDiskForProfile = [accounts](const std::string& profile) {
    return accounts && MVUtility::isTarselWifiDiskForProfile(profile, *accounts);
  };
  UserDS* registry = &daemon->registry();
  env.typeOfUser = [registry](const std::string& user) { return registry->typeOfUser(user); };
  env.vexloServerPort = [registry](const std::string& profile) { return registry->getVexloSrvPort(profile); };
  env.mpcName = [registry](const std::string& user) { return registry->currentMPCNameForUser(user); };
  auto console = seams_.consoleUser;
  env.isWifiDiskForUser = [console, accounts](const std::string& user) {
    return console && accounts && MVUtility::isWifiDiskForUser(user, *console, *accounts);
  };
  env.makeManager = [this, services = managerServices(*daemon)](
                        const CoreOperationManagerInputs& in) -> std::shared_ptr<CoreOperationManager> {
    if (seams_.makeManager) return seams_.makeManager(in, services);
    auto manager = std::make_shared<StandInOperationManager>(in.kind, services, StandInOperationManager::Plan{});
    manager->setUserObject(in.userObject);
    manager->setProfile(in.profile);
    manager->setOperationData(in.operationData);
    manager->setNotifySpecialFailureState(in.notifySpecialFailureState);
    return manager;
  };
  env.launchThread = [this](std::function<void()> work) { launch(std::move(work)); };
  if (seams_.makeLogsController) {
    auto makeLogs = seams_.makeLogsController;
    env.makeLogsController = [makeLogs, daemon] { return makeLogs(*daemon); };
  }
  // Completion follow-ups the daemon core serves.
  env.notifyDaemonWithOpCode = [this](const std::string& code, const Value& set, const std::string& user,
                                      const std::string& profile) {
    ReaderMutexLock lock(daemonMu_);
    if (daemon_) daemon_->notifyDaemonWithOpCode(code, set, user, profile);
  };
  if (auto usage = daemon->services().localBackupUsage)
    env.uploadLocalBackupQuota = [usage](const std::string& user, const std::string& profile) {
      usage->uploadLocalBackupQuotaForUser(user, profile);
    };
  auto processes = seams_.processes;
  env.isDesktopApplicationRunning = [processes, accounts](const std::string& macUser) {
    return processes && accounts &&
           processIDsForUserName(*processes, MVLocalizedString("ApplicationName"), macUser, *accounts) > 0;
  };
  if (request.operationType == OnlineRestore || request.operationType == LocalRestore)
    return std::make_shared<TarselInteractiveRestoreOperationController>(std::move(env), coordinator_.get());
  return std::make_shared<TarselIntercativeBackupOperationController>(std::move(env), coordinator_.get());
}

TarselCoreOperationManagerServices TarselCoreOperations::managerServices(CoreOperationsDaemon& daemon) {
  TarselCoreOperationManagerServices s;
  s.accounts = seams_.accounts.get();
  if (!seams_.mounts) seams_.mounts = std::make_shared<RealMountTable>();
  s.mounts = seams_.mounts.get();
  s.clock = &daemon.clock();
  UserDS* registry = &daemon.registry();
  s.typeOfUser = [registry](const std::string& user) { return registry->typeOfUser(user); };
  s.dbController = [registry](const std::string& user, const std::string& profile) {
    return RegisteredDataBaseController::fromRegistry(registry->dbControllerForUser(user, profile));
  };
  // The registry's objects of the managers' layer, when it holds them.
  s.dbManager = [registry](const std::string& user, bool local) {
    return std::dynamic_pointer_cast<TarselDBManaging>(registry->dbManagerForUser(user, local));
  };
  s.thumbnailManager = [registry](const ClientUser& user) {
    return std::dynamic_pointer_cast<TarselThumbnailManaging>(registry->thumbnailCtrlForUser(user));
  };
  s.serverDatabaseUpdater = [registry](const std::string& user, const std::string& profile) {
    auto object = registry->serverAccountDatabaseUpdaterForUser(user, profile);
    if (auto own = std::dynamic_pointer_cast<TarselServerDatabaseUpdating>(object)) return own;
    // The server-database layer's updater lives below this library.
    struct Registered final : TarselServerDatabaseUpdating {
      explicit Registered(std::shared_ptr<RegistryDatabaseUpdater> u) : updater(std::move(u)) {}
      void startServerDBWatcher() override { updater->startServerDBWatcher(); }
      std::shared_ptr<RegistryDatabaseUpdater> updater;
    };
    auto updater = std::dynamic_pointer_cast<RegistryDatabaseUpdater>(object);
    return updater ? std::shared_ptr<TarselServerDatabaseUpdating>(std::make_shared<Registered>(std::move(updater)))
                   : nullptr;
  };
  s.isOperationRunning = [this](const std::string& user, std::int32_t type) {
    return coordinator_ && coordinator_->isOperationRunning(user, type);
  };
  return s;
}

void TarselCoreOperations::setDaemonController(CoreOperationsDaemon* controller) {
  {
    WriterMutexLock lock(daemonMu_);
    daemon_ = controller;
  }
  if (!controller || coordinator_) return;
  TarselCoreOperationsCoordinator::Seams s;
  s.clock = &controller->clock();
  s.currentJobs = &controller->currentJobs();
  s.makeController = [this](const OperationStartRequest& request) { return makeController(request); };
  s.hooks = seams_.coordinatorHooks;
  DispatchQueue* main = &controller->mainQueue();
  s.postToMain = [main](std::function<void()> work) { main->async(std::move(work)); };
  auto accounts = seams_.accounts;
  s.homeOf = [accounts](const std::string& profile) -> std::optional<std::string> {
    if (!accounts) return std::nullopt;
    return accounts->homeOf(profile);
  };
  UserDS* registry = &controller->registry();
  s.typeOfUser = [registry](const std::string& user) { return registry->typeOfUser(user); };
  s.scheduleWake = seams_.scheduleWake;
  coordinator_ = std::make_unique<TarselCoreOperationsCoordinator>(std::move(s));
}

// ---------------------------------------------------------------------------
// Entries

void TarselCoreOperations::receivedCoreOperationMessageWithDetails(const Value& details) {
  trace("Received Message related top core operation from client With details " + details.toJson());
  performActionForOperation(requestAction(details),
                            requestInteger(details, request_keys::kOperationStartType).value_or(0), details);
}

bool TarselCoreOperations::startScheduleOperationWithDetails(const Value& request) {
  const auto startType = requestInteger(request, request_keys::kOperationStartType).value_or(0);
  if (requestAction(request) != EStartAction) {
    performActionForOperation(requestAction(request), startType, request);
    return true;
  }
  scheduleTrace("========== Inside performActionForOperation ========");
  if (!coordinator_ || !request.isDictionary()) return false;
  scheduleTrace("========== Inside EStartAction ========");
  trace("Perform action: Start for operation");
  return startCoreOperationWithDetails(request, startType);
}

void TarselCoreOperations::startCDPBackupOperationWithDetails(const Value& request) {
  (void)startScheduleOperationWithDetails(request);
}

void TarselCoreOperations::performActionForOperation(std::int64_t action, std::int64_t startType,
                                                     const Value& request) {
  scheduleTrace("========== Inside performActionForOperation ========");
  if (!coordinator_ || !request.isDictionary()) return;
  switch (action) {
    case EStartAction:
      scheduleTrace("========== Inside EStartAction ========");
      trace("Perform action: Start for operation");
      startCoreOperationWithDetails(request, startType);
      break;
    case EPauseAction:
      trace("Perform action: Pause for operation");
      coordinator_->pauseResumeCoreOperationWithPauseState(true, request, startType);
      break;
    case EResumeAction:
      trace("Perform action: Resume for operation");
      coordinator_->pauseResumeCoreOperationWithPauseState(false, request, startType);
      break;
    case EStopAction:
      trace("Perform action: Stop for operation");
      coordinator_->stopCoreOperationWithDetails(request);
      break;
    default:
      break;
  }
}

bool TarselCoreOperations::startCoreOperationWithDetails(const Value& request, std::int64_t startType) {
  if (processExtraSettingsForOperationWithDetails(request))
    return coordinator_->startCoreOperationWithDetails(request, startType);
  return coordinator_->startOperationOncePreviousCancelledOperationCompletesWithDetails(request);
}

bool TarselCoreOperations::processExtraSettingsForOperationWithDetails(const Value& request) {
  bool answer = true;
  const Value data = requestOperationData(request);
  if (const Value* extra = data.get(request_keys::kExtraOperationSetting); extra && extra->isArray())
    for (const Value& element : extra->array())
      if (element.isNumber() && element.asInteger(-1) == 0) {
        stopLocalBackupAndStartOnlineBackupForUserWithDetails(request);
        answer = false;
      }
  const auto type = requestInteger(request, request_keys::kOperationType);
  if (type && answer && (*type == OnlineBackup || *type == LocalBackup) && isVexloCDPBackupRunning(request)) {
    stopVexloCDPBackupOperationWithDetails(request);
    answer = false;
  }
  return answer;
}

void TarselCoreOperations::stopOperationForOpDetails(const Value& partial, std::int64_t reason) {
  using namespace request_keys;
  trace("stop backup operation for OpDetails " + partial.toJson());
  if (!coordinator_) return;
  Value stop = copyKeys(partial, {kProfileName, kUserName, kOperationType, kOperationStartType, kServerType,
                                  kOperationDetailedType});
  stop.set(kActionType, Value(EStopAction));
  stop.set(kOperationData, Value::makeDictionary({{kCancelType, Value(reason)}}));
  coordinator_->stopCoreOperationWithDetails(stop);
}

void TarselCoreOperations::stopLocalBackupAndStartOnlineBackupForUserWithDetails(const Value& request) {
  using namespace request_keys;
  trace("Stop Local Backup And Start Online Backup");
  Value partial = copyKeys(request, {kProfileName, kUserName});
  partial.set(kOperationType, Value(LocalBackup));
  stopOperationForOpDetails(partial, StopSuperseded);
}

bool TarselCoreOperations::isVexloCDPBackupRunning(const Value& request) {
  if (!coordinator_) return false;
  const auto c = coordinator_->getBackupOpControllerForUser(request.stringFor(request_keys::kUserName),
                                                            request.stringFor(request_keys::kProfileName));
  return c && c->operationStartType() == VexloCDPStartType;
}

void TarselCoreOperations::stopVexloCDPBackupOperationWithDetails(const Value& request) {
  using namespace request_keys;
  if (!isVexloCDPBackupRunning(request)) return;
  trace("Stopping Vexlo CDP backup operation");
  Value partial = copyKeys(request, {kProfileName, kUserName});
  partial.set(kOperationType, Value(OnlineBackup));
  partial.set(kOperationStartType, Value(VexloCDPStartType));
  partial.set(kOperationDetailedType, Value(OnlineBackupOp));
  partial.set(kServerType, Value(0));
  stopOperationForOpDetails(partial, StopSuperseded);
  trace("Stopped Vexlo CDP backup operation");
}

void TarselCoreOperations::stopBackupAndRestartEnumerationAndBackupWithDetails(const Value& details) {
  using namespace request_keys;
  if (!coordinator_) return;
  const std::string user = details.stringFor(kUserName);
  const std::string profile = details.stringFor(kProfileName);
  const auto reason = details.integerFor(kCancelType, 0);
  CoreOperationsDaemon* daemon = nullptr;
  {
    ReaderMutexLock lock(daemonMu_);
    daemon = daemon_;
  }
  const auto running = coordinator_->getOperationControllerForUser(user, OnlineBackup);
  std::optional<Value> restart;
  if (running && running->OperationType() == OnlineBackup &&
      running->OperationDetailedType() != OnlineBackupNetworkDriveOp &&
      !(running->operationStartType() == VexloCDPStartType && daemon && daemon->registry().typeOfUser(user) != 1)) {
    std::string target = profile;
    if (reason == StopDedupSettingChanged && !running->profileName().empty() && running->profileName() != profile)
      target = running->profileName();
    Value partial = Value::makeDictionary({{kOperationType, Value(OnlineBackup)},
                                           {kProfileName, Value(target)},
                                           {kUserName, Value(user)},
                                           {kOperationStartType, Value(running->operationStartType())},
                                           {kOperationDetailedType, Value(running->OperationDetailedType())},
                                           {kServerType, Value(running->serverType())}});
    trace("Stop Backup And Restart Enumeration And Backup");
    stopOperationForOpDetails(partial, reason);
    if (isDedupStateChanged.load() && daemon) daemon->clock().sleepFor(std::chrono::seconds(4));
    if (running->operationStartType() != ScheduleStartType && running->operationStartType() != VexloCDPStartType)
      restart = partial;
  }
  isDedupStateChanged = false;
  if (shouldUpdateUserType.load() && daemon) {
    daemon->registry().setShouldUpdateDedupType(true);
    daemon->registry().setUserType(2, user);
    daemon->registry().setShouldUpdateDedupType(false);
    shouldUpdateUserType = false;
  }
  if (daemon && daemon->services().enumeration) {
    if (reason == StopDedupSettingChanged)
      daemon->services().enumeration->reStartEnumerationForUser(user);
    else
      daemon->services().enumeration->startEnumeration(Value::makeDictionary(
          {{"Username", Value(user)}, {"Profile", Value(profile)}, {"BackupsetType", Value("Online")}}));
  } else {
    trace("Enumeration restart skipped: no enumeration service");
  }
  if (restart) coordinator_->startOperationOncePreviousCancelledOperationCompletesWithDetails(*restart);
}

void TarselCoreOperations::stopAllCoreOperationsForUser(const std::string& user, const std::string& profile) {
  if (!coordinator_) return;
  for (std::int64_t type = 0; type <= 3; ++type) {
    if (!coordinator_->doesOperationExistForUser(user, type, profile)) continue;
    trace("Stopping Operation " + std::to_string(type) + " on device delete");
    stopOperationForOpDetails(Value::makeDictionary({{request_keys::kOperationType, Value(type)},
                                                     {request_keys::kProfileName, Value(profile)},
                                                     {request_keys::kUserName, Value(user)}}),
                              StopComputerDeleted);
  }
}

void TarselCoreOperations::sendProgressForOngoingCoreOperationToUser(const std::string& user, const std::string&) {
  if (!coordinator_) return;
  for (std::int64_t type : {OnlineBackup, OnlineRestore})
    if (auto c = coordinator_->getOperationControllerForUser(user, type)) c->resendLastProgress();
}

void TarselCoreOperations::receivedBandwidthThrottleChangedMessageWithDetails(const Value& details) {
  if (!coordinator_) return;
  if (auto c = coordinator_->getBackupOpControllerForUser(details.stringFor(request_keys::kUserName),
                                                          details.stringFor(request_keys::kProfileName)))
    c->bandwidthThrottleChanged();
}

void TarselCoreOperations::updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() {
  if (!coordinator_) return;
  for (const auto& c : coordinator_->getAllBackupOperationController()) c->bandwidthThrottleChanged();
}

bool TarselCoreOperations::doesOperationExistForUser(const std::string& user, const std::string& profile) {
  if (!coordinator_) return false;
  for (std::int64_t type = 0; type <= 3; ++type)
    if (coordinator_->doesOperationExistForUser(user, type, profile)) return true;
  return false;
}

bool TarselCoreOperations::doesBackupRestoreOperationExistForUser(const std::string& user,
                                                                  const std::string& profile) {
  if (!coordinator_) return false;
  if (coordinator_->doesOperationExistForUser(user, OnlineRestore, profile)) return true;
  const auto backup = coordinator_->getBackupOpControllerForUser(user, profile);
  return backup && (backup->operationStartType() == InteractiveStartType ||
                    backup->operationStartType() == ScheduleStartType);
}

void TarselCoreOperations::manageSystemSleepForCoreOperationsForNotification(
    TarselCoreOperationsCoordinator::PowerEvent event) {
  if (coordinator_) coordinator_->manageSystemSleepForCoreOperationsForNotification(event);
}

void TarselCoreOperations::volumeUnmountNotificationForVolumeName(const std::string& volume) {
  if (!coordinator_) return;
  for (const auto& c : coordinator_->getAllOperationController()) c->volumeUnmountNotificationForVolumeName(volume);
}

}  // namespace tarsel
