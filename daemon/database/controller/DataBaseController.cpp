#include "daemon/database/controller/DataBaseController.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

void dedupTrace(const std::string& line, bool flush = true) {
  MVBackupProgressLogger::progressLogger().logDedupTrace(line, flush);
}

std::string flag(bool b) { return b ? "1" : "0"; }

bool isBusyLockedOrCannotOpen(int code) { return code == 5 || code == 6 || code == 14; }

constexpr std::int64_t kOnlinePage = 4000;
constexpr std::int64_t kLocalPage = 5000;
constexpr std::int64_t kExclusionPage = 5000;

}  // namespace

// The trace lines of one kind of schema creation.
struct DataBaseController::SchemaLines {
  std::string folderError;
  std::string fileError;
  std::string checksumError;
  std::string rootError;
  std::string summary;
  bool logsCreationStart;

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
    return {};
  }
};

DataBaseControllerServices::DataBaseControllerServices(DatabaseAccountInfo& info, const Accounts& accts, Clock& clk,
                                                       DatabaseLocations::KeyLookup lookup)
    : accountInfo(info), accounts(accts), clock(clk), keyLookup(std::move(lookup)) {
  if (!keyLookup) keyLookup = [](std::string_view key) { return MVLocalizedString(key); };
}

DataBaseController::DataBaseController(std::string userName, std::string profileName,
                                       DataBaseControllerServices services)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      services_(std::move(services)),
      locations_(services_.accounts, services_.keyLookup),
      backgroundQueue_(std::make_unique<DatabaseWorkQueue>("backgroundQueue")),
      cleanupBackgroundQueue_(std::make_unique<DatabaseWorkQueue>("cleanupBackgroundQueue")) {
  mountTable_ = services_.mounts;
}

DataBaseController::~DataBaseController() {
  backgroundQueue_->cancelAllOperations();
  cleanupBackgroundQueue_->cancelAllOperations();
  backgroundQueue_.reset();  // waits for the running operation
  cleanupBackgroundQueue_.reset();
  std::lock_guard<std::mutex> g(stateMu_);
  for (auto* q : {&cleanupDatabaseQ_, &cdpDatabaseQ_, &databaseq_prev_, &databaseq_}) {
    if (*q) (*q)->close();
    q->reset();
  }
}

// --- members ---------------------------------------------------------------------------

std::string DataBaseController::dbPath() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return dbPath_;
}
std::string DataBaseController::cdpDbPath() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return cdpDbPath_;
}
std::string DataBaseController::cleanupDBPath() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return cleanupDBPath_;
}
std::string DataBaseController::dbPath_Prev() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return dbPath_Prev_;
}
std::shared_ptr<DatabaseQueue> DataBaseController::databaseq() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return databaseq_;
}
std::shared_ptr<DatabaseQueue> DataBaseController::cdpDatabaseQ() const {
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
  std::lock_guard<std::mutex> g(rotationMu_);
  return toDeleteProfileBackupSetType_;
}

void DataBaseController::setMainQueue(std::shared_ptr<DatabaseQueue> q) {
  std::lock_guard<std::mutex> g(stateMu_);
  databaseq_ = std::move(q);
}

std::shared_ptr<DatabaseQueue> DataBaseController::takeQueue(std::shared_ptr<DatabaseQueue> DataBaseController::*member) {
  std::lock_guard<std::mutex> g(stateMu_);
  return std::move(this->*member);
}

// --- helpers -----------------------------------------------------------------------------

int DataBaseController::accountType() const { return services_.accountInfo.typeOfUser(userName_); }

void DataBaseController::pace() const {
  services_.clock.sleepFor(Clock::Duration::zero());
  std::this_thread::yield();
}

BackupRecordWriterContext DataBaseController::writerContext(const std::string& profile,
                                                            const std::atomic<bool>& stop) const {
  BackupRecordWriterContext ctx;
  ctx.accountType = accountType();
  if (ctx.accountType == 0) ctx.mpcName = services_.accountInfo.currentMPCNameForUser(userName_);
  ctx.backupSet = dbforms::backupSetName(profile);
  ctx.stop = &stop;
  ctx.clock = &services_.clock;
  ctx.yield = [this] { pace(); };
  return ctx;
}

bool DataBaseController::pendingRotation(const std::string& profile, const std::string& backupType) const {
  std::lock_guard<std::mutex> g(rotationMu_);
  auto it = toDeleteProfileBackupSetType_.find(profile);
  if (it == toDeleteProfileBackupSetType_.end()) return false;
  for (const auto& t : it->second)
    if (t == backupType) return true;
  return false;
}

std::shared_ptr<DatabaseQueue> DataBaseController::openQueue(const std::string& path) {
  const std::string opening = openingPath(path);
  if (Status s = dbfiles::prepare(opening); !s) dedupTrace("DataBaseController: " + s.message());
  auto q = DatabaseQueue::databaseQueueWithPath(opening, services_.clock);
  if (!q) dedupTrace("DataBaseController: SQLite cannot open " + path);
  return q;
}

