/*
 * Runs blocks one at a time on a single connection, whichever threads they come from. Callers pass
 * through enter, which takes the mutex, and then mark their thread as owner while the block runs.
 * The mark lets a nested call from the same thread be refused instead of waiting on a mutex that
 * thread already holds. A closed queue refuses further blocks.
 */
#include "daemon/database/sqlite/DatabaseQueue.h"

#include "daemon/database/DatabaseKeySetting.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

// Marks the calling thread as the queue's current user for the life of a block.
class OwnerMark {
 public:
  explicit OwnerMark(std::atomic<std::thread::id>& owner) : owner_(owner) {
    owner_.store(std::this_thread::get_id());
  }
  // A default thread id equals that of no running thread, so it stands for "no owner".
  ~OwnerMark() { owner_.store(std::thread::id()); }
  OwnerMark(const OwnerMark&) = delete;
  OwnerMark& operator=(const OwnerMark&) = delete;

 private:
  std::atomic<std::thread::id>& owner_;
};

}  // namespace

// The handle is built from path_ because the parameter has been moved from, so the class must
// declare path_ before handle_.
DatabaseQueue::DatabaseQueue(std::string path, int flags, Clock& clock)
    : path_(std::move(path)), flags_(flags), handle_(path_, clock) {}

DatabaseQueue::~DatabaseQueue() { close(); }

std::shared_ptr<DatabaseQueue> DatabaseQueue::databaseQueueWithPath(const std::string& path, Clock& clock) {
  return openWithFlags(path, DatabaseHandle::kOpenReadWrite | DatabaseHandle::kOpenCreate, false, clock);
}

// Choosing this overload is what keys the connection; the value of the flag is not read.
std::shared_ptr<DatabaseQueue> DatabaseQueue::databaseQueueWithPath(const std::string& path, bool /*isEncrypted*/,
                                                                    Clock& clock) {
  return openWithFlags(path, DatabaseHandle::kOpenReadWrite | DatabaseHandle::kOpenCreate, true, clock);
}

std::shared_ptr<DatabaseQueue> DatabaseQueue::openWithFlags(const std::string& path, int flags, bool keyed,
                                                            Clock& clock) {
  std::shared_ptr<DatabaseQueue> q(new DatabaseQueue(path, flags, clock));
  q->handle_.setMaxBusyRetryTimeInterval(kBusyRetry);
  std::string key;
  if (keyed) key = DatabaseKeySetting::databaseKey();
  const bool opened = q->handle_.openWithFlags(flags, keyed ? &key : nullptr);
  if (!opened) return nullptr;
  return q;
}

// On success the caller's lock holds mu_. The owner test comes before locking because std::mutex
// is not recursive.
bool DatabaseQueue::enter(std::unique_lock<std::mutex>& lock, bool honourStop) {
  if (owner_.load() == std::this_thread::get_id()) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "DatabaseQueue: refused a nested call on " + path_ + " from inside one of its own blocks", true);
    return false;
  }
  if (honourStop && stop_.load()) return false;
  lock = std::unique_lock<std::mutex>(mu_);
  // Checked again because the queue may have been closed or stopped while this thread waited for
  // the mutex.
  if (closed_.load() || (honourStop && stop_.load())) {
    lock.unlock();
    return false;
  }
  return true;
}

bool DatabaseQueue::inDatabase(const Block& block) {
  std::unique_lock<std::mutex> lock;
  if (!enter(lock, true)) return false;
  // Declared after the lock, so it is destroyed first: the owner is cleared while mu_ is still
  // held and cannot wipe the next thread's mark.
  OwnerMark mark(owner_);
  block(handle_);
  return true;
}

bool DatabaseQueue::runTransaction(const TransactionBlock& block, bool exclusive) {
  std::unique_lock<std::mutex> lock;
  if (!enter(lock, true)) return false;
  OwnerMark mark(owner_);
  const bool begun = exclusive ? handle_.beginExclusiveTransaction() : handle_.beginDeferredTransaction();
  if (!begun) {
    lastError_.store(handle_.lastErrorCode());
    return false;
  }
  lastError_.store(0);
  bool rollback = false;
  block(handle_, rollback);
  if (rollback) {
    handle_.rollback();
  } else if (!handle_.commit()) {
    // A transaction must never stay open on the connection.
    lastError_.store(handle_.lastErrorCode());
    handle_.rollback();
  }
  // True means the block ran; a failed commit shows only in lastError_, stored before the rollback
  // replaces the handle's own error.
  return true;
}

bool DatabaseQueue::inTransaction(const TransactionBlock& block) { return runTransaction(block, true); }

bool DatabaseQueue::inDeferredTransaction(const TransactionBlock& block) { return runTransaction(block, false); }

bool DatabaseQueue::inSavePoint(const TransactionBlock& block) {
  std::unique_lock<std::mutex> lock;
  // Passing false lets save points run after a stop, though not after a close.
  if (!enter(lock, false)) return false;
  OwnerMark mark(owner_);
  return handle_.inSavePoint([&](bool& rollback) { block(handle_, rollback); });
}

// Waits for a running block to finish; threads queued behind it then find closed_ set in enter.
void DatabaseQueue::close() {
  if (owner_.load() == std::this_thread::get_id()) return;  // from inside a block: refused
  std::lock_guard<std::mutex> g(mu_);
  closed_.store(true);
  handle_.close();
}

}  // namespace tarsel
