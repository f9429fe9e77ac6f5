#pragma once
// DaemonLink: the monitor's end of the daemon's local socket. It finds the
// port in the port file (read afresh before every attempt, so a daemon that
// restarted on another port is found), connects to 127.0.0.1, checks that the
// socket at the other end belongs to the daemon's user, then reads frames
// until the link drops, and tries again (ReconnectPolicy: at once, then
// 0.5 s doubling to 5 s, waited on the Clock).
//
// Frames: FrameReader. A frame longer than 16 MiB closes the link (nothing
// after it can be trusted); an empty body, one that is not JSON or not an
// object is skipped with a trace line and reading goes on.
//
// Threads: one reading thread of its own does the connecting and reading.
// The events are posted through `mainLoop` (the monitor's main run loop), in
// the order they happened; none is told after the link is destroyed, as long
// as the destructor runs on the thread that runs the posted tasks. send() may be called from any thread.
//
// Ownership: destroying the link closes its socket and ends its thread: a
// replaced link leaves nothing connected behind.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"
#include "monitor/core/link/ReconnectPolicy.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

// What the link tells its owner, on the monitor's main thread (while the
// link lives).
class DaemonLinkEventService {
 public:
  virtual ~DaemonLinkEventService() = default;
  // The link is up: send the announcement.
  virtual void linkConnected() = 0;
  // One decoded frame body (a JSON object).
  virtual void linkMessage(const Value& body) = 0;
  // A connect failed or the link dropped.
  virtual void linkDisconnected() = 0;
};

class DaemonLink {
 public:
  using Task = std::function<void()>;
  struct Services {
    std::string portFilePath;
    uid_t daemonUid = 0;  // owner of the port file and of the daemon's socket
    Clock* clock = nullptr;  // required
    // Where the events run (the monitor's main loop); nullptr: the link's thread.
    MainLoopPostService* mainLoop = nullptr;
    DaemonLinkEventService* events = nullptr;  // nullptr: nobody is told
  };

  explicit DaemonLink(Services services);
  ~DaemonLink();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // Starts the reading thread (the first attempt is made at once).
  void start();
  // Frames and writes one message; false when the link is down (nothing is
  // queued: what the daemon must know again it learns from the announcement).
  bool send(const Value& message);
  bool isConnected() const;
  // Connect attempts so far (tests).
  int attempts() const { return attempts_.load(); }

 private:
  void run();
  int connectOnce();  // a connected descriptor, or -1
  void readUntilClosed(int fd);
  void post(Task task);
  void waitBeforeNextAttempt(ReconnectPolicy::Duration delay);

  Services services_;
  std::shared_ptr<std::atomic<bool>> alive_;
  Clock& clock_;

  mutable Mutex fdMu_;
  int fd_ TARSEL_GUARDED_BY(fdMu_) = -1;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // under stopMu_
  int wakePipe_[2] = {-1, -1};
  std::atomic<int> attempts_{0};
  std::thread thread_;
};

}  // namespace tarsel::monitor
