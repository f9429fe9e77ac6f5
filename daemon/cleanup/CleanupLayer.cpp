#include "daemon/cleanup/CleanupLayer.h"

#include "daemon/cleanup/EngineSyncSearch.h"
#include "daemon/core/accounts/AccountRules.h"
#include "daemon/core/LayerDefaults.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

using layer_defaults::controllerIn;
using layer_defaults::fill;

namespace {

// The account's private key through the daemon controller (none before it
// is bound) and the key rules of the accounts.
class ControllerEngineKeys final : public EngineKeyService {
 public:
  explicit ControllerEngineKeys(std::shared_ptr<const DaemonControllerSlot> slot) : slot_(std::move(slot)) {}
  std::string pvtKeySessionFileForUser(const std::string& user) override {
    auto* c = controller();
    return c ? c->pvtKeySessionFileForUser(user) : std::string();
  }
  void removePvtKeySessionFile(const std::string& path) override {
    if (auto* c = controller()) (void)c->deletePvtKeySessionFile(path);
  }
  bool isDefaultKeySetForUser(const std::string& user) const override {
    return AccountRules::isDefaultKeySetForUser(user);
  }

 private:
  TarselDaemonController* controller() const { return controllerIn(slot_); }
  const std::shared_ptr<const DaemonControllerSlot> slot_;
};

// The controller's profiles (none before it is bound) and the user
// registry's server ports.
class ControllerCleanupAccounts final : public CleanupAccountService {
 public:
  ControllerCleanupAccounts(UserDS& registry, std::shared_ptr<const DaemonControllerSlot> slot)
      : registry_(registry), slot_(std::move(slot)) {}
  std::vector<std::string> profiles() const override {
    std::vector<std::string> out;
    if (auto* c = controller())
      for (const auto& [home, user] : c->homeDirProfile()) out.push_back(user);
    return out;
  }
  std::string vexloServerPort(const std::string& profile) const override {
    return registry_.getVexloSrvPort(profile);
  }

 private:
  TarselDaemonController* controller() const { return controllerIn(slot_); }
  UserDS& registry_;
  const std::shared_ptr<const DaemonControllerSlot> slot_;
};

// The user registry's name of this computer in an account's set.
class RegistryComputerNames final : public ComputerNameService {
 public:
  explicit RegistryComputerNames(UserDS& registry) : registry_(registry) {}
  std::string currentMPCName(const std::string& user) const override { return registry_.currentMPCNameForUser(user); }

 private:
  UserDS& registry_;
};

}  // namespace

CleanupLayer makeCleanupLayer(TarselLocalDatabaseService& localDatabases, CleanupServices s,
                              ArchiveCleanupController::Services a, UserDS& registry,
                              std::shared_ptr<const DaemonControllerSlot> controller) {
  if (!s.state) s.state = localDatabases.state();
  if (!s.forms) s.forms = &localDatabases.pathForms();
  fill(s.keys, std::make_shared<ControllerEngineKeys>(controller));
  fill(s.accounts, std::make_shared<ControllerCleanupAccounts>(registry, controller));
  // The listing of a storage-service account's root: the engine's search,
  // with the keys, ports and accounts above.
  if (!s.syncSearch) s.syncSearch = std::make_shared<EngineSyncSearch>(s);
  // The device ids are the program's to give (AccountDeviceIds): without one
  // a de-duplicating account's deletion does not run (see CleanupServices).

  const auto& ldb = localDatabases.services();
  if (!a.accounts) a.accounts = ldb.accounts;
  if (!a.mounts) a.mounts = ldb.mounts;
  fill(a.accountKinds, layer_defaults::registryAccountKinds(registry, controller));
  fill(a.computerNames, std::make_shared<RegistryComputerNames>(registry));
  fill(a.databases, layer_defaults::registryBackupDatabases(registry));
  fill(a.messages, layer_defaults::controllerMessages(controller));
  CleanupLayer layer;
  layer.autoSync = std::make_shared<AutoSync>(s);
  layer.unlimited = std::make_shared<UnlimitedCleanup>(s);
  ListingRebuild::Services listing;
  listing.state = s.state;
  listing.forms = s.forms;
  listing.syncSearch = s.syncSearch;
  listing.spawner = s.spawner;
  layer.listing = std::make_shared<ListingRebuild>(std::move(listing));
  layer.periodic = std::make_shared<PeriodicCleanup>(std::move(s));
  layer.archive = std::move(a);
  return layer;
}

}  // namespace tarsel
