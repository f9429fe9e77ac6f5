#include "daemon/core/socket/LocalSocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/socket/PeerCredentials.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes read from one connection before the others get their turn.
constexpr std::size_t kReadBudget = 1024 * 1024;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void LocalSocketServer::Requests::add(bool close, const std::shared_ptr<LocalSocketConnection>& connection) {
  std::lock_guard lock(mu);
  if (wakeFd < 0) return;
  (close ? wantClose : wantWrite).push_back(connection);
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

void LocalSocketServer::Requests::wake() {
  std::lock_guard lock(mu);
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

LocalSocketServer::LocalSocketServer(LocalSocketServerDelegate& delegate, DispatchQueue& delegateQueue, Trace trace)
    : delegate_(delegate), queue_(delegateQueue), trace_(std::move(trace)) {
  if (!trace_) {
    trace_ = [](const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); };
  }
}

LocalSocketServer::~LocalSocketServer() { stop(); }

Result<std::uint16_t> LocalSocketServer::listen() {
  if (running_.load()) return port_.load();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::fromErrno("local socket: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system chooses
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Status st = Status::fromErrno("local socket: bind 127.0.0.1");
    ::close(fd);
    return st;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Status st = Status::fromErrno("local socket: listen");
    ::close(fd);
    return st;
  }
  socklen_t len = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    Status st = Status::fromErrno("local socket: getsockname");
    ::close(fd);
    return st;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep < 0 || wake < 0) {
    Status st = Status::fromErrno("local socket: epoll");
    closeFd(ep);
    closeFd(wake);
    ::close(fd);
    return st;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  ev.data.fd = wake;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);

  listenFd_ = fd;
  epollFd_ = ep;
  wakeFd_ = wake;
  {
    std::lock_guard lock(requests_->mu);
    requests_->wakeFd = wake;
  }
  port_.store(ntohs(address.sin_port));
  stopRequested_.store(false);
  running_.store(true);
  thread_ = std::thread([this] { run(); });
  return port_.load();
}

void LocalSocketServer::stop() {
  alive_->store(false);
  if (!running_.exchange(false)) return;
  stopRequested_.store(true);
  requests_->wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(requests_->mu);
    requests_->wakeFd = -1;
    requests_->wantWrite.clear();
    requests_->wantClose.clear();
  }
  for (auto& [fd, connection] : connections_) connection->closeFromServer();
  connections_.clear();
  connectionCount_.store(0);
  closeFd(listenFd_);
  closeFd(epollFd_);
  closeFd(wakeFd_);
}

std::size_t LocalSocketServer::connectionCount() const { return connectionCount_.load(); }

void LocalSocketServer::post(std::function<void()> task) {
  auto alive = alive_;
  queue_.async([alive, task = std::move(task)] {
    if (alive->load()) task();
  });
}

std::string LocalSocketServer::describe(const LocalSocketConnection& connection) const {
  std::string text = "port " + std::to_string(connection.peerPort());
  if (auto uid = connection.peerUid()) text += " (uid " + std::to_string(*uid) + ")";
  return text;
}

void LocalSocketServer::run() {
  epoll_event events[64];
  while (!stopRequested_.load()) {
    const int n = ::epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      trace_("Local socket: epoll_wait failed, errno " + std::to_string(errno));
      return;
    }
    for (int i = 0; i < n && !stopRequested_.load(); ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd_) {
        acceptAll();
        continue;
      }
      if (fd == wakeFd_) {
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        handlePendingRequests();
        continue;
      }
      auto it = connections_.find(fd);
      if (it == connections_.end()) continue;
      auto connection = it->second;
      if (events[i].events & EPOLLOUT) {
        if (!connection->flushQueued()) setWriteInterest(connection, false);
      }
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readFrom(connection);
    }
  }
}

