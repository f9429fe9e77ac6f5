/*
 * Accepts loopback TCP connections and serves them from one epoll thread, which cuts incoming
 * bytes into messages and passes events to a delegate on its queue. run() sends readiness to
 * acceptAll, readFrom and handlePendingRequests; accepts, messages and disconnects leave through
 * postInTurn, which serves the users' lines in rotation. Delegate tasks and connections act on the
 * loop by leaving a request in the shared Requests object and waking it through an eventfd. Counts
 * of unhandled messages and partial-frame bytes decide when a connection is paused or closed.
 * stop() joins the thread before it tears down the state.
 */
#include "daemon/core/socket/LocalSocketServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/socket/PeerCredentials.h"

namespace tarsel {

namespace {

// Size of readFrom's stack buffer; the budget below equals sixteen full chunks.
constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes read from one connection before the others get their turn.
constexpr std::size_t kReadBudget = 1024 * 1024;

// The reference lets it store -1, so a second call does nothing, and a half-built setup may pass a
// descriptor that failed to open.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The lists hold weak pointers, so a waiting request does not keep its connection alive. Several
// requests may share one wake-up, because the server thread takes whole lists at a time.
void LocalSocketServer::Requests::add(Kind kind, const std::shared_ptr<LocalSocketConnection>& connection) {
  // The eventfd is written under the lock: stop() sets wakeFd to -1 under the same lock before
  // closing the descriptor, so a late request cannot write to a number that was reused.
  MutexLock lock(mu);
  if (wakeFd < 0) return;
  (kind == Kind::Close ? wantClose : kind == Kind::Write ? wantWrite : wantResume).push_back(connection);
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

void LocalSocketServer::Requests::wake() {
  MutexLock lock(mu);
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

LocalSocketServer::LocalSocketServer(LocalSocketServerDelegate& delegate, DispatchQueue& delegateQueue, Trace trace,
                                     LocalSocketLimits limits)
    : delegate_(delegate), queue_(delegateQueue), trace_(std::move(trace)), limits_(limits) {
  if (!trace_) {
    trace_ = [](const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); };
  }
}

LocalSocketServer::~LocalSocketServer() { stop(); }

// Descriptors stay in locals until setup has got past its checks, so a failure closes just those
// locals and leaves the members as they were. A call while running returns the current port.
Result<std::uint16_t> LocalSocketServer::listen() {
  if (running_.load()) return port_.load();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::fromErrno("local socket: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system chooses
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Built before close(), which may change the errno it reads.
    Status st = Status::fromErrno("local socket: bind 127.0.0.1");
    ::close(fd);
    return st;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Status st = Status::fromErrno("local socket: listen");
    ::close(fd);
    return st;
  }
  // bind() was given port 0, so the chosen port is known only by reading the address back. It
  // comes in network byte order and is converted where port_ is stored.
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

  // The server thread reads these members without a lock, so they must be set before it starts.
  listenFd_ = fd;
  epollFd_ = ep;
  wakeFd_ = wake;
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  outOfDescriptors_ = false;
  acceptPaused_ = false;
  {
    MutexLock lock(requests_->mu);
    requests_->wakeFd = wake;
  }
  port_.store(ntohs(address.sin_port));
  stopRequested_.store(false);
  running_.store(true);
  thread_ = std::thread([this] { run(); });
  return port_.load();
}

// Must not run on the server thread, for example from the trace callback, because it would join
// itself. The exchange lets one caller do the teardown. Connections closed here get no
// socketDidDisconnect.
void LocalSocketServer::stop() {
  alive_->store(false);
  if (!running_.exchange(false)) return;
  // Set before the wake-up: a loop woken first could test the old flag and go back to waiting with
  // no timeout.
  stopRequested_.store(true);
  requests_->wake();
  if (thread_.joinable()) thread_.join();
  {
    // From here on add() and wake() do nothing. This must precede closing wakeFd_, since
    // connections and delegate tasks share this object and may still call it.
    MutexLock lock(requests_->mu);
    requests_->wakeFd = -1;
    requests_->wantWrite.clear();
    requests_->wantClose.clear();
    requests_->wantResume.clear();
  }
  // The thread has been joined, so the map can be walked without a lock.
  for (auto& [fd, connection] : connections_) {
    connection->reader().discard();
    connection->closeFromServer();
  }
  connections_.clear();
  usage_.clear();
  connectionCount_.store(0);
  closeFd(reserveFd_);
  closeFd(listenFd_);
  closeFd(epollFd_);
  closeFd(wakeFd_);
}

std::size_t LocalSocketServer::connectionCount() const { return connectionCount_.load(); }

// The task may use the server, so the wrapper keeps its own share of alive_ and can test it after
// the server is gone. The test is made once, at the start: a task already running is not stopped.
void LocalSocketServer::post(std::function<void()> task) {
  auto alive = alive_;
  queue_.async([alive, task = std::move(task)] {
    if (alive->load()) task();
  });
}

// Picks the smallest key above the one served last and wraps to the lowest. With lines for 0, 1000
// and 1001 and 1000 served last, the order is 1001, 0, 1000. The task is returned, not run, so the
// lock is free while the delegate works.
std::function<void()> LocalSocketServer::Turns::next() {
  MutexLock lock(mu);
  if (lines.empty()) return {};
  auto it = lines.upper_bound(lastServed);
  if (it == lines.end()) it = lines.begin();
  std::function<void()> task = std::move(it->second.front());
  it->second.pop_front();
  // Saved before the erase, which invalidates the iterator. The key may be gone by the next call;
  // upper_bound needs only its value.
  lastServed = it->first;
  if (it->second.empty()) lines.erase(it);
  return task;
}

// The task enters its line before the turn is posted, or the turn could find nothing and leave the
// task stranded. A turn runs whatever next() picks: if one user has 100 events waiting and a
// second user adds one, that one runs within two turns. Events of one user keep their order.
void LocalSocketServer::postInTurn(const LocalSocketConnection& connection, std::function<void()> task) {
  {
    MutexLock lock(turns_->mu);
    turns_->lines[userKey(connection)].push_back(std::move(task));
  }
  // One turn per event: every event is handed over, in the users' turns.
  post([turns = turns_] {
    if (auto next = turns->next()) next();
  });
}

// The unsigned uid is widened to 64 bits, so even the largest one, 4294967295, stays distinct from
// the -1 used for unknown users.
std::int64_t LocalSocketServer::userKey(const LocalSocketConnection& connection) {
  auto uid = connection.peerUid();
  return uid ? static_cast<std::int64_t>(*uid) : -1;
}

std::string LocalSocketServer::describe(const LocalSocketConnection& connection) const {
  std::string text = "port " + std::to_string(connection.peerPort());
  if (auto uid = connection.peerUid()) text += " (uid " + std::to_string(*uid) + ")";
  return text;
}

// The epoll watches are level-triggered: what a handler leaves unread is reported again by the
// next wait, which is why readFrom may stop at its budget.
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
        // The counter is reset before the lists are taken. In the other order, a request arriving
        // between the two steps would lose its wake-up.
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        handlePendingRequests();
        continue;
      }
      auto it = connections_.find(fd);
      // An earlier event of the same batch may have closed this connection.
      if (it == connections_.end()) continue;
      auto connection = it->second;
      // Done before the pause test, so a peer that is not being read still gets its replies. A
      // false result counts as nothing left to send; EPOLLOUT is then dropped, or epoll_wait would
      // return at once while the socket stays writable.
      if (events[i].events & EPOLLOUT) {
        if (!connection->flushQueued()) setWriteInterest(connection, false);
      }
      // epoll reports EPOLLHUP and EPOLLERR even when they are not asked for, so they still arrive
      // during a pause.
      if (connection->readPaused_.load()) {
        // Not read now; a peer that is gone still frees its slot.
        if (events[i].events & (EPOLLHUP | EPOLLERR)) closeConnection(connection);
        continue;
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
      // An aborted connection concerns just that peer; others may still be waiting behind it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        if (shedOneConnection()) continue;
        return;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        trace_("Local socket: accept failed, errno " + std::to_string(errno));
      return;
    }
    outOfDescriptors_ = false;
    sockaddr_in local{};
    len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const std::optional<uid_t> uid = PeerCredentials::peerUid(fd);
    const std::string who = "port " + std::to_string(ntohs(peer.sin_port)) +
                            (uid ? " (uid " + std::to_string(*uid) + ")" : std::string(" (user unknown)"));
    // Peers with no known user share key -1 and so one allowance: with the default of 64, the 65th
    // such connection is refused.
    Usage& usage = usage_[uid ? static_cast<std::int64_t>(*uid) : -1];
    if (connections_.size() >= limits_.maxConnections) {
      refuse(fd, "the server holds " + std::to_string(connections_.size()) + " connections; " + who + " refused");
      continue;
    }
    if (usage.connections >= limits_.maxConnectionsPerUser) {
      refuse(fd, who + " refused: its user holds " + std::to_string(usage.connections) + " connections already");
      continue;
    }
    // The link captures the shared Requests, not the server, so a connection that outlives the
    // server can still call it; add() then drops the request.
    auto requests = requests_;
    LocalSocketConnection::ServerLink link{
        [requests](const std::shared_ptr<LocalSocketConnection>& c) { requests->add(Requests::Kind::Write, c); },
        [requests](const std::shared_ptr<LocalSocketConnection>& c) { requests->add(Requests::Kind::Close, c); }};
    auto connection = std::make_shared<LocalSocketConnection>(fd, ntohs(local.sin_port), ntohs(peer.sin_port), uid,
                                                              std::move(link));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    // The connection enters the map, the counts and the delegate's events only after epoll watches
    // it, so a failure here has nothing to undo there.
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      trace_("Local socket: cannot watch a new connection, errno " + std::to_string(errno));
      connection->closeFromServer();
      continue;
    }
    connections_[fd] = connection;
    ++usage.connections;
    connectionCount_.store(connections_.size());
    postInTurn(*connection, [this, connection] { delegate_.socketDidAcceptNewSocket(connection); });
  }
}

