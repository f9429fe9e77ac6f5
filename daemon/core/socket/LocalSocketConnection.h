#pragma once
// LocalSocketConnection: one accepted connection of the daemon's local socket
// server. The server's thread reads it; any thread may write to it through
// writeData (the user registry sends framed messages that way).
//
// Writes are queued and go out whole and in call order; a write that cannot go
// out at once waits in the queue until the socket can take it. A peer that
// stops reading while more than kMaxQueuedBytes wait has its connection
// closed, so it cannot make the daemon hold unbounded memory. After the
// connection has closed, writes are dropped.
//
// Thread safety: every public member may be called from any thread. The file
// descriptor is closed only by the server's thread, under the same lock the
// writers take, so a writer never sends on a descriptor number that was reused.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/runtime/Mutex.h"
#include "foundation/socket/FrameReader.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/users/MonitorConnection.h"

namespace tarsel {

class LocalSocketServer;

class LocalSocketConnection final : public MonitorConnection,
                                    public std::enable_shared_from_this<LocalSocketConnection> {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;

  // What the connection asks of its server's thread: watch for the moment the
  // socket takes more bytes, or close the connection.
  struct ServerLink {
    std::function<void(const std::shared_ptr<LocalSocketConnection>&)> wantWrite;
    std::function<void(const std::shared_ptr<LocalSocketConnection>&)> wantClose;
  };

  LocalSocketConnection(int fd, std::uint16_t localPort, std::uint16_t peerPort, std::optional<uid_t> peerUid,
                        ServerLink link);
  ~LocalSocketConnection() override;
  LocalSocketConnection(const LocalSocketConnection&) = delete;
  LocalSocketConnection& operator=(const LocalSocketConnection&) = delete;

  void writeData(std::string bytes, long tag) override;
  std::uint16_t localPort() const override { return localPort_; }
  std::optional<uid_t> peerUid() const override { return peerUid_; }
  // The port of the peer's end (tells connections apart in trace lines).
  std::uint16_t peerPort() const { return peerPort_; }
  bool isClosed() const;
  // Bytes queued and not yet sent.
  std::size_t queuedBytes() const;

  // --- For the server's thread only ---
  int fd() const { return fd_; }
  FrameReader& reader() { return reader_; }
  // Sends what it can; true while bytes remain queued.
  bool flushQueued();
  // Closes the descriptor; later writes are dropped. Idempotent.
  void closeFromServer();

 private:
  friend class LocalSocketServer;
  bool flushLocked() TARSEL_REQUIRES(mu_);

  // The server's bookkeeping. Messages handed to the delegate and not yet
  // handled, and whether reading waits for them (any thread):
  std::atomic<std::size_t> messagesInFlight_{0};
  std::atomic<bool> readPaused_{false};
  // Server thread only: whether it waits for the socket to take bytes, and
  // the partial-frame bytes counted against the peer's user.
  bool wantsWrite_ = false;
  std::size_t countedBytes_ = 0;

  const int fd_;
  const std::uint16_t localPort_;
  const std::uint16_t peerPort_;
  const std::optional<uid_t> peerUid_;
  const ServerLink link_;
  FrameReader reader_;  // server thread only

  mutable Mutex mu_;
  std::string out_ TARSEL_GUARDED_BY(mu_);
  bool closed_ TARSEL_GUARDED_BY(mu_) = false;
  bool closing_ TARSEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsel
