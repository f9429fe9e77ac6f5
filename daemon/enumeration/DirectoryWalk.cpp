#include "daemon/enumeration/DirectoryWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/core/accounts/ScopedUserRights.h"

namespace tarsel {

namespace {

struct Entry {
  std::string name;
  struct stat facts{};
  int statError = 0;
  int readError = 0;
};

struct Frame {
  int fd = -1;
  std::string path;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Whether the read test of a regular file can be left out: its owner is the
// one the test would run as and the owner may read it. For the owner the
// mode's owner bits decide (access lists keep them as the owner's entry), so
// the answer is the one faccessat would give; any other file is asked.
bool ownerMayRead(const struct stat& facts, uid_t asUid) {
  return facts.st_uid == asUid && (facts.st_mode & S_IRUSR) != 0;
}

// Reads every name of an open folder and the attributes of each, and with
// `checkRead` whether each regular file may be read (with the thread's
// file-system ids, `asUid`: AT_EACCESS); the errno of the listing (0 when it
// read to the end).
int listFolder(int fd, std::vector<Entry>& out, bool checkRead, uid_t asUid) {
  alignas(linux_dirent64) char buffer[32768];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const linux_dirent64*>(buffer + off);
      if (d->d_reclen == 0) return EIO;
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      Entry e;
      e.name = name;
      if (::fstatat(fd, name, &e.facts, AT_SYMLINK_NOFOLLOW) != 0) e.statError = errno;
      else if (checkRead && S_ISREG(e.facts.st_mode) && !ownerMayRead(e.facts, asUid) &&
               ::faccessat(fd, name, R_OK, AT_EACCESS) != 0)
        e.readError = errno;
      out.push_back(std::move(e));
    }
  }
}

class Rights {
 public:
  explicit Rights(const std::optional<MeasuringUser>& user) {
    if (user) scope_ = std::make_unique<ScopedUserRights>(user->uid, user->gid, user->name);
  }
  // With the user's groups already resolved.
  Rights(const std::optional<MeasuringUser>& user, const std::vector<gid_t>& groups) {
    if (user) scope_ = std::make_unique<ScopedUserRights>(user->uid, user->gid, groups);
  }
  bool usable() const { return !scope_ || scope_->active(); }

 private:
  std::unique_ptr<ScopedUserRights> scope_;
};

}  // namespace

std::string DirectoryWalk::join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

int DirectoryWalk::statPath(const std::string& path, struct stat& facts) const {
  Rights rights(rights_);
  if (!rights.usable()) return EPERM;
  return ::lstat(path.c_str(), &facts) == 0 ? 0 : errno;
}

int DirectoryWalk::readAccess(const std::string& path) const {
  if (!rights_) return 0;
  Rights rights(rights_);
  if (!rights.usable()) return EPERM;
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
}

void DirectoryWalk::walk(const std::string& root, Visitor& visitor) const {
  std::vector<Frame> stack;
  // The user's groups are looked up once for the walk; the ids are taken
  // for each folder's reads and given back before the visitor runs.
  const bool asRoot = ::geteuid() == 0;
  const std::vector<gid_t> groups =
      rights_ && asRoot ? ScopedUserRights::groupsOf(rights_->name, rights_->gid) : std::vector<gid_t>{};
  // The file-system uid the read tests run as.
  const uid_t asUid = rights_ && asRoot ? rights_->uid : ::geteuid();
  auto open = [&](int parentFd, const std::string& path, const char* name) -> bool {
    Frame frame;
    frame.path = path;
    int error = 0;
    {
      Rights rights(rights_, groups);
      if (!rights.usable()) {
        error = EPERM;
      } else {
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        frame.fd = parentFd >= 0 ? ::openat(parentFd, name, flags) : ::open(path.c_str(), flags);
        if (frame.fd < 0) error = errno;
        else error = listFolder(frame.fd, frame.entries, rights_.has_value(), asUid);
      }
    }
    if (error != 0) {
      if (frame.fd >= 0) ::close(frame.fd);
      visitor.listingFailed(path, error);
      return false;
    }
    stack.push_back(std::move(frame));
    visitor.enteredFolder(path, stack.size() - 1);
    return true;
  };
  if (!open(-1, root, nullptr)) return;
  std::string path;  // reused for every item
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      ::close(top.fd);
      stack.pop_back();
      continue;
    }
    const Entry& e = top.entries[top.next++];
    path.assign(top.path);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(e.name);
    const Item item{path, e.facts, e.statError, stack.size(), e.readError, top.path.size()};
    const Next next = visitor.visit(item);
    if (next == Next::Stop) break;
    if (next == Next::Continue && item.isFolder()) open(top.fd, path, e.name.c_str());
  }
  for (auto& frame : stack) ::close(frame.fd);
}

}  // namespace tarsel
