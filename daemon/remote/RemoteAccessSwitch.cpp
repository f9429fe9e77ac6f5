// Switching remote management on or off for a profile from its monitor
// ("RemoteManage" "EnableDisable"): the profile's keep-alive marker decides.
#include <utility>

#include "daemon/remote/AccountStatus.h"
#include "daemon/remote/RemoteAccess.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel::remote {


std::string RemoteAccess::accountStatusEntry(bool disable, bool block, bool hidden) {
  std::string entry = std::string("<item disable=\"") + (disable ? "1" : "0") + "\" block=\"" + (block ? "1" : "0") + "\"";
  if (hidden) entry += " hiddenFlag=\"1\"";
  return entry + "/>";
}

void RemoteAccess::switchRemoteManage(const std::shared_ptr<ConnectedChannels>& client, const Value& details) {
  // The client is the one registered for the request's profile; the switch
  // acts on that profile alone.
  const std::string profile = client->profileName();
  const auto p = profileNamed(profile);
  if (!p) {
    remoteTrace("EnableDisable: profile " + profile + " not known, nothing switched");
    return;
  }
  // The marker lies in the user's home: looked at with the user's rights,
  // never through a link.
  std::string keepAlive = MVLocalizedString("KeepAlive");
  if (keepAlive.rfind("~/", 0) == 0) keepAlive = p->home + keepAlive.substr(1);
  const bool on = ProfileFiles(p->uid, p->gid, p->name).exists(keepAlive);
  // Both directions block on requests (and switching off on a 10 s pause):
  // the layer's work queue, so the caller's queue and other profiles never wait.
  if (!on) {
    work_.addOperation([this, client] { switchOff(client); }, "remoteSwitchOff");
    return;
  }
  work_.addOperation([this, client, details] { switchOn(client, details); }, "remoteSwitchOn");
}

void RemoteAccess::switchOff(const std::shared_ptr<ConnectedChannels>& client) {
  const std::string user = client->userName();
  const std::string profile = client->profileName();
  remoteTrace("EnableDisable: remote management switched off for " + user + " profile " + profile);
  if (client->shouldFollowPollingFlow()) {
    const bool hidden = accountStatusValue(client->longPoll(), client->encodedServerTime(), user, client->macID(),
                                           profile, "hidden");
    if (auto copies = client->serverCopies()) copies->enqueue({"AccountStatus", accountStatusEntry(true, true, hidden)});
    else remoteTrace("EnableDisable: no server copy for the account status of " + user);
    client->updatePersistentStorage(false);
  }
  // The server gets its last status before the client stops.
  if (stop_.waitFor(*services_.clock, kSwitchOffPause)) return;
  client->enableRemoteManage(false);
  stopPropagationChannelforUser(user, profile);
}

void RemoteAccess::switchOn(const std::shared_ptr<ConnectedChannels>& client, const Value& details) {
  const std::string user = client->userName();
  const std::string profile = client->profileName();
  const std::string requested = details.contains("UserName") ? details.stringFor("UserName") : user;
  remoteTrace("EnableDisable: remote management switched on for " + requested + " profile " + profile);
  const Value* blockValue = details.get("block");
  const bool blocked = blockValue && blockValue->asBool();
  if (!blocked) services_.registry->blockForProfile(profile, false, user);
  if (requested != user) {
    // Another account: a new client for the profile, built only for the
    // account the daemon's own record binds to it.
    if (!blockValue || !details.contains("OnLogin")) enableRemoteForUser(requested, profile);
  } else if (!blockValue) {
    client->enableRemoteManage(true);
  }
  // The status entry goes with the copy of the client now registered for the
  // profile (a rebuilt client replaces this one).
  auto current = clientOf(profile);
  if (!current) return;
  if (!current->shouldFollowPollingFlow()) {
    // The computer's row in the server's tables says it is on again, with
    // the profile's block state.
    Value record = current->registrationRecord(true);
    record.set("blc", Value(blocked ? "1" : "0"));
    current->registerMacUsingWebSocketConnectionWithDictionary(std::move(record));
    return;
  }
  if (auto copies = current->serverCopies()) copies->enqueue({"AccountStatus", accountStatusEntry(false, blocked, false)});
  current->updatePersistentStorage(false);
}

}  // namespace tarsel::remote
