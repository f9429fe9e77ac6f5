// Settings propagation. The stores of the changes applied are root's, one
// file per profile outside the homes; a propagation reaches only the profiles
// the controller's record binds to the account, and applies through the
// settings store (asked per call: it is made after the remote layer). The
// account's texts come from its propagation channel and the pulls; the
// web-socket flow's from the socket and the table read.
#include "daemon/core/LayerDefaults.h"
#include "daemon/remote/propagation/PropagationPulls.h"
#include "daemon/remote/long_poll/ServerCopyQueue.h"
#include "daemon/wiring/RemoteWiringParts.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

// The administrators' pulls: the layer's administrator channels, each
// parent's document applied to its sub-accounts here.
struct LayerAdminPulls final : remote::AdminPropagationPulls {
  explicit LayerAdminPulls(std::shared_ptr<std::weak_ptr<remote::RemoteAccess>> l) : layer(std::move(l)) {}
  void checkForAdminPropagatedDataForAllUsers() override {
    if (auto l = layer->lock()) l->checkForAdminPropagatedDataForAllUsers();
  }
  std::shared_ptr<std::weak_ptr<remote::RemoteAccess>> layer;
};

remote::AccountPropagation::Services accountPropagationServices(const DaemonRoot& root, RemoteLayer& layer,
                                                                std::shared_ptr<remote::PropagationStampStore> ids) {
  remote::AccountPropagation::Services s;
  s.store = [l = &layer] { return std::shared_ptr<const remote::persistentStorageReadWrite>(l->settingsStore); };
  s.ids = std::move(ids);
  s.profileAccounts = layer_defaults::controllerProfileAccounts(root.controllerSlot);
  // Each profile's remote client rewrites its whole server copy.
  s.pushToServerCopy = [&registry = root.registry](const std::vector<std::string>& profiles) {
    remote::pushServerCopiesOfProfiles(registry, profiles);
  };
  return s;
}

std::shared_ptr<remote::WebSocketPropagation> makeWebSocketPropagation(const DaemonRoot& root, RemoteLayer& layer) {
  DaemonPlatform& p = root.platform;
  remote::WebSocketPropagation::Services s;
  s.store = [l = &layer] { return std::shared_ptr<const remote::persistentStorageReadWrite>(l->settingsStore); };
  s.times = layer.websockTimes;
  s.profileAccounts = layer_defaults::controllerProfileAccounts(root.controllerSlot);
  s.accounts = p.accounts;
  s.machine = p.machine;
  s.mounts = p.mounts.get();
  // A propagated install: as the console's install request of the profile.
  s.executeInstall = [installServices = remoteInstallServices(root, layer)](const std::string& user,
                                                                            const std::string& profile) {
    remote::RemoteInstall::executeInstallOperation(
        installServices(), profile,
        [](const std::string& line) { MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true); },
        " \t\t\tUser: " + user + " Profile: " + profile);
  };
  return std::make_shared<remote::WebSocketPropagation>(std::move(s));
}

}  // namespace

std::shared_ptr<remote::AdministratorChangeApplier> wirePropagation(const DaemonRoot& root, RemoteLayer& layer,
                                                                    remote::RemoteAccess::Services& remote) {
  layer.propagationIds = std::make_shared<remote::PropagationStampStore>("PropagationDetails", /*asText=*/true);
  layer.websockTimes = std::make_shared<remote::PropagationStampStore>("WebsockPropagationDetails", /*asText=*/false);
  layer.accountPropagation =
      std::make_shared<remote::AccountPropagation>(accountPropagationServices(root, layer, layer.propagationIds));
  remote.propagation = layer.accountPropagation;
  // The administrators' changes: the same parser with the administrator's
  // own store of the changes applied; locks never refuse them.
  layer.adminPropagationIds =
      std::make_shared<remote::PropagationStampStore>("AdminConsolePropagationDetails", /*asText=*/true);
  auto adminChanges = std::make_shared<remote::AdministratorChangeApplier>(std::make_shared<remote::AccountPropagation>(
      accountPropagationServices(root, layer, layer.adminPropagationIds)));
  layer.websocketPropagation = makeWebSocketPropagation(root, layer);
  // The pulls of what was propagated while the computer was offline: at a
  // client's start and, for every client, after a network return or a wake.
  // The administrators' pulls are the administrator channels'.
  remote::PropagationPulls::Services pulls;
  pulls.clock = &root.platform.clock;
  pulls.account = layer.accountPropagation;
  pulls.websocket = layer.websocketPropagation;
  pulls.tables = [remoteLayer = layer.accessOnceMade]() -> std::shared_ptr<const remote::TableTransport> {
    auto access = remoteLayer->lock();
    return access ? access->tables() : nullptr;
  };
  pulls.proxy = layer.proxy.get();
  pulls.admin = std::make_shared<LayerAdminPulls>(layer.accessOnceMade);
  remote.propagationPulls = std::make_shared<remote::PropagationPulls>(std::move(pulls));
  return adminChanges;
}

}  // namespace tarsel
