#pragma once
// FdWatchThread: a thread that waits for one descriptor to become readable
// and calls a handler each time it is, until stop(). The platform's event
// watchers (logind, sd-bus, netlink, inotify) share it.
//
// Threads: start() and stop() from any thread but the watch thread itself.
// The descriptor stays owned by the caller and must stay open until stop().

#include <functional>
#include <thread>

#include "foundation/runtime/Status.h"

namespace tarsel {

class FdWatchThread {
 public:
  FdWatchThread() = default;
  ~FdWatchThread() { stop(); }
  FdWatchThread(const FdWatchThread&) = delete;
  FdWatchThread& operator=(const FdWatchThread&) = delete;

  // `events`: the poll events to wait for (POLLIN unless told). The handler
  // must consume what made the descriptor ready.
  [[nodiscard]] Status start(int fd, std::function<void()> onReady, short events = 0);
  // Ends the thread and waits for it.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  int wakeFd_ = -1;
};

}  // namespace tarsel
