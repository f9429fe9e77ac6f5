#include "daemon/database/sqlite/FolderWalk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tarsel::folderwalk {

UniqueFd openFolder(const std::string& folder, bool create, int openFlags) {
  if (folder.empty() || folder[0] != '/') {
    errno = EINVAL;
    return UniqueFd();
  }
  // The way down is walked with O_PATH (search rights only, as a path
  // lookup needs); the folder reached is opened again as asked.
  const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd current(::open("/", flags));
  std::size_t at = 1;
  while (current.valid() && at < folder.size()) {
    std::size_t slash = folder.find('/', at);
    if (slash == std::string::npos) slash = folder.size();
    const std::string part = folder.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    if (create && ::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
    current.reset(::openat(current.get(), part.c_str(), flags));
  }
  if (!current.valid() || (openFlags & O_PATH)) return current;
  return UniqueFd(::openat(current.get(), ".", openFlags | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace tarsel::folderwalk
