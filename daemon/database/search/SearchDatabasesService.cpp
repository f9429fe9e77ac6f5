#include "daemon/database/search/SearchDatabasesService.h"

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

namespace {

class RegistrySearchDatabases final : public SearchDatabasesService {
 public:
  explicit RegistrySearchDatabases(UserDS& registry) : registry_(registry) {}
  bool isDedup(const std::string& user) override { return registry_.isDedupServerForUserName(user); }
  std::shared_ptr<LocalDatabaseQueueWrapper> restoreDatabase(const std::string& path, bool dedup) override {
    return std::dynamic_pointer_cast<LocalDatabaseQueueWrapper>(
        registry_.getLocalDatabaseQueueWrapperObject(path, dedup));
  }
  void forgetRestoreDatabase(const std::string& path) override { registry_.removeEntryForLocalDatabasePath(path); }
  std::unique_ptr<LocalTSDatabaseWrapper> localDatabase() override {
    return std::make_unique<LocalTSDatabaseWrapper>(LocalFileDatabaseServices::standard(registry_));
  }

 private:
  UserDS& registry_;
};

}  // namespace

std::shared_ptr<SearchDatabasesService> registrySearchDatabases(UserDS& registry) {
  return std::make_shared<RegistrySearchDatabases>(registry);
}

}  // namespace tarsel
