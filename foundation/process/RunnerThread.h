#pragma once
// RunnerThread: the one thread on which a runner carries out its runs and
// calls its controller, one job after the other.
//
// Destroying it from another thread drops the jobs not begun and waits for the
// current one; destroying it from inside one of its own jobs (a controller
// that lets go of its runner in a callback) lets the thread finish that job
// and end on its own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarsel {

class RunnerThread {
 public:
  RunnerThread();
  ~RunnerThread();
  RunnerThread(const RunnerThread&) = delete;
  RunnerThread& operator=(const RunnerThread&) = delete;

  // Queues a job; starts the thread on first use. Any thread.
  void post(std::function<void()> job);
  // True on the runner's own thread.
  bool isCurrent() const;
  // Drops the jobs not begun and ends the thread: from another thread it waits
  // for the current job; from inside a job the thread ends after it. Later
  // posts are ignored.
  void shutdown();

 private:
  // What the thread itself touches; it outlives this object when the thread
  // was detached.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;  // guarded by mu
    bool quit = false;                       // guarded by mu
  };
  static void loop(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::thread::id threadId_;  // written under shared_->mu
};

}  // namespace tarsel