// Out of descriptors: the waiting connection cannot be accepted, and the
// listening socket stays readable, so waiting for it again would spin. The
// reserve descriptor is given up to accept the connection and close it at
// once. Returns whether one was shed (more may wait).
bool LocalSocketServer::shedOneConnection() {
  // Saved first, because later calls overwrite errno. acceptAll clears outOfDescriptors_ on its
  // next successful accept, so a new shortage is traced again.
  const int error = errno;
  const bool firstTime = !outOfDescriptors_;
  outOfDescriptors_ = true;
  // The trace opens its file for the line: it is written once the reserve
  // has freed a descriptor, or it would be lost to the same shortage.
  bool traced = false;
  auto traceOnce = [&] {
    if (firstTime && !traced)
      trace_("Local socket: out of file descriptors (errno " + std::to_string(error) +
             "); new connections are closed at once until some have ended");
    traced = true;
  };
  if (reserveFd_ >= 0) {
    closeFd(reserveFd_);
    traceOnce();
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Kept because close() and open() may change errno. EAGAIN means the waiting peer has already
    // left, so the listening socket can stay watched.
    const int acceptError = errno;
    if (fd >= 0) ::close(fd);
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return true;
    if (acceptError == EAGAIN || acceptError == EWOULDBLOCK) return false;
  }
  traceOnce();
  // Not even the reserve helps: stop watching the listening socket until a
  // connection ends.
  if (!acceptPaused_) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    // closeConnection tests this flag and puts the listening socket back under watch.
    acceptPaused_ = true;
  }
  return false;
}

