/*
 * Reads a growing file through one descriptor kept open between calls, whose file offset remembers
 * where the last read stopped.
 */
#include "foundation/process/FileTail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarsel {

std::string FileTail::readNew() {
  std::string out;
  if (path_.empty()) return out;
  if (!fd_.valid()) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    fd_.reset(fd);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Ends at end of file or on a read error; bytes already gathered are still returned.
    break;
  }
  return out;
}

void FileTail::skipExisting() {
  // Closing first means that a failed open leaves the tail closed, so the next readNew starts at
  // offset 0.
  close();
  if (path_.empty()) return;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fd_.reset(fd);
  ::lseek(fd, 0, SEEK_END);
}

}  // namespace tarsel