bool DataBaseController::ensureFolder(bool newStyle, std::string* folderOut) {
  auto folder = locations_.folder(newStyle, profileName_, userName_);
  if (!folder) {
    dedupTrace("DataBaseController: no database folder for " + profileName_ + ": " + folder.status().message());
    return false;
  }
  UniqueFd opened;
  if (Status s = locations_.ensureFolder(*folder, profileName_, &opened); !s) {
    dedupTrace("DataBaseController: " + s.message());
    return false;
  }
  struct stat now {};
  if (::fstat(opened.get(), &now) != 0) {
    dedupTrace("DataBaseController: cannot read the database folder " + *folder);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(folderMu_);
    auto kept = std::find_if(folderFds_.rbegin(), folderFds_.rend(), [&](const auto& e) { return e.first == *folder; });
    struct stat before {};
    const bool same = kept != folderFds_.rend() && ::fstat(kept->second.get(), &before) == 0 &&
                      before.st_dev == now.st_dev && before.st_ino == now.st_ino;
    // A folder made anew gets its own descriptor; the old one stays open for
    // the databases still named through it.
    if (!same) folderFds_.emplace_back(*folder, std::move(opened));
  }
  *folderOut = *folder;
  return true;
}

std::string DataBaseController::openingPath(const std::string& path) const {
  std::lock_guard<std::mutex> g(folderMu_);
  for (auto it = folderFds_.rbegin(); it != folderFds_.rend(); ++it) {
    const std::string& folder = it->first;
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
      continue;
    const std::string name = path.substr(folder.size() + 1);
    if (name.find('/') != std::string::npos) continue;
    return databaseNameInFolder(it->second.get(), name);
  }
  return path;
}

// --- the four ways ---------------------------------------------------------------------------

bool DataBaseController::polled(DatabaseWorkQueue& queue, std::function<std::optional<bool>()> worker) {
  if (queue.isCurrentThread()) {
    dedupTrace("DataBaseController: a queued operation asked for more queued work; refused");
    return false;
  }
  auto result = std::make_shared<std::optional<bool>>();
  auto op = queue.addOperation([result, worker = std::move(worker)] { *result = worker(); });
  if (!op->waitUntilDone(services_.clock, kLongestWait)) {
    dedupTrace("Exception while updateStatusinDBForFilePaths operation cancelled ");
    return false;
  }
  return result->has_value();
}

template <typename R>
R DataBaseController::queuedWithWait(DatabaseWorkQueue& queue, const std::atomic<bool>& stop, R failure,
                                     std::function<std::optional<R>()> work) {
  if (queue.isCurrentThread()) {
    dedupTrace("DataBaseController: a queued operation asked for more queued work; refused");
    return failure;
  }
  auto result = std::make_shared<std::optional<R>>();
  auto op = queue.addOperation([&stop, result, work = std::move(work)] {
    if (stop.load()) return;  // stopped: the caller gets the failure result
    *result = work();
  });
  op->waitUntilDone(services_.clock, kLongestWait);
  return result->has_value() ? **result : failure;
}

void DataBaseController::queuedWithoutWait(DatabaseWorkQueue& queue, const std::atomic<bool>& stop,
                                           std::function<void()> work) {
  queue.addOperation([&stop, work = std::move(work)] {
    if (!stop.load()) work();
  });
}

template <typename R>
R DataBaseController::directRead(R failure, const std::function<R(BackupDatabase&)>& read) {
  auto q = databaseq();
  if (!q) return failure;
  std::optional<R> out;
  if (!q->inDatabase([&](DatabaseHandle& h) {
        BackupDatabase db(h);
        out = read(db);
      }))
    return failure;
  return out ? std::move(*out) : failure;
}

void DataBaseController::cancelOperationQueue(const std::string&, const std::string&) {
  if (backgroundQueue_->operationCount() > 0) backgroundQueue_->cancelAllOperations();
}

// --- start, schema and rotation -------------------------------------------------------------------

void DataBaseController::runSchemaBlock(DatabaseQueue& queue, bool newStyle, bool checksumTable, SchemaKind kind) {
  const SchemaLines lines = SchemaLines::of(kind);
  queue.inTransaction([&](DatabaseHandle& h, bool&) {
    BackupDatabase db(h);
    const std::string& path = h.databasePath();
    // Inside a transaction SQLite keeps its rollback journal, so each
    // database stays a single file between transactions.
    h.setWal();
    bool fileOk = false;
    bool folderOk = false;
    if (!h.tableExists("mvfolder")) {
      if (lines.logsCreationStart) dedupTrace("initializeMainDataBase create mvfolder path-" + path);
      folderOk = db.createFolderTable(newStyle);
      if (!folderOk)
        dedupTrace(lines.folderError + h.lastErrorMessage() + " path-" + path);
      else
        folderOk = db.createFolderIndex();
      fileOk = db.createFileTable();
      if (!fileOk)
        dedupTrace(lines.fileError + h.lastErrorMessage() + " path-" + path);
      else
        fileOk = db.createFileIndex();
      if (checksumTable && !db.createChecksumTable())
        dedupTrace(lines.checksumError + h.lastErrorMessage() + " path-" + path);
      if (!db.createCleanupTable()) dedupTrace(lines.fileError + h.lastErrorMessage() + " path-" + path);
      if (newStyle && !db.insertRootFolder()) dedupTrace(lines.rootError + h.lastErrorMessage() + " path-" + path);
    }
    dedupTrace(lines.summary + path + " mvfile creation : " + flag(fileOk) + " mvfolder creation : " + flag(folderOk));
  });
}

