// RemoteAccess: the per-profile start-up of remote management, the reset and
// the enable that rebuild a profile's remote client, and the follow-ups of a
// login and of a server-address change.
#include <algorithm>
#include <cctype>

#include "daemon/core/accounts/AccountRules.h"
#include "daemon/core/accounts/ProfileStatusFile.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/remote/console_requests/DashboardLogList.h"
#include "daemon/remote/long_poll/LogChangeWatch.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/RemoteAccess.h"
#include "daemon/remote/RemoteAccessDetail.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel::remote {

using remote_access_detail::adopted;
using remote_access_detail::isTrue;
using remote_access_detail::keyFile;
using remote_access_detail::lower;
using remote_access_detail::nicknameOf;
using remote_access_detail::serverPort;

namespace {

// One line for a pull whose optional service the program did not set.
void skipped(const std::string& member, const std::string& what) {
  remoteTrace("Remote access: " + member + " skipped: " + what);
}

// A login details file is a small plist.
constexpr std::size_t kMaxLoginDetailsBytes = 256u << 10;

}  // namespace

// Asked after steps that block. True tells the caller to return at once, and the trace names the
// step after which the start-up ended.
bool RemoteAccess::stoppedAt(const std::string& step, const std::string& user, const std::string& profile) const {
  if (!stop_.stopped()) return false;
  remoteTrace("Remote management start-up ended after " + step + ": the program stops. User: " + user +
              " Profile: " + profile);
  return true;
}

// The entry points call this before they dereference any of the four services. False means the
// call is skipped with a trace naming the member, not that the program fails.
bool RemoteAccess::canBuildClients(const char* member) const {
  if (services_.profiles && services_.monitors && services_.machine && services_.accounts) return true;
  remoteTrace(std::string("Remote access: ") + member +
              " skipped: no remote clients without the profiles, the monitors, the machine and the users");
  return false;
}

// Asks the service for its list each time, so a profile that has gone since the last call is not
// found. The result is a copy that the caller may keep.
std::optional<RemoteProfile> RemoteAccess::profileNamed(const std::string& profile) const {
  if (!services_.profiles) return std::nullopt;
  for (auto& p : services_.profiles->profiles())
    if (p.name == profile) return p;
  return std::nullopt;
}

// An empty result stands for every failure (no usable profile, no file, not a dictionary), and
// callers treat them alike. The file is read afresh each time, so a later login is seen by the
// next call.
std::optional<Value> RemoteAccess::loginDetails(const RemoteProfile& profile) const {
  // The read takes on the profile's user id; with id 0 there would be no lesser rights to read
  // with, so such a profile has no login details here.
  if (profile.uid == 0 || profile.home.empty()) return std::nullopt;
  // The user's own file: read with the user's rights, never through a link.
  const ProfileFiles files(profile.uid, profile.gid, profile.name);
  // The size is capped at 256 KiB (262144 bytes), as the file belongs to the user and may hold
  // anything.
  auto bytes = files.read(AccountFiles::lastLoginDetailsPath(profile.home), kMaxLoginDetailsBytes);
  if (!bytes) return std::nullopt;
  auto parsed = parsePlist(*bytes);
  if (!parsed.isOk() || !parsed->isDictionary()) {
    remoteTrace("Login details of profile " + profile.name + " unreadable: remote management not started");
    return std::nullopt;
  }
  return std::move(parsed.value());
}

// Hands back the password as it is stored, without decrypting it, unlike bringUp. The login
// details must still name the client's account, since the profile may have been signed in to
// another one after the client was made.
std::optional<std::string> RemoteAccess::storedPasswordOf(const ConnectedChannels& client) const {
  const auto profile = profileNamed(client.profileName());
  const auto details = profile ? loginDetails(*profile) : std::nullopt;
  if (!details || !isTrue(details->get("isVexlo"))) return std::nullopt;
  const std::string claimed =
      details->contains("Username") ? details->stringFor("Username") : details->stringFor("TarselUsername");
  if (lower(claimed) != lower(client.userName())) return std::nullopt;
  std::string password = details->stringFor("Password");
  if (password.empty()) return std::nullopt;
  return password;
}

void RemoteAccess::perProfilePass() {
  if (!canBuildClients("startRemoteManage")) return;
  // A profile that already has its client is passed over; the pass goes on
  // with the later profiles.
  for (const auto& profile : services_.profiles->profiles()) {
    if (stop_.stopped()) return;
    // The shared pointer is declared before the lock that uses it, so the mutex outlives the hold.
    // Holding it for the whole bring-up keeps a reset or an enable of the same profile from
    // running in between.
    const auto lock = profileLock(profile.name);
    MutexLock held(*lock);
    bringUp(profile, Pass::StartUp);
  }
}