void LocalSocketServer::acceptAll() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        trace_("Local socket: accept failed, errno " + std::to_string(errno));
      return;
    }
    sockaddr_in local{};
    len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    auto requests = requests_;
    LocalSocketConnection::ServerLink link{
        [requests](const std::shared_ptr<LocalSocketConnection>& c) { requests->add(false, c); },
        [requests](const std::shared_ptr<LocalSocketConnection>& c) { requests->add(true, c); }};
    auto connection = std::make_shared<LocalSocketConnection>(fd, ntohs(local.sin_port), ntohs(peer.sin_port),
                                                              PeerCredentials::peerUid(fd), std::move(link));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      trace_("Local socket: cannot watch a new connection, errno " + std::to_string(errno));
      connection->closeFromServer();
      continue;
    }
    connections_[fd] = connection;
    connectionCount_.store(connections_.size());
    post([this, connection] { delegate_.socketDidAcceptNewSocket(connection); });
  }
}

void LocalSocketServer::readFrom(const std::shared_ptr<LocalSocketConnection>& connection) {
  char buffer[kReadChunk];
  std::size_t budget = kReadBudget;
  bool ended = false;
  while (budget > 0) {
    const ssize_t n = ::recv(connection->fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ended = true;
      break;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    budget -= std::min(budget, static_cast<std::size_t>(n));
    for (auto& event : connection->reader().feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      using Kind = FrameReader::Event::Kind;
      switch (event.kind) {
        case Kind::Message: {
          Value message = std::move(event.body);
          post([this, connection, message = std::move(message)] {
            delegate_.socketDidReadMessage(connection, message);
          });
          break;
        }
        case Kind::EmptyFrame:
          trace_("Local socket: empty frame from " + describe(*connection) + " skipped");
          break;
        case Kind::NotJson:
          trace_("Local socket: frame of " + std::to_string(event.length) + " bytes from " + describe(*connection) +
                 " is not JSON (" + event.detail + "), skipped");
          break;
        case Kind::NotObject:
          trace_("Local socket: frame of " + std::to_string(event.length) + " bytes from " + describe(*connection) +
                 " is not a JSON object, skipped");
          break;
        case Kind::TooLong:
          trace_("Local socket: frame length " + std::to_string(event.length) + " from " + describe(*connection) +
                 " is over the limit of " + std::to_string(FrameReader::kMaxFrameBytes) +
                 " bytes, closing the connection");
          closeConnection(connection);
          return;
      }
    }
  }
  if (ended) {
    if (connection->reader().midFrame())
      trace_("Local socket: " + describe(*connection) + " closed in the middle of a frame; the partial frame is dropped");
    closeConnection(connection);
  }
}

void LocalSocketServer::closeConnection(const std::shared_ptr<LocalSocketConnection>& connection) {
  auto it = connections_.find(connection->fd());
  if (it == connections_.end() || it->second != connection) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
  connections_.erase(it);
  connectionCount_.store(connections_.size());
  connection->closeFromServer();
  post([this, connection] { delegate_.socketDidDisconnect(connection); });
}

void LocalSocketServer::setWriteInterest(const std::shared_ptr<LocalSocketConnection>& connection, bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
  ev.data.fd = connection->fd();
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection->fd(), &ev);
}

void LocalSocketServer::handlePendingRequests() {
  std::vector<std::weak_ptr<LocalSocketConnection>> writes, closes;
  {
    std::lock_guard lock(requests_->mu);
    writes.swap(requests_->wantWrite);
    closes.swap(requests_->wantClose);
  }
  for (auto& weak : writes) {
    auto connection = weak.lock();
    if (!connection) continue;
    auto it = connections_.find(connection->fd());
    if (it == connections_.end() || it->second != connection || connection->isClosed()) continue;
    if (connection->flushQueued()) setWriteInterest(connection, true);
  }
  for (auto& weak : closes) {
    auto connection = weak.lock();
    if (!connection) continue;
    auto it = connections_.find(connection->fd());
    if (it == connections_.end() || it->second != connection) continue;
    trace_("Local socket: closing the connection of " + describe(*connection) +
           ": the peer has gone or does not read what is sent to it");
    closeConnection(connection);
  }
}

}  // namespace tarsel
