// TarselDaemon: the root backup daemon. The entry sequence lives in
// foundation/program and the application in daemon/core so that both can be
// tested; this file only wires the services.
#include <mutex>
#include <optional>
#include <set>

#include "daemon/cleanup/AccountDeviceIds.h"
#include "daemon/cleanup/CleanupLayer.h"
#include "daemon/core/AccountUserRights.h"
#include "daemon/core/ConsoleUserDriveDatabases.h"
#include "daemon/core/ConsoleUserWatcher.h"
#include "daemon/core/DaemonControllerSlot.h"
#include "daemon/core/DaemonApplication.h"
#include "daemon/core/DaemonBackupDatabaseService.h"
#include "daemon/core/DaemonServerDatabaseService.h"
#include "daemon/core/ProfileAccounts.h"
#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/database/server/ServerDatabaseRegistry.h"
#include "daemon/database/search/OlderAccountSearch.h"
#include "daemon/database/search/SearchDatabasesService.h"
#include "daemon/operations/TarselUniversalErrorParserController.h"
#include "daemon/database/DataBaseControllerRegistry.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/sqlite/SqliteLibrary.h"
#include "foundation/process/ProcessLookup.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/User.h"
#include "foundation/users/RegistryArchiveCleanup.h"
#include "foundation/users/UserDS.h"
#include "daemon/core/DaemonCoreServices.h"
#include "daemon/core/RequiredServices.h"
#include "daemon/core/LayerDefaults.h"
#include "daemon/core/HeartbeatService.h"
#include "daemon/core/services/EnumerationService.h"
#include "daemon/core/PowerIdleNetworkWatchers.h"
#include "daemon/core/UninstallWatcher.h"
#include "daemon/core/TarselDaemonController.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/enumeration/FSWatcher.h"
#include "daemon/enumeration/dedup/ControllerDedupHost.h"
#include "daemon/enumeration/dedup/DedupEnumerationFactory.h"
#include "daemon/managers/DBFetchRegistryOptions.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/enumeration/dedup/ScheduledBackupRule.h"
#include "daemon/enumeration/cdp/RegisteredEnumerations.h"
#include "daemon/enumeration/cdp/TarselVexloCDPBackupController.h"
#include "daemon/enumeration/steering/DaemonEnumerationService.h"
#include "daemon/local_database/BackedUpPathCollector.h"
#include "daemon/local_database/LocalBackupRecords.h"
#include "daemon/local_database/LocalDatabaseLayer.h"
#include "daemon/local_database/LocalFileDatabaseTotals.h"
#include "daemon/managers/CoreOperationManagerFactory.h"
#include "daemon/managers/SecureTunnel.h"
#include "daemon/managers/TarselRsyncBackupManager.h"
#include "daemon/managers/ThumbnailOperationManager.h"
#include "daemon/operations/Backup.h"
#include "daemon/operations/ClientTSXattrBackupManager.h"
#include "daemon/operations/LocalBackupDatabaseService.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/operations/TimeMachineAttributes.h"
#include "daemon/remote/AccountPropagation.h"
#include "daemon/remote/BucketAdoption.h"
#include "daemon/remote/ChannelReadWriteOperation.h"
#include "daemon/remote/ConnectedChannels.h"
#include "daemon/remote/DaemonSettingsStore.h"
#include "daemon/remote/MonitorLauncher.h"
#include "daemon/remote/NicknameUpdate.h"
#include "daemon/remote/MachineAdoption.h"
#include "daemon/remote/MakerWebServices.h"
#include "daemon/remote/PersistentStorageReadWrite.h"
#include "daemon/remote/ProfileConsoleRequests.h"
#include "daemon/remote/PropagationPulls.h"
#include "daemon/remote/PropagationStampStore.h"
#include "daemon/remote/RegistryRemoteDashboard.h"
#include "daemon/remote/RemoteAccess.h"
#include "daemon/remote/RemoteErrorReport.h"
#include "daemon/remote/RemoteInstall.h"
#include "daemon/remote/WebSocketPropagation.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "daemon/core/DaemonApplication.h"
#include "daemon/schedule_logs/AccountServerCredentialCheck.h"
#include "daemon/schedule_logs/DaemonOperationLogs.h"
#include "daemon/schedule_logs/DaemonOperationReports.h"
#include "daemon/schedule_logs/MachineDetailsReport.h"
#include "daemon/schedule_logs/OnlineLogController.h"
#include "daemon/schedule_logs/DaemonScheduler.h"
#include "daemon/schedule_logs/EngineAuxiliaryUpload.h"
#include "daemon/schedule_logs/RealLogsServices.h"
#include "daemon/schedule_logs/RemoteProgressStop.h"
#include "daemon/schedule_logs/BackupStatusPush.h"
#include "daemon/schedule_logs/TarselScheduleLogsController.h"
#include "daemon/two_engine/DaemonControllerHost.h"
#include "daemon/two_engine/DirectRunner.h"
#include "daemon/two_engine/DirectRunnerFolderSearch.h"
#include "daemon/two_engine/InteractiveSessionLogs.h"
#include "daemon/two_engine/RsyncOperationManager.h"
#include "daemon/two_engine/TwoEngineOperationControllers.h"
#include "daemon/two_engine/VexloOperationManager.h"
#include "foundation/http/ControllerWebRequests.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/LogClock.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/program/ProgramEntry.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/utils/MVUtility.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"
#include "platform/events/RealFanotifyEvents.h"
#include "platform/events/RealFolderMoveWatch.h"
#include "platform/events/RealIdleTime.h"
#include "platform/events/RealNetworkEvents.h"
#include "platform/events/RealSessionMonitor.h"
#include "platform/events/RealSleepEvents.h"
#include "platform/machine/RealMachineIdentity.h"
#include "platform/mounts/RealMountTable.h"
#include "platform/notifications/RealDistributedNotifications.h"
#include "platform/power/RealPowerControl.h"
#include "platform/power/RealPowerSources.h"
#include "platform/processes/RealProcessTable.h"

namespace {

// The local file databases' services, on the program's clock.
tarsel::LocalFileDatabaseServices fileDatabasesOn(tarsel::UserDS& registry, tarsel::Clock& clock) {
  return tarsel::LocalFileDatabaseServices::standard(registry, clock);
}

// The backup databases ask the user registry about accounts.
class RegistryAccountInfo final : public tarsel::DatabaseAccountInfo {
 public:
  explicit RegistryAccountInfo(tarsel::UserDS& registry) : registry_(registry) {}
  int typeOfUser(const std::string& user) override { return registry_.typeOfUser(user); }
  std::string currentMPCNameForUser(const std::string& user) override {
    return registry_.currentMPCNameForUser(user);
  }
  bool isEnumerationRunning(const std::string& user, const std::string& profile,
                            const std::string& backupType) override {
    return registry_.isEnumerationInProgressForUser(user, profile, backupType);
  }

 private:
  tarsel::UserDS& registry_;
};

// The one backup database of each account and profile (the first call's
// registry and accounts are the program's, kept for its life).
tarsel::DataBaseControllerRegistry& backupDatabases(const tarsel::Accounts& accounts, tarsel::UserDS& registry,
                                                    tarsel::Clock& clock) {
  static RegistryAccountInfo info(registry);
  static tarsel::DataBaseControllerRegistry databases(tarsel::DataBaseControllerServices(info, accounts, clock));
  return databases;
}

// A registry object the layers of this program do not make yet: traced, none made.
template <typename... A>
auto notMadeHere(const char* what) {
  return [what](const A&...) -> std::shared_ptr<tarsel::RegistryObject> {
    tarsel::MVBackupProgressLogger::progressLogger().logDaemonTrace(
        std::string(what) + " requested: not part of this daemon yet", true);
    return nullptr;
  };
}

// What the user registry makes on a miss: the backup databases, the drives'
// restore databases and the accounts' database managers; the rest is traced.
void setRegistryFactories(tarsel::UserDS& registry, const tarsel::Accounts& accounts,
                          const tarsel::ConsoleUser& consoleUser, const tarsel::LocalDatabaseLayer& localDatabases,
                          const tarsel::ArchiveCleanupController::Services& archiveCleanup,
                          std::shared_ptr<const tarsel::AccountKindService> accountKinds, tarsel::Clock& clock,
                          tarsel::Spawner& spawner) {
  tarsel::RegistryFactories f;
  f.dataBaseController = [&accounts, &registry, &clock](const std::string& user, const std::string& profile,
                                                        bool) -> std::shared_ptr<tarsel::RegistryObject> {
    auto controller = backupDatabases(accounts, registry, clock).dbControllerForUser(user, profile);
    if (!controller) return nullptr;
    // Files a cleanup removed leave the account's server database as well.
    controller->setAccountDatabaseRemoval(tarsel::accountDatabaseRemovalFor(registry, user));
    return std::make_shared<tarsel::RegisteredDataBaseController>(std::move(controller));
  };
  tarsel::addServerDatabaseFactories(f, registry, clock);
  // A drive's restore database and its folders are made as the console user.
  f.localDatabaseQueueWrapper =
      tarsel::withConsoleUserRights(tarsel::makeLocalDatabaseQueueWrapperFactory(clock), consoleUser, accounts);
  f.dbManager = localDatabases.dbManagerFactory;
  f.thumbnailManager = [&accounts, &registry, accountKinds, &clock, &spawner](
                           const tarsel::ClientUser& user) -> std::shared_ptr<tarsel::RegistryObject> {
    // The image tools read the account's pictures with the rights of the
    // profile user the account is bound to (nobody's when that is not one
    // known user).
    tarsel::ThumbnailOperationManager::Services services;
    services.clock = &clock;
    services.tools.spawner = &spawner;
    services.tools.runAs = tarsel::ProfileAccounts(tarsel::ProfileAccounts::defaultPath())
                               .soleProfileUser(accounts, user.UserName());
    services.accountKinds = accountKinds;
    services.jobs = tarsel::registryThumbnailJobs(registry);
    return std::make_shared<tarsel::ThumbnailOperationManager>(user, std::move(services));
  };
  f.archiveCleanupController = tarsel::makeArchiveCleanupFactory(archiveCleanup);
  registry.setFactories(std::move(f));
}

// The backup databases of the accounts, as the backup-database service asks.
class RegistryBackupDatabaseLookup final : public tarsel::BackupDatabaseLookupService {
 public:
  explicit RegistryBackupDatabaseLookup(tarsel::DataBaseControllerRegistry& databases) : databases_(databases) {}
  tarsel::BackupDatabaseAreas databaseOf(const std::string& user, const std::string& profile) const override {
    return tarsel::BackupDatabaseAreas::of(databases_.dbControllerForUser(user, profile));
  }

 private:
  tarsel::DataBaseControllerRegistry& databases_;
};

// The storage-service port the user registry records for a profile.
class RegistryStoragePorts final : public tarsel::StoragePortService {
 public:
  explicit RegistryStoragePorts(tarsel::UserDS& registry) : registry_(registry) {}
  std::string storagePort(const std::string& profile) const override { return registry_.getVexloSrvPort(profile); }

 private:
  tarsel::UserDS& registry_;
};

// The backup-database service of the message table (messages 28 and 42).
std::shared_ptr<tarsel::BackupDatabaseService> makeBackupDatabaseService(
    const tarsel::Accounts& accounts, tarsel::UserDS& registry,
    std::shared_ptr<const tarsel::DaemonControllerSlot> controller, tarsel::Clock& clock, tarsel::Spawner& spawner) {
  tarsel::DaemonBackupDatabaseService::Services services;
  services.clock = &clock;
  services.spawner = &spawner;
  services.databases = std::make_shared<RegistryBackupDatabaseLookup>(backupDatabases(accounts, registry, clock));
  services.accountKinds = tarsel::layer_defaults::registryAccountKinds(registry, std::move(controller));
  services.ports = std::make_shared<RegistryStoragePorts>(registry);
  services.accounts = std::shared_ptr<const tarsel::Accounts>(&accounts, [](const tarsel::Accounts*) {});
  services.recreations = std::make_shared<tarsel::RegistryRecreations>(registry);
  return std::make_shared<tarsel::DaemonBackupDatabaseService>(std::move(services));
}

using ControllerSlot = std::shared_ptr<const tarsel::DaemonControllerSlot>;

// The daemon's core operation pipeline (null before the daemon controller exists).
tarsel::TarselCoreOperations* pipeline(const ControllerSlot& slot) {
  auto* c = slot->controller();
  return c ? dynamic_cast<tarsel::TarselCoreOperations*>(c->services().coreOperations.get()) : nullptr;
}

// The user registry's backup database and archive cleanup of a profile.
class RegistryProfileObjects final : public tarsel::ProfileObjectsService {
 public:
  explicit RegistryProfileObjects(tarsel::UserDS& registry) : registry_(registry) {}
  tarsel::BackupDatabaseAreas backupDatabase(const std::string& user, const std::string& profile) override {
    return tarsel::BackupDatabaseAreas::of(
        tarsel::RegisteredDataBaseController::fromRegistry(registry_.dbControllerForUser(user, profile)));
  }
  std::shared_ptr<tarsel::ArchiveCleanupRunner> archiveCleanup(const std::string& profile,
                                                               const std::string& user) override {
    return std::dynamic_pointer_cast<tarsel::ArchiveCleanupRunner>(
        registry_.getArchiveControllerForProfile(profile, user));
  }

