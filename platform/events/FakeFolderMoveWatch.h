/*
 * Keeps the current handler, the last folder list and call counters behind one mutex, so a test
 * can drive the watch from one thread while the code under test uses it from another. start()
 * installs a handler, fire() passes moves to it, and stop() clears it, after which fire() does
 * nothing.
 */
#pragma once
// FakeFolderMoveWatch: moves as a test reports them (on its thread); keeps
// the folders it was last asked to watch.

#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform_api/FolderMoveWatch.h"

namespace tarsel {

class FakeFolderMoveWatch final : public FolderMoveWatch {
 public:
  Status start(const std::vector<std::string>& folders, Handler handler) override {
    std::lock_guard lock(mu_);
    folders_ = folders;
    handler_ = std::move(handler);
    ++starts_;
    return Status::ok();
  }
  void stop() override {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
    ++stops_;
  }
  void fire(const std::vector<FolderMove>& moves) {
    // The handler is called on a copy, after the lock is released, so it may call start() or
    // stop() itself without deadlocking on mu_.
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) h(moves);
  }
  std::vector<std::string> folders() const {
    std::lock_guard lock(mu_);
    return folders_;
  }
  int starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> folders_;
  Handler handler_;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace tarsel
