#include "daemon/wiring/RemoteWiring.h"

#include "daemon/core/LayerDefaults.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/remote/propagation/AdministratorPropagation.h"
#include "daemon/remote/propagation/BucketAdoption.h"
#include "daemon/remote/console_requests/ComputerRemoval.h"
#include "daemon/wiring/DatabaseWiring.h"
#include "daemon/wiring/EnumerationWiring.h"
#include "daemon/wiring/OperationsWiring.h"
#include "daemon/wiring/RemoteWiringParts.h"
#include "daemon/wiring/ScheduleLogsWiring.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/ProcessLookup.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// The run-wide flags are the controller's.
struct ControllerRunState final : remote::RunStateSource {
  explicit ControllerRunState(ControllerSlot s) : slot(std::move(s)) {}
  DaemonRunState* runState() override {
    auto* c = slot->controller();
    return c ? &c->runState() : nullptr;
  }
  ControllerSlot slot;
};

// The profiles as the controller knows them, their users' ids, and the
// accounts its own record binds to them.
struct ControllerProfiles final : remote::RemoteProfileSource {
  ControllerProfiles(ControllerSlot s, std::shared_ptr<const Accounts> a) : slot(std::move(s)), accounts(std::move(a)) {}
  std::vector<remote::RemoteProfile> profiles() const override {
    std::vector<remote::RemoteProfile> out;
    auto* c = slot->controller();
    if (!c) return out;
    for (const auto& [home, profile] : c->homeDirProfile()) {
      auto entry = accounts->byName(profile);
      if (!entry || entry->uid == 0) continue;
      out.push_back({profile, home, entry->uid, entry->gid});
    }
    return out;
  }
  std::optional<std::string> boundAccount(const std::string& profile) const override {
    auto* c = slot->controller();
    return c ? c->boundAccountOfProfile(profile) : std::nullopt;
  }
  void holdForMonitor(const std::string& profile, const Value& message) override {
    if (auto* c = slot->controller()) c->setMonitorEnableDisable(profile, message);
  }
  bool hasScheduledJob(const std::string& user, const std::string& profile) const override {
    auto* c = slot->controller();
    return c && c->isScheduleExistForUser(user + ": " + profile);
  }
  ControllerSlot slot;
  std::shared_ptr<const Accounts> accounts;
};

// The profiles' remote clients on the remote run loop and the start-up's
// restart window; the run-wide flags are the controller's.
remote::RemoteAccess::Services remoteAccessServices(const DaemonRoot& root, RemoteLayer& layer) {
  DaemonPlatform& p = root.platform;
  remote::RemoteAccess::Services remote;
  remote.clock = &p.clock;
  remote.runState = std::make_shared<ControllerRunState>(root.controllerSlot);
  remote.profiles = std::make_shared<ControllerProfiles>(root.controllerSlot, p.accounts);
  remote.monitors = layer.monitors.get();
  remote.machine = p.machine;
  remote.accounts = p.accounts;
  remote.proxy = layer.proxy.get();
  remote.proxyCheck = layer.proxyCheck.get();
  remote.notifications = root.center;
  remote.registry = &root.registry;
  // A dashboard's backup start reaches the operation pipeline on the
  // daemon's main queue, as a monitor's request does.
  remote.operationRequests = [slot = root.controllerSlot](const OperationStartRequest& request) {
    auto* c = slot->controller();
    if (!c) return;
    c->mainQueue().async([c, request] {
      if (c->services().coreOperations) c->services().coreOperations->receivedCoreOperationMessageWithDetails(request);
    });
  };
  remote.restartMarkerPath = standardizePath(MVLocalizedString("RemoteLoginCount"));
  // The clients' server copies are built and sent by the settings store.
  remote.settingsStore = [l = &layer] {
    return std::shared_ptr<const remote::persistentStorageReadWrite>(l->settingsStore);
  };
  // A parent's new administrator server, written by the controller into a
  // sub-account profile's login details.
  remote.updateLoginDetails = [slot = root.controllerSlot](const std::string& user, const std::string& profile,
                                                           const std::string& server) {
    if (auto* c = slot->controller()) c->updateLoginDetailsForUser(user, profile, server);
  };
  return remote;
}

