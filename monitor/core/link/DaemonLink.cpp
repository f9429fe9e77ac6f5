/*
 * Runs a loop on one thread that connects to the daemon, reads frames until the connection ends,
 * waits and tries again. That thread alone opens and closes the socket; other threads reach it
 * through fd_ under fdMu_, to send or to shut it down. Events pass through post(), which drops
 * them once the link is gone. Stopping uses three signals, because the thread may be waiting on
 * the condition variable, in poll() or on the socket.
 */
#include "monitor/core/link/DaemonLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/socket/FrameReader.h"
#include "foundation/socket/PeerCredentials.h"
#include "foundation/users/MessageFrame.h"
#include "monitor/core/link/DaemonPortFile.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel::monitor {

namespace {

// send() may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

DaemonLink::DaemonLink(Services services)
    : services_(std::move(services)),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      clock_(requireClock(services_.clock, "DaemonLink")) {
  // Without a pipe both ends stay -1, and readUntilClosed polls the socket alone; the destructor's
  // shutdown() then ends the read.
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
}

DaemonLink::~DaemonLink() {
  // Cleared first, so tasks already queued on the main loop do nothing when their turn comes.
  alive_->store(false);
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // The byte is never read, so it also works if the thread is still connecting: its first poll()
  // returns at once.
  if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], "x", 1);
  {
    MutexLock lock(fdMu_);
    // Only shut down, not closed: the thread may still be using the descriptor and closes it
    // itself.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : wakePipe_)
    if (fd >= 0) ::close(fd);
}

void DaemonLink::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

bool DaemonLink::isConnected() const {
  MutexLock lock(fdMu_);
  return fd_ >= 0;
}

bool DaemonLink::send(const Value& message) {
  const std::string frame = encodeMessageFrame(message);
  MutexLock lock(fdMu_);
  if (fd_ < 0) return false;
  // One write per frame under the lock: frames of two threads never interleave.
  if (!writeAll(fd_, frame)) {
    ::shutdown(fd_, SHUT_RDWR);  // the reading thread sees the end and reconnects
    return false;
  }
  return true;
}

void DaemonLink::post(Task task) {
  auto alive = alive_;
  // The task holds its own share of the flag, so it can test it after the link is destroyed.
  auto wrapped = [alive, task = std::move(task)] {
    if (alive->load()) task();
  };
  if (services_.mainLoop)
    services_.mainLoop->postToMainLoop(std::move(wrapped));
  else
    wrapped();
}

void DaemonLink::run() {
  ReconnectPolicy policy;
  for (;;) {
    {
      std::lock_guard lock(stopMu_);
      if (stopping_) return;
    }
    attempts_.fetch_add(1);
    const int fd = connectOnce();
    if (fd >= 0) {
      policy.connected();
      {
        MutexLock lock(fdMu_);
        // Set before linkConnected is posted, so its handler can already send.
        fd_ = fd;
      }
      post([events = services_.events] {
        if (events) events->linkConnected();
      });
      readUntilClosed(fd);
      {
        MutexLock lock(fdMu_);
        // Cleared under the lock before the close, so send() cannot write to a number the system
        // has since given to another file.
        fd_ = -1;
      }
      ::close(fd);
    }
    {
      std::lock_guard lock(stopMu_);
      if (stopping_) return;
    }
    post([events = services_.events] {
      if (events) events->linkDisconnected();
    });
    waitBeforeNextAttempt(policy.nextDelay());
  }
}

void DaemonLink::waitBeforeNextAttempt(ReconnectPolicy::Duration delay) {
  if (delay.count() == 0) return;
  std::unique_lock lock(stopMu_);
  clock_.waitFor(lock, stopCv_, std::chrono::duration_cast<Clock::Duration>(delay), [this] { return stopping_; });
}

int DaemonLink::connectOnce() {
  auto port = DaemonPortFile::read(services_.portFilePath, services_.daemonUid);
  if (!port) {
    // Later attempts stay silent, or a stopped daemon would fill the log.
    if (attempts_.load() == 1) monitorTrace("Daemon link: " + port.status().message());
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On Linux the send timeout also limits connect(), here to 5 seconds; it is lifted again below
  // for normal sending.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Another user could listen on a port the daemon left: the socket at the
  // other end must be the daemon user's.
  const auto owner = PeerCredentials::peerUid(fd);
  if (!owner || *owner != services_.daemonUid) {
    monitorTrace("Daemon link: the socket on port " + std::to_string(*port) + " is not the daemon's; not used");
    ::close(fd);
    return -1;
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

void DaemonLink::readUntilClosed(int fd) {
  FrameReader reader;
  char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wakePipe_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;  // the link is being destroyed
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    // One read may hold several frames or part of one; the reader keeps the rest for the next
    // round.
    for (auto& event : reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      using Kind = FrameReader::Event::Kind;
      switch (event.kind) {
        case Kind::Message: {
          post([events = services_.events, body = std::move(event.body)] {
            if (events) events->linkMessage(body);
          });
          break;
        }
        case Kind::TooLong:
          monitorTrace("Daemon link: frame of " + std::to_string(event.length) + " bytes; link closed");
          return;
        default:
          monitorTrace("Daemon link: frame skipped (" + (event.detail.empty() ? std::string("empty") : event.detail) + ")");
          break;
      }
    }
    if (reader.failed()) return;
  }
}

}  // namespace tarsel::monitor
