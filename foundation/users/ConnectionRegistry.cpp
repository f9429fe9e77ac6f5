/*
 * Tracks which connections belong to which profile and account, and sends frames to them. add
 * fills the slots and the list of connected sockets, remove clears only the list, and the lookups
 * copy shared pointers out under the lock. The send methods first collect their targets through
 * those lookups, then call sendFrame with the lock released, so a slow connection cannot block the
 * registry. Because slots outlive closed connections, a lookup may return one that has closed;
 * monitorConnected checks against the list.
 */
#include "foundation/users/ConnectionRegistry.h"

#include <algorithm>

#include "foundation/users/MessageFrame.h"

namespace tarsel {

namespace {

template <typename Map>
typename Map::mapped_type valueOr(const Map& map, const std::string& key) {
  // find leaves the map unchanged, where operator[] would insert an empty entry for an unknown key
  // and could not be used on a const map.
  auto it = map.find(key);
  return it == map.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

void ConnectionRegistry::add(const std::string& user, const std::string& profile, const ConnectionPtr& socket,
                             bool isClient) {
  if (!socket) return;
  MutexLock lock(mu_);
  connectedSockets_.push_back(socket);
  // Recorded for monitors as well as clients, so each monitor slot has an account to be matched
  // against in monitorsOfAccount.
  profileUser_[profile] = user;
  if (isClient) {
    profileClientSock_[profile] = socket;
    // Only clients count here: a profile with just a monitor does not appear in profilesOfAccount.
    userLoggedInProfiles_[user].insert(profile);
  } else {
    profileMonitorSock_[profile] = socket;
  }
}

void ConnectionRegistry::remove(const ConnectionPtr& socket) {
  MutexLock lock(mu_);
  // Erases every equal entry, so a socket that was added twice is gone after one call.
  std::erase(connectedSockets_, socket);
}

void ConnectionRegistry::removeClientOfProfile(const std::string& profile) {
  // Declared before the lock so that it is destroyed after the unlock. If this was the last
  // reference, the connection's destructor then runs without mu_ held.
  ConnectionPtr old;
  MutexLock lock(mu_);
  auto it = profileClientSock_.find(profile);
  if (it == profileClientSock_.end()) return;
  old = std::move(it->second);
  // The list is searched for the moved-out pointer, since the slot is empty by now. The profile's
  // account entry stays, so accountOfProfile still answers.
  std::erase(connectedSockets_, old);
  profileClientSock_.erase(it);
}

std::optional<std::string> ConnectionRegistry::accountOfProfile(const std::string& profile) const {
  MutexLock lock(mu_);
  auto it = profileUser_.find(profile);
  if (it == profileUser_.end()) return std::nullopt;
  return it->second;
}

std::optional<ConnectionRegistry::ProfileSet> ConnectionRegistry::profilesOfAccount(const std::string& user) const {
  MutexLock lock(mu_);
  auto it = userLoggedInProfiles_.find(user);
  if (it == userLoggedInProfiles_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> ConnectionRegistry::profileAccounts() const {
  MutexLock lock(mu_);
  return profileUser_;
}

ConnectionRegistry::ConnectionPtr ConnectionRegistry::clientOfProfile(const std::string& profile) const {
  MutexLock lock(mu_);
  return valueOr(profileClientSock_, profile);
}

ConnectionRegistry::ConnectionPtr ConnectionRegistry::monitorOfProfile(const std::string& profile) const {
  MutexLock lock(mu_);
  return valueOr(profileMonitorSock_, profile);
}

bool ConnectionRegistry::monitorConnected(const std::string& profile) const {
  MutexLock lock(mu_);
  const auto it = profileMonitorSock_.find(profile);
  if (it == profileMonitorSock_.end() || !it->second) return false;
  // A closed connection leaves the list of connected sockets but keeps its
  // slot until a newer one replaces it.
  return std::find(connectedSockets_.begin(), connectedSockets_.end(), it->second) != connectedSockets_.end();
}

std::vector<ConnectionRegistry::ConnectionPtr> ConnectionRegistry::allMonitors() const {
  MutexLock lock(mu_);
  std::vector<ConnectionPtr> out;
  for (const auto& [profile, sock] : profileMonitorSock_) out.push_back(sock);
  return out;
}

std::vector<ConnectionRegistry::ConnectionPtr> ConnectionRegistry::monitorsOfAccount(const std::string& user) const {
  MutexLock lock(mu_);
  std::vector<ConnectionPtr> out;
  // Reads profileUser_ directly because accountOfProfile would lock mu_ again.
  for (const auto& [profile, sock] : profileMonitorSock_)
    if (valueOr(profileUser_, profile) == user) out.push_back(sock);
  return out;
}

std::vector<ConnectionRegistry::ConnectionPtr> ConnectionRegistry::clientsOfAccount(const std::string& user) const {
  MutexLock lock(mu_);
  std::vector<ConnectionPtr> out;
  // Walks the accounts rather than the slots, so a profile that has only a monitor is skipped at
  // the lookup below.
  for (const auto& [profile, account] : profileUser_) {
    if (account != user) continue;
    auto it = profileClientSock_.find(profile);
    if (it != profileClientSock_.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<ConnectionRegistry::ConnectionPtr> ConnectionRegistry::allClients() const {
  MutexLock lock(mu_);
  std::vector<ConnectionPtr> out;
  for (const auto& [profile, sock] : profileClientSock_) out.push_back(sock);
  return out;
}

std::vector<ConnectionRegistry::ConnectionPtr> ConnectionRegistry::connected() const {
  MutexLock lock(mu_);
  // May hold an older connection of a profile beside its replacement, until the older one is
  // removed.
  return connectedSockets_;
}

void ConnectionRegistry::sendFrame(const std::vector<ConnectionPtr>& sockets, const Value& message, long tag) {
  // Saves encoding a frame that nobody would receive.
  if (sockets.empty()) return;
  // The length and the body go out as one write: two threads sending to one
  // connection can then never interleave their halves.
  const std::string frame = encodeMessageFrame(message);
  for (const auto& sock : sockets)
    if (sock) sock->writeData(frame, tag);
}

std::optional<std::string> ConnectionRegistry::accountNamedBy(const Value& message) {
  static constexpr const char* kKeys[] = {"userName", "UserName", "tarselUserName", "Username"};
  // The top level is searched in full before "data", and empty or non-string values are passed
  // over. With an empty "userName" at the top and "UserName" set to "ann" in "data", the result is
  // "ann".
  for (const Value* part : {&message, message.get("data")}) {
    if (!part || !part->isDictionary()) continue;
    for (const char* key : kKeys)
      if (const Value* v = part->get(key); v && v->isString() && !v->string().empty()) return v->string();
  }
  return std::nullopt;
}

void ConnectionRegistry::sendToMonitors(const Value& message, long tag,
                                        const std::optional<std::string>& profile) const {
  std::vector<ConnectionPtr> targets;
  // If the named account has no monitors, the target list stays empty and nothing is sent; it does
  // not fall back to all monitors. When a profile is given, the account in the message is not
  // looked at.
  if (!profile) {
    // A frame about one account (its progress, its status) reaches only the
    // monitors of the profiles signed in to that account.
    if (auto account = accountNamedBy(message))
      targets = monitorsOfAccount(*account);
    else
      targets = allMonitors();
  } else if (auto sock = monitorOfProfile(*profile)) {
    targets.push_back(std::move(sock));
  }
  sendFrame(targets, message, tag);
}

void ConnectionRegistry::sendToClients(const Value& message, long tag,
                                       const std::optional<std::string>& consoleProfile,
                                       const std::string& user) const {
  std::vector<ConnectionPtr> targets;
  // An unknown profile yields nullopt, which equals no user name, so it gets nothing. Likewise a
  // frame for "ann" is dropped when the console profile is signed in to "bob".
  if (!consoleProfile) {
    targets = clientsOfAccount(user);
  } else if (accountOfProfile(*consoleProfile) == user) {
    if (auto sock = clientOfProfile(*consoleProfile)) targets.push_back(std::move(sock));
  }
  sendFrame(targets, message, tag);
}

}  // namespace tarsel