bool DataBaseController::initializeMainDataBase(bool isNew) {
  std::string folder;
  if (!ensureFolder(isNew, &folder)) return false;
  const int type = accountType();
  {
    std::lock_guard<std::mutex> g(stateMu_);
    dbPath_ = DatabaseLocations::mainPath(folder, userName_);
    dbPath_Prev_ = DatabaseLocations::cachePath(folder, userName_);
    cleanupDBPath_ = DatabaseLocations::cleanupPath(folder, userName_);
  }
  // The cache copy is taken before anything below changes the main file.
  copyMainDBToCacheDB();
  const std::string mainPath = dbPath();
  const std::string cleanupPath = cleanupDBPath();
  if (dbfiles::exists(openingPath(mainPath)) && !dbfiles::exists(openingPath(cleanupPath))) {
    // An old main database becomes the cleanup database; a new main one follows.
    if (Status s = dbfiles::move(openingPath(mainPath), openingPath(cleanupPath)); !s) dedupTrace("initializeMainDataBase: " + s.message());
  }
  if (isNew) {
    const std::string journal = DatabaseLocations::journalPath(folder, userName_);
    auto q = openQueue(journal);
    std::lock_guard<std::mutex> g(stateMu_);
    cdpDbPath_ = journal;
    cdpDatabaseQ_ = q;
  }
  auto mainQueue = openQueue(mainPath);
  setMainQueue(mainQueue);
  if (mainQueue) runSchemaBlock(*mainQueue, isNew, isNew && type == 1, SchemaKind::Main);
  if (isNew) {
    if (auto q = cdpDatabaseQ()) {
      q->inTransaction([](DatabaseHandle& h, bool&) {
        h.setWal();
        if (!h.tableExists("cdp_temp")) BackupDatabase(h).createJournalTable();
      });
    }
    deleteOldTables();
  }
  auto cleanupQueue = openQueue(cleanupPath);
  {
    std::lock_guard<std::mutex> g(stateMu_);
    cleanupDatabaseQ_ = cleanupQueue;
  }
  if (cleanupQueue) runSchemaBlock(*cleanupQueue, isNew, isNew && type == 1, SchemaKind::Cleanup);
  return true;
}

void DataBaseController::addRootToVexloUserFolderforProfileName(const std::string&, const std::string&) {
  const std::string mpcName = services_.accountInfo.currentMPCNameForUser(userName_);
  auto addRoot = [this, mpcName](DatabaseHandle& h) {
    BackupDatabase db(h);
    if (!db.folderDirIdForComputer("'/'", mpcName)) {
      // Refused by a new-style database that has "'/'" already: nothing to report.
      db.insertFolderForComputer("'/'", dbforms::folderAttributes("/", services_.clock), mpcName);
    }
    h.ShrinkMemory();
  };
  queuedWithWait<bool>(*backgroundQueue_, shouldStopDBOperation_, false, [this, addRoot]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q || !q->inTransaction([&](DatabaseHandle& h, bool&) { addRoot(h); })) return std::nullopt;
    return true;
  });
  if (auto q = cleanupDatabaseQ()) q->inTransaction([&](DatabaseHandle& h, bool&) { addRoot(h); });
}

bool DataBaseController::deleteAllRecordsforProfileName(const std::string& profile, const std::string& backupType) {
  {
    std::lock_guard<std::mutex> g(rotationMu_);
    toDeleteProfileBackupSetType_[profile].push_back(backupType);
  }
  // The rotation is no longer pending once it has run; when it never runs
  // (stopped or cancelled) the caller clears the mark, so inserts go on.
  auto unmark = [this, profile, backupType] {
    std::lock_guard<std::mutex> g(rotationMu_);
    auto it = toDeleteProfileBackupSetType_.find(profile);
    if (it == toDeleteProfileBackupSetType_.end()) return;
    auto& types = it->second;
    for (auto t = types.begin(); t != types.end(); ++t) {
      if (*t == backupType) {
        types.erase(t);
        break;
      }
    }
    if (types.empty()) toDeleteProfileBackupSetType_.erase(it);
  };
  auto unmarked = std::make_shared<std::atomic<bool>>(false);
  const bool result = queuedWithWait<bool>(
      *backgroundQueue_, shouldStopDBOperation_, false, [this, profile, unmark, unmarked]() -> std::optional<bool> {
        auto q = databaseq();
        if (!q) return std::nullopt;
        bool ok = false;
        const bool ran = q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          std::int32_t n = oldtableCount_.load();
          dedupTrace("Alter file table starts profile name " + profile + " with newIndex " + std::to_string(n), false);
          // The first free name: a rotated table not dropped yet keeps its number.
          while (h.tableExists("mvfile_old" + std::to_string(n))) ++n;
          oldtableCount_.store(n + 1);
          ok = db.renameFileTable("mvfile_old" + std::to_string(n));
          dedupTrace("Alter file table stops", false);
          if (h.lastErrorCode() != 0)
            dedupTrace("deleteAllRecordsforProfileName  error " + h.lastErrorMessage() + " for path " +
                       h.databasePath());
          if (h.tableExists("mvfolder") && !h.tableExists("mvfile")) {
            dedupTrace("kCreateMvfileQuery starts", false);
            ok = db.createFileTable();
            dedupTrace("kCreateMvfileQuery stops");
          } else {
            dedupTrace("New file table create unsuccessful");
          }
          unmark();
          unmarked->store(true);
        });
        if (!ran) return std::nullopt;
        return ok;
      });
  if (!unmarked->load()) unmark();
  return result;
}