// Catches up on the start-up that bringUp and startAdminChannel leave undone in the first five
// minutes. It takes no profile lock itself, because resetRemoteForUser does.
void RemoteAccess::deferredPass() {
  if (!canBuildClients("the deferred start-up pass")) return;
  for (const auto& profile : services_.profiles->profiles()) {
    if (stop_.stopped()) return;
    auto details = loginDetails(profile);
    if (!details || !isTrue(details->get("isVexlo"))) continue;
    const auto bound = services_.profiles->boundAccount(profile.name);
    if (!bound) continue;
    if (adopted(*bound)) {
      daemonTrace("Machine adopted. Hence, not started Remote manage Admin post skip  for user : " + *bound + " ");
      continue;
    }
    // Runs here, rebuild pause included, so the profiles follow one another; the administrator
    // half below is only queued.
    resetRemoteForUser(*bound, profile.name);
    stopAndStartAdminChannelforUser(*bound, profile.name, std::nullopt);
  }
}

// Callers must hold the profile's lock. The steps run in order: check the login details against
// the binding, get a server time, ask the server whether the computer is switched on, pull the
// account's propagation data, then build the client. A return before the last step leaves the
// profile as it was, apart from what the pulls have already applied.
void RemoteAccess::bringUp(const RemoteProfile& profile, Pass pass, std::set<std::string> currentGroups) {
  const std::string& name = profile.name;
  auto details = loginDetails(profile);
  if (!details || !isTrue(details->get("isVexlo"))) return;
  // The daemon's own record says whose account this profile holds; the login
  // file (the user's to write) only has to agree with it.
  const std::string claimed =
      details->contains("Username") ? details->stringFor("Username") : details->stringFor("TarselUsername");
  const auto bound = services_.profiles->boundAccount(name);
  // A missing binding is tested first because the next test dereferences it. The name check
  // precedes adopted(), which fills the name into a path.
  if (!bound || lower(*bound) != lower(claimed) || !UserFiles::isNameComponent(*bound)) {
    remoteTrace("Remote management not started for profile " + name +
                ": its login details name an account the daemon has not bound to it");
    return;
  }
  const std::string user = *bound;
  if (adopted(user)) {
    daemonTrace(pass == Pass::StartUp ? "Machine adopted. Hence, not started remote manage for user : " + user + " "
                : pass == Pass::Reset ? "Machine adopted. Hence, not reset the  remote manage for user : " + user + " "
                                      : "Machine adopted. Hence, not enabled the remote manage for user : " + user + " ");
    return;
  }
  const bool polling = details->stringFor("remote_manage_websock_server") != "yes";
  if (pass == Pass::StartUp) {
    DaemonRunState* state = services_.runState->runState();
    // Only the start-up pass stands back; a reset or an enable goes on, even in the first five
    // minutes.
    if (state && state->startedWithinFiveMinutes()) return;  // the deferred pass makes up for it
  }
  // An enable leaves the recorded time as it is. A reset has already recorded one before its
  // pause, and this later one replaces it.
  if (pass != Pass::Enable) services_.registry->setRemoteLoginScriptDictForUser(user, name, services_.clock->now());

  // The server time; the web-socket flow asks at most once in 120 s.
  std::optional<std::string> token;
  // Polling profiles skip the gate altogether, as the first operand short-circuits the call. If a
  // web-socket profile is turned away, the token stays empty and the bring-up goes on without one.
  if (!polling && !tokenGate_.admit(user, name, services_.clock->now())) {
    remoteTrace("fetch Server timecalled in  less than 120 seconds found for user " + user + " profile " + name + "\n");
  } else {
    const std::string password = MervoExtension::decryptedString(details->stringFor("Password"));
    if (auto reply = serverTime_.fetchWithRetry(user, password, name, &stop_)) token = serverTimeToken(*reply);
  }
  // The request above retries and may have taken long; nothing further is begun once the program
  // is stopping.
  if (stop_.stopped()) return;

  const std::string server = details->stringFor("remote_manage_server_https");
  // Without a server address there is nothing to connect to, so the profile gets no client.
  if (server.empty()) {
    remoteTrace((pass == Pass::Reset ? "Remote Manage server  not found (is new flow ) for user "
                                     : "Remote Manage server not found (is new flow ) for user ") +
                user + " profile " + name);
    return;
  }
  const std::string machineId = MVUtility::machineIDForRemoteMange(*services_.machine).value_or("");
  const std::string port = serverPort();
  // The starting value is "on", so that a step which is skipped or learns nothing leaves the
  // client enabled.
  bool on = true;
  if (polling) {
    // An enable does not ask for the account's status: the request itself says that the client is
    // to be on.
    if (pass != Pass::Enable) {
      const LongPollClient client(server, port, {services_.proxy}, /*closeConnection=*/true);
      const AccountStatus status = checkAccountStatus(client, token.value_or(""), user, machineId, name, &stop_);
      if (stop_.stopped()) return;
      auto profiles = services_.profiles;
      // The callback takes its own copy of the profiles handle, so it does not depend on this
      // object.
      passAccountStatus(status, user, name, *services_.monitors,
                        [profiles](const std::string& p, const Value& m) { profiles->holdForMonitor(p, m); });
      on = status.on;
    }
    remoteTrace("Computer is not deleted for User:" + user + "  Profile: " + name + " dic:(null)");
    // The service is optional. Without it the pull is traced as skipped and the bring-up
    // continues.
    if (services_.propagationPulls)
      services_.propagationPulls->pullPropagationDataForUser(user, server, port, token.value_or(""), name, &stop_);
    else
      skipped("pullPropagationDataForUser", "no propagation pulls for the account pull of " + user);
    if (stoppedAt("the account pull", user, name)) return;
  }

  // Stays empty for an account that fails the rule below. The code further down uses "not empty"
  // as its sign that a parent exists, for the alerts and for the pull from the server's tables.
  std::string parent;
  if (AccountRules::validateUser(details))
    parent = lower(details->contains("ParentAccount") ? details->stringFor("ParentAccount")
                                                      : details->stringFor("Username"));
  if (!polling) {
    // The account's row in the server's table: "dk" switched off,
    // "AddField4" non-zero the computer removed from the dashboard. No row,
    // or no answer, counts as on and not removed.
    AccountRecordQuery query;
    query.serverTime = token.value_or("");
    query.user = user;
    query.profile = name;
    query.machineId = machineId;
    query.server = server;
    query.port = port;
    query.parentName = details->stringFor("ParentAccount");
    auto profiles = services_.profiles;
    // A missing row becomes an empty dictionary, so the lookups below find no flags and need no
    // case of their own.
    const Value row = checkAccountRecord(tableReader_.get(), query, *services_.monitors,
                                         [profiles](const std::string& p, const Value& m) {
                                           profiles->holdForMonitor(p, m);
                                         })
                          .value_or(Value::makeDictionary());
    // A stopped read says nothing of the row: nothing is decided on it.
    if (stoppedAt("the account row's read", user, name)) return;
    // A row whose "dk" is 1 gives on = false, and the client is built in its disabled state. An
    // enable ignores the flag, as it is meant to override it.
    if (pass != Pass::Enable) on = !(row.get("dk") && row.get("dk")->asBool());
    // A flag that is missing or 0 means the computer is still listed. Any other number leads to
    // the removal below, unless it has been recorded already.
    if (const Value* removedFlag = row.get("AddField4"); removedFlag && removedFlag->asInteger() != 0) {
      remoteTrace("Computer has been deleted from the Dashboard for User:" + user + "  Profile: " + name +
                  "  dic:" + row.toJson());
      // The removal runs only while this computer has no record of it. If there is one, the
      // bring-up goes on, and the client's "registered" callback in createConnectedChannel clears
      // the record once it has registered again.
      if (!MVUtility::isMachineDeletedForUser(user, name, *services_.accounts, *services_.machine)) {
        Value removed = Value::makeDictionary();
        for (const char* key : {"aname", "cname", "hname", "mid", "pname"}) removed.set(key, Value(row.stringFor(key)));
        if (removal_) removal_->stopAllOperationOnMachineDeleteForUser(user, name, removed);
        else remoteTrace("Removal of this computer skipped: no removal service");
        // Returns even when there is no removal service: a computer removed on the server gets no
        // client from this pass.
        return;
      }
    } else {
      remoteTrace("Computer is not deleted for User:" + user + "  Profile: " + name + " dic:" + row.toJson());
    }
  }

  // Comes after the status and the pull on purpose or not, those steps have run even for a profile
  // that already has its client; only the second client is avoided.
  if (pass == Pass::StartUp) {
    if (auto existing = clientOf(name); existing && existing->userName() == user) {
      remoteTrace("ConnectedChannel already created for user " + user + " profile " + name);
      // Alerts and last activity are sent only for accounts with a parent, here as in
      // createConnectedChannel.
      if (!parent.empty()) {
        sendAlertStatusOnOverInstallationForUser(user, name);
        sendLastActivityStatusNotificationWithErrorString(std::nullopt, user, name);
      }
      return;  // this profile only; the pass goes on
    }
  }
  // An account without a parent passes its own name in the parent's place, with the flag
  // !parent.empty() false to tell the two cases apart.
  if (!polling) {
    if (services_.propagationPulls)
      services_.propagationPulls->pullPropagationDataFromDBForUser(user, parent.empty() ? user : parent, server, port,
                                                                   token.value_or(""), name, !parent.empty(), &stop_);
    else
      skipped("pullPropagationDataFromDBForUser", "no propagation pulls for the server's tables of " + user);
    if (stoppedAt("the propagation row's read", user, name)) return;
  }
  // Every bring-up of this profile holds its lock: a client here now was
  // registered by someone else meanwhile, and a second one is never made.
  if (auto existing = clientOf(name); existing && existing->userName() == user) {
    remoteTrace("ConnectedChannel already created for user " + user + " profile " + name);
    return;
  }

  ClientParams params;
  params.userName = user;
  params.profileName = name;
  params.server = server;
  params.port = port;
  params.machineId = machineId;
  params.machineName = MVUtility::machineName(*services_.machine);
  params.nickname = nicknameOf(user, *services_.machine);
  params.parentName = parent;
  params.pollingFlow = polling;
  // An enable starts its client enabled; the other passes take the state just read from the
  // server.
  params.disableState = pass == Pass::Enable ? false : !on;
  // May be empty when the request failed or the 120-second gate refused it; the client is still
  // created and can ask later through its freshServerTime callback.
  params.serverTime = token;
  params.currentGroups = std::move(currentGroups);
  createConnectedChannel(std::move(params));
  // Has to follow the creation, because it finds the client by its profile name.
  uploadFirstDataWithLoginPlist(name);
}

