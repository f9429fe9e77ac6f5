#pragma once
// RealSessionMonitor: session changes at the console from logind
// (sd_login_monitor of "session": sessions that begin, end or become
// active); the active session is that of "seat0". Under a sandbox root it
// follows $TARSEL_ROOT/run/tarsel/console-user through inotify instead, and
// the console user named there stands for the active session.

#include <mutex>

#include "foundation/platform_api/SessionMonitor.h"
#include "platform/events/FdWatchThread.h"

struct sd_login_monitor;

namespace tarsel {

class RealSessionMonitor final : public SessionMonitor {
 public:
  RealSessionMonitor() = default;
  ~RealSessionMonitor() override { stop(); }
  Status start(Handler changed) override;
  void stop() override;
  std::string activeSession() const override;

 private:
  std::mutex mu_;
  FdWatchThread watch_;
  sd_login_monitor* monitor_ = nullptr;
  int inotifyFd_ = -1;
};

}  // namespace tarsel
