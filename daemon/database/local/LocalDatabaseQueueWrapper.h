#pragma once
// LocalDatabaseQueueWrapper: the keyed restore database of a local or Wi-Fi
// drive (<user>.mvenc in the drive's LDB folder, tables of LocalFileTables),
// reached through one DatabaseQueue so that the batch writers of a backup and
// the restore searches may call from any thread; every call waits for the
// queue. The user registry keeps one per database path (UserDS factory
// `localDatabaseQueueWrapper`, made by makeLocalDatabaseQueueWrapperFactory).
//
// A connection meeting another one's lock retries for DatabaseQueue::kBusyRetry
// on the clock before a statement fails, so a busy drive delays a batch
// instead of dropping its rows.
//
// Rows of an insert: 12 values (0 path, 1 date, 2 size, 3 "NA", 4 "NA",
// 5 folder flag, 6 "NA", 7 "NA", 8 version, 9 folder id, 10 computer folder,
// 11 stored name); for a de-duplicating account 13, the checksum at index 1
// (may be empty: then the row only refreshes an existing file).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/database/local/listing/LocalQueryDelegate.h"
#include "daemon/database/sqlite/DatabaseQueue.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/RegistryObject.h"
#include "foundation/values/Value.h"

namespace tarsel {

class LocalDatabaseQueueWrapper : public RegistryObject {
 public:
  using Row = SqlArguments;
  enum : std::int32_t { kInsert = 0, kDelete = 1 };
  enum : std::int32_t { kFolderVersionRestore = 2, kFile = 3, kSearch = 4, kFolderRestore = 5 };

  // Makes the folder (0755; a link at any component of the path refuses it),
  // opens the keyed queue through the folder's descriptor (the database and
  // its journals never through a link) and creates the tables when the
  // database is new. nullptr when the folder or the database cannot be made
  // or opened.
  static std::shared_ptr<LocalDatabaseQueueWrapper> initWithDbPath(const std::string& dbPath, bool isDedupUser,
                                                                   Clock& clock);
  // Closes the queue.
  ~LocalDatabaseQueueWrapper() override;

  // kInsert: `items` are rows; kDelete: each item holds one path (a path
  // ending in "/" is a folder and everything below it). Other operations do
  // nothing. One transaction per call. False when the transaction could not
  // run (the database stayed locked past the busy interval); rows answered
  // busy, locked or cannot-open are traced to the interactive trace.
  bool updateLocalDatabase(const std::vector<Row>& items, std::int32_t operationType);
  // The select of "operationType" (2-5) with "data", answered to the
  // delegate (an array, possibly empty); other types answer nothing.
  void selectQueryLocalDatabase(const Value& request);
  // The same answer returned; nullopt for a type without a select.
  std::optional<Value> selectQuery(const Value& request);

  // Not owned; must outlive the selects that answer it.
  void setDelegate(LocalQueryDelegate* delegate);
  std::shared_ptr<DatabaseQueue> databaseQueue() const { return queue_; }
  bool isDedupUser() const { return isDedupUser_; }
  void setIsDedupUser(bool dedup) { isDedupUser_ = dedup; }

 private:
  LocalDatabaseQueueWrapper(UniqueFd folder, std::shared_ptr<DatabaseQueue> queue, bool isDedupUser)
      : folder_(std::move(folder)), queue_(std::move(queue)), isDedupUser_(isDedupUser) {}
  bool createTable(DatabaseHandle& db);

  // The database's folder: the queue names the database through it, so it
  // stays open as long as the queue (declared first, closed last).
  UniqueFd folder_;
  std::shared_ptr<DatabaseQueue> queue_;
  bool isDedupUser_;
  Mutex mu_;
  LocalQueryDelegate* delegate_ TARSEL_GUARDED_BY(mu_) = nullptr;
};

// The registry's factory: a wrapper per database path.
std::function<std::shared_ptr<RegistryObject>(const std::string& dbPath, bool isDedupUser)>
makeLocalDatabaseQueueWrapperFactory(Clock& clock);

}  // namespace tarsel
