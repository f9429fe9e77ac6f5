/*
 * Opens and keeps the SQLite databases of one user's profile (main, change journal and cleanup),
 * builds their tables, rotates the file table and hands record work to helper objects.
 * initializeMainDataBase comes first: it settles the folder and paths and fills the queue
 * pointers, which are null after a failed open. Work either goes to a DatabaseWorkQueue, whose
 * operations then enter a DatabaseQueue, or enters a DatabaseQueue directly. stateMu_ covers paths
 * and queue pointers, rotationMu_ the pending rotations, folderMu_ the folder descriptors; no two
 * are held together here. The long run of one-line methods passes its arguments to files_, cache_,
 * batches_, checksums_, cleanup_, journal_ or rebuild_.
 */
#include "daemon/database/controller/DataBaseController.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/controller/DataBaseControllerWork.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

std::string flag(bool b) { return b ? "1" : "0"; }

}  // namespace

// The trace lines of one kind of schema creation.
struct DataBaseController::SchemaLines {
  // The error strings are prefixes: runSchemaBlock appends SQLite's last error message and then "
  // path-" with the database path, so each must end in a space to stay readable.
  std::string folderError;
  // Serves two failures: that of the mvfile table and that of the cleanup table, which has no
  // prefix of its own.
  std::string fileError;
  std::string checksumError;
  // Used when the root folder row of a new-style database cannot be inserted.
  std::string rootError;
  // Followed by the path and the two creation flags, and written on each run of runSchemaBlock
  // whether or not tables were made.
  std::string summary;
  // True adds a line before the first table is created. RecreateMain is the one kind that leaves
  // it out.
  bool logsCreationStart;

  // The strings are matched to the fields by position. Swapping two of them, or reordering the
  // fields above, still compiles and puts the wrong prefix on an error, so change both places
  // together.
  static SchemaLines of(SchemaKind kind) {
    switch (kind) {
      case SchemaKind::Main:
        return {"initializeMainDataBase mvfolder error ", "initializeMainDataBase mvfile error ",
                "initializeMainDataBase mvchecksum error ", "initializeMainDataBase  error ",
                "initializeMainDataBase at Path : ", true};
      case SchemaKind::Cleanup:
        return {"initializeMainDataBase Cleanup mvfolder error ", "initializeMainDataBase Cleanup mvfile error ",
                "initializeMainDataBase Cleanup mvchecksum error ", "initializeMainDataBase  error ",
                "initializeMainDataBase Cleanup at Path : ", true};
      case SchemaKind::RecreateMain:
        return {"recreateMainDB mvfolder error ", "recreateMainDB mvfile error ", "recreateMainDB mvchecksum error ",
                "recreateMainDB  error ", "recreateMainDB at Path : ", false};
      case SchemaKind::RecreateCleanup:
        return {"recreateCleanupDB mvfolder error ", "recreateCleanupDB mvfile error ",
                "recreateCleanupDB mvchecksum error ", "recreateCleanupDB  error ", "recreateCleanupDB at Path : ",
                true};
    }
    // Reached when kind holds a value that no case names. The prefixes are then empty and
    // logsCreationStart is false; the schema work itself does not depend on these texts and still
    // runs.
    return {};
  }
};

// lookup may be empty. The body then supplies a default, so keyLookup can be called by the time a
// controller hands it to its DatabaseLocations.
DataBaseControllerServices::DataBaseControllerServices(DatabaseAccountInfo& info, const Accounts& accts, Clock& clk,
                                                       DatabaseLocations::KeyLookup lookup)
    : accountInfo(info), accounts(accts), clock(clk), keyLookup(std::move(lookup)) {
  // Without a lookup from the caller, keys are resolved through MVLocalizedString. Calling an
  // empty std::function would throw, which is why the gap is filled here and not at each use.
  if (!keyLookup) keyLookup = [](std::string_view key) { return MVLocalizedString(key); };
}

// Creates the two work queues but opens no database and sets no path; initializeMainDataBase does
// that. locations_ is built from services_, and members are initialised in the order the class
// declares them, so services_ must stay declared ahead of locations_.
DataBaseController::DataBaseController(std::string userName, std::string profileName,
                                       DataBaseControllerServices services)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      services_(std::move(services)),
      locations_(services_.accounts, services_.keyLookup),
      backgroundQueue_(std::make_unique<DatabaseWorkQueue>("backgroundQueue")),
      cleanupBackgroundQueue_(std::make_unique<DatabaseWorkQueue>("cleanupBackgroundQueue")) {
  // Read from the member, not from the services parameter, which has been moved from by now.
  mountTable_ = services_.mounts;
}

// Shuts down in a fixed order: cancel both work queues, wait for what is running, then close the
// databases. Queued operations capture this and fetch the database queues while they run, so
// neither the members nor the databases may go before the work queues have ended.
DataBaseController::~DataBaseController() {
  backgroundQueue_->cancelAllOperations();
  cleanupBackgroundQueue_->cancelAllOperations();
  // Must happen before stateMu_ is taken below. A running operation calls databaseq(), which needs
  // that mutex; holding it while waiting here would leave both sides waiting for each other.
  backgroundQueue_.reset();  // waits for the running operation
  cleanupBackgroundQueue_.reset();
  std::lock_guard<std::mutex> g(stateMu_);
  // Closed explicitly because reset only drops this controller's reference. A caller that still
  // holds a copy from one of the getters keeps the object alive, but not an open database. Queues
  // that were never opened, or were taken out by takeQueue, are null and skipped.
  for (auto* q : {&cleanupDatabaseQ_, &cdpDatabaseQ_, &databaseq_prev_, &databaseq_}) {
    if (*q) (*q)->close();
    q->reset();
  }
}

// --- members ---------------------------------------------------------------------------

std::string DataBaseController::dbPath() const {
  // The path getters return copies made under the lock, so a caller's string stays whole while
  // initializeMainDataBase assigns a new one on another thread. Two separate calls may therefore
  // straddle such a change.
  std::lock_guard<std::mutex> g(stateMu_);
  return dbPath_;
}
std::string DataBaseController::cdpDbPath() const {
  // initializeMainDataBase sets this path in the new-style case alone, and sets it even when the
  // journal database could not be opened. A path here is no proof of an open queue.
  std::lock_guard<std::mutex> g(stateMu_);
  return cdpDbPath_;
}
std::string DataBaseController::cleanupDBPath() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return cleanupDBPath_;
}
std::string DataBaseController::dbPath_Prev() const {
  // This is the path of the cache copy: initializeMainDataBase takes it from
  // DatabaseLocations::cachePath.
  std::lock_guard<std::mutex> g(stateMu_);
  return dbPath_Prev_;
}
std::shared_ptr<DatabaseQueue> DataBaseController::databaseq() const {
  // The caller gets a shared reference, so the queue object lives through the caller's use even if
  // setMainQueue or takeQueue replaces it meanwhile. The result is null before the first open and
  // after a failed one; test it before use. The same holds for the three getters that follow.
  std::lock_guard<std::mutex> g(stateMu_);
  return databaseq_;
}
std::shared_ptr<DatabaseQueue> DataBaseController::cdpDatabaseQ() const {
  // initializeMainDataBase fills this pointer only when isNew is true, so with an old-style
  // database null is the normal answer and not a sign of failure.
  std::lock_guard<std::mutex> g(stateMu_);
  return cdpDatabaseQ_;
}
std::shared_ptr<DatabaseQueue> DataBaseController::cleanupDatabaseQ() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return cleanupDatabaseQ_;
}
std::shared_ptr<DatabaseQueue> DataBaseController::databaseq_prev() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return databaseq_prev_;
}
std::map<std::string, std::vector<std::string>> DataBaseController::toDeleteProfileBackupSetType() const {
  // A snapshot of the whole map, which can be out of date as soon as the lock is released. To ask
  // about one profile and type, pendingRotation looks under the lock without copying. A type may
  // appear more than once in a list, once for each rotation still waiting.
  std::lock_guard<std::mutex> g(rotationMu_);
  return toDeleteProfileBackupSetType_;
}

// Replaces the pointer without closing the queue it held before. A caller that needs the old
// database closed must take it out or keep a reference first. Passing null is allowed and leaves
// the controller without a main database, which the methods here treat as an ordinary failure.
void DataBaseController::setMainQueue(std::shared_ptr<DatabaseQueue> q) {
  std::lock_guard<std::mutex> g(stateMu_);
  databaseq_ = std::move(q);
}

// Moves a queue out, chosen by a pointer to member. A moved-from shared_ptr is null, so later
// getters find nothing and new work fails early, while the caller can close the queue without
// holding stateMu_. The return value is built before the lock guard goes, so the exchange happens
// wholly under the lock.
std::shared_ptr<DatabaseQueue> DataBaseController::takeQueue(std::shared_ptr<DatabaseQueue> DataBaseController::*member) {
  std::lock_guard<std::mutex> g(stateMu_);
  return std::move(this->*member);
}

// --- helpers -----------------------------------------------------------------------------

int DataBaseController::accountType() const { return services_.accountInfo.typeOfUser(userName_); }

// Gives other threads a turn during long record loops; writerContext passes it on as the yield
// callback. The duration is zero, so it asks for no actual delay, and std::this_thread::yield is
// just a hint to the scheduler.
void DataBaseController::pace() const {
  services_.clock.sleepFor(Clock::Duration::zero());
  std::this_thread::yield();
}

