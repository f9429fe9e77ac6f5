/*
 * Reads, writes and deletes under paths where other users may be able to swap entries for links or
 * special files. openWithoutLinks walks a path one part at a time and yields a descriptor; the
 * other functions then act on that descriptor or on names relative to it, so a later change to the
 * path above does not redirect them. Checks of type and size are made on the opened file, not on
 * its name.
 */
#include "foundation/files/UntrustedFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <random>
#include <vector>

#include "foundation/files/UniqueFd.h"

namespace tarsel {

// Needs an absolute path, else fails with EINVAL. The parts still to visit wait in a queue while
// dir holds the folder reached so far; a permitted link puts its target's parts at the front of
// the queue. Answers a descriptor the caller must close, or -1 with errno set.
int openWithoutLinks(const std::string& path, int flags) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  std::deque<std::string> parts;
  // Splits on "/" and skips empty parts, so "/a//b/" gives "a" and "b". Collecting them in found
  // first keeps their order when they go in at the front.
  auto push = [&parts](const std::string& text, bool front) {
    std::vector<std::string> found;
    std::size_t begin = 0;
    while (begin <= text.size()) {
      std::size_t end = text.find('/', begin);
      if (end == std::string::npos) end = text.size();
      if (end > begin) found.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    if (front) parts.insert(parts.begin(), found.begin(), found.end());
    else parts.insert(parts.end(), found.begin(), found.end());
  };
  push(path, false);
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -1;
  int linksFollowed = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    if (part == ".") continue;
    struct stat st {};
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      // Only a folder link the administrator made is followed; a user's
      // never, and none in place of the file itself.
      if (parts.empty() || st.st_uid != 0 || ++linksFollowed > 40) {
        errno = ELOOP;
        return -1;
      }
      char target[4096];
      const ssize_t n = ::readlinkat(dir.get(), part.c_str(), target, sizeof target - 1);
      if (n <= 0) return -1;
      const std::string text(target, static_cast<std::size_t>(n));
      // An absolute target starts again from the root, a relative one goes on from the folder that
      // holds the link. With "/a/b" and "a" linking to "c/d", the queue changes from "b" to "c",
      // "d", "b".
      if (text[0] == '/') dir.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir.valid()) return -1;
      push(text, true);
      continue;
    }
    // O_NOFOLLOW repeats the link check at the open itself, since the entry may have been replaced
    // after fstatat.
    if (parts.empty()) return ::openat(dir.get(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0);
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    dir = std::move(next);
  }
  // Reached when no named part is left to open, as for "/" or a path ending in "/.": the folder
  // itself is opened with the caller's flags.
  return ::openat(dir.get(), ".", flags | O_CLOEXEC, 0);
}

