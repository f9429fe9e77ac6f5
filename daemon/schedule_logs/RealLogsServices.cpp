/*
 * Adapts the user registry, the machine and console objects, and the daemon controller to the
 * service interfaces the logs use. The adapters keep no copies of the answers: each call goes to
 * the underlying object again, so a later change there is seen. A missing machine, console or
 * controller gives an empty or false answer instead of an error. The factory functions at the end
 * are the way to get them, since the classes are local to this file.
 */
#include "daemon/schedule_logs/RealLogsServices.h"

#include <utility>

#include "daemon/core/LayerDefaults.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

class RegistryAccountDetails final : public AccountDetailsService {
 public:
  // Only a reference is kept, so the registry must live longer than each shared pointer to this
  // service.
  explicit RegistryAccountDetails(UserDS& registry) : registry_(registry) {}
  std::int32_t typeOfUser(const std::string& user) const override { return registry_.typeOfUser(user); }
  std::string vexloServerPort(const std::string& profile) const override { return registry_.getVexloSrvPort(profile); }

 private:
  UserDS& registry_;
};

// Shares ownership of its three sources, each of which may be null and is checked at every use.
class MachineComputerFacts final : public ComputerFactsService {
 public:
  MachineComputerFacts(std::shared_ptr<const MachineIdentity> machine, std::shared_ptr<const ConsoleUser> console,
                       std::shared_ptr<const Accounts> accounts)
      : machine_(std::move(machine)), console_(std::move(console)), accounts_(std::move(accounts)) {}
  std::string currentMachineName() const override {
    return machine_ ? MVUtility::currentMachineName(*machine_) : std::string();
  }
  std::string machineName() const override { return machine_ ? MVUtility::machineName(*machine_) : std::string(); }
  // No console object gives nullopt, the same type of answer as a console without a known user.
  std::optional<std::string> consoleUserName() const override {
    return console_ ? MVUtility::currentConsoleUserName(*console_) : std::nullopt;
  }
  bool is24HourClock() const override {
    // Both objects are dereferenced for the clock format, so both are tested first; with either
    // one missing the answer is false.
    return console_ && accounts_ && MVUtility::is24HourFormatEnabledRoot(*console_, *accounts_);
  }

 private:
  std::shared_ptr<const MachineIdentity> machine_;
  std::shared_ptr<const ConsoleUser> console_;
  std::shared_ptr<const Accounts> accounts_;
};

// Reads the state of a controller that is either fixed at construction or looked up through a
// slot.
class ControllerDaemonState final : public DaemonStateService {
 public:
  ControllerDaemonState(TarselDaemonController* daemon, std::shared_ptr<const DaemonControllerSlot> slot)
      : daemon_(daemon), slot_(std::move(slot)) {}
  std::string accountUserName() const override {
    // The controller is fetched once per call, so the null test and the use concern the same
    // pointer even if the slot changes in between.
    auto* d = daemon();
    return d ? d->gTarselUserName() : std::string();
  }
  std::string currentProfile() const override {
    auto* d = daemon();
    return d ? d->currentDaemonOperationProfile() : std::string();
  }
  bool isVexloUser() const override {
    auto* d = daemon();
    return d && d->runState().storageServiceUser();
  }
  bool isCDPBackupRunning() const override {
    auto* d = daemon();
    return d && d->runState().continuousBackupRunning();
  }

 private:
  // A fixed controller wins; otherwise the slot is asked at each call, so a controller bound after
  // this object was made is still found.
  TarselDaemonController* daemon() const { return daemon_ ? daemon_ : layer_defaults::controllerIn(slot_); }
  TarselDaemonController* daemon_;
  const std::shared_ptr<const DaemonControllerSlot> slot_;
};

}  // namespace

std::shared_ptr<const AccountDetailsService> registryAccountDetails(UserDS& registry) {
  return std::make_shared<RegistryAccountDetails>(registry);
}

std::shared_ptr<const ComputerFactsService> machineComputerFacts(std::shared_ptr<const MachineIdentity> machine,
                                                                 std::shared_ptr<const ConsoleUser> console,
                                                                 std::shared_ptr<const Accounts> accounts) {
  return std::make_shared<MachineComputerFacts>(std::move(machine), std::move(console), std::move(accounts));
}

// The pointer is not owned, so a non-null controller must outlive the returned service.
std::shared_ptr<const DaemonStateService> controllerDaemonState(TarselDaemonController* daemon) {
  return std::make_shared<ControllerDaemonState>(daemon, nullptr);
}

// The service shares ownership of the slot, which therefore stays alive as long as the service
// does.
std::shared_ptr<const DaemonStateService> controllerDaemonState(std::shared_ptr<const DaemonControllerSlot> slot) {
  return std::make_shared<ControllerDaemonState>(nullptr, std::move(slot));
}


}  // namespace tarsel
