/*
 * Runs the daemon's remote-management layer: it holds the queues, the run loop, the stop flag and
 * the table transport, and passes sleep, wake, network and login events on to the connected
 * clients. The user registry says which client a profile has, while clients_ remembers the
 * profiles this layer has added one for. Work that may block goes to work_, so that the threads
 * delivering events are not held up. stop raises the shared flag before it halts clients and
 * channels, and the destructor then waits for the work queue. The administrator channels are left
 * to RemoteAccessAdmin.
 */
#include "daemon/remote/RemoteAccess.h"

#include <stdexcept>

#include "daemon/remote/RemoteAccessAdmin.h"
#include "daemon/remote/websocket/WebSocketProtocol.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel::remote {

namespace {

// One line for a member whose optional service the program did not set.
void skipped(const std::string& member, const std::string& what) {
  remoteTrace("Remote access: " + member + " skipped: " + what);
}

// Used in the initializer list, because the run loop takes the clock before the constructor's body
// and its other checks run.
Clock* requireClock(Clock* clock) {
  if (!clock) throw std::invalid_argument("RemoteAccess needs a clock");
  return clock;
}

// A table exchange through the proxy of the settings as they are at the
// exchange (the settings may change while the daemon runs).
class ProxiedTableExchange final : public TableExchange {
 public:
  ProxiedTableExchange(DBReadWriteWebSocketConnection::Services base, const ProxySettingsService* proxy)
      : base_(std::move(base)), proxy_(proxy) {}
  std::optional<std::string> exchange(const std::string& url, const Value& content, const std::string& table,
                                      int operationType, const std::string& serverTime, WebSocketEnd* end) override {
    // Each exchange changes its own copy, so a proxy set for one does not show up in another that
    // runs at the same time. Without a proxy service the proxy value in base_ stands.
    DBReadWriteWebSocketConnection::Services s = base_;
    if (proxy_) s.proxy = proxy_->proxySettings();
    return WebSocketTableExchange(std::move(s)).exchange(url, content, table, operationType, serverTime, end);
  }

 private:
  const DBReadWriteWebSocketConnection::Services base_;
  const ProxySettingsService* proxy_;
};

// The account rows of the start-up, read through the table transport.
class TableAccountRecordReader final : public AccountRecordReader {
 public:
  explicit TableAccountRecordReader(std::shared_ptr<const TableTransport> tables) : tables_(std::move(tables)) {}
  std::optional<Value> read(const Request& request) override {
    // An empty server time is passed on as no time at all, not as an empty text.
    return tables_->readFromDB(request.url, request.content, request.table,
                               request.serverTime.empty() ? std::nullopt : std::optional(request.serverTime), true);
  }

 private:
  std::shared_ptr<const TableTransport> tables_;
};

}  // namespace

// Sets up the table transport, then the queue widths, then checks the required services. A missing
// clock, run state, registry or marker path throws invalid_argument. The observer is added last,
// so a status notice cannot arrive while parts of the layer are still unset.
RemoteAccess::RemoteAccess(Services services)
    : services_(std::move(services)),
      admin_(std::make_unique<RemoteAccessAdmin>(*this)),
      loop_("remoteRunLoop", requireClock(services_.clock)),
      serverTime_({services_.clock, services_.proxy, services_.proxyCheck}),
      socketQueue_("remoteSockets", services_.clock) {
  {
    // The base keeps plain pointers to sockets_, socketQueue_ and stop_, which are members of this
    // object. The transport built from it must therefore not be used once the layer is gone, even
    // though tables_ is a shared pointer.
    DBReadWriteWebSocketConnection::Services base;
    base.clock = services_.clock;
    base.io = &sockets_;
    base.queue = &socketQueue_;
    base.trust = WebServiceConfig::current().trust();
    base.clientId = webSocketClientIdFromKeyTable();
    // The layer's stop ends every table exchange: the account row and the
    // propagation row of a start-up, a new client's first upload, a write.
    base.stop = &stop_;
    TableTransport::Services t;
    t.clock = services_.clock;
    t.stop = &stop_;
    t.exchange = std::make_shared<ProxiedTableExchange>(std::move(base), services_.proxy);
    t.resetServerTime = [this](const std::string& user, const std::string& profile) {
      return resetServerTimeForUser(user, profile);
    };
    t.background = [this](std::function<void()> work) {
      // Once the layer is stopping, a background write is dropped and not queued, so the teardown
      // gains no new work.
      if (!stop_.stopped()) work_.addOperation(std::move(work), "tableWrite");
    };
    tables_ = std::make_shared<const TableTransport>(std::move(t));
    tableReader_ = std::make_unique<TableAccountRecordReader>(tables_);
  }
  // The blocking work: resets, the clients' alive-time loops and status pushes.
  work_.setMaxConcurrentOperationCount(kWorkWidth);
  channels_.setMaxConcurrentOperationCount(kChannelWidth);
  propagationQueue_.setMaxConcurrentOperationCount(kChannelWidth);
  if (!services_.runState) throw std::invalid_argument("RemoteAccess needs the daemon's run state");
  if (!services_.registry) throw std::invalid_argument("RemoteAccess needs the user registry");
  if (services_.restartMarkerPath.empty()) throw std::invalid_argument("RemoteAccess needs the restart marker's path");
  // Optional: without removal services the two methods that remove setting files stop the clients
  // and trace that the files were skipped.
  if (services_.removal) removal_ = std::make_unique<ComputerRemoval>(*services_.removal, *this);
  // A backup's status notice: its profile's client lists the logs again
  // (on the work queue: the notice comes from the operation's own thread).
  if (services_.notifications)
    services_.notifications->addObserver("logOperationStatus", this, [this](const Value& info) {
      if (stop_.stopped() || info.stringFor("Type") != "BackupStatus") return;
      auto client = clientOf(info.stringFor("ProfileName"));
      if (!client) return;
      // The job holds the client by shared pointer and the notice by value, since the registry may
      // have dropped the client and the poster may have returned before it runs.
      work_.addOperation([client, info] { client->updateLogs(info); }, "updateLogs");
    });
}