// The stop is tested as well as the client, since createConnectedChannel leaves a registered
// client behind that was not started when the program is stopping.
void RemoteAccess::uploadFirstDataWithLoginPlist(const std::string& profile) {
  // The dashboard's log list of the new client's account goes out at once,
  // with whatever its server copy holds already.
  auto client = clientOf(profile);
  if (!client || stop_.stopped()) return;
  client->addLogChangesToPersistentQueue();
  client->updatePersistentStorage(false);
}

// Collects what a client needs from this object, registers the client, then starts it. Many
// callbacks capture `this` and several members are handed over by address, so this object must
// outlive its clients. Callbacks that need profile data look it up by name when called, so they
// see the current login rather than the one of the start.
void RemoteAccess::createConnectedChannel(ClientParams params) {
  ConnectedChannels::Services s;
  s.clock = services_.clock;
  s.loop = &loop_.runLoop();
  s.monitors = services_.monitors;
  s.proxy = services_.proxy;
  s.work = &work_;
  auto profiles = services_.profiles;
  s.holdForMonitor = [profiles](const std::string& p, const Value& m) { profiles->holdForMonitor(p, m); };
  auto accounts = services_.accounts;
  auto machine = services_.machine;
  // The other half of the check in bringUp: once the server has accepted the computer again, the
  // local record of its removal is dropped.
  s.registered = [accounts, machine](const std::string& user, const std::string& profile) {
    MVUtility::removeMachineDeleteEntryForUser(user, profile, *accounts, *machine);
  };
  // Only queues the restart. A restart drops the very client that calls this, so it is done on the
  // work queue and not within that client's own call.
  s.restart = [this](const std::string& user, const std::string& profile) {
    if (stop_.stopped()) return;
    restartRemoteManageAfterNetworkRechabilityForUser(user, profile);
  };
  // The user name goes into a path, so one that is not a single name component gives an empty
  // path.
  s.lastBackupStatusPath = [](const std::string& user) {
    return UserFiles::isNameComponent(user) ? keyFile("LastBackupStatus", {user}) : std::string();
  };
  s.channels = &channels_;
  s.requestHandlers = services_.requestHandlers;
  s.devices = services_.devices;
  s.adoptionHandOver = services_.adoptionHandOver;
  s.settingsStore = services_.settingsStore;
  s.programStop = sharedStop_;
  // A dashboard start acts for the client's own account and profile only.
  s.coreOperations = [this](const OperationStartRequest& request) { dispatchOperationRequest(request); };
  // Asks for a token directly and does not pass the 120-second gate that bringUp applies.
  s.freshServerTime = [this](const std::string& user, const std::string& profile) {
    return freshServerTimeFor(user, profile);
  };
  // The profile's records, read with its user's rights.
  s.logsChanged = [this](const std::string& profile) {
    const auto p = profileNamed(profile);
    return p && LogChangeWatch::shouldQueueLogList(p->home, p->uid, p->gid, p->name, services_.clock->now());
  };
  s.queueLogList = [this](ConnectedChannels& client) { queueLogListOf(client); };
  s.webSocketIo = &sockets_;
  s.webSocketQueue = &socketQueue_;
  s.tables = tables_;
  s.webSocketTrust = WebServiceConfig::current().trust();
  s.webSocketParser = services_.webSocketParser;
  s.notifications = services_.notifications;
  s.currentMachineName = [machine] { return MVUtility::machineName(*machine); };
  s.keepAliveMarker = [this](const std::string& profile) { return keepAliveMarkerOf(profile); };
  UserDS* registry = services_.registry;
  // The presence of an entry is what blocks a profile; the value stored with it is not looked at.
  s.blocked = [registry](const std::string& profile) { return registry->profileBlockStatus().count(profile) > 0; };
  // The login details read with the profile user's rights, never through a link.
  s.dedupUser = [this](const std::string&, const std::string& profile) {
    const auto p = profileNamed(profile);
    const auto details = p ? loginDetails(*p) : std::nullopt;
    const Value* v = details ? details->get("dedup_enabled") : nullptr;
    return v && v->asBool(false);
  };
  // Account, profile and server come from the client itself; the browser's request supplies only
  // its id.
  s.propagation = [this](const ConnectedChannels& client, const std::string& browserId) {
    startPropagationChannel(client.userName(), client.profileName(), client.serverIP(), client.port(), client.macID(),
                            browserId, client.encodedServerTime());
  };
  // Copied before params is moved into the client; after the move its strings could no longer be
  // relied on.
  const std::string user = params.userName;
  const std::string profile = params.profileName;
  const bool hasParent = !params.parentName.empty();
  auto client = std::make_shared<ConnectedChannels>(std::move(s), std::move(params));
  // Registered before the stop is tested. In the other order a stop falling between the two would
  // miss the client.
  addClient(client);
  // A stop that came after the client's registration here has stopped it
  // already (the stop stops every registered client); one that came before
  // stops it now: it never starts.
  if (stop_.stopped()) {
    client->setStopOperation(true);
    return;
  }
  if (hasParent) sendAlertStatusOnOverInstallationForUser(user, profile);
  client->start();
}

