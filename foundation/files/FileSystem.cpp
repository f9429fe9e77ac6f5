/*
 * Carries out the FileSystem operations with POSIX calls on descriptors and paths, turning a
 * failed call into a Status that holds its errno. No state is kept between calls, so one shared
 * instance serves every caller of realFileSystem.
 */
#include "foundation/files/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarsel {

Result<int> RealFileSystem::createTemporary(std::string& pathTemplate) {
  // mkostemp overwrites the X's inside the string's own buffer and creates the file with mode
  // 0600, so other users cannot read it before setMode.
  const int fd = ::mkostemp(pathTemplate.data(), O_CLOEXEC);
  if (fd < 0) return Status::fromErrno("create temporary file " + pathTemplate);
  return fd;
}

Status RealFileSystem::writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, p moves on 4 and left becomes 6.
    // Empty input makes no call at all.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Status::ok();
}

Status RealFileSystem::setOwner(int fd, uid_t owner, gid_t group) {
  if (::fchown(fd, owner, group) != 0) return Status::fromErrno("chown");
  return Status::ok();
}

Status RealFileSystem::setMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return Status::fromErrno("chmod");
  return Status::ok();
}

Status RealFileSystem::sync(int fd) {
  if (::fsync(fd) != 0) return Status::fromErrno("fsync");
  return Status::ok();
}

Status RealFileSystem::close(int fd) {
  // Not retried on EINTR: Linux has already released the number by then, and a second close could
  // hit a descriptor another thread just opened.
  if (::close(fd) != 0) return Status::fromErrno("close");
  return Status::ok();
}

Status RealFileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::fromErrno("rename to " + to);
  return Status::ok();
}

Status RealFileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Status::fromErrno("remove " + path);
  return Status::ok();
}

void RealFileSystem::syncFolder(const std::string& folder) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

FileSystem& realFileSystem() {
  static RealFileSystem* const instance = new RealFileSystem();  // never freed: used until the process ends
  return *instance;
}

}  // namespace tarsel