// Gives null, with a trace naming the member, as long as the run state is not known.
// startRemoteManage then gives up, while the sleep, wake and network handlers leave out the state
// change and still inform the clients.
DaemonRunState* RemoteAccess::runState(const char* member) {
  DaemonRunState* state = services_.runState->runState();
  if (!state) remoteTrace(std::string("Remote access: ") + member + " skipped: the daemon's run state is not known yet");
  return state;
}

// The order matters: stop raises the flag and cancels what is queued, the wait lets running jobs
// finish, and only then is the client map emptied. Taken earlier, the map could miss a client that
// a running pass was about to add.
RemoteAccess::~RemoteAccess() {
  stop();
  work_.waitUntilAllOperationsAreFinished();
  // A client a pass was building meanwhile stops too; the registry keeps none
  // of this layer's clients.
  std::map<std::string, std::weak_ptr<ConnectedChannels>> ours;
  {
    MutexLock lock(mu_);
    // Swapped out under the lock, so the loop below can call the registry and the clients without
    // holding mu_.
    ours.swap(clients_);
  }
  for (const auto& [profile, weak] : ours) {
    auto client = clientOf(profile);
    if (!client) continue;
    client->setStopOperation(true);
    // The client is taken out of the registry only if it is the one this layer added; a different
    // client registered for the same profile meanwhile keeps its entry.
    if (client == weak.lock()) services_.registry->removeConnChannelsforProfile(profile);
  }
}

// Also called by the destructor. The observer is removed first, so status notices stop queueing
// jobs, and the flag is raised before anything else is told to stop. Queued work is cancelled
// last, after the parts that might still add to it. The method does not wait for running jobs; the
// destructor does that.
void RemoteAccess::stop() {
  if (services_.notifications) services_.notifications->removeObserver(this);
  stop_.stop();
  // The window's deferred pass goes first: it could still queue work.
  loop_.sync([this] {
    // Done on the loop that the window was given, so the window is not destroyed while its
    // callback is running there.
    MutexLock lock(mu_);
    window_.reset();
  });
  for (const auto& client : clients()) client->setStopOperation(true);
  {
    MutexLock lock(propagationMu_);
    for (const auto& channel : propagationChannels_) {
      channel->setStopOperation(true);
      channel->cancel();
    }
  }
  for (const auto& channel : adminChannels()) {
    channel->setStopOperation(true);
    channel->cancel();
  }
  work_.cancelAllOperations();
}

// A later client of the same profile replaces the earlier entry, and a null client is ignored. mu_
// is released before the registry is called, so the registry's code does not run under this
// layer's lock.
void RemoteAccess::addClient(const std::shared_ptr<ConnectedChannels>& client) {
  if (!client) return;
  {
    MutexLock lock(mu_);
    clients_[client->profileName()] = client;
  }
  services_.registry->addConnChannel(client, client->profileName());
}

// The registry decides which client is current, not the weak pointer in clients_. No client, or a
// registered object of another type, gives null.
std::shared_ptr<ConnectedChannels> RemoteAccess::clientOf(const std::string& profile) const {
  return std::dynamic_pointer_cast<ConnectedChannels>(services_.registry->connChannelForProfile(profile));
}

