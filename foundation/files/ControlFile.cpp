/*
 * Overwrites a small file in place, so a process that already holds it open reads the new value
 * from the same inode. The steps are ordered around that: open or create, check the type on the
 * descriptor, write from offset 0, and only then cut the length.
 */
#include "foundation/files/ControlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/files/UniqueFd.h"

namespace tarsel {

Status writeControlFile(const std::string& path, std::string_view text, mode_t mode) {
  if (path.empty()) return Status::error("control file: no path", EINVAL);
  // O_NONBLOCK: a FIFO put at the name would otherwise hold the writer.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // O_EXCL tells a new file from an existing one, so the chmod below touches only a file made
  // here. O_TRUNC is left out because it would empty the file before the new bytes are in.
  UniqueFd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode));
  const bool created = fd.valid();
  if (!created && errno == EEXIST) fd.reset(::open(path.c_str(), kFlags));
  if (!fd.valid()) return Status::fromErrno("open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::fromErrno("stat " + path);
  if (!S_ISREG(st.st_mode)) return Status::error("control file " + path + " is not a regular file", EINVAL);
  // A file this call created has exactly `mode`, whatever the umask.
  if (created && ::fchmod(fd.get(), mode) != 0) return Status::fromErrno("chmod " + path);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::fromErrno("write " + path);
    done += static_cast<std::size_t>(n);
  }
  // Cutting comes last; for an empty text the loop is skipped and this call alone empties the
  // file.
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return Status::fromErrno("truncate " + path);
  return Status::ok();
}

}  // namespace tarsel
