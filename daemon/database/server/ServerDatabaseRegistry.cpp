/*
 * Connects the server databases to the user registry in both directions. One part installs
 * factories that build the account controller, the repository controller and the updater; the
 * other part reads those objects back through the registry and hands them on behalf of the sync
 * check and the cleanup removals. The adapters keep only a registry reference and names, and look
 * a database up at each call. Two of the paths first test that the account database file exists,
 * because a lookup can create what it does not find.
 */
#include "daemon/database/server/ServerDatabaseRegistry.h"

#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/controller/DataBaseControllerRegistry.h"
#include "daemon/database/dedup/DedupBatchAccess.h"
#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/database/server/TSServerDatabaseUpdater.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// The user registry's databases of one user and profile.
class RegistryUpdaterDatabases final : public UpdaterDatabasesService {
 public:
  RegistryUpdaterDatabases(UserDS& registry, std::string user, std::string profile)
      : registry_(registry), user_(std::move(user)), profile_(std::move(profile)) {}
  // Looked up anew on each call and not cached here, so the updater gets the registry's present
  // instance even after a recreate. The result can be null.
  std::shared_ptr<TSServerDatabaseController> accountDatabase() override {
    return registryServerDatabase(registry_, user_, profile_, ServerDatabaseType::Account);
  }
  std::shared_ptr<DedupBatchAccess> checksumTable() override {
    return DedupBatchAccess::of(RegisteredDataBaseController::fromRegistry(registry_.dbControllerForUser(user_, profile_)));
  }
  // The answer depends on the user alone; the profile plays no part.
  bool isAccountDBDownloaded() override { return MVUtility::isAccountDBDownloadedForUser(user_); }

 private:
  UserDS& registry_;
  const std::string user_;
  const std::string profile_;
};

}  // namespace

void addServerDatabaseFactories(RegistryFactories& f, UserDS& registry, Clock& clock) {
  // The controller is opened before it is handed out. If opening fails, the factory returns null
  // and the half-made object is dropped, so the registry never receives an unopened one.
  f.serverAccountDatabaseController = [&clock](const std::string& user,
                                               const std::string& profile) -> std::shared_ptr<RegistryObject> {
    auto c = std::make_shared<TSServerDatabaseController>(user, profile, clock);
    if (!c->initializeAccountServerDatabase()) return nullptr;
    return c;
  };
  f.serverRepoDatabaseController = [&clock](const std::string& user,
                                            const std::string& profile) -> std::shared_ptr<RegistryObject> {
    auto c = std::make_shared<TSServerDatabaseController>(user, profile, clock);
    if (!c->initializeRepoServerDatabase()) return nullptr;
    return c;
  };
  // The updater receives a lookup object instead of the databases themselves, so this factory
  // fetches no controller from the registry while the registry is creating the updater.
  f.serverDatabaseUpdater = [&registry, &clock](const std::string& user,
                                     const std::string& profile) -> std::shared_ptr<RegistryObject> {
    TSServerDatabaseUpdater::Services services;
    services.databases = std::make_shared<RegistryUpdaterDatabases>(registry, user, profile);
    services.clock = &clock;
    return std::make_shared<TSServerDatabaseUpdater>(user, profile, std::move(services));
  };
}

std::shared_ptr<TSServerDatabaseController> registryServerDatabase(UserDS& ds, const std::string& user,
                                                                   const std::string& profile,
                                                                   ServerDatabaseType type) {
  auto object = type == ServerDatabaseType::Account ? ds.serverAccountDatabaseControllerForUser(user, profile)
                                                    : ds.serverRepoDatabaseControllerForUser(user, profile);
  // The cast gives null both when the registry has no object and when the object is of another
  // class, so callers need only one null check.
  return std::dynamic_pointer_cast<TSServerDatabaseController>(object);
}

SyncCheckDatabases registrySyncCheckDatabases(UserDS& registry) {
  SyncCheckDatabases d;
  d.accountDatabase = [&registry](const std::string& user, const std::string& profile) -> std::shared_ptr<AccountDatabaseMatcher> {
    // Only a database that is there: asking must not create an empty one.
    if (!dbfiles::exists(ServerDatabaseFiles::accountDatabasePath(user))) return nullptr;
    return registryServerDatabase(registry, user, profile, ServerDatabaseType::Account);
  };
  // Unlike the account lookup above, this one has no file check and goes straight to the registry.
  d.cleanupTable = [&registry](const std::string& user, const std::string& profile) {
    return CleanupAccess::of(RegisteredDataBaseController::fromRegistry(registry.dbControllerForUser(user, profile)));
  };
  return d;
}

namespace {

class RegistryAccountDatabaseRemoval final : public AccountDatabaseRemovalService {
 public:
  RegistryAccountDatabaseRemoval(UserDS& registry, std::string user) : registry_(registry), user_(std::move(user)) {}
  void removeDeletedFiles(const std::vector<std::string>& paths, const std::string& profile,
                          const std::optional<std::string>& mpcName) override {
    if (!dbfiles::exists(ServerDatabaseFiles::accountDatabasePath(user_))) return;
    auto account = registryServerDatabase(registry_, user_, profile, ServerDatabaseType::Account);
    if (!account) return;
    // The test is whether a name was passed, not whether it has text: an empty string still takes
    // the production path, and only nullopt takes the other.
    if (mpcName)
      account->removeDeletedFilesFromProductionAccountDBMvfile_cleanup(paths, profile, "Online", *mpcName);
    else
      account->removeDeletedFilesFromAccountDBMvfile_cleanup(paths, profile, "Online");
  }

 private:
  UserDS& registry_;
  const std::string user_;
};

}  // namespace

std::shared_ptr<AccountDatabaseRemovalService> accountDatabaseRemovalFor(UserDS& registry, const std::string& user) {
  return std::make_shared<RegistryAccountDatabaseRemoval>(registry, user);
}

}  // namespace tarsel
