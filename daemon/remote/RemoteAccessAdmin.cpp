// RemoteAccessAdmin: the administrator channels of the parents whose
// sub-accounts are signed in here (polling flow): started at daemon start, per
// profile on login, reset when the parent's server moved, stopped with the last
// sub-account; the administrator's full pull and the lock pull on login.
//
// A profile takes part only for the account the daemon's own record binds to
// it; its login details (read with the profile user's rights, never through a
// link) must name that same account and give the parent, its server and the
// password, which goes only into the token request's form body.
#include "daemon/remote/RemoteAccessAdmin.h"

#include "daemon/core/accounts/AccountRules.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/RemoteAccess.h"
#include "daemon/remote/RemoteAccessDetail.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel::remote {

using remote_access_detail::accountOf;
using remote_access_detail::adopted;
using remote_access_detail::isTrue;
using remote_access_detail::lower;
using remote_access_detail::nicknameOf;
using remote_access_detail::serverPort;

namespace {

// An account whose login details hold no ParentAccount key counts as its own parent. The test is
// on the key, not on its value: a ParentAccount that is present but empty is handed back as it is,
// without falling back to the account name.
std::string parentOf(const Value& details) {
  return details.contains("ParentAccount") ? details.stringFor("ParentAccount") : accountOf(details);
}

// The parent's own server key wins whenever it is present, even with an empty value; the account's
// own server serves only when the key is absent. An empty result means no channel and no pull for
// the caller.
std::string adminServerOf(const Value& details) {
  return details.contains("parent_remote_manage_server_https") ? details.stringFor("parent_remote_manage_server_https")
                                                               : details.stringFor("remote_manage_server_https");
}

// Only the exact text "yes" selects the web-socket flow. Other values, "Yes" included, count as
// polling, and only polling profiles get an administrator channel.
bool pollingFlow(const Value& details) { return details.stringFor("remote_manage_websock_server") != "yes"; }

}  // namespace

// Walks the profiles one after another on the calling thread. Each one may block for a token
// request and a document pull, so a long list can hold the caller for a while.
void RemoteAccessAdmin::startAdminChannel() {
  DaemonRunState* state = r_.runState("startAdminChannel");
  // Without a run state the pass simply goes on. Within the first five minutes it does nothing,
  // and RemoteAccess::deferredPass later queues the same work through
  // stopAndStartAdminChannelforUser.
  if (state && state->startedWithinFiveMinutes()) return;  // the deferred pass starts them
  if (!r_.canBuildClients("startAdminChannel")) return;
  // Every profile is visited: one whose parent already has its channel joins
  // it, and the pass goes on with the later profiles.
  for (const auto& profile : r_.services_.profiles->profiles()) {
    // Tested before each profile because the one before may have spent a long time in its
    // requests; a stop then ends the pass instead of starting the next request.
    if (r_.stop_.stopped()) return;
    startAdminChannelForProfile(profile, AdminStart::AtDaemonStart);
  }
}

// Checks the request against the daemon's own binding before any login file is read. Names are
// compared without regard to case, so "UserA" matches a profile bound to "usera", while a request
// naming another account is only traced.
void RemoteAccessAdmin::startAdminChannelforUser(const std::string& user, const std::string& profile) {
  // Comes first because it proves services_.profiles is set, which the lines below dereference.
  if (!r_.canBuildClients("startAdminChannelforUser")) return;
  const auto p = r_.profileNamed(profile);
  const auto bound = r_.services_.profiles->boundAccount(profile);
  if (!p || !bound || lower(*bound) != lower(user)) {
    remoteTrace("(startAdminChannelforUser) " + user + " is not the account bound to profile " + profile);
    return;
  }
  startAdminChannelForProfile(*p, AdminStart::ForProfile);
}

