#pragma once
// RealFolderMoveWatch: inotify on each folder for entries moved in or out
// (IN_MOVED_FROM / IN_MOVED_TO). The two halves of one rename carry the same
// cookie and are reported as one move; a half whose partner is not watched is
// reported alone.

#include <map>
#include <mutex>
#include <string>

#include "foundation/platform_api/FolderMoveWatch.h"
#include "platform/events/FdWatchThread.h"

namespace tarsel {

class RealFolderMoveWatch final : public FolderMoveWatch {
 public:
  RealFolderMoveWatch() = default;
  ~RealFolderMoveWatch() override { stop(); }
  Status start(const std::vector<std::string>& folders, Handler handler) override;
  void stop() override;

 private:
  std::mutex mu_;
  FdWatchThread watch_;
  int fd_ = -1;
};

}  // namespace tarsel
