#pragma once
// FakeDaemon: a loopback listener that plays the daemon's end of the local
// socket for monitor tests. It publishes its port in a port file, accepts one
// connection at a time, records every frame body it reads, and sends raw
// bytes (whole frames, pieces of frames, garbage) on request.

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel::test {

class FakeDaemon {
 public:
  // Listens on an ephemeral port and writes `portFile` (0644).
  explicit FakeDaemon(std::string portFile);
  ~FakeDaemon();

  int port() const { return port_; }
  // True while a monitor is connected.
  bool connected() const;
  int connections() const { return connections_.load(); }
  // Frame bodies received so far, decoded.
  std::vector<Value> received() const;
  // Messages of a type received so far.
  std::vector<Value> receivedOfType(const std::string& type) const;
  // Sends bytes to the connected monitor; false when none is connected.
  bool sendRaw(const std::string& bytes);
  bool sendMessage(const Value& message);
  // Closes the current connection (the monitor sees the link drop).
  void dropConnection();

 private:
  void serve();
  std::string portFile_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable Mutex mu_;
  int clientFd_ TARSEL_GUARDED_BY(mu_) = -1;
  std::vector<Value> received_ TARSEL_GUARDED_BY(mu_);
  std::thread thread_;
};

// The frame of a body given as text (the length, then the bytes as they are).
std::string frameOf(const std::string& body);

}  // namespace tarsel::test
