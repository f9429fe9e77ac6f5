/*
 * Finds the owner of the other end of a local TCP connection. peerUid obtains both addresses from
 * the socket, asks the kernel over netlink, and falls back to the text table in /proc when that
 * yields nothing. Both lookups search for the peer's own socket, so the peer's address stands in
 * the local place and ours in the remote place. An answer counts only when both addresses and both
 * ports match.
 */
#include "foundation/socket/PeerCredentials.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/files/AtomicFile.h"

namespace tarsel {

namespace {

// Owns the descriptor, so every early return of the netlink lookup closes it.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Succeeds only when the whole text is hexadecimal: an empty text or a trailing character fails.
bool parseHex(std::string_view text, std::uint32_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel prints the raw 32-bit value, and
// the port in host order.
bool parseEndpoint(std::string_view text, std::uint32_t& rawAddress, std::uint16_t& port) {
  const auto colon = text.find(':');
  // Eight digits are exactly one 32-bit IPv4 address.
  if (colon == std::string_view::npos || colon != 8) return false;
  std::uint32_t p = 0;
  // The port is parsed into 32 bits so that a value above 0xffff is seen and refused before it is
  // narrowed.
  if (!parseHex(text.substr(0, colon), rawAddress) || !parseHex(text.substr(colon + 1), p) || p > 0xffff)
    return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

// Splits at runs of blanks and yields no empty fields: "  0: A" gives "0:" and "A". The views
// point into the line, so its text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<uid_t> PeerCredentials::peerUid(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  // getsockname stored the actual address size in len, so it is set again for the second call.
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
    return std::nullopt;
  if (auto uid = peerUidBySockDiag(peer, local)) return uid;
  return peerUidByProcNetTcp(peer, local);
}

std::optional<uid_t> PeerCredentials::peerUidBySockDiag(const sockaddr_in& peer, const sockaddr_in& local) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.fd < 0) return std::nullopt;
  // Bounds the wait for the kernel's reply to one second; after that recv fails and the caller
  // turns to the table.
  timeval timeout{1, 0};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // All bits set, so no TCP state is left out.
  query.request.idiag_states = ~0u;
  // The peer's socket: its own address and port first.
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is known for the peer's socket, so it is identified by addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  // Aligned because the bytes are read in place as nlmsghdr structures.
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(nl.fd, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buffer);
  for (int len = static_cast<int>(n); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    // An error reply, such as for a socket that was not found, ends this lookup without an answer.
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The reply is compared with the question, so the uid of a different socket is not returned.
    if (msg->idiag_family != AF_INET || msg->id.idiag_sport != peer.sin_port ||
        msg->id.idiag_dport != local.sin_port || msg->id.idiag_src[0] != peer.sin_addr.s_addr ||
        msg->id.idiag_dst[0] != local.sin_addr.s_addr)
      continue;
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return std::nullopt;
}

std::optional<uid_t> PeerCredentials::peerUidByProcNetTcp(const sockaddr_in& peer, const sockaddr_in& local) {
  auto table = readWholeFile("/proc/net/tcp", 64u << 20);
  if (!table) return std::nullopt;
  return uidFromProcNetTcp(*table, peer, local);
}

std::optional<uid_t> PeerCredentials::uidFromProcNetTcp(std::string_view table, const sockaddr_in& peer,
                                                        const sockaddr_in& local) {
  const std::uint16_t peerPort = ntohs(peer.sin_port);
  const std::uint16_t localPort = ntohs(local.sin_port);
  std::size_t start = 0;
  bool header = true;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    // A last line without a newline is still examined.
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(start, end - start);
    start = end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    const auto f = fields(line);
    // The uid is the eighth field, f[7].
    if (f.size() < 8) continue;
    std::uint32_t la = 0, ra = 0;
    std::uint16_t lp = 0, rp = 0;
    if (!parseEndpoint(f[1], la, lp) || !parseEndpoint(f[2], ra, rp)) continue;
    // Both ends of a loopback connection have a line here. Matching the peer as local picks its
    // line; the reverse would return the uid of our own socket.
    if (la != peer.sin_addr.s_addr || lp != peerPort || ra != local.sin_addr.s_addr || rp != localPort) continue;
    std::uint32_t uid = 0;
    auto r = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid, 10);
    if (r.ec != std::errc()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace tarsel