// Bundles what a record writer needs for one batch. The result holds pointers to stop and to the
// clock, and a callback that captures this, so it must not outlive the controller or the stop
// flag.
BackupRecordWriterContext DataBaseController::writerContext(const std::string& profile,
                                                            const std::atomic<bool>& stop) const {
  BackupRecordWriterContext ctx;
  ctx.accountType = accountType();
  // The computer name is looked up for account type 0 alone. For other types ctx.mpcName keeps its
  // default, so writers must look at accountType before they use it.
  if (ctx.accountType == 0) ctx.mpcName = services_.accountInfo.currentMPCNameForUser(userName_);
  ctx.backupSet = dbforms::backupSetName(profile);
  // A pointer and not a copied value: a stop requested while a batch is being written can then be
  // seen by the writer between records.
  ctx.stop = &stop;
  ctx.clock = &services_.clock;
  ctx.yield = [this] { pace(); };
  return ctx;
}

// Answers whether a rotation asked for through deleteAllRecordsforProfileName still waits for its
// turn. Both profile and backup type must match exactly; a mark for another type of the same
// profile does not count.
bool DataBaseController::pendingRotation(const std::string& profile, const std::string& backupType) const {
  std::lock_guard<std::mutex> g(rotationMu_);
  auto it = toDeleteProfileBackupSetType_.find(profile);
  // No entry means nothing pending: the entry of a profile is erased together with its last mark,
  // so empty lists do not stay behind.
  if (it == toDeleteProfileBackupSetType_.end()) return false;
  for (const auto& t : it->second)
    if (t == backupType) return true;
  return false;
}

// Opens one database file and returns its queue, or null when SQLite refuses. Nothing is stored in
// the controller; the caller publishes the result under stateMu_, so the slow file work happens
// without blocking the getters.
std::shared_ptr<DatabaseQueue> DataBaseController::openQueue(const std::string& path) {
  // If ensureFolder has kept a descriptor for the folder, the file is reached through that
  // descriptor and not through the path text. For other paths the text is used as it is.
  const std::string opening = openingPath(path);
  // A failed preparation is traced but does not end the attempt. Whether the database is usable is
  // decided by the open that follows.
  if (Status s = dbfiles::prepare(opening); !s) dedupTrace("DataBaseController: " + s.message());
  auto q = DatabaseQueue::databaseQueueWithPath(opening, services_.clock);
  // Traces the plain path, since the opening name may be built from a descriptor and would mean
  // little to a reader of the log.
  if (!q) dedupTrace("DataBaseController: SQLite cannot open " + path);
  return q;
}

// Finds or makes the profile's database folder and keeps an open descriptor to it for openingPath.
// folderOut is written only on success, so after false the caller's string is unchanged. It has to
// run before openQueue is used for paths in the folder, or those paths are opened by their text.
bool DataBaseController::ensureFolder(bool newStyle, std::string* folderOut) {
  auto folder = locations_.folder(newStyle, profileName_, userName_);
  if (!folder) {
    dedupTrace("DataBaseController: no database folder for " + profileName_ + ": " + folder.status().message());
    return false;
  }
  // Closes itself when the method returns unless it is moved into folderFds_ below. This covers
  // the error returns as well as the case where the folder is already known and its earlier
  // descriptor is kept.
  UniqueFd opened;
  if (Status s = locations_.ensureFolder(*folder, profileName_, &opened); !s) {
    dedupTrace("DataBaseController: " + s.message());
    return false;
  }
  // Identity is read from the open descriptor and not from the path, so it describes the folder
  // that was really opened even if the path comes to name another one.
  struct stat now {};
  if (::fstat(opened.get(), &now) != 0) {
    dedupTrace("DataBaseController: cannot read the database folder " + *folder);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(folderMu_);
    // Searched from the back because one path may have several entries and the last is the newest.
    // Comparing with an older one would make a known folder look new and add a descriptor on each
    // call.
    auto kept = std::find_if(folderFds_.rbegin(), folderFds_.rend(), [&](const auto& e) { return e.first == *folder; });
    struct stat before {};
    // Device and inode number together identify a folder on this system; the path does not. Say
    // the folder is removed and made again under the same path: the inode differs, same is false
    // and a second entry is added. On the first call there is no entry, and the test against
    // rend() comes first so that kept is not dereferenced.
    const bool same = kept != folderFds_.rend() && ::fstat(kept->second.get(), &before) == 0 &&
                      before.st_dev == now.st_dev && before.st_ino == now.st_ino;
    // A folder made anew gets its own descriptor; the old one stays open for
    // the databases still named through it.
    if (!same) folderFds_.emplace_back(*folder, std::move(opened));
  }
  *folderOut = *folder;
  return true;
}

// Turns the path of a file that lies directly in a known folder into a name that goes through the
// folder's descriptor. With folder "/a/b", the path "/a/b/x.db" gives the name "x.db";
// "/a/bc/x.db" fails because the character after the prefix is "c" and not a slash; "/a/b/c/x.db"
// fails because the rest still contains a slash.
std::string DataBaseController::openingPath(const std::string& path) const {
  std::lock_guard<std::mutex> g(folderMu_);
  // Newest descriptor first, so after a folder was made anew its files open in the present folder
  // and not in the one that was removed.
  for (auto it = folderFds_.rbegin(); it != folderFds_.rend(); ++it) {
    const std::string& folder = it->first;
    // The length test comes first: it guarantees that path[folder.size()] exists and that at least
    // one character follows the slash. A path that is just "/a/b/" is therefore passed over.
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
      continue;
    const std::string name = path.substr(folder.size() + 1);
    // Files in subfolders are not handled by this entry. The search goes on, since a deeper folder
    // may have a descriptor of its own.
    if (name.find('/') != std::string::npos) continue;
    return databaseNameInFolder(it->second.get(), name);
  }
  // Unknown folders are no error: the path comes back unchanged and is opened by its text.
  return path;
}

// --- the four ways ---------------------------------------------------------------------------

bool DataBaseController::polled(DatabaseWorkQueue& queue, std::function<std::optional<bool>()> worker) {
  // An operation that waits for another one on its own queue would hold up the thread which has to
  // run it, and the wait could not end before the time limit. Such calls are refused at once.
  if (queue.isCurrentThread()) {
    dedupTrace("DataBaseController: a queued operation asked for more queued work; refused");
    return false;
  }
  // Shared and not a local variable, because the caller may give up after kLongestWait while the
  // operation is still running. The operation then writes into memory it co-owns and not into a
  // stack frame that is gone.
  auto result = std::make_shared<std::optional<bool>>();
  auto op = queue.addOperation([result, worker = std::move(worker)] { *result = worker(); });
  // Giving up does not undo anything: an operation that has already begun can still finish and
  // change the database after false was returned.
  if (!op->waitUntilDone(services_.clock, kLongestWait)) {
    dedupTrace("Exception while updateStatusinDBForFilePaths operation cancelled ");
    return false;
  }
  // Reports whether the worker produced an answer, not what the answer was. An optional holding
  // false gives true here, and nullopt gives false. It also stays empty if the operation ended
  // without running the worker.
  return result->has_value();
}

void DataBaseController::queuedWithoutWait(DatabaseWorkQueue& queue, const std::atomic<bool>& stop,
                                           std::function<void()> work) {
  // stop is captured by reference and read when the operation starts, so a stop requested while it
  // waits in the queue still skips it. The flag must outlive the queue's work;
  // shouldStopDBOperation_ does, as the destructor ends the queues before the members go. The
  // caller is not told whether the work ran.
  queue.addOperation([&stop, work = std::move(work)] {
    if (!stop.load()) work();
  });
}

bool DataBaseController::waitForQueuedWork(DatabaseWorkQueue& queue, const std::atomic<bool>& stop,
                                           std::function<void()> work) {
  // Refused for the same reason as in polled: the thread would be waiting for itself.
  if (queue.isCurrentThread()) {
    MVBackupProgressLogger::progressLogger().logDedupTrace(
        "DataBaseController: a queued operation asked for more queued work; refused", true);
    return false;
  }
  // Shared so that it survives a caller that stopped waiting, and atomic because such a caller may
  // read it at the moment the operation sets it.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto op = queue.addOperation([&stop, ran, work = std::move(work)] {
    // Leaves ran at false, so the caller can tell skipped work from finished work.
    if (stop.load()) return;
    work();
    // Set after work returns, never before, so true means the work went through to its end.
    ran->store(true);
  });
  // The outcome of the wait is not examined, since ran covers the cases at once: stopped,
  // cancelled and timed out all leave it false. After a timeout false means "not finished yet",
  // and the work may still complete; whatever it captures must therefore not refer to the caller's
  // local variables.
  op->waitUntilDone(services_.clock, kLongestWait);
  return ran->load();
}

bool DataBaseController::readMainDatabase(const std::function<void(DatabaseHandle&)>& read) {
  // Holds its own reference for the whole read, so a queue replaced by another thread is not
  // destroyed under it. False means there is no main database or the block did not run. The read
  // goes through inDatabase and opens no transaction here.
  auto q = databaseq();
  return q && q->inDatabase(read);
}

