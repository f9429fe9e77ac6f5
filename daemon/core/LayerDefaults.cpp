/*
 * Adapters that answer small service interfaces from the user registry or from the controller
 * bound to a shared slot. The slot is read at every call, so an adapter can be handed out before
 * the controller binds itself and starts to work once it has. Until then it returns an empty or
 * negative answer, or drops the message. The registry is held by reference and must outlive the
 * adapters made from it.
 */
#include "daemon/core/LayerDefaults.h"

#include "daemon/database/controller/DataBaseControllerRegistry.h"
#include "foundation/users/UserDS.h"

namespace tarsel::layer_defaults {

namespace {

// Draws on two sources: the account's type and its de-duplication kind come from the registry and
// work without a controller, while the daemon's own account comes from the controller.
class RegistryAccountKinds final : public AccountKindService {
 public:
  RegistryAccountKinds(UserDS& registry, std::shared_ptr<const DaemonControllerSlot> slot)
      : registry_(registry), slot_(std::move(slot)) {}
  std::int32_t typeOfUser(const std::string& account) const override { return registry_.typeOfUser(account); }
  bool isDedupServer(const std::string& account) const override {
    return registry_.isDedupServerForUserName(account);
  }
  std::string daemonAccount() const override {
    // The slot is read once and the same pointer is both tested and used; a second read could give
    // a different answer. An empty string means that no account is known yet.
    auto* c = controllerIn(slot_);
    return c ? c->gTarselUserName() : std::string();
  }

 private:
  UserDS& registry_;
  const std::shared_ptr<const DaemonControllerSlot> slot_;
};

class RegistryBackupDatabases final : public BackupDatabaseLookupService {
 public:
  explicit RegistryBackupDatabases(UserDS& registry) : registry_(registry) {}
  BackupDatabaseAreas databaseOf(const std::string& user, const std::string& profile) const override {
    // Looked up at each call and not cached, so a database controller registered later for the
    // same user and profile is found by the next call.
    return BackupDatabaseAreas::of(RegisteredDataBaseController::fromRegistry(registry_.dbControllerForUser(user, profile)));
  }

 private:
  UserDS& registry_;
};

// Messages sent while no controller is bound are dropped, not queued, and the sender is not told.
class ControllerMessages final : public MonitorMessageService {
 public:
  explicit ControllerMessages(std::shared_ptr<const DaemonControllerSlot> slot) : slot_(std::move(slot)) {}
  void toMonitors(const Value& message, long tag, const std::optional<std::string>& profile) override {
    if (auto* c = controllerIn(slot_)) c->monitorMessages().toMonitors(message, tag, profile);
  }
  void toClientsOfAccount(const Value& message, long tag, const std::string& account) override {
    if (auto* c = controllerIn(slot_)) c->monitorMessages().toClientsOfAccount(message, tag, account);
  }
  void toClientOfProfile(const Value& message, long tag, const std::string& profile,
                         const std::string& account) override {
    if (auto* c = controllerIn(slot_)) c->monitorMessages().toClientOfProfile(message, tag, profile, account);
  }
  // False also covers the time before a controller is bound, so it does not prove that the profile
  // has no monitor.
  bool isMonitorConnected(const std::string& profile) const override {
    auto* c = controllerIn(slot_);
    return c && c->monitorMessages().isMonitorConnected(profile);
  }

 private:
  const std::shared_ptr<const DaemonControllerSlot> slot_;
};

// With no controller bound, a profile has no account and an account has an empty list of profiles;
// neither case is reported as an error.
class ControllerProfileAccounts final : public ProfileAccountService {
 public:
  explicit ControllerProfileAccounts(std::shared_ptr<const DaemonControllerSlot> slot) : slot_(std::move(slot)) {}
  std::optional<std::string> accountOfProfile(const std::string& profile) const override {
    auto* c = controllerIn(slot_);
    return c ? c->boundAccountOfProfile(profile) : std::nullopt;
  }
  std::vector<std::string> profilesOfAccount(const std::string& account) const override {
    auto* c = controllerIn(slot_);
    return c ? c->boundProfilesOfAccount(account) : std::vector<std::string>{};
  }

 private:
  const std::shared_ptr<const DaemonControllerSlot> slot_;
};

}  // namespace

// The adapter shares ownership of the slot, which therefore lives at least as long as the adapter.
// The slot is const here: adapters read it and leave the binding to others.
std::shared_ptr<const AccountKindService> registryAccountKinds(UserDS& registry,
                                                               std::shared_ptr<const DaemonControllerSlot> controller) {
  return std::make_shared<RegistryAccountKinds>(registry, std::move(controller));
}

std::shared_ptr<const BackupDatabaseLookupService> registryBackupDatabases(UserDS& registry) {
  // make_shared forwards the registry as a reference, so the adapter works on the caller's object
  // and not on a copy.
  return std::make_shared<RegistryBackupDatabases>(registry);
}

std::shared_ptr<MonitorMessageService> controllerMessages(std::shared_ptr<const DaemonControllerSlot> controller) {
  return std::make_shared<ControllerMessages>(std::move(controller));
}

std::shared_ptr<const ProfileAccountService> controllerProfileAccounts(
    std::shared_ptr<const DaemonControllerSlot> controller) {
  return std::make_shared<ControllerProfileAccounts>(std::move(controller));
}

}  // namespace tarsel::layer_defaults