// Runs the local checks first (login details, binding, adoption, flow, parent, server) and
// decrypts the password only once they have all passed. Then come the token request, the full pull
// and, under adminMu_, the choice between joining the parent's channel and building one. Each
// refusal ends this profile alone; the caller's pass goes on.
void RemoteAccessAdmin::startAdminChannelForProfile(const RemoteProfile& profile, AdminStart when) {
  const bool atStart = when == AdminStart::AtDaemonStart;
  const std::string& name = profile.name;
  const auto details = r_.loginDetails(profile);
  // isTrue accepts only a number value that is not zero, so a missing flag ends the profile here
  // without a trace.
  if (!details || !isTrue(details->get("isVexlo"))) return;
  const auto bound = r_.services_.profiles->boundAccount(name);
  // From here on the account is spelled as in the daemon's record, not as in the login file, so
  // the registry's entries keep that one spelling.
  const std::string user = bound.value_or("");
  // The missing binding is tested first, since the next test dereferences it. The name check has
  // to come before adopted(), which fills the name into a file path.
  if (!bound || lower(*bound) != lower(accountOf(*details)) || !UserFiles::isNameComponent(user)) {
    remoteTrace("Admin channel not started for profile " + name +
                ": its login details name an account the daemon has not bound to it");
    return;
  }
  if (adopted(user)) {
    daemonTrace("Machine adopted. Hence, not started Admin channel  for user : " + user + " ");
    return;
  }
  if (!pollingFlow(*details)) {
    remoteTrace(std::string(atStart ? "" : "(startAdminChannelforUser) ") + "Skipping admin channel for user " + user +
                " profile " + name + " (new flow)");
    return;
  }
  if (!AccountRules::validateUser(details)) return;
  const std::string parent = parentOf(*details);
  // The parent's name becomes part of the document name asked of the server, so one that is not a
  // single name component ends the start here.
  if (!UserFiles::isNameComponent(parent)) return;
  // Without an administrator server there is no channel: no token is asked
  // for (the password is sent only when it can serve).
  const std::string server = adminServerOf(*details);
  if (server.empty()) {
    remoteTrace(std::string(atStart ? "No admin ip observed for enterprise account on daemon start, subAccount "
                                    : "No admin ip observed for enterprise account on login,etc..,  subAccount ") +
                user + ", Parent Account " + parent + ", profile " + name);
    return;
  }
  const std::string password = MervoExtension::decryptedString(details->stringFor("Password"));
  // Blocks for the request; the stop signal is passed along so that a program stop can end the
  // wait.
  const auto reply = r_.serverTime_.fetchAdminToken(
      user, password, parent, name,
      atStart ? "Fetching ST data for admin access on daemon start:" : "Fetching ST data for admin access on login,etc..:",
      &r_.stop_);
  // A stop may have arrived during the request. Without this test the pull below would begin
  // another one while the program is ending.
  if (r_.stop_.stopped()) return;
  // A missing reply and a reply without a token both end as an empty optional, so one test covers
  // the two failures.
  const auto token = reply ? serverTimeToken(*reply) : std::nullopt;
  if (!token) return;
  // Done before the choice between joining and building, so a profile that only joins an existing
  // channel also gets the administrator's document. A failed pull does not keep the channel from
  // starting.
  pullAdminPropagationDataForUser(user, server, *token, name, parent, false);

  // Held from the registry test to the insertion of the channel, which makes the two one step. If
  // two profiles of one parent start together, the first builds the channel and the second finds
  // the registry entry and joins; without the lock both could build one. The token request and the
  // pull are already over, so neither runs under it.
  MutexLock lock(r_.adminMu_);
  // Tested under the lock the stop's own walk of the channels takes: a
  // channel is either built before that walk (and stopped by it) or not at
  // all.
  if (r_.stop_.stopped()) {
    remoteTrace("Admin channel not started for profile " + name + ": the program stops");
    return;
  }
  // The registry entry, not the channel list, decides whether the parent already has a channel.
  // Whoever removes a channel must therefore remove the parent's entry too, or later starts would
  // join a channel that is gone.
  if (r_.services_.registry->addedSubAccountsForParentAccount(parent)) {
    r_.services_.registry->addSubaccountName(user, name, parent);
    // The parent's channel takes in the profile at its next registration.
    r_.work_.addOperation([this, user, name] {
      r_.sendAlertStatusOnOverInstallationForUser(user, name);
      r_.sendLastActivityStatusNotificationWithErrorString(std::nullopt, user, name);
    }, "adminJoin");
    return;
  }
  // Entered before the channel is queued, because freshAdminServerTime finds its credentials
  // through the parent's registered sub-accounts.
  r_.services_.registry->addSubaccountName(user, name, parent);
  remoteTrace("AdminConsoleChannel started with new HTTPS flow with https ip " + server + " for admin account " +
              parent);
  AdminConsoleChannel::Services s;
  s.loop = &r_.loop_.runLoop();
  s.work = &r_.work_;
  s.registry = r_.services_.registry;
  s.notifications = r_.services_.notifications;
  // Without an administrator propagation service the callback stays unset; the channel is still
  // built.
  if (auto propagation = r_.services_.adminPropagation)
    s.propagation = [propagation](const std::string& content, const std::string& parentName) {
      propagation->parsePropagationDataForAdminAcc(content, parentName);
    };
  // The parent's name is captured by value, as the callback outlives this call.
  s.freshServerTime = [this, parent] { return freshAdminServerTime(parent); };
  s.keepAliveMarker = [this](const std::string& p) { return r_.keepAliveMarkerOf(p); };
  auto machine = r_.services_.machine;
  s.nickname = [machine](const std::string& account) { return nicknameOf(account, *machine); };
  s.currentMachineName = [machine] { return MVUtility::machineName(*machine); };
  // A machine without an id is registered with an empty one instead of ending the start.
  const std::string machineId = MVUtility::machineIDForRemoteMange(*machine).value_or("");
  // This client keeps the default connection handling, unlike the one-off client in
  // fetchAdminDocument, which asks for its connection to be closed.
  auto channel = std::make_shared<AdminConsoleChannel>(
      *r_.services_.clock, LongPollClient(server, serverPort(), {r_.services_.proxy}), ChannelIdentity{user, name, machineId, ""},
      parent, MVUtility::machineName(*machine), std::move(s));
  if (DaemonRunState* state = r_.services_.runState->runState()) channel->setRemoteReachability(state->networkReachable());
  // The server is kept beside the channel so that hasAdminOperationForParentWithOtherServer can
  // later tell whether the parent has moved. The entry goes in before the lock is released, so a
  // stop that walks the list afterwards finds it.
  r_.adminChannels_.push_back({channel, server});
  lock.unlock();
  // The first registrations block for their requests: outside the lock.
  channel->adminPropagationServerTime(*token);
  // Queued only after the token has been handed over, so the operation does not begin without a
  // server time.
  r_.adminQueue_.addOperation(channel);
  r_.work_.addOperation([this, user, name] { r_.sendAlertStatusOnOverInstallationForUser(user, name); }, "adminAlerts");
}

