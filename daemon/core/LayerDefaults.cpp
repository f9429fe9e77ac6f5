#include "daemon/core/LayerDefaults.h"

#include "daemon/database/DataBaseControllerRegistry.h"
#include "foundation/users/UserDS.h"

namespace tarsel::layer_defaults {

namespace {

class RegistryAccountKinds final : public AccountKindService {
 public:
  std::int32_t typeOfUser(const std::string& account) const override {
    return UserDS::userDsObject().typeOfUser(account);
  }
  bool isDedupServer(const std::string& account) const override {
    return UserDS::userDsObject().isDedupServerForUserName(account);
  }
  std::string daemonAccount() const override {
    auto* c = controller();
    return c ? c->gTarselUserName() : std::string();
  }
};

class RegistryBackupDatabases final : public BackupDatabaseLookupService {
 public:
  std::shared_ptr<DataBaseController> databaseOf(const std::string& user, const std::string& profile) const override {
    return RegisteredDataBaseController::fromRegistry(UserDS::userDsObject().dbControllerForUser(user, profile));
  }
};

class ControllerMessages final : public MonitorMessageService {
 public:
  void toMonitors(const Value& message, long tag, const std::optional<std::string>& profile) override {
    if (auto* c = controller()) c->monitorMessages().toMonitors(message, tag, profile);
  }
  void toClientsOfAccount(const Value& message, long tag, const std::string& account) override {
    if (auto* c = controller()) c->monitorMessages().toClientsOfAccount(message, tag, account);
  }
  void toClientOfProfile(const Value& message, long tag, const std::string& profile,
                         const std::string& account) override {
    if (auto* c = controller()) c->monitorMessages().toClientOfProfile(message, tag, profile, account);
  }
};

}  // namespace

std::shared_ptr<const AccountKindService> registryAccountKinds() { return std::make_shared<RegistryAccountKinds>(); }

std::shared_ptr<const BackupDatabaseLookupService> registryBackupDatabases() {
  return std::make_shared<RegistryBackupDatabases>();
}

std::shared_ptr<MonitorMessageService> controllerMessages() { return std::make_shared<ControllerMessages>(); }

}  // namespace tarsel::layer_defaults
