#pragma once
// HeldFileLock: another process holding the flock of one lock file, as a
// user's own process can (flock needs the file open for reading only), until
// the object ends it. The process takes the lock before the constructor
// returns; `held()` tells whether it did.

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "tests/support/EndChild.h"

namespace tarsel::test {

class HeldFileLock {
 public:
  // `lockPath`: the lock file itself ("<file>.lock"). With `uid`, the process
  // holds it with that user's rights (and `gid`), opened for reading only.
  explicit HeldFileLock(const std::string& lockPath, uid_t uid = 0, gid_t gid = 0) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Opened before the switch (the test's temporary root is root's 0700);
      // read-only for a user, which is all flock needs.
      const int fd = ::open(lockPath.c_str(), uid != 0 ? O_RDONLY : (O_RDWR | O_CREAT), 0644);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) _exit(120);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(121);
      (void)!::write(ready[1], "1", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (pid_ > 0) watchChild(pid_);
    char c = 0;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldFileLock() { release(); }
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;

  bool held() const { return held_; }
  // Ends the process: the lock is free once this returns.
  void release() {
    if (pid_ > 0) killChild(pid_);
    pid_ = -1;
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace tarsel::test
