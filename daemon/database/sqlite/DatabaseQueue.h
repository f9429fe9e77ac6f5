#pragma once
// DatabaseQueue: owns one DatabaseHandle and runs blocks on it one at a time.
// A block runs synchronously on the caller's thread, after any block that is
// running on the same queue; so every piece of work on one database file goes
// through one connection, one writer at a time.
//
// Ownership: shared (std::shared_ptr); the last owner closes the connection.
// Thread safety: every member may be called from any thread. A block must not
// call back into the same queue (the call is refused and returns false).
//
// Stop flag: once set, inDatabase/inTransaction return false without running
// their block, also for callers already waiting; save-point blocks still run.
// After close() every block is refused.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class DatabaseQueue {
 public:
  using Block = std::function<void(DatabaseHandle&)>;
  using TransactionBlock = std::function<void(DatabaseHandle&, bool& rollback)>;

  // Every connection of a queue retries for this long when another connection
  // holds the file locked.
  static constexpr std::chrono::seconds kBusyRetry{2};

  // A plain (unkeyed) queue on the file, opened read-write and created when
  // missing. nullptr when SQLite cannot open the file.
  static std::shared_ptr<DatabaseQueue> databaseQueueWithPath(const std::string& path,
                                                              Clock& clock);
  // A keyed queue: the connection is keyed with the database key of the
  // settings. Every queue made this way is keyed; the flag is not consulted.
  static std::shared_ptr<DatabaseQueue> databaseQueueWithPath(const std::string& path, bool isEncrypted,
                                                              Clock& clock);
  // Opens with SQLite flags; keyed when `keyed` is true.
  static std::shared_ptr<DatabaseQueue> openWithFlags(const std::string& path, int flags, bool keyed,
                                                      Clock& clock);

  ~DatabaseQueue();
  DatabaseQueue(const DatabaseQueue&) = delete;
  DatabaseQueue& operator=(const DatabaseQueue&) = delete;

  // Runs the block with the handle. False when the block was not run (stopped,
  // closed, or called from inside a block of this queue).
  bool inDatabase(const Block& block);
  // Runs the block between "begin exclusive transaction" and "commit
  // transaction" (rolled back when the block sets `rollback`). False when the
  // block was not run, also when the transaction could not begin (the
  // handle's last error says why, e.g. 5 when another connection holds the
  // file locked past the busy interval).
  bool inTransaction(const TransactionBlock& block);
  bool inDeferredTransaction(const TransactionBlock& block);
  // Runs the block inside a save point; not affected by the stop flag.
  bool inSavePoint(const TransactionBlock& block);

  // Waits for the running block to end, then closes the connection.
  void close();
  bool isClosed() const { return closed_.load(); }

  void setStopOperations(bool stop) { stop_.store(stop); }
  bool stopOperations() const { return stop_.load(); }

  const std::string& path() const { return path_; }
  int openFlags() const { return flags_; }
  // The outcome of the last refused or failed call made through this queue
  // from outside a block (for callers that need to say why).
  int lastErrorCode() const { return lastError_.load(); }

 private:
  DatabaseQueue(std::string path, int flags, Clock& clock);
  bool enter(std::unique_lock<std::mutex>& lock, bool honourStop);
  bool runTransaction(const TransactionBlock& block, bool exclusive);

  std::string path_;
  int flags_;
  std::mutex mu_;
  DatabaseHandle handle_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> owner_{};
  std::atomic<int> lastError_{0};
};

}  // namespace tarsel
