// A dashboard's console requests of one profile and the web-socket flow's
// parser of one profile's notification socket.
#include <set>

#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/remote/channels/ChannelReadWriteOperation.h"
#include "daemon/remote/channels/ConnectedChannels.h"
#include "daemon/remote/console_requests/ProfileConsoleRequests.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "daemon/schedule_logs/logs/TarselScheduleLogsController.h"
#include "daemon/wiring/DatabaseWiring.h"
#include "daemon/wiring/RemoteWiringParts.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/process/ProcessLookup.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// One console channel's request handling and the restore, operation and
// report requests it routes to (which it must not outlive).
class ConsoleRequests final : public remote::ChannelRequestHandler {
 public:
  using MakeHandler =
      std::function<std::shared_ptr<remote::ChannelReadWriteOperation>(remote::ConsoleOperationRequests*)>;
  ConsoleRequests(std::shared_ptr<remote::ConsoleOperationRequests> operations, const MakeHandler& make)
      : operations_(std::move(operations)), handler_(make(operations_.get())) {}
  void parseData(const Value& data, const std::optional<std::string>& channel) override {
    handler_->parseData(data, channel);
  }
  std::optional<Value> parseWebSockData(const Value& data, const std::optional<std::string>& channel) override {
    return handler_->parseWebSockData(data, channel);
  }

 private:
  const std::shared_ptr<remote::ConsoleOperationRequests> operations_;  // outlives the handler
  const std::shared_ptr<remote::ChannelReadWriteOperation> handler_;
};

// What one console channel reaches: the program's services for what it
// reads, the channel itself (held weakly) for its flow and switches, the
// settings store for what it applies. A console's stop: the account's
// propagation channel of this profile (polling flow), the notification
// socket (web-socket flow); a block: the profile blocked for its account and
// the account's trust information cleared.
remote::ChannelReadWriteOperation::Services channelServices(DaemonPlatform& p, UserDS& registry, RemoteLayer* l,
                                                            const std::weak_ptr<remote::ConnectedChannels>& weak,
                                                            const remote::ConsoleChannelIdentity& identity) {
  remote::ChannelReadWriteOperation::Services h;
  h.clock = &p.clock;
  h.accounts = p.accounts.get();
  h.mounts = p.mounts.get();
  h.monitors = l->monitors.get();
  h.store = l->settingsStore.get();
  h.pollingFlow = [weak] {
    auto c = weak.lock();
    return c && c->shouldFollowPollingFlow();
  };
  h.serverTime = [weak] {
    auto c = weak.lock();
    return c ? c->encodedServerTime() : std::string();
  };
  h.proxy = l->proxy.get();
  h.enableRemoteManage = [weak](bool on) {
    if (auto c = weak.lock()) c->enableRemoteManage(on);
  };
  h.disableState = [weak] {
    auto c = weak.lock();
    return c && c->disableState();
  };
  h.stopPropagationChannel = [remoteLayer = l->accessOnceMade, user = identity.userName,
                              profile = identity.profileName] {
    if (auto layer = remoteLayer->lock()) layer->stopPropagationChannelforUser(user, profile);
  };
  h.disableWebSocket = [weak] {
    if (auto c = weak.lock()) {
      c->setDisableState(true);
      c->stopWebsocketChannel();
    }
  };
  h.blockForProfile = [&registry, user = identity.userName, profile = identity.profileName] {
    registry.blockForProfile(profile, true, user);
  };
  h.clearTrustInfo = [machine = p.machine, user = identity.userName] {
    MVUtility::updateTrustInfoForUser(user, 0, *machine);
  };
  return h;
}

