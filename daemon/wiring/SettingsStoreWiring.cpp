// The settings store: the documents of the server copy and the applies of
// documents from the web console, with the daemon's services as what an apply
// tells and the controller's record of bound accounts as who may act on a
// profile. Its pushes run one after another on their own queue, so a complete
// copy reaches the server in order. The monitor launcher is made with it.
#include "daemon/core/LayerDefaults.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/wiring/DatabaseWiring.h"
#include "daemon/wiring/EnumerationWiring.h"
#include "daemon/wiring/OperationsWiring.h"
#include "daemon/wiring/RemoteWiringParts.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/users/User.h"

namespace tarsel {

namespace {

remote::DaemonStoreAccountFacts::Services storeFacts(const DaemonRoot& root) {
  remote::DaemonStoreAccountFacts::Services facts;
  facts.registry = &root.registry;
  facts.accounts = root.platform.accounts;
  facts.machine = root.platform.machine;
  facts.buildUser = [slot = root.controllerSlot](const std::string& user, const std::string& profile, User& target) {
    if (auto* c = slot->controller()) c->buildUserObject(user, profile, target);
  };
  return facts;
}

remote::DaemonSettingsApplyTargets::Services applyTargets(const DaemonRoot& root, const DatabaseLayer& databases,
                                                          const EnumerationLayer& enumeration,
                                                          const OperationsLayer& operations) {
  remote::DaemonSettingsApplyTargets::Services targets;
  targets.continuousProtection = enumeration.continuousProtection;
  targets.operations = operations.coreOperations;
  targets.enumeration = enumeration.enumeration;
  targets.messages = layer_defaults::controllerMessages(root.controllerSlot);
  targets.serverDatabase = databases.serverDatabase;
  // The service requests and the main queue are the controller's, made later.
  targets.serviceRequests = [slot = root.controllerSlot]() -> ServiceRequestsService* {
    auto* c = slot->controller();
    return c ? c->services().serviceRequests.get() : nullptr;
  };
  targets.sizeCalculation = [slot = root.controllerSlot]() -> SizeCalculationService* {
    auto* c = slot->controller();
    return c ? c->services().sizeCalculation.get() : nullptr;
  };
  targets.onMainQueue = [slot = root.controllerSlot](std::function<void()> task) {
    if (auto* c = slot->controller()) c->mainQueue().async(std::move(task));
  };
  root.required.need(targets.continuousProtection && targets.operations && targets.enumeration && targets.messages &&
                         targets.serverDatabase,
                     "persistentStorageReadWrite.targets");
  return targets;
}

// The monitor-start switch: the console user's running monitor is told, else
// the monitor is started as that user in that user's session.
std::shared_ptr<remote::MonitorLauncher> makeMonitorLauncher(DaemonPlatform& p, RemoteLayer& layer) {
  return std::make_shared<remote::MonitorLauncher>(remote::MonitorLauncher::Services{
      std::shared_ptr<Spawner>(&p.spawner, [](Spawner*) {}), p.consoleUser, p.accounts, nullptr, "", "",
      [&p](const std::string& user) { return monitorRunningFor(p, user); },
      [monitors = layer.monitors] {
        monitors->toMonitors(Value::makeDictionary({{"type", Value("UpdateLoginItem")},
                                                    {"data", Value::makeDictionary()}}),
                             46, std::nullopt);
      }});
}

}  // namespace

void wireSettingsStore(const DaemonRoot& root, RemoteLayer& layer, const DatabaseLayer& databases,
                       const EnumerationLayer& enumeration, const OperationsLayer& operations) {
  DaemonPlatform& p = root.platform;
  layer.storePushes.setMaxConcurrentOperationCount(1);
  remote::persistentStorageReadWrite::Services store;
  store.clock = &p.clock;
  store.accounts = p.accounts.get();
  store.facts = std::make_shared<remote::DaemonStoreAccountFacts>(storeFacts(root));
  store.targets = std::make_shared<remote::DaemonSettingsApplyTargets>(
      applyTargets(root, databases, enumeration, operations));
  store.profileAccounts = layer_defaults::controllerProfileAccounts(root.controllerSlot);
  store.pushQueue = &layer.storePushes;
  // The volumes of the set documents, the console's path forms and the
  // network volumes the online set leaves out.
  store.mounts = p.mounts.get();
  // A de-duplicating account's new computer name reaches its storage server
  // through the engine, one update at a time in the background.
  layer.nicknameUpdates.setMaxConcurrentOperationCount(1);
  layer.nickname = std::make_unique<const remote::NicknameUpdate>(remote::NicknameUpdate::Services{
      &p.clock, &p.spawner, p.accounts.get(), p.machine.get(), "",
      [] { return daemon::ProxyController::settingsFileProxyArgument(); }});
  store.nicknameUpdate = [l = &layer](const std::string& user, const std::string& profile, const std::string& name) {
    l->nicknameUpdates.addOperation([l, user, profile, name] { (void)l->nickname->run(user, profile, name); },
                                    "nicknameUpdate");
  };
  layer.monitorLauncher = makeMonitorLauncher(p, layer);
  store.monitorStartChanged = [launcher = layer.monitorLauncher] { launcher->startMonitorChanged(); };
  // The lock notices name the user at the console.
  store.consoleUser = [console = p.consoleUser]() -> std::optional<std::string> {
    return console->currentConsoleUser();
  };
  store.proxy = layer.proxy.get();
  layer.settingsStore = std::make_shared<remote::persistentStorageReadWrite>(std::move(store));
}

}  // namespace tarsel