// Passes a local change on to the dashboard. In the web-socket flow it is pushed on the
// notification socket and also written to the server copy; in the polling flow an open browser's
// channel takes it, and the server copy only when there is no browser.
void RemoteAccess::invokeConnectedChannels(const std::shared_ptr<RegistryChannel>& channel, const Value& details) {
  // The registry holds channels of several kinds. An empty pointer or another kind both give a
  // null client, and the request is dropped with a trace.
  auto client = std::dynamic_pointer_cast<ConnectedChannels>(channel);
  const std::string type = details.stringFor("ChannelType");
  if (!client) {
    // Remote management is off for the profile, or its client has not started.
    remoteTrace("invokeConnectedChannels: no remote management client for \"" + type + "\", nothing to send");
    return;
  }
  const std::string user = details.stringFor("UserName");
  const std::string profile = details.stringFor("Profile");
  // A request acts for the client's own account only.
  if (details.contains("UserName") && user != client->userName() && type != "EnableDisable") {
    remoteTrace("Username mismatch found in invokeConnectedChannels channel username " + client->userName() +
                " dict username " + user + " channel type " + type + " profile:" + profile);
    return;
  }
  if (type == "LogChanged") {
    // Goes out with the next write-out of the server copy.
    client->addLogChangesToPersistentQueue();
    return;
  }
  // Passed on although the name test above lets this type through with another user name;
  // switchRemoteManage gets the full details.
  if (type == "EnableDisable") {
    switchRemoteManage(client, details);
    return;
  }
  if (!client->shouldFollowPollingFlow()) {
    // The console hears of the change on the notification socket; the
    // parser sends the current document of that kind.
    static const std::map<std::string, std::string> kPushed = {{"OnlineBackupSet", "defaultbackupset"},
                                                               {"LocalBackupSet", "localbackupset"},
                                                               {"Settings", "settings"},
                                                               {"Scheduler", "scheduler"},
                                                               {"archivecleanup", "archivecleanup"}};
    if (const auto it = kPushed.find(type); it != kPushed.end()) client->pushDataForChannel(it->second, std::nullopt);
    // This flow has no browser channels: the server's tables take the change
    // too, so that a console opened later reads it.
    if (auto copies = client->serverCopies()) copies->pushDataToDBForChannelType(type);
    else remoteTrace("invokeConnectedChannels: no server copy for \"" + type + "\" of " + client->userName());
    // Sent to every client of the account, because a settings change can concern the computer's
    // nickname that each of them carries.
    if (type == "Settings")
      for (const auto& other : clients())
        if (other->userName() == user) other->settingsChanged(nicknameOf(user, *services_.machine));
    // The polling steps below do not apply to this flow.
    return;
  }
  // With a browser open its web-console channel pushes the document; with
  // none the change goes to the server copy (the same document and channel).
  const std::string document = type == "OnlineBackupSet" || type == "LocalBackupSet" ? "Backupset"
                               : type == "Settings" || type == "Scheduler" || type == "archivecleanup" ? type
                                                                                                       : "";
  // Both backup sets map to the document "Backupset", and the type goes along to tell them apart:
  // "LocalBackupSet" is queued as {"Backupset", "LocalBackupSet", ...}. A type without a document
  // cannot be queued, so there the test is only whether a browser channel is open.
  const bool browsers = !document.empty()
                            ? client->queueDocumentPush({document, type, details.stringFor("BackupType")})
                            : !client->channelOperations().empty();
  if (!browsers) {
    if (auto copies = client->serverCopies()) copies->pushDataToDBForChannelType(type);
    else remoteTrace("invokeConnectedChannels: no server copy for \"" + type + "\" of " + client->userName());
  }
  if (type == "Settings")
    for (const auto& other : clients())
      if (other->userName() == user) other->settingsChanged(nicknameOf(user, *services_.machine));
}

