#pragma once
// RealInotifyEvents: FileSystemEvents over inotify, the fallback when
// fanotify is not allowed (not root). Every folder of the watched trees gets a
// watch; a folder that appears is watched and then scanned, so what was made
// inside it before the watch took hold is reported as created. inotify does
// not tell which process made a change: events carry pid 0.
//
// Threads: as FileSystemEvents. The watch table belongs to the reading
// thread; setFolders while run() reads hands the new list over under a lock
// and the reading thread applies it.

#include <atomic>
#include <string>
#include <vector>

#include "foundation/platform_api/FileSystemEvents.h"
#include "foundation/runtime/Mutex.h"
#include "platform/events/EventReadLoop.h"
#include "platform/events/InotifyDecoder.h"

namespace tarsel {

class RealInotifyEvents final : public FileSystemEvents {
 public:
  RealInotifyEvents();
  ~RealInotifyEvents() override;

  Status setFolders(const std::vector<std::string>& folders) override;
  Status run(const Handler& handler) override;
  void stop() override;
  bool reportsProcesses() const override { return false; }

 private:
  // Adds watches for the folder and everything below it; the events of the
  // items found when `report` is set.
  std::vector<FileSystemEvent> watchTree(const std::string& folder, bool report) TARSEL_REQUIRES(mu_);
  void rebuild() TARSEL_REQUIRES(mu_);

  int fd_ = -1;
  EventReadLoop loop_;
  Mutex mu_;
  std::vector<std::string> folders_ TARSEL_GUARDED_BY(mu_);
  InotifyWatchTable table_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
