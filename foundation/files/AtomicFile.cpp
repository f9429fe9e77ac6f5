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

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Status::ok();
}

Status writeAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                       std::optional<std::pair<uid_t, gid_t>> owner) {
  if (path.empty()) return Status::error("empty path");
  std::string tmpl = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Status::fromErrno("create temporary file beside " + path);
  Status st = Status::ok();
  if (owner && ::fchown(fd, owner->first, owner->second) != 0) st = Status::fromErrno("chown " + tmpl);
  if (st) st = writeAll(fd, bytes);
  if (st && ::fchmod(fd, mode) != 0) st = Status::fromErrno("chmod " + tmpl);
  if (st && ::fsync(fd) != 0) st = Status::fromErrno("fsync " + tmpl);
  if (::close(fd) != 0 && st) st = Status::fromErrno("close " + tmpl);
  if (st && ::rename(tmpl.c_str(), path.c_str()) != 0) st = Status::fromErrno("rename to " + path);
  if (!st) {
    ::unlink(tmpl.c_str());
    return st;
  }
  int dfd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::ok();
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeAtomically(path, bytes, mode, std::nullopt);
}

Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, uid_t owner,
                           gid_t group) {
  return writeAtomically(path, bytes, mode, std::make_pair(owner, group));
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
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const long long changed = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (changed < limit && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tarsel
