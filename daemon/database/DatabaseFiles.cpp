/*
 * Creates, deletes and renames a SQLite database file along with the side files SQLite names by
 * adding a suffix to its path. In remove and move the main file decides the outcome: if it fails,
 * no companion is touched, and a companion's own failure goes unreported.
 */
#include "daemon/database/DatabaseFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarsel::dbfiles {

namespace {
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Status prepare(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Status::fromErrno("cannot create " + path);
  Status s;
  // The mode given to open applies only to a newly made file; fchmod also covers one that was
  // already there.
  if (::fchmod(fd, 0600) != 0) s = Status::fromErrno("cannot set the mode of " + path);
  ::close(fd);
  return s;
}

Status remove(const std::string& path) {
  Status s;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) s = Status::fromErrno("cannot remove " + path);
  if (!s.isOk()) return s;  // a database that stays keeps its journal too
  for (const char* suffix : kCompanions) ::unlink((path + suffix).c_str());
  return s;
}

Status move(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::fromErrno("cannot move " + from + " to " + to);
  for (const char* suffix : kCompanions) {
    const std::string companion = from + suffix;
    if (exists(companion)) ::rename(companion.c_str(), (to + suffix).c_str());
  }
  return Status::ok();
}

}  // namespace tarsel::dbfiles