void DataBaseController::cancelOperationQueue(const std::string&, const std::string&) {
  // Both parameters are ignored: the whole background queue is cancelled, not just the work of one
  // profile, and the cleanup work queue is left alone. The stop flag is not touched either, so
  // work queued afterwards runs as usual.
  if (backgroundQueue_->operationCount() > 0) backgroundQueue_->cancelAllOperations();
}

// --- start, schema and rotation -------------------------------------------------------------------

void DataBaseController::runSchemaBlock(DatabaseQueue& queue, bool newStyle, bool checksumTable, SchemaKind kind) {
  // Creates the tables of a database in a single transaction, if they are missing. It reports
  // through the trace only: a step that fails does not stop the later ones, and the caller gets no
  // result. kind chooses the wording; newStyle and checksumTable choose what is created.
  const SchemaLines lines = SchemaLines::of(kind);
  queue.inTransaction([&](DatabaseHandle& h, bool&) {
    BackupDatabase db(h);
    const std::string& path = h.databasePath();
    // Inside a transaction SQLite keeps its rollback journal, so each
    // database stays a single file between transactions.
    h.setWal();
    // The flags say what was created in this run. For a database that already has its tables both
    // stay false, and the summary then ends in 0 and 0 without anything having failed.
    bool fileOk = false;
    bool folderOk = false;
    // mvfolder stands for the whole schema: if it is there, none of the other tables is checked or
    // added. A table introduced later in this block would not reach existing databases.
    if (!h.tableExists("mvfolder")) {
      if (lines.logsCreationStart) dedupTrace("initializeMainDataBase create mvfolder path-" + path);
      // Ends up true only if both the table and its index were created. The index is tried only
      // after the table succeeded, and an index failure has no line of its own; it shows as 0 in
      // the summary. The error message is read straight after the failing step because SQLite
      // replaces it with the next call.
      folderOk = db.createFolderTable(newStyle);
      if (!folderOk)
        dedupTrace(lines.folderError + h.lastErrorMessage() + " path-" + path);
      else
        folderOk = db.createFolderIndex();
      // Tried even when the folder table failed, so that the trace shows the state of each table
      // and not just the first error.
      fileOk = db.createFileTable();
      if (!fileOk)
        dedupTrace(lines.fileError + h.lastErrorMessage() + " path-" + path);
      else
        fileOk = db.createFileIndex();
      // The short circuit matters: without checksumTable the table is neither created nor
      // reported. A failure here does not change the two flags of the summary.
      if (checksumTable && !db.createChecksumTable())
        dedupTrace(lines.checksumError + h.lastErrorMessage() + " path-" + path);
      if (!db.createCleanupTable()) dedupTrace(lines.fileError + h.lastErrorMessage() + " path-" + path);
      // Only new-style databases get their root row here. A root that belongs to a computer is
      // added by addRootToVexloUserFolderforProfileName. The folder table must exist by now, which
      // is why this comes last.
      if (newStyle && !db.insertRootFolder()) dedupTrace(lines.rootError + h.lastErrorMessage() + " path-" + path);
    }
    dedupTrace(lines.summary + path + " mvfile creation : " + flag(fileOk) + " mvfolder creation : " + flag(folderOk));
  });
}

// Brings the profile's databases up: folder, paths, cache copy, a possible move of the main file,
// then the databases one after another. False is returned for the folder step alone. A database
// that cannot be opened leaves a null queue and the method still returns true, so callers have to
// check the queue they need.
bool DataBaseController::initializeMainDataBase(bool isNew) {
  std::string folder;
  if (!ensureFolder(isNew, &folder)) return false;
  // Read before stateMu_ is taken, so that the account lookup does not run under the lock.
  const int type = accountType();
  {
    // The three paths change in one locked step. Each getter takes the lock for itself, though, so
    // code that needs paths belonging together should build them from one folder, as done here.
    std::lock_guard<std::mutex> g(stateMu_);
    dbPath_ = DatabaseLocations::mainPath(folder, userName_);
    dbPath_Prev_ = DatabaseLocations::cachePath(folder, userName_);
    cleanupDBPath_ = DatabaseLocations::cleanupPath(folder, userName_);
  }
  // The cache copy is taken before anything below changes the main file.
  copyMainDBToCacheDB();
  // Local copies, so the steps below work with one value throughout and need not hold the lock
  // during file operations.
  const std::string mainPath = dbPath();
  const std::string cleanupPath = cleanupDBPath();
  // The cleanup file's absence is the condition that keeps this from happening twice. With a main
  // file and no cleanup file, the main file is moved, the main database starts empty and the
  // cleanup database opens with the old tables, so its schema step creates nothing. On the next
  // start both exist and neither is touched. With no files at all, both are created below. If the
  // move fails, the main file stays in use and the cleanup database begins empty.
  if (dbfiles::exists(openingPath(mainPath)) && !dbfiles::exists(openingPath(cleanupPath))) {
    // An old main database becomes the cleanup database; a new main one follows.
    if (Status s = dbfiles::move(openingPath(mainPath), openingPath(cleanupPath)); !s) dedupTrace("initializeMainDataBase: " + s.message());
  }
  // The change journal belongs to new-style databases. Otherwise cdpDbPath_ and cdpDatabaseQ_ are
  // left as they were.
  if (isNew) {
    const std::string journal = DatabaseLocations::journalPath(folder, userName_);
    // Opened before the lock is taken; the path and the queue are then stored together. A failed
    // open stores null beside a valid path.
    auto q = openQueue(journal);
    std::lock_guard<std::mutex> g(stateMu_);
    cdpDbPath_ = journal;
    cdpDatabaseQ_ = q;
  }
  auto mainQueue = openQueue(mainPath);
  // Published ahead of the schema step and of deleteOldTables below, whose queued operation finds
  // the database through databaseq() and would do nothing without it.
  setMainQueue(mainQueue);
  // The checksum table needs both conditions: a new-style database and account type 1. A new-style
  // database of type 0 gets none, and neither does an old-style database of type 1.
  if (mainQueue) runSchemaBlock(*mainQueue, isNew, isNew && type == 1, SchemaKind::Main);
  if (isNew) {
    // Null when the journal could not be opened. That is no reason to stop; the cleanup database
    // is still set up.
    if (auto q = cdpDatabaseQ()) {
      q->inTransaction([](DatabaseHandle& h, bool&) {
        h.setWal();
        // Created only when missing, so changes recorded in an earlier run are still there after a
        // restart.
        if (!h.tableExists("cdp_temp")) BackupDatabase(h).createJournalTable();
      });
    }
    // Comes after the schema step and only queues the work, so start-up does not wait while the
    // tables left by earlier rotations are dropped.
    deleteOldTables();
  }
  auto cleanupQueue = openQueue(cleanupPath);
  {
    std::lock_guard<std::mutex> g(stateMu_);
    cleanupDatabaseQ_ = cleanupQueue;
  }
  // Uses the same table set as the main database, with the same checksum rule. If the main file
  // was moved here above, its mvfolder table is found and the block does no more than write the
  // summary.
  if (cleanupQueue) runSchemaBlock(*cleanupQueue, isNew, isNew && type == 1, SchemaKind::Cleanup);
  return true;
}

void DataBaseController::addRootToVexloUserFolderforProfileName(const std::string&, const std::string&) {
  // The profile arguments are unnamed and unused; the computer name comes from the controller's
  // own user. It is fetched once and copied into the lambda, so both databases get the same name.
  const std::string mpcName = services_.accountInfo.currentMPCNameForUser(userName_);
  // Shared by the two databases below. It expects to run inside a transaction on the handle it is
  // given, which both callers provide, so the look-up and the insert belong together.
  auto addRoot = [this, mpcName](DatabaseHandle& h) {
    BackupDatabase db(h);
    // Looking first makes repeated calls harmless: a root already stored for this computer is not
    // inserted again. Look-up and insert must use the same text, single quotes included, or the
    // row would not be found next time.
    if (!db.folderDirIdForComputer("'/'", mpcName)) {
      // Refused by a new-style database that has "'/'" already: nothing to report.
      db.insertFolderForComputer("'/'", dbforms::folderAttributes("/", services_.clock), mpcName);
    }
    // Asks SQLite to release memory it can spare on this connection. It is reached whether or not
    // a row was added.
    h.ShrinkMemory();
  };
  // Waits for the background queue, so the main database is handled after work queued earlier.
  // addRoot is copied into the operation, which may outlast this call if the wait ends first. The
  // result is dropped: a missing database or a stopped queue goes unreported.
  queuedWithWait<bool>(*backgroundQueue_, shouldStopDBOperation_, false, [this, addRoot]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q || !q->inTransaction([&](DatabaseHandle& h, bool&) { addRoot(h); })) return std::nullopt;
    return true;
  });
  // Runs on the caller's thread without a work queue, and also when the main part was skipped. The
  // two databases are updated in separate transactions, so one can have the root while the other
  // has not.
  if (auto q = cleanupDatabaseQ()) q->inTransaction([&](DatabaseHandle& h, bool&) { addRoot(h); });
}

