/*
 * Runs a poll loop on its own thread over two descriptors, the caller's and a private eventfd that
 * exists only to end the wait. stop() writes to the eventfd, joins, and closes it last, since the
 * thread polls it until it returns.
 */
#include "platform/events/FdWatchThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace tarsel {

Status FdWatchThread::start(int fd, std::function<void()> onReady, short events) {
  if (thread_.joinable()) return Status::error("watch thread already running");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return Status::fromErrno("eventfd");
  const int wake = wakeFd_;
  const short want = events ? events : POLLIN;
  thread_ = std::thread([fd, wake, want, onReady = std::move(onReady)] {
    for (;;) {
      pollfd p[2] = {{wake, POLLIN, 0}, {fd, want, 0}};
      const int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the caller's descriptor, so once stop() has written, onReady is not called
      // again even if both are ready.
      if (p[0].revents) return;
      if (p[1].revents & (POLLERR | POLLNVAL)) return;
      if (p[1].revents) onReady();
    }
  });
  return Status::ok();
}

void FdWatchThread::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  wakeFd_ = -1;
}

}  // namespace tarsel
