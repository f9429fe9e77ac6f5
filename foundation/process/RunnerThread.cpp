/*
 * Runs queued jobs one by one on a thread that the first post starts. The queue, its lock and the
 * quit flag live in a block the loop co-owns, so a thread detached by a shutdown from within its
 * own job can still finish after the RunnerThread is gone.
 */
#include "foundation/process/RunnerThread.h"

namespace tarsel {

RunnerThread::RunnerThread() : shared_(std::make_shared<Shared>()) {}

RunnerThread::~RunnerThread() { shutdown(); }

void RunnerThread::shutdown() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->quit = true;
    dropped.swap(shared_->jobs);
  }
  shared_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void RunnerThread::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (shared_->quit) return;
    shared_->jobs.push_back(std::move(job));
    if (!thread_.joinable()) {
      thread_ = std::thread(&RunnerThread::loop, shared_);
      threadId_ = thread_.get_id();
    }
  }
  shared_->cv.notify_all();
}

bool RunnerThread::isCurrent() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return threadId_ == std::this_thread::get_id();
}

void RunnerThread::loop(std::shared_ptr<Shared> s) {
  std::unique_lock<std::mutex> lk(s->mu);
  for (;;) {
    s->cv.wait(lk, [&] { return s->quit || !s->jobs.empty(); });
    if (s->quit) return;
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lk.unlock();
    job();
    // Destroys the job's captures while the lock is free: one of them may own this RunnerThread,
    // whose destructor locks mu.
    job = nullptr;
    lk.lock();
  }
}

}  // namespace tarsel
