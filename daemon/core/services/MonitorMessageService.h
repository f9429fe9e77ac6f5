#pragma once
// MonitorMessageService: sends a message to the monitors and clients on the
// daemon's local socket. The daemon controller's send operations carry it out
// in the program; tests record what would be sent.
//
// Threads: any thread. Sending never blocks on a peer (the socket queues).

#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class MonitorMessageService {
 public:
  virtual ~MonitorMessageService() = default;
  // To every monitor (no profile) or the monitor of one profile.
  virtual void toMonitors(const Value& message, long tag, const std::optional<std::string>& profile) = 0;
  // To the clients of every profile signed in to `account`.
  virtual void toClientsOfAccount(const Value& message, long tag, const std::string& account) = 0;
  // To the client of `profile` while it is signed in to `account`; no
  // profile: as toClientsOfAccount.
  virtual void toClientOfProfile(const Value& message, long tag, const std::optional<std::string>& profile,
                                 const std::string& account) = 0;
};

}  // namespace tarsel