bool DataBaseController::deleteAllRecordsforProfileName(const std::string& profile, const std::string& backupType) {
  {
    // The mark is set before the operation is queued. pendingRotation thus answers true from the
    // moment of the request, not just from the moment the rename begins.
    std::lock_guard<std::mutex> g(rotationMu_);
    toDeleteProfileBackupSetType_[profile].push_back(backupType);
  }
  // The rotation is no longer pending once it has run; when it never runs
  // (stopped or cancelled) the caller clears the mark, so inserts go on.
  auto unmark = [this, profile, backupType] {
    // Removes one mark, not all equal ones. After two requests for the same profile and type the
    // list holds two entries; the first rotation takes away one, and pendingRotation stays true
    // until the second is done. The lambda owns copies of its strings because the queued operation
    // may run after the caller has returned.
    std::lock_guard<std::mutex> g(rotationMu_);
    auto it = toDeleteProfileBackupSetType_.find(profile);
    if (it == toDeleteProfileBackupSetType_.end()) return;
    auto& types = it->second;
    for (auto t = types.begin(); t != types.end(); ++t) {
      if (*t == backupType) {
        // erase invalidates the iterator, so the loop has to end right here.
        types.erase(t);
        break;
      }
    }
    // Dropping the empty list keeps the map free of profiles with nothing pending.
    if (types.empty()) toDeleteProfileBackupSetType_.erase(it);
  };
  // Tells the caller that the operation has already cleared the mark. Clearing it a second time
  // could take away the mark of another request for the same profile and type. It is shared
  // because the operation can outlast the wait.
  auto unmarked = std::make_shared<std::atomic<bool>>(false);
  // Empties the file table by renaming it and creating a new one, without deleting rows one by
  // one. The rename takes the whole table; profile and backupType do not select rows, they only
  // serve the pending mark and the trace.
  const bool result = queuedWithWait<bool>(
      *backgroundQueue_, shouldStopDBOperation_, false, [this, profile, unmark, unmarked]() -> std::optional<bool> {
        auto q = databaseq();
        if (!q) return std::nullopt;
        bool ok = false;
        const bool ran = q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          // The counter is a starting point and not a promise: tables from an earlier run may
          // already use the number, which the loop below checks.
          std::int32_t n = oldtableCount_.load();
          dedupTrace("Alter file table starts profile name " + profile + " with newIndex " + std::to_string(n), false);
          // The first free name: a rotated table not dropped yet keeps its number.
          while (h.tableExists("mvfile_old" + std::to_string(n))) ++n;
          // Stored before the rename, so a rename that fails skips its number, which does no harm
          // as gaps are allowed.
          oldtableCount_.store(n + 1);
          ok = db.renameFileTable("mvfile_old" + std::to_string(n));
          dedupTrace("Alter file table stops", false);
          if (h.lastErrorCode() != 0)
            dedupTrace("deleteAllRecordsforProfileName  error " + h.lastErrorMessage() + " for path " +
                       h.databasePath());
          // Creates the new table only if the name is really free. If the rename failed, mvfile is
          // still there and stays in use, and ok keeps the failed result. The test for mvfolder
          // keeps a database without its schema from getting a lone file table.
          if (h.tableExists("mvfolder") && !h.tableExists("mvfile")) {
            dedupTrace("kCreateMvfileQuery starts", false);
            // Overwrites the result of the rename: from here on ok says whether the new table
            // exists, and this is what the caller gets.
            ok = db.createFileTable();
            dedupTrace("kCreateMvfileQuery stops");
          } else {
            dedupTrace("New file table create unsuccessful");
          }
          // Reached on both branches, so a rotation that failed also stops being pending. It runs
          // inside the transaction, after the new table has been attempted; clearing the mark
          // earlier would announce the end of a rotation whose rename was still to come.
          unmark();
          unmarked->store(true);
        });
        // Separates "the transaction did not run" from "it ran and the rotation failed", which is
        // reported as false through ok.
        if (!ran) return std::nullopt;
        return ok;
      });
  // Also covers an operation that ran but found no main database or could not start its
  // transaction; both leave before the mark is cleared.
  if (!unmarked->load()) unmark();
  return result;
}

void DataBaseController::deleteOldTables() {
  // Drops the tables that rotations left behind. A rename costs little whatever the size of the
  // table, while a drop has to release its pages, so the two are kept apart and no caller waits
  // for this one. If the stop flag is set when its turn comes, the tables remain until a later
  // call.
  queuedWithoutWait(*backgroundQueue_, shouldStopDBOperation_, [this] {
    // Fetched when the operation runs and not when it is queued, so a queue replaced in between is
    // not used by mistake.
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      // The list of names is complete before the first drop, so no query on the schema is still
      // open while tables disappear. The text is matched anywhere in the name; it must agree with
      // the name given in deleteAllRecordsforProfileName, and no table that should stay may
      // contain it. The result of a drop is ignored, as a table left over is found again next
      // time.
      for (const std::string& name : db.tableNames())
        if (name.find("mvfile_old") != std::string::npos) db.dropTable(name);
    });
  });
}

// --- file records, counts and file lists (DataBaseControllerFiles) --------------------------

