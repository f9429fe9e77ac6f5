#pragma once
// RealNetworkEvents: rtnetlink multicast groups (links, IPv4 and IPv6
// addresses and routes) for the changes; the network counts as reachable
// while /proc/net/route or /proc/net/ipv6_route holds a default route that is
// up and not on the loopback interface. The route files are the machine's own
// (never moved under a sandbox root); tests use the route-file parsers.

#include <mutex>
#include <string>
#include <string_view>

#include "foundation/platform_api/NetworkEvents.h"
#include "platform/events/FdWatchThread.h"

namespace tarsel {

class RealNetworkEvents final : public NetworkEvents {
 public:
  RealNetworkEvents(std::string ipv4Routes = "/proc/net/route", std::string ipv6Routes = "/proc/net/ipv6_route")
      : ipv4Routes_(std::move(ipv4Routes)), ipv6Routes_(std::move(ipv6Routes)) {}
  ~RealNetworkEvents() override { stop(); }
  Status start(Handler changed) override;
  void stop() override;
  bool isReachable() const override;

 private:
  std::mutex mu_;
  FdWatchThread watch_;
  int fd_ = -1;
  std::string ipv4Routes_;
  std::string ipv6Routes_;
};

// Whether the text of /proc/net/route (IPv4) holds a default route that is up
// and not on "lo".
bool hasDefaultIpv4Route(std::string_view routeTable);
// The same for /proc/net/ipv6_route.
bool hasDefaultIpv6Route(std::string_view routeTable);

}  // namespace tarsel