void DataBaseController::deleteOldTables() {
  queuedWithoutWait(*backgroundQueue_, shouldStopDBOperation_, [this] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      for (const std::string& name : db.tableNames())
        if (name.find("mvfile_old") != std::string::npos) db.dropTable(name);
    });
  });
}

// --- file records ----------------------------------------------------------------------------------

bool DataBaseController::addFilestoDBWithFilePathDetails(const std::vector<EnumeratedRecord>& records,
                                                         const std::string& profile, const std::string& backupType) {
  return queuedWithWait<bool>(
      *backgroundQueue_, shouldStopDBOperation_, false, [&, this]() -> std::optional<bool> {
        if (pendingRotation(profile, backupType) || records.empty()) return true;
        auto q = databaseq();
        if (!q) return std::nullopt;
        bool result = true;
        const int type = accountType();
        const bool ran = q->inTransaction([&](DatabaseHandle& h, bool&) {
          if (type == 0) {
            result = insertRecordsToProductionMainDataBaseWithFilePathDetails(
                records, profile, h, backupType, services_.accountInfo.currentMPCNameForUser(userName_));
          } else {
            BackupDatabase db(h);
            BackupRecordWriter writer(db, writerContext(profile, shouldStopDBOperation_));
            result = writer.insertEnumeratedRecords(records);
          }
          h.ShrinkMemory();
        });
        if (!ran) {
          dedupTrace("addFilestoDBWithFilePathDetails: the main database refused the transaction (code " +
                     std::to_string(q->lastErrorCode()) + ")");
          return std::nullopt;
        }
        return result;
      });
}

bool DataBaseController::insertRecordsToProductionMainDataBaseWithFilePathDetails(
    const std::vector<EnumeratedRecord>& records, const std::string& profile, DatabaseHandle& h,
    const std::string& backupType, const std::string& mpcName) {
  if (pendingRotation(profile, backupType) || records.empty()) return true;
  BackupDatabase db(h);
  BackupRecordWriter writer(db, writerContext(profile, shouldStopDBOperation_));
  return writer.insertEnumeratedRecordsForComputer(records, mpcName);
}

bool DataBaseController::deleteRecordswithFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                    const std::string&) {
  return queuedWithWait<bool>(*backgroundQueue_, shouldStopDBOperation_, false, [&, this]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q) return std::nullopt;
    bool result = false;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          result = BackupRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).deleteFilesWithPaths(paths);
        }))
      return std::nullopt;
    return result;
  });
}

bool DataBaseController::deleteMissingFilePathsBeforeBackup(const std::vector<std::string>& paths,
                                                            const std::string& profile, const std::string&) {
  auto q = databaseq();
  if (!q) return false;
  bool result = false;
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    BackupDatabase db(h);
    result = BackupRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).deleteFilesWithPaths(paths);
  });
  return result;
}

std::vector<MissingPathStatus> DataBaseController::getSyncStatusForMissingFilePaths(
    const std::vector<std::string>& paths, const std::string& profile, const std::string&) {
  return directRead<std::vector<MissingPathStatus>>({}, [&](BackupDatabase& db) {
    return BackupRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).statusOfPaths(paths);
  });
}

bool DataBaseController::updateStatusinDBForFilePaths(const std::vector<std::string>& paths,
                                                      const std::string& profile, const std::string& backupType,
                                                      bool status) {
  return updateStatusColumnForFilePaths(paths, profile, backupType, status, false);
}

bool DataBaseController::updateCDPStatusinDBForFilePaths(const std::vector<std::string>& paths,
                                                         const std::string& profile, const std::string& backupType,
                                                         bool status) {
  return updateStatusColumnForFilePaths(paths, profile, backupType, status, true);
}

bool DataBaseController::updateStatusColumnForFilePaths(const std::vector<std::string>& paths,
                                                        const std::string& profile, const std::string& backupType,
                                                        bool status, bool cdp) {
  return polled(*backgroundQueue_, [this, paths, profile, backupType, status, cdp]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q) return std::nullopt;
    bool result = true;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          BackupRecordWriter writer(db, writerContext(profile, shouldStopDBOperation_));
          result = cdp ? writer.updateCdpStatus(paths, status ? 1 : 0) : writer.updateStatus(paths, status ? 1 : 0);
          h.ShrinkMemory();
        }))
      return std::nullopt;
    // Backed-up files are on the server now: the cleanup table records them.
    if (!status) updateCleanupTableWithFilePaths(paths, profile, backupType);
    return result;
  });
}

bool DataBaseController::setConsideredForFilePaths(const std::vector<std::string>& paths, const std::string& profile,
                                                   const std::string&) {
  return polled(*backgroundQueue_, [this, paths, profile]() -> std::optional<bool> {
    auto q = databaseq();
    if (!q) return std::nullopt;
    bool result = true;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          result = BackupRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).updateConsidered(paths);
        }))
      return std::nullopt;
    return result;
  });
}