bool DataBaseController::addFilestoDBWithFilePathDetails(const std::vector<EnumeratedRecord>& records,
                                                         const std::string& profile, const std::string& backupType) {
  // The methods of this section add nothing of their own: no lock, check or trace. Their results
  // are those of files_, and a change of behaviour belongs there. Keep the signatures here in step
  // with it.
  return files_.addFilestoDBWithFilePathDetails(records, profile, backupType);
}
bool DataBaseController::insertRecordsToProductionMainDataBaseWithFilePathDetails(
    const std::vector<EnumeratedRecord>& records, const std::string& profile, DatabaseHandle& h,
    const std::string& backupType, const std::string& mpcName) {
  // Passes on a handle the caller already holds, so it is meant for code running inside a database
  // block. mpcName is given by the caller here, unlike in writerContext, which looks it up.
  return files_.insertRecordsToProductionMainDataBaseWithFilePathDetails(records, profile, h, backupType, mpcName);
}
bool DataBaseController::deleteRecordswithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                    const std::string& backupType) {
  return files_.deleteRecordswithFilePaths(paths, profile, backupType);
}
bool DataBaseController::deleteMissingFilePathsBeforeBackup(const std::vector<std::string>& paths,
                                                            const std::string& profile, const std::string& backupType) {
  return files_.deleteMissingFilePathsBeforeBackup(paths, profile, backupType);
}
std::vector<MissingPathStatus> DataBaseController::getSyncStatusForMissingFilePaths(
    const std::vector<std::string>& paths, const std::string& profile, const std::string& backupType) {
  return files_.getSyncStatusForMissingFilePaths(paths, profile, backupType);
}
bool DataBaseController::updateStatusinDBForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                      const std::string& backupType, bool status) {
  return files_.updateStatusinDBForFilePaths(paths, profile, backupType, status);
}
bool DataBaseController::updateCDPStatusinDBForFilePaths(const std::vector<std::string>& paths,
                                                         const std::string& profile, const std::string& backupType,
                                                         bool status) {
  return files_.updateCDPStatusinDBForFilePaths(paths, profile, backupType, status);
}
bool DataBaseController::setConsideredForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                   const std::string& backupType) {
  return files_.setConsideredForFilePaths(paths, profile, backupType);
}
bool DataBaseController::updateExcludeStateinDBForFilePaths(const std::map<std::string, int>& changes,
                                                            const std::string& profile, const std::string& backupType) {
  // The map holds one state for each path, so a batch cannot carry two conflicting changes for the
  // same file.
  return files_.updateExcludeStateinDBForFilePaths(changes, profile, backupType);
}
std::map<std::string, int> DataBaseController::fetchFilesFromDBwithOffSetForExclude(std::int64_t offset,
                                                                                    const std::string& profile,
                                                                                    const std::string& backupType) {
  // The result is sorted by path and not by row, and a path that occurs twice in a page collapses
  // into one entry. Its size is therefore no exact measure of how many rows were read.
  return files_.fetchFilesFromDBwithOffSetForExclude(offset, profile, backupType);
}
std::uint64_t DataBaseController::getExcludedFileCountForProfile(const std::string& profile,
                                                                 const std::string& backupType) {
  return files_.getExcludedFileCountForProfile(profile, backupType);
}
BackedUpFilesPage DataBaseController::fetchFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                                                 const std::string& backupType) {
  // rowId is unsigned: a negative number passed in turns into a very large one without any error.
  return files_.fetchFilesFromDBwithOffSet(rowId, profile, backupType);
}
EnumeratedFilesPage DataBaseController::fetchEnumeratedFilesFromDBwithOffSet(std::uint64_t rowId,
                                                                             const std::string& profile,
                                                                             const std::string& backupType) {
  return files_.fetchEnumeratedFilesFromDBwithOffSet(rowId, profile, backupType);
}
std::int32_t DataBaseController::getChecksumTotalFileCountForProfile(const std::string& profile,
                                                                     const std::string& backupType) {
  return files_.getChecksumTotalFileCountForProfile(profile, backupType);
}
std::string DataBaseController::getDetailsOfFilesForDedupUser(const std::string& profile,
                                                              const std::string& backupType) {
  return files_.getDetailsOfFilesForDedupUser(profile, backupType);
}
std::string DataBaseController::getDetailsOfFiles(const std::string& profile, const std::string& backupType) {
  return files_.getDetailsOfFiles(profile, backupType);
}
std::optional<FileCountAndSize> DataBaseController::getFileCountAfterUpdate(const std::string& profile,
                                                                            const std::string& backupType) {
  // Optional, so a missing answer can be told apart from a count of zero. Test the result before
  // reading it.
  return files_.getFileCountAfterUpdate(profile, backupType);
}
bool DataBaseController::deleteAllRecordsFromDBWithProfileName(const std::string& profile, DatabaseHandle& h,
                                                               const std::string& backupType) {
  // Not to be confused with deleteAllRecordsforProfileName. This one works on the caller's handle
  // through files_ and sets no pending mark, whereas the other renames the whole table on the
  // background queue.
  return files_.deleteAllRecordsFromDBWithProfileName(profile, h, backupType);
}
bool DataBaseController::renameFilePathInDBWithPath(const std::string& oldPath, const std::string& newPath,
                                                    const std::string& profile, const std::string& backupType) {
  // Old path first, new path second. Both are strings, so a swapped call compiles and asks for the
  // opposite rename.
  return files_.renameFilePathInDBWithPath(oldPath, newPath, profile, backupType);
}
void DataBaseController::updateCleanupTableWithFilePaths(const std::vector<std::string>& paths,
                                                         const std::string& profile, const std::string& backupType) {
  // Returns nothing, so a caller cannot learn from it whether the table was updated.
  files_.updateCleanupTableWithFilePaths(paths, profile, backupType);
}
std::int32_t DataBaseController::getTotalFileCountForProfile(const std::string& profile,
                                                             const std::string& backupType) {
  return files_.getTotalFileCountForProfile(profile, backupType);
}
std::int32_t DataBaseController::getEmptyChecksumTotalFileCountForDedupUserForProfile(const std::string& profile,
                                                                                      const std::string& backupType) {
  return files_.getEmptyChecksumTotalFileCountForDedupUserForProfile(profile, backupType);
}
std::int32_t DataBaseController::getEmptyChecksumTotalFileCountForProfile(const std::string& profile,
                                                                          const std::string& backupType) {
  return files_.getEmptyChecksumTotalFileCountForProfile(profile, backupType);
}
std::int32_t DataBaseController::getTotalFileCountNotConsideredForProfile(const std::string& profile,
                                                                          const std::string& backupType) {
  return files_.getTotalFileCountNotConsideredForProfile(profile, backupType);
}
std::int32_t DataBaseController::getSyncCountForProfile(const std::string& profile, const std::string& backupType) {
  return files_.getSyncCountForProfile(profile, backupType);
}
std::optional<FileCountAndSize> DataBaseController::getFileCountAndFileSizeForProfile(const std::string& profile,
                                                                                      const std::string& backupType) {
  return files_.getFileCountAndFileSizeForProfile(profile, backupType);
}
std::optional<FileCountAndSize> DataBaseController::getFileCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string& backupType) {
  return files_.getFileCountAndFileSizeForProfileCDPDedup(profile, backupType);
}
std::optional<FileCountAndSize> DataBaseController::getSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                                      const std::string& backupType) {
  return files_.getSyncCountAndFileSizeForProfile(profile, backupType);
}
std::optional<FileCountAndSize> DataBaseController::getNonSyncCountAndFileSizeForProfile(
    const std::string& profile, const std::string& backupType) {
  return files_.getNonSyncCountAndFileSizeForProfile(profile, backupType);
}
std::optional<FileCountAndSize> DataBaseController::getSyncCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string& backupType) {
  return files_.getSyncCountAndFileSizeForProfileCDPDedup(profile, backupType);
}
std::optional<FileCountAndSize> DataBaseController::getNonSyncCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string& backupType) {
  return files_.getNonSyncCountAndFileSizeForProfileCDPDedup(profile, backupType);
}
std::optional<FileCountAndSize> DataBaseController::getSyncCountAndFileSizeFromSyncModuleForProfile(
    const std::string& profile, const std::string& backupType) {
  return files_.getSyncCountAndFileSizeFromSyncModuleForProfile(profile, backupType);
}
std::vector<FilePathAndSize> DataBaseController::getSyncFileDetailsForProfile(const std::string& profile,
                                                                              const std::string& backupType) {
  return files_.getSyncFileDetailsForProfile(profile, backupType);
}
std::vector<std::string> DataBaseController::fetchFilesfailedToBackupForProfile(const std::string& profile) {
  // Takes a profile without a backup type, as does the next method; the other lists of this
  // section ask for both.
  return files_.fetchFilesfailedToBackupForProfile(profile);
}
std::vector<std::string> DataBaseController::fetchFilesfailedForConsideredFileForProfile(const std::string& profile) {
  return files_.fetchFilesfailedForConsideredFileForProfile(profile);
}
std::vector<FilePathAndSize> DataBaseController::fetchFilesForDedupUserFromDBwithOffSet(std::int64_t offset,
                                                                                        const std::string& profile,
                                                                                        const std::string& backupType) {
  return files_.fetchFilesForDedupUserFromDBwithOffSet(offset, profile, backupType);
}

// --- cache database (DataBaseControllerCache) -----------------------------------------------

void DataBaseController::copyMainDBToCacheDB() { cache_.copyMainDBToCacheDB(); }
// The cache database lies at dbPath_Prev_. initializeMainDataBase asks for the copy before the
// main file may be moved, so the copy has to be understood as the state before that start.
void DataBaseController::removeCacheDB() { cache_.removeCacheDB(); }
bool DataBaseController::isCacheDBExists() const { return cache_.isCacheDBExists(); }
bool DataBaseController::updateStatusinCacheDBForFilePaths(const std::vector<std::string>& paths,
                                                           const std::string& profile, const std::string& backupType,
                                                           bool status) {
  // The counterpart of updateStatusinDBForFilePaths for the cache database. Neither method calls
  // the other here, so a status needed in both databases takes two calls.
  return cache_.updateStatusinCacheDBForFilePaths(paths, profile, backupType, status);
}
bool DataBaseController::resetBackupStatusForAllFilesInCacheDBMvfileForProfile(const std::string& profile,
                                                                               const std::string& backupType) {
  return cache_.resetBackupStatusForAllFilesInCacheDBMvfileForProfile(profile, backupType);
}
bool DataBaseController::updateBackupStatusInCacheDBMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                                         const std::string& profile,
                                                                         const std::string& backupType) {
  return cache_.updateBackupStatusInCacheDBMvfileForFolderPaths(folderPaths, profile, backupType);
}
bool DataBaseController::setBackupStatusForFilePathsForCacheDB(const std::vector<std::int64_t>& dirIds,
                                                               const std::string& profile,
                                                               const std::string& backupType) {
  // Expects folder ids, despite the name; updateBackupStatusInCacheDBMvfileForFolderPaths is the
  // variant that takes paths.
  return cache_.setBackupStatusForFilePathsForCacheDB(dirIds, profile, backupType);
}

// --- de-duplication and link batches (DataBaseControllerBatches) ----------------------------

