#pragma once
// FakeFileSystemEvents: events as a test hands them in. run() blocks until
// stop() and delivers each pushed block on the running thread; a start
// failure can be asked for. Keeps the folders it was last given.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform_api/FileSystemEvents.h"

namespace tarsel {

class FakeFileSystemEvents final : public FileSystemEvents {
 public:
  bool failStart = false;  // run() answers an error at once
  bool processes = true;   // whether events carry their process

  Status setFolders(const std::vector<std::string>& folders) override {
    std::lock_guard lock(mu_);
    folders_ = folders;
    return Status::ok();
  }
  Status run(const Handler& handler) override {
    std::unique_lock lock(mu_);
    if (failStart) return Status::error("event source could not start", 1);
    running_ = true;
    cv_.notify_all();
    while (!stop_) {
      if (!blocks_.empty()) {
        auto block = std::move(blocks_.front());
        blocks_.pop_front();
        lock.unlock();
        handler(block);
        lock.lock();
        ++delivered_;
        cv_.notify_all();
        continue;
      }
      cv_.wait(lock);
    }
    stop_ = false;
    running_ = false;
    cv_.notify_all();
    return Status::ok();
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  bool reportsProcesses() const override { return processes; }

  // Hands a block to the running loop and waits until it has been handled.
  void push(std::vector<FileSystemEvent> block) {
    std::unique_lock lock(mu_);
    const int target = delivered_ + static_cast<int>(blocks_.size()) + 1;
    blocks_.push_back(std::move(block));
    cv_.notify_all();
    cv_.wait(lock, [&] { return delivered_ >= target || !running_; });
  }
  void waitUntilRunning() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_; });
  }
  bool running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::vector<std::string> folders() const {
    std::lock_guard lock(mu_);
    return folders_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<FileSystemEvent>> blocks_;
  std::vector<std::string> folders_;
  bool stop_ = false;
  bool running_ = false;
  int delivered_ = 0;
};

}  // namespace tarsel
