/*
 * Runs queued functions one after another on a single thread and lets callers wait for the result.
 * addOperation appends under the queue's mutex and wakes run, which takes the front entry, starts
 * it, calls its work and marks it finished. Each operation guards its state with its own mutex and
 * condition, so a waiting caller does not hold up the queue. Where both mutexes are held, the
 * queue's is taken first.
 */
#include "daemon/database/DatabaseWorkQueue.h"

namespace tarsel {

DatabaseWorkQueue::Operation::State DatabaseWorkQueue::Operation::state() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}

// start and cancel both act only on Pending, so whichever gets the mutex first wins and the other
// returns false without changing the state.
bool DatabaseWorkQueue::Operation::start() {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ != State::Pending) return false;
  state_ = State::Running;
  return true;
}

void DatabaseWorkQueue::Operation::finish() {
  {
    std::lock_guard<std::mutex> g(mu_);
    state_ = State::Finished;
  }
  cv_.notify_all();
}

bool DatabaseWorkQueue::Operation::cancel() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (state_ != State::Pending) return false;
    state_ = State::Cancelled;
  }
  cv_.notify_all();
  return true;
}

bool DatabaseWorkQueue::Operation::waitUntilDone(Clock& clock, Clock::Duration step) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto done = [&] { return state_ == State::Finished || state_ == State::Cancelled; };
  while (!clock.waitFor(lock, cv_, step, done)) {
  }
  return state_ == State::Finished;
}

DatabaseWorkQueue::DatabaseWorkQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { run(); });
}

DatabaseWorkQueue::~DatabaseWorkQueue() {
  cancelAllOperations();
  {
    std::lock_guard<std::mutex> g(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (isCurrentThread())
      thread_.detach();  // the last owner let go from inside an operation
    else
      thread_.join();
  }
}

std::shared_ptr<DatabaseWorkQueue::Operation> DatabaseWorkQueue::addOperation(std::function<void()> work) {
  auto op = std::make_shared<Operation>(std::move(work));
  {
    std::lock_guard<std::mutex> g(mu_);
    // After shutdown the caller still gets an operation, already cancelled, so waitUntilDone
    // returns false instead of waiting for work that will not run.
    if (shutdown_) {
      op->cancel();
      return op;
    }
    pending_.push_back(op);
  }
  cv_.notify_all();
  return op;
}

void DatabaseWorkQueue::cancelAllOperations() {
  std::deque<std::shared_ptr<Operation>> dropped;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Swapped out first, so the queue's mutex is free again while the operations are cancelled and
    // their waiters woken.
    dropped.swap(pending_);
  }
  for (auto& op : dropped) op->cancel();
}

std::size_t DatabaseWorkQueue::operationCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_.size() + (running_ ? 1 : 0);
}

void DatabaseWorkQueue::run() {
  while (true) {
    std::shared_ptr<Operation> op;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return shutdown_ || !pending_.empty(); });
      // Waking with an empty queue means shutdown_ is set; entries still queued at that point are
      // taken first.
      if (pending_.empty()) return;  // shut down
      op = std::move(pending_.front());
      pending_.pop_front();
      running_ = true;
    }
    const bool started = op->start();
    if (started) {
      op->work_();
      op->work_ = nullptr;  // release what the work captured before waking the caller
    }
    {
      // Not counted any more by the time its caller wakes up.
      std::lock_guard<std::mutex> g(mu_);
      running_ = false;
    }
    if (started) op->finish();
  }
}

}  // namespace tarsel
