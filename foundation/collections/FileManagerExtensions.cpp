#include "foundation/collections/FileManagerExtensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarsel {

void FileManagerExtensions::createDirectoryHierarchyAtPath(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  // Each prefix that ends before a "/" is a parent; the whole path comes last.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;  // "//" or a trailing "/"
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0) continue;
    // The umask may have narrowed the mode; set it on the folder just made,
    // never through a symbolic link put in its place.
    int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::fchmod(fd, mode);
      ::close(fd);
    }
  }
}

}  // namespace tarsel