// An install request: the console user's running monitor is told, else its
// marker is left and the monitor started as that user in that user's
// session. The computer's information: the program's version, this
// computer's folder name in the account (read at each request, so a rename
// shows), and the next job of this profile's own schedule (its user's file,
// its account: never another user's). "setdrive": the drive's usage is
// uploaded here unless the profile user's application runs (it uploads it
// itself).
void addComputerFacts(DaemonPlatform& p, RemoteLayer* l, const ControllerSlot& slot,
                      const remote::ConsoleChannelIdentity& identity, remote::ChannelReadWriteOperation::Services& h) {
  h.consoleUser = [console = p.consoleUser]() -> std::optional<std::string> { return console->currentConsoleUser(); };
  h.monitorRunning = [&p](const std::string& user) { return monitorRunningFor(p, user); };
  h.launchMonitor = [l](const std::string&) {
    if (l->monitorLauncher) (void)l->monitorLauncher->launchForConsoleUser();
  };
  // The store traces a refused apply itself; the channel goes on.
  h.updateBackupset = [store = l->settingsStore, profile = identity.profileName, user = identity.userName](
                          const std::vector<std::string>& paths, const std::string& type) {
    (void)store->updateBackupset(paths, type, profile, user);
  };
  h.updatePeriodicCleanup = [store = l->settingsStore, profile = identity.profileName,
                             user = identity.userName](const Value& record) {
    (void)store->updatePeriodicCleanupDetailsInClient(profile, user, record);
  };
  h.version = TARSEL_BUNDLE_VERSION;
  h.mpcName = [machine = p.machine, user = identity.userName] { return MVUtility::mpcName(user, *machine); };
  h.nextScheduledTime = [&p, user = identity.userName,
                         profile = identity.profileName]() -> std::optional<Clock::WallTime> {
    std::vector<TarselScheduleItem> own;
    for (auto& item : UserScheduleFiles(p.accounts.get()).read())
      if (item.profileName == profile) own.push_back(std::move(item));
    const auto next = TarselScheduleLogsController::nextScheduledItemOf(own, p.clock.now(), user);
    if (!next) return std::nullopt;
    return next->scheduleTime;
  };
  h.applicationRunning = [&p, profile = identity.profileName] {
    return processIDsForUserName(*p.processes, MVLocalizedString("ApplicationName"), profile, *p.accounts) > 0;
  };
  h.uploadLocalBackupQuota = [slot, user = identity.userName, profile = identity.profileName] {
    auto* controller = slot->controller();
    if (controller && controller->services().localBackupUsage)
      controller->services().localBackupUsage->uploadLocalBackupQuotaForUser(user, profile);
  };
}

}  // namespace

// A dashboard's console requests of one profile: made on the client's first
// request, when the daemon controller (its main queue and operations) and the
// settings store exist. The handler holds the client weakly. A restore may
// target the home or a volume as the pipeline sees them; the error report
// goes to the maker's report service; a fetched backup set and a
// periodic-cleanup record are applied by the settings store for the
// channel's own profile and account.
void wireConsoleRequests(const DaemonRoot& root, RemoteLayer& layer, remote::RemoteAccess::Services& remote) {
  DaemonPlatform& p = root.platform;
  layer.consoleMachine = makeOperationMachineService(p.accounts, p.consoleUser, p.mounts, p.processes);
  layer.consoleWeb = std::make_shared<remote::MakerWebServices>(
      remote::MakerWebServices::Services{layer.proxy.get(), layer.proxyCheck.get()});
  layer.consoleErrorReport = std::make_shared<remote::RemoteErrorReport>(remote::RemoteErrorReport::Services{
      p.accounts, layer.consoleWeb, &root.registry, p.machine, layer.proxy.get(), layer.proxyCheck.get()});
  // A local backup drive's restore tree comes from its local file database.
  const LocalFileDatabaseServices listing = fileDatabasesOf(root);
  remote.requestHandlers = [&p, &registry = root.registry, slot = root.controllerSlot, center = root.center,
                            l = &layer, listing](remote::ConnectedChannels& client)
      -> std::shared_ptr<remote::ChannelRequestHandler> {
    auto* c = slot->controller();
    if (!c || !l->settingsStore) return nullptr;
    remote::ProfileConsoleRequests::Services ops;
    ops.registry = &registry;
    ops.accounts = p.accounts;
    ops.mainQueue = &c->mainQueue();
    ops.operations = c->services().coreOperations;
    ops.messages = l->monitors;
    ops.machine = l->consoleMachine;
    ops.errorReport = l->consoleErrorReport;
    const bool polling = client.shouldFollowPollingFlow();
    auto operations = remote::ProfileConsoleRequests::factory(std::move(ops))(
        {client.userName(), client.profileName(), "", !polling});
    const std::weak_ptr<remote::ConnectedChannels> weak = client.weak_from_this();
    remote::ConsoleChannelIdentity identity;
    identity.userName = client.userName();
    identity.profileName = client.profileName();
    identity.macId = client.macID();
    identity.serverIP = client.serverIP();
    identity.portNo = client.port();
    identity.machineName = client.machineName();
    return std::make_shared<ConsoleRequests>(std::move(operations), [&](remote::ConsoleOperationRequests* requests) {
      remote::ChannelReadWriteOperation::Services h = channelServices(p, registry, l, weak, identity);
      h.operations = requests;
      h.notifications = center;
      addComputerFacts(p, l, slot, identity, h);
      h.listing = listing;
      return remote::makeChannelReadWriteOperation(std::move(h), identity);
    });
  };
}