// Adoptions: a profile's adoption record announced and the adopted
// computer's documents applied by the settings store, the account's server
// databases rebuilt; the device lists of the browser lists checked against
// this computer's device id, whose match stops the account here through the
// core's adoption stop.
void wireAdoption(const DaemonRoot& root, RemoteLayer& layer, const DatabaseLayer& databases,
                  remote::RemoteAccess::Services& remote) {
  remote::BucketAdoption::Services a;
  a.clock = &root.platform.clock;
  a.accounts = root.platform.accounts;
  a.settingsStore = [l = &layer] { return std::shared_ptr<const remote::persistentStorageReadWrite>(l->settingsStore); };
  a.monitors = layer.monitors.get();
  a.mounts = root.platform.mounts.get();
  a.serverDatabases = databases.serverDatabase;
  a.repoDBDownloaded = [](const std::string& user) { return MVUtility::isRepoDBDownloadedForUser(user); };
  a.clientOf = [remoteLayer = layer.accessOnceMade](const std::string& profile)
      -> std::shared_ptr<remote::ConnectedChannels> {
    auto access = remoteLayer->lock();
    return access ? access->clientOf(profile) : nullptr;
  };
  a.deviceId = [](const std::string& user) { return ServerDatabaseFiles::deviceId(user); };
  a.stopForAdoption = [adoptionStop = layer.adoptionStop](const std::string& user, const std::string& device) {
    if (auto requests = adoptionStop->lock()) requests->stopAllOperationOnMachineAdoptforUser(user, device);
  };
  const auto adoption = std::make_shared<remote::BucketAdoption>(std::move(a));
  remote.devices = adoption;
  remote.adoptionHandOver = [adoption](const std::shared_ptr<remote::ConnectedChannels>& client) {
    adoption->pushDeviceInfoAndPullAllSettingsOnBucketAdoption(client);
  };
  root.required.need(remote.devices != nullptr, "RemoteAccess.devices");
  root.required.need(databases.serverDatabase != nullptr, "BucketAdoption.serverDatabases");
}

// The administrator's propagation: locks, installs and the full pull here;
// the change records go to the administrator's propagation parser. An
// install goes through the one remote install, told to the console user's
// monitor or started for that user.
void wireAdminPropagation(const DaemonRoot& root, RemoteLayer& layer,
                          std::shared_ptr<remote::AdministratorChangeApplier> adminChanges,
                          remote::RemoteAccess::Services& remote) {
  remote::AdministratorPropagation::Services admin;
  admin.registry = &root.registry;
  admin.applier = std::move(adminChanges);
  admin.settingsStore = [l = &layer] {
    return std::shared_ptr<const remote::persistentStorageReadWrite>(l->settingsStore);
  };
  admin.executeInstallOperation = [installServices = remoteInstallServices(root, layer)] {
    remote::RemoteInstall::executeInstallOperation(installServices(), std::nullopt, [](const std::string& line) {
      MVBackupProgressLogger::progressLogger().logRemoteTrace("Prop:" + line, true);
    });
  };
  remote.adminPropagation = std::make_shared<remote::AdministratorPropagation>(std::move(admin));
}

// The removals of this computer: the profiles' files with their users'
// rights, the record root's; the controller's profiles and stops.
remote::ComputerRemoval::Services computerRemoval(const DaemonRoot& root, const EnumerationLayer& enumeration,
                                                  const ScheduleLogsLayer& schedule,
                                                  const OperationsLayer& operations) {
  remote::ComputerRemoval::Services removal;
  removal.clock = &root.platform.clock;
  removal.registry = &root.registry;
  removal.accounts = root.platform.accounts;
  removal.machine = root.platform.machine;
  removal.profileAccounts = layer_defaults::controllerProfileAccounts(root.controllerSlot);
  removal.messages = layer_defaults::controllerMessages(root.controllerSlot);
  removal.machineProfiles = [slot = root.controllerSlot] {
    std::vector<std::string> profiles;
    if (auto* c = slot->controller())
      for (const auto& [home, profile] : c->homeDirProfile()) profiles.push_back(profile);
    return profiles;
  };
  removal.stopAllOperations = [slot = root.controllerSlot](const std::string& user, const std::string& profile) {
    if (auto* c = slot->controller()) c->stopAllOperationsForUser(user, profile);
  };
  removal.operations = operations.coreOperations;
  removal.scheduler = schedule.scheduler;
  removal.continuousProtection = enumeration.continuousProtection;
  root.required.need(removal.accounts && removal.machine, "ComputerRemoval.accounts");
  root.required.need(removal.profileAccounts != nullptr, "ComputerRemoval.profileAccounts");
  root.required.need(removal.messages != nullptr, "ComputerRemoval.messages");
  root.required.need(!removal.operations.expired(), "ComputerRemoval.operations");
  root.required.need(!removal.scheduler.expired(), "ComputerRemoval.scheduler");
  root.required.need(!removal.continuousProtection.expired(), "ComputerRemoval.continuousProtection");
  return removal;
}

