/*
 * Watches a list of folders through one inotify descriptor and passes moves to the handler in
 * batches. start() builds the descriptor and the map from watch numbers to folder paths, then
 * gives both to the callback that watch_ runs. stop() ends that watch before it closes the
 * descriptor, because the callback reads from it.
 */
#include "platform/events/RealFolderMoveWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace tarsel {

Status RealFolderMoveWatch::start(const std::vector<std::string>& folders, Handler handler) {
  // Called before the lock is taken, because stop() locks the same non-recursive mutex.
  stop();
  std::lock_guard lock(mu_);
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return Status::fromErrno("inotify_init1");
  auto names = std::make_shared<std::map<int, std::string>>();
  for (const auto& folder : folders) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd >= 0) (*names)[wd] = folder;
  }
  if (names->empty()) {
    ::close(fd_);
    fd_ = -1;
    return Status::error("no folder to watch");
  }
  const int fd = fd_;
  return watch_.start(fd, [fd, names, handler] {
    alignas(inotify_event) char buffer[16384];
    std::vector<FolderMove> moves;
    std::map<std::uint32_t, std::size_t> byCookie;  // cookie -> index in moves
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
        // Advanced before the checks below, so that a skipped record still moves the loop on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        auto folder = names->find(e->wd);
        if (folder == names->end() || e->len == 0) continue;
        const std::string path = folder->second + "/" + e->name;
        if (!(e->mask & (IN_MOVED_FROM | IN_MOVED_TO))) continue;
        auto it = byCookie.find(e->cookie);
        if (it == byCookie.end()) {
          FolderMove m;
          m.isDirectory = (e->mask & IN_ISDIR) != 0;
          // An index stays valid when push_back reallocates moves. For /a/x renamed to /a/y with
          // cookie 7, the first half creates moves[0] and sets from; the second finds index 0 and
          // sets to.
          byCookie[e->cookie] = moves.size();
          moves.push_back(std::move(m));
          it = byCookie.find(e->cookie);
        }
        FolderMove& m = moves[it->second];
        if (e->mask & IN_MOVED_FROM) m.from = path;
        else m.to = path;
      }
    }
    if (!moves.empty()) handler(moves);
  });
}

void RealFolderMoveWatch::stop() {
  std::lock_guard lock(mu_);
  watch_.stop();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tarsel