std::string DataBaseController::accountServerDatabasePath() const { return batches_.accountServerDatabasePath(); }
SyncCheckBatch DataBaseController::fetchConsideredFilesFromDBwithOffSetForDedup(std::uint64_t offset,
                                                                                const std::string& profile,
                                                                                const std::string& backupType,
                                                                                bool isNonSync) {
  return batches_.fetchConsideredFilesFromDBwithOffSetForDedup(offset, profile, backupType, isNonSync);
}
bool DataBaseController::updateMasterDB(const std::string& profile, const std::string& backupType,
                                        const std::vector<std::uint64_t>& rowIds) {
  // The row ids come last here, after profile and backup type, while the status updates above take
  // their list first.
  return batches_.updateMasterDB(profile, backupType, rowIds);
}
MasterBatch DataBaseController::fetchRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                                         const std::string& backupType, int opType, int opStartType,
                                                         bool isNonSync) {
  // opType and opStartType are neighbouring ints in this and the following fetches, so the
  // compiler does not notice when they are exchanged.
  return batches_.fetchRecordsFromMasterDB(offset, profile, backupType, opType, opStartType, isNonSync);
}
PendingBatch DataBaseController::fetchPendingRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                                                 const std::string& backupType, int opType,
                                                                 int opStartType) {
  return batches_.fetchPendingRecordsFromMasterDB(offset, profile, backupType, opType, opStartType);
}
PendingBatch DataBaseController::fetchMissedRecordsFromMasterDB(std::uint64_t offset, std::uint64_t maxRowId,
                                                                const std::string& profile,
                                                                const std::string& backupType, int opType,
                                                                int opStartType) {
  // offset comes before maxRowId. Both are unsigned 64-bit values, so keep the order in mind when
  // adding a call.
  return batches_.fetchMissedRecordsFromMasterDB(offset, maxRowId, profile, backupType, opType, opStartType);
}
bool DataBaseController::containsLinkUnSupportedChars(const std::string& path) {
  // Static, so a path can be tested without a controller or an open database.
  return DataBaseControllerBatches::containsLinkUnSupportedChars(path);
}
LinkChecksumBatch DataBaseController::fetchMissedLinkRecordsInPreviousBatch(std::uint64_t offset,
                                                                            std::uint64_t maxRowId,
                                                                            const std::string& profile,
                                                                            const std::string& backupType, int opType,
                                                                            int opStartType) {
  return batches_.fetchMissedLinkRecordsInPreviousBatch(offset, maxRowId, profile, backupType, opType, opStartType);
}
LinkChecksumBatch DataBaseController::fetchRemainingLinkRecods(std::uint64_t offset, const std::string& profile,
                                                               const std::string& backupType, int opType,
                                                               int opStartType) {
  return batches_.fetchRemainingLinkRecods(offset, profile, backupType, opType, opStartType);
}
std::vector<MasterRecord> DataBaseController::fetchAllFilesForChecksums(const std::vector<std::string>& checksums,
                                                                        const std::string& profile,
                                                                        const std::string& backupType) {
  // Of the two overloads this one takes no row range. The number of arguments decides which is
  // called; the longer one adds offset, maxRowId and opStartType.
  return batches_.fetchAllFilesForChecksums(checksums, profile, backupType);
}
std::vector<MasterRecord> DataBaseController::fetchAllFilesForChecksums(const std::vector<std::string>& checksums,
                                                                        std::uint64_t offset, std::uint64_t maxRowId,
                                                                        const std::string& profile,
                                                                        const std::string& backupType,
                                                                        int opStartType) {
  return batches_.fetchAllFilesForChecksums(checksums, offset, maxRowId, profile, backupType, opStartType);
}
ChecksumTableMatch DataBaseController::fetchMatchingFilesInChecksumTableForChecksums(
    const std::vector<std::string>& checksums, std::uint64_t offset, const std::string& profile,
    const std::string& backupType) {
  return batches_.fetchMatchingFilesInChecksumTableForChecksums(checksums, offset, profile, backupType);
}
std::vector<std::string> DataBaseController::fetchMatchedCheckSums(const std::vector<std::string>& checksums,
                                                                   std::uint64_t offset, const std::string& profile,
                                                                   const std::string& backupType) {
  return batches_.fetchMatchedCheckSums(checksums, offset, profile, backupType);
}
ChecksumTableMatch DataBaseController::fetchMatchingBackedUpFilesInChecksumTableForChecksums(
    const std::vector<std::string>& checksums, std::uint64_t offset, const std::string& profile,
    const std::string& backupType) {
  return batches_.fetchMatchingBackedUpFilesInChecksumTableForChecksums(checksums, offset, profile, backupType);
}
bool DataBaseController::updateLinkConsideredForSeekIds(const std::vector<std::string>& fullPathSeekIds, int value) {
  // value is an int and not a bool, so it is handed on unreduced. No profile is passed: the seek
  // ids alone say which rows are meant.
  return batches_.updateLinkConsideredForSeekIds(fullPathSeekIds, value);
}
bool DataBaseController::resetLinkConsideredForNonBackedUpFiles() {
  return batches_.resetLinkConsideredForNonBackedUpFiles();
}
bool DataBaseController::updateBackupDetailsIntoChekcksumTable(const std::vector<PostBackupRecord>& records) {
  return batches_.updateBackupDetailsIntoChekcksumTable(records);
}
bool DataBaseController::updateBackupDetailsInChekcksumTable(const PostBackupRecord& record) {
  return batches_.updateBackupDetailsInChekcksumTable(record);
}
bool DataBaseController::insertChangedChecksumIntoChekcksumTable(const PostBackupRecord& r) {
  return batches_.insertChangedChecksumIntoChekcksumTable(r);
}
bool DataBaseController::deleteAllHashValuesFromMvChecksumTable() {
  // Takes neither profile nor backup type, so the call cannot be limited to one of them.
  return batches_.deleteAllHashValuesFromMvChecksumTable();
}
bool DataBaseController::updateMasterDBBackupStatusForFailedBackup(const std::string& profile,
                                                                   const std::string& backupType,
                                                                   const std::vector<std::string>& checksums,
                                                                   const std::vector<std::string>& seekIds) {
  // checksums come before seekIds. Both are lists of strings, and a swapped pair would compile and
  // match nothing sensible.
  return batches_.updateMasterDBBackupStatusForFailedBackup(profile, backupType, checksums, seekIds);
}
std::map<std::string, MasterRecord> DataBaseController::fetchSecondMatchinFileFromMainDBWithChecksums(
    const std::vector<std::string>& checksums, const std::vector<std::string>& seekIds, const std::string& profile,
    const std::string& backupType, int opStartType) {
  // Keyed by string, so the map can hold one record for a key even when several files match.
  return batches_.fetchSecondMatchinFileFromMainDBWithChecksums(checksums, seekIds, profile, backupType, opStartType);
}
HashValuePage DataBaseController::fetchHashValuesFromMvCheckSumTable(std::uint64_t offset) {
  return batches_.fetchHashValuesFromMvCheckSumTable(offset);
}
SingleRecords DataBaseController::fetchSingleRecordsMatchingFor(const std::vector<std::string>& checksums,
                                                                const std::string& profile,
                                                                const std::string& backupType) {
  return batches_.fetchSingleRecordsMatchingFor(checksums, profile, backupType);
}

// --- checksum writes and fetches (DataBaseControllerChecksums) ------------------------------

std::string DataBaseController::getBackupsetStringWithBackupType(const std::string& backupType,
                                                                 const std::string& profile) const {
  // Here the backup type comes first and the profile second, the reverse of the usual order in
  // this class. Both are strings, so a call written from habit compiles with the two exchanged.
  return checksums_.getBackupsetStringWithBackupType(backupType, profile);
}
std::optional<std::string> DataBaseController::fetchDiridForParentFolderName(const std::string& folderPath,
                                                                             DatabaseHandle& h) {
  // The id comes back as text, while setBackupStatusForFilePaths takes numeric ids. nullopt is the
  // answer without an id and has to be tested for.
  return checksums_.fetchDiridForParentFolderName(folderPath, h);
}
void DataBaseController::insertFolderNameInDBWithName(const std::string& folderPath, DatabaseHandle& h) {
  checksums_.insertFolderNameInDBWithName(folderPath, h);
}
bool DataBaseController::insertChecksumConsideredAndBackupstatusInMvfile(std::vector<ChecksumRecord> batch,
                                                                         const std::string& profile,
                                                                         const std::string& backupType,
                                                                         bool isCallFromNewLineHandling,
                                                                         bool isFromCacheDB) {
  // The batch is taken by value and moved on: a caller that passes std::move saves a copy, and one
  // that passes its own vector keeps it unchanged. The two bools at the end stand side by side and
  // are easily exchanged.
  return checksums_.insertChecksumConsideredAndBackupstatusInMvfile(std::move(batch), profile, backupType,
                                                                    isCallFromNewLineHandling, isFromCacheDB);
}
bool DataBaseController::updateMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                                      const std::string& backupType) {
  return checksums_.updateMvfile(records, profile, backupType);
}
bool DataBaseController::updateSeekIDInMvfile(const std::vector<ChecksumRecord>& records, const std::string& profile,
                                              const std::string& backupType) {
  return checksums_.updateSeekIDInMvfile(records, profile, backupType);
}
bool DataBaseController::updateChecksumConsideredAndBackupstatusInMvfile(const std::vector<ChecksumRecord>& records,
                                                                         const std::string& profile,
                                                                         const std::string& backupType) {
  return checksums_.updateChecksumConsideredAndBackupstatusInMvfile(records, profile, backupType);
}
bool DataBaseController::updateChecksumForFileDetails(const std::vector<ChecksumRecord>& entries,
                                                      const std::string& profile, const std::string& backupType) {
  return checksums_.updateChecksumForFileDetails(entries, profile, backupType);
}
std::optional<SameFileSearchResult> DataBaseController::searchIfFileWithSameLMDAndSizeExists(
    std::vector<SameFileCandidate> batch, const std::string& profile, const std::string& backupType) {
  // Also takes its batch by value and moves it on, so the helper can work on the list without
  // affecting the caller's.
  return checksums_.searchIfFileWithSameLMDAndSizeExists(std::move(batch), profile, backupType);
}
ConsideredFilesPage DataBaseController::fetchConsideredFilesFromDBwithOffSet(std::uint64_t rowId,
                                                                             const std::string& profile,
                                                                             const std::string& backupType,
                                                                             bool isNonSync) {
  return checksums_.fetchConsideredFilesFromDBwithOffSet(rowId, profile, backupType, isNonSync);
}
bool DataBaseController::updateBackupStatusInMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                                  const std::string& profile,
                                                                  const std::string& backupType) {
  return checksums_.updateBackupStatusInMvfileForFolderPaths(folderPaths, profile, backupType);
}
bool DataBaseController::setBackupStatusForFilePaths(const std::vector<std::int64_t>& dirIds,
                                                     const std::string& profile, const std::string& backupType) {
  // Takes folder ids, not file paths, like its cache counterpart
  // setBackupStatusForFilePathsForCacheDB.
  return checksums_.setBackupStatusForFilePaths(dirIds, profile, backupType);
}
bool DataBaseController::resetBackupStatusForAllFilesInMvfileForProfile(const std::string& profile,
                                                                        const std::string& backupType) {
  return checksums_.resetBackupStatusForAllFilesInMvfileForProfile(profile, backupType);
}
bool DataBaseController::insertBackupHashValuesIntoCheckSumTable(const std::vector<std::string>& checksums) {
  return checksums_.insertBackupHashValuesIntoCheckSumTable(checksums);
}
ChecksumPage DataBaseController::fetchFilesFromDBForCheckSumCalculationWithOffSet(std::uint64_t offset,
                                                                                  const std::string& profile,
                                                                                  const std::string& backupType,
                                                                                  bool backupStatus1) {
  return checksums_.fetchFilesFromDBForCheckSumCalculationWithOffSet(offset, profile, backupType, backupStatus1);
}
ChecksumPage DataBaseController::fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(
    std::uint64_t offset, const std::string& profile, const std::string& backupType) {
  return checksums_.fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(offset, profile, backupType);
}
ComparisonPage DataBaseController::fetchForCacheDBQuery(std::uint64_t offset, const std::string& profile,
                                                        const std::string& backupType, bool backupStatus1) {
  return checksums_.fetchForCacheDBQuery(offset, profile, backupType, backupStatus1);
}
std::map<std::string, FileRecord> DataBaseController::fetchSingleFileWithChecksumsInfo(
    const std::vector<std::string>& checksums, const std::string& profile, const std::string& backupType) {
  // At most one record for each checksum, even if several files share it. Use
  // fetchAllFilesForChecksum for the full list of one checksum, or
  // fetchAllFilesForMultipleChecksums for a flat list over many.
  return checksums_.fetchSingleFileWithChecksumsInfo(checksums, profile, backupType);
}
std::map<std::string, std::vector<FileRecord>> DataBaseController::fetchAllFilesForChecksum(
    const std::string& checksum, const std::string& profile, const std::string& backupType) {
  return checksums_.fetchAllFilesForChecksum(checksum, profile, backupType);
}
std::vector<FileRecord> DataBaseController::fetchAllFilesForMultipleChecksums(const std::vector<std::string>& checksums,
                                                                              const std::string& profile,
                                                                              const std::string& backupType) {
  return checksums_.fetchAllFilesForMultipleChecksums(checksums, profile, backupType);
}
std::vector<FileRecord> DataBaseController::fetchZeroKBFilesForProfileName(const std::string& profile,
                                                                           const std::string& backupType) {
  return checksums_.fetchZeroKBFilesForProfileName(profile, backupType);
}
std::string DataBaseController::fetchCheckSumForFileName(const std::string& filePath, const std::string& profile,
                                                         const std::string& backupType) {
  // Returns a plain string, so there is no separate value for "not found"; callers should be ready
  // for an empty result.
  return checksums_.fetchCheckSumForFileName(filePath, profile, backupType);
}
bool DataBaseController::updateConsideredInMvfileBasedOnBackupStatusForProfile(const std::string& profile,
                                                                               const std::string& backupType) {
  return checksums_.updateConsideredInMvfileBasedOnBackupStatusForProfile(profile, backupType);
}
bool DataBaseController::insertChecksumInmvchecksumForProfileName(const std::string& profile,
                                                                  const std::string& backupType) {
  return checksums_.insertChecksumInmvchecksumForProfileName(profile, backupType);
}
std::vector<std::string> DataBaseController::fetchCheckSumWithOffSet(std::uint64_t offset, const std::string& profile,
                                                                     const std::string& backupType) {
  return checksums_.fetchCheckSumWithOffSet(offset, profile, backupType);
}
void DataBaseController::setConsideredInMvchecksumAsValue(bool value, const std::string& filePath,
                                                          const std::string& profile, const std::string& backupType) {
  // The new value is the first argument here, whereas setConsideredForChecksums below takes its
  // flag last.
  checksums_.setConsideredInMvchecksumAsValue(value, filePath, profile, backupType);
}
void DataBaseController::deleteRecordsFromChecksumForProfile(const std::string& profile,
                                                             const std::string& backupType) {
  checksums_.deleteRecordsFromChecksumForProfile(profile, backupType);
}
void DataBaseController::setConsideredForChecksums(const std::vector<std::string>& checksums,
                                                   const std::string& profile, const std::string& backupType,
                                                   bool check) {
  checksums_.setConsideredForChecksums(checksums, profile, backupType, check);
}
bool DataBaseController::updateConsideredOfFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                     DatabaseHandle& h, const std::string& backupType) {
  // This and updateConsideredForChecksums use the handle they are given, so they can be part of a
  // transaction the caller has already opened.
  return checksums_.updateConsideredOfFilePaths(paths, profile, h, backupType);
}
void DataBaseController::updateConsideredForChecksums(const std::vector<std::string>& checksums,
                                                      const std::string& profile, DatabaseHandle& h,
                                                      const std::string& backupType, bool check) {
  checksums_.updateConsideredForChecksums(checksums, profile, h, backupType, check);
}

