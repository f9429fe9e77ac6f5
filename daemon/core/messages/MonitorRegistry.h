#pragma once
// MonitorRegistry: what the daemon controller keeps about the monitors and
// clients on its local socket: the connections it accepted (until they
// disconnect), the unfinished work each monitor reported when it registered,
// and the one message held for a profile's monitor until that monitor
// registers. Which account and profile a connection belongs to is the user
// registry's (UserDS) business, not this one's.
//
// Threads: every method may be called from any thread; one lock guards the
// three tables, and no call is made under it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/socket/LocalSocketConnection.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class MonitorRegistry {
 public:
  // A connection the server accepted.
  void accepted(std::shared_ptr<LocalSocketConnection> connection);
  // A connection that went away; false when it was not (or no longer) held.
  bool disconnected(const std::shared_ptr<LocalSocketConnection>& connection);
  // The accepted connections, oldest first.
  std::vector<std::shared_ptr<LocalSocketConnection>> connectedSockets() const;

  // The unfinished work a monitor of `account` at `profile` reported as it
  // registered; a later report of the pair replaces the earlier one.
  void recordInProgress(const std::string& account, const std::string& profile, Value inProgress);
  // Keyed "<account>: <profile>".
  std::map<std::string, Value> incompleteInprogress() const;

  // Holds `message` for the monitor of `profile` (a later one replaces it).
  void holdForMonitor(const std::string& profile, Value message);
  // The message held for `profile`'s monitor, handed out once.
  std::optional<Value> takeHeldMessage(const std::string& profile);

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<LocalSocketConnection>> connectedSockets_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, Value> incompleteInprogress_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, Value> heldMessages_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
