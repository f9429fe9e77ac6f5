#pragma once
// UpdaterThread: a thread of its own that calls a tick every `interval` of
// the Clock until it is cancelled. cancel() may be called from any thread,
// the tick itself included; the destructor cancels and joins.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/runtime/Clock.h"

namespace tarsel {

class UpdaterThread {
 public:
  UpdaterThread(Clock& clock, Clock::Duration interval, std::function<void()> tick);
  ~UpdaterThread();
  UpdaterThread(const UpdaterThread&) = delete;
  UpdaterThread& operator=(const UpdaterThread&) = delete;

  void cancel();
  bool isCancelled() const { return cancelled_.load(); }

 private:
  void run();
  Clock& clock_;
  const Clock::Duration interval_;
  std::function<void()> tick_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace tarsel
