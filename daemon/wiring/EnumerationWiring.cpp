/*
 * Builds the enumeration layer in one pass and returns it as a struct of shared objects. Small
 * adapters turn the user registry and the daemon controller into the narrow interfaces those
 * objects take. The controller-backed adapters keep the slot and ask it again when called, so they
 * can be made before a controller exists and start working once one appears. A PipelineOperations
 * object, made first and still unbound, is shared by the enumeration factory, the steering service
 * and continuous protection. It answers that no operation is known until bind gives it the
 * pipeline, which is made later from this layer.
 */
#include "daemon/wiring/EnumerationWiring.h"

#include "daemon/core/LayerDefaults.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/database/server/ServerDatabaseRegistry.h"
#include "daemon/enumeration/FSWatcher.h"
#include "daemon/enumeration/cdp/RegisteredEnumerations.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/enumeration/dedup/ScheduledBackupRule.h"
#include "daemon/enumeration/steering/DaemonEnumerationService.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/wiring/DatabaseWiring.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/users/RegistryArchiveCleanup.h"

namespace tarsel {

namespace {

// The user registry's backup database and archive cleanup of a profile.
class RegistryProfileObjects final : public ProfileObjectsService {
 public:
  explicit RegistryProfileObjects(UserDS& registry) : registry_(registry) {}
  BackupDatabaseAreas backupDatabase(const std::string& user, const std::string& profile) override {
    return BackupDatabaseAreas::of(
        RegisteredDataBaseController::fromRegistry(registry_.dbControllerForUser(user, profile)));
  }
  // The profile comes first here, while backupDatabase above takes the user first. Both are
  // strings, so the compiler does not catch a swap.
  std::shared_ptr<ArchiveCleanupRunner> archiveCleanup(const std::string& profile, const std::string& user) override {
    // The cast gives null when the registry returns no controller and also when the controller is
    // not an ArchiveCleanupRunner, so a caller has to test the result.
    return std::dynamic_pointer_cast<ArchiveCleanupRunner>(registry_.getArchiveControllerForProfile(profile, user));
  }

 private:
  // Held by reference: the registry must outlive this object and whatever still shares it.
  UserDS& registry_;
};

// The client applications, reached through the daemon controller (nothing
// is sent before it exists).
class ControllerEnumerationClient final : public EnumerationClientService {
 public:
  explicit ControllerEnumerationClient(ControllerSlot slot) : slot_(std::move(slot)) {}
  void sendToClient(const Value& message, const std::string& profile) override {
    // Without a controller the message is dropped, not kept for later, and the caller is not told.
    if (auto* c = slot_->controller()) c->monitorMessages().toMonitors(message, 100, profile);
  }
  void sendScanningStatus(const std::string& profile, const std::string& user, bool shouldStop,
                          bool isDBUpdate) override {
    if (auto* c = slot_->controller()) c->sendScanningStatus("Online", profile, user, shouldStop, isDBUpdate);
  }
  // Null until the controller exists. The pointer is untyped and carries no ownership, so holding
  // it does not keep the controller alive.
  void* countdownOwner() override { return slot_->controller(); }

 private:
  const ControllerSlot slot_;
};

// The controller's profiles and continuous protection, and the enumerations
// the program's factory makes.
class ControllerProfileEnumerations final : public ProfileEnumerationsService {
 public:
  ControllerProfileEnumerations(std::shared_ptr<const DedupEnumerationFactory> factory, ControllerSlot slot)
      : factory_(std::move(factory)), slot_(std::move(slot)) {}
  // Returns a fresh list, empty when there is no controller, so empty does not prove that there
  // are no profiles. The homes are discarded without removing duplicates: two homes mapped to
  // profile "A" give "A", "A".
  std::vector<std::string> profiles() const override {
    std::vector<std::string> out;
    if (auto* c = slot_->controller())
      for (const auto& [home, profile] : c->homeDirProfile()) out.push_back(profile);
    return out;
  }
  std::shared_ptr<DedupFileEnumeration> makeEnumeration(const std::string& user, const std::string& profile,
                                                        const std::string& type) override {
    return factory_->make(user, profile, type);
  }
  std::shared_ptr<ContinuousProtectionControl> continuousProtection() override {
    auto* c = slot_->controller();
    // Null covers two cases, no controller yet and a controller without continuous protection.
    return c ? c->services().continuousProtection : nullptr;
  }

