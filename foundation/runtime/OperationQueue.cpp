/*
 * Runs operations on worker threads that are started as work arrives and stay until the queue is
 * destroyed. An added operation waits in pending, is taken by a worker once it is ready and the
 * width allows, runs through start(), and then gets its completion block. Queue and operations
 * share a QueueLink, through which a finished or cancelled operation wakes the workers that may
 * now have something to take. Where both locks are needed, the queue's is taken before an
 * operation's, never the other way round.
 */
#include "foundation/runtime/OperationQueue.h"

#include <algorithm>
#include <exception>

#include "foundation/runtime/TraceHook.h"

namespace tarsel {

// ---- Operation ----

Operation::Operation(Body body, std::string name) : body_(std::move(body)), name_(std::move(name)) {}

// Links both ways: this operation keeps its dependency alive, while the dependency holds only a
// weak reference back, so the pair forms no ownership cycle. An operation depending on itself
// could never become ready, so that is ignored, as is null. The two locks are taken one after the
// other, never together.
void Operation::addDependency(std::shared_ptr<Operation> other) {
  if (!other || other.get() == this) return;
  {
    MutexLock g(other->mu_);
    other->dependents_.push_back(weak_from_this());
  }
  MutexLock g(mu_);
  dependencies_.push_back(std::move(other));
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  MutexLock g(mu_);
  return dependencies_;
}

void Operation::cancel() {
  cancelled_.store(true);
  // A cancelled operation is ready at once: let its queue look again.
  std::shared_ptr<QueueLink> link;
  {
    MutexLock g(mu_);
    link = queue_.lock();
  }
  // Called after mu_ is released, because wake() takes the queue's lock and workers holding that
  // lock take mu_ in isReady(); nesting them the other way could deadlock.
  if (link) link->wake();
}

bool Operation::isExecuting() const {
  MutexLock g(mu_);
  return state_ == State::Executing;
}

bool Operation::isFinished() const {
  MutexLock g(mu_);
  return state_ == State::Finished;
}

// Works on a copy of the list, so its own lock is free before each dependency's lock is taken.
// With no dependencies the result is true.
bool Operation::isReady() const {
  if (isCancelled()) return true;
  std::vector<std::shared_ptr<Operation>> deps = dependencies();
  return std::all_of(deps.begin(), deps.end(), [](const auto& d) { return d->isFinished(); });
}

void Operation::waitUntilFinished() {
  MutexLock lk(mu_);
  finishedCv_.wait(lk.native(), [this] {
    mu_.assertHeld();
    return state_ == State::Finished;
  });
}

void Operation::setCompletionBlock(std::function<void()> block) {
  MutexLock g(mu_);
  completionBlock_ = std::move(block);
}

void Operation::complete() {
  std::function<void()> block;
  {
    MutexLock g(mu_);
    // Swapping leaves the member empty, so a second call runs nothing, and the block runs without
    // the lock held.
    block.swap(completionBlock_);
  }
  if (block) block();
}

void Operation::main() {
  if (body_) body_(*this);
}

bool Operation::attach(const std::shared_ptr<QueueLink>& link) {
  MutexLock g(mu_);
  if (enqueued_ || state_ != State::Pending) return false;
  // Never reset, which ties an operation to its first queue even after it has finished.
  enqueued_ = true;
  queue_ = link;
  return true;
}

void Operation::start() {
  {
    MutexLock g(mu_);
    // Only the first caller gets past this check, so the body cannot run twice.
    if (state_ != State::Pending) return;
    state_ = State::Executing;
  }
  if (!isCancelled()) {
    try {
      main();
    } catch (const std::exception& e) {
      reportTrace("Operation " + name_ + " ended with an exception: " + e.what());
    } catch (...) {
      reportTrace("Operation " + name_ + " ended with an unknown exception");
    }
  }
  std::vector<std::weak_ptr<Operation>> dependents;
  {
    MutexLock g(mu_);
    // Set even when the body was skipped or threw, so waiters and dependents are released in those
    // cases too. It must precede the wake-ups below, since the woken workers test isFinished().
    state_ = State::Finished;
    dependents.swap(dependents_);
  }
  finishedCv_.notify_all();
  for (const auto& weak : dependents) {
    auto dependent = weak.lock();
    if (!dependent) continue;
    std::shared_ptr<QueueLink> link;
    {
      MutexLock g(dependent->mu_);
      link = dependent->queue_.lock();
    }
    if (link) link->wake();
  }
}

// ---- OperationQueue ----

OperationQueue::OperationQueue(std::string name)
    : name_(std::move(name)), link_(std::make_shared<Operation::QueueLink>()) {}

OperationQueue::~OperationQueue() {
  std::deque<std::shared_ptr<Operation>> notStarted;
  {
    MutexLock g(link_->mu);
    link_->shuttingDown = true;
    notStarted.swap(link_->pending);
  }
  link_->cv.notify_all();
  // Finish what never started, so that waiters and dependents elsewhere go on.
  for (auto& op : notStarted) {
    // Cancelling first makes start() skip the body but still mark the operation finished and wake
    // its dependents.
    op->cancel();
    op->start();
    op->complete();
  }
  for (auto& t : workers_) t.join();
}

void OperationQueue::setMaxConcurrentOperationCount(int width) {
  {
    MutexLock g(link_->mu);
    // For example 0 or -5 becomes 1, while -1 is kept and resolved to the processor count on use.
    link_->width = width == kDefaultMaxConcurrentOperationCount ? width : std::max(width, 1);
    spawnWorkersLocked();
  }
  link_->cv.notify_all();
}

int OperationQueue::maxConcurrentOperationCount() const {
  MutexLock g(link_->mu);
  return link_->width;
}

int OperationQueue::effectiveWidthLocked() const {
  if (link_->width != kDefaultMaxConcurrentOperationCount) return link_->width;
  // hardware_concurrency() may return 0 when the count is unknown; at least one worker is still
  // needed.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Starts only as many threads as there is work for, up to the width: with width 4, one operation
// running, two pending and one worker, min(4, 3) is 3, so two more start. Narrowing the width ends
// no thread; takeReadyLocked() keeps the surplus idle.
void OperationQueue::spawnWorkersLocked() {
  if (link_->shuttingDown) return;
  const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(effectiveWidthLocked()),
                                                   link_->pending.size() + static_cast<std::size_t>(link_->running));
  while (workers_.size() < wanted) workers_.emplace_back([this] { workerLoop(); });
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op) {
  if (!op) return;
  {
    MutexLock g(link_->mu);
    if (!op->attach(link_)) return;
    if (!link_->shuttingDown) {
      // The move leaves op null, which tells the code after the lock that the queue accepted it.
      link_->pending.push_back(std::move(op));
      spawnWorkersLocked();
    }
  }
  if (op) {
    // The queue is going away: the operation finishes as cancelled.
    op->cancel();
    op->start();
    op->complete();
    return;
  }
  link_->cv.notify_all();
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block, std::string name) {
  auto op = Operation::make([block = std::move(block)](Operation&) { block(); }, std::move(name));
  addOperation(op);
  return op;
}

// Takes the earliest added operation that is ready, so one still waiting for a dependency does not
// hold back those behind it.
std::shared_ptr<Operation> OperationQueue::takeReadyLocked() {
  if (link_->running >= effectiveWidthLocked()) return nullptr;
  for (auto it = link_->pending.begin(); it != link_->pending.end(); ++it) {
    if ((*it)->isReady()) {
      auto op = std::move(*it);
      link_->pending.erase(it);
      return op;
    }
  }
  return nullptr;
}

void OperationQueue::workerLoop() {
  for (;;) {
    std::shared_ptr<Operation> op;
    {
      MutexLock lk(link_->mu);
      while (!link_->shuttingDown && !(op = takeReadyLocked())) link_->cv.wait(lk.native());
      // The wait ends without an operation only at shutdown, so this is the worker's exit.
      if (!op) return;
      ++link_->running;
      link_->executing.push_back(op);
    }
    // Runs without the queue's lock, so the body may add operations or query the queue.
    op->start();
    {
      MutexLock g(link_->mu);
      --link_->running;
      auto& ex = link_->executing;
      ex.erase(std::find(ex.begin(), ex.end(), op));
    }
    // The freed slot may let another worker go on, and it may end
    // waitUntilAllOperationsAreFinished(). That wait can therefore return before the completion
    // block below has run.
    link_->cv.notify_all();
    op->complete();
    op.reset();
  }
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  MutexLock g(link_->mu);
  std::vector<std::shared_ptr<Operation>> all(link_->executing.begin(), link_->executing.end());
  all.insert(all.end(), link_->pending.begin(), link_->pending.end());
  return all;
}

std::size_t OperationQueue::operationCount() const {
  MutexLock g(link_->mu);
  return link_->executing.size() + link_->pending.size();
}

void OperationQueue::cancelAllOperations() {
  // Marked under the queue's lock: a worker freed by a running operation's
  // cancel must not take a waiting one that this call has not reached yet.
  {
    MutexLock g(link_->mu);
    // Sets the flag directly because cancel() would call wake(), which takes the lock already held
    // here.
    for (auto& op : link_->executing) op->cancelled_.store(true);
    for (auto& op : link_->pending) op->cancelled_.store(true);
  }
  link_->cv.notify_all();
}

// Called from the body of one of this queue's own operations it would never return, since that
// operation still counts as running.
void OperationQueue::waitUntilAllOperationsAreFinished() {
  MutexLock lk(link_->mu);
  link_->cv.wait(lk.native(), [this] {
    link_->mu.assertHeld();
    return link_->pending.empty() && link_->running == 0;
  });
}

}  // namespace tarsel
