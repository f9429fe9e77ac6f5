#pragma once
// Fakes of what an operation manager reads of the user registry: a fixed
// account type (or the registry's own answer), and the registry's objects
// from fields the test sets (an unset one answers null).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/operations/AccountTypeService.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/users/UserDS.h"

namespace tarsel::test {

class FixedAccountType final : public AccountTypeService {
 public:
  explicit FixedAccountType(std::int32_t t = 0) : type(t) {}
  std::int32_t typeOfUser(const std::string&) const override { return type.load(); }
  std::atomic<std::int32_t> type;
};

// A user registry's account types, as the program asks them.
class RegistryAccountType final : public AccountTypeService {
 public:
  explicit RegistryAccountType(UserDS& registry) : registry_(registry) {}
  std::int32_t typeOfUser(const std::string& user) const override { return registry_.typeOfUser(user); }
  std::optional<std::int32_t> storedTypeOf(const std::string& user) const override {
    const auto types = registry_.userNameType();
    const auto it = types.find(user);
    if (it == types.end()) return std::nullopt;
    return static_cast<std::int32_t>(it->second);
  }

 private:
  UserDS& registry_;
};

class FakeOperationObjects final : public OperationObjectsService {
 public:
  BackupDatabaseAreas dbController(const std::string&, const std::string&) override {
    return BackupDatabaseAreas::of(database);
  }
  std::shared_ptr<TarselDBManaging> dbManager(const std::string&, bool) override { return manager; }
  std::shared_ptr<TarselThumbnailManaging> thumbnailManager(const ClientUser& user) override {
    return makeThumbnails ? makeThumbnails(user) : nullptr;
  }
  std::shared_ptr<TarselServerDatabaseUpdating> serverDatabaseUpdater(const std::string&, const std::string&) override {
    return updater;
  }

  std::shared_ptr<DataBaseController> database;
  std::shared_ptr<TarselDBManaging> manager;
  std::function<std::shared_ptr<TarselThumbnailManaging>(const ClientUser& user)> makeThumbnails;
  std::shared_ptr<TarselServerDatabaseUpdating> updater;
};

}  // namespace tarsel::test
