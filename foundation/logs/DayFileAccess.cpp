/*
 * Runs each day-file operation as a direct system call or through the shared lock and atomic-write
 * helpers, and reports a failed call as nullopt or as a Status.
 */
#include "foundation/logs/DayFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/files/AtomicFile.h"

namespace tarsel {

bool OwnRightsDayFiles::exists(const std::string& path) const {
  // Looks at the name itself, so a dangling link counts as existing although read() refuses it.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> OwnRightsDayFiles::read(const std::string& path, std::size_t maxBytes) const {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
  // turns away whatever is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the append: a file of exactly maxBytes comes back whole, one byte more gives
    // nullopt and not a cut text.
    if (n <= 0 || out.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      if (n != 0) return std::nullopt;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status OwnRightsDayFiles::writeAtomically(const std::string& path, std::string_view bytes) const {
  return writeFileAtomically(path, bytes, 0600);
}

Result<FileLock> OwnRightsDayFiles::lock(const std::string& path) const { return FileLock::lock(path); }

Status OwnRightsDayFiles::rename(const std::string& from, const std::string& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::fromErrno("rename " + from);
  return Status::ok();
}

Status OwnRightsDayFiles::removeFile(const std::string& path) const {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::fromErrno("unlink " + path);
  return Status::ok();
}

}  // namespace tarsel
