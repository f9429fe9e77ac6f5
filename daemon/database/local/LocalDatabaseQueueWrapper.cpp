/*
 * Opens a drive's restore database through a descriptor of its folder and runs its reads and
 * writes on one queue. Construction goes through initWithDbPath, which hands out a wrapper only
 * once the folder table is known to exist. Writes take a batch in one transaction; selects turn a
 * request Value into an array, returned directly or passed to the delegate. Each queued block
 * makes its own LocalFileTables on the handle it is given.
 */
#include "daemon/database/local/LocalDatabaseQueueWrapper.h"

#include <sys/stat.h>

#include "daemon/database/local/LocalFileTables.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalNames.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// Anything but an array, such as a single string, gives an empty list.
std::vector<std::string> stringsOf(const Value& v) {
  std::vector<std::string> out;
  if (v.isArray())
    for (const Value& item : v.array()) out.push_back(item.asString());
  return out;
}

}  // namespace

std::shared_ptr<LocalDatabaseQueueWrapper> LocalDatabaseQueueWrapper::initWithDbPath(const std::string& dbPath,
                                                                                     bool isDedupUser, Clock& clock) {
  // The folders lie on a drive or in a user's folder, which that user
  // controls: they are made and opened without following a link at any
  // component, and the database opens through the folder's descriptor (its
  // journals beside it, none of them a link), so root neither makes nor writes
  // anything where a planted link leads.
  const std::string name = ldb::lastComponent(dbPath);
  // Stays invalid for an empty path or one ending in "/", which names no file; the next test then
  // refuses it.
  UniqueFd folder;
  if (!dbPath.empty() && dbPath.back() != '/') folder = ldbfolders::openFolder(ldb::parentPath(dbPath), true);
  if (!folder.valid() || !ldbfolders::prepareFileIn(folder.get(), name)) {
    interactiveTrace("local db Error : cannot make " + dbPath + " (a link, or not a plain folder or file on the way)");
    return nullptr;
  }
  (void)::fchmod(folder.get(), 0755);
  auto queue = DatabaseQueue::databaseQueueWithPath(databaseNameInFolder(folder.get(), name), true, clock);
  if (!queue) {
    interactiveTrace("local db Error : cannot open " + dbPath);
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it. The folder moves in with the queue
  // because the database name refers to that open descriptor.
  std::shared_ptr<LocalDatabaseQueueWrapper> wrapper(
      new LocalDatabaseQueueWrapper(std::move(folder), std::move(queue), isDedupUser));
  // Remains false if the queue never runs the block, so that case counts as a failure too.
  bool created = false;
  wrapper->queue_->inDatabase([&](DatabaseHandle& db) { created = wrapper->createTable(db); });
  if (!created) return nullptr;
  return wrapper;
}

// The explicit close matters because databaseQueue() hands out shared pointers: releasing ours
// alone would leave the queue open while another holder exists. It also happens before folder_ is
// closed.
LocalDatabaseQueueWrapper::~LocalDatabaseQueueWrapper() {
  if (queue_) queue_->close();
}

bool LocalDatabaseQueueWrapper::createTable(DatabaseHandle& db) {
  LocalFileTables tables(db, isDedupUser_);
  // An existing folder table means there is nothing to create, so reopening a database writes
  // nothing here.
  if (tables.hasFolderTable()) return true;
  // A missing table and a failed read both answer false above; the error state tells them apart,
  // so tables are not created in a file that could not be read.
  if (db.hadError()) return false;  // not readable with our key, or not a database
  (void)db.setWal();
  if (!db.beginExclusiveTransaction()) return false;
  if (tables.createTables()) (void)tables.insertRootFolder();
  // Asks for the table again after the commit, so success rests on what is in the database and not
  // on the results of the creation steps.
  return db.commit() && tables.hasFolderTable();
}

// An unknown operation counts as done and answers true without touching the queue.
bool LocalDatabaseQueueWrapper::updateLocalDatabase(const std::vector<Row>& items, std::int32_t operationType) {
  if (operationType != kInsert && operationType != kDelete) return true;
  const bool ran = queue_->inTransaction([&](DatabaseHandle& db, bool&) {
    LocalFileTables tables(db, isDedupUser_);
    const auto traceStop = [&db] {
      if (LocalFileTables::isStopCode(db.lastErrorCode())) interactiveTrace("local db Error : " + db.lastErrorMessage());
    };
    // Row results are dropped, so one failing row does not end the loop. True therefore means the
    // transaction ran, not that each row was written.
    for (const Row& item : items) {
      if (operationType == kInsert) {
        (void)tables.writeRecord(item, traceStop);
      } else if (!item.empty()) {
        // An item that is empty or whose first value is not a string is passed over.
        if (const auto* path = std::get_if<std::string>(&item[0].storage())) (void)tables.deletePath(*path);
      }
    }
  });
  if (!ran) interactiveTrace("local db Error : the batch did not run, code " + std::to_string(queue_->lastErrorCode()));
  // Queued as separate work after the transaction has ended, and after inserts only.
  if (operationType == kInsert) queue_->inDatabase([](DatabaseHandle& db) { (void)db.ShrinkMemory(); });
  return ran;
}

std::optional<Value> LocalDatabaseQueueWrapper::selectQuery(const Value& request) {
  // A missing "operationType" becomes -1 and ends in nullopt, as do 0 and 1, the write operations;
  // 2 to 5 go on.
  const std::int64_t type = request.get("operationType") ? request.get("operationType")->asInteger(-1) : -1;
  if (type < kFolderVersionRestore || type > kFolderRestore) return std::nullopt;
  const Value* data = request.get("data");
  // A valid type with missing or unsuitable data keeps this empty array, which callers can tell
  // from the nullopt above.
  Value answer = Value::makeArray();
  queue_->inDatabase([&](DatabaseHandle& db) {
    LocalFileTables tables(db, isDedupUser_);
    switch (type) {
      case kFolderVersionRestore: {
        const Value* version = data ? data->get("folderVersionInfo") : nullptr;
        // Missing parts fall back to an empty root path and version 0.
        answer = tables.restoreRowsAboveVersion(data ? data->stringFor("RootPath") : "",
                                                version ? version->asInteger() : 0);
        break;
      }
      case kFile:
        if (data && data->isDictionary() && !data->dictionary().empty()) {
          // Reads the first entry only: {"a/b": ["x", "y"]} asks for names x and y in folder
          // "/a/b".
          const auto& [folder, names] = *data->dictionary().begin();
          answer = tables.restoreRowsForNames("/" + folder, stringsOf(names));
        }
        break;
      case kSearch:
        if (data) answer = tables.searchFiles(data->stringFor("SearchKey"), data->stringFor("PathRootForSearch"));
        break;
      case kFolderRestore:
        if (data && data->isString()) answer = tables.restoreRowsInSubtree(data->string());
        break;
    }
  });
  return answer;
}

void LocalDatabaseQueueWrapper::selectQueryLocalDatabase(const Value& request) {
  const auto answer = selectQuery(request);
  if (!answer) return;
  LocalQueryDelegate* delegate = nullptr;
  {
    // The pointer is copied under the lock and called after its release, so a delegate may call
    // setDelegate() from its callback without meeting a held mutex.
    MutexLock lock(mu_);
    delegate = delegate_;
  }
  if (delegate) delegate->queryFinishedWithOutput(*answer);
}

void LocalDatabaseQueueWrapper::setDelegate(LocalQueryDelegate* delegate) {
  MutexLock lock(mu_);
  delegate_ = delegate;
}

std::function<std::shared_ptr<RegistryObject>(const std::string&, bool)> makeLocalDatabaseQueueWrapperFactory(
    Clock& clock) {
  // Captures the clock by reference, so it must outlive the returned function. A nullptr from
  // initWithDbPath is passed on to the registry.
  return [&clock](const std::string& dbPath, bool isDedupUser) -> std::shared_ptr<RegistryObject> {
    return LocalDatabaseQueueWrapper::initWithDbPath(dbPath, isDedupUser, clock);
  };
}

}  // namespace tarsel