 private:
  const std::shared_ptr<const DedupEnumerationFactory> factory_;
  const ControllerSlot slot_;
};

// The scheduler, the pipeline and the controller's requests, as the
// enumeration steering asks them.
class ControllerBackupPipeline final : public BackupPipelineService {
 public:
  explicit ControllerBackupPipeline(ControllerSlot slot) : slot_(std::move(slot)) {}
  bool isOnlineScheduleBackupRunning(const std::string& user, const std::string& profile) override {
    auto* c = slot_->controller();
    // The tests run left to right and guard the calls after them. A missing controller or
    // scheduler reads as false, so false can also mean that nobody could be asked.
    return c && c->services().scheduler && c->services().scheduler->isOnlineScheduleBackupRunningForUSer(user, profile);
  }
  void stopBackupAndRestartEnumerationAndBackup(const Value& details) override {
    auto* c = slot_->controller();
    if (c && c->services().coreOperations) c->services().coreOperations->stopBackupAndRestartEnumerationAndBackupWithDetails(details);
  }
  void checkForBackup(const BackupRestoreRequest& request) override {
    // The check runs later on the controller's main queue, and this call returns without waiting
    // for it. The request is captured by copy because the caller's reference may be gone by then.
    // The controller is captured as a plain pointer, so it must still exist when the queued work
    // runs.
    if (auto* c = slot_->controller()) c->mainQueue().async([c, request] { c->checkForBackup(request); });
  }
  bool isDedupStateChanged() override {
    auto* core = corePipeline(slot_);
    // The flag is read without being reset, so asking twice does not consume a change. No pipeline
    // counts as unchanged.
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
class ControllerContinuousBackupStart final : public ContinuousBackupStartService {
 public:
  explicit ControllerContinuousBackupStart(ControllerSlot slot) : slot_(std::move(slot)) {}
  void startBackup(const OperationStartRequest& request) override {
    auto* c = slot_->controller();
    // The pipeline is looked up at the moment of the start, because it is made after this object
    // and could not be passed to the constructor.
    if (c && c->services().coreOperations) c->services().coreOperations->startCDPBackupOperationWithDetails(request);
  }
  void initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) override {
    auto* c = slot_->controller();
    // The enumeration service is also reached through the controller, although it is made before
    // this object. The call therefore has no effect until the controller carries that service.
    if (c && c->services().enumeration) c->services().enumeration->initiateCDPBackup(user, profile, isFromTimer);
  }

 private:
  const ControllerSlot slot_;
};

// Continuous protection's change records go to the registered enumerations.
class RegisteredEnumerationChanges final : public EnumerationChangesService {
 public:
  explicit RegisteredEnumerationChanges(UserDS& registry) : registry_(registry) {}
  void changeRecord(const std::string& profile, const std::string& user, const Value& record) override {
    forwardToRegisteredEnumeration(registry_, profile, user, record);
  }

