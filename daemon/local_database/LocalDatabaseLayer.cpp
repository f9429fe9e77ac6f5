/*
 * Connects the local-database service to the daemon controller and the user registry through small
 * adapter classes. makeLocalDatabaseLayer() completes the services with these adapters, moves them
 * into the service, and then builds the manager factory over that service's state, so the service
 * and the managers work on the same data. The adapters hold the controller's slot, not the
 * controller, which lets the layer be built before the controller binds itself.
 */
#include "daemon/local_database/LocalDatabaseLayer.h"

#include "daemon/core/LayerDefaults.h"
#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/local_database/LocalTarselDBManager.h"
#include "daemon/local_database/TarselDBManager.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

using layer_defaults::controllerIn;
using layer_defaults::fill;

namespace {

// The signed-in user as the daemon controller keeps it; before the start-up
// binds it, no user is known and nothing is loaded.
class ControllerDaemonUser final : public DaemonUserService {
 public:
  explicit ControllerDaemonUser(std::shared_ptr<const DaemonControllerSlot> slot) : slot_(std::move(slot)) {}
  std::string legacyUserName() const override {
    // Looked up on each call and not cached, so a controller bound later is picked up; until then
    // the null check yields an empty name.
    auto* c = controller();
    return c ? c->guserName() : std::string();
  }
  std::string consoleUserName() const override {
    auto* c = controller();
    return c ? c->mConsoleUserName() : std::string();
  }
  // The controller keeps no server root: the drive forms get none.
  std::string serverRoot() const override { return std::string(); }
  void loadLoginDetails(const Value& loginDetails) override {
    if (auto* c = controller()) c->setUserData(loginDetails);
  }

 private:
  TarselDaemonController* controller() const { return controllerIn(slot_); }
  const std::shared_ptr<const DaemonControllerSlot> slot_;
};

// The operation the daemon controller runs (none before it is bound).
class ControllerRunningOperation final : public CurrentOperationService {
 public:
  explicit ControllerRunningOperation(std::shared_ptr<const DaemonControllerSlot> slot) : slot_(std::move(slot)) {}
  std::string operationProfile() const override {
    auto* c = controller();
    return c ? c->currentDaemonOperationProfile() : std::string();
  }
  bool isContinuousBackupRunning() const override {
    // Without a controller the answer is false, the same as when no continuous backup runs.
    auto* c = controller();
    return c && c->runState().continuousBackupRunning();
  }

 private:
  TarselDaemonController* controller() const { return controllerIn(slot_); }
  const std::shared_ptr<const DaemonControllerSlot> slot_;
};

// The drives' restore databases as the user registry keeps them.
class RegistryRestoreDatabases final : public RestoreDatabaseService {
 public:
  explicit RegistryRestoreDatabases(UserDS& registry) : registry_(registry) {}
  std::shared_ptr<LocalDatabaseQueueWrapper> restoreDatabase(const std::string& dbPath, bool isDedupUser) override {
    // The cast gives null when the registry returns nothing or an object of another type, so
    // callers must test the result, as deleteRecordInLocalDB() does.
    return std::dynamic_pointer_cast<LocalDatabaseQueueWrapper>(
        registry_.getLocalDatabaseQueueWrapperObject(dbPath, isDedupUser));
  }
  // Removes the registry's entry only; a caller that still holds the shared pointer keeps the
  // object alive.
  void releaseRestoreDatabase(const std::string& dbPath) override { registry_.removeEntryForLocalDatabasePath(dbPath); }

 private:
  UserDS& registry_;
};

}  // namespace

std::function<std::shared_ptr<RegistryObject>(bool, bool)> makeDBManagerFactory(
    std::shared_ptr<LDBSharedState> state) {
  // Captures the shared pointer by value, so the state lives as long as the factory or a copy of
  // it. Each call makes a new manager.
  return [state](bool local, bool dedup) -> std::shared_ptr<RegistryObject> {
    if (local) return std::make_shared<LocalTarselDBManager>(state, dedup);
    return std::make_shared<TarselDBManager>(state, dedup);
  };
}

LocalDatabaseLayer makeLocalDatabaseLayer(LocalDatabaseServices s, UserDS& registry,
                                          std::shared_ptr<const DaemonControllerSlot> controller) {
  // Services the caller has already set are kept. The fills have to come before `s` is moved into
  // the service below.
  fill(s.accountKinds, layer_defaults::registryAccountKinds(registry, controller));
  fill(s.user, std::make_shared<ControllerDaemonUser>(controller));
  fill(s.operation, std::make_shared<ControllerRunningOperation>(controller));
  fill(s.restoreDatabases, std::make_shared<RegistryRestoreDatabases>(registry));
  fill(s.backupDatabases, layer_defaults::registryBackupDatabases(registry));
  LocalDatabaseLayer layer;
  layer.service = std::make_shared<TarselLocalDatabaseService>(std::move(s));
  // Takes the state from the service just created; a separate state would leave the managers and
  // the service out of step.
  layer.dbManagerFactory = makeDBManagerFactory(layer.service->state());
  return layer;
}

}  // namespace tarsel
