#pragma once
// DatabasePool: several connections to one database file for readers that
// may run side by side (each block gets a connection of its own; writers
// still meet SQLite's file lock, which the busy interval waits out).
//
// Thread safety: every member may be called from any thread. When the
// maximum number of connections is in use, a caller waits for one to come
// back. A block may not keep its handle after it returns.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class DatabasePool {
 public:
  using Block = std::function<void(DatabaseHandle&)>;
  using TransactionBlock = std::function<void(DatabaseHandle&, bool& rollback)>;

  DatabasePool(std::string path, int flags, bool keyed, std::size_t maximumConnections,
               Clock& clock);
  ~DatabasePool();
  DatabasePool(const DatabasePool&) = delete;
  DatabasePool& operator=(const DatabasePool&) = delete;

  // False when no connection could be opened (the block did not run).
  bool inDatabase(const Block& block);
  bool inTransaction(const TransactionBlock& block);
  bool inDeferredTransaction(const TransactionBlock& block);
  bool inSavePoint(const TransactionBlock& block);

  std::size_t countOfOpenDatabases() const;
  // Closes the idle connections.
  void releaseAllDatabases();

 private:
  std::unique_ptr<DatabaseHandle> borrow();
  void giveBack(std::unique_ptr<DatabaseHandle> handle);
  bool runTransaction(const TransactionBlock& block, bool exclusive);

  std::string path_;
  int flags_;
  bool keyed_;
  std::size_t max_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<DatabaseHandle>> idle_;
  std::size_t open_ = 0;
};

}  // namespace tarsel