 private:
  UserDS& registry_;
};

// Needs layer.runningOperations to be set already, because the pointer is copied into the services
// here.
std::shared_ptr<const DedupEnumerationFactory> makeDedupEnumerations(const DaemonRoot& root,
                                                                     const EnumerationLayer& layer) {
  DaemonPlatform& p = root.platform;
  DedupFileEnumeration::Services dedup;
  dedup.accounts = p.accounts;
  dedup.mounts = p.mounts;
  dedup.operations = layer.runningOperations;
  // The clock and the spawner are passed as plain addresses inside the platform, unlike the shared
  // services around them, so the platform must outlive the enumerations that use them.
  dedup.clock = &p.clock;
  dedup.spawner = &p.spawner;
  dedup.schedules = scheduleFileLookup(p.clock);
  dedup.syncCheck = registrySyncCheckDatabases(root.registry);
  dedup.objects = std::make_shared<RegistryProfileObjects>(root.registry);
  auto factory = std::make_shared<const DedupEnumerationFactory>(std::move(dedup), root.registry, root.controllerSlot);
  // The finished factory checks its own services, since dedup has been moved from and can no
  // longer be inspected here.
  factory->requireServices(root.required);
  return factory;
}

// The server-index checks of the de-duplicating accounts and the account
// operations of the client application's messages.
std::shared_ptr<EnumerationService> makeEnumerationService(const DaemonRoot& root, const EnumerationLayer& layer,
                                                           const DatabaseLayer& databases) {
  DaemonPlatform& p = root.platform;
  const ControllerSlot& slot = root.controllerSlot;
  DaemonEnumerationService::Services services;
  services.sync.clock = &p.clock;
  services.sync.spawner = &p.spawner;
  services.sync.accounts = p.accounts;
  services.sync.consoleUser = p.consoleUser;
  services.sync.registry = &root.registry;
  services.sync.accountKinds = layer_defaults::registryAccountKinds(root.registry, slot);
  // Copied at this point, so the database layer must have its server database before the
  // enumeration layer is wired.
  services.sync.serverDatabases = databases.serverDatabase;
  // A second adapter beside the factory's. It holds no state except the registry reference, so the
  // two answer alike.
  services.sync.objects = std::make_shared<RegistryProfileObjects>(root.registry);
  services.sync.client = std::make_shared<ControllerEnumerationClient>(slot);
  // The enumeration steering: new enumerations, and what it asks of the
  // daemon controller, the pipeline, the scheduler and continuous protection.
  services.enumerations = std::make_shared<ControllerProfileEnumerations>(layer.dedupEnumerations, slot);
  // The same object the factory holds, not a new one: a single bind then reaches both.
  services.operations = layer.runningOperations;
  services.pipeline = std::make_shared<ControllerBackupPipeline>(slot);
  services.mounts = p.mounts;
  return std::make_shared<DaemonEnumerationService>(std::move(services));
}

// Continuous protection of the signed-in account: its watcher over the
// backup set and its timer; the daemon controller binds it at start-up.
std::shared_ptr<TarselVexloCDPBackupController> makeContinuousProtection(const DaemonRoot& root,
                                                                         const EnumerationLayer& layer) {
  DaemonPlatform& p = root.platform;
  TarselVexloCDPBackupController::Services cdp;
  cdp.clock = &p.clock;
  cdp.watch.accounts = p.accounts;
  cdp.watch.mounts = p.mounts;
  cdp.watch.watcher.events = p.fileSystemEvents;
  cdp.watch.watcher.processes = p.processes;
  cdp.watch.watcher.ownProgramFolders = FSWatcher::productProgramFolders();
  // The watch's events reach the continuous backup on the program's main loop.
  cdp.watch.watcher.deliveryLoop = &RunLoop::main();
  root.required.need(cdp.watch.watcher.deliveryLoop != nullptr, "FSWatcher.deliveryLoop");
  // The watch finds enumerations through this lookup, while the change records below go through an
  // adapter. Both must use the same registry, or changes could reach other enumerations than the
  // watch sees.
  cdp.watch.enumerations = registeredEnumerationLookup(root.registry);
  cdp.enumerations = std::make_shared<RegisteredEnumerationChanges>(root.registry);
  cdp.accountKinds = layer_defaults::registryAccountKinds(root.registry, root.controllerSlot);
  cdp.operations = layer.runningOperations;
  cdp.backups = std::make_shared<ControllerContinuousBackupStart>(root.controllerSlot);
  root.required.need(cdp.backups != nullptr, "TarselVexloCDPBackupController.backups");
  return std::make_shared<TarselVexloCDPBackupController>(std::move(cdp));
}

}  // namespace

// Keeps a share of the pipeline, which therefore lives at least as long as it is bound here. A
// second call is not refused: it replaces the earlier pipeline, and a null argument makes bound()
// false again.
void PipelineOperations::bind(std::shared_ptr<TarselCoreOperations> core) {
  std::lock_guard<std::mutex> lock(mu_);
  core_ = std::move(core);
}

bool PipelineOperations::bound() const {
  std::lock_guard<std::mutex> lock(mu_);
  return core_ != nullptr;
}

std::optional<Value> PipelineOperations::currentOperation(const std::string& user, std::int64_t type,
                                                          const std::string& profile) const {
  // The pointer is copied under the lock and used after the lock is released. The copy keeps the
  // pipeline alive during the query, and a slow coordinator, or one that calls back into this
  // object, does not block or deadlock on mu_.
  std::shared_ptr<TarselCoreOperations> core;
  {
    std::lock_guard<std::mutex> lock(mu_);
    core = core_;
  }
  auto* coordinator = core ? core->coordinator() : nullptr;
  // An unbound pipeline and one without a coordinator give the same empty answer. Use bound() to
  // tell whether the wiring is complete.
  if (!coordinator) return std::nullopt;
  return coordinator->currentOperationDetailsForUser(user, type, profile);
}

EnumerationLayer wireEnumeration(const DaemonRoot& root, const DatabaseLayer& databases) {
  EnumerationLayer layer;
  // Must come first: the makers below copy this pointer out of the partly filled layer, and a null
  // copied now would not be corrected by a later assignment. The factory likewise has to precede
  // the enumeration service, which copies it.
  layer.runningOperations = std::make_shared<PipelineOperations>();
  layer.dedupEnumerations = makeDedupEnumerations(root, layer);
  layer.enumeration = makeEnumerationService(root, layer, databases);
  layer.continuousProtection = makeContinuousProtection(root, layer);
  return layer;
}

}  // namespace tarsel
