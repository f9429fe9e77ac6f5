#include "daemon/wiring/DatabaseWiring.h"

#include "daemon/cleanup/AccountDeviceIds.h"
#include "daemon/core/accounts/AccountUserRights.h"
#include "daemon/core/local_storage/ConsoleUserDriveDatabases.h"
#include "daemon/core/local_storage/DaemonBackupDatabaseService.h"
#include "daemon/core/LayerDefaults.h"
#include "daemon/core/accounts/ProfileAccounts.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/services/EnumerationService.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/server/ServerDatabaseRegistry.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailOperationManager.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/operations/errors/TarselUniversalErrorParserController.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/wiring/ScheduleLogsWiring.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/RegistryArchiveCleanup.h"
#include "foundation/users/RegistryFactories.h"

namespace tarsel {

namespace {

// The backup databases ask the user registry about accounts.
class RegistryAccountInfo final : public DatabaseAccountInfo {
 public:
  explicit RegistryAccountInfo(UserDS& registry) : registry_(registry) {}
  int typeOfUser(const std::string& user) override { return registry_.typeOfUser(user); }
  std::string currentMPCNameForUser(const std::string& user) override {
    return registry_.currentMPCNameForUser(user);
  }
  bool isEnumerationRunning(const std::string& user, const std::string& profile,
                            const std::string& backupType) override {
    return registry_.isEnumerationInProgressForUser(user, profile, backupType);
  }

 private:
  UserDS& registry_;
};

// The backup databases of the accounts, as the backup-database service asks.
class RegistryBackupDatabaseLookup final : public BackupDatabaseLookupService {
 public:
  explicit RegistryBackupDatabaseLookup(DataBaseControllerRegistry& databases) : databases_(databases) {}
  BackupDatabaseAreas databaseOf(const std::string& user, const std::string& profile) const override {
    return BackupDatabaseAreas::of(databases_.dbControllerForUser(user, profile));
  }

 private:
  DataBaseControllerRegistry& databases_;
};

// The storage-service port the user registry records for a profile.
class RegistryStoragePorts final : public StoragePortService {
 public:
  explicit RegistryStoragePorts(UserDS& registry) : registry_(registry) {}
  std::string storagePort(const std::string& profile) const override { return registry_.getVexloSrvPort(profile); }

 private:
  UserDS& registry_;
};

// The proxy settings file and the error parser.
class DaemonEngineSettings final : public EngineSettingsService {
 public:
  std::string proxyArgument() const override { return daemon::ProxyController::settingsFileProxyArgument(); }
  int failureType(const std::string& lowerText) const override { return failureTypeOfEngineText(lowerText); }
};

// The cleanups the local databases start, made right after them: until they
// are bound a start does nothing.
class LateCleanups final : public LocalCleanupService {
 public:
  void bind(const CleanupLayer& layer) {
    dailyCleanup_ = layer.periodic;
    autoSync_ = layer.autoSync;
    listingRebuild_ = layer.listing;
  }
  void periodicCleanup() override {
    if (dailyCleanup_) dailyCleanup_->performPeriodicCleanupOperation();
  }
  void performAutosync(const std::string& user) override {
    if (autoSync_) autoSync_->performAutosync(user);
  }
  void performListingUsingCGIScript(const std::string& user) override {
    if (listingRebuild_) (void)listingRebuild_->performListingUsingCGIScript(user);
  }

 private:
  std::shared_ptr<PeriodicCleanup> dailyCleanup_;
  std::shared_ptr<AutoSync> autoSync_;
  std::shared_ptr<ListingRebuild> listingRebuild_;
};

// The shared session log of the daemon's own flows, named at start-up.
class SharedSessionLogProfile final : public SessionLogProfileService {
 public:
  explicit SharedSessionLogProfile(std::shared_ptr<OnlineLogController> logs) : logs_(std::move(logs)) {}
  void setSessionLogProfile(const std::string& profile) override { logs_->setProfileName(profile); }

