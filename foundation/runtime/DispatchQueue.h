#pragma once
// DispatchQueue: a serial queue. Tasks run one at a time, in the order they
// were submitted, on the queue's own thread (or, for DispatchQueue::main(), on
// the main thread while it runs its RunLoop). Delayed tasks wait through the
// queue's Clock.
//
// Threads: every member may be called from any thread. The queue's thread has
// a RunLoop of its own (RunLoop::current() inside a task), so a task may also
// schedule timers there.
//
// Destruction: the destructor lets the tasks already submitted run, drops the
// delayed tasks that are not due yet, and joins the thread. It must not be
// called from a task of the same queue.

#include <functional>
#include <string>
#include <thread>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"

namespace tarsel {

class DispatchQueue {
 public:
  using Task = std::function<void()>;
  using Duration = Clock::Duration;

  // `clock` is required (std::invalid_argument naming the queue without one)
  // and must outlive the queue.
  DispatchQueue(std::string label, Clock* clock);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // The queue of the main thread's RunLoop (on its clock: RunLoop::setMainClock).
  static DispatchQueue& main();

  const std::string& label() const { return label_; }

  void async(Task task);
  // Runs the task on the queue and returns when it has finished; an exception
  // of the task reaches the caller. Called from a task of this same queue it
  // cannot wait for itself: it runs the task at once, inline, and traces that.
  void sync(const Task& task);
  // Runs the task `delay` of the queue's clock from now.
  void asyncAfter(Duration delay, Task task);

  // True inside a task of this queue.
  bool isCurrent() const { return loop_->isCurrent(); }
  RunLoop& runLoop() { return *loop_; }

 private:
  struct MainTag {};
  explicit DispatchQueue(MainTag);

  std::string label_;
  RunLoop ownLoop_;
  RunLoop* loop_;
  std::thread thread_;
};

}  // namespace tarsel
