#pragma once
// LocalSocketServer: the daemon's TCP server for the monitors and the main
// desktop application. It listens on 127.0.0.1 only, on a port the system
// chooses, and serves every connection from one thread of its own (epoll).
//
// Each connection's bytes are cut into frames (FrameReader). A complete
// message, an accepted connection and a closed connection are handed to the
// delegate as tasks on the delegate queue (the daemon's main queue), in the
// order they happened, so the delegate sees one event at a time. A frame that
// is empty, not JSON or not a JSON object is skipped with a trace line; a
// frame longer than 16 MiB, or a connection that ends in the middle of a
// frame, closes that one connection with a trace line. Other connections are
// not disturbed.
//
// The peer's user id is looked up when a connection is accepted
// (PeerCredentials) and travels with the connection.
//
// Every local user can connect, so one user must not starve the others
// (LocalSocketLimits): connections are capped in total and per user; the
// partial-frame bytes held for one user's connections are capped; a
// connection whose messages wait unhandled is not read further until the
// delegate catches up (a peer cannot queue unbounded work); a peer that does
// not read what is sent to it is dropped (LocalSocketConnection). When the
// process runs out of descriptors, a reserve descriptor is given up to accept
// and close the waiting connection, with one trace line, so the server never
// spins on a listening socket it cannot serve.
//
// Lifetime: stop() (also run by the destructor) joins the thread and closes
// every connection; tasks already queued for the delegate are skipped from
// then on, but the owner must still not destroy the delegate while one of
// them runs (drain the delegate queue first).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/socket/LocalSocketConnection.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/Status.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class LocalSocketServerDelegate {
 public:
  virtual ~LocalSocketServerDelegate() = default;
  // All three run on the delegate queue.
  virtual void socketDidAcceptNewSocket(const std::shared_ptr<LocalSocketConnection>& connection) = 0;
  // `message`: the JSON object of one frame.
  virtual void socketDidReadMessage(const std::shared_ptr<LocalSocketConnection>& connection,
                                    const Value& message) = 0;
  virtual void socketDidDisconnect(const std::shared_ptr<LocalSocketConnection>& connection) = 0;
};

struct LocalSocketLimits {
  std::size_t maxConnections = 512;
  std::size_t maxConnectionsPerUser = 64;
  // Partial-frame bytes held for all connections of one user.
  std::size_t maxBufferedBytesPerUser = 48u << 20;
  // Messages of one connection handed to the delegate and not yet handled;
  // reading resumes at half of it.
  std::size_t maxMessagesInFlight = 64;
};

class LocalSocketServer {
 public:
  using Trace = std::function<void(const std::string& line)>;

  // `trace` receives the lines about refused frames (the daemon trace when empty).
  LocalSocketServer(LocalSocketServerDelegate& delegate, DispatchQueue& delegateQueue, Trace trace = {},
                    LocalSocketLimits limits = {});
  ~LocalSocketServer();
  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;

  // Opens the listening socket on 127.0.0.1, port 0, and starts serving.
  // Returns the port. Fails (and serves nothing) when the socket cannot be
  // opened, bound or listened on; may be called again after a failure.
  Result<std::uint16_t> listen();
  // Stops serving and closes every connection. Idempotent.
  void stop();
  std::uint16_t port() const { return port_.load(); }
  bool isListening() const { return running_.load(); }
  // The connections that are open now.
  std::size_t connectionCount() const;

 private:
  void run();
  void acceptAll();
  bool shedOneConnection();
  void refuse(int fd, const std::string& why);
  void readFrom(const std::shared_ptr<LocalSocketConnection>& connection);
  void postMessage(const std::shared_ptr<LocalSocketConnection>& connection, Value message);
  void pauseReading(const std::shared_ptr<LocalSocketConnection>& connection);
  void resumeReading(const std::shared_ptr<LocalSocketConnection>& connection);
  void closeConnection(const std::shared_ptr<LocalSocketConnection>& connection);
  void handlePendingRequests();
  void setWriteInterest(const std::shared_ptr<LocalSocketConnection>& connection, bool on);
  void updateInterest(const LocalSocketConnection& connection);
  void post(std::function<void()> task);
  // Queues `task` in the line of the connection's user and posts one turn.
  void postInTurn(const LocalSocketConnection& connection, std::function<void()> task);
  std::string describe(const LocalSocketConnection& connection) const;

  // What connections ask of the server's thread. Shared with the connections,
  // which may outlive the server (the user registry keeps them).
  struct Requests {
    enum class Kind { Write, Close, Resume };
    Mutex mu;
    int wakeFd TARSEL_GUARDED_BY(mu) = -1;  // -1 once the server has stopped
    std::vector<std::weak_ptr<LocalSocketConnection>> wantWrite TARSEL_GUARDED_BY(mu);
    std::vector<std::weak_ptr<LocalSocketConnection>> wantClose TARSEL_GUARDED_BY(mu);
    std::vector<std::weak_ptr<LocalSocketConnection>> wantResume TARSEL_GUARDED_BY(mu);
    void add(Kind kind, const std::shared_ptr<LocalSocketConnection>& connection);
    void wake();
  };

  // The users' lines of events for the delegate (shared with the posted
  // turns, which may run after the server is gone).
  struct Turns {
    Mutex mu;
    std::map<std::int64_t, std::deque<std::function<void()>>> lines TARSEL_GUARDED_BY(mu);
    std::int64_t lastServed TARSEL_GUARDED_BY(mu) = -2;  // below every user key
    // The next event: the first of the next user after the one served last.
    std::function<void()> next();
  };

  // What one user's connections hold (server thread only).
  struct Usage {
    std::size_t connections = 0;
    std::size_t bufferedBytes = 0;
  };
  static std::int64_t userKey(const LocalSocketConnection& connection);

  LocalSocketServerDelegate& delegate_;
  DispatchQueue& queue_;
  Trace trace_;
  const LocalSocketLimits limits_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
  std::shared_ptr<Turns> turns_ = std::make_shared<Turns>();

  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::thread thread_;

  // Server thread only: the open connections by descriptor, what each user
  // holds (uid, -1 for peers whose user is unknown), the descriptor given up
  // when the process has no other, and the state of the shedding.
  std::map<int, std::shared_ptr<LocalSocketConnection>> connections_;
  std::map<std::int64_t, Usage> usage_;
  int reserveFd_ = -1;
  bool outOfDescriptors_ = false;
  bool acceptPaused_ = false;
  std::size_t refusedConnections_ = 0;
  std::atomic<std::size_t> connectionCount_{0};
};

}  // namespace tarsel
