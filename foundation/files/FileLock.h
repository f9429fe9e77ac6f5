#pragma once
// FileLock: an advisory lock (flock) on the sibling lock file "<path>.lock" of
// a file that several writers share (the schedule file: the daemon and every
// user's monitor). Writers hold it around their whole read-modify-write; the
// atomic rename of the data file never disturbs it, because the lock lives on
// a file of its own. The lock file is left in place after use: removing it
// would let two writers lock two different files.
//
// flock locks belong to an open file, so two FileLocks on one path exclude
// each other even inside one process (threads included).
//
// Move-only. The destructor releases the lock. Thread-compatible: one object
// is used by one thread at a time.

#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class FileLock {
 public:
  enum class Mode { Exclusive, Shared };

  static std::string lockPathFor(const std::string& path) { return path + ".lock"; }

  // Blocks until the lock is held. Fails when the lock file cannot be opened
  // or created (its folder is missing, or a symbolic link stands in its place),
  // and with EINVAL when something other than a regular file stands there (a
  // FIFO or device is never opened in a way that waits).
  static Result<FileLock> lock(const std::string& path, Mode mode = Mode::Exclusive);
  // Fails at once, with EWOULDBLOCK, while another holder has it.
  static Result<FileLock> tryLock(const std::string& path, Mode mode = Mode::Exclusive);
  // Tries again every `poll` of the clock's time until `timeout` has passed;
  // then fails with ETIMEDOUT.
  static Result<FileLock> lockWithTimeout(const std::string& path, Clock& clock, Clock::Duration timeout,
                                          Mode mode = Mode::Exclusive,
                                          Clock::Duration poll = std::chrono::milliseconds(100));

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  void unlock();
  bool isLocked() const { return fd_ >= 0; }
  const std::string& lockPath() const { return lockPath_; }

 private:
  FileLock(int fd, std::string lockPath) : fd_(fd), lockPath_(std::move(lockPath)) {}
  static Result<FileLock> acquire(const std::string& path, Mode mode, bool wait);

  int fd_ = -1;
  std::string lockPath_;
};

}  // namespace tarsel