// A one-off request for the parent's stored document. For a parent "acme" it asks for
// "acme_master_prop_serv_grp". Missing input, a stop and a reply of another kind all give an empty
// optional, so callers need only one test.
std::optional<std::string> RemoteAccessAdmin::fetchAdminDocument(const std::string& server, const std::string& serverTime,
                                                            const std::string& parent) {
  if (serverTime.empty() || server.empty()) return std::nullopt;
  const LongPollClient client(server, serverPort(), {r_.services_.proxy}, /*closeConnection=*/true);
  const auto out = client.call(LongPollForm::AdminDocument,
                               {{"cname", parent + "_master_prop_serv_grp"}, {"st", serverTime}}, &r_.stop_);
  // Tested before the reply is looked at, so that a call cut short by the stop is traced as such
  // and not taken for a missing document.
  if (r_.stop_.stopped()) {
    remoteTrace("Admin propagation pull of " + parent + " ended: the program stops");
    return std::nullopt;
  }
  if (out.reply.kind != LongPollReply::Kind::File) return std::nullopt;
  return out.reply.content;
}

// Fetches and applies in one go for a single profile. The start path passes false for
// shouldSkipPropagation and the lock pull passes true; the flag goes on unchanged to the
// propagation service.
void RemoteAccessAdmin::pullAdminPropagationDataForUser(const std::string& user, const std::string& server,
                                                   const std::string& serverTime, const std::string& profile,
                                                   const std::string& parent, bool shouldSkipPropagation) {
  const auto document = fetchAdminDocument(server, serverTime, parent);
  if (!document) return;
  if (!r_.services_.adminPropagation) {
    remoteTrace("Admin propagation pull of " + user + " dropped: no administrator propagation");
    return;
  }
  r_.services_.adminPropagation->parseTotalAdminPropagationDataForAdminAcc(*document, parent, user, profile,
                                                                        shouldSkipPropagation);
}

