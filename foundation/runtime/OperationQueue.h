#pragma once
// Operation and OperationQueue: units of work run by a pool of threads, at most
// maxConcurrentOperationCount at a time, each only after every operation it
// depends on has finished (dependencies may sit in other queues).
//
// Cancelling is cooperative: cancel() marks the operation; one that has not
// started finishes without running its body, one that runs sees isCancelled()
// and is expected to return early. A cancelled operation counts as finished
// for the operations that depend on it (they run and can look at it).
//
// Threads: every member of both classes may be called from any thread. An
// operation's body runs on one of its queue's threads; that thread has its own
// RunLoop (RunLoop::current()).
//
// Ownership: the queue keeps a shared reference to each operation until it has
// finished. The queue's destructor cancels the operations that have not
// started, waits for the running ones, and joins its threads.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  using Body = std::function<void(Operation& self)>;

  explicit Operation(Body body = {}, std::string name = "");
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  static std::shared_ptr<Operation> make(Body body, std::string name = "") {
    return std::make_shared<Operation>(std::move(body), std::move(name));
  }

  const std::string& name() const { return name_; }

  // Call before the operation is added to a queue.
  void addDependency(std::shared_ptr<Operation> other);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  void cancel();
  bool isCancelled() const { return cancelled_.load(); }
  bool isExecuting() const;
  bool isFinished() const;
  // Every dependency has finished (or this operation is cancelled).
  bool isReady() const;

  // Blocks until the operation has finished. Not from inside its own body.
  void waitUntilFinished();

  // Runs once, on the thread that finished the operation, after the operation
  // has finished and has left its queue (so the queue's operations() and
  // operationCount() no longer hold it), whether or not its body ran. Set it
  // before the operation is added to a queue.
  void setCompletionBlock(std::function<void()> block);

 protected:
  // The work. The default runs the body given to the constructor.
  virtual void main();

 private:
  friend class OperationQueue;
  enum class State { Pending, Executing, Finished };
  struct QueueLink;

  // Runs main() unless cancelled, then marks the operation finished and tells
  // the queues of the operations that wait for it.
  void start();
  // Records the queue; false when the operation was already given to one.
  bool attach(const std::shared_ptr<QueueLink>& link);
  // Runs the completion block, at most once.
  void complete();

  Body body_;
  std::string name_;
  std::atomic<bool> cancelled_{false};
  mutable Mutex mu_;
  std::condition_variable finishedCv_;
  State state_ TARSEL_GUARDED_BY(mu_) = State::Pending;
  std::vector<std::shared_ptr<Operation>> dependencies_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Operation>> dependents_ TARSEL_GUARDED_BY(mu_);
  std::weak_ptr<QueueLink> queue_ TARSEL_GUARDED_BY(mu_);
  bool enqueued_ TARSEL_GUARDED_BY(mu_) = false;
  std::function<void()> completionBlock_ TARSEL_GUARDED_BY(mu_);
};

// What an operation holds of the queue it sits in: the queue's lock and the
// condition its workers wait on. Outlives the queue while operations point at it.
// Complete before OperationQueue, whose lock annotations name link_->mu.
struct Operation::QueueLink {
  Mutex mu;
  std::condition_variable cv;
  bool shuttingDown TARSEL_GUARDED_BY(mu) = false;
  int width TARSEL_GUARDED_BY(mu) = -1;  // OperationQueue::kDefaultMaxConcurrentOperationCount
  int running TARSEL_GUARDED_BY(mu) = 0;
  std::deque<std::shared_ptr<Operation>> pending TARSEL_GUARDED_BY(mu);
  std::vector<std::shared_ptr<Operation>> executing TARSEL_GUARDED_BY(mu);

  void wake() {
    { MutexLock g(mu); }
    cv.notify_all();
  }
};

class OperationQueue {
 public:
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;  // one per processor

  explicit OperationQueue(std::string name = "");
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const { return name_; }

  // Values below 1 other than -1 count as 1.
  void setMaxConcurrentOperationCount(int width);
  int maxConcurrentOperationCount() const;

  // An operation runs at most once: adding it again, or to a second queue, is ignored.
  void addOperation(std::shared_ptr<Operation> op);
  std::shared_ptr<Operation> addOperation(std::function<void()> block, std::string name = "");

  // The operations that have not finished: the running ones, then the waiting
  // ones in the order they were added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;

  void cancelAllOperations();
  // Blocks until every operation added so far (and any added meanwhile) has finished.
  void waitUntilAllOperationsAreFinished();

 private:
  int effectiveWidthLocked() const TARSEL_REQUIRES(link_->mu);
  void spawnWorkersLocked() TARSEL_REQUIRES(link_->mu);
  void workerLoop();
  std::shared_ptr<Operation> takeReadyLocked() TARSEL_REQUIRES(link_->mu);

  std::string name_;
  std::shared_ptr<Operation::QueueLink> link_;  // shared with the operations, which wake the queue
  std::vector<std::thread> workers_;
};
static_assert(OperationQueue::kDefaultMaxConcurrentOperationCount == -1, "Operation::QueueLink starts at the default width");

}  // namespace tarsel
