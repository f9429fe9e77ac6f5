#pragma once
// FolderMoveWatch: entries moved into, out of or within a set of folders.
// The real implementation (platform/) uses inotify (IN_MOVED_FROM and
// IN_MOVED_TO, paired by their cookie); the folders are not watched
// recursively.
//
// Threads: start() and stop() from any thread, not from inside the handler.
// The handler runs on the watcher's own thread, one call per batch.

#include <functional>
#include <string>
#include <vector>

#include "foundation/runtime/Status.h"

namespace tarsel {

struct FolderMove {
  std::string from;  // "" when it came from a folder that is not watched
  std::string to;    // "" when it went to a folder that is not watched
  bool isDirectory = false;
};

class FolderMoveWatch {
 public:
  using Handler = std::function<void(const std::vector<FolderMove>& moves)>;
  virtual ~FolderMoveWatch() = default;
  // Watches the folders (those that do not exist are skipped); fails when none
  // can be watched. A second start() replaces the folder set.
  [[nodiscard]] virtual Status start(const std::vector<std::string>& folders, Handler handler) = 0;
  // Returns when no call of the handler runs any more.
  virtual void stop() = 0;
};

}  // namespace tarsel