// The two flows store the list differently: polling takes one encoded text, the web-socket flow
// takes the items as dictionaries. Without a server copy there is nowhere to put it, and the call
// ends.
void RemoteAccess::queueLogListOf(ConnectedChannels& client) {
  auto copies = client.serverCopies();
  if (!copies) return;
  // May be empty; the web-socket branch then converts an empty text instead.
  const auto list = logListOf(client);
  if (client.shouldFollowPollingFlow())
    copies->enqueue({"Log", DashboardLogList::encodedLogData(list), Value()});
  else
    copies->enqueue({"Log", std::string(), ConnectedChannels::itemsAsDictionaries(list.value_or(std::string()))});
}

std::optional<std::string> RemoteAccess::logListOf(const ConnectedChannels& client) {
  // Every profile whose client works for the same account shares the list.
  std::vector<DashboardLogList::Profile> profiles;
  // Works on the current clients, not on the profile list, so a profile without a client adds
  // nothing to the list.
  for (const auto& other : clients()) {
    if (other->userName() != client.userName()) continue;
    const auto p = profileNamed(other->profileName());
    // A client can outlast its profile for a while; such a profile has no home to read from and is
    // left out.
    if (!p) continue;
    profiles.push_back({p->name, p->home, p->uid, p->gid, nicknameOf(client.userName(), *services_.machine)});
  }
  return DashboardLogList::fetchLogsAndSendForUser(profiles, client.userName(), services_.clock->now());
}

