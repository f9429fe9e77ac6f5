#pragma once
// NetworkEvents: changes of the machine's network (links, addresses, routes)
// and whether the internet can be reached through it.
// The real implementation (platform/) listens to rtnetlink multicast groups
// (links, addresses and routes of IPv4 and IPv6) and counts the network as
// reachable while a default route exists.
//
// Threads: start() and stop() from any thread, not from inside the handler.
// The handler runs on the watcher's own thread, one call at a time;
// isReachable() from any thread.

#include <functional>

#include "foundation/runtime/Status.h"

namespace tarsel {

class NetworkEvents {
 public:
  using Handler = std::function<void()>;
  virtual ~NetworkEvents() = default;
  // `changed` is called after each batch of changes (a burst of netlink
  // messages gives one call).
  [[nodiscard]] virtual Status start(Handler changed) = 0;
  virtual void stop() = 0;
  virtual bool isReachable() const = 0;
};

}  // namespace tarsel
