#pragma once
// RestartWindow: a daemon start within 120 seconds of the last recorded one
// skips the start-up pass of remote management and makes up for it 120
// seconds later. While the pass waits, DaemonRunState's "started within five
// minutes" flag is set (the scheduler's daily account check reads it).
//
// The record (the restart marker, "lastTimeDaemonStarted") is root's, outside
// any home, 0644; it is rewritten only by a start outside the window, so a run
// of quick restarts keeps measuring from the same date.
//
// Threads: begin() on any thread; the deferred pass runs on the remote run loop.

#include <functional>
#include <string>

#include "daemon/core/DaemonRunState.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"

namespace tarsel::remote {

class RestartWindow {
 public:
  static constexpr auto kWindow = std::chrono::seconds(120);

  struct Services {
    Clock* clock = nullptr;           // required
    DaemonRunState* runState = nullptr;  // required
    RunLoop* loop = nullptr;          // required: where the deferred pass runs
  };
  RestartWindow(Services services, std::string markerPath);
  ~RestartWindow();
  RestartWindow(const RestartWindow&) = delete;
  RestartWindow& operator=(const RestartWindow&) = delete;

  // Decides this start. Outside the window: writes a fresh marker, clears the
  // flag and returns false (the pass runs now). Inside: sets the flag, leaves
  // the marker, schedules `deferred` kWindow later (the flag cleared just before
  // it runs) and returns true (the pass skips every profile now).
  bool begin(std::function<void()> deferred);

 private:
  Services services_;
  std::string markerPath_;
};

}  // namespace tarsel::remote
