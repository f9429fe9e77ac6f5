#pragma once
// MessageDispatcher: the way in for every message the daemon receives on its
// local socket (or makes itself). It refuses a message without a text
// "type", lets only root send the two script commands, looks the type up in
// the message table (an unknown or unhandled type is dropped quietly), gives
// a sign-in message to the handler to record, runs the message guard (shape,
// names, the sender's rights) and hands what passes to the handler.
//
// The peer of a message made inside the daemon (no connection) is root.
//
// Threads: dispatch runs on the caller's thread (the controller's main
// queue); the dispatcher keeps no state of its own beyond what it was given at
// construction, so it needs no lock. The handler and the accounts must
// outlive it.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/platform_api/Accounts.h"
#include "foundation/users/MonitorConnection.h"
#include "foundation/values/Value.h"
#include "daemon/core/messages/MessageGuard.h"

namespace tarsel {

// What the dispatcher hands checked messages to (the daemon controller).
class DaemonMessageHandler {
 public:
  virtual ~DaemonMessageHandler() = default;
  // A script command ("cancel backup", "show progress") sent by root.
  virtual void handleScriptCommand(const std::string& type) = 0;
  // Called for each table message before the guard runs, so the handler may
  // bind the account a sign-in message announces (it checks the claim
  // itself). True when the handler keeps the message while the account
  // service confirms the claim: it then calls `again`, on the dispatching
  // queue, to dispatch the message anew once the claim is answered.
  virtual bool recordSignIn(std::int32_t number, const Value& data, std::optional<uid_t> peer,
                            std::function<void()> again) = 0;
  // A table message that passed the guard.
  virtual void handleMessage(std::int32_t number, const std::string& type, const Value& data,
                             const std::shared_ptr<MonitorConnection>& connection) = 0;
  // The cloud account the daemon has recorded for a profile (nullopt when none).
  virtual std::optional<std::string> accountOfProfile(const std::string& profile) const = 0;
  // One trace line of the daemon's log.
  virtual void traceDispatch(const std::string& line) const = 0;
};

class MessageDispatcher {
 public:
  MessageDispatcher(std::shared_ptr<const Accounts> accounts, DaemonMessageHandler& handler);

  // `connection`: the one the message came on; null for a message made
  // inside the daemon.
  void dispatch(const Value& type, const Value& data, const std::shared_ptr<MonitorConnection>& connection);

 private:
  std::shared_ptr<const Accounts> accounts_;
  DaemonMessageHandler& handler_;
  MessageGuard::Services guard_;  // the senders: the machine's accounts and the handler's records
};

}  // namespace tarsel