// Each service the layer is handed here is one it must have in this
// program: without them it would build no remote client and say so only in
// its trace.
void requireRemoteServices(RequiredServices& required, const remote::RemoteAccess::Services& remote) {
  required.need(remote.runState != nullptr, "RemoteAccess.runState");
  required.need(remote.profiles != nullptr, "RemoteAccess.profiles");
  required.need(remote.monitors != nullptr, "RemoteAccess.monitors");
  required.need(remote.machine != nullptr, "RemoteAccess.machine");
  required.need(remote.accounts != nullptr, "RemoteAccess.accounts");
  required.need(remote.proxy != nullptr, "RemoteAccess.proxy");
  required.need(remote.proxyCheck != nullptr, "RemoteAccess.proxyCheck");
  required.need(remote.notifications != nullptr, "RemoteAccess.notifications");
  required.need(remote.operationRequests != nullptr, "RemoteAccess.operationRequests");
  required.need(!remote.restartMarkerPath.empty(), "RemoteAccess.restartMarkerPath");
}

}  // namespace

bool monitorRunningFor(const DaemonPlatform& platform, const std::string& user) {
  return processIDsForUserName(*platform.processes, MVLocalizedString("MonitorName"), user, *platform.accounts) > 0;
}

std::function<remote::RemoteInstall::Services()> remoteInstallServices(const DaemonRoot& root, RemoteLayer& layer) {
  return [&p = root.platform, l = &layer] {
    remote::RemoteInstall::Services install;
    install.accounts = p.accounts.get();
    install.monitors = l->monitors.get();
    install.consoleUser = [console = p.consoleUser]() -> std::optional<std::string> {
      return console->currentConsoleUser();
    };
    install.monitorRunning = [&p](const std::string& user) { return monitorRunningFor(p, user); };
    install.launchMonitor = [l](const std::string&) {
      if (l->monitorLauncher) (void)l->monitorLauncher->launchForConsoleUser();
    };
    return install;
  };
}

std::unique_ptr<RemoteLayer> wireRemote(const DaemonRoot& root, const DatabaseLayer& databases,
                                        const EnumerationLayer& enumeration, const ScheduleLogsLayer& schedule,
                                        const OperationsLayer& operations) {
  auto layer = std::make_unique<RemoteLayer>();
  layer->monitors = layer_defaults::controllerMessages(root.controllerSlot);
  layer->proxy = layer_defaults::fileProxySettings();
  layer->proxyCheck = layer_defaults::pinnedEndpointProxyCheck();
  remote::RemoteAccess::Services remote = remoteAccessServices(root, *layer);
  wireConsoleRequests(root, *layer, remote);
  auto adminChanges = wirePropagation(root, *layer, remote);
  wireWebSocketParsers(root, *layer, remote);
  wireAdoption(root, *layer, databases, remote);
  requireRemoteServices(root.required, remote);
  wireAdminPropagation(root, *layer, std::move(adminChanges), remote);
  remote.removal = computerRemoval(root, enumeration, schedule, operations);
  if (!remote.restartMarkerPath.empty()) layer->access = std::make_shared<remote::RemoteAccess>(std::move(remote));
  *layer->accessOnceMade = layer->access;
  wireSettingsStore(root, *layer, databases, enumeration, operations);
  return layer;
}

}  // namespace tarsel