void LocalSocketServer::refuse(int fd, const std::string& why) {
  ::close(fd);
  // A line for each of the first refusals, then one per hundred: a flood of
  // connections must not flood the trace too.
  ++refusedConnections_;
  // After the tenth refusal the next line comes at the 100th, then at the 200th.
  if (refusedConnections_ <= 10 || refusedConnections_ % 100 == 0)
    trace_("Local socket: connection limit: " + why + " (" + std::to_string(refusedConnections_) +
           " refused so far)");
}

void LocalSocketServer::postMessage(const std::shared_ptr<LocalSocketConnection>& connection, Value message) {
  // Raised before the task is posted; otherwise a fast handler could lower the unsigned count
  // below zero.
  connection->messagesInFlight_.fetch_add(1);
  auto requests = requests_;
  const std::size_t resumeAt = limits_.maxMessagesInFlight / 2;
  postInTurn(*connection, [this, connection, requests, resumeAt, message = std::move(message)] {
    delegate_.socketDidReadMessage(connection, message);
    // fetch_sub returns the old value, hence the extra -1. With a limit of 64, the handler that
    // takes the count from 33 to 32 asks for reading to resume.
    const std::size_t left = connection->messagesInFlight_.fetch_sub(1) - 1;
    if (left <= resumeAt && connection->readPaused_.load()) requests->add(Requests::Kind::Resume, connection);
  });
}

void LocalSocketServer::pauseReading(const std::shared_ptr<LocalSocketConnection>& connection) {
  // The flag is set before the count is read, while a handler lowers the count before it reads the
  // flag. Whichever side comes second sees the other's change, so a paused connection is not left
  // without a resume.
  connection->readPaused_.store(true);
  updateInterest(*connection);
  // A handler that finished before the flag was set asked for nothing.
  if (connection->messagesInFlight_.load() <= limits_.maxMessagesInFlight / 2) resumeReading(connection);
}

void LocalSocketServer::resumeReading(const std::shared_ptr<LocalSocketConnection>& connection) {
  // Several handlers under the threshold may ask to resume; the first clears the flag and the rest
  // return here.
  if (!connection->readPaused_.exchange(false)) return;
  updateInterest(*connection);
}

