#include "foundation/utils/MVUtility.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarsel {

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Bytes the files below `folder` occupy on disk (allocated blocks); links are
// not followed and folders themselves add nothing.
std::uint64_t bytesOnDiskBelow(const std::string& folder) {
  std::uint64_t total = 0;
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st{};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(dir + (dir.back() == '/' ? "" : "/") + e->d_name);
      } else {
        total += static_cast<std::uint64_t>(st.st_blocks) * 512u;
      }
    }
    ::closedir(d);
  }
  return total;
}

}  // namespace

bool MVUtility::isStringMatchesPattern(std::string_view string, std::string_view pattern) {
  if (hasNul(string) || hasNul(pattern)) return false;
  return ::fnmatch(std::string(pattern).c_str(), std::string(string).c_str(), FNM_CASEFOLD) == 0;
}

bool MVUtility::isEmailID(std::string_view text) {
  if (std::count(text.begin(), text.end(), '@') != 1) return false;
  const std::string_view domain = text.substr(text.find('@') + 1);
  const std::size_t dot = domain.find('.');
  return dot != std::string_view::npos && dot > 0;
}

std::optional<std::uint64_t> MVUtility::getFolderSize(const std::string& path,
                                                      const std::vector<std::string>& mountedVolumePaths) {
  if (path.empty() || hasNul(path)) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string normal = withoutTrailingSlashes(path);
  const bool isVolume = normal == "/" || std::any_of(mountedVolumePaths.begin(), mountedVolumePaths.end(),
                                                     [&](const std::string& v) { return withoutTrailingSlashes(v) == normal; });
  if (isVolume) {
    struct statvfs vfs{};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  }
  if (!S_ISDIR(st.st_mode)) return 0;
  return bytesOnDiskBelow(path);
}

bool MVUtility::isFileExistsForAutoSync(const std::string& path) {
  if (path.empty() || hasNul(path)) return false;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace tarsel
