/*
 * Carries out file operations under the rights of one profile user. Each method first builds an
 * AsProfileUser, checks that the rights were taken, and only then touches the file system; the
 * rights last until the method returns. Methods with a Status or Result report refused rights as
 * EPERM, while the plain queries answer as if nothing were there. Files opened here are checked
 * through their descriptor, so the check and the later reads or writes concern the same file.
 */
#include "daemon/schedule_logs/ProfileFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "foundation/files/AtomicFile.h"

namespace tarsel {

namespace {

// The profile user's rights for one call; none when the daemon acts as itself.
class AsProfileUser {
 public:
  AsProfileUser(uid_t uid, gid_t gid, const std::string& name) {
    // With uid 0 no rights object is made, and ok() then counts as success because there is
    // nothing to take.
    if (uid != 0) rights_.emplace(uid, gid, name);
  }
  bool ok() const { return !rights_ || rights_->active(); }

 private:
  std::optional<ScopedUserRights> rights_;
};

Status denied(const std::string& path) { return Status::error("cannot take the profile user's rights for " + path, EPERM); }

}  // namespace

Status ProfileFiles::makeFolders(const std::string& folder) const {
  AsProfileUser as(uid_, gid_, userName_);
  if (!as.ok()) return denied(folder);
  if (folder.empty() || folder[0] != '/') return Status::error("not an absolute folder: " + folder, EINVAL);
  std::string current;
  std::size_t pos = 1;
  // Makes the path one component at a time and skips empty ones: "/a//b/" makes "/a" and then
  // "/a/b".
  while (pos <= folder.size()) {
    const std::size_t next = folder.find('/', pos);
    const std::size_t end = next == std::string::npos ? folder.size() : next;
    if (end > pos) {
      current += "/" + folder.substr(pos, end - pos);
      // EEXIST is accepted whatever lies at that path, so the stat after the loop has to confirm
      // that the result is a folder.
      if (::mkdir(current.c_str(), folderMode()) != 0 && errno != EEXIST) return Status::fromErrno("mkdir " + current);
    }
    pos = end + 1;
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::error("not a folder: " + folder, ENOTDIR);
  return Status::ok();
}

bool ProfileFiles::exists(const std::string& path) const {
  AsProfileUser as(uid_, gid_, userName_);
  struct stat st{};
  // lstat makes a link count as existing even when its target is gone. writeDataAtTheOffSet then
  // takes the append path for it, where O_NOFOLLOW refuses the link.
  return as.ok() && ::lstat(path.c_str(), &st) == 0;
}

bool ProfileFiles::isFolder(const std::string& path) const {
  AsProfileUser as(uid_, gid_, userName_);
  struct stat st{};
  return as.ok() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> ProfileFiles::fileSize(const std::string& path) const {
  AsProfileUser as(uid_, gid_, userName_);
  struct stat st{};
  if (!as.ok() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> ProfileFiles::read(const std::string& path, std::size_t maxBytes) const {
  AsProfileUser as(uid_, gid_, userName_);
  if (!as.ok()) return std::nullopt;
  return OwnRightsDayFiles().read(path, maxBytes);
}

Status ProfileFiles::writeAtomically(const std::string& path, std::string_view bytes) const {
  AsProfileUser as(uid_, gid_, userName_);
  if (!as.ok()) return denied(path);
  return writeFileAtomically(path, bytes, fileMode());
}

Status ProfileFiles::append(const std::string& path, std::string_view bytes) const {
  AsProfileUser as(uid_, gid_, userName_);
  if (!as.ok()) return denied(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader. Such an open fails, and
  // other kinds of file are turned away by the fstat below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, fileMode());
  if (fd < 0) return Status::fromErrno("open " + path);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::error("not a regular file: " + path, EINVAL);
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
  // done until all bytes are out. An error midway leaves the part already appended in the file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Status s = Status::fromErrno("write " + path);
      ::close(fd);
      return s;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Status::fromErrno("close " + path);
  return Status::ok();
}

// The old file stays in place until the final rename, so a failure at an earlier step leaves it
// untouched. The copy callback gets both descriptors but must not close them, since they are
// closed here.
Status ProfileFiles::rewrite(const std::string& path,
                             const std::function<Result<bool>(int from, int to)>& copy) const {
  AsProfileUser as(uid_, gid_, userName_);
  if (!as.ok()) return denied(path);
  const int from = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (from < 0) return Status::fromErrno("open " + path);
  struct stat st{};
  if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(from);
    return Status::error("not a regular file: " + path, EINVAL);
  }
  // The temporary file lies in the same folder because rename cannot cross file systems. mkostemp
  // replaces the six X characters in tmpl, which holds the real name from then on.
  std::string tmpl = path + ".tmp.XXXXXX";
  const int to = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (to < 0) {
    // The status is made before close, which could overwrite errno.
    Status s = Status::fromErrno("create temporary file beside " + path);
    ::close(from);
    return s;
  }
  Result<bool> changed = copy(from, to);
  ::close(from);
  Status s = changed.status();
  // mkostemp makes the file 0600, so the mode is set here for the daemon's own files, which are
  // 0644.
  if (s.isOk() && ::fchmod(to, fileMode()) != 0) s = Status::fromErrno("chmod " + tmpl);
  // The data is flushed before the rename, so that after a crash the name does not lead to a file
  // whose contents never reached the disk. An unchanged file skips this because its copy is thrown
  // away.
  if (s.isOk() && changed.value() && ::fsync(to) != 0) s = Status::fromErrno("fsync " + tmpl);
  if (::close(to) != 0 && s.isOk()) s = Status::fromErrno("close " + tmpl);
  if (s.isOk() && changed.value() && ::rename(tmpl.c_str(), path.c_str()) != 0)
    s = Status::fromErrno("rename to " + path);
  // The temporary file is removed after an error and also when copy answered false; only a
  // completed rename uses it up.
  if (!s.isOk() || !changed.value()) ::unlink(tmpl.c_str());
  return s;
}

Result<FileLock> ProfileFiles::lock(const std::string& path) const {
  AsProfileUser as(uid_, gid_, userName_);
  if (!as.ok()) return denied(path);
  // The lock file lies where the user can hold it: tried, never waited on.
  return FileLock::tryLock(path);
}

Status ProfileFiles::rename(const std::string& from, const std::string& to) const {
  AsProfileUser as(uid_, gid_, userName_);
  if (!as.ok()) return denied(from);
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::fromErrno("rename " + from);
  return Status::ok();
}

Status ProfileFiles::moveWithoutReplacing(const std::string& from, const std::string& to) const {
  AsProfileUser as(uid_, gid_, userName_);
  if (!as.ok()) return denied(from);
  // RENAME_NOREPLACE makes the kernel check and move in one step, so a file that appears at the
  // target in the meantime is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return Status::fromErrno("move " + from);
  return Status::ok();
}

Status ProfileFiles::removeFile(const std::string& path) const {
  AsProfileUser as(uid_, gid_, userName_);
  if (!as.ok()) return denied(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::fromErrno("unlink " + path);
  return Status::ok();
}

}  // namespace tarsel
