#pragma once
// MonitorMessageService: the one way the daemon sends a message to the
// monitors and the main desktop applications (clients) on its local socket.
// Each method is one delivery. The daemon core's services and the core
// operation pipeline both hold it; MonitorMessages carries it out over the
// registry of connections, and tests record what would be sent.
//
// Threads: any thread. Sending never blocks on a peer (the socket queues).

#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class MonitorMessageService {
 public:
  virtual ~MonitorMessageService() = default;
  // With a profile: that profile's monitor. Without one: every monitor,
  // except that a message naming an account ("userName", "UserName",
  // "tarselUserName" or "Username", at the top or in "data") goes only to the
  // monitors of the profiles signed in to that account.
  virtual void toMonitors(const Value& message, long tag, const std::optional<std::string>& profile) = 0;
  // To the client of every profile signed in to `account`.
  virtual void toClientsOfAccount(const Value& message, long tag, const std::string& account) = 0;
  // To the client of `profile`, and only while that profile is signed in to
  // `account` (otherwise nothing is sent).
  virtual void toClientOfProfile(const Value& message, long tag, const std::string& profile,
                                 const std::string& account) = 0;
  // Whether `profile`'s monitor is connected now (a message to it would be
  // delivered). An implementation that cannot tell answers false, so that
  // nothing is acknowledged on the monitor's behalf.
  virtual bool isMonitorConnected(const std::string& profile) const {
    (void)profile;
    return false;
  }
};

}  // namespace tarsel
