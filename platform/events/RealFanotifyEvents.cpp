/*
 * Marks whole file systems for fanotify and reports their changes as events with full paths.
 * setFolders() sets the marks and keeps one open directory per file system; run() reads blocks
 * through the shared read loop, decodes them and translates them with resolve() as the resolver.
 * resolve() needs that open directory to turn a folder handle into a path, and remembers the
 * answers in named_. A handle from a file system without an entry in mountFds_ stays unresolved.
 */
#include "platform/events/RealFanotifyEvents.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/events/RealInotifyEvents.h"

namespace tarsel {

namespace {

constexpr std::size_t kNamedFolders = 4096;
constexpr std::uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;

}  // namespace

RealFanotifyEvents::RealFanotifyEvents() {
  fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fd_ >= 0) {
    // Renames need a kernel that reports them; ask once on a harmless mark.
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_RENAME | FAN_ONDIR, AT_FDCWD, "/") != 0) {
      ::close(fd_);
      // Makes usable() false, so setFolders() and run() answer with an error and the destructor
      // does not close the descriptor a second time.
      fd_ = -1;
    } else {
      (void)::fanotify_mark(fd_, FAN_MARK_REMOVE, FAN_RENAME | FAN_ONDIR, AT_FDCWD, "/");
    }
  }
}

RealFanotifyEvents::~RealFanotifyEvents() {
  {
    MutexLock lock(mu_);
    for (const auto& [id, fd] : mountFds_) ::close(fd);
  }
  if (fd_ >= 0) ::close(fd_);
}

Status RealFanotifyEvents::setFolders(const std::vector<std::string>& folders) {
  if (!usable()) return Status::error("fanotify could not be set up");
  MutexLock lock(mu_);
  (void)::fanotify_mark(fd_, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
  for (const auto& [id, fd] : mountFds_) ::close(fd);
  mountFds_.clear();
  // A folder that fails is skipped and its error kept. The error is returned only if no file
  // system could be marked: with one folder missing and another marked, the result is ok.
  Status last = Status::ok();
  for (const auto& folder : folders) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      last = Status::fromErrno("open " + folder);
      continue;
    }
    struct statfs fs{};
    if (::fstatfs(dir, &fs) != 0) {
      last = Status::fromErrno("statfs " + folder);
      ::close(dir);
      continue;
    }
    std::array<std::int32_t, 2> id{};
    std::memcpy(id.data(), &fs.f_fsid, sizeof id);
    // The mark covers the whole file system, so a second folder with the same id needs neither
    // another mark nor another descriptor.
    if (mountFds_.count(id)) {
      ::close(dir);
      continue;
    }
    if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, folder.c_str()) != 0) {
      last = Status::fromErrno("fanotify_mark " + folder);
      ::close(dir);
      continue;
    }
    mountFds_[id] = dir;
  }
  if (mountFds_.empty() && !folders.empty()) return last;
  return Status::ok();
}

std::optional<std::string> RealFanotifyEvents::resolve(const FanotifyName& name) {
  // The key is the raw bytes of the file system id, the handle type and the handle. The first two
  // have fixed sizes, so different handles cannot run together into the same key.
  std::string key(reinterpret_cast<const char*>(name.fsid.data()), sizeof name.fsid);
  key.append(reinterpret_cast<const char*>(&name.handleType), sizeof name.handleType);
  key.append(name.handle.begin(), name.handle.end());
  if (auto it = named_.find(key); it != named_.end()) return it->second;
  int mountFd = -1;
  {
    MutexLock lock(mu_);
    auto it = mountFds_.find(name.fsid);
    if (it == mountFds_.end()) return std::nullopt;
    mountFd = it->second;
  }
  // file_handle ends in a flexible array, so the storage holds the header plus the handle's bytes.
  std::vector<unsigned char> storage(sizeof(file_handle) + name.handle.size());
  auto* handle = reinterpret_cast<file_handle*>(storage.data());
  handle->handle_bytes = static_cast<unsigned>(name.handle.size());
  handle->handle_type = name.handleType;
  std::memcpy(handle->f_handle, name.handle.data(), name.handle.size());
  const int fd = ::open_by_handle_at(mountFd, handle, O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link, path.data(), path.size());
  ::close(fd);
  // readlink() cuts a long path without an error, so a result that fills the buffer is treated as
  // possibly incomplete.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  if (path.front() != '/') return std::nullopt;  // not reachable from our root
  if (named_.size() >= kNamedFolders) named_.clear();
  named_.emplace(std::move(key), path);
  return path;
}

Status RealFanotifyEvents::run(const Handler& handler) {
  if (!usable()) return Status::error("fanotify could not be set up");
  alignas(fanotify_event_metadata) unsigned char buffer[65536];
  return loop_.run(fd_, buffer, "fanotify descriptor", [&](std::size_t n) {
    const auto block = decodeFanotifyBlock({buffer, n});
    // This pass covers the whole block before anything is translated, so a folder rename anywhere
    // in it empties the cache first and no event here gets a path cached before the read.
    for (const auto& r : block.records) {
      if (r.fd >= 0) ::close(r.fd);
      if ((r.mask & FAN_RENAME && r.mask & FAN_ONDIR) || r.mask & FAN_Q_OVERFLOW) named_.clear();
    }
    const auto events = translateFanotify(block.records, [this](const FanotifyName& name) { return resolve(name); });
    if (!events.empty() && !loop_.stopRequested()) handler(events);
  });
}

void RealFanotifyEvents::stop() { loop_.stop(); }

std::shared_ptr<FileSystemEvents> makeRealFileSystemEvents() {
  // An unusable fanotify object is simply dropped here, and its destructor releases whatever was
  // opened.
  auto fanotify = std::make_shared<RealFanotifyEvents>();
  if (fanotify->usable()) return fanotify;
  return std::make_shared<RealInotifyEvents>();
}

}  // namespace tarsel