void LocalSocketServer::readFrom(const std::shared_ptr<LocalSocketConnection>& connection) {
  char buffer[kReadChunk];
  std::size_t budget = kReadBudget;
  bool ended = false;
  while (budget > 0 && !connection->readPaused_.load()) {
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
    // A read can be larger than the remaining budget; min() keeps the unsigned value from
    // wrapping.
    budget -= std::min(budget, static_cast<std::size_t>(n));
    for (auto& event : connection->reader().feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      using Kind = FrameReader::Event::Kind;
      switch (event.kind) {
        case Kind::Message:
          postMessage(connection, std::move(event.body));
          break;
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
          // Later events from the same chunk are dropped with the connection.
          closeConnection(connection);
          return;
      }
    }
    // Checked after a whole chunk, so many small messages in one read can carry the count past the
    // limit.
    if (connection->messagesInFlight_.load() >= limits_.maxMessagesInFlight) pauseReading(connection);
  }
  if (ended) {
    if (connection->reader().midFrame())
      trace_("Local socket: " + describe(*connection) + " closed in the middle of a frame; the partial frame is dropped");
    closeConnection(connection);
    return;
  }
  // The partial frame held now counts against the peer's user.
  Usage& usage = usage_[userKey(*connection)];
  const std::size_t held = connection->reader().bufferedBytes();
  // Replaces this connection's old share with its new one: a user total of 10 MiB with 4 MiB
  // counted here and 6 MiB held now becomes 12 MiB.
  usage.bufferedBytes = usage.bufferedBytes - connection->countedBytes_ + held;
  connection->countedBytes_ = held;
  if (usage.bufferedBytes > limits_.maxBufferedBytesPerUser) {
    trace_("Local socket: the connections of " + describe(*connection) + " hold " +
           std::to_string(usage.bufferedBytes) + " bytes of unfinished frames, over the limit of " +
           std::to_string(limits_.maxBufferedBytesPerUser) + "; closing this one");
    closeConnection(connection);
  }
}

void LocalSocketServer::closeConnection(const std::shared_ptr<LocalSocketConnection>& connection) {
  // Descriptor numbers are reused, so the pointer must match too. A second call for the same
  // connection ends here, which keeps socketDidDisconnect to one per connection.
  auto it = connections_.find(connection->fd());
  if (it == connections_.end() || it->second != connection) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
  connections_.erase(it);
  connectionCount_.store(connections_.size());
  Usage& usage = usage_[userKey(*connection)];
  usage.bufferedBytes -= std::min(usage.bufferedBytes, connection->countedBytes_);
  connection->countedBytes_ = 0;
  if (usage.connections > 0) --usage.connections;
  // The registry may keep the connection object: it must not keep the frame.
  connection->reader().discard();
  connection->closeFromServer();
  // The reserve is restored before accepting resumes. If the listening socket cannot be added, the
  // flag stays set and the next close tries again.
  if (acceptPaused_) {
    if (reserveFd_ < 0) reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd_;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) == 0) acceptPaused_ = false;
  }
  postInTurn(*connection, [this, connection] { delegate_.socketDidDisconnect(connection); });
}

void LocalSocketServer::setWriteInterest(const std::shared_ptr<LocalSocketConnection>& connection, bool on) {
  connection->wantsWrite_ = on;
  updateInterest(*connection);
}

// EPOLL_CTL_MOD replaces the whole mask, so both directions are rebuilt from their flags; setting
// one alone would cancel the other.
void LocalSocketServer::updateInterest(const LocalSocketConnection& connection) {
  epoll_event ev{};
  ev.events = (connection.readPaused_.load() ? 0u : static_cast<std::uint32_t>(EPOLLIN | EPOLLRDHUP)) |
              (connection.wantsWrite_ ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
  ev.data.fd = connection.fd();
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection.fd(), &ev);
}

void LocalSocketServer::handlePendingRequests() {
  std::vector<std::weak_ptr<LocalSocketConnection>> writes, closes, resumes;
  {
    // Swapping empties the lists under a brief lock, so the work below runs without it and may
    // itself lead to new requests.
    MutexLock lock(requests_->mu);
    writes.swap(requests_->wantWrite);
    closes.swap(requests_->wantClose);
    resumes.swap(requests_->wantResume);
  }
  for (auto& weak : resumes) {
    auto connection = weak.lock();
    if (!connection) continue;
    auto it = connections_.find(connection->fd());
    if (it == connections_.end() || it->second != connection) continue;
    resumeReading(connection);
  }
  for (auto& weak : writes) {
    auto connection = weak.lock();
    if (!connection) continue;
    auto it = connections_.find(connection->fd());
    if (it == connections_.end() || it->second != connection || connection->isClosed()) continue;
    if (connection->flushQueued()) setWriteInterest(connection, true);
  }
  // Closes come last, so a connection that asked for both has its queued bytes flushed once before
  // it is closed.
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