 private:
  tarsel::UserDS& registry_;
};

// The client applications, reached through the daemon controller (nothing
// is sent before it exists).
class ControllerEnumerationClient final : public tarsel::EnumerationClientService {
 public:
  explicit ControllerEnumerationClient(ControllerSlot slot) : slot_(std::move(slot)) {}
  void sendToClient(const tarsel::Value& message, const std::string& profile) override {
    if (auto* c = slot_->controller()) c->monitorMessages().toMonitors(message, 100, profile);
  }
  void sendScanningStatus(const std::string& profile, const std::string& user, bool shouldStop,
                          bool isDBUpdate) override {
    if (auto* c = slot_->controller()) c->sendScanningStatus("Online", profile, user, shouldStop, isDBUpdate);
  }
  void* countdownOwner() override { return slot_->controller(); }

 private:
  const ControllerSlot slot_;
};

// The controller's profiles and continuous protection, and the enumerations
// the program's factory makes.
class ControllerProfileEnumerations final : public tarsel::ProfileEnumerationsService {
 public:
  ControllerProfileEnumerations(std::shared_ptr<const tarsel::DedupEnumerationFactory> factory, ControllerSlot slot)
      : factory_(std::move(factory)), slot_(std::move(slot)) {}
  std::vector<std::string> profiles() const override {
    std::vector<std::string> out;
    if (auto* c = slot_->controller())
      for (const auto& [home, profile] : c->homeDirProfile()) out.push_back(profile);
    return out;
  }
  std::shared_ptr<tarsel::DedupFileEnumeration> makeEnumeration(const std::string& user, const std::string& profile,
                                                                const std::string& type) override {
    return factory_->make(user, profile, type);
  }
  std::shared_ptr<tarsel::ContinuousProtectionControl> continuousProtection() override {
    auto* c = slot_->controller();
    return c ? c->services().continuousProtection : nullptr;
  }

 private:
  const std::shared_ptr<const tarsel::DedupEnumerationFactory> factory_;
  const ControllerSlot slot_;
};

// The account's exclusion rules, loaded afresh for each size walk.
class AccountExclusionRules final : public tarsel::ExclusionRuleService {
 public:
  AccountExclusionRules(std::shared_ptr<const tarsel::Accounts> accounts,
                        std::shared_ptr<const tarsel::MountTable> mounts)
      : accounts_(std::move(accounts)), mounts_(std::move(mounts)) {}
  std::function<bool(const std::string&)> pathTestFor(const std::string& account,
                                                      const std::string& macUser) const override {
    return tarsel::TarselOperationFileExcludeController::pathTest({accounts_, mounts_}, account, macUser);
  }

 private:
  std::shared_ptr<const tarsel::Accounts> accounts_;
  std::shared_ptr<const tarsel::MountTable> mounts_;
};

// The coordinator's running operations. The pipeline is made after the
// layers that ask it (its managers make enumerations that ask it), so it is
// bound once, right after it is made and before the daemon starts; the
// start-up refuses to go on while it is unbound.
class PipelineOperations final : public tarsel::RunningOperationService {
 public:
  void bind(std::shared_ptr<tarsel::TarselCoreOperations> core) {
    std::lock_guard<std::mutex> lock(mu_);
    core_ = std::move(core);
  }
  bool bound() const {
    std::lock_guard<std::mutex> lock(mu_);
    return core_ != nullptr;
  }
  std::optional<tarsel::Value> currentOperation(const std::string& user, std::int64_t type,
                                                const std::string& profile) const override {
    std::shared_ptr<tarsel::TarselCoreOperations> core;
    {
      std::lock_guard<std::mutex> lock(mu_);
      core = core_;
    }
    auto* coordinator = core ? core->coordinator() : nullptr;
    if (!coordinator) return std::nullopt;
    return coordinator->currentOperationDetailsForUser(user, type, profile);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<tarsel::TarselCoreOperations> core_;
};

// The scheduler, the pipeline and the controller's requests, as the
// enumeration steering asks them.
class ControllerBackupPipeline final : public tarsel::BackupPipelineService {
 public:
  explicit ControllerBackupPipeline(ControllerSlot slot) : slot_(std::move(slot)) {}
  bool isOnlineScheduleBackupRunning(const std::string& user, const std::string& profile) override {
    auto* c = slot_->controller();
    return c && c->services().scheduler && c->services().scheduler->isOnlineScheduleBackupRunningForUSer(user, profile);
  }
  void stopBackupAndRestartEnumerationAndBackup(const tarsel::Value& details) override {
    auto* c = slot_->controller();
    if (c && c->services().coreOperations) c->services().coreOperations->stopBackupAndRestartEnumerationAndBackupWithDetails(details);
  }
  void checkForBackup(const tarsel::BackupRestoreRequest& request) override {
    if (auto* c = slot_->controller())
      c->mainQueue().async([c, request] { c->checkForBackup(request); });
  }
  bool isDedupStateChanged() override {
    auto* core = pipeline(slot_);
    return core && core->isDedupStateChanged.load();
  }
  void updateCacheDBSkip(const std::string& user, const std::string& profile) override {
    auto* c = slot_->controller();
    if (c && c->services().serviceRequests) c->services().serviceRequests->updateCacheDBSkip(user, profile);
  }

 private:
  const ControllerSlot slot_;
};

// Continuous backups start in the daemon's pipeline; de-duplicating
// accounts' start decision is the enumeration service's.
class ControllerContinuousBackupStart final : public tarsel::ContinuousBackupStartService {
 public:
  explicit ControllerContinuousBackupStart(ControllerSlot slot) : slot_(std::move(slot)) {}
  void startBackup(const tarsel::OperationStartRequest& request) override {
    auto* c = slot_->controller();
    if (c && c->services().coreOperations) c->services().coreOperations->startCDPBackupOperationWithDetails(request);
  }
  void initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) override {
    auto* c = slot_->controller();
    if (c && c->services().enumeration) c->services().enumeration->initiateCDPBackup(user, profile, isFromTimer);
  }

 private:
  const ControllerSlot slot_;
};

// The cache-database check after a backup-set change: continuous
// protection's backup set, the checksum state of the profile's enumeration
// and its backup database's copy of the main database into the cache.
class ContinuousProtectionCache final : public tarsel::BackupSetCacheService {
 public:
  ContinuousProtectionCache(std::shared_ptr<const tarsel::TarselVexloCDPBackupController> cdp,
                            tarsel::UserDS& registry, std::shared_ptr<tarsel::BackupDatabaseService> databases)
      : cdp_(std::move(cdp)), registry_(registry), databases_(std::move(databases)) {}
  std::optional<CDPState> cdpState() const override {
    tarsel::Value set = tarsel::Value::makeArray();
    for (const std::string& path : cdp_->backupSetArray()) set.array().push_back(tarsel::Value(path));
    return CDPState{std::move(set), cdp_->userName(), cdp_->profileName()};
  }
  std::int32_t checksumCreationStatus(const std::string& profile) const override {
    auto enumeration = registry_.getEnumerationControllerForProfile(profile, cdp_->userName(), "Online");
    return enumeration ? enumeration->checksumCreationStatus() : -1;
  }
  void copyMainDBToCacheDB(const std::string& account, const std::string& profile) override {
    if (databases_) databases_->copyMainDBToCacheDB(account, profile);
  }

 private:
  const std::shared_ptr<const tarsel::TarselVexloCDPBackupController> cdp_;
  tarsel::UserDS& registry_;
  const std::shared_ptr<tarsel::BackupDatabaseService> databases_;
};

// Continuous protection's change records go to the registered enumerations.
class RegisteredEnumerationChanges final : public tarsel::EnumerationChangesService {
 public:
  explicit RegisteredEnumerationChanges(tarsel::UserDS& registry) : registry_(registry) {}
  void changeRecord(const std::string& profile, const std::string& user, const tarsel::Value& record) override {
    tarsel::forwardToRegisteredEnumeration(registry_, profile, user, record);
  }

 private:
  tarsel::UserDS& registry_;
};

// The proxy settings file and the error parser, for the engine runs of the
// server databases and the auxiliary uploads.
class DaemonEngineSettings final : public tarsel::EngineSettingsService {
 public:
  std::string proxyArgument() const override {
    return tarsel::daemon::ProxyController::settingsFileProxyArgument();
  }
  int failureType(const std::string& lowerText) const override { return tarsel::failureTypeOfEngineText(lowerText); }
};

// The daemon around the server-database downloads: the controller's
// profiles and enumeration service, the pipeline's de-duplication flags.
class ControllerServerDatabaseHost final : public tarsel::ServerDatabaseHostService {
 public:
  explicit ControllerServerDatabaseHost(ControllerSlot slot) : slot_(std::move(slot)) {}
  std::vector<std::string> profiles() override {
    std::vector<std::string> out;
    if (auto* c = slot_->controller())
      for (const auto& [home, profile] : c->homeDirProfile()) out.push_back(profile);
    return out;
  }
  bool isAnyBackupRunning(const std::string& user, const std::string& profile) override {
    auto e = enumeration();
    return e && e->isAnyBackupRinning(user, profile);
  }
  void enumerationNow(const std::string& user, const std::string& profile) override {
    if (auto e = enumeration()) return e->enumerationNowFromSetting(user, profile);
    tarsel::MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "Server databases: enumerationNowFromSetting skipped: the daemon has no enumeration service", true);
  }
  void dedupStateChanged(bool shouldUpdateUserType) override {
    if (auto* core = pipeline(slot_)) {
      core->isDedupStateChanged = true;
      if (shouldUpdateUserType) core->shouldUpdateUserType = true;
    }
  }

 private:
  std::shared_ptr<tarsel::EnumerationService> enumeration() const {
    auto* c = slot_->controller();
    return c ? c->services().enumeration : nullptr;
  }

  const ControllerSlot slot_;
};

// The server-index checks of the de-duplicating accounts and the account
// operations of the client application's messages.
std::shared_ptr<tarsel::EnumerationService> makeEnumerationService(
    std::shared_ptr<const tarsel::Accounts> accounts, std::shared_ptr<const tarsel::ConsoleUser> console,
    std::shared_ptr<tarsel::ServerDatabaseService> serverDatabase,
    std::shared_ptr<const tarsel::DedupEnumerationFactory> dedupEnumerations,
    std::shared_ptr<const tarsel::RunningOperationService> runningOperations, const ControllerSlot& slot,
    tarsel::UserDS& registry, tarsel::Clock& clock, tarsel::Spawner& spawner) {
  tarsel::DaemonEnumerationService::Services services;
  services.sync.clock = &clock;
  services.sync.spawner = &spawner;
  services.sync.accounts = accounts;
  services.sync.consoleUser = std::move(console);
  services.sync.registry = &registry;
  services.sync.accountKinds = tarsel::layer_defaults::registryAccountKinds(registry, slot);
  services.sync.serverDatabases = std::move(serverDatabase);
  services.sync.objects = std::make_shared<RegistryProfileObjects>(registry);
  services.sync.client = std::make_shared<ControllerEnumerationClient>(slot);
  // The enumeration steering: new enumerations, and what it asks of the
  // daemon controller, the pipeline, the scheduler and continuous protection.
  auto mounts = std::make_shared<tarsel::RealMountTable>();
  services.enumerations = std::make_shared<ControllerProfileEnumerations>(std::move(dedupEnumerations), slot);
  services.operations = std::move(runningOperations);
  services.pipeline = std::make_shared<ControllerBackupPipeline>(slot);
  services.mounts = mounts;
  return std::make_shared<tarsel::DaemonEnumerationService>(std::move(services));
}