// The profile names are copied under the lock and looked up in the registry after it is released.
// A profile whose client is gone is left out. The shared pointers keep each client alive while the
// caller works through the list, even if it is deregistered meanwhile.
std::vector<std::shared_ptr<ConnectedChannels>> RemoteAccess::clients() const {
  std::vector<std::string> profiles;
  {
    MutexLock lock(mu_);
    for (const auto& [profile, weak] : clients_) profiles.push_back(profile);
  }
  std::vector<std::shared_ptr<ConnectedChannels>> out;
  for (const auto& profile : profiles)
    if (auto c = clientOf(profile)) out.push_back(std::move(c));
  return out;
}

void RemoteAccess::setDaemonControllerInstance(TarselDaemonController*) {
  // The settings store is made by the program with the daemon's services and
  // reaches the clients through this layer's services: nothing to hand on.
  remoteTrace("Remote access: setDaemonControllerInstance: the settings store has its services from the program");
}

// Opens a restart window with the marker path. When begin reports that this start lies within the
// window, the pass over the profiles is left to the callback; otherwise it runs at once on the
// caller's thread.
void RemoteAccess::startRemoteManage() {
  DaemonRunState* state = runState("startRemoteManage");
  if (!state) return;
  bool within = false;
  {
    // The window is decided under the lock that guards it: a second start or
    // the teardown never replaces it while it is read.
    MutexLock lock(mu_);
    window_ = std::make_unique<RestartWindow>(RestartWindow::Services{services_.clock, state, &loop_.runLoop()},
                                              services_.restartMarkerPath);
    // The callback only queues the pass, so the run loop is not blocked by it. It tests the flag
    // first because the window may come due after the layer has been stopped.
    within = window_->begin([this] {
      if (stop_.stopped()) return;
      work_.addOperation([this] { deferredPass(); }, "deferredRemotePass");
    });
  }
  if (within) return;
  perProfilePass();
}

void RemoteAccess::receiveWakeNotification() {
  remoteTrace("Recieved wake notification:MachineDidWake ");
  if (DaemonRunState* state = runState("receiveWakeNotification")) {
    // A repeated wake notice finds the machine already awake and asks for no second pull, but the
    // clients and the observers still get it.
    const bool wasAwake = state->machineAwake();
    if (!wasAwake) pullPropagatedDataForAllUsersAndPropfiles(state->networkReachable(), false);
    state->setMachineAwake(true);
  }
  for (const auto& client : clients()) client->receiveWakeNotification();
  post("MachineSleepWakeNotificationForRemote", Value::makeDictionary({{"name", "MachineDidWake"}}));
}

void RemoteAccess::receiveSleepNotification() {
  remoteTrace("Recieved sleep notification:MachineWillSleep ");
  if (DaemonRunState* state = runState("receiveSleepNotification")) state->setMachineAwake(false);
  for (const auto& client : clients()) client->receiveSleepNotification();
  post("MachineSleepWakeNotificationForRemote", Value::makeDictionary({{"name", "MachineWillSleep"}}));
}

void RemoteAccess::networkReachability(const Value& object) {
  // Only the number 1 counts as reachable. An object that is no dictionary, a missing key, a value
  // of another type or a number such as 2 reads as not reachable.
  const Value* flag = object.isDictionary() ? object.get("Rechability") : nullptr;
  const bool reachable = flag && flag->isNumber() && flag->asInteger() == 1;
  if (DaemonRunState* state = runState("networkReachability")) {
    const bool was = state->networkReachable();
    remoteTrace("networkReachability:" + std::to_string(flag && flag->isNumber() ? flag->asInteger() : 0) +
                "  self.isNetworkRechable:" + std::to_string(was ? 1 : 0) + " ");
    // Set before the pull, which tests the same state itself and would return at once if the
    // network were still marked as down.
    state->setNetworkReachable(reachable);
    // Only the change from unreachable to reachable asks for a pull; a repeated notice that the
    // network is up does not.
    if (reachable && !was) pullPropagatedDataForAllUsersAndPropfiles(false, state->machineAwake());
  }
  for (const auto& client : clients()) client->networkReachability(reachable);
  for (const auto& channel : propagationChannels()) channel->setRemoteReachability(reachable);
  for (const auto& channel : adminChannels()) channel->setRemoteReachability(reachable);
  post("NetworkReachbilityNotificationForRemote", object);
}