// --- cleanup table, lists and selection (DataBaseControllerCleanup) -------------------------

void DataBaseController::setMountTable(std::shared_ptr<const MountTable> mounts) { cleanup_.setMountTable(mounts); }
void DataBaseController::setAccountDatabaseRemoval(std::shared_ptr<AccountDatabaseRemovalService> removal) {
  // removal is a shared pointer, copied on its way to cleanup_, so the service stays alive as long
  // as a holder keeps it.
  cleanup_.setAccountDatabaseRemoval(removal);
}
bool DataBaseController::isBackupSetRootAvailable(const std::string& rawPath) const {
  return cleanup_.isBackupSetRootAvailable(rawPath);
}
std::string DataBaseController::cleanupListPath(const char* key) const { return cleanup_.cleanupListPath(key); }
bool DataBaseController::writeToCleanupFile(const std::vector<std::string>& paths) {
  return cleanup_.writeToCleanupFile(paths);
}
void DataBaseController::writeToDeletedCleanupFile(const std::vector<std::string>& paths) {
  cleanup_.writeToDeletedCleanupFile(paths);
}
void DataBaseController::getThumbnailFilesIfSupported(const std::string& serverPath) {
  cleanup_.getThumbnailFilesIfSupported(serverPath);
}
std::optional<std::string> DataBaseController::getFileToDelete(const std::string& rawPath,
                                                               const std::optional<std::string>& mpcName) {
  // mpcName is optional: nullopt means that no computer name was given, which is a different
  // statement from an empty name.
  return cleanup_.getFileToDelete(rawPath, mpcName);
}
bool DataBaseController::fetchAndWriteFilesForCleanupForProfile(const std::string& profile,
                                                                const std::string& backupType,
                                                                const std::vector<std::string>& backupSet) {
  return cleanup_.fetchAndWriteFilesForCleanupForProfile(profile, backupType, backupSet);
}
bool DataBaseController::fetchAndWriteFilesForProductionCleanupForProfile(const std::string& profile,
                                                                          const std::string& backupType,
                                                                          const std::vector<std::string>& backupSet) {
  // The production variant has the same signature as the method above it, so the compiler cannot
  // tell when the wrong one is called; the choice rests with the caller.
  return cleanup_.fetchAndWriteFilesForProductionCleanupForProfile(profile, backupType, backupSet);
}
bool DataBaseController::addEntriesToCleanupTableWithFilePaths(const std::vector<std::string>& paths,
                                                               const std::string& profile, DatabaseHandle& h,
                                                               const std::string& backupType) {
  return cleanup_.addEntriesToCleanupTableWithFilePaths(paths, profile, h, backupType);
}
void DataBaseController::updateCleanupTableForSyncFilePaths(const std::vector<std::string>& paths,
                                                            const std::string& profile, const std::string& backupType) {
  cleanup_.updateCleanupTableForSyncFilePaths(paths, profile, backupType);
}
bool DataBaseController::updateCleanupTableForProfile(const std::string& profile, const std::string& backupType) {
  return cleanup_.updateCleanupTableForProfile(profile, backupType);
}
void DataBaseController::removeDeletedFilesFromMvfile_cleanup(const std::vector<std::string>& paths,
                                                              const std::string& profile,
                                                              const std::string& backupType) {
  cleanup_.removeDeletedFilesFromMvfile_cleanup(paths, profile, backupType);
}
void DataBaseController::removeDeletedFilesFromProductionMvfile_cleanup(const std::vector<std::string>& paths,
                                                                        const std::string& profile,
                                                                        const std::string& backupType,
                                                                        const std::string& mpcName) {
  // Unlike the plain variant, this one needs the computer name, which the caller supplies as the
  // last argument.
  cleanup_.removeDeletedFilesFromProductionMvfile_cleanup(paths, profile, backupType, mpcName);
}
std::optional<std::string> DataBaseController::fetchDiridProductionUserForParentFolderName(
    const std::string& folderPath, const std::string& mpcName, DatabaseHandle& h) {
  // folderPath first, then mpcName, both strings. The folder insert below uses the same order, so
  // the two can be called with the same arguments.
  return cleanup_.fetchDiridProductionUserForParentFolderName(folderPath, mpcName, h);
}
void DataBaseController::insertFolderNameInProductionDBWithName(const std::string& folderPath,
                                                                const std::string& mpcName, DatabaseHandle& h) {
  cleanup_.insertFolderNameInProductionDBWithName(folderPath, mpcName, h);
}
std::vector<PeriodicCleanupRecord> DataBaseController::fetchFilesForPeriodicCleanupFromDBWithBackupset(
    const std::vector<std::string>& backupSet, const std::string& profile, const std::string& backupType,
    const std::string& backupTimeStamp) {
  // Returns all matching records in one vector. For a large backup set
  // forEachFileForPeriodicCleanup avoids building that list.
  return cleanup_.fetchFilesForPeriodicCleanupFromDBWithBackupset(backupSet, profile, backupType, backupTimeStamp);
}
void DataBaseController::forEachFileForPeriodicCleanup(const std::vector<std::string>& backupSet,
                                                       const std::string& profile, const std::string& backupType,
                                                       const std::string& backupTimeStamp,
                                                       const std::function<void(PeriodicCleanupRecord&&)>& visit) {
  // Hands the records to visit one by one, as rvalues, so the visitor may move out of them. visit
  // must hold a callable, since invoking an empty std::function throws.
  cleanup_.forEachFileForPeriodicCleanup(backupSet, profile, backupType, backupTimeStamp, visit);
}
void DataBaseController::updateSyncDateInMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items,
                                                                const std::string& profile,
                                                                const std::string& backupType) {
  cleanup_.updateSyncDateInMvfilescleanupForFiles(items, profile, backupType);
}
void DataBaseController::updateSyncDateInProductionMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items,
                                                                          const std::string& profile,
                                                                          const std::string& backupType) {
  cleanup_.updateSyncDateInProductionMvfilescleanupForFiles(items, profile, backupType);
}
std::int64_t DataBaseController::fetchTotalFileCountFromMvfiles_cleanupforProfile(const std::string& profile,
                                                                                  const std::string& backupType) {
  // A 64-bit count, while the counts of the files section are 32-bit. Assigning it to one of those
  // types can cut it off above 2147483647.
  return cleanup_.fetchTotalFileCountFromMvfiles_cleanupforProfile(profile, backupType);
}
bool DataBaseController::insertRecordsToProductionCleanupTableWithFilePathDetails(const std::vector<std::string>& paths,
                                                                                  const std::string& profile,
                                                                                  const std::string& backupType) {
  return cleanup_.insertRecordsToProductionCleanupTableWithFilePathDetails(paths, profile, backupType);
}