// The running operations hear of unmounted volumes through the operations layer.
class OperationsUnmountObserver final : public tarsel::VolumeUnmountObserver {
 public:
  explicit OperationsUnmountObserver(std::shared_ptr<tarsel::TarselCoreOperations> operations)
      : operations_(std::move(operations)) {}
  void volumeUnmountNotificationForVolumeName(const std::string& volumePath) override {
    operations_->volumeUnmountNotificationForVolumeName(volumePath);
  }

 private:
  std::shared_ptr<tarsel::TarselCoreOperations> operations_;
};

// The pipeline's coordinator hears of unmounted volumes, of sleep and wake,
// and of idle changes (its running backups re-read their bandwidth).
class CoordinatorEvents final : public tarsel::OperationEventsService {
 public:
  explicit CoordinatorEvents(std::shared_ptr<tarsel::TarselCoreOperations> operations)
      : operations_(std::move(operations)) {}
  std::vector<std::shared_ptr<tarsel::VolumeUnmountObserver>> getAllOperationController() override {
    return {std::make_shared<OperationsUnmountObserver>(operations_)};
  }
  void manageSystemSleepForCoreOperations(bool willSleep) override {
    operations_->manageSystemSleepForCoreOperationsForNotification(
        willSleep ? tarsel::TarselCoreOperationsCoordinator::PowerEvent::WillSleep
                  : tarsel::TarselCoreOperationsCoordinator::PowerEvent::DidWake);
  }
  void updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() override {
    operations_->updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation();
  }

 private:
  std::shared_ptr<tarsel::TarselCoreOperations> operations_;
};

// The heartbeat's scheduled re-enumeration: the verify-selection pass while
// de-duplication work is on, then the enumeration's own check.
class ScheduledReEnumeration final : public tarsel::ScheduledEnumerationService {
 public:
  explicit ScheduledReEnumeration(std::shared_ptr<tarsel::EnumerationService> enumeration)
      : enumeration_(std::move(enumeration)) {}
  bool checkDedupStatusFromPlist() override {
    auto steering = std::dynamic_pointer_cast<tarsel::DaemonEnumerationService>(enumeration_);
    return steering && steering->indexSync().checkDedupStatusFromPlist();
  }
  void checkForEnumeration() override { enumeration_->checkForEnumeration(); }

 private:
  std::shared_ptr<tarsel::EnumerationService> enumeration_;
};

// The 5-second poll's backup-set checks are the size calculation's.
class SizeCalculationBackupSets final : public tarsel::BackupSetChangeService {
 public:
  explicit SizeCalculationBackupSets(std::shared_ptr<tarsel::BackupSetSizeCalculator> sizes)
      : sizes_(std::move(sizes)) {}
  void backupSetDidChange() override { sizes_->backupSetDidChange(); }
  void localBackupSetDidChange() override { sizes_->localBackupSetDidChange(); }

 private:
  std::shared_ptr<tarsel::BackupSetSizeCalculator> sizes_;
};

// The machine details read a server folder's size from the account's local
// file database.
class LocalDatabaseFolderSizes final : public tarsel::LocalFolderSizeService {
 public:
  explicit LocalDatabaseFolderSizes(const tarsel::LocalDatabaseLayer& layer) : layer_(layer) {}
  double folderSizeKB(const std::string& serverRoot, const std::string& user) const override {
    auto& forms = layer_.service->pathForms();
    std::int64_t count = 0;
    return forms.getRemoteFolderSizeFromLDB(forms.ldbWindowsPathWithString(serverRoot, false), &count, user);
  }

 private:
  const tarsel::LocalDatabaseLayer& layer_;
};

// What follows a finished online backup in other layers: continuous
// protection applies what it gathered during the backup, unless the
// profile's checksum pass is running; the repository database of a backup
// that created links is downloaded again.
class BackupFollowUps final : public tarsel::BackupCompletionService {
 public:
  BackupFollowUps(std::shared_ptr<tarsel::DaemonServerDatabaseService> serverDatabase, tarsel::UserDS& registry)
      : serverDatabase_(std::move(serverDatabase)), registry_(registry) {}
  void applyContinuousChanges(const std::string& user, const std::string& profile) override {
    auto enumeration = registry_.getEnumerationControllerForProfile(profile, user, "Online");
    if (!enumeration || enumeration->checksumCreationStatus() == 1) return;
    if (auto control = std::dynamic_pointer_cast<tarsel::DedupEnumerationControl>(enumeration))
      control->performCDPOperationOnBackupOrEnumerationCompletion();
  }
  void recreateRepoDBPostBackupCompletion(const std::string& profile) override {
    serverDatabase_->recreateRepoDBPostBackupCompletionWithProfile(profile);
  }

 private:
  std::shared_ptr<tarsel::DaemonServerDatabaseService> serverDatabase_;
  tarsel::UserDS& registry_;
};

// The account types the interactive two-engine backups run by: the user registry's.
class RegistryAccountTypes final : public tarsel::AccountTypeService {
 public:
  explicit RegistryAccountTypes(tarsel::UserDS& registry) : registry_(registry) {}
  std::int32_t typeOfUser(const std::string& user) const override { return registry_.typeOfUser(user); }

 private:
  tarsel::UserDS& registry_;
};

// The Time Machine attribute lists of an interactive backup's set, made as the
// core pipeline makes them: one uploader per backup (it waits for its uploads
// when it goes), the lists read and uploaded with the profile user's rights.
void backupTimeMachineAttributes(const tarsel::TimeMachineAttributeRequest& request, tarsel::Clock& clock,
                                 tarsel::Spawner& spawner, tarsel::UserDS& registry, const tarsel::Accounts& accounts,
                                 std::shared_ptr<const tarsel::AccountTypeService> accountTypes) {
  if (!request.user || request.listRoot.empty()) return;
  tarsel::Backup::Services uploads;
  uploads.clock = &clock;
  uploads.spawner = &spawner;
  uploads.localDatabases = tarsel::registryLocalBackupDatabases(registry);
  tarsel::ClientTSXattrBackupManager manager(
      {tarsel::ClientTSXattrBackupManager::engineUpload(std::move(uploads)), std::move(accountTypes)});
  const tarsel::ClientUser& u = *request.user;
  tarsel::TarselXattrBackupManaging::Connection c;
  c.userName = u.UserName();
  c.password = u.EncodedPwd();
  c.serverIP = u.VexloServerIP();
  c.newServerIP = u.serverIP();
  c.port = u.Port();
  c.isDefaultKey = u.isDefaultKey();
  c.privateKeyPath = u.EncodedPrivKey();
  if (const auto profileUser = accounts.byName(request.profile); profileUser && profileUser->uid != 0)
    c.reader = profileUser;
  const bool dedup = request.accountType == 1 || request.accountType == 2;
  c.executorPath = tarsel::MVLocalizedString(dedup ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo");
  if (dedup) c.deviceID = request.deviceID;
  // A local backup's lists go onto its drive, beside the files it backed up.
  c.isLocalBackup = request.localBackup;
  tarsel::time_machine_attributes::Walk walk;
  walk.listRoot = request.listRoot;
  walk.backupSet = request.backupSet;
  walk.mountRoots = tarsel::RealMountTable().mountRoots();
  walk.manager = &manager;
  walk.connection = c;
  walk.destination = [folder = request.localBackup ? request.destinationPath : request.computerFolder,
                      byPath = dedup && !request.localBackup](const std::string& path) {
    // A de-duplicating account keeps the folder under its own path, not under the computer's folder.
    if (byPath) return "/" + path;
    return (folder.empty() || folder[0] != '/' ? "/" : "") + folder + path;
  };
  (void)tarsel::time_machine_attributes::backupXattributes(walk);
}

// One console channel's request handling and the restore, operation and
// report requests it routes to (which it must not outlive).
class ConsoleRequests final : public tarsel::remote::ChannelRequestHandler {
 public:
  using MakeHandler = std::function<std::shared_ptr<tarsel::remote::ChannelReadWriteOperation>(
      tarsel::remote::ConsoleOperationRequests*)>;
  ConsoleRequests(std::shared_ptr<tarsel::remote::ConsoleOperationRequests> operations, const MakeHandler& make)
      : operations_(std::move(operations)), handler_(make(operations_.get())) {}
  void parseData(const tarsel::Value& data, const std::optional<std::string>& channel) override {
    handler_->parseData(data, channel);
  }
  std::optional<tarsel::Value> parseWebSockData(const tarsel::Value& data,
                                                const std::optional<std::string>& channel) override {
    return handler_->parseWebSockData(data, channel);
  }

 private:
  const std::shared_ptr<tarsel::remote::ConsoleOperationRequests> operations_;  // outlives the handler
  const std::shared_ptr<tarsel::remote::ChannelReadWriteOperation> handler_;
};

// The account as an operation's copy of it: the signed-in account's
// connection data when it is that account, else its name alone.
tarsel::ClientUser signedInAccountAsClient(const std::string& account) {
  const tarsel::User& u = tarsel::User::sharedUser();
  tarsel::ClientUser client;
  client.setUserName(account);
  if (u.UserName() != account) return client;
  client.setPassword(u.Password());
  client.setPort(u.Port());
  client.setVexloServerIP(u.VexloServerIP());
  client.setWebServerIP(u.WebServerIP());
  client.setPrivateKey(u.PrivateKey());
  client.setISDefaultKey(u.isDefaultKey());
  client.setVexloUser(u.isVexloUser());
  client.setMPCName(u.mMPCName());
  client.setEncodedPwd(u.EncodedPwd());
  client.setEncodedPvtKey(u.EncodedPrivKey());
  client.setServerIP(u.serverIP());
  return client;
}

}  // namespace

