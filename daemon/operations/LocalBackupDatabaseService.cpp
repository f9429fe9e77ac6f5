/*
 * Answers requests for an account's local database manager by asking the user registry, which it
 * keeps by reference and does not own.
 */
#include "daemon/operations/LocalBackupDatabaseService.h"

#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

namespace {

class RegistryLocalBackupDatabases final : public LocalBackupDatabaseService {
 public:
  explicit RegistryLocalBackupDatabases(UserDS& registry) : registry_(registry) {}
  std::shared_ptr<TarselDBManaging> localDbManager(const std::string& user) const override {
    // The cast gives null when the registry returns null or a manager of another type.
    return std::dynamic_pointer_cast<TarselDBManaging>(registry_.dbManagerForUser(user, true));
  }

 private:
  UserDS& registry_;
};

}  // namespace

std::shared_ptr<const LocalBackupDatabaseService> registryLocalBackupDatabases(UserDS& registry) {
  return std::make_shared<RegistryLocalBackupDatabases>(registry);
}

}  // namespace tarsel
