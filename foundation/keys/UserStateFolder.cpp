/*
 * Derives each local user's folder from key-table templates and creates, checks or opens it.
 * `file`, `keyPath`, `ensure` and the lookups all start from `path()`, whose empty string means a
 * refused name, so each tests for it before going on. `ensure` gives the folder its owner;
 * `ownerOf`, `isOwnedBy` and `openFolder` later read that owner back from the folder itself.
 */
#include "foundation/keys/UserStateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <vector>

#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel::UserStateFolder {

namespace {

// Makes `folder` when missing, then gives it owner and mode through a
// descriptor opened without following a link.
Status ensureFolder(const std::string& folder, uid_t uid, gid_t gid, mode_t mode) {
  // An existing entry is no error here: it goes through the same checks below as a new one. The
  // umask can narrow the mode given to mkdir, which the later fchmod makes good.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return Status::fromErrno("mkdir " + folder);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Status::fromErrno("open " + folder);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::fromErrno("stat " + folder);
  if (!S_ISDIR(st.st_mode)) return Status::error(folder + ": not a folder", ENOTDIR);
  // Both comparisons use the one fstat above, so a folder that is already right is not touched.
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd.get(), uid, gid) != 0)
    return Status::fromErrno("chown " + folder);
  // The mask drops the file-type bits but keeps set-id and sticky: 040700 compares as 0700, while
  // 01755 differs from 0755 and is reset.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return Status::fromErrno("chmod " + folder);
  return Status::ok();
}

}  // namespace

std::string parent() { return standardizePath(MVLocalizedString("UserStateParentFolderPath")); }

std::string path(std::string_view localUser) {
  if (!isSinglePathComponent(localUser)) return "";
  return standardizePath(fillPlaceholders(MVLocalizedString("UserStateFolderPath"), {localUser}));
}

std::string file(std::string_view localUser, std::string_view fileName) {
  const std::string folder = path(localUser);
  if (folder.empty() || !isSinglePathComponent(fileName)) return "";
  return folder + "/" + std::string(fileName);
}

std::string keyPath(std::string_view key, std::string_view localUser, std::initializer_list<std::string_view> more) {
  const std::string folder = path(localUser);
  if (folder.empty()) return "";
  std::vector<std::string_view> args{localUser};
  for (std::string_view name : more) {
    if (!isSinglePathComponent(name)) return "";
    args.push_back(name);
  }
  const std::string filled = standardizePath(fillPlaceholders(MVLocalizedString(key), std::span<const std::string_view>(args)));
  // The slash belongs to the comparison. With the folder "/s/ann", "/s/annex/f" fails on its
  // seventh character, and "/s/ann/" fails on size (7 <= 7) because it names nothing inside.
  if (filled.size() <= folder.size() + 1 || filled.compare(0, folder.size() + 1, folder + "/") != 0) return "";
  // A placeholder still unfilled would otherwise pass as a literal part of a file name.
  if (filled.find("%@") != std::string::npos) return "";
  return filled;
}

Status ensure(std::string_view localUser, uid_t uid, gid_t gid) {
  const std::string folder = path(localUser);
  if (folder.empty()) return Status::error("user state folder: not a user name", EINVAL);
  const std::string top = parent();
  std::error_code ec;
  // The error code is not read: if these folders are still missing, the mkdir in `ensureFolder`
  // fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(top).parent_path(), ec);
  if (Status st = ensureFolder(top, 0, 0, kParentMode); !st) return st;
  return ensureFolder(folder, uid, gid, kFolderMode);
}

Status writeAsFolderOwner(const std::string& filePath, std::string_view bytes, mode_t mode) {
  const std::size_t slash = filePath.rfind('/');
  // A trailing slash leaves no file name: "/a/" has its last slash at 2, and 2 + 1 equals the
  // size.
  if (filePath.empty() || filePath[0] != '/' || slash == std::string::npos || slash + 1 == filePath.size())
    return Status::error("not an absolute file path: " + filePath, EINVAL);
  const std::string folder = slash == 0 ? "/" : filePath.substr(0, slash);
  struct stat st {};
  // lstat describes a link itself, so a link as the last component is refused instead of lending
  // its target's owner to the file.
  if (::lstat(folder.c_str(), &st) != 0) return Status::fromErrno("stat " + folder);
  if (!S_ISDIR(st.st_mode)) return Status::error(folder + ": not a folder", ENOTDIR);
  return writeFileInUserFolder(filePath, bytes, mode, std::pair{st.st_uid, st.st_gid});
}

std::optional<std::pair<uid_t, gid_t>> ownerOf(std::string_view localUser) {
  const std::string folder = path(localUser);
  struct stat st {};
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_uid, st.st_gid};
}

bool isOwnedBy(std::string_view localUser, uid_t uid) {
  const std::string folder = path(localUser);
  struct stat st {};
  return !folder.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

Result<UniqueFd> openFolder(std::string_view localUser, uid_t uid) {
  const std::string folder = path(localUser);
  if (folder.empty()) return Status::error("user state folder: not a user name", EINVAL);
  const std::string top = parent();
  // The openat below needs a single name, since O_NOFOLLOW guards only the last component. With
  // the parent "/s", "/s/ann" passes and "/s/a/b" is refused for its second slash.
  if (folder.size() <= top.size() + 1 || folder.compare(0, top.size() + 1, top + "/") != 0 ||
      folder.find('/', top.size() + 1) != std::string::npos)
    return Status::error(folder + ": not directly in " + top, EINVAL);
  UniqueFd parentFd(openWithoutLinks(top, O_RDONLY | O_DIRECTORY));
  if (!parentFd.valid()) return Status::fromErrno("open " + top);
  struct stat st {};
  if (::fstat(parentFd.get(), &st) != 0) return Status::fromErrno("stat " + top);
  // Anyone who can write the parent could rename or replace the folders in it, so this must hold
  // before a name is looked up there.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return Status::error(top + ": not root's alone", EPERM);
  const std::string name = folder.substr(top.size() + 1);
  UniqueFd fd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // A link in place of the folder: O_NOFOLLOW with O_DIRECTORY says ENOTDIR.
    const int error = errno;
    struct stat link {};
    if (::fstatat(parentFd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
      return Status::error(folder + ": a link, not the user's folder", ELOOP);
    // fstatat may have overwritten errno; the status must carry the reason the open failed.
    errno = error;
    return Status::fromErrno("open " + folder);
  }
  // The checks run on the descriptor that is returned, so they hold for that very folder even if
  // the path is renamed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Status::fromErrno("stat " + folder);
  if (!S_ISDIR(st.st_mode)) return Status::error(folder + ": not a folder", ENOTDIR);
  if (st.st_uid != uid) return Status::error(folder + ": not the folder of uid " + std::to_string(uid), EPERM);
  return fd;
}

}  // namespace tarsel::UserStateFolder
