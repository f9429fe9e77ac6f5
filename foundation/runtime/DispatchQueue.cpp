/*
 * Runs submitted tasks through a RunLoop, either one driven by the queue's own thread or the main
 * thread's loop. async() and asyncAfter() hand the task to that loop and return, while sync()
 * posts a wrapper and blocks until it reports back.
 */
#include "foundation/runtime/DispatchQueue.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/TraceHook.h"

namespace tarsel {

DispatchQueue::DispatchQueue(std::string label, Clock* clock)
    : label_(std::move(label)), ownLoop_(&requireClock(clock, ("DispatchQueue " + label_).c_str())), loop_(&ownLoop_) {
  thread_ = std::thread([this] {
    RunLoop::bindCurrentThread(&ownLoop_);
    ownLoop_.run();
    RunLoop::bindCurrentThread(nullptr);
  });
}

DispatchQueue::DispatchQueue(MainTag)
    : label_("main"), ownLoop_(RunLoop::FollowMainClock{}), loop_(&RunLoop::main()) {}

DispatchQueue::~DispatchQueue() {
  // The main queue started no thread, so it has nothing to stop or join.
  if (!thread_.joinable()) return;
  // Queued after everything submitted so far: those tasks run first.
  loop_->post([this] { ownLoop_.stop(); });
  thread_.join();
}

DispatchQueue& DispatchQueue::main() {
  static DispatchQueue queue{MainTag{}};
  return queue;
}

void DispatchQueue::async(Task task) { loop_->post(std::move(task)); }

void DispatchQueue::asyncAfter(Duration delay, Task task) {
  loop_->performAfterDelay(this, delay, std::move(task));
}

void DispatchQueue::sync(const Task& task) {
  if (isCurrent()) {
    reportTrace("DispatchQueue " + label_ + ": sync called from its own queue, running the task inline");
    task();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  loop_->post([&] {
    try {
      task();
    } catch (...) {
      // Caught here because an exception leaving the wrapper would skip setting done, and the
      // caller would wait forever.
      error = std::current_exception();
    }
    // Notifying under the lock keeps the caller from returning and destroying mu and cv while they
    // are still in use.
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

}  // namespace tarsel
