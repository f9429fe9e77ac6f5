/*
 * Replaces files whole, reads them back within a size bound, and sweeps up temporaries left by a
 * dead writer. The public write forms all end in writeAtomically, which runs create, chown, write,
 * chmod, fsync, close and rename as one chain carried by a single Status; the first failure stops
 * the chain and is what the caller gets. isTemporaryName recognises the names that chain makes, so
 * the pattern and the sweep must change together.
 */
#include "foundation/files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

namespace tarsel {

namespace {

// Gives the folder whose entry the rename changes: "/a/b" gives "/a", "/b" gives "/", and a bare
// "b" gives ".".
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The step's errno under the writer's own context text.
Status as(const Status& step, std::string context) {
  if (step) return step;
  return Status::error(std::move(context), step.errorNumber());
}

Status writeAtomically(FileSystem& fs, const std::string& path, std::string_view bytes, mode_t mode,
                       std::optional<std::pair<uid_t, gid_t>> owner) {
  if (path.empty()) return Status::error("empty path");
  // Sharing the target's folder keeps both names on one file system, which rename needs.
  // createTemporary puts the real name into tmpl for the later steps.
  std::string tmpl = path + ".tmp.XXXXXX";
  Result<int> made = fs.createTemporary(tmpl);
  if (!made) return as(made.status(), "create temporary file beside " + path);
  const int fd = made.value();
  Status st = Status::ok();
  // chown comes before chmod because a change of owner can clear the set-user-ID and set-group-ID
  // bits.
  if (owner) st = as(fs.setOwner(fd, owner->first, owner->second), "chown " + tmpl);
  if (st) st = as(fs.writeAll(fd, bytes), "write");
  if (st) st = as(fs.setMode(fd, mode), "chmod " + tmpl);
  // Flushed before the rename: otherwise a crash could leave the target's name on a file whose
  // data never reached the disk.
  if (st) st = as(fs.sync(fd), "fsync " + tmpl);
  // Closed even after a failed step, so the descriptor does not leak; a close error counts only
  // when no earlier one is held.
  if (Status closed = fs.close(fd); !closed && st) st = as(closed, "close " + tmpl);
  if (st) st = as(fs.rename(tmpl, path), "rename to " + path);
  if (!st) {
    // The target keeps its old contents; the half-made temporary goes.
    (void)fs.remove(tmpl);
    return st;
  }
  fs.syncFolder(folderOf(path));
  return Status::ok();
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeAtomically(realFileSystem(), path, bytes, mode, std::nullopt);
}

Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, uid_t owner,
                           gid_t group) {
  return writeAtomically(realFileSystem(), path, bytes, mode, std::make_pair(owner, group));
}

Status writeFileAtomically(FileSystem& fs, const std::string& path, std::string_view bytes, mode_t mode) {
  return writeAtomically(fs, path, bytes, mode, std::nullopt);
}

Status writeFileAtomically(FileSystem& fs, const std::string& path, std::string_view bytes, mode_t mode,
                           uid_t owner, gid_t group) {
  return writeAtomically(fs, path, bytes, mode, std::make_pair(owner, group));
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::fromErrno("open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Status st = Status::fromErrno("read " + path);
      ::close(fd);
      return st;
    }
    if (n == 0) break;
    // Checked before the append, so out never exceeds maxBytes: with a bound of 10 and 8 bytes
    // held, 2 more pass and 3 fail.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return Status::error("file too large: " + path, EFBIG);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// "<name>.tmp." and the six letters or digits mkostemp put in place of "XXXXXX".
bool isTemporaryName(const std::string& name) {
  constexpr std::string_view kMark = ".tmp.";
  // The mark takes 5 characters, the suffix 6, and at least one must come before them:
  // "a.tmp.Ab12Cd" has the minimum of 12.
  if (name.size() < kMark.size() + 7) return false;
  const std::size_t suffix = name.size() - 6;
  if (name.compare(suffix - kMark.size(), kMark.size(), kMark) != 0) return false;
  for (std::size_t i = suffix; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::size_t removeLeftoverTemporaries(const std::string& folder, std::chrono::system_clock::time_point before) {
  namespace fs = std::filesystem;
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  std::size_t removed = 0;
  std::error_code ec;
  // The iterator does not enter linked folders.
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!isTemporaryName(it->path().filename().string())) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link or folder bearing such a name is left alone.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const long long changed = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (changed < limit && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tarsel
