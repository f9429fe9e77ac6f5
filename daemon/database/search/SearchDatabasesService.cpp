/*
 * Puts the user registry behind the searches' database interface. Three calls go straight to the
 * registry, while the fourth builds a new local file database object from the registry, the clock
 * and the storage tables held here.
 */
#include "daemon/database/search/SearchDatabasesService.h"

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

namespace {

class RegistrySearchDatabases final : public SearchDatabasesService {
 public:
  RegistrySearchDatabases(UserDS& registry, Clock& clock, StorageTables tables)
      : registry_(registry), clock_(clock), tables_(std::move(tables)) {}
  bool isDedup(const std::string& user) override { return registry_.isDedupServerForUserName(user); }
  std::shared_ptr<LocalDatabaseQueueWrapper> restoreDatabase(const std::string& path, bool dedup) override {
    // The cast gives nullptr both when the registry has no object and when its object is of
    // another type, so callers need one null check.
    return std::dynamic_pointer_cast<LocalDatabaseQueueWrapper>(
        registry_.getLocalDatabaseQueueWrapperObject(path, dedup));
  }
  void forgetRestoreDatabase(const std::string& path) override { registry_.removeEntryForLocalDatabasePath(path); }
  std::unique_ptr<LocalTSDatabaseWrapper> localDatabase() override {
    // The caller owns the object; two calls give two independent ones.
    return std::make_unique<LocalTSDatabaseWrapper>(LocalFileDatabaseServices::standard(registry_, clock_, tables_));
  }

 private:
  UserDS& registry_;
  Clock& clock_;
  const StorageTables tables_;
};

}  // namespace

std::shared_ptr<SearchDatabasesService> registrySearchDatabases(UserDS& registry, Clock& clock, StorageTables tables) {
  return std::make_shared<RegistrySearchDatabases>(registry, clock, std::move(tables));
}

}  // namespace tarsel