// The web-socket flow's parser of one profile's notification socket: a
// second door to the same console handler, acting for the client's own
// account and profile. It holds the client weakly.
void wireWebSocketParsers(const DaemonRoot& root, RemoteLayer& layer, remote::RemoteAccess::Services& remote) {
  remote.webSocketParser = [&p = root.platform, l = &layer](remote::ConnectedChannels& client)
      -> std::shared_ptr<remote::WebSocketMessageHandler> {
    const auto remoteLayer = l->accessOnceMade;
    const std::weak_ptr<remote::ConnectedChannels> weak = client.weak_from_this();
    remote::WebSocketMessageParser::Services s;
    s.clock = &p.clock;
    s.accounts = p.accounts;
    s.owner = weak;
    s.settingsStore = [l] { return std::shared_ptr<const remote::persistentStorageReadWrite>(l->settingsStore); };
    // The account's log list in the socket's shape: one dictionary per item.
    s.logList = [remoteLayer, weak]() -> std::optional<Value> {
      auto layer = remoteLayer->lock();
      auto c = weak.lock();
      const auto list = layer && c ? layer->logListOf(*c) : std::nullopt;
      if (!list) return std::nullopt;
      return remote::ConnectedChannels::itemsAsDictionaries(*list);
    };
    s.pushDataToDB = [weak](const std::string& type) {
      auto c = weak.lock();
      if (auto copies = c ? c->serverCopies() : nullptr) copies->pushDataToDBForChannelType(type);
    };
    s.messages = l->monitors;
    s.propagation = l->websocketPropagation;
    // Another computer adopting this one: the account's device id as the
    // downloads keep it, and the core's stop of this machine's operations.
    s.deviceId = [user = client.userName()] { return ServerDatabaseFiles::deviceId(user); };
    s.stopForAdoption = [adoptionStop = l->adoptionStop](const std::string& user, const std::string& device) {
      if (auto requests = adoptionStop->lock()) requests->stopAllOperationOnMachineAdoptforUser(user, device);
    };
    // The account's groups the propagation filters by, asked with the
    // password of the client's login details. A service object per fetch:
    // one account's groups are never read back as another's.
    s.fetchGroups = [remoteLayer, weak, l]() -> std::optional<std::set<std::string>> {
      auto layer = remoteLayer->lock();
      auto c = weak.lock();
      const auto password = layer && c ? layer->storedPasswordOf(*c) : std::nullopt;
      if (!password) return std::nullopt;
      remote::MakerWebServices web({l->proxy.get(), l->proxyCheck.get()});
      if (!web.getGroupNameForUser(c->userName(), *password, c->profileName())) return std::nullopt;
      return web.groupNames();
    };
    s.removeComputer = [remoteLayer](const std::string& user, const std::string& profile, const Value& data) {
      auto layer = remoteLayer->lock();
      if (auto* removal = layer ? layer->removal() : nullptr)
        removal->stopAllOperationOnMachineDeleteForUser(user, profile, data);
    };
    remote::WebSocketMessageParser::Identity id;
    id.userName = client.userName();
    id.parentName = client.getAname() == client.userName() ? std::string() : client.getAname();
    id.profileName = client.profileName();
    id.machineId = client.macID();
    id.machineName = client.machineName();
    return std::make_shared<remote::WebSocketMessageParser>(std::move(s), std::move(id));
  };
}

}  // namespace tarsel