Result<std::string> readUntrustedFile(const std::string& path, std::size_t maxBytes) {
  if (path.empty()) return Status::error("no path");
  // O_NONBLOCK keeps a FIFO from holding the open until a writer comes, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the regular-file check then refuses both.
  UniqueFd fd(openWithoutLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Status::fromErrno("open " + path);
  return readOpenedUntrustedFile(fd.get(), path, maxBytes);
}

// Reads from the descriptor's current offset and leaves it open for the caller; path is used only
// in error texts.
Result<std::string> readOpenedUntrustedFile(int fd, const std::string& path, std::size_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::fromErrno("stat " + path);
  if (!S_ISREG(st.st_mode)) return Status::error(path + " is not a regular file", EINVAL);
  // Refuses a large file before any memory is reserved for it. The loop checks again because the
  // file can grow while it is read.
  if (static_cast<std::size_t>(st.st_size) > maxBytes) return Status::error("file too large: " + path, EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno("read " + path);
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return Status::error("file too large: " + path, EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Creates, renames and cleans up by name relative to one open folder, so all three happen in the
// same folder even if its path is changed meanwhile. On failure the target keeps its old contents.
Status writeFileInUserFolder(const std::string& path, std::string_view bytes, mode_t mode,
                             std::optional<std::pair<uid_t, gid_t>> owner) {
  const auto slash = path.rfind('/');
  // Refuses a path with no slash and one ending in a slash, which names no file.
  if (slash == std::string::npos || slash + 1 >= path.size()) return Status::error("not a file path: " + path);
  const std::string name = path.substr(slash + 1);
  const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd folder(openWithoutLinks(folderPath, O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return Status::fromErrno("open folder " + folderPath);
  std::random_device random;
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temporary = "." + name + ".tmp." + std::to_string(random());
    // O_EXCL makes sure the file is new; a name already taken draws another number, up to 16
    // times, while other errors end the attempt. Mode 0600 keeps the contents private until the
    // fchmod below.
    fd.reset(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return Status::fromErrno("create temporary file beside " + path);
  }
  if (!fd.valid()) return Status::fromErrno("create temporary file beside " + path);
  Status st = Status::ok();
  if (owner && ::fchown(fd.get(), owner->first, owner->second) != 0) st = Status::fromErrno("chown " + path);
  for (std::size_t done = 0; st && done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = Status::fromErrno("write " + path);
    else done += static_cast<std::size_t>(n);
  }
  if (st && ::fchmod(fd.get(), mode) != 0) st = Status::fromErrno("chmod " + path);
  // The data is flushed before the rename, so that after a crash the final name does not stand on
  // unwritten contents.
  if (st && ::fsync(fd.get()) != 0) st = Status::fromErrno("fsync " + path);
  fd.reset();
  if (st && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
    st = Status::fromErrno("rename to " + path);
  if (!st) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return st;
  }
  ::fsync(folder.get());
  return Status::ok();
}

namespace {

// Empties the folder open as `dir`; entries are removed by name relative to
// it, folders entered with O_NOFOLLOW.
Status emptyFolderAt(int dir, const std::string& where, int depth) {
  // The top folder is depth 0 and each level keeps a descriptor open, so the limit bounds both the
  // recursion and the descriptors in use.
  if (depth > 256) return Status::error("folder too deep: " + where, ELOOP);
  // closedir closes the descriptor that fdopendir took over; the duplicate lets dir stay open for
  // the removals below.
  const int listFd = ::dup(dir);
  if (listFd < 0) return Status::fromErrno("dup " + where);
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    ::close(listFd);
    return Status::fromErrno("list " + where);
  }
  // All names are collected before the first removal, because deleting during readdir leaves it
  // unspecified what the listing still returns.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(list)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(list);
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // unlinkat without AT_REMOVEDIR refuses a folder with EISDIR on Linux and EPERM on other
    // systems. EPERM can also concern a plain file, which then fails the O_DIRECTORY open below
    // and is reported.
    if (errno != EISDIR && errno != EPERM) return Status::fromErrno("remove " + where + "/" + name);
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (errno == ENOENT) continue;
      return Status::fromErrno("open " + where + "/" + name);
    }
    if (Status s = emptyFolderAt(sub.get(), where + "/" + name, depth + 1); !s) return s;
    // A folder can be removed only once empty, hence after the recursion; if something was added
    // to it meanwhile, this fails and the error is returned.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return Status::fromErrno("remove " + where + "/" + name);
  }
  return Status::ok();
}

}  // namespace

// Deletes the folder and everything in it, children first. A folder or parent that is already gone
// counts as success, so a repeated call does no harm.
Status removeTreeWithoutLinks(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return Status::error("not a folder path: " + path);
  const std::string name = path.substr(slash + 1);
  // "." and ".." would name the parent folder or the one above it, not an entry inside the parent.
  if (name == "." || name == "..") return Status::error("not a folder path: " + path);
  const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd parent(openWithoutLinks(parentPath, O_RDONLY | O_DIRECTORY));
  if (!parent.valid()) return errno == ENOENT ? Status::ok() : Status::fromErrno("open folder " + parentPath);
  UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return Status::ok();
    // A link or a file in the folder's place: removed itself, never followed.
    if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(parent.get(), name.c_str(), 0) == 0) return Status::ok();
    return Status::fromErrno("open folder " + path);
  }
  if (Status s = emptyFolderAt(folder.get(), path, 0); !s) return s;
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Status::fromErrno("remove " + path);
  return Status::ok();
}

}  // namespace tarsel
