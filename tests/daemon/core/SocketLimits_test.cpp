// The socket server under a local user who tries to exhaust it: connection
// caps, partial-frame caps, a peer whose messages pile up, and a process out
// of file descriptors. Real loopback connections; peers of other users are
// made by children run as them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "daemon/core/socket/LocalSocketServer.h"
#include "foundation/users/MessageFrame.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

using test::eventually;
using test::Peer;

// Records what the server hands over; a closed gate holds every message.
struct GatedDelegate : LocalSocketServerDelegate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::size_t accepted = 0, messages = 0, disconnected = 0;
  std::vector<std::string> traces;

  void socketDidAcceptNewSocket(const std::shared_ptr<LocalSocketConnection>&) override {
    std::lock_guard l(mu);
    ++accepted;
  }
  void socketDidReadMessage(const std::shared_ptr<LocalSocketConnection>&, const Value&) override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
    ++messages;
  }
  void socketDidDisconnect(const std::shared_ptr<LocalSocketConnection>&) override {
    std::lock_guard l(mu);
    ++disconnected;
  }
  void setOpen(bool value) {
    {
      std::lock_guard l(mu);
      open = value;
    }
    cv.notify_all();
  }
  std::size_t count(std::size_t GatedDelegate::*field) {
    std::lock_guard l(mu);
    return this->*field;
  }
  std::size_t traced(const std::string& text) {
    std::lock_guard l(mu);
    std::size_t n = 0;
    for (const auto& t : traces) n += t.find(text) != std::string::npos;
    return n;
  }
};

class SocketLimitsTest : public ::testing::Test {
 protected:
  void start(LocalSocketLimits limits) {
    server = std::make_unique<LocalSocketServer>(delegate, queue, [this](const std::string& line) {
      // Like the daemon's trace, which opens its file for every line, a line
      // is kept only when a descriptor can be had for it.
      const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      ::close(fd);
      std::lock_guard l(delegate.mu);
      delegate.traces.push_back(line);
    }, limits);
    auto port = server->listen();
    ASSERT_TRUE(port.isOk()) << port.status().message();
    port_ = *port;
  }
  void TearDown() override {
    delegate.setOpen(true);
    if (server) server->stop();
    queue.sync([] {});
  }
  static std::string frame(const std::string& type, std::size_t padding = 0) {
    return encodeMessageFrame(Value::makeDictionary({{"type", Value(type)}, {"pad", Value(std::string(padding, 'x'))}}));
  }

  GatedDelegate delegate;
  DispatchQueue queue{"limits-test", &test::realClock()};
  std::unique_ptr<LocalSocketServer> server;
  std::uint16_t port_ = 0;
};

TEST_F(SocketLimitsTest, ConnectionsAreCappedPerUserAndInTotal) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make peers of other users";
  start({.maxConnections = 3, .maxConnectionsPerUser = 2});
  Peer first(port_), second(port_);
  ASSERT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::accepted) == 2; }));
  Peer third(port_);
  EXPECT_TRUE(third.closedByServer()) << "a third connection of one user";
  EXPECT_TRUE(eventually([&] { return delegate.traced("its user holds 2 connections already") == 1; }));

  auto bob = Peer::as(1001, port_);
  ASSERT_TRUE(bob);
  EXPECT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::accepted) == 3; })) << "another user gets in";
  auto bobAgain = Peer::as(1001, port_);
  ASSERT_TRUE(bobAgain);
  EXPECT_TRUE(bobAgain->closedByServer()) << "over the total";
  EXPECT_TRUE(eventually([&] { return delegate.traced("the server holds 3 connections") == 1; }));

  ::shutdown(first.fd(), SHUT_RDWR);
  ASSERT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::disconnected) == 1; }));
  Peer later(port_);
  ASSERT_TRUE(later.sendBytes(frame("Served")));
  EXPECT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::messages) == 1; }));
}

TEST_F(SocketLimitsTest, PartialFramesOfOneUserAreCappedAndOthersAreNotTouched) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make peers of other users";
  start({.maxBufferedBytesPerUser = 1u << 20});
  // Each peer starts a 900 KiB frame and sends 600 KiB of it.
  const std::string start = encodeFrameLength(900 * 1024) + std::string(600 * 1024, ' ');
  Peer first(port_);
  ASSERT_TRUE(first.sendBytes(start));
  auto bob = Peer::as(1001, port_);
  ASSERT_TRUE(bob && bob->sendBytes(start));
  Peer second(port_);
  ASSERT_TRUE(second.sendBytes(start));
  // 1.2 MiB held for one user: one of its two connections goes, bob's stays.
  EXPECT_TRUE(eventually([&] { return delegate.traced("bytes of unfinished frames, over the limit") == 1; }));
  EXPECT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::disconnected) == 1; }));
  ASSERT_TRUE(bob->sendBytes(std::string(300 * 1024 - 2, ' ') + "{}"));
  EXPECT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::messages) == 1; }));
  EXPECT_EQ(delegate.count(&GatedDelegate::disconnected), 1u);
}

