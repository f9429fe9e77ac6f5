// RemoteAccess: the accounts' propagation channels and the hand-over of a
// dashboard's operation requests to the pipeline.
#include <algorithm>

#include "daemon/remote/RemoteAccess.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/protocol/ServerType.h"

namespace tarsel::remote {

namespace {

bool holds(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Runs when a browser's request reaches a client (see the propagation callback in
// createConnectedChannel). The registry's list decides whether the account already has a channel,
// and test and insertion share one lock, so two browsers asking together get one channel.
void RemoteAccess::startPropagationChannel(const std::string& user, const std::string& profile,
                                           const std::string& server, const std::string& port,
                                           const std::string& machineId, const std::string& browserId,
                                           const std::string& serverTime) {
  if (stop_.stopped()) return;
  MutexLock lock(propagationMu_);
  // One channel per account, however many browsers and profiles ask.
  if (holds(services_.registry->userPropagation(), user)) return;
  PropagationChannel::Services s;
  s.loop = &loop_.runLoop();
  s.runningProfiles = [this](const std::string& account) { return runningProfilesOf(account); };
  s.receiver = services_.propagation;
  auto channel = std::make_shared<PropagationChannel>(*services_.clock, LongPollClient(server, port, {services_.proxy}),
                                                      ChannelIdentity{user, profile, machineId, browserId},
                                                      std::move(s));
  // The token is set before the channel is queued, so it has a server time when it runs.
  channel->propagationServerTime(serverTime);
  propagationChannels_.push_back(channel);
  propagationQueue_.addOperation(channel);
  services_.registry->addUserForPropagation(user);
}

// Returns a copy, so callers can walk the channels without holding the lock.
std::vector<std::shared_ptr<PropagationChannel>> RemoteAccess::propagationChannels() const {
  MutexLock lock(propagationMu_);
  return propagationChannels_;
}

bool RemoteAccess::stopPropagationChannelOf(const std::string& user) {
  std::shared_ptr<PropagationChannel> channel;
  {
    MutexLock lock(propagationMu_);
    auto it = std::find_if(propagationChannels_.begin(), propagationChannels_.end(),
                           [&](const auto& c) { return c->userName() == user; });
    if (it != propagationChannels_.end()) {
      channel = *it;
      propagationChannels_.erase(it);
    }
    // Removed even when no channel was found: a leftover entry would make startPropagationChannel
    // return early for this account from then on.
    services_.registry->removeUserForPropagation(user);
  }
  if (!channel) return false;
  // Outside the lock; the local shared pointer keeps the erased channel alive through both calls.
  channel->setStopOperation(true);
  channel->cancel();
  return true;
}

void RemoteAccess::stopPropagationChannelforUser(const std::string& user, const std::string&) {
  // The account's channel serves every profile of the account: it stays while
  // more than one of the account's clients remains.
  int clientsOfUser = 0;
  // The registry holds channels of other kinds as well, so the cast picks out the account's remote
  // management clients.
  for (const auto& [profile, channel] : services_.registry->allConnectedChannels())
    if (auto c = std::dynamic_pointer_cast<RemoteManagementChannel>(channel); c && c->userName() == user)
      ++clientsOfUser;
  // The leaving client may still be registered and is then counted: two clients keep the channel,
  // one or none stops it.
  if (clientsOfUser > 1) return;
  stopPropagationChannelOf(user);
}

// Profiles whose client is already marked to stop are left out, even while the registry still
// lists them.
std::vector<std::string> RemoteAccess::runningProfilesOf(const std::string& user) const {
  std::vector<std::string> out;
  for (const auto& [profile, channel] : services_.registry->profileConnChannels()) {
    auto client = std::dynamic_pointer_cast<ConnectedChannels>(channel);
    if (client && !client->stopOperation() && client->userName() == user) out.push_back(profile);
  }
  return out;
}

// Takes the request by value because its server type is overwritten here, whatever the sender put
// in. The check and the hand-over see the corrected copy.
void RemoteAccess::dispatchOperationRequest(OperationStartRequest request) {
  // The account's server type is the daemon's to say.
  request.serverType =
      serverTypeForAccount(services_.registry->typeOfUser(request.userName), ServerTypeRequester::RemoteManagement);
  // Only start requests are checked for completeness; other actions go straight on to the
  // pipeline.
  if (request.actionType() == EStartAction)
    if (Status complete = request.checkStart(); !complete.isOk()) {
      remoteTrace("Dashboard operation request refused: " + complete.context());
      return;
    }
  if (!services_.operationRequests) {
    remoteTrace("Dashboard operation request of " + request.userName + " dropped: no operation pipeline");
    return;
  }
  services_.operationRequests(request);
}

}  // namespace tarsel::remote