bool DataBaseController::updateExcludeStateinDBForFilePaths(const std::map<std::string, int>& changes,
                                                            const std::string& profile, const std::string&) {
  queuedWithoutWait(*backgroundQueue_, shouldStopDBOperation_, [this, changes, profile] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      BackupRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).updateExclude(changes);
    });
  });
  return true;
}

std::map<std::string, int> DataBaseController::fetchFilesFromDBwithOffSetForExclude(std::int64_t offset,
                                                                                    const std::string& profile,
                                                                                    const std::string&) {
  return directRead<std::map<std::string, int>>({}, [&](BackupDatabase& db) {
    return db.exclusionPage(dbforms::backupSetName(profile), kExclusionPage, offset);
  });
}

std::uint64_t DataBaseController::getExcludedFileCountForProfile(const std::string& profile, const std::string&) {
  return directRead<std::uint64_t>(
      0, [&](BackupDatabase& db) { return db.excludedFileCount(dbforms::backupSetName(profile)); });
}

BackedUpFilesPage DataBaseController::fetchFilesFromDBwithOffSet(std::uint64_t rowId, const std::string& profile,
                                                                 const std::string& backupType) {
  return directRead<BackedUpFilesPage>({}, [&](BackupDatabase& db) {
    return db.backedUpCandidatesPage(dbforms::pageBackupSetName(backupType, profile), rowId,
                                     backupType == "Online" ? kOnlinePage : kLocalPage);
  });
}

EnumeratedFilesPage DataBaseController::fetchEnumeratedFilesFromDBwithOffSet(std::uint64_t rowId,
                                                                             const std::string& profile,
                                                                             const std::string&) {
  return directRead<EnumeratedFilesPage>({}, [&](BackupDatabase& db) {
    EnumeratedFilesPage page =
        db.enumeratedFilesPage(dbforms::backupSetName(profile), rowId, kOnlinePage, [this] { pace(); });
    if (db.handle().hadError()) dedupTrace("fetchEnumeratedFiles  error " + db.handle().lastErrorMessage() + " ");
    return page;
  });
}

std::int32_t DataBaseController::getChecksumTotalFileCountForProfile(const std::string& profile, const std::string&) {
  return directRead<std::int32_t>(
      0, [&](BackupDatabase& db) { return db.checksumTotalFileCount(dbforms::backupSetName(profile)); });
}

std::string DataBaseController::getDetailsOfFilesForDedupUser(const std::string& profile, const std::string&) {
  return directRead<std::string>({}, [&](BackupDatabase& db) {
    std::string lines;
    for (const auto& f : db.filesWithoutChecksum(dbforms::backupSetName(profile)))
      lines += "Name: " + f.name + " Hash_Value: " + f.hashValue + " Consider: " + std::to_string(f.considered) +
               " Backup_Stasus: " + std::to_string(f.backupStatus) + "\n";
    return "Unexpected Error For Files ::\n" + lines + "\n";
  });
}

std::string DataBaseController::getDetailsOfFiles(const std::string& profile, const std::string&) {
  return directRead<std::string>({}, [&](BackupDatabase& db) {
    std::string lines;
    for (const auto& f : db.filesWithoutChecksumOrNotConsidered(dbforms::backupSetName(profile)))
      lines += "Name: " + f.name + "Hash_Value: " + f.hashValue + "Consider: " + std::to_string(f.considered) +
               "Backup_Stasus: " + std::to_string(f.backupStatus) + "\n";
    return "Unexpected Error For Files :: " + lines + "\n";
  });
}

std::optional<FileCountAndSize> DataBaseController::getFileCountAfterUpdate(const std::string& profile,
                                                                            const std::string&) {
  return queuedWithWait<std::optional<FileCountAndSize>>(
      *backgroundQueue_, shouldStopDBOperation_, std::nullopt,
      [this, profile]() -> std::optional<std::optional<FileCountAndSize>> {
        auto q = databaseq();
        if (!q) return std::nullopt;
        std::optional<FileCountAndSize> out;
        if (!q->inDatabase([&](DatabaseHandle& h) {
              out = BackupDatabase(h).countAndSizeNotExcluded(dbforms::backupSetName(profile));
            }))
          return std::nullopt;
        return out;
      });
}

bool DataBaseController::deleteAllRecordsFromDBWithProfileName(const std::string& profile, DatabaseHandle& h,
                                                               const std::string&) {
  const bool ok = BackupDatabase(h).deleteAllFilesOfSet(dbforms::backupSetName(profile));
  if (!ok)
    dedupTrace("deleteAllRecordsFromDBWithProfileName  error " + h.lastErrorMessage() + " for path " +
               h.databasePath());
  return ok;
}

bool DataBaseController::renameFilePathInDBWithPath(const std::string& oldPath, const std::string& newPath,
                                                    const std::string& profile, const std::string&) {
  queuedWithoutWait(*backgroundQueue_, shouldStopDBOperation_, [this, oldPath, newPath, profile] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      BackupRecordWriter(db, writerContext(profile, shouldStopDBOperation_)).renameFile(oldPath, newPath);
    });
  });
  return true;
}

void DataBaseController::updateCleanupTableWithFilePaths(const std::vector<std::string>& paths,
                                                         const std::string& profile, const std::string&) {
  auto q = cleanupDatabaseQ();
  if (!q) return;
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    BackupDatabase db(h);
    BackupRecordWriter(db, writerContext(profile, shouldStopCleanupDBOperation_)).addCleanupEntries(paths);
    h.ShrinkMemory();
  });
}