// Applies the same identity test as bringUp: the daemon's binding and the login details must both
// name the user before the password is decrypted. It makes a single request without the retries of
// bringUp, and an empty result covers refusal and failure alike.
std::optional<std::string> RemoteAccess::freshServerTimeFor(const std::string& user, const std::string& profile) {
  if (stop_.stopped() || !canBuildClients("resetServerTime")) return std::nullopt;
  const auto p = profileNamed(profile);
  if (!p) return std::nullopt;
  const auto details = loginDetails(*p);
  const auto bound = services_.profiles->boundAccount(profile);
  if (!details || !bound || lower(*bound) != lower(user)) return std::nullopt;
  const std::string claimed =
      details->contains("Username") ? details->stringFor("Username") : details->stringFor("TarselUsername");
  if (lower(claimed) != lower(user)) {
    remoteTrace("Server time not reset for profile " + profile + ": its login details name another account");
    return std::nullopt;
  }
  const std::string password = MervoExtension::decryptedString(details->stringFor("Password"));
  const auto reply = serverTime_.fetch(user, password, profile, &stop_);
  if (!reply) return std::nullopt;
  return serverTimeToken(*reply);
}

// Prefers the running client, so that the client and the caller go on with the same token. With no
// client, or one for another account, the stored login is used instead.
std::optional<std::string> RemoteAccess::resetServerTimeForUser(const std::string& user, const std::string& profile) {
  if (auto client = clientOf(profile); client && client->userName() == user) {
    client->resetServerTime();
    // Read back after the reset; an empty text is turned into an empty optional so that callers
    // test for failure in one way only.
    const std::string st = client->encodedServerTime();
    if (st.empty()) return std::nullopt;
    return st;
  }
  remoteTrace("Reset server time is called from Persistence  for user " + user + " profile " + profile);
  return freshServerTimeFor(user, profile);
}

// Marks the client to stop, then removes it from the registry and from the client map. Both
// removals matter: bringUp makes no new client for an account while clientOf still finds the old
// one. Callers hold the profile's lock, so no other bring-up can slip in between.
void RemoteAccess::dropClientOf(const std::string& profile, bool traced) {
  auto client = clientOf(profile);
  if (!client) return;
  if (traced) remoteTrace("resetRemoteForUser stopping and removing previous connected channel");
  client->setStopOperation(true);
  services_.registry->removeConnChannelsforProfile(profile);
  // Taken late so that the calls to the client and the registry run without it; the local shared
  // pointer keeps the client alive until the method ends.
  MutexLock lock(mu_);
  clients_.erase(profile);
}

