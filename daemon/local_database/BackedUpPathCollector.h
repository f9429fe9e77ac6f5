#pragma once
// BackedUpPathCollector: the paths that a backup run by the daemon itself has
// brought to the server, collected and marked as backed up in the account's
// backup database in batches of at least 2000 (and once more at the end of
// the operation, whatever is left). Paths under "/private/" are never
// collected; a path is held once.
//
// The set and the batch list live under one lock. A batch write started by
// the threshold runs on a thread of the collector's own (one at a time; the
// destructor waits for it); the end-of-operation flush runs on the caller's.
//
// Thread-safe.

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/local_database/LocalDatabaseServices.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class BackedUpPathCollector {
 public:
  static constexpr std::size_t kBatch = 2000;

  explicit BackedUpPathCollector(const LocalDatabaseServices& services) : s_(services) {}
  ~BackedUpPathCollector();

  void addBackedUpFile(const std::string& path);
  // Moves the collected paths to the batch list; at 2000 or more starts a
  // batch write in the background.
  void updateDBinBackground();
  // Writes the batch list now (the end-of-operation flush).
  void updateDataIntoMainDBIsCDP(bool isCDP);
  bool isOperationFinisheds() const { return isOperationFinisheds_.load(); }
  void setIsOperationFinisheds(bool finished) { isOperationFinisheds_ = finished; }
  // Waits for a background batch write.
  void waitForBatch();

 private:
  void moveLocked() TARSEL_REQUIRES(mu_);
  const LocalDatabaseServices& s_;
  Mutex mu_;
  std::set<std::string> mFilesToBackups_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> backupFileArrays_ TARSEL_GUARDED_BY(mu_);
  std::atomic<bool> isOperationFinisheds_{false};
  Mutex threadMu_;
  std::thread batchThread_ TARSEL_GUARDED_BY(threadMu_);
  std::atomic<bool> batchRunning_{false};
};

}  // namespace tarsel