// --- cache database ------------------------------------------------------------------------------

void DataBaseController::copyMainDBToCacheDB() {
  const std::string cachePath = dbPath_Prev();
  const std::string mainPath = dbPath();
  const int type = accountType();
  if (type != 1 && type != 2) {
    if (!cachePath.empty() && dbfiles::exists(openingPath(cachePath))) {
      if (Status s = dbfiles::remove(openingPath(cachePath)); !s)
        dedupTrace("[NONDEDUP] Error removing previous DB file at path: " + cachePath + " " + s.message());
    }
    return;
  }
  if (cachePath.empty() || !dbfiles::exists(openingPath(mainPath))) return;
  if (auto old = takeQueue(&DataBaseController::databaseq_prev_)) old->close();
  if (dbfiles::exists(openingPath(cachePath))) {
    if (Status s = dbfiles::remove(openingPath(cachePath)); !s)
      dedupTrace("Error removing file at path: " + cachePath + " " + s.message());
  }
  if (Status s = dbfiles::prepare(openingPath(cachePath)); !s) dedupTrace("Error while copying file at path: " + s.message());
  // A consistent copy through SQLite's online backup, never a copy of the
  // bytes of a file that may be in the middle of a write.
  DatabaseHandle target(openingPath(cachePath), services_.clock);
  target.setMaxBusyRetryTimeInterval(DatabaseQueue::kBusyRetry);
  bool copied = false;
  std::string error = "the copy did not run";
  if (target.openWithFlags(DatabaseHandle::kOpenReadWrite | DatabaseHandle::kOpenCreate)) {
    auto copyFrom = [&](DatabaseHandle& source) {
      copied = source.backupTo(target);
      if (!copied) error = source.lastErrorMessage();
    };
    auto main = databaseq();
    if (!main || !main->inDatabase(copyFrom)) {
      DatabaseHandle source(openingPath(mainPath), services_.clock);
      source.setMaxBusyRetryTimeInterval(DatabaseQueue::kBusyRetry);
      if (source.openWithFlags(DatabaseHandle::kOpenReadOnly))
        copyFrom(source);
      else
        error = source.lastErrorMessage();
    }
    target.close();
  } else {
    error = target.lastErrorMessage();
  }
  if (!copied) dedupTrace("Error while copying file at path: " + mainPath + " " + error);
  auto q = openQueue(cachePath);
  std::lock_guard<std::mutex> g(stateMu_);
  databaseq_prev_ = q;
}

void DataBaseController::removeCacheDB() {
  const std::string cachePath = dbPath_Prev();
  if (cachePath.empty()) return;
  if (auto old = takeQueue(&DataBaseController::databaseq_prev_)) old->close();
  if (dbfiles::exists(openingPath(cachePath))) {
    Status s = dbfiles::remove(openingPath(cachePath));
    dedupTrace("Removing Cache DB : State " + flag(s.isOk()) + " Error: " + (s ? std::string("(null)") : s.message()));
  }
}

bool DataBaseController::isCacheDBExists() const {
  const std::string cachePath = dbPath_Prev();
  return !cachePath.empty() && dbfiles::exists(openingPath(cachePath));
}

bool DataBaseController::updateStatusinCacheDBForFilePaths(const std::vector<std::string>& paths,
                                                           const std::string& profile, const std::string&,
                                                           bool status) {
  if (!databaseq_prev()) return true;
  return polled(*backgroundQueue_, [this, paths, profile, status]() -> std::optional<bool> {
    auto q = databaseq_prev();
    if (!q) return std::nullopt;
    bool result = true;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          result = BackupRecordWriter(db, writerContext(profile, shouldStopDBOperation_))
                       .updateStatus(paths, status ? 1 : 0);
          h.ShrinkMemory();
        }))
      return std::nullopt;
    return result;
  });
}

bool DataBaseController::resetBackupStatusForAllFilesInCacheDBMvfileForProfile(const std::string& profile,
                                                                               const std::string&) {
  if (!databaseq_prev()) return true;
  return polled(*backgroundQueue_, [this, profile]() -> std::optional<bool> {
    auto q = databaseq_prev();
    if (!q) return std::nullopt;
    bool result = false;
    const bool type1 = accountType() == 1;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          result = BackupDatabase(h).resetBackupStatusForSet(type1, dbforms::backupSetName(profile));
          if (isBusyLockedOrCannotOpen(h.lastErrorCode()))
            dedupTrace("resetConsideredAndBackupStatusInMvfileForProfile 1 error " + h.lastErrorMessage() + " ");
        }))
      return std::nullopt;
    return result;
  });
}

bool DataBaseController::updateBackupStatusInCacheDBMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                                         const std::string& profile,
                                                                         const std::string& backupType) {
  auto q = databaseq_prev();
  if (!q) return true;
  std::vector<std::string> names;
  names.reserve(folderPaths.size());
  for (const auto& p : folderPaths) names.push_back("'" + p + "'");
  std::vector<std::int64_t> dirIds;
  q->inDatabase([&](DatabaseHandle& h) {
    if (auto found = BackupDatabase(h).dirIdsForFolderNames(names)) dirIds = std::move(*found);
  });
  if (dirIds.empty()) return true;
  return setBackupStatusForFilePathsForCacheDB(dirIds, profile, backupType);
}

