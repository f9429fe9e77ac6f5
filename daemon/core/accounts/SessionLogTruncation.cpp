#include "daemon/core/accounts/SessionLogTruncation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/files/AtomicFile.h"

namespace tarsel {

std::string_view SessionLogTruncation::keptPart(std::string_view tail, bool precededByLineEnd) {
  if (precededByLineEnd) return tail;
  const auto lf = tail.find('\n');
  if (lf != std::string_view::npos) return tail.substr(lf + 1);
  std::size_t i = 0;
  while (i < tail.size() && (static_cast<unsigned char>(tail[i]) & 0xC0) == 0x80) ++i;
  return tail.substr(i);
}

Status SessionLogTruncation::truncateFile(const std::string& path, bool& cut) {
  cut = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? Status::ok() : Status::fromErrno("open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kLimitBytes) {
    ::close(fd);
    return Status::ok();
  }
  // One byte more than is kept: it tells whether the kept part starts a line.
  std::vector<char> buffer(static_cast<std::size_t>(kKeepBytes + 1));
  const off_t offset = st.st_size - static_cast<off_t>(buffer.size());
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != buffer.size()) return Status::error("short read of " + path);
  const std::string_view tail(buffer.data() + 1, buffer.size() - 1);
  const std::string_view kept = keptPart(tail, buffer[0] == '\n');
  // The kept part takes the file's owner before it takes the name: a chown of
  // the path afterwards would follow a link a user put there meanwhile.
  const Status status = ::geteuid() == 0
                            ? writeFileAtomically(path, kept, st.st_mode & 07777, st.st_uid, st.st_gid)
                            : writeFileAtomically(path, kept, st.st_mode & 07777);
  if (!status) return status;
  cut = true;
  return Status::ok();
}

}  // namespace tarsel
