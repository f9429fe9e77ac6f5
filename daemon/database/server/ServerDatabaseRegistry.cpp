#include "daemon/database/server/ServerDatabaseRegistry.h"

#include "daemon/database/DataBaseControllerRegistry.h"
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
  RegistryUpdaterDatabases(std::string user, std::string profile)
      : user_(std::move(user)), profile_(std::move(profile)) {}
  std::shared_ptr<TSServerDatabaseController> accountDatabase() override {
    return registryServerDatabase(user_, profile_, ServerDatabaseType::Account);
  }
  std::shared_ptr<DataBaseController> backupDatabase() override {
    return RegisteredDataBaseController::fromRegistry(UserDS::userDsObject().dbControllerForUser(user_, profile_));
  }
  bool isAccountDBDownloaded() override { return MVUtility::isAccountDBDownloadedForUser(user_); }

 private:
  const std::string user_;
  const std::string profile_;
};

}  // namespace

void addServerDatabaseFactories(RegistryFactories& f, Clock& clock) {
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
  f.serverDatabaseUpdater = [&clock](const std::string& user,
                                     const std::string& profile) -> std::shared_ptr<RegistryObject> {
    TSServerDatabaseUpdater::Services services;
    services.databases = std::make_shared<RegistryUpdaterDatabases>(user, profile);
    services.clock = &clock;
    return std::make_shared<TSServerDatabaseUpdater>(user, profile, std::move(services));
  };
}

std::shared_ptr<TSServerDatabaseController> registryServerDatabase(const std::string& user,
                                                                   const std::string& profile,
                                                                   ServerDatabaseType type) {
  UserDS& ds = UserDS::userDsObject();
  auto object = type == ServerDatabaseType::Account ? ds.serverAccountDatabaseControllerForUser(user, profile)
                                                    : ds.serverRepoDatabaseControllerForUser(user, profile);
  return std::dynamic_pointer_cast<TSServerDatabaseController>(object);
}

SyncCheckDatabases registrySyncCheckDatabases() {
  SyncCheckDatabases d;
  d.accountDatabase = [](const std::string& user, const std::string& profile) -> std::shared_ptr<AccountDatabaseMatcher> {
    // Only a database that is there: asking must not create an empty one.
    if (!dbfiles::exists(ServerDatabaseFiles::accountDatabasePath(user))) return nullptr;
    return registryServerDatabase(user, profile, ServerDatabaseType::Account);
  };
  d.backupDatabase = [](const std::string& user, const std::string& profile) {
    return RegisteredDataBaseController::fromRegistry(UserDS::userDsObject().dbControllerForUser(user, profile));
  };
  return d;
}

namespace {

class RegistryAccountDatabaseRemoval final : public AccountDatabaseRemovalService {
 public:
  explicit RegistryAccountDatabaseRemoval(std::string user) : user_(std::move(user)) {}
  void removeDeletedFiles(const std::vector<std::string>& paths, const std::string& profile,
                          const std::optional<std::string>& mpcName) override {
    if (!dbfiles::exists(ServerDatabaseFiles::accountDatabasePath(user_))) return;
    auto account = registryServerDatabase(user_, profile, ServerDatabaseType::Account);
    if (!account) return;
    if (mpcName)
      account->removeDeletedFilesFromProductionAccountDBMvfile_cleanup(paths, profile, "Online", *mpcName);
    else
      account->removeDeletedFilesFromAccountDBMvfile_cleanup(paths, profile, "Online");
  }

 private:
  const std::string user_;
};

}  // namespace

std::shared_ptr<AccountDatabaseRemovalService> accountDatabaseRemovalFor(const std::string& user) {
  return std::make_shared<RegistryAccountDatabaseRemoval>(user);
}

}  // namespace tarsel
