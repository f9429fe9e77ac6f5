/*
 * Copies chosen files out of a source folder into a fresh folder and hands that folder to a user.
 * lend() checks the parent, makes the folder, fills its files part through copyListed(), adds the
 * extras and changes the owner of the top folder last. The copying works on open folder
 * descriptors, one path component at a time, so a name is resolved in the folder just opened and
 * not by a full path. Once lend() has stored the path in the object, an early return removes the
 * half-made folder through the destructor.
 */
#include "daemon/operations/LentUploadFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/files/WriteAll.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// The components of a listed path; empty when one is "." or "..".
std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Running on to start == size lets a trailing slash yield one last empty piece, which is
  // dropped: "/a//b/" gives a and b.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "." || part == "..") return {};
    if (!part.empty()) parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool copyAll(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t r = ::read(from, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    if (!writeAll(to, std::string_view(buffer, static_cast<std::size_t>(r)))) return false;
  }
}

// A folder of the copy, made (0700, the owner's) or reused when this run made it.
UniqueFd folderIn(int parent, const std::string& name, const ChildCredentials& owner) {
  if (::mkdirat(parent, name.c_str(), 0700) == 0) {
    UniqueFd made(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.valid() && ::fchown(made.get(), owner.uid, owner.gid) != 0) return UniqueFd();
    return made;
  }
  // Two listed files in one folder meet here: the second finds the folder made for the first and
  // opens it, and O_NOFOLLOW turns down a link of that name.
  if (errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A new file of the copy (0600, the owner's) with `fill` writing its bytes.
template <class Fill>
Status newFileIn(int folder, const std::string& name, const ChildCredentials& owner, Fill fill) {
  // O_EXCL makes an existing name an error, so a file listed twice is copied once and its second
  // copy is left out.
  UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return Status::fromErrno("create " + name);
  if (!fill(file.get())) return Status::fromErrno("write " + name);
  if (::fchown(file.get(), owner.uid, owner.gid) != 0) return Status::fromErrno("chown " + name);
  return Status::ok();
}

// Copies one listed file from `source` into `files`; false (traced) when it cannot.
bool copyListed(int source, int files, const std::string& listed, const ChildCredentials& owner) {
  const std::vector<std::string> parts = componentsOf(listed);
  if (parts.empty()) {
    daemonTrace("Upload as the user: the listed name " + listed + " is not a plain path; left out", false);
    return false;
  }
  UniqueFd from;
  UniqueFd to;
  int fromFolder = source;
  int toFolder = files;
  // Opens every component but the last: for a/b/c.txt it steps into a, then b, and leaves c.txt to
  // the open after the loop. A target folder is made only once its source folder has opened.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd nextFrom(::openat(fromFolder, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd nextTo = nextFrom.valid() ? folderIn(toFolder, parts[i], owner) : UniqueFd();
    if (!nextFrom.valid() || !nextTo.valid()) {
      daemonTrace("Upload as the user: " + listed + " is not reached without a link (" + std::strerror(errno) + "); left out", false);
      return false;
    }
    // The moves close the previous pair of folders, so the plain descriptors must be refreshed
    // after them. The caller's source and files stay open.
    from = std::move(nextFrom);
    to = std::move(nextTo);
    fromFolder = from.get();
    toFolder = to.get();
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat then refuses
  // whatever is not a regular file.
  UniqueFd file(::openat(fromFolder, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    daemonTrace("Upload as the user: " + listed + " is not a regular file reached without a link; left out", false);
    return false;
  }
  const Status copied = newFileIn(toFolder, parts.back(), owner, [&](int out) {
    if (!copyAll(file.get(), out)) return false;
    // Set after the last write, which would otherwise change the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(out, times) == 0;
  });
  if (!copied) daemonTrace("Upload as the user: " + listed + " was not copied: " + copied.message(), false);
  return copied.isOk();
}

}  // namespace

Result<LentUploadFolder> LentUploadFolder::lend(const std::string& parent, const std::string& source,
                                               const std::vector<std::string>& listed,
                                               const std::vector<std::pair<std::string, std::string>>& extras,
                                               const ChildCredentials& owner) {
  if (owner.uid == 0) return Status::error("a folder is lent to a user, never to root", EPERM);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // The parent is root's: the user may only pass through it to his own folder.
  UniqueFd parentFd(openWithoutLinks(parent, O_RDONLY | O_DIRECTORY));
  struct stat st {};
  if (!parentFd.valid() || ::fstat(parentFd.get(), &st) != 0 || st.st_uid != 0 || ::fchmod(parentFd.get(), 0711) != 0)
    return Status::error("the parent of the lent folders " + parent + " is not root's own folder", EPERM);
  std::string made = parent + "/upXXXXXX";
  if (!::mkdtemp(made.data())) return Status::fromErrno("mkdtemp in " + parent);
  LentUploadFolder lent;
  lent.path_ = made;  // from here on the folder goes with the object
  UniqueFd top(openWithoutLinks(made, O_RDONLY | O_DIRECTORY));
  if (!top.valid()) return Status::fromErrno("open " + made);
  // This folder belongs to the user at once, but he cannot reach it while the top folder is still
  // root's 0700.
  UniqueFd files = folderIn(top.get(), "files", owner);
  if (!files.valid()) return Status::fromErrno("make " + made + "/files");
  UniqueFd sourceFd(openWithoutLinks(source, O_RDONLY | O_DIRECTORY));
  if (!sourceFd.valid()) return Status::fromErrno("open " + source);
  for (const auto& name : listed)
    if (copyListed(sourceFd.get(), files.get(), name, owner)) lent.copied_.push_back(name);
  for (const auto& [name, bytes] : extras) {
    // The slash test is needed besides the component count: "/key" has one component and is still
    // refused. The name files is taken by the copies.
    if (componentsOf(name).size() != 1 || name.find('/') != std::string::npos || name == "files")
      return Status::error("not a plain extra file name: " + name, EINVAL);
    const Status written =
        newFileIn(top.get(), name, owner, [&bytes = bytes](int out) { return writeAll(out, bytes); });
    if (!written) return written;
  }
  // Complete: now the user's.
  if (::fchown(top.get(), owner.uid, owner.gid) != 0) return Status::fromErrno("chown " + made);
  return lent;
}

// The exchange leaves the other path empty for certain, so only one object removes the folder.
LentUploadFolder::LentUploadFolder(LentUploadFolder&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), copied_(std::move(other.copied_)) {}

LentUploadFolder& LentUploadFolder::operator=(LentUploadFolder&& other) noexcept {
  if (this != &other) {
    // Takes over the folder held so far and removes it at the end of this block.
    LentUploadFolder gone(std::move(*this));
    path_ = std::exchange(other.path_, std::string());
    copied_ = std::move(other.copied_);
  }
  return *this;
}

LentUploadFolder::~LentUploadFolder() {
  // The path is empty after a move: the folder now belongs to another object.
  if (path_.empty()) return;
  if (const Status st = removeTreeWithoutLinks(path_); !st)
    daemonTrace("Upload as the user: the lent folder " + path_ + " stays: " + st.message(), false);
}

}  // namespace tarsel
