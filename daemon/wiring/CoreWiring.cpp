#include "daemon/wiring/CoreWiring.h"

#include "daemon/core/watchers/ConsoleUserWatcher.h"
#include "daemon/core/watchers/HeartbeatService.h"
#include "daemon/core/watchers/PowerIdleNetworkWatchers.h"
#include "daemon/core/watchers/UninstallWatcher.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/enumeration/steering/DaemonEnumerationService.h"
#include "daemon/local_database/LocalFileDatabaseTotals.h"
#include "daemon/remote/propagation/MachineAdoption.h"
#include "daemon/schedule_logs/scheduler/AccountServerCredentialCheck.h"
#include "daemon/wiring/DatabaseWiring.h"
#include "daemon/wiring/EnumerationWiring.h"
#include "daemon/wiring/OperationsWiring.h"
#include "daemon/wiring/RemoteWiring.h"
#include "daemon/wiring/TwoEngineWiring.h"

namespace tarsel {

namespace {

// The cache-database check after a backup-set change: continuous
// protection's backup set, the checksum state of the profile's enumeration
// and its backup database's copy of the main database into the cache.
class ContinuousProtectionCache final : public BackupSetCacheService {
 public:
  ContinuousProtectionCache(std::shared_ptr<const TarselVexloCDPBackupController> cdp, UserDS& registry,
                            std::shared_ptr<BackupDatabaseService> databases)
      : cdp_(std::move(cdp)), registry_(registry), databases_(std::move(databases)) {}
  std::optional<CDPState> cdpState() const override {
    Value set = Value::makeArray();
    for (const std::string& path : cdp_->backupSetArray()) set.array().push_back(Value(path));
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
  const std::shared_ptr<const TarselVexloCDPBackupController> cdp_;
  UserDS& registry_;
  const std::shared_ptr<BackupDatabaseService> databases_;
};

// The account's exclusion rules, loaded afresh for each size walk.
class AccountExclusionRules final : public ExclusionRuleService {
 public:
  AccountExclusionRules(std::shared_ptr<const Accounts> accounts, std::shared_ptr<const MountTable> mounts)
      : accounts_(std::move(accounts)), mounts_(std::move(mounts)) {}
  std::function<bool(const std::string&)> pathTestFor(const std::string& account,
                                                      const std::string& macUser) const override {
    return TarselOperationFileExcludeController::pathTest({accounts_, mounts_}, account, macUser);
  }

 private:
  std::shared_ptr<const Accounts> accounts_;
  std::shared_ptr<const MountTable> mounts_;
};

// The running operations hear of unmounted volumes through the operations layer.
class OperationsUnmountObserver final : public VolumeUnmountObserver {
 public:
  explicit OperationsUnmountObserver(std::shared_ptr<TarselCoreOperations> operations)
      : operations_(std::move(operations)) {}
  void volumeUnmountNotificationForVolumeName(const std::string& volumePath) override {
    operations_->volumeUnmountNotificationForVolumeName(volumePath);
  }

 private:
  std::shared_ptr<TarselCoreOperations> operations_;
};

// The pipeline's coordinator hears of unmounted volumes, of sleep and wake,
// and of idle changes (its running backups re-read their bandwidth).
class CoordinatorEvents final : public OperationEventsService {
 public:
  explicit CoordinatorEvents(std::shared_ptr<TarselCoreOperations> operations) : operations_(std::move(operations)) {}
  std::vector<std::shared_ptr<VolumeUnmountObserver>> getAllOperationController() override {
    return {std::make_shared<OperationsUnmountObserver>(operations_)};
  }
  void manageSystemSleepForCoreOperations(bool willSleep) override {
    operations_->manageSystemSleepForCoreOperationsForNotification(
        willSleep ? TarselCoreOperationsCoordinator::PowerEvent::WillSleep
                  : TarselCoreOperationsCoordinator::PowerEvent::DidWake);
  }
  void updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() override {
    operations_->updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation();
  }

 private:
  std::shared_ptr<TarselCoreOperations> operations_;
};

// The heartbeat's scheduled re-enumeration: the verify-selection pass while
// de-duplication work is on, then the enumeration's own check.
class ScheduledReEnumeration final : public ScheduledEnumerationService {
 public:
  explicit ScheduledReEnumeration(std::shared_ptr<EnumerationService> enumeration)
      : enumeration_(std::move(enumeration)) {}
  bool checkDedupStatusFromPlist() override {
    auto steering = std::dynamic_pointer_cast<DaemonEnumerationService>(enumeration_);
    return steering && steering->indexSync().checkDedupStatusFromPlist();
  }
  void checkForEnumeration() override { enumeration_->checkForEnumeration(); }