// Creates the mutex on first use. It is handed out as a shared pointer so that the caller can hold
// it for a long bring-up after mu_ has been released, which leaves the client map free for other
// profiles.
std::shared_ptr<Mutex> RemoteAccess::profileLock(const std::string& profile) {
  MutexLock lock(mu_);
  auto& slot = profileLocks_[profile];
  if (!slot) slot = std::make_shared<Mutex>();
  return slot;
}

// Replaces a profile's client: checks the binding, takes the profile's lock, drops the old client,
// pauses and builds a new one. It blocks for the pause and the requests, so most callers here
// queue it on work_.
void RemoteAccess::resetRemoteForUser(const std::string& user, const std::string& profile) {
  if (!canBuildClients("resetRemoteForUser")) return;
  // Only the account the daemon's record binds to the profile resets it.
  if (const auto bound = services_.profiles->boundAccount(profile); !bound || lower(*bound) != lower(user)) {
    remoteTrace("resetRemoteForUser skipped: " + user + " is not the account bound to profile " + profile);
    return;
  }
  // The resets of one profile wait for each other (pause and requests
  // included); other profiles' and the daemon controller's never do.
  const auto profileMu = profileLock(profile);
  MutexLock lock(*profileMu);
  services_.registry->setRemoteLoginScriptDictForUser(user, profile, services_.clock->now());
  // The new client knows the account's groups before its socket tells them.
  const auto previous = clientOf(profile);
  // Has to be read before dropClientOf; after that the old client can no longer be found by its
  // profile.
  std::set<std::string> groups = previous ? previous->groupNames() : std::set<std::string>();
  dropClientOf(profile, true);
  // A stop during the pause returns with the old client already dropped, which leaves the profile
  // without one, as a stopping program wants.
  if (stop_.waitFor(*services_.clock, kRebuildPause)) return;
  // Looked up only after the pause, so a profile that vanished meanwhile is not brought up from
  // old data.
  const auto p = profileNamed(profile);
  if (!p) return;
  bringUp(*p, Pass::Reset, std::move(groups));
}

// Follows the same path as resetRemoteForUser, but as an enable: it records no login time and
// carries no groups over, and bringUp neither asks for the polling status nor heeds the "dk" flag.
void RemoteAccess::enableRemoteForUser(const std::string& user, const std::string& profile) {
  if (!canBuildClients("enableRemoteForUser")) return;
  // Only the account the daemon's record binds to the profile gets a client
  // there; a request naming another leaves the profile's client as it is.
  if (const auto bound = services_.profiles->boundAccount(profile); !bound || lower(*bound) != lower(user)) {
    remoteTrace("enableRemoteForUser skipped: " + user + " is not the account bound to profile " + profile);
    return;
  }
  const auto profileMu = profileLock(profile);
  MutexLock lock(*profileMu);
  dropClientOf(profile, false);
  if (stop_.waitFor(*services_.clock, kRebuildPause)) return;
  const auto p = profileNamed(profile);
  if (!p) return;
  bringUp(*p, Pass::Enable);
}

// The order matters within the one operation: the client is rebuilt first, then the administrator
// half queues its own operation with its own pause.
void RemoteAccess::restartRemoteManageAfterNetworkRechabilityForUser(const std::string& user,
                                                                     const std::string& profile) {
  work_.addOperation(
      [this, user, profile] {
        resetRemoteForUser(user, profile);
        stopAndStartAdminChannelforUser(user, profile, std::nullopt);
      },
      "restartRemoteManage");
}

// The propagation channel is stopped at once, on the caller's thread, while the client's reset
// waits in the queue. While more than one client serves the account, stopPropagationChannelforUser
// keeps the channel.
void RemoteAccess::resetPropagationAndRemoteManageChannelsForUser(const std::string& user,
                                                                  const std::string& profile) {
  remoteTrace("resetPropagationAndRemoteManageChannelsForUser " + user + " Profile " + profile);
  stopPropagationChannelforUser(user, profile);
  work_.addOperation([this, user, profile] { resetRemoteForUser(user, profile); }, "resetRemote");
}

