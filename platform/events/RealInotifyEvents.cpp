/*
 * Turns inotify records for whole folder trees into file system events. setFolders() stores the
 * roots and rebuilds the watches; run() reads blocks, decodes them and lets table_ translate watch
 * numbers into paths, calling back into watchTree() for folders to add. The folder list and the
 * table are shared between both paths and are touched under mu_.
 */
#include "platform/events/RealInotifyEvents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarsel {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string join(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

RealInotifyEvents::RealInotifyEvents() { fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK); }

RealInotifyEvents::~RealInotifyEvents() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<FileSystemEvent> RealInotifyEvents::watchTree(const std::string& folder, bool report) {
  std::vector<FileSystemEvent> found;
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // The watch comes before the scan: an entry made in between may be seen twice, but in the
    // opposite order it could be missed.
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) continue;
    table_.add(wd, dir);
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      const std::string path = join(dir, e->d_name);
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        // Some file systems leave d_type unknown. lstat does not follow links, so a link to a
        // folder is not descended into, which agrees with IN_DONT_FOLLOW.
        isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) pending.push_back(path);
      if (report) {
        FileSystemEvent ev;
        ev.type = isDir ? FileSystemEvent::kFolderCreated : FileSystemEvent::kCreated;
        ev.path1 = path;
        found.push_back(std::move(ev));
      }
    }
    ::closedir(d);
  }
  return found;
}

void RealInotifyEvents::rebuild() {
  // The kernel watches are removed while the table still knows their numbers; clearing it first
  // would leave them active.
  for (int wd : table_.all()) ::inotify_rm_watch(fd_, wd);
  table_.clear();
  for (const auto& folder : folders_) (void)watchTree(folder, false);
}

Status RealInotifyEvents::setFolders(const std::vector<std::string>& folders) {
  if (fd_ < 0) return Status::error("inotify could not be set up");
  MutexLock lock(mu_);
  folders_.clear();
  // Trailing slashes are cut so that joined paths have one separator: "/srv//" becomes "/srv",
  // while "/" stays and is handled by join().
  for (std::string f : folders) {
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    if (!f.empty()) folders_.push_back(std::move(f));
  }
  rebuild();
  // Folders that cannot be watched are tolerated as long as one watch exists. An empty list is
  // valid and ends with no watches.
  if (table_.size() == 0 && !folders_.empty()) return Status::error("no folder could be watched", ENOENT);
  return Status::ok();
}

Status RealInotifyEvents::run(const Handler& handler) {
  if (fd_ < 0) return Status::error("inotify could not be set up");
  alignas(inotify_event) unsigned char buffer[65536];
  return loop_.run(fd_, buffer, "inotify descriptor", [&](std::size_t n) {
    auto block = decodeInotifyBlock({buffer, n});
    // The two halves of a move are queued together; when a read ended
    // between them, the second half is read at once.
    if (!block.records.empty() && (block.records.back().mask & IN_MOVED_FROM)) {
      alignas(inotify_event) unsigned char more[4096];
      // The descriptor does not block, so with nothing queued this read fails and the lone half is
      // translated by itself.
      const ssize_t m = ::read(fd_, more, sizeof more);
      if (m > 0) {
        auto next = decodeInotifyBlock({more, static_cast<std::size_t>(m)});
        block.records.insert(block.records.end(), next.records.begin(), next.records.end());
      }
    }
    std::vector<FileSystemEvent> events;
    {
      MutexLock lock(mu_);
      events = table_.translate(
          block.records, [this](const std::string& folder) TARSEL_NO_THREAD_SAFETY_ANALYSIS {
            return watchTree(folder, true);
          },
          [this](int wd) { ::inotify_rm_watch(fd_, wd); });
    }
    // Called after mu_ is released, so the handler can call setFolders() without deadlock.
    if (!events.empty() && !loop_.stopRequested()) handler(events);
  });
}

void RealInotifyEvents::stop() { loop_.stop(); }

}  // namespace tarsel