int main(int argc, char** argv) {
  // SQLite's process-wide settings, before any thread opens a database.
  (void)tarsel::sqlitelibrary::configure();
  // The program's one clock, handed to every layer that waits or tells time.
  static tarsel::RealClock clock;
  // The program's one process spawner, handed to every layer that starts a
  // program (the engine, the image tools, the installers).
  static tarsel::RealSpawner spawner;
  // The process-wide users of a clock: the main loop (and the loops threads
  // make for themselves) and the loggers' dates.
  tarsel::RunLoop::setMainClock(&clock);
  tarsel::setLogClock(&clock);
  tarsel::RealAccounts accounts;
  tarsel::RealConsoleUser consoleUser(accounts);
  const auto loginHistory = tarsel::systemLoginHistory();
  // The program's one user registry, made with its services before anything
  // can ask for it and handed to every layer that needs it.
  const tarsel::UserDS::Services registryServices = tarsel::userRegistryServices(
      std::shared_ptr<const tarsel::Accounts>(&accounts, [](const tarsel::Accounts*) {}),
      std::shared_ptr<const tarsel::ConsoleUser>(&consoleUser, [](const tarsel::ConsoleUser*) {}));
  const bool registryServicesSet = registryServices.accounts && registryServices.consoleUser &&
                                   registryServices.machine && registryServices.notifications;
  tarsel::UserDS registry(registryServices);
  tarsel::setDaemonApplicationStart([&accounts, &consoleUser, &registry, registryServicesSet](int, char**) {
    // The layers above the daemon core register their services here as they
    // are built; until then the start-up reports each one it has to skip.
    tarsel::DaemonServices services;
    tarsel::RequiredServices required;
    // The services made before the daemon controller reach it through this
    // slot; the controller binds itself at start-up.
    const auto controllerSlot = std::make_shared<tarsel::DaemonControllerSlot>();
    services.controllerSlot = controllerSlot;
    // Without its services the registry knows no home, no console user and
    // no storage-server port.
    required.need(registryServicesSet, "UserDS.services");
    // The program's one in-process notification centre: every layer that
    // posts for the program's observers is handed this one.
    tarsel::NotificationCenter* const programCenter = &tarsel::NotificationCenter::defaultCenter();
    // The session logs go up through the engine's auxiliary upload. The
    // daemon's own flows share one session-log controller: the cleanups' run
    // logs set the start time the scheduler's end-of-run report reads, and
    // the local-database start-up names its profile.
    tarsel::SessionLogController::Services sessionLogs;
    {
      const auto logAccounts = std::shared_ptr<const tarsel::Accounts>(&accounts, [](const tarsel::Accounts*) {});
      sessionLogs.clock = &clock;
      tarsel::Backup::Services uploads;
      uploads.clock = &clock;
      uploads.spawner = &spawner;
      // The local-drive uploads file what they wrote in the account's local
      // backup database, the user registry's.
      uploads.localDatabases = tarsel::registryLocalBackupDatabases(registry);
      uploads.engineSettings = std::make_shared<DaemonEngineSettings>();
      sessionLogs.upload = tarsel::engineAuxiliaryUpload(std::move(uploads));
      sessionLogs.accountDetails = tarsel::registryAccountDetails(registry);
      // The uploads write into the account's server folder as its user.
      sessionLogs.rights = std::make_shared<tarsel::ProfileAccountUserRights>(
          logAccounts, tarsel::ProfileAccounts::defaultPath());
    }
    // Kept for the life of the process: the layers that hold it (and its
    // uploads) may still run while the process ends.
    static auto* const onlineLogsHolder =
        new std::shared_ptr<tarsel::OnlineLogController>(tarsel::OnlineLogController::make(sessionLogs));
    tarsel::OnlineLogController* const onlineLogs = onlineLogsHolder->get();
    // The local file databases of accounts and drives, and the accounts'
    // database managers; the layer's controller facts come from the controller.
    tarsel::LocalDatabaseServices ldbServices;
    ldbServices.accounts = std::shared_ptr<const tarsel::Accounts>(&accounts, [](const tarsel::Accounts*) {});
    ldbServices.mounts = std::make_shared<tarsel::RealMountTable>();
    ldbServices.fileDatabases = fileDatabasesOn(registry, clock);
    ldbServices.machine = std::make_shared<tarsel::RealMachineIdentity>();
    static std::unique_ptr<tarsel::DistributedNotifications> ldbNotifications = [] {
      auto bus = tarsel::RealDistributedNotifications::onSessionBus();
      return bus ? std::unique_ptr<tarsel::DistributedNotifications>(std::move(bus.value())) : nullptr;
    }();
    ldbServices.notifications = ldbNotifications.get();
    // The database poll runs on the program's main loop.
    ldbServices.mainLoop = &tarsel::RunLoop::main();
    required.need(ldbServices.mainLoop != nullptr, "LocalDatabaseServices.mainLoop");
    // The machine details after each refresh of a user's local database.
    static tarsel::MachineDetailsReport* machineDetails = nullptr;
    struct MachineDetails final : tarsel::MachineDetailsService {
      void systemInfoUpdate(const std::string& user) override {
        if (machineDetails) machineDetails->SystemInfoUpdate(user);
      }
    };
    ldbServices.machineDetails = std::make_shared<MachineDetails>();
    // The daily clean-up of files deleted on the computer, the automatic sync
    // and the rebuild of an account's local database from the server's
    // listing: the cleanup layer, made right after the local databases.
    static std::shared_ptr<tarsel::PeriodicCleanup> dailyCleanup;
    static std::shared_ptr<tarsel::AutoSync> autoSync;
    static std::shared_ptr<tarsel::ListingRebuild> listingRebuild;
    struct Cleanups final : tarsel::LocalCleanupService {
      void periodicCleanup() override {
        if (dailyCleanup) dailyCleanup->performPeriodicCleanupOperation();
      }
      void performAutosync(const std::string& user) override {
        if (autoSync) autoSync->performAutosync(user);
      }
      void performListingUsingCGIScript(const std::string& user) override {
        if (listingRebuild) (void)listingRebuild->performListingUsingCGIScript(user);
      }
    };
    ldbServices.cleanups = std::make_shared<Cleanups>();
    // The shared session log of the daemon's own flows, named at start-up.
    struct SharedSessionLogProfile final : tarsel::SessionLogProfileService {
      explicit SharedSessionLogProfile(tarsel::OnlineLogController& logs) : logs_(logs) {}
      void setSessionLogProfile(const std::string& profile) override { logs_.setProfileName(profile); }
      tarsel::OnlineLogController& logs_;
    };
    ldbServices.sessionLogProfile = std::make_shared<SharedSessionLogProfile>(*onlineLogs);
    required.need(ldbServices.sessionLogProfile != nullptr, "LocalDatabaseServices.sessionLogProfile");
    static tarsel::LocalDatabaseLayer localDatabases =
        tarsel::makeLocalDatabaseLayer(std::move(ldbServices), registry, controllerSlot);
    tarsel::CleanupServices cleanupServices;
    cleanupServices.devices = std::make_shared<tarsel::AccountDeviceIds>();
    required.need(cleanupServices.devices != nullptr, "CleanupServices.devices");
    cleanupServices.sessionLogs = onlineLogs;
    cleanupServices.spawner = &spawner;
    required.need(cleanupServices.sessionLogs != nullptr, "CleanupServices.sessionLogs");
    static tarsel::CleanupLayer cleanups = tarsel::makeCleanupLayer(*localDatabases.service, std::move(cleanupServices),
                                                                    tarsel::ArchiveCleanupController::Services{},
                                                                    registry, controllerSlot);
    dailyCleanup = cleanups.periodic;
    autoSync = cleanups.autoSync;
    listingRebuild = cleanups.listing;
    setRegistryFactories(registry, accounts, consoleUser, localDatabases, cleanups.archive,
                         tarsel::layer_defaults::registryAccountKinds(registry, controllerSlot), clock, spawner);
    services.localDatabase = localDatabases.service;
    // The controller flushes the backed-up path collector through it at each job's end.
    required.need(services.localDatabase != nullptr, "DaemonServices.localDatabase");
    services.backupDatabase = makeBackupDatabaseService(accounts, registry, controllerSlot, clock, spawner);
    // The program's one accounts and console-user seams, shared without
    // ownership: they live as long as main.
    const auto sharedAccounts = std::shared_ptr<const tarsel::Accounts>(&accounts, [](const tarsel::Accounts*) {});
    const auto console = std::shared_ptr<const tarsel::ConsoleUser>(&consoleUser, [](const tarsel::ConsoleUser*) {});
    tarsel::TarselCoreOperations::Services operations;
    operations.accounts = sharedAccounts;
    operations.consoleUser = console;
    operations.mounts = std::make_shared<tarsel::RealMountTable>();
    operations.processes = std::make_shared<tarsel::RealProcessTable>();
    // This computer, one identity for the layers that name it.
    const auto machine = std::make_shared<tarsel::RealMachineIdentity>();
    operations.machine = machine;
    // The managers of the enumeration, rsync-protocol, database-fetch and
    // restore flows.
    // Every de-duplicating enumeration of the program is made by one factory:
    // the enumeration steering's and the database-fed backup's alike.
    auto runningOperations = std::make_shared<PipelineOperations>();
    std::shared_ptr<const tarsel::DedupEnumerationFactory> dedupEnumerations;
    {
      tarsel::DedupFileEnumeration::Services dedup;
      dedup.accounts = sharedAccounts;
      dedup.mounts = std::make_shared<tarsel::RealMountTable>();
      dedup.operations = runningOperations;
      dedup.clock = &clock;
      dedup.spawner = &spawner;
      dedup.schedules = tarsel::scheduleFileLookup(clock);
      dedup.syncCheck = tarsel::registrySyncCheckDatabases(registry);
      dedup.objects = std::make_shared<RegistryProfileObjects>(registry);
      dedupEnumerations =
          std::make_shared<const tarsel::DedupEnumerationFactory>(std::move(dedup), registry,
                                                                  controllerSlot);
      dedupEnumerations->requireServices(required);
    }
    tarsel::CoreOperationManagerFactoryOptions managerOptions;
    managerOptions.dedupEnumerations = dedupEnumerations;
    managerOptions.spawner = &spawner;
    operations.makeManager = tarsel::coreOperationManagerFactory(registry, clock, std::move(managerOptions));
    required.need(static_cast<bool>(operations.makeManager), "TarselCoreOperations.makeManager");
    // Each operation's logs and their reports (session log and its upload,
    // dashboard, administrator console, scheduled-job notification).
    tarsel::DaemonOperationLogsServices logs;
    logs.accounts = sharedAccounts;
    logs.consoleUser = console;
    logs.machine = std::make_shared<tarsel::RealMachineIdentity>();
    logs.dayRecords = std::make_shared<tarsel::PendingDayRecords>(clock);
    {
      // The machine details go up through the program's session-log controller.
      const auto accountDetails = tarsel::registryAccountDetails(registry);
      const auto computer = tarsel::machineComputerFacts(logs.machine, console, sharedAccounts);
      tarsel::DaemonOperationReports::Services reports;
      reports.sessionLog = sessionLogs;
      reports.accountDetails = accountDetails;
      reports.center = programCenter;
      reports.scheduleLogs.clock = &clock;
      reports.scheduleLogs.accounts = sharedAccounts;
      reports.scheduleLogs.consoleUser = console;
      reports.scheduleLogs.computer = computer;
      reports.scheduleLogs.monitors = tarsel::layer_defaults::controllerMessages(controllerSlot);
      reports.scheduleLogs.resourceFolder = tarsel::daemonResourceFolder();
      reports.scheduleLogs.forms = std::make_shared<tarsel::PostedReportForm>();
      required.need(reports.scheduleLogs.forms != nullptr, "TarselScheduleLogsController.forms");
      // The remote dashboard: the profiles' clients, and the pipeline's
      // running operations for the skip rule.
      reports.dashboard = std::make_shared<tarsel::remote::RegistryRemoteDashboard>(registry);
      reports.runningOperation = [runningOperations](const std::string& user, std::int64_t type,
                                                     const std::string& profile) {
        return runningOperations->currentOperation(user, type, profile).has_value();
      };
      logs.reports = std::make_shared<tarsel::DaemonOperationReports>(std::move(reports));

      tarsel::MachineDetailsReport::Services details;
      details.accounts = sharedAccounts;
      details.computer = computer;
      details.folderSizes = std::make_shared<LocalDatabaseFolderSizes>(localDatabases);
      details.accountDetails = accountDetails;
      details.daemonState = tarsel::controllerDaemonState(controllerSlot);
      details.sessionLogs = onlineLogs;
      required.need(details.sessionLogs != nullptr, "MachineDetailsReport.sessionLogs");
      static tarsel::MachineDetailsReport report(std::move(details));
      machineDetails = &report;
    }
    // The scheduler: its logs are made like the operations' ones; it reaches
    // the pipeline through the daemon controller once that is known.
    auto power = std::make_shared<tarsel::RealPowerControl>();
    tarsel::DaemonScheduler::Services schedulerServices;
    schedulerServices.accounts = sharedAccounts;
    schedulerServices.consoleUser = console;
    schedulerServices.mounts = std::make_shared<tarsel::RealMountTable>();
    schedulerServices.powerSources = std::make_shared<tarsel::RealPowerSources>();
    schedulerServices.power = power;
    schedulerServices.logs = logs;
    schedulerServices.sessionLogs = onlineLogs;
    required.need(schedulerServices.sessionLogs != nullptr, "DaemonScheduler.sessionLogs");
    auto scheduler = std::make_shared<tarsel::DaemonScheduler>(std::move(schedulerServices));
    services.scheduler = scheduler;
    required.need(scheduler->logsServices().scheduledJob != nullptr, "DaemonScheduler.logs.scheduledJob");
    logs.scheduledJob = scheduler;
    operations.makeLogsController = tarsel::daemonOperationLogsFactory(std::move(logs));
    operations.power = power;
    // The server databases: downloads, their scheduling and the repository
    // download after a backup that created links.
    tarsel::DaemonServerDatabaseService::Services serverDatabaseServices;
    serverDatabaseServices.accounts = sharedAccounts;
    serverDatabaseServices.clock = &clock;
    serverDatabaseServices.spawner = &spawner;
    serverDatabaseServices.engineSettings = std::make_shared<DaemonEngineSettings>();
    serverDatabaseServices.host = std::make_shared<ControllerServerDatabaseHost>(controllerSlot);
    auto serverDatabase = std::make_shared<tarsel::DaemonServerDatabaseService>(std::move(serverDatabaseServices), registry);
    services.serverDatabase = serverDatabase;
    services.enumeration =
        makeEnumerationService(sharedAccounts, console, serverDatabase, dedupEnumerations, runningOperations,
                               controllerSlot, registry, clock, spawner);
    operations.backupCompletion = std::make_shared<BackupFollowUps>(serverDatabase, registry);
    operations.scheduler = scheduler->coordinatorServices();
    auto coreOperations = std::make_shared<tarsel::TarselCoreOperations>(std::move(operations));
    services.coreOperations = coreOperations;
    {
      // The interactive controllers the desktop application's "BackupRestore"
      // asks for: the online and the local backup over the two-engine manager.
      tarsel::InteractiveControllerServices interactive;
      interactive.clock = &clock;
      interactive.accounts = sharedAccounts;
      interactive.machine = machine;
      interactive.hostFor = [](tarsel::TarselDaemonController* c) -> std::shared_ptr<tarsel::InteractiveControllerHost> {
        return c ? std::make_shared<tarsel::DaemonControllerHost>(*c) : nullptr;
      };
      // Each controller's own start and end records (they keep its run's session file).
      interactive.makeSessionLogging = [sharedAccounts, &registry, controllerSlot, programCenter,
                                        machine](tarsel::SessionLogMember member) {
        tarsel::InteractiveSessionLogsServices logs;
        logs.clock = &clock;
        logs.accounts = sharedAccounts.get();
        logs.monitors = tarsel::layer_defaults::controllerMessages(controllerSlot);
        logs.users = &registry;
        logs.notifications = programCenter;
        logs.machine = machine;
        return tarsel::makeInteractiveSessionLogging(member, std::move(logs));
      };
      interactive.backupTimeMachineAttributes =
          [&registry, &accounts](const tarsel::TimeMachineAttributeRequest& request) {
            backupTimeMachineAttributes(request, clock, spawner, registry, accounts,
                                        std::make_shared<RegistryAccountTypes>(registry));
          };
      // The backup's end told to the profile's remote management.
      interactive.stopInProgressChannel = [&registry](const tarsel::SessionLogSubject& subject, int status) {
        tarsel::backup_status_push::stopInProgressChannelWithStatus(
            std::dynamic_pointer_cast<tarsel::RemoteProgressChannels>(registry.connChannelForProfile(subject.profile)),
            subject.userName, subject.profile, status);
      };
      interactive.sessionLog = sessionLogs;
      interactive.manager.clock = &clock;
      interactive.manager.spawner = &spawner;
      interactive.manager.accountTypes = std::make_shared<RegistryAccountTypes>(registry);
      interactive.manager.accounts = sharedAccounts;
      interactive.manager.mounts = std::make_shared<tarsel::RealMountTable>();
      interactive.manager.engineSettings = std::make_shared<DaemonEngineSettings>();
      // The account's backup database: a de-duplicating account's file that
      // failed to upload is offered again at the next backup.
      interactive.manager.backupDatabases =
          std::make_shared<RegistryBackupDatabaseLookup>(backupDatabases(accounts, registry, clock));
      interactive.manager.channelForProfile =
          [&registry](const std::string& profile) -> std::shared_ptr<tarsel::RemoteProgressChannels> {
        return std::dynamic_pointer_cast<tarsel::RemoteProgressChannels>(registry.connChannelForProfile(profile));
      };
      // The restore searches: the server's folders and the drives' restore databases.
      interactive.manager.searchDatabases = tarsel::registrySearchDatabases(registry, clock);
      interactive.flows.enumeration = tarsel::VexloOperationManager::diskWalkFlow();
      interactive.flows.wifiStaging = tarsel::VexloOperationManager::wifiStagingFlow();
      // A de-duplicating account's interactive online backup: the profile's
      // registered enumeration (its checksum pass is waited for) and the
      // checksum flow.
      {
        const tarsel::DBFetchManagerOptions registered = tarsel::registryDBFetchOptions(dedupEnumerations, registry);
        interactive.manager.enumerations = registered.enumerations;
        interactive.manager.enumerationRuns = registered.runs;
      }
      interactive.flows.checksum = tarsel::VexloOperationManager::checksumFlow();
      interactive.flows.database = tarsel::VexloOperationManager::databaseFlow();
      // A cancel or a stopped backup stops the enumeration an ordinary
      // account's run registered for the profile.
      interactive.flows.stopEnumeration = tarsel::VexloOperationManager::registeredEnumerationStopFlow();
      required.need(static_cast<bool>(interactive.flows.stopEnumeration), "VexloOperationManager.flows.stopEnumeration");
      // The local backup's Wi-Fi device tests read the account's destination files.
      interactive.operationMachine = tarsel::makeOperationMachineService(
          sharedAccounts, console, interactive.manager.mounts, std::make_shared<tarsel::RealProcessTable>());
      // The rsync-module accounts' manager: a tunnel of its own for each run
      // (accepting on 127.0.0.1:43720, the server verified), ended with the
      // run; the free quota of the account's quota record, when there is one.
      interactive.rsync.tunnel = []() {
        auto tunnel = std::make_shared<tarsel::SecureTunnel>(spawner, clock);
        const auto files = tarsel::SecureTunnel::filesForRestore();
        tarsel::RsyncOperationManager::Tunnel t;
        t.shouldEnableSSL = [] { return tarsel::TunnelPreference::shouldEnableSSL(); };
        t.launch = [tunnel, files](const std::string& server) {
          const auto status = tunnel->launch(
              files, tarsel::TunnelPreference::configurationFor(server, tarsel::SecureTunnel::kRestoreAcceptPort,
                                                                files.pidFile));
          if (!status)
            tarsel::MVBackupProgressLogger::progressLogger().logInteractiveTrace(
                "The rsync tunnel did not start: " + status.message(), false);
          return status.isOk();
        };
        t.stop = [tunnel] { tunnel->stop(); };
        t.disableSSL = [] { tarsel::TunnelPreference::storeSSLEnabled(false); };
        return t;
      };
      interactive.rsync.freeQuotaMiB = tarsel::RsyncOperationManager::freeQuotaOfRecord;
      // A chosen folder of such a restore: the module's listing of it by the
      // restore's engine, on the restore's route (the tunnel when its engines
      // go through it), with the rights its engines have.
      interactive.rsync.folderSearch = [environment = interactive.manager.engineEnvironment](
                                           const tarsel::ClientUser& user,
                                           const tarsel::RsyncOperationManager::FolderSearchRequest& request) {
        return tarsel::RSyncSearchController::listFolder(user, tarsel::CommandSearchServices{&clock, &spawner, environment},
                                                         request.folder, request.executable, request.runAs,
                                                         {request.host, request.port});
      };
      services.operationControllers = std::make_shared<tarsel::TwoEngineOperationControllers>(std::move(interactive));
      required.need(services.operationControllers != nullptr, "DaemonServices.operationControllers");
    }
    runningOperations->bind(coreOperations);
    required.need(runningOperations->bound(), "RunningOperationService.pipeline");
    {
      // A local backup of the daemon's account is the running operation.
      struct LocalBackupRun final : tarsel::LocalBackupRunService {
        LocalBackupRun(std::shared_ptr<tarsel::TarselCoreOperations> pipeline, ControllerSlot controllerSlot)
            : operations(std::move(pipeline)), slot(std::move(controllerSlot)) {}
        bool isLocalBackupRunning() const override {
          auto* c = slot->controller();
          auto* coordinator = operations->coordinator();
          return c && coordinator && coordinator->isOperationRunning(c->gTarselUserName(), 1);
        }
        std::shared_ptr<tarsel::TarselCoreOperations> operations;
        ControllerSlot slot;
      };
      localDatabases.service->setIsLocalBackup(std::make_shared<LocalBackupRun>(coreOperations, controllerSlot));
    }
    // Continuous protection of the signed-in account: its watcher over the
    // backup set and its timer; the daemon controller binds it at start-up.
    std::shared_ptr<tarsel::TarselVexloCDPBackupController> continuousProtection;
    {
      tarsel::TarselVexloCDPBackupController::Services cdp;
      cdp.clock = &clock;
      cdp.watch.accounts = sharedAccounts;
      cdp.watch.mounts = std::make_shared<tarsel::RealMountTable>();
      cdp.watch.watcher.events = tarsel::makeRealFileSystemEvents();
      cdp.watch.watcher.processes = std::make_shared<tarsel::RealProcessTable>();
      cdp.watch.watcher.ownProgramFolders = tarsel::FSWatcher::productProgramFolders();
      // The watch's events reach the continuous backup on the program's main loop.
      cdp.watch.watcher.deliveryLoop = &tarsel::RunLoop::main();
      required.need(cdp.watch.watcher.deliveryLoop != nullptr, "FSWatcher.deliveryLoop");
      cdp.watch.enumerations = tarsel::registeredEnumerationLookup(registry);
      cdp.enumerations = std::make_shared<RegisteredEnumerationChanges>(registry);
      cdp.accountKinds = tarsel::layer_defaults::registryAccountKinds(registry, controllerSlot);
      cdp.operations = runningOperations;
      cdp.backups = std::make_shared<ControllerContinuousBackupStart>(controllerSlot);
      required.need(cdp.backups != nullptr, "TarselVexloCDPBackupController.backups");
      continuousProtection = std::make_shared<tarsel::TarselVexloCDPBackupController>(std::move(cdp));
      services.continuousProtection = continuousProtection;
    }
    // The settings store (made below, after remote management): the console's
    // requests of a profile apply its documents to it.
    static std::shared_ptr<tarsel::remote::persistentStorageReadWrite> settingsStore;
    // The monitor launcher (made with the store below): the console's install
    // request and the store's monitor-start switch start the monitor with it.
    static std::shared_ptr<tarsel::remote::MonitorLauncher> monitorLauncher;
    // The core's service requests, made after the remote layer: the web-socket
    // parser reaches their adoption stop through this once they exist.
    const auto adoptionStop = std::make_shared<std::weak_ptr<tarsel::ServiceRequestsService>>();
    // Remote management: the profiles' remote clients on the remote run loop and
    // the start-up's restart window; the run-wide flags are the controller's.
    {
      struct ControllerRunState final : tarsel::remote::RunStateSource {
        explicit ControllerRunState(ControllerSlot s) : slot(std::move(s)) {}
        tarsel::DaemonRunState* runState() override {
          auto* c = slot->controller();
          return c ? &c->runState() : nullptr;
        }
        ControllerSlot slot;
      };
      // The profiles as the controller knows them, their users' ids, and the
      // accounts its own record binds to them.
      struct ControllerProfiles final : tarsel::remote::RemoteProfileSource {
        ControllerProfiles(ControllerSlot s, std::shared_ptr<const tarsel::Accounts> a)
            : slot(std::move(s)), accounts(std::move(a)) {}
        std::vector<tarsel::remote::RemoteProfile> profiles() const override {
          std::vector<tarsel::remote::RemoteProfile> out;
          auto* c = slot->controller();
          if (!c) return out;
          for (const auto& [home, profile] : c->homeDirProfile()) {
            auto entry = accounts->byName(profile);
            if (!entry || entry->uid == 0) continue;
            out.push_back({profile, home, entry->uid, entry->gid});
          }
          return out;
        }
        std::optional<std::string> boundAccount(const std::string& profile) const override {
          auto* c = slot->controller();
          return c ? c->boundAccountOfProfile(profile) : std::nullopt;
        }
        void holdForMonitor(const std::string& profile, const tarsel::Value& message) override {
          if (auto* c = slot->controller()) c->setMonitorEnableDisable(profile, message);
        }
        bool hasScheduledJob(const std::string& user, const std::string& profile) const override {
          auto* c = slot->controller();
          return c && c->isScheduleExistForUser(user + ": " + profile);
        }
        ControllerSlot slot;
        std::shared_ptr<const tarsel::Accounts> accounts;
      };
      static const auto remoteMonitors = tarsel::layer_defaults::controllerMessages(controllerSlot);
      static const auto remoteProxy = tarsel::layer_defaults::fileProxySettings();
      static const auto remoteProxyCheck = tarsel::layer_defaults::pinnedEndpointProxyCheck();
      tarsel::remote::RemoteAccess::Services remote;
      remote.clock = &clock;
      remote.runState = std::make_shared<ControllerRunState>(controllerSlot);
      remote.profiles = std::make_shared<ControllerProfiles>(controllerSlot, sharedAccounts);
      remote.monitors = remoteMonitors.get();
      remote.machine = machine;
      remote.accounts = sharedAccounts;
      remote.proxy = remoteProxy.get();
      remote.proxyCheck = remoteProxyCheck.get();
      remote.notifications = programCenter;
      remote.registry = &registry;
      // A dashboard's backup start reaches the operation pipeline on the
      // daemon's main queue, as a monitor's request does.
      remote.operationRequests = [slot = controllerSlot](const tarsel::OperationStartRequest& request) {
        auto* c = slot->controller();
        if (!c) return;
        c->mainQueue().async([c, request] {
          if (c->services().coreOperations) c->services().coreOperations->receivedCoreOperationMessageWithDetails(request);
        });
      };
      remote.restartMarkerPath = tarsel::standardizePath(tarsel::MVLocalizedString("RemoteLoginCount"));
      // A dashboard's console requests of one profile: made on the client's
      // first request, when the daemon controller (its main queue and
      // operations) and the settings store exist. The handler holds the client
      // weakly. A restore may target the home or a volume as the pipeline
      // sees them; the error report goes to the maker's report service; a
      // fetched backup set and a periodic-cleanup record are applied by the
      // settings store for the channel's own profile and account.
      static const tarsel::RealMountTable consoleMounts;
      static const auto consoleMachine = tarsel::makeOperationMachineService(
          sharedAccounts, console, std::make_shared<tarsel::RealMountTable>(),
          std::make_shared<tarsel::RealProcessTable>());
      static const auto consoleWeb = std::make_shared<tarsel::remote::MakerWebServices>(
          tarsel::remote::MakerWebServices::Services{remoteProxy.get(), remoteProxyCheck.get()});
      static const auto consoleErrorReport = std::make_shared<tarsel::remote::RemoteErrorReport>(
          tarsel::remote::RemoteErrorReport::Services{sharedAccounts, consoleWeb, &registry, machine, remoteProxy.get(),
                                                      remoteProxyCheck.get()});
      // The remote layer, once made (the handlers and parsers outlive nothing of it).
      const auto remoteLayer = std::make_shared<std::weak_ptr<tarsel::remote::RemoteAccess>>();
      remote.requestHandlers = [slot = controllerSlot, &accounts, &registry, sharedAccounts, programCenter, console,
                                remoteLayer, machine](tarsel::remote::ConnectedChannels& client)
          -> std::shared_ptr<tarsel::remote::ChannelRequestHandler> {
        auto* c = slot->controller();
        if (!c || !settingsStore) return nullptr;
        tarsel::remote::ProfileConsoleRequests::Services ops;
        ops.registry = &registry;
        ops.accounts = sharedAccounts;
        ops.mainQueue = &c->mainQueue();
        ops.operations = c->services().coreOperations;
        ops.messages = remoteMonitors;
        ops.machine = consoleMachine;
        ops.errorReport = consoleErrorReport;
        const bool polling = client.shouldFollowPollingFlow();
        auto operations = tarsel::remote::ProfileConsoleRequests::factory(std::move(ops))(
            {client.userName(), client.profileName(), "", !polling});
        const std::weak_ptr<tarsel::remote::ConnectedChannels> weak = client.weak_from_this();
        tarsel::remote::ConsoleChannelIdentity identity;
        identity.userName = client.userName();
        identity.profileName = client.profileName();
        identity.macId = client.macID();
        identity.serverIP = client.serverIP();
        identity.portNo = client.port();
        identity.machineName = client.machineName();
        return std::make_shared<ConsoleRequests>(
            std::move(operations), [&](tarsel::remote::ConsoleOperationRequests* requests) {
              tarsel::remote::ChannelReadWriteOperation::Services h;
              h.clock = &clock;
              h.accounts = &accounts;
              h.mounts = &consoleMounts;
              h.monitors = remoteMonitors.get();
              h.store = settingsStore.get();
              h.pollingFlow = [weak] {
                auto c = weak.lock();
                return c && c->shouldFollowPollingFlow();
              };
              h.serverTime = [weak] {
                auto c = weak.lock();
                return c ? c->encodedServerTime() : std::string();
              };
              h.proxy = remoteProxy.get();
              h.operations = requests;
              h.enableRemoteManage = [weak](bool on) {
                if (auto c = weak.lock()) c->enableRemoteManage(on);
              };
              h.disableState = [weak] {
                auto c = weak.lock();
                return c && c->disableState();
              };
              // A console's stop: the account's propagation channel of this
              // profile (polling flow), the notification socket (web-socket
              // flow); a block: the profile blocked for its account and the
              // account's trust information cleared.
              h.stopPropagationChannel = [remoteLayer, user = identity.userName, profile = identity.profileName] {
                if (auto layer = remoteLayer->lock()) layer->stopPropagationChannelforUser(user, profile);
              };
              h.disableWebSocket = [weak] {
                if (auto c = weak.lock()) {
                  c->setDisableState(true);
                  c->stopWebsocketChannel();
                }
              };
              h.blockForProfile = [&registry, user = identity.userName, profile = identity.profileName] {
                registry.blockForProfile(profile, true, user);
              };
              h.clearTrustInfo = [machine, user = identity.userName] {
                tarsel::MVUtility::updateTrustInfoForUser(user, 0, *machine);
              };
              h.notifications = programCenter;
              // An install request: the console user's running monitor is
              // told, else its marker is left and the monitor started as that
              // user in that user's session.
              h.consoleUser = [console]() -> std::optional<std::string> { return console->currentConsoleUser(); };
              h.monitorRunning = [accounts = sharedAccounts](const std::string& user) {
                return tarsel::processIDsForUserName(tarsel::RealProcessTable(), tarsel::MVLocalizedString("MonitorName"),
                                                     user, *accounts) > 0;
              };
              h.launchMonitor = [](const std::string&) {
                if (monitorLauncher) (void)monitorLauncher->launchForConsoleUser();
              };
              // The store traces a refused apply itself; the channel goes on.
              h.updateBackupset = [store = settingsStore, profile = identity.profileName, user = identity.userName](
                                      const std::vector<std::string>& paths, const std::string& type) {
                (void)store->updateBackupset(paths, type, profile, user);
              };
              h.updatePeriodicCleanup = [store = settingsStore, profile = identity.profileName,
                                         user = identity.userName](const tarsel::Value& record) {
                (void)store->updatePeriodicCleanupDetailsInClient(profile, user, record);
              };
              // The computer's information: the program's version, this
              // computer's folder name in the account (read at each request,
              // so a rename shows), and the next job of this profile's own
              // schedule (its user's file, its account: never another user's).
              h.version = TARSEL_BUNDLE_VERSION;
              h.mpcName = [machine, user = identity.userName] { return tarsel::MVUtility::mpcName(user, *machine); };
              h.nextScheduledTime = [accounts = sharedAccounts, user = identity.userName,
                                     profile = identity.profileName]() -> std::optional<tarsel::Clock::WallTime> {
                std::vector<tarsel::TarselScheduleItem> own;
                for (auto& item : tarsel::UserScheduleFiles(accounts.get()).read())
                  if (item.profileName == profile) own.push_back(std::move(item));
                const auto next = tarsel::TarselScheduleLogsController::nextScheduledItemOf(own, clock.now(), user);
                if (!next) return std::nullopt;
                return next->scheduleTime;
              };
              // A local backup drive's restore tree comes from its local file database.
              h.listing = fileDatabasesOn(registry, clock);
              // "setdrive": the drive's usage is uploaded here unless the
              // profile user's application runs (it uploads it itself).
              h.applicationRunning = [accounts = sharedAccounts, profile = identity.profileName] {
                return tarsel::processIDsForUserName(tarsel::RealProcessTable(),
                                                     tarsel::MVLocalizedString("ApplicationName"), profile,
                                                     *accounts) > 0;
              };
              h.uploadLocalBackupQuota = [slot, user = identity.userName, profile = identity.profileName] {
                auto* controller = slot->controller();
                if (controller && controller->services().localBackupUsage)
                  controller->services().localBackupUsage->uploadLocalBackupQuotaForUser(user, profile);
              };
              return tarsel::remote::makeChannelReadWriteOperation(std::move(h), identity);
            });
      };
      // The clients' server copies are built and sent by the settings store.
      remote.settingsStore = [] { return std::shared_ptr<const tarsel::remote::persistentStorageReadWrite>(settingsStore); };
      // Settings propagation. The stores of the changes applied are root's,
      // one file per profile outside the homes; a propagation reaches only
      // the profiles the controller's record binds to the account, and
      // applies through the settings store (asked per call: it is made
      // below). The account's texts come from its propagation channel and
      // the pulls; the web-socket flow's from the socket and the table read.
      static const auto propagationIds =
          std::make_shared<tarsel::remote::PropagationStampStore>("PropagationDetails", /*asText=*/true);
      static const auto websockTimes =
          std::make_shared<tarsel::remote::PropagationStampStore>("WebsockPropagationDetails", /*asText=*/false);
      const auto propagationBound = tarsel::layer_defaults::controllerProfileAccounts(controllerSlot);
      const auto storeNow = [] { return std::shared_ptr<const tarsel::remote::persistentStorageReadWrite>(settingsStore); };
      tarsel::remote::AccountPropagation::Services accountProp;
      accountProp.store = storeNow;
      accountProp.ids = propagationIds;
      accountProp.profileAccounts = propagationBound;
      // Each profile's remote client rewrites its whole server copy.
      accountProp.pushToServerCopy = [&registry](const std::vector<std::string>& profiles) {
        tarsel::remote::pushServerCopiesOfProfiles(registry, profiles);
      };
      static const auto accountPropagation = std::make_shared<tarsel::remote::AccountPropagation>(std::move(accountProp));
      remote.propagation = accountPropagation;
      // The administrators' changes: the same parser with the administrator's
      // own store of the changes applied; locks never refuse them.
      static const auto adminPropagationIds =
          std::make_shared<tarsel::remote::PropagationStampStore>("AdminConsolePropagationDetails", /*asText=*/true);
      tarsel::remote::AccountPropagation::Services adminProp;
      adminProp.store = storeNow;
      adminProp.ids = adminPropagationIds;
      adminProp.profileAccounts = propagationBound;
      adminProp.pushToServerCopy = [&registry](const std::vector<std::string>& profiles) {
        tarsel::remote::pushServerCopiesOfProfiles(registry, profiles);
      };
      const auto adminChanges = std::make_shared<tarsel::remote::AdministratorChangeApplier>(
          std::make_shared<tarsel::remote::AccountPropagation>(std::move(adminProp)));
      tarsel::remote::WebSocketPropagation::Services websockProp;
      websockProp.store = storeNow;
      websockProp.times = websockTimes;
      websockProp.profileAccounts = propagationBound;
      websockProp.accounts = sharedAccounts;
      websockProp.machine = machine;
      websockProp.mounts = &consoleMounts;
      // Every install of remote management (a propagated one, an
      // administrator's) goes through the one remote install: the console
      // user's running monitor is told, else its marker is left and the
      // monitor started for that user.
      const auto installServices = [console, accounts = sharedAccounts] {
        tarsel::remote::RemoteInstall::Services install;
        install.accounts = accounts.get();
        install.monitors = remoteMonitors.get();
        install.consoleUser = [console]() -> std::optional<std::string> { return console->currentConsoleUser(); };
        install.monitorRunning = [accounts](const std::string& user) {
          return tarsel::processIDsForUserName(tarsel::RealProcessTable(), tarsel::MVLocalizedString("MonitorName"),
                                               user, *accounts) > 0;
        };
        install.launchMonitor = [](const std::string&) {
          if (monitorLauncher) (void)monitorLauncher->launchForConsoleUser();
        };
        return install;
      };
      // A propagated install: as the console's install request of the profile.
      websockProp.executeInstall = [installServices](const std::string& user, const std::string& profile) {
        tarsel::remote::RemoteInstall::executeInstallOperation(
            installServices(), profile,
            [](const std::string& line) { tarsel::MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true); },
            " \t\t\tUser: " + user + " Profile: " + profile);
      };
      static const auto websocketPropagation =
          std::make_shared<tarsel::remote::WebSocketPropagation>(std::move(websockProp));
      // The web-socket flow's parser of one profile's notification socket: a
      // second door to the same console handler, acting for the client's own
      // account and profile. It holds the client weakly.
      // The pulls of what was propagated while the computer was offline: at a
      // client's start and, for every client, after a network return or a
      // wake. The administrators' pulls are the administrator channels'.
      tarsel::remote::PropagationPulls::Services pulls;
      pulls.clock = &clock;
      pulls.account = accountPropagation;
      pulls.websocket = websocketPropagation;
      pulls.tables = [remoteLayer]() -> std::shared_ptr<const tarsel::remote::TableTransport> {
        auto layer = remoteLayer->lock();
        return layer ? layer->tables() : nullptr;
      };
      pulls.proxy = remoteProxy.get();
      // The administrators' pulls: the layer's administrator channels, each
      // parent's document applied to its sub-accounts here.
      struct LayerAdminPulls final : tarsel::remote::AdminPropagationPulls {
        explicit LayerAdminPulls(std::shared_ptr<std::weak_ptr<tarsel::remote::RemoteAccess>> l) : layer(std::move(l)) {}
        void checkForAdminPropagatedDataForAllUsers() override {
          if (auto l = layer->lock()) l->checkForAdminPropagatedDataForAllUsers();
        }
        std::shared_ptr<std::weak_ptr<tarsel::remote::RemoteAccess>> layer;
      };
      pulls.admin = std::make_shared<LayerAdminPulls>(remoteLayer);
      remote.propagationPulls = std::make_shared<tarsel::remote::PropagationPulls>(std::move(pulls));
      remote.webSocketParser = [remoteLayer, sharedAccounts, adoptionStop](tarsel::remote::ConnectedChannels& client)
          -> std::shared_ptr<tarsel::remote::WebSocketMessageHandler> {
        const std::weak_ptr<tarsel::remote::ConnectedChannels> weak = client.weak_from_this();
        tarsel::remote::WebSocketMessageParser::Services p;
        p.clock = &clock;
        p.accounts = sharedAccounts;
        p.owner = weak;
        p.settingsStore = [] { return std::shared_ptr<const tarsel::remote::persistentStorageReadWrite>(settingsStore); };
        // The account's log list in the socket's shape: one dictionary per item.
        p.logList = [remoteLayer, weak]() -> std::optional<tarsel::Value> {
          auto layer = remoteLayer->lock();
          auto c = weak.lock();
          const auto list = layer && c ? layer->logListOf(*c) : std::nullopt;
          if (!list) return std::nullopt;
          return tarsel::remote::ConnectedChannels::itemsAsDictionaries(*list);
        };
        p.pushDataToDB = [weak](const std::string& type) {
          auto c = weak.lock();
          if (auto copies = c ? c->serverCopies() : nullptr) copies->pushDataToDBForChannelType(type);
        };
        p.messages = remoteMonitors;
        p.propagation = websocketPropagation;
        // Another computer adopting this one: the account's device id as the
        // downloads keep it, and the core's stop of this machine's operations.
        p.deviceId = [user = client.userName()] { return tarsel::ServerDatabaseFiles::deviceId(user); };
        p.stopForAdoption = [adoptionStop](const std::string& user, const std::string& device) {
          if (auto requests = adoptionStop->lock()) requests->stopAllOperationOnMachineAdoptforUser(user, device);
        };
        // The account's groups the propagation filters by, asked with the
        // password of the client's login details. A service object per fetch:
        // one account's groups are never read back as another's.
        p.fetchGroups = [remoteLayer, weak]() -> std::optional<std::set<std::string>> {
          auto layer = remoteLayer->lock();
          auto c = weak.lock();
          const auto password = layer && c ? layer->storedPasswordOf(*c) : std::nullopt;
          if (!password) return std::nullopt;
          tarsel::remote::MakerWebServices web({remoteProxy.get(), remoteProxyCheck.get()});
          if (!web.getGroupNameForUser(c->userName(), *password, c->profileName())) return std::nullopt;
          return web.groupNames();
        };
        p.removeComputer = [remoteLayer](const std::string& user, const std::string& profile,
                                         const tarsel::Value& data) {
          auto layer = remoteLayer->lock();
          if (auto* removal = layer ? layer->removal() : nullptr)
            removal->stopAllOperationOnMachineDeleteForUser(user, profile, data);
        };
        tarsel::remote::WebSocketMessageParser::Identity id;
        id.userName = client.userName();
        id.parentName = client.getAname() == client.userName() ? std::string() : client.getAname();
        id.profileName = client.profileName();
        id.machineId = client.macID();
        id.machineName = client.machineName();
        return std::make_shared<tarsel::remote::WebSocketMessageParser>(std::move(p), std::move(id));
      };
      // Adoptions: a profile's adoption record announced and the adopted
      // computer's documents applied by the settings store, the account's
      // server databases rebuilt; the device lists of the browser lists
      // checked against this computer's device id, whose match stops the
      // account here through the core's adoption stop.
      {
        tarsel::remote::BucketAdoption::Services a;
        a.clock = &clock;
        a.accounts = sharedAccounts;
        a.settingsStore = [] { return std::shared_ptr<const tarsel::remote::persistentStorageReadWrite>(settingsStore); };
        a.monitors = remoteMonitors.get();
        a.mounts = &consoleMounts;
        a.serverDatabases = services.serverDatabase;
        a.repoDBDownloaded = [](const std::string& user) { return tarsel::MVUtility::isRepoDBDownloadedForUser(user); };
        a.clientOf = [remoteLayer](const std::string& profile) -> std::shared_ptr<tarsel::remote::ConnectedChannels> {
          auto layer = remoteLayer->lock();
          return layer ? layer->clientOf(profile) : nullptr;
        };
        a.deviceId = [](const std::string& user) { return tarsel::ServerDatabaseFiles::deviceId(user); };
        a.stopForAdoption = [adoptionStop](const std::string& user, const std::string& device) {
          if (auto requests = adoptionStop->lock()) requests->stopAllOperationOnMachineAdoptforUser(user, device);
        };
        const auto adoption = std::make_shared<tarsel::remote::BucketAdoption>(std::move(a));
        remote.devices = adoption;
        remote.adoptionHandOver = [adoption](const std::shared_ptr<tarsel::remote::ConnectedChannels>& client) {
          adoption->pushDeviceInfoAndPullAllSettingsOnBucketAdoption(client);
        };
        required.need(remote.devices != nullptr, "RemoteAccess.devices");
        required.need(services.serverDatabase != nullptr, "BucketAdoption.serverDatabases");
      }
      // Each service the layer is handed here is one it must have in this
      // program: without them it would build no remote client and say so only
      // in its trace.
      required.need(remote.runState != nullptr, "RemoteAccess.runState");
      required.need(remote.profiles != nullptr, "RemoteAccess.profiles");
      required.need(remote.monitors != nullptr, "RemoteAccess.monitors");
      required.need(remote.machine != nullptr, "RemoteAccess.machine");
      required.need(remote.accounts != nullptr, "RemoteAccess.accounts");
      required.need(remote.proxy != nullptr, "RemoteAccess.proxy");
      required.need(remote.proxyCheck != nullptr, "RemoteAccess.proxyCheck");
      // The administrator's propagation: locks, installs and the full pull
      // here; the change records go to the administrator's propagation
      // parser. An install goes through the one remote install, told to the
      // console user's monitor or started for that user.
      {
        tarsel::remote::AdministratorPropagation::Services admin;
        admin.registry = &registry;
        admin.applier = adminChanges;
        admin.settingsStore = [] {
          return std::shared_ptr<const tarsel::remote::persistentStorageReadWrite>(settingsStore);
        };
        admin.executeInstallOperation = [installServices] {
          tarsel::remote::RemoteInstall::executeInstallOperation(
              installServices(), std::nullopt, [](const std::string& line) {
                tarsel::MVBackupProgressLogger::progressLogger().logRemoteTrace("Prop:" + line, true);
              });
        };
        remote.adminPropagation = std::make_shared<tarsel::remote::AdministratorPropagation>(std::move(admin));
      }
      // A parent's new administrator server, written by the controller into a
      // sub-account profile's login details.
      remote.updateLoginDetails = [slot = controllerSlot](const std::string& user, const std::string& profile,
                                                          const std::string& server) {
        if (auto* c = slot->controller()) c->updateLoginDetailsForUser(user, profile, server);
      };
      required.need(remote.notifications != nullptr, "RemoteAccess.notifications");
      required.need(remote.operationRequests != nullptr, "RemoteAccess.operationRequests");
      // The removals of this computer: the profiles' files with their users'
      // rights, the record root's; the controller's profiles and stops.
      tarsel::remote::ComputerRemoval::Services removal;
      removal.clock = &clock;
      removal.registry = &registry;
      removal.accounts = sharedAccounts;
      removal.machine = machine;
      removal.profileAccounts = tarsel::layer_defaults::controllerProfileAccounts(controllerSlot);
      removal.messages = tarsel::layer_defaults::controllerMessages(controllerSlot);
      removal.machineProfiles = [slot = controllerSlot] {
        std::vector<std::string> profiles;
        if (auto* c = slot->controller())
          for (const auto& [home, profile] : c->homeDirProfile()) profiles.push_back(profile);
        return profiles;
      };
      removal.stopAllOperations = [slot = controllerSlot](const std::string& user, const std::string& profile) {
        if (auto* c = slot->controller()) c->stopAllOperationsForUser(user, profile);
      };
      removal.operations = coreOperations;
      removal.scheduler = scheduler;
      removal.continuousProtection = continuousProtection;
      required.need(removal.accounts && removal.machine, "ComputerRemoval.accounts");
      required.need(removal.profileAccounts != nullptr, "ComputerRemoval.profileAccounts");
      required.need(removal.messages != nullptr, "ComputerRemoval.messages");
      required.need(!removal.operations.expired(), "ComputerRemoval.operations");
      required.need(!removal.scheduler.expired(), "ComputerRemoval.scheduler");
      required.need(!removal.continuousProtection.expired(), "ComputerRemoval.continuousProtection");
      remote.removal = std::move(removal);
      required.need(!remote.restartMarkerPath.empty(), "RemoteAccess.restartMarkerPath");
      if (!remote.restartMarkerPath.empty())
        services.remoteAccess = std::make_shared<tarsel::remote::RemoteAccess>(std::move(remote));
      if (auto layer = std::dynamic_pointer_cast<tarsel::remote::RemoteAccess>(services.remoteAccess))
        *remoteLayer = layer;
    }
    // The settings store: the documents of the server copy and the applies of
    // documents from the web console, with the daemon's services as what an
    // apply tells and the controller's record of bound accounts as who may act
    // on a profile. Its pushes run one after another on their own queue, so a
    // complete copy reaches the server in order.
    static tarsel::OperationQueue storePushes("settingsStorePushes");
    storePushes.setMaxConcurrentOperationCount(1);
    {
      tarsel::remote::DaemonStoreAccountFacts::Services facts;
      facts.registry = &registry;
      facts.accounts = sharedAccounts;
      facts.machine = machine;
      facts.buildUser = [slot = controllerSlot](const std::string& user, const std::string& profile,
                                                tarsel::User& target) {
        if (auto* c = slot->controller()) c->buildUserObject(user, profile, target);
      };
      tarsel::remote::DaemonSettingsApplyTargets::Services targets;
      targets.continuousProtection = continuousProtection;
      targets.operations = coreOperations;
      targets.enumeration = services.enumeration;
      targets.messages = tarsel::layer_defaults::controllerMessages(controllerSlot);
      targets.serverDatabase = services.serverDatabase;
      // The service requests and the main queue are the controller's, made later.
      targets.serviceRequests = [slot = controllerSlot]() -> tarsel::ServiceRequestsService* {
        auto* c = slot->controller();
        return c ? c->services().serviceRequests.get() : nullptr;
      };
      targets.sizeCalculation = [slot = controllerSlot]() -> tarsel::SizeCalculationService* {
        auto* c = slot->controller();
        return c ? c->services().sizeCalculation.get() : nullptr;
      };
      targets.onMainQueue = [slot = controllerSlot](std::function<void()> task) {
        if (auto* c = slot->controller()) c->mainQueue().async(std::move(task));
      };
      required.need(targets.continuousProtection && targets.operations && targets.enumeration && targets.messages &&
                        targets.serverDatabase,
                    "persistentStorageReadWrite.targets");
      tarsel::remote::persistentStorageReadWrite::Services store;
      store.clock = &clock;
      store.accounts = sharedAccounts.get();
      store.facts = std::make_shared<tarsel::remote::DaemonStoreAccountFacts>(std::move(facts));
      store.targets = std::make_shared<tarsel::remote::DaemonSettingsApplyTargets>(std::move(targets));
      store.profileAccounts = tarsel::layer_defaults::controllerProfileAccounts(controllerSlot);
      store.pushQueue = &storePushes;
      // The volumes of the set documents, the console's path forms and the
      // network volumes the online set leaves out.
      static const tarsel::RealMountTable storeMounts;
      store.mounts = &storeMounts;
      // A de-duplicating account's new computer name reaches its storage
      // server through the engine, one update at a time in the background.
      static tarsel::OperationQueue nicknameUpdates("nicknameUpdates");
      nicknameUpdates.setMaxConcurrentOperationCount(1);
      static const tarsel::remote::NicknameUpdate nickname(tarsel::remote::NicknameUpdate::Services{
          &clock, &spawner, sharedAccounts.get(), machine.get(), "",
          [] { return tarsel::daemon::ProxyController::settingsFileProxyArgument(); }});
      store.nicknameUpdate = [](const std::string& user, const std::string& profile, const std::string& name) {
        nicknameUpdates.addOperation([user, profile, name] { (void)nickname.run(user, profile, name); },
                                     "nicknameUpdate");
      };
      // The monitor-start switch: the console user's running monitor is told,
      // else the monitor is started as that user in that user's session.
      static const auto monitorMessages = tarsel::layer_defaults::controllerMessages(controllerSlot);
      monitorLauncher = std::make_shared<tarsel::remote::MonitorLauncher>(tarsel::remote::MonitorLauncher::Services{
          std::shared_ptr<tarsel::Spawner>(&spawner, [](tarsel::Spawner*) {}), console, sharedAccounts, nullptr, "",
          "",
          [accounts = sharedAccounts](const std::string& user) {
            return tarsel::processIDsForUserName(tarsel::RealProcessTable(), tarsel::MVLocalizedString("MonitorName"),
                                                 user, *accounts) > 0;
          },
          [] {
            monitorMessages->toMonitors(tarsel::Value::makeDictionary({{"type", tarsel::Value("UpdateLoginItem")},
                                                                       {"data", tarsel::Value::makeDictionary()}}),
                                        46, std::nullopt);
          }});
      store.monitorStartChanged = [launcher = monitorLauncher] { launcher->startMonitorChanged(); };
      // The lock notices name the user at the console.
      store.consoleUser = [console]() -> std::optional<std::string> { return console->currentConsoleUser(); };
      static const auto storeProxy = tarsel::layer_defaults::fileProxySettings();
      store.proxy = storeProxy.get();
      settingsStore = std::make_shared<tarsel::remote::persistentStorageReadWrite>(std::move(store));
    }
    // The daemon's own runner of the scheduled job: the clean-up after a job
    // reports its errors and removes its list folder through it.
    std::shared_ptr<tarsel::DirectRunner> directRunner;
    {
      tarsel::DirectRunner::Services runner;
      runner.clock = &clock;
      runner.spawner = &spawner;
      runner.job = tarsel::controllerJobContext(controllerSlot);
      runner.onlineLog = *onlineLogsHolder;
      runner.backupDatabases = std::make_shared<RegistryBackupDatabaseLookup>(backupDatabases(accounts, registry, clock));
      // Its database-fed backups: the profile's registered enumeration (a
      // de-duplicating account's checksum pass is waited for; an ordinary
      // account's database flow makes and runs a fresh one).
      {
        const tarsel::DBFetchManagerOptions registered = tarsel::registryDBFetchOptions(dedupEnumerations, registry);
        runner.enumerations = registered.enumerations;
        runner.enumerationRuns = registered.runs;
      }
      runner.messages = tarsel::layer_defaults::controllerMessages(controllerSlot);
      runner.scheduler = services.scheduler;
      runner.accounts = sharedAccounts;  // the size run's rights, the cut-off settings
      runner.notificationDetails = [controllerSlot](const std::string& account) {
        if (auto* c = controllerSlot->controller()) return c->constructDetailsforDesktopNotificationWindowForUser(account);
        return tarsel::Value(tarsel::Value::Dictionary{});
      };
      runner.scheduledJob = scheduler;
      // The scheduler's status is cleared after a job the runner ends itself.
      runner.followUp = tarsel::controllerJobFollowUp(controllerSlot);
      required.need(runner.followUp != nullptr, "DirectRunner.followUp");
      // Its progress: the local file database's record writer and path
      // collector, the account's thumbnails and the profiles'
      // remote-management clients (the cut-off settings through accounts).
      runner.localRecords = std::shared_ptr<tarsel::LocalBackupRecords>(localDatabases.service,
                                                                        &localDatabases.service->records());
      runner.backedUpPaths = std::shared_ptr<tarsel::BackedUpPathCollector>(localDatabases.service,
                                                                            &localDatabases.service->collector());
      runner.thumbnails = [&registry](const std::string& account) {
        return std::dynamic_pointer_cast<tarsel::TarselThumbnailManaging>(
            registry.thumbnailCtrlForUser(signedInAccountAsClient(account)));
      };
      runner.dashboard = std::make_shared<tarsel::remote::RegistryRemoteDashboard>(registry);
      // The monitors' in-progress log entry of a job, through the controller once it binds itself.
      runner.postLogMsgToMonitor = [controllerSlot](const std::string& opType, const std::string& action,
                                                    const std::string& status,
                                                    const std::optional<std::string>& start, const std::string& end) {
        if (auto* controller = controllerSlot->controller())
          controller->postLogMsgToMonitor(opType, action, status, start, end);
      };
      runner.localDatabaseState = localDatabases.service->state();
      // Its engine starts: the volumes, the account's key (the profile's rights through accounts).
      runner.mounts = std::make_shared<tarsel::RealMountTable>();
      runner.engineSettings = std::make_shared<DaemonEngineSettings>();
      runner.privateKeyValueForUser = [controllerSlot](const std::string& user) -> std::optional<std::string> {
        auto* controller = controllerSlot->controller();
        if (!controller) return std::nullopt;
        std::string key = controller->privateKeyValueForUser(user);
        if (key.empty()) return std::nullopt;
        return key;
      };
      // Its backup-set walk and exclusion rules (accounts, mounts above), the
      // key file of its engines and the root listing of the account.
      runner.machine = machine;
      runner.privateKeySessionFile = [controllerSlot](const std::string& account) {
        tarsel::TarselDaemonController* controller = controllerSlot->controller();
        return controller ? controller->pvtKeySessionFileForUser(account) : std::string();
      };
      static const auto runnerProxy = tarsel::layer_defaults::fileProxySettings();
      runner.webRequests =
          std::make_shared<const tarsel::ControllerWebRequests>([] { return runnerProxy->proxySettings(); });
      // The server search of a restore's folders, the runner its delegate;
      // the account's key file is made for each search and removed once the
      // runner lets the search go.
      tarsel::DirectRunnerFolderSearchServices folderSearch;
      folderSearch.clock = &clock;
      folderSearch.spawner = &spawner;
      folderSearch.engineSettings = runner.engineSettings;
      folderSearch.databases = tarsel::registrySearchDatabases(registry, clock);
      folderSearch.job = runner.job;
      folderSearch.accounts = sharedAccounts;
      folderSearch.accountUser = [](const std::string& account) { return signedInAccountAsClient(account); };
      folderSearch.privateKeyFile = [controllerSlot](const std::string& account) {
        tarsel::TarselDaemonController* controller = controllerSlot->controller();
        return controller ? controller->pvtKeySessionFileForUser(account) : std::string();
      };
      folderSearch.removePrivateKeyFile = [controllerSlot](const std::string& path) {
        if (tarsel::TarselDaemonController* controller = controllerSlot->controller())
          (void)controller->deletePvtKeySessionFile(path);
      };
      runner.startFolderSearch = tarsel::makeDirectRunnerFolderSearch(std::move(folderSearch));
      directRunner = std::make_shared<tarsel::DirectRunner>(std::move(runner));
      services.directRunner = directRunner;
    }
    required.need(services.directRunner != nullptr, "DaemonServices.directRunner");
    // The daemon core's own services; kept here for the life of the program.
    static tarsel::DaemonCoreServiceSet core =
        tarsel::addDaemonCoreServices(services, sharedAccounts, std::make_shared<tarsel::RealProcessTable>(),
                                      std::make_shared<tarsel::LocalFileDatabaseTotals>(
                                          fileDatabasesOn(registry, clock)),
                                      clock, spawner);
    // An engine error that ends the job reaches the job's controls.
    directRunner->setJobControls(core.operationCommands);
    // The local-backup usage measures from the backup drive's local file database.
    required.need(core.localBackupUsage && core.localBackupUsage->hasDatabase(), "LocalBackupUsage.database");
    // After a backup-set change the profile's cache database follows continuous protection's set.
    core.serviceRequests->setBackupSetCache(
        std::make_shared<ContinuousProtectionCache>(continuousProtection, registry, services.backupDatabase));
    required.need(core.serviceRequests->hasBackupSetCache(), "ControllerServiceRequests.cache");
    // Another computer adopting this one stops the account's remote channels.
    if (services.remoteAccess)
      core.serviceRequests->setAdoption(std::make_shared<tarsel::remote::MachineAdoption>(
          tarsel::remote::MachineAdoption::Services{services.remoteAccess, machine, services.serverDatabase}));
    required.need(core.serviceRequests->hasAdoption(), "ControllerServiceRequests.adoption");
    *adoptionStop = core.serviceRequests;
    // The size calculation leaves out what the account's exclusion rules exclude.
    core.sizeCalculation->setExclusionRules(
        std::make_shared<AccountExclusionRules>(sharedAccounts, std::make_shared<tarsel::RealMountTable>()));
    // A finished size calculation reaches the profile's remote client.
    core.sizeCalculation->setRemoteAccess(services.remoteAccess);
    tarsel::ConsoleUserWatcher::Services session;
    session.consoleUser = console;
    session.accounts = sharedAccounts;
    session.processes = std::make_shared<tarsel::RealProcessTable>();
    session.sessions = std::make_shared<tarsel::RealSessionMonitor>();
    session.loginRecords = std::make_shared<tarsel::SystemLoginRecords>();
    required.need(session.loginRecords != nullptr, "ConsoleUserWatcher.loginRecords");
    services.sessionWatch = std::make_shared<tarsel::ConsoleUserWatcher>(std::move(session));

    // What the watchers call in the layers above.
    auto operationEvents = std::make_shared<CoordinatorEvents>(coreOperations);
    tarsel::HeartbeatService::Services heartbeat;
    heartbeat.mounts = std::make_shared<tarsel::RealMountTable>();
    heartbeat.update = core.updateChecker;
    heartbeat.enumeration = std::make_shared<ScheduledReEnumeration>(services.enumeration);
    heartbeat.backupSets = std::make_shared<SizeCalculationBackupSets>(core.sizeCalculation);
    heartbeat.operations = operationEvents;
    services.housekeeping = std::make_shared<tarsel::HeartbeatService>(std::move(heartbeat));

    tarsel::PowerIdleNetworkWatchers::Services powerWatch;
    powerWatch.sleep = std::make_shared<tarsel::RealSleepEvents>();
    powerWatch.idle = std::make_shared<tarsel::RealIdleTime>();
    powerWatch.network = std::make_shared<tarsel::RealNetworkEvents>();
    powerWatch.operations = operationEvents;
    services.powerWatch = std::make_shared<tarsel::PowerIdleNetworkWatchers>(std::move(powerWatch));

    tarsel::UninstallWatcher::Services uninstall;
    uninstall.accounts = sharedAccounts;
    uninstall.consoleUser = console;
    uninstall.moves = std::make_shared<tarsel::RealFolderMoveWatch>();
    uninstall.spawner = &spawner;
    services.uninstallWatch = std::make_shared<tarsel::UninstallWatcher>(std::move(uninstall));
    // A sign-in binds its account to the profile only once the account
    // service confirms its credentials.
    services.accountCheck = std::make_shared<tarsel::AccountServerCredentialCheck>();
    required.need(services.accountCheck != nullptr, "DaemonServices.accountCheck");
    // The program refuses to start while a required service is missing.
    if (!required.report()) return 1;
    return tarsel::runDaemonApplication(std::move(services), registry, clock);
  });
  const tarsel::DaemonEntryServices entry{consoleUser, loginHistory.get(), clock};
  return tarsel::daemonMain(argc, argv, entry);
}
