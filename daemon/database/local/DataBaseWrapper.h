#pragma once
// DataBaseWrapper: folds the finished pending-change databases (".mvt") of a
// drive's LDB folder into its master, then tells the restore views through the
// distributed notification named by the key "updateRestoreView". The daemon
// keeps one as its common database handler. It also offers record and
// transaction calls on a pending database of its own.
//
// One merge runs at a time in the whole process: a call made while another
// merge runs (on any wrapper) answers false at once. A pending database that
// cannot be opened, read or merged, or that has another layout, stays in the
// folder for the next merge.
//
// Threads: updateMasterDataBase from any thread; the pending-database calls
// from one thread at a time.

#include <atomic>
#include <memory>
#include <string>

#include "daemon/database/local/LocalFileDatabaseServices.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class DataBaseWrapper {
 public:
  // `notifications` (may be null: nothing is posted) must outlive the wrapper.
  explicit DataBaseWrapper(DistributedNotifications* notifications,
                           LocalFileDatabaseServices services);

  // Merges every "*.mvt" file directly in `folder` into <folder><user>.mvenc
  // and deletes the ones merged. True when at least one reached the merge;
  // false when none did, the folder is missing, or another merge runs.
  bool updateMasterDataBase(const std::string& folder, const std::string& user);

  // The wrapper's own pending database.
  bool initializewithDatabase(const std::string& folder, const std::string& user);
  void unInitializeDatabase();
  void beginTransaction();
  void commitTransaction();
  bool deleteRecord(const std::string& path);

 private:
  static std::atomic<bool> shouldGoInSide_;

  LocalFileDatabaseServices services_;
  DistributedNotifications* notifications_;
  Mutex mLock_;
  std::unique_ptr<LocalTSDatabaseWrapper> FlEnumDatabaseInterface_;
};

}  // namespace tarsel
