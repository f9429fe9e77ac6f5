/*
 * Plays the server end of a local socket on a background thread, serving one loopback client after
 * another. The constructor listens before it publishes the port, and the thread then accepts,
 * reads and decodes frames into a list that outlives each connection. Test threads send on the
 * same connection and copy the list. One mutex guards the list and the client descriptor, which
 * only the serving thread closes.
 */
#include "tests/support/FakeDaemon.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/socket/FrameReader.h"
#include "foundation/socket/PortFile.h"
#include "foundation/users/MessageFrame.h"

namespace tarsel::test {

std::string frameOf(const std::string& body) { return encodeFrameLength(body.size()) + body; }

FakeDaemon::FakeDaemon(std::string portFile) : portFile_(std::move(portFile)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listenFd_, 8);
  // The bind asked for port 0, so the kernel chose one; it has to be read back before it can be
  // published.
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  (void)PortFile::write(portFile_, static_cast<std::uint16_t>(port_));
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  // Set before the shutdown, so that when accept fails because of it the loop sees the flag and
  // returns.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  dropConnection();
  thread_.join();
  ::close(listenFd_);
}

bool FakeDaemon::connected() const {
  MutexLock lock(mu_);
  return clientFd_ >= 0;
}

std::vector<Value> FakeDaemon::received() const {
  MutexLock lock(mu_);
  return received_;
}

std::vector<Value> FakeDaemon::receivedOfType(const std::string& type) const {
  std::vector<Value> out;
  for (const Value& v : received())
    if (v.stringFor("type") == type) out.push_back(v);
  return out;
}

bool FakeDaemon::sendRaw(const std::string& bytes) {
  MutexLock lock(mu_);
  if (clientFd_ < 0) return false;
  // A partly accepted send also counts as false. MSG_NOSIGNAL turns a vanished peer into an error
  // instead of a SIGPIPE that would end the test program.
  return ::send(clientFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool FakeDaemon::sendMessage(const Value& message) { return sendRaw(encodeMessageFrame(message)); }

void FakeDaemon::dropConnection() {
  MutexLock lock(mu_);
  // Shutdown only wakes the recv in serve(), which then closes the descriptor itself.
  if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
}

void FakeDaemon::serve() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    {
      // The destructor may have looked for a connection to drop between the
      // accept and here: it sets stopping_ before it takes the lock, so one of
      // the two sees the other.
      MutexLock lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      clientFd_ = fd;
    }
    connections_.fetch_add(1);
    // New for each connection, so half a frame from a dropped client cannot run into the next
    // one's bytes.
    FrameReader reader;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (auto& event : reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        if (event.kind != FrameReader::Event::Kind::Message) continue;
        MutexLock lock(mu_);
        received_.push_back(event.body);
      }
    }
    // Closing and clearing under one lock keeps sendRaw() from writing to a descriptor number
    // already closed and perhaps reused.
    MutexLock lock(mu_);
    ::close(fd);
    clientFd_ = -1;
  }
}

}  // namespace tarsel::test
