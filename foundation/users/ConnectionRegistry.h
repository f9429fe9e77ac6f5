#pragma once
// ConnectionRegistry: the connections of the monitors and of the main desktop
// applications (clients) the daemon tracks, by profile (a machine account),
// and the account each profile signed in to; it sends framed messages to
// them. UserDS holds one and forwards its connection operations here.
//
// A profile has at most one monitor and one client connection; a newer one
// replaces the older in the profile's slot, while both stay in the list of
// connected sockets until removed. The profiles of an account count clients
// only.
//
// Ownership: holds shared references to the connections; lookups return them
// (nullptr / nothing when absent).
// Thread safety: any thread. One lock guards every container; no connection
// is written to while it is held.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/users/MonitorConnection.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ConnectionRegistry {
 public:
  using ConnectionPtr = std::shared_ptr<MonitorConnection>;
  using ProfileSet = std::set<std::string>;

  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Registers `socket` as the profile's client (isClient) or monitor, signed
  // in to `user`. A null socket is ignored.
  void add(const std::string& user, const std::string& profile, const ConnectionPtr& socket, bool isClient);
  // Forgets a closed connection in the list of connected sockets (the
  // profiles' slots stay until they are replaced).
  void remove(const ConnectionPtr& socket);
  // Forgets the profile's client connection (slot and list).
  void removeClientOfProfile(const std::string& profile);

  std::optional<std::string> accountOfProfile(const std::string& profile) const;
  std::optional<ProfileSet> profilesOfAccount(const std::string& user) const;
  std::map<std::string, std::string> profileAccounts() const;
  ConnectionPtr clientOfProfile(const std::string& profile) const;
  ConnectionPtr monitorOfProfile(const std::string& profile) const;
  // The profile's monitor is registered and its connection still open.
  bool monitorConnected(const std::string& profile) const;
  std::vector<ConnectionPtr> allMonitors() const;
  // The monitors of the profiles signed in to `user`.
  std::vector<ConnectionPtr> monitorsOfAccount(const std::string& user) const;
  std::vector<ConnectionPtr> clientsOfAccount(const std::string& user) const;
  std::vector<ConnectionPtr> allClients() const;
  std::vector<ConnectionPtr> connected() const;

  // One frame to monitors: with a profile, to the profile's monitor; without
  // one, to every monitor, except that a frame naming an account goes only to
  // the monitors of the profiles signed in to that account.
  void sendToMonitors(const Value& message, long tag, const std::optional<std::string>& profile) const;
  // One frame to clients: with no console profile given, to every client of
  // `user`; with one, only to that profile's client, and only when the
  // profile is signed in to `user`.
  void sendToClients(const Value& message, long tag, const std::optional<std::string>& consoleProfile,
                     const std::string& user) const;
  // The account a frame is about: "userName", "UserName", "tarselUserName" or
  // "Username", at the top or in "data".
  static std::optional<std::string> accountNamedBy(const Value& message);
  // Writes the message as one frame to each connection, outside any lock.
  static void sendFrame(const std::vector<ConnectionPtr>& sockets, const Value& message, long tag);

 private:
  mutable Mutex mu_;
  std::vector<ConnectionPtr> connectedSockets_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> profileUser_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ConnectionPtr> profileClientSock_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ConnectionPtr> profileMonitorSock_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ProfileSet> userLoggedInProfiles_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
