/*
 * Walks a folder tree and resets permission bits, remembering the first failed change while it
 * goes on with the other entries. openForMonitors() checks the root, fixes it, then decides for
 * each folder below whether to descend. What remains goes to fixEntry(), which judges the mode
 * again on an open descriptor. The two mode helpers only compute on bits and touch no file.
 */
#include "daemon/core/accounts/ProductFolderModes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/keys/UserStateFolder.h"

namespace tarsel {

namespace fs = std::filesystem;

// The mask also drops set-id and sticky bits, and the owner always ends with read and write: 0664
// becomes 0644, 0444 becomes 0644, 04775 becomes 0755.
unsigned ProductFolderModes::fileMode(unsigned currentMode) { return (currentMode & 0755u) | 0600u; }

// 0700 and 02775 are both kept; 0750 is neither private nor shared, so such a folder is opened to
// 0755.
bool ProductFolderModes::keepsFolderAsItIs(unsigned mode) {
  const bool isPrivate = (mode & 077u) == 0;
  const bool isShared = (mode & S_ISGID) != 0;
  return isPrivate || isShared;
}

namespace {

// Changes one entry through a descriptor opened without following a link, so
// the entry that is checked is the entry that is changed.
Status fixEntry(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the entry has become a FIFO since it
  // was listed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOENT || errno == ENXIO) return Status::ok();  // a link, gone, a socket
    return Status::fromErrno("open " + path.string());
  }
  struct stat st {};
  Status result = Status::ok();
  if (::fstat(fd, &st) != 0) {
    result = Status::fromErrno("stat " + path.string());
  } else if (S_ISDIR(st.st_mode)) {
    if (!ProductFolderModes::keepsFolderAsItIs(st.st_mode) && (st.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) != 0)
      result = Status::fromErrno("chmod " + path.string());
  } else if (S_ISREG(st.st_mode)) {
    const unsigned wanted = ProductFolderModes::fileMode(st.st_mode & 07777);
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0)
      result = Status::fromErrno("chmod " + path.string());
  }
  ::close(fd);
  return result;
}

}  // namespace

Status ProductFolderModes::openForMonitors(const std::string& root) {
  if (root.empty() || root[0] != '/') return Status::error("product folder: not an absolute path: " + root);
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(root, ec);
  if (ec || canonical == "/" || canonical.empty()) return Status::error("product folder: refused: " + root);
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory)
    return Status::error("product folder: not a folder: " + root);

  // The users' state folders belong to their users: neither they nor what
  // they hold change here.
  const fs::path scheduleFolder = fs::weakly_canonical(fs::path(UserStateFolder::parent()), ec);
  ec.clear();

  // The iterator yields only what lies below the root, so the root needs its own call.
  Status first = fixEntry(root);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Status::error("product folder: cannot list " + root + ": " + ec.message(), ec.value());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (first) first = Status::error("product folder: walk: " + ec.message(), ec.value());
      ec.clear();
      continue;
    }
    const auto type = it->symlink_status(ec).type();
    if (ec || type == fs::file_type::symlink) continue;
    if (type != fs::file_type::directory && type != fs::file_type::regular) continue;
    if (type == fs::file_type::directory) {
      struct stat st {};
      // The entry's path is resolved before the comparison because scheduleFolder was resolved
      // too; an unresolved spelling of the same folder would not match.
      if (::lstat(it->path().c_str(), &st) == 0 &&
          (keepsFolderAsItIs(st.st_mode) || fs::weakly_canonical(it->path(), ec) == scheduleFolder)) {
        // A private or shared folder and all it holds stay as they are.
        it.disable_recursion_pending();
        continue;
      }
    }
    Status st = fixEntry(it->path());
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace tarsel