bool DataBaseController::setBackupStatusForFilePathsForCacheDB(const std::vector<std::int64_t>& dirIds,
                                                               const std::string& profile, const std::string&) {
  if (!databaseq_prev()) return true;
  return polled(*backgroundQueue_, [this, dirIds, profile]() -> std::optional<bool> {
    auto q = databaseq_prev();
    if (!q) return std::nullopt;
    bool result = true;
    const bool type1 = accountType() == 1;
    if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
          if (dirIds.empty()) return;
          result = BackupDatabase(h).setBackupStatusForDirIds(type1, dbforms::backupSetName(profile), dirIds);
          const int code = h.lastErrorCode();
          if (isBusyLockedOrCannotOpen(code))
            dedupTrace("updateBackupStatusForFilePaths 1 error " + std::to_string(code) + " ");
        }))
      return std::nullopt;
    return result;
  });
}

// --- stop, delete and recreate ---------------------------------------------------------------------

bool DataBaseController::stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(
    bool newBucketOrAdoption, bool shouldSkipDBRemovable) {
  const std::string mainPath = dbPath();
  bool result = true;
  if (!mainPath.empty() && dbfiles::exists(openingPath(mainPath))) {
    if (!shouldSkipDBRemovable) {
      shouldStopDBOperation_.store(true);
      backgroundQueue_->cancelAllOperations();
      if (auto q = takeQueue(&DataBaseController::databaseq_)) {
        q->setStopOperations(true);
        q->close();  // waits for the block running on it
      }
    }
    if (newBucketOrAdoption) {
      shouldStopCleanupDBOperation_.store(true);
      cleanupBackgroundQueue_->cancelAllOperations();
      if (auto q = takeQueue(&DataBaseController::cleanupDatabaseQ_)) {
        q->setStopOperations(true);
        q->close();
      }
    }
    Status removal;
    if (!shouldSkipDBRemovable) removal = dbfiles::remove(openingPath(mainPath));
    if (newBucketOrAdoption) {
      if (Status s = dbfiles::remove(openingPath(cleanupDBPath())); !s) dedupTrace("stopDBOperation: " + s.message());
    }
    if (dbfiles::exists(openingPath(mainPath))) {
      if (!shouldSkipDBRemovable) {
        dedupTrace("Deleting DB at : " + mainPath + " error : " + removal.message(), false);
        dedupTrace("Starting renaming the main table in DB: " + mainPath);
        setMainQueue(openQueue(mainPath));
        shouldStopDBOperation_.store(false);
        result = deleteAllRecordsforProfileName(profileName_, "Online");
      }
    } else {
      dedupTrace("Recreating DB at : " + mainPath);
      recreateMainDB();
    }
    if (newBucketOrAdoption) {
      dedupTrace("Recreating cleanup table on new bucket or adopting user : " + userName_);
      recreateCleanupDB();
    }
  }
  const std::string journal = cdpDbPath();
  if (!journal.empty() && dbfiles::exists(openingPath(journal))) recreateTempCDPDB();
  return result;
}

void DataBaseController::recreateMainDB() {
  const std::string mainPath = dbPath();
  if (mainPath.empty()) return;
  const int type = accountType();
  shouldStopDBOperation_.store(false);
  auto q = openQueue(mainPath);
  setMainQueue(q);
  dedupTrace("recreateMainDB DB Path : " + mainPath + " ForUserType : " + std::to_string(type));
  if (q) runSchemaBlock(*q, type != 0, type == 1, SchemaKind::RecreateMain);
}

void DataBaseController::recreateCleanupDB() {
  const int type = accountType();
  std::string folder;
  if (!ensureFolder(type != 0, &folder)) return;
  const std::string cleanupPath = cleanupDBPath();
  if (cleanupPath.empty()) return;
  shouldStopCleanupDBOperation_.store(false);
  auto q = openQueue(cleanupPath);
  {
    std::lock_guard<std::mutex> g(stateMu_);
    cleanupDatabaseQ_ = q;
  }
  if (q) runSchemaBlock(*q, type != 0, type == 1, SchemaKind::RecreateCleanup);
}

void DataBaseController::recreateTempCDPDB() {
  if (accountType() == 0) return;
  if (auto q = takeQueue(&DataBaseController::cdpDatabaseQ_)) {
    q->setStopOperations(true);
    q->close();
  }
  if (Status s = dbfiles::remove(openingPath(cdpDbPath())); !s) dedupTrace("recreateTempCDPDB: " + s.message());
  std::string folder;
  if (!ensureFolder(true, &folder)) return;
  const std::string journal = DatabaseLocations::journalPath(folder, userName_);
  auto q = openQueue(journal);
  {
    std::lock_guard<std::mutex> g(stateMu_);
    cdpDbPath_ = journal;
    cdpDatabaseQ_ = q;
  }
  if (q) {
    q->inTransaction([](DatabaseHandle& h, bool&) {
      h.setWal();
      if (!h.tableExists("cdp_temp")) BackupDatabase(h).createJournalTable();
    });
  }
}

// --- counts and file lists ------------------------------------------------------------------------