// --- change journal (DataBaseControllerJournal) ---------------------------------------------

bool DataBaseController::updateCDPChangesDuringBackupWithDetails(const ChangeEvent& event, const std::string& profile,
                                                                 DatabaseHandle& db, const std::string& backupType) {
  // Two overloads: this one records a single event on a handle the caller holds, the next takes a
  // list and no handle.
  return journal_.updateCDPChangesDuringBackupWithDetails(event, profile, db, backupType);
}
bool DataBaseController::updateCDPChangesDuringBackupWithDetails(const std::vector<ChangeEvent>& events,
                                                                 const std::string& profile,
                                                                 const std::string& backupType) {
  return journal_.updateCDPChangesDuringBackupWithDetails(events, profile, backupType);
}
std::vector<JournalRecord> DataBaseController::fetchCdp_tempDataForUpdateType(int updateType,
                                                                              const std::string& profile,
                                                                              const std::string& backupType) {
  return journal_.fetchCdp_tempDataForUpdateType(updateType, profile, backupType);
}
bool DataBaseController::removeCdpTempRecordsForUpdateType(int updateType, const std::string& profile,
                                                           const std::string& backupType) {
  return journal_.removeCdpTempRecordsForUpdateType(updateType, profile, backupType);
}
bool DataBaseController::removeCdpAllTempRecordsForProfileName(const std::string& profile,
                                                               const std::string& backupType) {
  return journal_.removeCdpAllTempRecordsForProfileName(profile, backupType);
}
void DataBaseController::mergeCdpChangesIntoDbWithUpdateType(int updateType, const std::vector<ChangeEvent>& events,
                                                             const std::string& profile,
                                                             const std::string& backupType) {
  // updateType applies to the whole list, so events of different kinds need separate calls, or
  // mergeCdpChangesIntoMainDbForFileDetails, which takes a list of MixedChange and no type.
  journal_.mergeCdpChangesIntoDbWithUpdateType(updateType, events, profile, backupType);
}
void DataBaseController::mergeCdpChangesIntoMainDbForFileDetails(const std::vector<MixedChange>& changes,
                                                                 const std::string& profile,
                                                                 const std::string& backupType) {
  journal_.mergeCdpChangesIntoMainDbForFileDetails(changes, profile, backupType);
}
bool DataBaseController::mergeDedupCDPRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                    const std::string& profile,
                                                                    const std::string& backupType) {
  // The three de-duplication merges take no handle, so they are called from outside a database
  // block. The merges after them take the caller's handle and can share one transaction.
  return journal_.mergeDedupCDPRenamingChangesforFileDetails(events, profile, backupType);
}
bool DataBaseController::mergeDedupCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                          const std::string& profile,
                                                                          const std::string& backupType) {
  return journal_.mergeDedupCdpParentRenamingChangesforFileDetails(events, profile, backupType);
}
bool DataBaseController::mergeDedupCDPDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                  const std::string& profile,
                                                                  const std::string& backupType) {
  return journal_.mergeDedupCDPDeleteChangesforFileDetails(events, profile, backupType);
}
bool DataBaseController::mergeCdpCreationChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                               const std::string& profile, DatabaseHandle& h,
                                                               const std::string& backupType) {
  return journal_.mergeCdpCreationChangesforFileDetails(events, profile, h, backupType);
}
bool DataBaseController::mergeCdpRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                               const std::string& profile, DatabaseHandle& h,
                                                               const std::string& backupType) {
  return journal_.mergeCdpRenamingChangesforFileDetails(events, profile, h, backupType);
}
bool DataBaseController::mergeCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                     const std::string& profile, DatabaseHandle& h,
                                                                     const std::string& backupType) {
  return journal_.mergeCdpParentRenamingChangesforFileDetails(events, profile, h, backupType);
}
bool DataBaseController::mergeCdpContentModifiedChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                      const std::string& profile, DatabaseHandle& h,
                                                                      const std::string& backupType) {
  return journal_.mergeCdpContentModifiedChangesforFileDetails(events, profile, h, backupType);
}
bool DataBaseController::mergeCdpDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                             const std::string& profile, DatabaseHandle& h,
                                                             const std::string& backupType) {
  return journal_.mergeCdpDeleteChangesforFileDetails(events, profile, h, backupType);
}
bool DataBaseController::checkIfFileExistsByName(const std::string& filePath, const std::string& profile,
                                                 const std::string& backupType) {
  // Looks up by path alone. The two checks that follow take a whole ChecksumRecord instead.
  return journal_.checkIfFileExistsByName(filePath, profile, backupType);
}
bool DataBaseController::checkIfFileExists(const ChecksumRecord& record, const std::string& profile,
                                           const std::string& backupType) {
  return journal_.checkIfFileExists(record, profile, backupType);
}
bool DataBaseController::checkIfFileWithSameDataExists(const ChecksumRecord& record, const std::string& profile,
                                                       const std::string& backupType) {
  return journal_.checkIfFileWithSameDataExists(record, profile, backupType);
}
bool DataBaseController::checkCDPChangesAvailablity(const std::string& profile, const std::string& backupType) {
  return journal_.checkCDPChangesAvailablity(profile, backupType);
}
bool DataBaseController::resetCDPConsideredState(const std::string& profile, const std::string& backupType) {
  return journal_.resetCDPConsideredState(profile, backupType);
}
std::map<std::string, int> DataBaseController::fetchFilesFromDBForCDPExclude(std::int64_t offset,
                                                                             const std::string& profile,
                                                                             const std::string& backupType,
                                                                             const std::string& folderName) {
  // folderName comes last, after profile and backup type. The result is sorted by path, as with
  // fetchFilesFromDBwithOffSetForExclude.
  return journal_.fetchFilesFromDBForCDPExclude(offset, profile, backupType, folderName);
}

// --- recreated databases, cleanup database rebuild (DataBaseControllerRebuild) --------

bool DataBaseController::stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(
    bool newBucketOrAdoption, bool shouldSkipDBRemovable) {
  // Two neighbouring bools with very different effects; name them at the call site, as exchanging
  // them compiles.
  return rebuild_.stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(newBucketOrAdoption,
                                                                                             shouldSkipDBRemovable);
}
// This and the two methods below return nothing. Check the matching queue getter afterwards if the
// database is needed at once.
void DataBaseController::recreateMainDB() { rebuild_.recreateMainDB(); }
void DataBaseController::recreateCleanupDB() { rebuild_.recreateCleanupDB(); }
void DataBaseController::recreateTempCDPDB() { rebuild_.recreateTempCDPDB(); }

// The cleanup rebuild goes in steps: beginCleanupDBRebuild, then addRebuildEntries for each batch,
// then either commitCleanupDBRebuild or abortCleanupDBRebuild.
std::string DataBaseController::cleanupRebuildPath() const { return rebuild_.cleanupRebuildPath(); }
std::string DataBaseController::firstFreeOldName(const std::string& path,
                                                 const std::function<std::string(const std::string&)>& opening) {
  // Static, so the mapping from a path to the name it is opened by has to be passed in as opening;
  // openingPath has the fitting form.
  return DataBaseControllerRebuild::firstFreeOldName(path, opening);
}
bool DataBaseController::beginCleanupDBRebuild() { return rebuild_.beginCleanupDBRebuild(); }
void DataBaseController::addRebuildEntries(const std::vector<std::string>& paths, const std::string& profile) {
  // Returns nothing, so a failed batch is not reported at this point. The results a caller can see
  // are those of the begin and commit steps.
  rebuild_.addRebuildEntries(paths, profile);
}
void DataBaseController::abortCleanupDBRebuild() { rebuild_.abortCleanupDBRebuild(); }
bool DataBaseController::commitCleanupDBRebuild() { return rebuild_.commitCleanupDBRebuild(); }

}  // namespace tarsel
