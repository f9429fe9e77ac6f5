#pragma once
// DatabaseWorkQueue: a serial operation queue (one operation at a time, in the
// order added) on a thread of its own. Operations not yet started can be
// cancelled; they then never run. A caller that must wait for its operation
// waits on the operation's condition through the Clock.
//
// Thread safety: every member may be called from any thread, except that an
// operation must not wait for another operation of its own queue.
// Destruction cancels what has not started and waits for the running one.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/runtime/Clock.h"

namespace tarsel {

class DatabaseWorkQueue {
 public:
  class Operation {
   public:
    enum class State { Pending, Running, Finished, Cancelled };
    explicit Operation(std::function<void()> work) : work_(std::move(work)) {}
    State state() const;
    bool isFinished() const { return state() == State::Finished; }
    bool isCancelled() const { return state() == State::Cancelled; }
    // Waits until the operation has finished (true) or was cancelled (false),
    // waking at least every `step` of the clock's time to look again.
    bool waitUntilDone(Clock& clock, Clock::Duration step);

   private:
    friend class DatabaseWorkQueue;
    bool start();   // Pending -> Running; false when cancelled meanwhile
    void finish();  // Running -> Finished
    bool cancel();  // Pending -> Cancelled
    std::function<void()> work_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::Pending;
  };

  explicit DatabaseWorkQueue(std::string name);
  ~DatabaseWorkQueue();
  DatabaseWorkQueue(const DatabaseWorkQueue&) = delete;
  DatabaseWorkQueue& operator=(const DatabaseWorkQueue&) = delete;

  std::shared_ptr<Operation> addOperation(std::function<void()> work);
  // Cancels every operation that has not started.
  void cancelAllOperations();
  // Operations added and not yet done (pending and running).
  std::size_t operationCount() const;
  // True when called from the queue's own thread.
  bool isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& name() const { return name_; }

 private:
  void run();

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Operation>> pending_;
  bool running_ = false;
  bool shutdown_ = false;
  std::thread thread_;
};

}  // namespace tarsel