void RemoteAccessAdmin::checkForAdminPropagatedDataForAllUsers() {
  std::vector<AdminChannel> channels;
  {
    // The lock covers only the copy. The pulls below block, and the copied shared pointers keep a
    // channel alive even if it is taken off the list meanwhile.
    MutexLock lock(r_.adminMu_);
    channels = r_.adminChannels_;
  }
  for (const auto& [channel, server] : channels) {
    if (r_.stop_.stopped()) return;
    const std::string& parent = channel->parentAccountName();
    // The channel's current server time is reused; no new token is requested here, so a channel
    // without one is skipped.
    const std::string serverTime = channel->serverTime();
    remoteTrace("Attempting to pull admin data after network connectivity for parent account " + parent + " ST " +
                serverTime);
    if (serverTime.empty()) {
      remoteTrace("Pulling admin data after network connectivity failed ad ST not available for parent account " +
                  parent);
      continue;
    }
    // One pull per parent, applied to each of its sub-accounts' profiles.
    const auto document = fetchAdminDocument(server, serverTime, parent);
    if (!document) continue;
    if (!r_.services_.adminPropagation) {
      remoteTrace("Admin propagation pull of " + parent + " dropped: no administrator propagation");
      continue;
    }
    // Read after the request, so a sub-account that joined or left during it is treated correctly.
    // A parent no longer registered gives an empty set and nothing is applied. With one user on
    // two profiles and another on one, a single download is applied three times.
    const auto subAccounts = r_.services_.registry->addedSubAccountsForParentAccount(parent).value_or(UserDS::ProfileSet{});
    const auto profilesOf = r_.services_.registry->adminConsoleUserProfiles();
    for (const std::string& user : subAccounts) {
      const auto it = profilesOf.find(user);
      if (it == profilesOf.end()) continue;
      for (const std::string& profile : it->second)
        r_.services_.adminPropagation->parseTotalAdminPropagationDataForAdminAcc(*document, parent, user, profile, false);
    }
  }
}

// Everything is decided when the queued operation runs, not when it is queued, so it sees the
// login details and the channels of that moment.
void RemoteAccessAdmin::pullLockDetailsForUser(const std::string& user, const std::string& profile) {
  r_.work_.addOperation(
      [this, user, profile] {
        const std::string lockFile = SettingLocks::lockFilePath(user);
        // An existing lock file means the locks are here already, so the pull is made only while
        // the file is missing.
        if (lockFile.empty() || ProfileFiles().exists(lockFile)) return;
        const auto p = r_.profileNamed(profile);
        const auto details = p ? r_.loginDetails(*p) : std::nullopt;
        if (!details || !isTrue(details->get("isVexlo")) || !AccountRules::validateUser(details)) return;
        // The parent comes from the registry and the server time from its running channel. An
        // account whose channel has not started therefore gets no lock pull from this call.
        const std::optional<std::string> parent = parentOfSubAccount(user);
        const auto channel = parent ? adminChannelOf(*parent) : nullptr;
        if (!channel) return;
        const std::string server = adminServerOf(*details);
        // Only traced: with an empty server fetchAdminDocument returns without a request, so the
        // call below has no effect.
        if (server.empty()) remoteTrace("No admin ip 3rd");
        pullAdminPropagationDataForUser(accountOf(*details), server, channel->serverTime(), profile, *parent, true);
      },
      "pullLockDetails");
}