 private:
  const std::shared_ptr<OnlineLogController> logs_;
};

// The daemon around the server-database downloads: the controller's
// profiles and enumeration service, the pipeline's de-duplication flags.
class ControllerServerDatabaseHost final : public ServerDatabaseHostService {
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
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "Server databases: enumerationNowFromSetting skipped: the daemon has no enumeration service", true);
  }
  void dedupStateChanged(bool shouldUpdateUserType) override {
    if (auto* core = corePipeline(slot_)) {
      core->isDedupStateChanged = true;
      if (shouldUpdateUserType) core->shouldUpdateUserType = true;
    }
  }

 private:
  std::shared_ptr<EnumerationService> enumeration() const {
    auto* c = slot_->controller();
    return c ? c->services().enumeration : nullptr;
  }

  const ControllerSlot slot_;
};

// What the user registry makes on a miss: the backup databases, the drives'
// restore databases and the accounts' database managers; the rest is traced.
void setRegistryFactories(const DaemonRoot& root, DatabaseLayer& layer) {
  DaemonPlatform& p = root.platform;
  UserDS& registry = root.registry;
  RegistryFactories f;
  f.dataBaseController = [databases = layer.backupDatabases.get(), &registry](
                             const std::string& user, const std::string& profile,
                             bool) -> std::shared_ptr<RegistryObject> {
    auto controller = databases->dbControllerForUser(user, profile);
    if (!controller) return nullptr;
    // Files a cleanup removed leave the account's server database as well.
    controller->setAccountDatabaseRemoval(accountDatabaseRemovalFor(registry, user));
    return std::make_shared<RegisteredDataBaseController>(std::move(controller));
  };
  addServerDatabaseFactories(f, registry, p.clock);
  // A drive's restore database and its folders are made as the console user.
  f.localDatabaseQueueWrapper =
      withConsoleUserRights(makeLocalDatabaseQueueWrapperFactory(p.clock), *p.consoleUser, *p.accounts);
  f.dbManager = layer.localDatabases.dbManagerFactory;
  f.thumbnailManager = [&p, &registry, accountKinds = layer_defaults::registryAccountKinds(
                                           registry, root.controllerSlot)](
                           const ClientUser& user) -> std::shared_ptr<RegistryObject> {
    // The image tools read the account's pictures with the rights of the
    // profile user the account is bound to (nobody's when that is not one
    // known user).
    ThumbnailOperationManager::Services services;
    services.clock = &p.clock;
    services.tools.spawner = &p.spawner;
    services.tools.runAs = ProfileAccounts(ProfileAccounts::defaultPath()).soleProfileUser(*p.accounts, user.UserName());
    services.accountKinds = accountKinds;
    services.jobs = registryThumbnailJobs(registry);
    return std::make_shared<ThumbnailOperationManager>(user, std::move(services));
  };
  f.archiveCleanupController = makeArchiveCleanupFactory(layer.cleanups.archive);
  registry.setFactories(std::move(f));
}

// The backup-database service of the message table (messages 28 and 42).
std::shared_ptr<BackupDatabaseService> makeBackupDatabaseService(const DaemonRoot& root, const DatabaseLayer& layer) {
  DaemonBackupDatabaseService::Services services;
  services.clock = &root.platform.clock;
  services.spawner = &root.platform.spawner;
  services.databases = backupDatabaseLookup(layer);
  services.accountKinds = layer_defaults::registryAccountKinds(root.registry, root.controllerSlot);
  services.ports = std::make_shared<RegistryStoragePorts>(root.registry);
  services.accounts = root.platform.accounts;
  services.recreations = std::make_shared<RegistryRecreations>(root.registry);
  return std::make_shared<DaemonBackupDatabaseService>(std::move(services));
}

