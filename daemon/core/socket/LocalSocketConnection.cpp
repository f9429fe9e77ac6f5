/*
 * Queues outgoing bytes under one lock and sends them without blocking. A writer that finds the
 * queue empty tries the socket itself; what the socket refuses stays queued, and wantWrite asks
 * the server to watch for room so that flushQueued can go on. A failed send only marks the
 * connection as closing and asks for a close; closeFromServer releases the descriptor.
 */
#include "daemon/core/socket/LocalSocketConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarsel {

LocalSocketConnection::LocalSocketConnection(int fd, std::uint16_t localPort, std::uint16_t peerPort,
                                             std::optional<uid_t> peerUid, ServerLink link)
    : fd_(fd), localPort_(localPort), peerPort_(peerPort), peerUid_(peerUid), link_(std::move(link)) {}

LocalSocketConnection::~LocalSocketConnection() { closeFromServer(); }

void LocalSocketConnection::writeData(std::string bytes, long /*tag*/) {
  bool askForWrite = false;
  bool askForClose = false;
  {
    MutexLock lock(mu_);
    if (closed_ || closing_ || bytes.empty()) return;
    if (out_.size() + bytes.size() > kMaxQueuedBytes) {
      // The peer does not read: give up on it rather than hold its backlog.
      closing_ = true;
      out_.clear();
      askForClose = true;
    } else {
      const bool wasEmpty = out_.empty();
      out_ += bytes;
      // If bytes were already waiting, an earlier write has met a full socket, so this one only
      // appends and keeps call order.
      if (wasEmpty) askForWrite = flushLocked();
      if (closing_) askForClose = true;
    }
  }
  // The lock is released by now, so the link may call back into this connection without deadlock.
  auto self = shared_from_this();
  if (askForClose) {
    if (link_.wantClose) link_.wantClose(self);
  } else if (askForWrite) {
    if (link_.wantWrite) link_.wantWrite(self);
  }
}

bool LocalSocketConnection::flushLocked() {
  while (!out_.empty()) {
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full: the unsent tail stays in out_ for the next flush.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The peer has gone; what is queued cannot reach it.
    out_.clear();
    closing_ = true;
    return false;
  }
  return false;
}

bool LocalSocketConnection::flushQueued() {
  bool close = false;
  bool remaining = false;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    remaining = flushLocked();
    close = closing_;
  }
  if (close && link_.wantClose) link_.wantClose(shared_from_this());
  return remaining;
}

void LocalSocketConnection::closeFromServer() {
  MutexLock lock(mu_);
  // The destructor comes here too; a second close could hit a reused descriptor number.
  if (closed_) return;
  closed_ = true;
  out_.clear();
  if (fd_ >= 0) ::close(fd_);
}

bool LocalSocketConnection::isClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

std::size_t LocalSocketConnection::queuedBytes() const {
  MutexLock lock(mu_);
  return out_.size();
}

}  // namespace tarsel