std::int32_t DataBaseController::getTotalFileCountForProfile(const std::string& profile, const std::string&) {
  return directRead<std::int32_t>(0, [&](BackupDatabase& db) { return db.totalFileCount(dbforms::backupSetName(profile)); });
}

std::int32_t DataBaseController::getEmptyChecksumTotalFileCountForDedupUserForProfile(const std::string& profile,
                                                                                      const std::string&) {
  return directRead<std::int32_t>(
      0, [&](BackupDatabase& db) { return db.emptyChecksumCountForDedup(dbforms::backupSetName(profile)); });
}

std::int32_t DataBaseController::getEmptyChecksumTotalFileCountForProfile(const std::string& profile,
                                                                          const std::string&) {
  return directRead<std::int32_t>(
      0, [&](BackupDatabase& db) { return db.emptyChecksumOrNotConsideredCount(dbforms::backupSetName(profile)); });
}

std::int32_t DataBaseController::getTotalFileCountNotConsideredForProfile(const std::string& profile,
                                                                          const std::string&) {
  return directRead<std::int32_t>(
      0, [&](BackupDatabase& db) { return db.notConsideredCount(dbforms::backupSetName(profile)); });
}

std::int32_t DataBaseController::getSyncCountForProfile(const std::string& profile, const std::string&) {
  return directRead<std::int32_t>(0, [&](BackupDatabase& db) { return db.syncCount(dbforms::backupSetName(profile)); });
}

std::optional<FileCountAndSize> DataBaseController::getFileCountAndFileSizeForProfile(const std::string& profile,
                                                                                      const std::string&) {
  return directRead<std::optional<FileCountAndSize>>(
      std::nullopt, [&](BackupDatabase& db) { return db.countAndSizeNotExcluded(dbforms::backupSetName(profile)); });
}

std::optional<FileCountAndSize> DataBaseController::getFileCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string&) {
  return directRead<std::optional<FileCountAndSize>>(
      std::nullopt, [&](BackupDatabase& db) { return db.countAndSizeChangedForCdp(dbforms::backupSetName(profile)); });
}

std::optional<FileCountAndSize> DataBaseController::getSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                                      const std::string&) {
  return directRead<std::optional<FileCountAndSize>>(
      std::nullopt, [&](BackupDatabase& db) { return db.countAndSizeWithStatus(dbforms::backupSetName(profile), 0); });
}

std::optional<FileCountAndSize> DataBaseController::getNonSyncCountAndFileSizeForProfile(const std::string& profile,
                                                                                         const std::string&) {
  return directRead<std::optional<FileCountAndSize>>(
      std::nullopt, [&](BackupDatabase& db) { return db.countAndSizeWithStatus(dbforms::backupSetName(profile), 1); });
}

std::optional<FileCountAndSize> DataBaseController::getSyncCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string&) {
  return directRead<std::optional<FileCountAndSize>>(std::nullopt, [&](BackupDatabase& db) {
    return db.countAndSizeWithStatusChangedForCdp(dbforms::backupSetName(profile), 0);
  });
}

std::optional<FileCountAndSize> DataBaseController::getNonSyncCountAndFileSizeForProfileCDPDedup(
    const std::string& profile, const std::string&) {
  return directRead<std::optional<FileCountAndSize>>(std::nullopt, [&](BackupDatabase& db) {
    return db.countAndSizeWithStatusChangedForCdp(dbforms::backupSetName(profile), 1);
  });
}

std::optional<FileCountAndSize> DataBaseController::getSyncCountAndFileSizeFromSyncModuleForProfile(
    const std::string& profile, const std::string&) {
  return directRead<std::optional<FileCountAndSize>>(std::nullopt, [&](BackupDatabase& db) {
    return db.syncCountAndSizeConsidered(dbforms::backupSetName(profile));
  });
}

std::vector<FilePathAndSize> DataBaseController::getSyncFileDetailsForProfile(const std::string& profile,
                                                                              const std::string&) {
  return directRead<std::vector<FilePathAndSize>>(
      {}, [&](BackupDatabase& db) { return db.syncFileDetails(dbforms::backupSetName(profile)); });
}

std::vector<std::string> DataBaseController::fetchFilesfailedToBackupForProfile(const std::string& profile) {
  return directRead<std::vector<std::string>>({}, [&](BackupDatabase& db) {
    std::vector<std::string> lines;
    for (const auto& f : db.filesFailedToBackup(dbforms::backupSetName(profile), [this] { pace(); }))
      lines.push_back(f.filePath + " Hash value " + f.hashValue + " considered " + f.considered);
    return lines;
  });
}

std::vector<std::string> DataBaseController::fetchFilesfailedForConsideredFileForProfile(const std::string& profile) {
  return directRead<std::vector<std::string>>({}, [&](BackupDatabase& db) {
    return db.filesNotConsideredOrWithoutChecksum(dbforms::backupSetName(profile), [this] { pace(); });
  });
}

std::vector<FilePathAndSize> DataBaseController::fetchFilesForDedupUserFromDBwithOffSet(std::int64_t offset,
                                                                                        const std::string& profile,
                                                                                        const std::string& backupType) {
  return directRead<std::vector<FilePathAndSize>>({}, [&](BackupDatabase& db) {
    return db.pendingFilesPage(dbforms::pageBackupSetName(backupType, profile), backupType == "Online" ? 1000 : 5000,
                               offset);
  });
}

}  // namespace tarsel
