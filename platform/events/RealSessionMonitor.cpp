/*
 * Signals that the console session may have changed and looks up the current one on request.
 * start() picks one of two sources, an inotify watch under a sandbox root or the logind monitor
 * otherwise, and runs it on watch_. The handler gets no details; activeSession() makes the same
 * sandbox choice and queries the state anew.
 */
#include "platform/events/RealSessionMonitor.h"

#include <sys/inotify.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "foundation/paths/SystemRoot.h"
#include "platform/RealConsoleUser.h"

namespace tarsel {

Status RealSessionMonitor::start(Handler changed) {
  std::lock_guard lock(mu_);
  if (watch_.running()) return Status::error("session monitor already running");
  if (isSandboxRoot()) {
    const std::string folder = systemRootPrefix() + "/run/tarsel";
    inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd_ < 0) return Status::fromErrno("inotify_init1");
    // The folder is watched instead of the file, so the file may be absent at first, be deleted or
    // be replaced by a rename. The folder itself must exist, or start() fails.
    if (::inotify_add_watch(inotifyFd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
      Status st = Status::fromErrno("inotify_add_watch " + folder);
      ::close(inotifyFd_);
      inotifyFd_ = -1;
      return st;
    }
    const int fd = inotifyFd_;
    return watch_.start(fd, [fd, changed] {
      alignas(inotify_event) char buffer[8192];
      bool relevant = false;
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
          if (e->len && std::strcmp(e->name, "console-user") == 0) relevant = true;
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      // Several matching records drained in one run lead to a single call.
      if (relevant) changed();
    });
  }
  const int r = sd_login_monitor_new("session", &monitor_);
  if (r < 0) return Status::error("sd_login_monitor_new", -r);
  const int fd = sd_login_monitor_get_fd(monitor_);
  sd_login_monitor* m = monitor_;
  const short events = static_cast<short>(sd_login_monitor_get_events(m));
  // The callback flushes the monitor first; otherwise its descriptor would stay readable and wake
  // the thread again.
  return watch_.start(
      fd,
      [m, changed] {
        (void)sd_login_monitor_flush(m);
        changed();
      },
      events);
}

void RealSessionMonitor::stop() {
  std::lock_guard lock(mu_);
  // The callback uses the monitor and the descriptor, so the watch must end before either is
  // released.
  watch_.stop();
  if (monitor_) monitor_ = sd_login_monitor_unref(monitor_);
  if (inotifyFd_ >= 0) {
    ::close(inotifyFd_);
    inotifyFd_ = -1;
  }
}

std::string RealSessionMonitor::activeSession() const {
  if (isSandboxRoot()) return consoleUserFromSandboxFile().value_or("");
  char* session = nullptr;
  if (sd_seat_get_active("seat0", &session, nullptr) < 0 || !session) return "";
  std::string id(session);
  // sd-login allocates the string with malloc and leaves it to the caller to free.
  std::free(session);
  return id;
}

}  // namespace tarsel
