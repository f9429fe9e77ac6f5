#pragma once
// UpdaterThread: a thread of its own that calls a tick every `interval` of
// the Clock until it is cancelled. cancel() may be called from any thread,
// the tick itself included; the destructor cancels and joins.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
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

// UpdaterSlot: the updater thread of a database manager. start() keeps a
// running thread and replaces a cancelled one; cancel() may be called from
// the tick itself; reset() (and the destructor) end and join the thread.
class UpdaterSlot {
 public:
  UpdaterSlot() = default;
  ~UpdaterSlot() { reset(); }
  UpdaterSlot(const UpdaterSlot&) = delete;
  UpdaterSlot& operator=(const UpdaterSlot&) = delete;

  void start(Clock& clock, Clock::Duration interval, std::function<void()> tick);
  void cancel();
  void reset();

 private:
  std::mutex mu_;
  std::unique_ptr<UpdaterThread> thread_;
};

}  // namespace tarsel