 private:
  std::shared_ptr<EnumerationService> enumeration_;
};

// The 5-second poll's backup-set checks are the size calculation's.
class SizeCalculationBackupSets final : public BackupSetChangeService {
 public:
  explicit SizeCalculationBackupSets(std::shared_ptr<BackupSetSizeCalculator> sizes) : sizes_(std::move(sizes)) {}
  void backupSetDidChange() override { sizes_->backupSetDidChange(); }
  void localBackupSetDidChange() override { sizes_->localBackupSetDidChange(); }

 private:
  std::shared_ptr<BackupSetSizeCalculator> sizes_;
};

// What the watchers call in the layers above.
void wireWatchers(const DaemonRoot& root, DaemonServices& services, const DaemonCoreServiceSet& core,
                  const OperationsLayer& operations) {
  DaemonPlatform& p = root.platform;
  ConsoleUserWatcher::Services session;
  session.consoleUser = p.consoleUser;
  session.accounts = p.accounts;
  session.processes = p.processes;
  session.sessions = p.sessions;
  session.loginRecords = std::make_shared<SystemLoginRecords>();
  root.required.need(session.loginRecords != nullptr, "ConsoleUserWatcher.loginRecords");
  services.sessionWatch = std::make_shared<ConsoleUserWatcher>(std::move(session));

  auto operationEvents = std::make_shared<CoordinatorEvents>(operations.coreOperations);
  HeartbeatService::Services heartbeat;
  heartbeat.mounts = p.mounts;
  heartbeat.update = core.updateChecker;
  heartbeat.enumeration = std::make_shared<ScheduledReEnumeration>(services.enumeration);
  heartbeat.backupSets = std::make_shared<SizeCalculationBackupSets>(core.sizeCalculation);
  heartbeat.operations = operationEvents;
  services.housekeeping = std::make_shared<HeartbeatService>(std::move(heartbeat));

  PowerIdleNetworkWatchers::Services powerWatch;
  powerWatch.sleep = p.sleep;
  powerWatch.idle = p.idle;
  powerWatch.network = p.network;
  powerWatch.operations = operationEvents;
  services.powerWatch = std::make_shared<PowerIdleNetworkWatchers>(std::move(powerWatch));

  UninstallWatcher::Services uninstall;
  uninstall.accounts = p.accounts;
  uninstall.consoleUser = p.consoleUser;
  uninstall.moves = p.folderMoves;
  uninstall.spawner = &p.spawner;
  services.uninstallWatch = std::make_shared<UninstallWatcher>(std::move(uninstall));
}

}  // namespace

DaemonCoreServiceSet wireCore(const DaemonRoot& root, DaemonServices& services, const DatabaseLayer& databases,
                              const EnumerationLayer& enumeration, const OperationsLayer& operations,
                              const TwoEngineLayer& twoEngine, const RemoteLayer& remote) {
  DaemonPlatform& p = root.platform;
  RequiredServices& required = root.required;
  DaemonCoreServiceSet core = addDaemonCoreServices(
      services, p.accounts, p.processes, std::make_shared<LocalFileDatabaseTotals>(fileDatabasesOf(root)), p.clock,
      p.spawner);
  // An engine error that ends the job reaches the job's controls.
  twoEngine.directRunner->setJobControls(core.operationCommands);
  // The local-backup usage measures from the backup drive's local file database.
  required.need(core.localBackupUsage && core.localBackupUsage->hasDatabase(), "LocalBackupUsage.database");
  // After a backup-set change the profile's cache database follows continuous protection's set.
  core.serviceRequests->setBackupSetCache(std::make_shared<ContinuousProtectionCache>(
      enumeration.continuousProtection, root.registry, databases.backupDatabase));
  required.need(core.serviceRequests->hasBackupSetCache(), "ControllerServiceRequests.cache");
  // Another computer adopting this one stops the account's remote channels.
  if (services.remoteAccess)
    core.serviceRequests->setAdoption(std::make_shared<remote::MachineAdoption>(
        remote::MachineAdoption::Services{services.remoteAccess, p.machine, services.serverDatabase}));
  required.need(core.serviceRequests->hasAdoption(), "ControllerServiceRequests.adoption");
  *remote.adoptionStop = core.serviceRequests;
  // The size calculation leaves out what the account's exclusion rules exclude.
  core.sizeCalculation->setExclusionRules(std::make_shared<AccountExclusionRules>(p.accounts, p.mounts));
  // A finished size calculation reaches the profile's remote client.
  core.sizeCalculation->setRemoteAccess(services.remoteAccess);
  wireWatchers(root, services, core, operations);
  // A sign-in binds its account to the profile only once the account
  // service confirms its credentials.
  services.accountCheck = std::make_shared<AccountServerCredentialCheck>();
  required.need(services.accountCheck != nullptr, "DaemonServices.accountCheck");
  return core;
}

}  // namespace tarsel