// Compares the servers in a new login record with those in use and rebuilds only what has moved,
// the client first and then the administrator channel. Profiles without a client or channel get
// one. The slow work is queued, so the caller does not wait for requests.
void RemoteAccess::checkForRemoteManageIpChangeWithUserInfo(const Value& lastLogin, const std::string& profile) {
  const std::string user = lastLogin.stringFor("TarselUsername");
  const std::string server = lastLogin.stringFor("remote_manage_server_https");
  if (auto client = clientOf(profile)) {
    // A client of another account is left alone here, and so is one whose server text is
    // unchanged.
    if (client->userName() == user && client->serverIP() != server)
      resetPropagationAndRemoteManageChannelsForUser(user, profile);
  } else {
    remoteTrace("Creating connected channel from Reset Method for user " + user + " profile " + profile + " \n");
    work_.addOperation([this, user, profile] { resetRemoteForUser(user, profile); }, "resetRemote");
  }
  // The administrator's half: its channel follows the parent's server.
  if (!AccountRules::validateUser(lastLogin)) return;
  // The same fallbacks as parentOf and adminServerOf in the administrator channels, so that both
  // sides arrive at the same parent and server; a difference would make every login look like a
  // move.
  const std::string parent =
      lastLogin.contains("ParentAccount") ? lastLogin.stringFor("ParentAccount") : lastLogin.stringFor("TarselUsername");
  const std::string adminServer = lastLogin.contains("parent_remote_manage_server_https")
                                      ? lastLogin.stringFor("parent_remote_manage_server_https")
                                      : lastLogin.stringFor("remote_manage_server_https");
  // Asked first because hasAdminOperationForParentWithOtherServer also answers false when there is
  // no channel, and that case has to start one.
  if (adminChannelOf(parent)) {
    if (!hasAdminOperationForParentWithOtherServer(parent, adminServer)) return;
    work_.addOperation([this, parent, user, profile] { resetAdminChannelForAdmin(parent, user, profile); },
                       "resetAdminChannel");
    return;
  }
  remoteTrace("Creating Admin channel from Reset Method for user " + user + " profile " + profile + " parentAccount " +
              parent + "\n");
  work_.addOperation([this, user, profile] { startAdminChannelforUser(user, profile); }, "startAdminChannel");
}

bool RemoteAccess::keepAliveMarkerOf(const std::string& profile) const {
  const auto p = profileNamed(profile);
  if (!p) return false;
  std::string marker = MVLocalizedString("KeepAlive");
  // Dropping only the "~" keeps the slash: "~/marker" with home "/home/u" becomes
  // "/home/u/marker". Other texts have the home filled into their placeholder.
  if (marker.rfind("~/", 0) == 0) marker = p->home + marker.substr(1);
  else marker = fillPlaceholders(marker, {p->home});
  // The marker lies in the home: looked at with its user's rights.
  return ProfileFiles(p->uid, p->gid, p->name).exists(marker);
}

// Reports options that are switched off and a missing schedule as one list of alerts. It needs a
// profile with a user id other than 0 and a plain user name, because both are used to read the
// user's own files.
void RemoteAccess::sendAlertStatusOnOverInstallationForUser(const std::string& user, const std::string& profile) {
  const auto p = services_.profiles ? profileNamed(profile) : std::nullopt;
  if (!p || p->uid == 0 || !UserFiles::isNameComponent(user)) return;
  // A profile that already has its status file sends nothing.
  if (ProfileStatusFile::exists(profile)) return;
  // The profile's own files, read with its user's rights.
  const ProfileFiles files(p->uid, p->gid, p->name);
  // Stays empty when the file is missing, larger than the cap or not a dictionary. The tests below
  // then treat both options as not selected, so with no scheduled job either, three alerts are
  // sent.
  std::optional<Value> settings;
  if (auto bytes = files.read(fillPlaceholders(MVLocalizedString("NotificationDetailsFilePath"), {p->home, user}),
                              kMaxLoginDetailsBytes)) {
    if (auto parsed = parsePlist(*bytes); parsed.isOk() && parsed->isDictionary()) settings = std::move(parsed.value());
  }
  Value alerts = Value::makeArray();
  auto alert = [&alerts](const char* text) {
    alerts.array().push_back(Value::makeDictionary({{"AlertString", text}, {"AlertOperation", true}}));
  };
  if (!settings || !isTrue(settings->get("desktopNotfnState"))) alert("Show desktop notification option is not selected");
  if (!settings || !isTrue(settings->get("startMissedJobState")))
    alert("Start the missed backup when computer is turned on option is not selected");
  if (!services_.profiles->hasScheduledJob(user, profile)) alert("There are no scheduled jobs");
  // Nothing is posted when there is nothing to report, so the receiver does not get an empty list.
  if (alerts.array().empty()) return;
  post("logOperationStatus", Value::makeDictionary({{"UserName", user},
                                                    {"ProfileName", profile},
                                                    {"Type", "RegisterAlerts"},
                                                    {"Data", alerts}}));
}

// Waits for what was queued on work_, such as resets, restarts and alerts. The long-running
// channels sit in queues of their own and are not waited for here.
void RemoteAccess::waitForBackgroundWork() { work_.waitUntilAllOperationsAreFinished(); }

}  // namespace tarsel::remote
