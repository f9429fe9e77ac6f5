// Finding the user behind a loopback connection.
#include "foundation/socket/PeerCredentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarsel {
namespace {

// Port and address are stored in network byte order, as the socket calls expect. The result of
// inet_pton is not looked at, so `address` has to be a valid dotted IPv4 address.
sockaddr_in endpoint(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

TEST(PeerCredentials, TheUidColumnOfTheLineForThePeersEndOfTheConnection) {
  // Both ends of 127.0.0.1:50000 <-> 127.0.0.1:8080 are in the table; the
  // peer (client) end belongs to uid 1000, the server end to root.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 1002 1\n"
      "   2: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 1003 1\n";
  const auto server = endpoint("127.0.0.1", 8080);
  const auto client = endpoint("127.0.0.1", 50000);
  // The peer's address comes first and has to match the local column, ours the remote one. That
  // picks row 2, uid 1000; swapped, row 1 matches and gives 0. Row 0 shares the server's port but
  // has no remote end.
  EXPECT_EQ(PeerCredentials::uidFromProcNetTcp(table, client, server), std::optional<uid_t>(1000));
  EXPECT_EQ(PeerCredentials::uidFromProcNetTcp(table, server, client), std::optional<uid_t>(0));
  EXPECT_EQ(PeerCredentials::uidFromProcNetTcp(table, endpoint("127.0.0.1", 50001), server), std::nullopt);
  EXPECT_EQ(PeerCredentials::uidFromProcNetTcp("garbage\n0: zz\n", client, server), std::nullopt);
}

// A listening socket on 127.0.0.1; accepts one connection from a child that
// runs as `uid` and returns what both sources say about the peer.
struct Lookup {
  // An empty value means that source found no user, which differs from uid 0, root.
  std::optional<uid_t> byDiag, byTable, combined;
};

Lookup lookupChild(uid_t uid) {
  Lookup result;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free one. getsockname then writes the chosen port back into
  // `address`, which the child inherits through fork.
  auto address = endpoint("127.0.0.1", 0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t len = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  // Nothing is ever written to this pipe. The child's read ends when the last write end is closed,
  // and that is the parent's signal that it has looked.
  int ready[2];
  if (::pipe(ready) != 0) return result;
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
    // The child has to close its own copy of the write end, or its read would never see the end of
    // the pipe.
    char c;
    ::close(ready[1]);
    (void)!::read(ready[0], &c, 1);  // hold the connection until the parent has looked
    // _exit leaves without running the exit handlers and buffers copied from the test runner.
    _exit(0);
  }
  ::close(ready[0]);
  int fd = ::accept(listener, nullptr, nullptr);
  sockaddr_in local{}, peer{};
  len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  // All three lookups run while the child is still held, so its socket exists and still has its
  // owner.
  result.byDiag = PeerCredentials::peerUidBySockDiag(peer, local);
  result.byTable = PeerCredentials::peerUidByProcNetTcp(peer, local);
  result.combined = PeerCredentials::peerUid(fd);
  ::close(ready[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fd);
  ::close(listener);
  return result;
}

TEST(PeerCredentials, BothSourcesNameTheUserOfAChildThatConnected) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  // 0 is among them to show that root is reported as a user and not taken for "not found".
  for (uid_t uid : {uid_t{65534}, uid_t{1000}, uid_t{0}}) {
    const Lookup found = lookupChild(uid);
    EXPECT_EQ(found.byDiag, std::optional<uid_t>(uid)) << uid;
    EXPECT_EQ(found.byTable, std::optional<uid_t>(uid)) << uid;
    EXPECT_EQ(found.combined, std::optional<uid_t>(uid)) << uid;
  }
}

}  // namespace
}  // namespace tarsel