void RemoteAccessAdmin::stopAndStartAdminChannelforUser(const std::string& user, const std::string& profile,
                                                   const std::optional<std::string>& previousUser) {
  r_.work_.addOperation(
      [this, user, profile, previousUser] {
        // The pause is taken on the work queue, so the caller does not wait for it. A stop during
        // the pause ends the operation before anything has changed.
        if (r_.stop_.waitFor(*r_.services_.clock, RemoteAccess::kRebuildPause)) return;
        // The previous account leaves before the new one is started. If it was its parent's last
        // sub-account, that channel stops here; without a previous account nothing is stopped and
        // the profile just joins or builds.
        if (previousUser) stopAdminChannelForUser(*previousUser, profile);
        startAdminChannelforUser(user, profile);
      },
      "stopAndStartAdminChannel");
}

// Moves a whole parent to its new server in four steps: note the members, forget the parent, stop
// the channel, then start each member again.
void RemoteAccessAdmin::resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount,
                                             const std::string& profile) {
  remoteTrace("resetAdminChannelForAdmin " + parent + " SubAccount = " + subAccount + " Profile " + profile);
  // Taken before the registry entry is removed, since that entry is the only list here of who has
  // to be started again.
  std::map<std::string, UserDS::ProfileSet> members;
  {
    MutexLock lock(r_.adminMu_);
    const auto subAccounts = r_.services_.registry->addedSubAccountsForParentAccount(parent).value_or(UserDS::ProfileSet{});
    for (const auto& user : subAccounts)
      members[user] = r_.services_.registry->profilesForSubAccount(user).value_or(UserDS::ProfileSet{});
    // Needed for the restart: with the entry still in place, startAdminChannelForProfile would
    // take the parent's channel as running and only join it, and no channel to the new server
    // would be built.
    r_.services_.registry->removeAdminUser(parent);
  }
  stopAdminChannelOf(parent);
  const auto p = r_.profileNamed(profile);
  const auto details = p ? r_.loginDetails(*p) : std::nullopt;
  // The new address is read from the profile that reported the change and then applied to all
  // members.
  const std::string server = details ? adminServerOf(*details) : std::string();
  for (const auto& [user, profiles] : members)
    for (const auto& each : profiles) {
      if (r_.stop_.stopped()) return;
      // Written before the start below, because the start reads the server from each member's own
      // login details and would otherwise use the address it still holds there.
      if (r_.services_.updateLoginDetails && !server.empty()) r_.services_.updateLoginDetails(user, each, server);
      else remoteTrace("resetAdminChannelForAdmin: the new server of " + parent + " not written for " + user);
      // The first member to succeed builds the channel; the later ones find the parent registered
      // and join it.
      startAdminChannelforUser(user, each);
    }
}

void RemoteAccessAdmin::stopAdminChannelForUser(const std::string& user, const std::string& profile) {
  std::string parent;
  {
    MutexLock lock(r_.adminMu_);
    parent = parentOfSubAccount(user).value_or("");
    if (parent.empty()) return;
    r_.services_.registry->removeSubaccountName(user, profile, parent);
    // A set returned here means that other members remain, so the channel stays. With users A and
    // B under one parent, removing A's only profile returns here, and removing B's afterwards goes
    // on to the stop.
    if (r_.services_.registry->addedSubAccountsForParentAccount(parent)) return;
  }
  // Called after the block has released adminMu_, because stopAdminChannelOf takes that lock
  // itself.
  stopAdminChannelOf(parent);
}

// The account leaves with all its profiles at once; the rest follows the overload above, and the
// channel stops only if no other sub-account of the parent is left.
void RemoteAccessAdmin::stopAdminChannelForUser(const std::string& user) {
  std::string parent;
  {
    MutexLock lock(r_.adminMu_);
    parent = parentOfSubAccount(user).value_or("");
    if (parent.empty()) return;
    r_.services_.registry->removeSubaccountName(user, parent);
    if (r_.services_.registry->addedSubAccountsForParentAccount(parent)) return;
  }
  remoteTrace("Machine adopted :stopping and removing Admin channel for User:" + user + " ");
  stopAdminChannelOf(parent);
}