TEST_F(SocketLimitsTest, APeerWhoseMessagesWaitIsNotReadFurtherUntilTheyAreHandled) {
  start({.maxMessagesInFlight = 8});
  delegate.setOpen(false);
  Peer flooder(port_);
  ASSERT_GE(::fcntl(flooder.fd(), F_SETFL, O_NONBLOCK), 0);
  // 64 KiB frames until the socket takes no more: the server stops reading
  // after eight waiting messages, so the kernel's buffers fill long before
  // 2,000 frames (125 MiB) are out.
  const std::string big = frame("Flood", 64 * 1024);
  std::size_t framesSent = 0;
  std::string pending;
  for (int i = 0; i < 2000; ++i) {
    pending = big;
    const ssize_t n = ::send(flooder.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) break;
    if (static_cast<std::size_t>(n) < pending.size()) {
      pending.erase(0, static_cast<std::size_t>(n));
      break;
    }
    pending.clear();
    ++framesSent;
  }
  EXPECT_LT(framesSent, 2000u) << "the server read everything while no message was handled";
  // Another peer is still read and served once the gate opens; the flooder's
  // frames all arrive, none lost.
  ASSERT_GE(::fcntl(flooder.fd(), F_SETFL, 0), 0);
  delegate.setOpen(true);
  if (!pending.empty()) {
    ASSERT_TRUE(flooder.sendBytes(pending));
    ++framesSent;
  }
  Peer other(port_);
  ASSERT_TRUE(other.sendBytes(frame("Other")));
  EXPECT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::messages) == framesSent + 1; }))
      << delegate.count(&GatedDelegate::messages) << " of " << framesSent + 1;
}

TEST_F(SocketLimitsTest, OutOfDescriptorsIsTracedOnceServingGoesOnAndNothingSpins) {
  start({});
  // One connection handed to the delegate before descriptors run out: the
  // sanitizer checks an object's dynamic type through a pipe the first time it
  // sees it, and with no descriptor left that check would fail on its own.
  {
    Peer warmUp(port_);
    ASSERT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::accepted) == 1; }));
  }
  // Its whole life, the end of the object included: the server ends
  // connections under the tight limit later, and the checks made as one is
  // destroyed need their pipe too. The connection is destroyed on the
  // delegate's queue right after its disconnect is told; a second accept told
  // on that same queue comes after it.
  ASSERT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::disconnected) == 1; }));
  {
    Peer second(port_);
    ASSERT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::accepted) == 2; }));
  }
  ASSERT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::disconnected) == 2; }));
  // A child holds 40 connections; this process may hold only a few more
  // descriptors than it has open now.
  int ready[2], made[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(made), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char go = 0;
    if (::read(ready[0], &go, 1) != 1) _exit(1);
    for (int i = 0; i < 40; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    (void)!::write(made[1], &go, 1);
    (void)!::read(done[0], &go, 1);  // holds them until told
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  // Descriptors are handed out lowest first: fill the free numbers below the
  // highest one, so that only five remain under the new limit.
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  struct CloseFillers {
    std::vector<int>& fds;
    ~CloseFillers() {
      for (int fd : fds) ::close(fd);
    }
  } closeFillers{fillers};
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(highest + 6);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};

  char go = 1;
  ASSERT_EQ(::write(ready[1], &go, 1), 1);
  EXPECT_TRUE(eventually([&] { return delegate.traced("out of file descriptors") >= 1; }));
  ASSERT_EQ(::read(made[0], &go, 1), 1);  // the child has made all 40

  (void)!::write(done[1], &go, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  ::setrlimit(RLIMIT_NOFILE, &old);
  // One line for the whole episode; a server that spun on a listening socket
  // it could not serve would have traced again and again.
  EXPECT_EQ(delegate.traced("out of file descriptors"), 1u);
  EXPECT_EQ(delegate.traced("accept failed"), 0u);
  Peer later(port_);
  ASSERT_TRUE(later.sendBytes(frame("Served")));
  EXPECT_TRUE(eventually([&] { return delegate.count(&GatedDelegate::messages) == 1; }));
  for (int fd : {ready[0], ready[1], made[0], made[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace tarsel
