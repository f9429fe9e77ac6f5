/*
 * Reports network changes and decides whether a default route exists. Netlink messages serve only
 * as a wake-up: the callback discards their content and calls the handler, and isReachable() reads
 * the route tables afresh when asked. It takes no lock, as it uses only the two paths, which stay
 * as the constructor set them.
 */
#include "platform/events/RealNetworkEvents.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "foundation/files/AtomicFile.h"

namespace tarsel {

namespace {

constexpr unsigned long kRouteUp = 0x1;  // RTF_UP

}  // namespace

bool hasDefaultIpv4Route(std::string_view routeTable) {
  std::istringstream in{std::string(routeTable)};
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    if (iface == "lo" || destination != "00000000") continue;
    unsigned long f = 0;
    try {
      f = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    // The mask must be 0 as well: column 8.
    std::string refcnt, use, metric, mask;
    if (!(fields >> refcnt >> use >> metric >> mask) || mask != "00000000") continue;
    if (f & kRouteUp) return true;
  }
  return false;
}

bool hasDefaultIpv6Route(std::string_view routeTable) {
  std::istringstream in{std::string(routeTable)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dest, destLen, src, srcLen, next, metric, refcnt, use, flags, iface;
    if (!(fields >> dest >> destLen >> src >> srcLen >> next >> metric >> refcnt >> use >> flags >> iface)) continue;
    if (iface == "lo" || destLen != "00" || dest != std::string(32, '0')) continue;
    unsigned long f = 0;
    try {
      // The flags are hexadecimal text, so "0003" gives 3, with the up bit set. Text that is not a
      // number throws, and the line is skipped.
      f = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    constexpr unsigned long kReject = 0x0200;  // RTF_REJECT: the unreachable default
    // Both bits matter: flags 0201 have the up bit but also the reject bit, so that route does not
    // count.
    if ((f & kRouteUp) && !(f & kReject)) return true;
  }
  return false;
}

Status RealNetworkEvents::start(Handler changed) {
  std::lock_guard lock(mu_);
  if (watch_.running()) return Status::error("network watcher already running");
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) return Status::fromErrno("netlink socket");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    Status st = Status::fromErrno("netlink bind");
    ::close(fd_);
    fd_ = -1;
    return st;
  }
  const int fd = fd_;
  return watch_.start(fd, [fd, changed] {
    // One call per burst: drain what is queued, then report.
    char buffer[16384];
    // The loop also ends on a receive error such as an overrun queue, and the change is still
    // reported.
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    changed();
  });
}

void RealNetworkEvents::stop() {
  std::lock_guard lock(mu_);
  // The watch ends before the close, because its callback holds a copy of the descriptor number,
  // which the system could give to another file.
  watch_.stop();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool RealNetworkEvents::isReachable() const {
  if (auto v4 = readWholeFile(ipv4Routes_, 1u << 20); v4 && hasDefaultIpv4Route(*v4)) return true;
  if (auto v6 = readWholeFile(ipv6Routes_, 1u << 20); v6 && hasDefaultIpv6Route(*v6)) return true;
  return false;
}

}  // namespace tarsel