// The local file databases of accounts and drives, and the accounts'
// database managers; the layer's controller facts come from the controller.
LocalDatabaseLayer wireLocalDatabases(const DaemonRoot& root, const SessionLogs& logs, DatabaseLayer& layer,
                                      std::shared_ptr<LocalCleanupService> cleanups) {
  DaemonPlatform& p = root.platform;
  LocalDatabaseServices services;
  services.accounts = p.accounts;
  services.mounts = p.mounts;
  services.fileDatabases = fileDatabasesOf(root);
  services.machine = p.machine;
  services.notifications = p.sessionBus.get();
  // The database poll runs on the program's main loop.
  services.mainLoop = &RunLoop::main();
  root.required.need(services.mainLoop != nullptr, "LocalDatabaseServices.mainLoop");
  services.machineDetails = layer.machineDetails;
  // The daily clean-up of files deleted on the computer, the automatic sync
  // and the rebuild of an account's local database from the server's
  // listing: the cleanup layer, made right after the local databases.
  services.cleanups = std::move(cleanups);
  services.sessionLogProfile = std::make_shared<SharedSessionLogProfile>(logs.online);
  root.required.need(services.sessionLogProfile != nullptr, "LocalDatabaseServices.sessionLogProfile");
  return makeLocalDatabaseLayer(std::move(services), root.registry, root.controllerSlot);
}

CleanupLayer wireCleanups(const DaemonRoot& root, const SessionLogs& logs, const DatabaseLayer& layer) {
  CleanupServices services;
  services.devices = std::make_shared<AccountDeviceIds>();
  root.required.need(services.devices != nullptr, "CleanupServices.devices");
  services.sessionLogs = logs.online.get();
  services.spawner = &root.platform.spawner;
  root.required.need(services.sessionLogs != nullptr, "CleanupServices.sessionLogs");
  return makeCleanupLayer(*layer.localDatabases.service, std::move(services), ArchiveCleanupController::Services{},
                          root.registry, root.controllerSlot);
}

}  // namespace

std::unique_ptr<DatabaseLayer> wireDatabases(const DaemonRoot& root, const SessionLogs& logs) {
  DaemonPlatform& p = root.platform;
  auto layer = std::make_unique<DatabaseLayer>();
  layer->accountInfo = std::make_unique<RegistryAccountInfo>(root.registry);
  DataBaseControllerServices backups(*layer->accountInfo, *p.accounts, p.clock);
  backups.mounts = p.mounts;
  layer->backupDatabases = std::make_unique<DataBaseControllerRegistry>(std::move(backups));
  layer->machineDetails = std::make_shared<LateMachineDetails>();
  const auto cleanups = std::make_shared<LateCleanups>();
  layer->localDatabases = wireLocalDatabases(root, logs, *layer, cleanups);
  layer->cleanups = wireCleanups(root, logs, *layer);
  cleanups->bind(layer->cleanups);
  setRegistryFactories(root, *layer);
  layer->backupDatabase = makeBackupDatabaseService(root, *layer);
  // The server databases: downloads, their scheduling and the repository
  // download after a backup that created links.
  DaemonServerDatabaseService::Services server;
  server.accounts = p.accounts;
  server.clock = &p.clock;
  server.spawner = &p.spawner;
  server.engineSettings = daemonEngineSettings();
  server.host = std::make_shared<ControllerServerDatabaseHost>(root.controllerSlot);
  layer->serverDatabase = std::make_shared<DaemonServerDatabaseService>(std::move(server), root.registry);
  return layer;
}

LocalFileDatabaseServices fileDatabasesOf(const DaemonRoot& root) {
  return LocalFileDatabaseServices::standard(root.registry, root.platform.clock, storageTablesOf(root.platform));
}

StorageTables storageTablesOf(const DaemonPlatform& platform) {
  return StorageTables{platform.accounts, platform.consoleUser, platform.mounts};
}

std::shared_ptr<const BackupDatabaseLookupService> backupDatabaseLookup(const DatabaseLayer& databases) {
  return std::make_shared<RegistryBackupDatabaseLookup>(*databases.backupDatabases);
}

std::shared_ptr<const EngineSettingsService> daemonEngineSettings() {
  return std::make_shared<DaemonEngineSettings>();
}

}  // namespace tarsel
