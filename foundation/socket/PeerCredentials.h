#pragma once
// PeerCredentials: which user runs the process at the other end of a TCP
// connection on the loopback interface. TCP carries no credentials, but both
// ends live on this machine, so the kernel knows the owner of the peer's
// socket: it is asked through sock_diag (NETLINK_SOCK_DIAG, an exact lookup of
// the peer socket by its address and port pair), and when that fails the
// table /proc/net/tcp is searched for the same pair.
//
// Stateless; any thread.

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace tarsel {

class PeerCredentials {
 public:
  // The uid owning the peer socket of the connected IPv4 TCP socket `fd`;
  // nullopt when neither source answers.
  static std::optional<uid_t> peerUid(int fd);

  // The two sources, for a connection whose peer socket is bound to `peer`
  // and connected to `local` (both in network byte order).
  static std::optional<uid_t> peerUidBySockDiag(const sockaddr_in& peer, const sockaddr_in& local);
  static std::optional<uid_t> peerUidByProcNetTcp(const sockaddr_in& peer, const sockaddr_in& local);
  // The uid column of the /proc/net/tcp line whose local address is `peer`
  // and whose remote address is `local`.
  static std::optional<uid_t> uidFromProcNetTcp(std::string_view table, const sockaddr_in& peer,
                                                const sockaddr_in& local);
};

}  // namespace tarsel