// The two arguments describe the state before the event, so true for both means that nothing has
// come back and there is nothing to pull. A wake with the network up arrives as (true, false), a
// network return on a machine that is awake as (false, true), and both go on. Without a reachable
// network now, neither does.
void RemoteAccess::pullPropagatedDataForAllUsersAndPropfiles(bool reachable, bool awake) {
  if (reachable && awake) return;
  DaemonRunState* state = services_.runState->runState();
  if (!state || !state->networkReachable()) return;
  if (!services_.propagationPulls) {
    skipped("pullPropagatedDataForAllUsersAndPropfiles", "no propagation pulls for the network return or wake");
    return;
  }
  if (stop_.stopped()) return;
  const bool nowReachable = state->networkReachable();
  const bool nowAwake = state->machineAwake();
  work_.addOperation(
      [this, nowReachable, nowAwake] {
        // The list is made when the job runs, not when it is queued, so a client dropped in
        // between is left out.
        std::vector<PropagationPulls::Client> list;
        for (const auto& c : clients())
          list.push_back({c->userName(), c->profileName(), c->serverIP(), c->port(), c->encodedServerTime(),
                          c->shouldFollowPollingFlow()});
        services_.propagationPulls->pullPropagatedDataForAllUsersAndPropfilesAfterNetworkRechabilityAndMachineWake(
            list, nowReachable, nowAwake, &stop_);
      },
      "propagationPullAll");
}

void RemoteAccess::post(const std::string& name, const Value& object) {
  if (services_.notifications) services_.notifications->post(name, object);
}

// There are three cases. The same user on the same server keeps the client. The same user on
// another server, or without login details to compare, has the propagation channel stopped and is
// then reset. Another user, or no client at all, is reset without that stop. The reset runs on the
// work queue, so the login does not wait for it.
void RemoteAccess::resetRemoteOnLoginForUser(const std::string& user, const std::string& profile) {
  auto client = clientOf(profile);
  if (client && client->userName() == user) {
    const auto p = profileNamed(profile);
    const auto details = p ? loginDetails(*p) : std::nullopt;
    if (details && details->stringFor("remote_manage_server_https") == client->serverIP()) {
      // Same server: the client stays; only an adoption recorded meanwhile
      // is handed over.
      work_.addOperation([client] { client->pushDeviceInfoAndPullAllSettingsOnBucketAdoption(); },
                         "adoptionOnLogin");
      return;
    }
    remoteTrace("resetRemoteOnLoginForUser " + user + " profile " + profile + "\n");
    stopPropagationChannelforUser(user, profile);
  } else {
    remoteTrace("resetRemoteOnLoginForUser (Different User Case On normal login) " + user + " profile " + profile +
                "\n");
  }
  work_.addOperation([this, user, profile] { resetRemoteForUser(user, profile); }, "resetRemoteOnLogin");
}

void RemoteAccess::sendLastActivityStatusNotificationWithErrorString(const std::optional<std::string>& error,
                                                                     const std::string& user,
                                                                     const std::string& profile) {
  Value info = Value::makeDictionary({{"UserName", user}, {"ProfileName", profile}, {"Type", "LastActivity"}});
  // Without an error the notice has no "Data" member at all, so its presence tells an observer
  // that something failed.
  if (error) info.set("Data", Value::makeDictionary({{"AlertString", *error}}));
  post("logOperationStatus", info);
}

// Works on the snapshot from clients(), so erasing entries during the loop does not disturb it. An
// account used in several profiles loses the client of each. mu_ is taken only for the erase,
// after the client was told to stop and the registry let go of it.
void RemoteAccess::stopConnectedChannelForUser(const std::string& user) {
  stopPropagationChannelOf(user);
  for (const auto& client : clients()) {
    if (client->userName() != user) continue;
    remoteTrace("Machine adopted :stopping and removing connected channel for User:" + user + " in Profile:" +
                client->profileName() + " ");
    client->setStopOperation(true);
    services_.registry->removeConnChannelsforProfile(client->profileName());
    MutexLock lock(mu_);
    clients_.erase(client->profileName());
  }
}

void RemoteAccess::removeAllSettingFilesForUser(const std::string& user, bool shouldSendLogoutMessage) {
  // With a removal service the files and clients are its task, and this layer only brings its own
  // map in line afterwards. Without one the account's channels are still stopped, but its setting
  // files stay where they are, which is traced.
  if (removal_) {
    removal_->removeAllSettingFilesForUser(user, shouldSendLogoutMessage);
    forgetUnregisteredClients();
    return;
  }
  stopConnectedChannelForUser(user);
  skipped("removeAllSettingFilesForUser", "no removal service for the setting files of " + user);
}

