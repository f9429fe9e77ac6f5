/*
 * Matches names against shell patterns, checks the shape of e-mail addresses, measures used space
 * and tests whether a path exists. The checks are independent and keep no state. Those that hand
 * text to C functions first turn away embedded NULs, which would cut the text short. Sizes come
 * from volume figures for a mount point and from a folder walk helper otherwise.
 */
#include "foundation/utils/MVUtility.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace tarsel {

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

bool MVUtility::isStringMatchesPattern(std::string_view string, std::string_view pattern) {
  if (hasNul(string) || hasNul(pattern)) return false;
  // Without FNM_PATHNAME a "*" also matches slashes, so "*.txt" matches "a/B.TXT".
  return ::fnmatch(std::string(pattern).c_str(), std::string(string).c_str(), FNM_CASEFOLD) == 0;
}

bool MVUtility::isEmailID(std::string_view text) {
  if (std::count(text.begin(), text.end(), '@') != 1) return false;
  const std::string_view domain = text.substr(text.find('@') + 1);
  const std::size_t dot = domain.find('.');
  return dot != std::string_view::npos && dot > 0;
}

std::optional<std::uint64_t> MVUtility::getFolderSize(const std::string& path, const MountTable& mounts) {
  if (path.empty() || hasNul(path)) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string normal = withoutTrailingSlashes(path);
  const auto volumes = listMountedVolumesPaths(mounts);
  // Trailing slashes are dropped on both sides, so "/Volumes/X/" still equals a mount listed as
  // "/Volumes/X".
  const bool isVolume = normal == "/" || std::any_of(volumes.begin(), volumes.end(), [&](const std::string& v) {
                          return withoutTrailingSlashes(v) == normal;
                        });
  if (isVolume) {
    auto space = mounts.spaceOf(normal);
    // Free space above the total would wrap the unsigned subtraction.
    if (!space || space->totalBytes < space->freeBytes) return std::nullopt;
    return space->totalBytes - space->freeBytes;
  }
  if (!S_ISDIR(st.st_mode)) return 0;
  return fastFolderSizeAtFSRef(path);
}

bool MVUtility::isFileExistsForAutoSync(const std::string& path) {
  if (path.empty() || hasNul(path)) return false;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent; a refused lookup, for example, counts as existing.
  return errno != ENOENT;
}

}  // namespace tarsel
