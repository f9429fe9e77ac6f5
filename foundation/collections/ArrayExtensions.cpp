/*
 * Stores arrays as keyed-archive files, reads them back, and filters lists of paths. Writing
 * encodes the array, replaces the file atomically and then sets its mode; reading undoes this
 * under a size limit and checks that the root is an array. Failures come back as false or nullopt,
 * with the reason in an optional Status. The path filters need no file format: one compares text,
 * the other combines the mount table with a stat of each path.
 */
#include "foundation/collections/ArrayExtensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/files/AtomicFile.h"

namespace tarsel {

namespace {

// Archives beyond this size are not ours: refuse them instead of reading them whole.
constexpr std::size_t kMaxArchiveFile = 64u << 20;

// Sets the mode of what is at `path` without following a symbolic link there.
Status setMode(const std::string& path, mode_t mode) {
  // O_NONBLOCK keeps the open from hanging when a FIFO is at the path. The mode is then changed
  // through the descriptor, so it lands on the very file that was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::fromErrno("open " + path);
  // The Status is built before close, which could overwrite errno.
  Status st = ::fchmod(fd, mode) == 0 ? Status::ok() : Status::fromErrno("chmod " + path);
  ::close(fd);
  return st;
}

// The folder itself counts as below. Trailing slashes are trimmed first, so "/media/disk/" and
// "/media/disk" give the same answer, but a lone "/" is kept.
bool isBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  std::string_view base(folder);
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (path.compare(0, base.size(), base) != 0) return false;
  if (path.size() == base.size()) return true;
  // "/" already ends in the separator, so for "/x" there is no second slash to look for.
  return base == "/" || path[base.size()] == '/';
}

}  // namespace

bool ArrayExtensions::writeToArchivedFile(const ArchiveValue::Array& array, const std::string& path,
                                          std::string_view rootKey, mode_t mode, Status* failure) {
  Status st = Status::ok();
  if (path.empty()) {
    st = Status::error("archived file: no path", EINVAL);
  } else {
    auto bytes = KeyedArchive::archivedData(ArchiveValue(array), rootKey, PlistFormat::Binary);
    st = bytes ? writeFileAtomically(path, *bytes, mode) : bytes.status();
    // The mode is set on whatever file is there now, the old one included.
    (void)setMode(path, mode);
  }
  // `failure` is left untouched on success, and a failed mode change is not reported.
  if (!st && failure) *failure = st;
  return st.isOk();
}

std::optional<ArchiveValue::Array> ArrayExtensions::initWithContentsOfArchivedFile(const std::string& path,
                                                                                  std::string_view rootKey,
                                                                                  Status* failure) {
  auto fail = [&](Status st) -> std::optional<ArchiveValue::Array> {
    if (failure) *failure = std::move(st);
    return std::nullopt;
  };
  if (path.empty()) return fail(Status::error("archived file: no path", EINVAL));
  auto bytes = readWholeFile(path, kMaxArchiveFile);
  if (!bytes) return fail(bytes.status());
  auto root = KeyedArchive::unarchive(*bytes, rootKey);
  if (!root) return fail(Status::error(path + ": " + root.status().context()));
  if (root->isNull()) return ArchiveValue::Array{};
  if (!root->isArray())
    return fail(Status::error(path + ": the object under \"" + std::string(rootKey) + "\" is not an array"));
  return root->array();
}

std::vector<std::string> ArrayExtensions::objectsWithPrefix(const std::vector<std::string>& array,
                                                            std::string_view prefix) {
  std::vector<std::string> out;
  // A string shorter than the prefix compares unequal, and an empty prefix matches every element.
  for (const auto& s : array)
    if (s.compare(0, prefix.size(), prefix) == 0) out.push_back(s);
  return out;
}

void ArrayExtensions::filterRemovableMediaFilePaths(std::vector<std::string>& paths, const MountTable& mounts) {
  // A medium mounted at /media/disk holds /media/disk/x, not /media/disk2/x.
  for (const auto& volume : mounts.volumes()) {
    if (volume.kind != MountEntry::Kind::Removable) continue;
    std::erase_if(paths, [&](const std::string& p) { return isBelow(p, volume.mountPoint); });
  }
  // stat follows symbolic links, so a dangling link is dropped too, as is a path that no mount
  // contains.
  std::erase_if(paths, [&](const std::string& p) {
    struct stat st{};
    if (p.empty() || ::stat(p.c_str(), &st) != 0) return true;
    auto mount = mounts.mountContaining(p);
    return !mount || mount->kind == MountEntry::Kind::Network;
  });
}

}  // namespace tarsel
