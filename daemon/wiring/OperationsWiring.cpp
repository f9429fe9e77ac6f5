/*
 * Makes the daemon's core operation pipeline and then ties it back into objects that were made
 * before it. wireOperations gathers the pipeline's services from the platform and from the
 * database, enumeration and schedule layers. One adapter passes the end of a backup on to the
 * registered enumeration and the server database, and another lets the local database service ask
 * whether a local backup is running. Binding the running operations and installing that second
 * adapter come last, because both need the finished pipeline.
 */
#include "daemon/wiring/OperationsWiring.h"

#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "daemon/managers/CoreOperationManagerFactory.h"
#include "daemon/wiring/DatabaseWiring.h"
#include "daemon/wiring/EnumerationWiring.h"
#include "daemon/wiring/ScheduleLogsWiring.h"

namespace tarsel {

namespace {

// What follows a finished online backup in other layers: continuous
// protection applies what it gathered during the backup, unless the
// profile's checksum pass is running; the repository database of a backup
// that created links is downloaded again.
class BackupFollowUps final : public BackupCompletionService {
 public:
  BackupFollowUps(std::shared_ptr<DaemonServerDatabaseService> serverDatabase, UserDS& registry)
      : serverDatabase_(std::move(serverDatabase)), registry_(registry) {}
  void applyContinuousChanges(const std::string& user, const std::string& profile) override {
    auto enumeration = registry_.getEnumerationControllerForProfile(profile, user, "Online");
    // No registered "Online" enumeration means there is nothing to apply. Status 1 skips the call,
    // while other values go on.
    if (!enumeration || enumeration->checksumCreationStatus() == 1) return;
    // An enumeration that does not implement DedupEnumerationControl is passed over silently.
    if (auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(enumeration))
      control->performCDPOperationOnBackupOrEnumerationCompletion();
  }
  void recreateRepoDBPostBackupCompletion(const std::string& profile) override {
    serverDatabase_->recreateRepoDBPostBackupCompletionWithProfile(profile);
  }

 private:
  std::shared_ptr<DaemonServerDatabaseService> serverDatabase_;
  UserDS& registry_;
};

// A local backup of the daemon's account is the running operation.
class LocalBackupRun final : public LocalBackupRunService {
 public:
  LocalBackupRun(std::shared_ptr<TarselCoreOperations> pipeline, ControllerSlot controllerSlot)
      : operations_(std::move(pipeline)), slot_(std::move(controllerSlot)) {}
  bool isLocalBackupRunning() const override {
    auto* c = slot_->controller();
    auto* coordinator = operations_->coordinator();
    // The account name is read from the controller at each call, so the answer follows the current
    // account. A missing controller or coordinator reads as not running.
    return c && coordinator && coordinator->isOperationRunning(c->gTarselUserName(), 1);
  }

 private:
  const std::shared_ptr<TarselCoreOperations> operations_;
  const ControllerSlot slot_;
};

}  // namespace

OperationsLayer wireOperations(const DaemonRoot& root, DatabaseLayer& databases, const EnumerationLayer& enumeration,
                               const ScheduleLogsLayer& schedule) {
  DaemonPlatform& p = root.platform;
  TarselCoreOperations::Services operations;
  operations.accounts = p.accounts;
  operations.consoleUser = p.consoleUser;
  operations.mounts = p.mounts;
  operations.processes = p.processes;
  operations.machine = p.machine;
  // The managers of the enumeration, rsync-protocol, database-fetch and
  // restore flows.
  CoreOperationManagerFactoryOptions managerOptions;
  // Hands on the enumeration layer's own factory, so the managers' enumerations ask the same
  // running-operations object that is bound below.
  managerOptions.dedupEnumerations = enumeration.dedupEnumerations;
  managerOptions.spawner = &p.spawner;
  managerOptions.storage = storageTablesOf(p);
  operations.makeManager = coreOperationManagerFactory(root.registry, p.clock, std::move(managerOptions));
  root.required.need(static_cast<bool>(operations.makeManager), "TarselCoreOperations.makeManager");
  operations.makeLogsController = schedule.makeLogsController;
  operations.power = p.power;
  operations.backupCompletion = std::make_shared<BackupFollowUps>(databases.serverDatabase, root.registry);
  operations.scheduler = schedule.scheduler->coordinatorServices();
  OperationsLayer layer;
  // The services are moved away here, so they must be complete before this line.
  layer.coreOperations = std::make_shared<TarselCoreOperations>(std::move(operations));
  // The layer is const, but that protects the pointer and not the object behind it. Binding the
  // shared object gives the pipeline to its earlier holders at once.
  enumeration.runningOperations->bind(layer.coreOperations);
  root.required.need(enumeration.runningOperations->bound(), "RunningOperationService.pipeline");
  // The adapter keeps its own share of the pipeline, so the local database service can ask it even
  // after the returned layer is gone.
  databases.localDatabases.service->setIsLocalBackup(
      std::make_shared<LocalBackupRun>(layer.coreOperations, root.controllerSlot));
  return layer;
}

}  // namespace tarsel
