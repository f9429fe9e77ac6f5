#pragma once
// RealFanotifyEvents: FileSystemEvents over fanotify (root only). Each file
// system that holds a watched folder is marked whole (FAN_MARK_FILESYSTEM);
// events carry the handle of their folder and the entry's name
// (FAN_REPORT_DFID_NAME), a rename both sides (FAN_RENAME), and the process
// that made the change. Folders are named again through open_by_handle_at on
// a descriptor kept open in each marked file system; the watcher keeps what
// lies in its folders.
//
// makeRealFileSystemEvents() gives this source where the kernel allows it
// and the inotify one otherwise.
//
// Threads: as FileSystemEvents; the marks and the descriptors used to name
// folders are locked.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform_api/FileSystemEvents.h"
#include "foundation/runtime/Mutex.h"
#include "platform/events/EventReadLoop.h"
#include "platform/events/FanotifyDecoder.h"

namespace tarsel {

class RealFanotifyEvents final : public FileSystemEvents {
 public:
  RealFanotifyEvents();
  ~RealFanotifyEvents() override;

  // Whether fanotify could be set up (root, a kernel with names and renames).
  bool usable() const { return fd_ >= 0 && loop_.usable(); }

  Status setFolders(const std::vector<std::string>& folders) override;
  Status run(const Handler& handler) override;
  void stop() override;
  bool reportsProcesses() const override { return true; }

 private:
  std::optional<std::string> resolve(const FanotifyName& name);

  int fd_ = -1;
  EventReadLoop loop_;
  Mutex mu_;
  // A descriptor inside each marked file system, by its id.
  std::map<std::array<std::int32_t, 2>, int> mountFds_ TARSEL_GUARDED_BY(mu_);
  // Folders already named, by file system and handle. A folder's path
  // changes only when it or a folder above it is renamed, which every marked
  // file system reports: the cache is emptied on each folder rename (and on
  // an overflow). Used by the reading thread only.
  std::map<std::string, std::string> named_;
};

// fanotify where it can be set up, else inotify.
std::shared_ptr<FileSystemEvents> makeRealFileSystemEvents();

}  // namespace tarsel
