#include "foundation/files/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarsel {

Result<FileLock> FileLock::acquire(const std::string& path, Mode mode, bool wait) {
  if (path.empty()) return Status::error("lock: empty path", EINVAL);
  std::string lockPath = lockPathFor(path);
  // The lock file may lie in a folder its user can write: whatever stands
  // there is opened without blocking (a FIFO would hold the opener until a
  // writer came) and used only when it is a regular file.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | flags, 0644);
  // A lock file made by another user may be read-only for us; flock needs no write access.
  if (fd < 0 && errno == EACCES) fd = ::open(lockPath.c_str(), O_RDONLY | flags);
  if (fd < 0) return Status::fromErrno("open lock file " + lockPath);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::error("lock file " + lockPath + " is no regular file", EINVAL);
  }
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Status st = Status::fromErrno("lock " + lockPath);
    ::close(fd);
    return st;
  }
  return FileLock(fd, std::move(lockPath));
}

Result<FileLock> FileLock::lock(const std::string& path, Mode mode) { return acquire(path, mode, true); }

Result<FileLock> FileLock::tryLock(const std::string& path, Mode mode) { return acquire(path, mode, false); }

Result<FileLock> FileLock::lockWithTimeout(const std::string& path, Clock& clock, Clock::Duration timeout, Mode mode,
                                           Clock::Duration poll) {
  const Clock::Duration deadline = clock.uptime() + timeout;
  for (;;) {
    auto held = acquire(path, mode, false);
    if (held || held.status().errorNumber() != EWOULDBLOCK) return held;
    const Clock::Duration now = clock.uptime();
    if (now >= deadline) return Status::error("lock " + lockPathFor(path) + ": still held by another writer", ETIMEDOUT);
    clock.sleepFor(std::min(poll, deadline - now));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), lockPath_(std::move(other.lockPath_)) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = other.fd_;
    lockPath_ = std::move(other.lockPath_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tarsel
