/*
 * Lends database connections to blocks, one connection per block, reusing an idle one before
 * opening another. A block call borrows a handle, runs the block on it and gives it back. The
 * mutex guards the idle list and open_, which counts idle and lent connections together; the
 * blocks run outside it.
 */
#include "daemon/database/sqlite/DatabasePool.h"

#include "daemon/database/DatabaseKeySetting.h"
#include "daemon/database/sqlite/DatabaseQueue.h"

namespace tarsel {

// A maximum of 0 becomes 1, since otherwise the wait in borrow could never end.
DatabasePool::DatabasePool(std::string path, int flags, bool keyed, std::size_t maximumConnections, Clock& clock)
    : path_(std::move(path)), flags_(flags), keyed_(keyed), max_(maximumConnections ? maximumConnections : 1),
      clock_(clock) {}

DatabasePool::~DatabasePool() { releaseAllDatabases(); }

std::unique_ptr<DatabaseHandle> DatabasePool::borrow() {
  std::unique_lock<std::mutex> lock(mu_);
  returned_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
  if (!idle_.empty()) {
    auto h = std::move(idle_.back());
    idle_.pop_back();
    return h;
  }
  // Taking the slot before unlocking keeps the limit while the slow open runs outside the mutex:
  // with max_ 4 and open_ 3, this caller makes it 4 and the next one waits.
  ++open_;
  lock.unlock();
  auto h = std::make_unique<DatabaseHandle>(path_, clock_);
  h->setMaxBusyRetryTimeInterval(DatabaseQueue::kBusyRetry);
  std::string key;
  if (keyed_) key = DatabaseKeySetting::databaseKey();
  if (!h->openWithFlags(flags_, keyed_ ? &key : nullptr)) {
    // The failed open gives its slot back and wakes a waiter, which may then try an open itself.
    lock.lock();
    --open_;
    returned_.notify_one();
    return nullptr;
  }
  return h;
}

void DatabasePool::giveBack(std::unique_ptr<DatabaseHandle> handle) {
  std::lock_guard<std::mutex> g(mu_);
  idle_.push_back(std::move(handle));
  returned_.notify_one();
}

bool DatabasePool::inDatabase(const Block& block) {
  auto h = borrow();
  if (!h) return false;
  block(*h);
  giveBack(std::move(h));
  return true;
}

bool DatabasePool::runTransaction(const TransactionBlock& block, bool exclusive) {
  auto h = borrow();
  if (!h) return false;
  const bool begun = exclusive ? h->beginExclusiveTransaction() : h->beginDeferredTransaction();
  if (begun) {
    bool rollback = false;
    block(*h, rollback);
    // A requested rollback skips the commit, and a failed commit is rolled back too, before the
    // connection is lent again.
    if (rollback || !h->commit()) h->rollback();
  }
  giveBack(std::move(h));
  return begun;
}

bool DatabasePool::inTransaction(const TransactionBlock& block) { return runTransaction(block, true); }

bool DatabasePool::inDeferredTransaction(const TransactionBlock& block) { return runTransaction(block, false); }

bool DatabasePool::inSavePoint(const TransactionBlock& block) {
  auto h = borrow();
  if (!h) return false;
  DatabaseHandle& db = *h;
  const bool ok = db.inSavePoint([&](bool& rollback) { block(db, rollback); });
  giveBack(std::move(h));
  return ok;
}

std::size_t DatabasePool::countOfOpenDatabases() const {
  std::lock_guard<std::mutex> g(mu_);
  return open_;
}

// Lent connections stay open and counted: with 5 open and 2 idle, open_ drops to 3. The handles
// close after the mutex is released.
void DatabasePool::releaseAllDatabases() {
  std::vector<std::unique_ptr<DatabaseHandle>> closing;
  {
    std::lock_guard<std::mutex> g(mu_);
    closing.swap(idle_);
    open_ -= closing.size();
  }
  closing.clear();
}

}  // namespace tarsel