// Takes no lock of its own, so stopAdminChannelForUser can call it while holding adminMu_. The
// name must match exactly, case included.
std::optional<std::string> RemoteAccessAdmin::parentOfSubAccount(const std::string& user) const {
  for (const auto& [name, subAccounts] : r_.services_.registry->adminUsers())
    if (subAccounts.count(user)) return name;
  return std::nullopt;
}

// Takes the channel off the list under the lock and stops it outside. It leaves the registry
// alone: callers remove the parent's entry there themselves.
bool RemoteAccessAdmin::stopAdminChannelOf(const std::string& parent) {
  std::shared_ptr<AdminConsoleChannel> channel;
  {
    MutexLock lock(r_.adminMu_);
    for (auto it = r_.adminChannels_.begin(); it != r_.adminChannels_.end(); ++it)
      if (it->channel->parentAccountName() == parent) {
        // The local shared pointer keeps the channel alive after its list entry is erased; the
        // loop ends at once because erase invalidates the iterator.
        channel = it->channel;
        r_.adminChannels_.erase(it);
        break;
      }
  }
  if (!channel) return false;
  channel->setStopOperation(true);
  channel->cancel();
  return true;
}

std::shared_ptr<AdminConsoleChannel> RemoteAccessAdmin::adminChannelOf(const std::string& parent) const {
  MutexLock lock(r_.adminMu_);
  for (const auto& a : r_.adminChannels_)
    if (a.channel->parentAccountName() == parent) return a.channel;
  return nullptr;
}

std::vector<std::shared_ptr<AdminConsoleChannel>> RemoteAccessAdmin::adminChannels() const {
  MutexLock lock(r_.adminMu_);
  std::vector<std::shared_ptr<AdminConsoleChannel>> out;
  for (const auto& a : r_.adminChannels_) out.push_back(a.channel);
  return out;
}

// Compares the server texts exactly, against the address the channel was started with. False
// covers both "same server" and "no channel", so a caller that must tell them apart asks
// adminChannelOf first.
bool RemoteAccessAdmin::hasAdminOperationForParentWithOtherServer(const std::string& parent, const std::string& server) {
  MutexLock lock(r_.adminMu_);
  for (const auto& a : r_.adminChannels_)
    if (a.channel->parentAccountName() == parent) return a.server != server;
  return false;
}

// Called back by a parent's channel when it needs a new token. The parent's own password is not
// held here, so the request uses the first registered sub-account and its first profile, in the
// sets' order.
std::optional<std::string> RemoteAccessAdmin::freshAdminServerTime(const std::string& parent) {
  if (r_.stop_.stopped() || !r_.services_.profiles) return std::nullopt;
  const auto subAccounts = r_.services_.registry->addedSubAccountsForParentAccount(parent);
  if (!subAccounts || subAccounts->empty()) return std::nullopt;
  const std::string user = *subAccounts->begin();
  const auto profiles = r_.services_.registry->profilesForSubAccount(user);
  if (!profiles || profiles->empty()) return std::nullopt;
  const std::string profile = *profiles->begin();
  const auto p = r_.profileNamed(profile);
  const auto bound = r_.services_.profiles->boundAccount(profile);
  const auto details = p ? r_.loginDetails(*p) : std::nullopt;
  // Three names have to agree before the password is used: the registry's user, the daemon's
  // binding and the login details. Otherwise no token is requested.
  if (!details || !bound || lower(*bound) != lower(user) || lower(accountOf(*details)) != lower(user)) return std::nullopt;
  const std::string password = MervoExtension::decryptedString(details->stringFor("Password"));
  remoteTrace(std::string("Reset server time for admin channel : ") +
              (parent == accountOf(*details) ? "RemoteLogin" : "getNSToken") + " User: " + user + " ");
  const auto reply =
      r_.serverTime_.fetchAdminToken(user, password, parent, profile, "Resetting admin server time:", &r_.stop_);
  return reply ? serverTimeToken(*reply) : std::nullopt;
}

}  // namespace tarsel::remote
