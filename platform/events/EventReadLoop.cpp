/*
 * Waits on two descriptors, the event source and an eventfd, and passes each block read to onBlock
 * on the thread that called run. stop, called from elsewhere, sets a flag and writes to the
 * eventfd to end the wait.
 */
#include "platform/events/EventReadLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tarsel {

EventReadLoop::EventReadLoop() { wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

EventReadLoop::~EventReadLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status EventReadLoop::run(int fd, std::span<unsigned char> buffer, const char* what,
                          const std::function<void(std::size_t bytes)>& onBlock) {
  if (!usable() || fd < 0) return Status::error(std::string(what) + " could not be set up");
  // The exchange uses up the early stop, so the next run starts normally.
  if (stop_.exchange(false)) return Status::ok();  // stopped before it began
  std::uint64_t count;
  (void)!::read(wakeFd_, &count, sizeof count);  // a wake-up left by an earlier stop
  Status result = Status::ok();
  while (!stop_) {
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = Status::fromErrno(std::string("poll of the ") + what);
      break;
    }
    // Checked before the source, so a stop wins over waiting data.
    if (p[0].revents) break;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = Status::fromErrno(std::string("read of the ") + what);
      break;
    }
    if (n > 0 && !stop_) onBlock(static_cast<std::size_t>(n));
  }
  stop_ = false;
  return result;
}

void EventReadLoop::stop() {
  // The flag ends the loop after a block; the write wakes a poll that has no timeout.
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace tarsel