void RemoteAccess::removeSettingFilesForUserInProfile(const std::string& user, const std::string& profile,
                                                      bool shouldSendLogoutMessage) {
  if (removal_) {
    removal_->removeSettingFilesForUserInProfile(user, profile, shouldSendLogoutMessage);
    forgetUnregisteredClients();
    return;
  }
  // Only a client of this very user is dropped; another account's client in the same profile goes
  // on running.
  if (auto client = clientOf(profile); client && client->userName() == user) dropClientOf(profile, false);
  skipped("removeSettingFilesForUserInProfile",
          "no removal service for the setting files of " + user + " in " + profile);
}

void RemoteAccess::forgetUnregisteredClients() {
  // The clients a removal stopped are no longer registered: forget them here too.
  std::vector<std::string> known;
  {
    MutexLock lock(mu_);
    for (const auto& [profile, weak] : clients_) known.push_back(profile);
  }
  // Goes through copied names, because clientOf asks the registry and the lock should not be held
  // meanwhile. It is taken again for each erase.
  for (const auto& profile : known) {
    if (clientOf(profile)) continue;
    MutexLock lock(mu_);
    clients_.erase(profile);
  }
}

// Does two separate things: with shouldUpdateDB the server copy is written out on the work queue,
// and in the web-socket flow the channel is pushed at once. A client that polls gets nothing
// without shouldUpdateDB. For an online set the selector is "online" and the channel
// "defaultbackupset"; for a local one they are "local" and "localbackupset".
void RemoteAccess::updateBackupSetSizeDetails(bool online, const std::string& user, const std::string& profile,
                                              const Value& details, bool shouldUpdateDB) {
  auto client = clientOf(profile);
  // Another account's client at this profile learns nothing of these sizes.
  if (!client || client->userName() != user) return;
  const bool webSocket = !client->shouldFollowPollingFlow();
  if (shouldUpdateDB) {
    // Writing out the server copy blocks on the network: the layer's work
    // queue. The web-socket flow's copy carries the set's size details.
    const std::string selector = online ? "online" : "local";
    work_.addOperation(
        [client, webSocket, selector] {
          if (webSocket) {
            // Added before updatePersistentStorage is called, so that the copy written out
            // includes the size details.
            if (auto copies = client->serverCopies()) copies->addBackupSetDetailsToPersistentQueue(selector);
          }
          client->updatePersistentStorage(false);
        },
        "sizeDetails");
  }
  if (!webSocket) return;
  client->pushDataForChannel(online ? "defaultbackupset" : "localbackupset", std::nullopt);
  remoteTrace("Push Size CalCulation details for user:" + user + " profile:" + profile + " info " + details.toJson());
}

// --- the administrator channels (RemoteAccessAdmin) ---

void RemoteAccess::startAdminChannel() { admin_->startAdminChannel(); }

// This and the neighbouring methods hand the call to admin_, which is created in the constructor
// with a reference to this layer and so relies on the layer's services and queues.
void RemoteAccess::startAdminChannelforUser(const std::string& user, const std::string& profile) {
  admin_->startAdminChannelforUser(user, profile);
}

void RemoteAccess::stopAdminChannelForUser(const std::string& user, const std::string& profile) {
  admin_->stopAdminChannelForUser(user, profile);
}

void RemoteAccess::stopAdminChannelForUser(const std::string& user) { admin_->stopAdminChannelForUser(user); }

void RemoteAccess::stopAndStartAdminChannelforUser(const std::string& user, const std::string& profile,
                                                   const std::optional<std::string>& previousUser) {
  admin_->stopAndStartAdminChannelforUser(user, profile, previousUser);
}

void RemoteAccess::resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount,
                                             const std::string& profile) {
  admin_->resetAdminChannelForAdmin(parent, subAccount, profile);
}

void RemoteAccess::pullLockDetailsForUser(const std::string& user, const std::string& profile) {
  admin_->pullLockDetailsForUser(user, profile);
}

void RemoteAccess::checkForAdminPropagatedDataForAllUsers() { admin_->checkForAdminPropagatedDataForAllUsers(); }

bool RemoteAccess::hasAdminOperationForParentWithOtherServer(const std::string& parent, const std::string& server) {
  return admin_->hasAdminOperationForParentWithOtherServer(parent, server);
}

// stop and networkReachability use this list as well, so the administrator channels are halted and
// told of the network together with the others.
std::vector<std::shared_ptr<AdminConsoleChannel>> RemoteAccess::adminChannels() const {
  return admin_->adminChannels();
}

std::shared_ptr<AdminConsoleChannel> RemoteAccess::adminChannelOf(const std::string& parent) const {
  return admin_->adminChannelOf(parent);
}

}  // namespace tarsel::remote
