/*
 * Collects backup records in memory lists and writes them as database rows in batches. The insert
 * calls create a writer on the first record, append to a list, and commit when the list reaches
 * its batch size or a flush is asked for; unInitializeDatabaseForEngine() then ends the database
 * and empties the lists. Locks nest in one order: the engine's writer mutex outside,
 * mLocalBackupLock_ inside and held briefly, so records can arrive while rows are written. Commits
 * take the writer mutex themselves, so a caller must not hold it. Deletion requests bypass the
 * lists and find their databases through destination files.
 */
#include "daemon/local_database/LocalBackupRecords.h"

#include <sys/stat.h>

#include <ctime>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/DataBaseWrapper.h"
#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/local_database/ldb/LDBDates.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// Gives nullopt for a missing or null entry, which driveRow() takes as the reason to drop the
// whole row.
std::optional<SqlValue> textOf(const Value& record, const std::string& key) {
  const Value* v = record.get(key);
  if (!v || v->isNull()) return std::nullopt;
  return SqlValue(v->asString());
}

}  // namespace

LocalBackupRecords::LocalBackupRecords(LDBSharedState& state, const LDBPathForms& forms, DataBaseWrapper* common)
    : state_(state), forms_(forms), common_(common) {}

LocalBackupRecords::~LocalBackupRecords() = default;

void LocalBackupRecords::setIsLocalBackup(bool local) {
  MutexLock lock(mLocalBackupLock_);
  isLocalBackup_ = local;
}
// Lowers the batch size in insertRecord() from 5000 to 1000, but only while wifiDevice_ is false;
// both flags are read again for each record.
void LocalBackupRecords::setIsLessThan3MBBackupStartedSchB(bool on) {
  MutexLock lock(mLocalBackupLock_);
  smallFileBackup_ = on;
}
void LocalBackupRecords::setIsTarselWifiDevice(bool on) {
  MutexLock lock(mLocalBackupLock_);
  wifiDevice_ = on;
}
// Until a path is set here, volumeMounted() answers false and drive commits return without
// touching the list.
void LocalBackupRecords::setVolumePathOfCurrentLocalBackup(std::string path) {
  MutexLock lock(mLocalBackupLock_);
  volumePath_ = std::move(path);
}
void LocalBackupRecords::setJobAccount(std::string user) {
  MutexLock lock(mLocalBackupLock_);
  jobAccount_ = std::move(user);
}
// Stays -1 until the first small-file batch prepares its database, then counts 0, 1, 2 and so on;
// ending a database does not reset it.
int LocalBackupRecords::wifvOrodovIndex() const {
  MutexLock lock(engine1Mu_);
  return wifvOrodovIndex_;
}
bool LocalBackupRecords::isLocalBackup() const {
  MutexLock lock(mLocalBackupLock_);
  return isLocalBackup_;
}

std::string LocalBackupRecords::account() const {
  const auto& s = state_.services();
  return s.daemonAccount();
}

// The inner block releases the lock before account() calls out to the services. Rows are built for
// this account, while the drive folder is chosen with account().
std::string LocalBackupRecords::jobAccount() const {
  {
    MutexLock lock(mLocalBackupLock_);
    if (!jobAccount_.empty()) return jobAccount_;
  }
  return account();
}

// Computed on each call from the shared destination path, so changing that path during a backup
// sends the next commit to another folder.
std::string LocalBackupRecords::driveFolder() const {
  return ldbfolders::driveDatabaseFolder(state_.localBackupDestinationPath(), account());
}

// Copies the path so that the mount lookup runs without the list lock. An empty path or a missing
// mount table counts as not mounted.
bool LocalBackupRecords::volumeMounted() const {
  std::string volume;
  {
    MutexLock lock(mLocalBackupLock_);
    volume = volumePath_;
  }
  const auto& s = state_.services();
  return !volume.empty() && s.mounts && MVUtility::isVolume(volume, *s.mounts);
}

// The computer's folder name of the drive rows (without a leading "/", so
// that the drive form gives /<name>/<path>): "MultipleMacFolderName" of the
// account's multiple-computer entry, else the machine's name.
std::string LocalBackupRecords::computerFolder(const std::string& user) const {
  // The plist is read from disk on each call, which is why the commits ask once per batch and pass
  // the result to driveRow().
  auto plist = readPlistFile(state_.files().multiplePCState());
  if (plist && plist->isDictionary()) {
    if (const Value* entry = plist->get(user); entry && entry->isDictionary()) {
      if (const Value* name = entry->get("MultipleMacFolderName"); name && name->isString() && !name->string().empty())
        return name->string();
    }
  }
  const auto& s = state_.services();
  return s.machineName();
}

// Builds the column values in order: path, then the checksum if wanted, date, size, two "NA", the
// directory flag, two "NA", version, folderID, mpcName and encFilename. That makes 12 values
// without the checksum and 13 with it, the counts the commits test before inserting.
std::optional<SqlArguments> LocalBackupRecords::driveRow(const Value& record, const std::string& computer,
                                                         bool dedup, bool withChecksum) const {
  const Value* pathValue = record.get("LDBFilePath");
  if (!pathValue || !pathValue->isString()) return std::nullopt;
  const std::string path = pathValue->string();
  struct stat st {};
  // Date, size and directory flag come from the file as it is at commit time, not when the record
  // arrived; a file gone by then gives no row.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  SqlArguments row;
  if (withChecksum) {
    const Value* mpc = record.get("mpcName");
    if (!mpc || !mpc->isString()) return std::nullopt;
    // The path is built here from the record's own mpcName, leaving `computer` and `dedup` unused:
    // mpcName "studio" with "/Users/a/x.txt" gives "/studio/Users/a/x.txt". A missing checksum
    // becomes empty text and does not drop the row.
    row.emplace_back("/" + mpc->string() + path);
    const Value* sum = record.get("checkSum");
    row.emplace_back(sum && sum->isString() ? sum->string() : std::string());
  } else {
    row.emplace_back(forms_.ldbWindowPathWithString(path, true, computer, dedup));
  }
  row.emplace_back(ldbdates::driveDate(st.st_mtime));
  row.emplace_back(static_cast<std::int64_t>(st.st_size));
  row.emplace_back("NA");
  row.emplace_back("NA");
  row.emplace_back(S_ISDIR(st.st_mode));
  row.emplace_back("NA");
  row.emplace_back("NA");
  // The first key is the file's own path, under which the record keeps the version. A numeric
  // version is stored as an integer, other values as text; textOf() has already ruled out null, so
  // `version` can be dereferenced.
  for (const std::string& key : {path, std::string("folderID"), std::string("mpcName"), std::string("encFilename")}) {
    auto v = textOf(record, key);
    if (!v) return std::nullopt;
    if (key == path) {
      const Value* version = record.get(path);
      row.emplace_back(version->isNumber() ? SqlValue(static_cast<std::int64_t>(version->asInteger())) : *v);
    } else {
      row.push_back(*v);
    }
  }
  return row;
}

// The size comes from the record but the date from the file on disk, so the row needs both.
// `stamp` is the same for the whole batch.
std::optional<SqlArguments> LocalBackupRecords::onlineRow(const Value& record, const std::string& stamp) const {
  const Value* pathValue = record.get("LDBFilePath");
  const Value* size = record.get("LDBFileSize");
  if (!pathValue || !pathValue->isString() || !size || size->isNull()) return std::nullopt;
  struct stat st {};
  if (::stat(pathValue->string().c_str(), &st) != 0) return std::nullopt;
  return SqlArguments{forms_.ldbWindowsPathWithString(pathValue->string(), true),
                      ldbdates::describe(st.st_mtime),
                      static_cast<std::int64_t>(size->asInteger()),
                      "NA",
                      "NA",
                      S_ISDIR(st.st_mode),
                      stamp,
                      "NA"};
}

// ===== Drive backups ==========================================================

void LocalBackupRecords::insertRecord(const std::optional<Value>& record, int engine, bool flush) {
  const auto& s = state_.services();
  if (isLocalBackup()) {
    bool batchEnd = false;
    {
      MutexLock writer(engine1Mu_);
      // Only a real record creates the writer; a bare flush finds localDb_ null and its commit
      // returns at once. The mutex keeps both engine threads from creating it twice.
      if (record && !localDb_) {
        const std::string user = account();
        const std::string folder = driveFolder();
        auto db = std::make_unique<LocalTSDatabaseWrapper>(s.fileDatabases);
        db->setIsDedupServer(s.fileDatabases.dedupFor(user));
        bool small = false;
        {
          MutexLock lock(mLocalBackupLock_);
          driveList_.clear();
          small = smallFileBackup_ && !wifiDevice_;
        }
        if (!folder.empty() && db->initializeDatabaseAtPath(folder, user, 1)) {
          // The index is set between the two initialize calls, so only the second one sees it.
          // Starting from -1, the first small-file batch gets 0 and the next gets 1.
          if (small) db->setWifvOrodovIndex(++wifvOrodovIndex_);
          if (db->initializeDatabaseAtPath(folder, user, 0)) {
            db->commitTransaction();
            db->closeDatabase();
          }
        } else {
          daemonTrace("drive database not prepared in " + folder);
        }
        // The writer is kept even when preparation failed, so later records do not repeat the
        // attempt; each commit tries to open the database again.
        localDb_ = std::move(db);
      }
    }
    std::size_t count = 0;
    bool small = false;
    {
      MutexLock lock(mLocalBackupLock_);
      if (record) driveList_.push_back(*record);  // every drive record goes to engine 1
      count = driveList_.size();
      small = smallFileBackup_ && !wifiDevice_;
    }
    // A full small-file batch also ends its database: localDb_ becomes null, and the next record
    // prepares a new one under the next index. A full 5000 batch keeps the same writer.
    if (small && count >= kSmallFileBatch) {
      commitEngine1Files();
      batchEnd = true;
    } else if (!small && count >= kDriveBatch) {
      commitEngine1Files();
    }
    if (batchEnd) unInitializeDatabaseForEngine(1);
    if (flush) {
      commitEngine1Files();
      unInitializeDatabaseForEngine(1);
    }
    return;
  }
  // Online backup.
  const std::string user = account();
  if (s.fileDatabases.dedupFor(user)) return;
  if (record) {
    {
      MutexLock writer(engine1Mu_);
      if (!engine1Online_.prepared) prepareOnline(engine1Online_, user);
    }
    {
      MutexLock writer(engine2Mu_);
      if (!engine2Online_.prepared) prepareOnline(engine2Online_, user);
    }
  }
  std::size_t n1 = 0, n2 = 0;
  {
    MutexLock lock(mLocalBackupLock_);
    // An engine number other than 1 goes to the second list. Both counts are then checked,
    // whichever list grew.
    if (record) (engine == 1 ? online1_ : online2_).push_back(*record);
    n1 = online1_.size();
    n2 = online2_.size();
  }
  if (n1 >= kOnlineBatch) commitEngine1Files();
  if (n2 >= kOnlineBatch) commitEngine2Files();
  if (flush) {
    commitEngine1Files();
    commitEngine2Files();
    unInitializeDatabaseForEngine(1);
    unInitializeDatabaseForEngine(2);
  }
}

void LocalBackupRecords::prepareOnline(Online& engine, const std::string& user) {
  // Means that preparation was attempted, not that it worked. After a failure pendingPath stays
  // empty, commitOnline() returns early, and no new attempt is made until endOnline() resets the
  // struct.
  engine.prepared = true;
  const std::string folder = state_.files().ldbFolder(user);
  engine.db = std::make_unique<TSDatabaseWrapper>(state_.services().clock());
  std::string error;
  std::string path;
  if (!folder.empty() && engine.db->initializeDatabaseAtPathFor1000(folder, user, 0, &error, &path))
    engine.pendingPath = path;
  else
    daemonTrace("online pending database not prepared in " + folder + ": " + error);
  engine.db->closeDatabase();
}

void LocalBackupRecords::commitEngine1Files() {
  if (!isLocalBackup()) {
    commitOnline(1);
    return;
  }
  MutexLock writer(engine1Mu_);
  if (!volumeMounted() || !localDb_) return;  // the list stays
  const std::string folder = driveFolder();
  if (!localDb_->openDatabaseAtPath(folder, std::nullopt)) {
    daemonTrace("drive pending database not opened in " + folder + "; the batch waits");
    return;
  }
  localDb_->beginTransaction();
  std::vector<Value> batch;
  {
    MutexLock lock(mLocalBackupLock_);
    // Swapped only after the open succeeded, so a failed open leaves the records listed for the
    // next commit. The swap also frees the lock before the slow inserts, and new records gather in
    // an empty list.
    batch.swap(driveList_);
  }
  const std::string user = jobAccount();
  const std::string computer = computerFolder(user);
  const bool dedup = state_.services().fileDatabases.dedupFor(user);
  for (const auto& record : batch) {
    if (auto row = driveRow(record, computer, dedup, false); row && row->size() >= 12)
      (void)localDb_->insertRecord(*row, false, 0);
  }
  localDb_->commitTransaction();
  localDb_->closeDatabase();
}

void LocalBackupRecords::commitEngine2Files() { commitOnline(2); }

void LocalBackupRecords::commitOnline(int engine) {
  // Mutex and Online must be picked by the same test, since each mutex guards only its own
  // engine's struct.
  Mutex& mu = engine == 1 ? engine1Mu_ : engine2Mu_;
  MutexLock writer(mu);
  Online& online = engine == 1 ? engine1Online_ : engine2Online_;
  if (!online.db || online.pendingPath.empty()) return;
  const std::string folder = deletingLastPathComponent(online.pendingPath);
  std::string error;
  if (!online.db->openDatabaseAtPath(folder, lastPathComponent(online.pendingPath), &error)) {
    daemonTrace("online pending database not opened: " + error + "; the batch waits");
    return;
  }
  online.db->beginTransaction();
  std::vector<Value> batch;
  {
    MutexLock lock(mLocalBackupLock_);
    batch.swap(engine == 1 ? online1_ : online2_);
  }
  // One time stamp serves the batch: the backup's BKPTimestamp when it is text, otherwise the
  // current time.
  std::string stamp;
  if (auto t = state_.backupUserDetailForKey("BKPTimestamp"); t && t->isString()) stamp = t->string();
  else stamp = ldbdates::describeNow(state_.services().clock());
  for (const auto& record : batch) {
    if (auto row = onlineRow(record, stamp)) (void)online.db->insertRecord(*row, false, 0);
  }
  online.db->commitTransaction();
  online.db->closeDatabase();
}

void LocalBackupRecords::endOnline(Online& online) {
  if (online.db) {
    // The pending database was closed after each commit: it is reopened so
    // that its end renames it to its waiting name.
    if (!online.pendingPath.empty())
      (void)online.db->openDatabaseAtPath(deletingLastPathComponent(online.pendingPath),
                                          lastPathComponent(online.pendingPath));
    online.db->unInitializeDatabase();
  }
  // Clears `prepared` as well, so the next online record prepares a new pending database.
  online = Online{};
}

// Drops whatever is still listed, so records that must be kept have to be committed first, as the
// flush paths do. Engine 1 also owns the drive writer and its list; numbers other than 1 and 2 do
// nothing.
void LocalBackupRecords::unInitializeDatabaseForEngine(int engine) {
  if (engine == 1) {
    MutexLock writer(engine1Mu_);
    endOnline(engine1Online_);
    if (localDb_) localDb_->unInitializeDatabase();
    localDb_.reset();
    MutexLock lock(mLocalBackupLock_);
    online1_.clear();
    driveList_.clear();
  } else if (engine == 2) {
    MutexLock writer(engine2Mu_);
    endOnline(engine2Online_);
    MutexLock lock(mLocalBackupLock_);
    online2_.clear();
  }
}

// ===== De-duplicating drive backups ============================================

void LocalBackupRecords::insertRecordinLocalDB(const std::optional<Value>& record, int, bool flush) {
  // Shares localDb_ and driveList_ with insertRecord(), so one run should use only one of the two
  // calls. The engine number is ignored.
  if (!isLocalBackup()) return;
  const auto& s = state_.services();
  {
    MutexLock writer(engine1Mu_);
    if (record && !localDb_) {
      const std::string user = account();
      std::string folder = driveFolder();
      if (const Value* mpc = record->get("mpcName"); mpc && mpc->isString())
        folder = ldbfolders::dedupFolderBeside(folder, mpc->string());
      auto db = std::make_unique<LocalTSDatabaseWrapper>(s.fileDatabases);
      db->setIsDedupServer(s.fileDatabases.dedupFor(user));
      if (folder.empty() || !db->initializeDatabaseAtPath(folder, user, 1))
        daemonTrace("drive database not prepared in " + folder);
      dedupFolder_ = folder;
      {
        MutexLock lock(mLocalBackupLock_);
        driveList_.clear();
      }
      localDb_ = std::move(db);
    }
  }
  std::size_t count = 0;
  {
    MutexLock lock(mLocalBackupLock_);
    if (record) driveList_.push_back(*record);
    count = driveList_.size();
  }
  // The third listed record triggers the write; the writer stays in place for the next three.
  if (count >= kDedupDriveBatch) insertRecordInDB();
  if (flush) {
    insertRecordInDB();
    unInitializeDatabaseForEngine(1);
  }
}

void LocalBackupRecords::insertRecordInDB() {
  // Returns before the swap when the volume is not mounted, so the records stay listed until a
  // later call writes them or unInitializeDatabaseForEngine() clears them.
  if (!isLocalBackup() || !volumeMounted()) return;
  MutexLock writer(engine1Mu_);
  const std::string user = account();
  const auto& s = state_.services();
  std::vector<Value> batch;
  {
    MutexLock lock(mLocalBackupLock_);
    batch.swap(driveList_);
  }
  std::string folder = driveFolder();
  if (s.fileDatabases.dedupFor(user) && !batch.empty()) {
    // The first record's mpcName selects the folder for the whole batch, so the records of one
    // batch are expected to come from one computer.
    if (const Value* mpc = batch.front().get("mpcName"); mpc && mpc->isString())
      folder = ldbfolders::dedupFolderBeside(folder, mpc->string());
  }
  const std::string job = jobAccount();
  const std::string computer = computerFolder(job);
  const bool dedup = s.fileDatabases.dedupFor(job);
  std::vector<LocalTSDatabaseWrapper::Record> rows;
  for (const auto& record : batch) {
    if (auto row = driveRow(record, computer, dedup, true); row && row->size() == 13) rows.push_back(*row);
  }
  if (!rows.empty() && dedup && !folder.empty() && localDb_) localDb_->insertRecordIntoMainDB(rows, folder, user, "Insert");
  if (localDb_) localDb_->closeDatabase();
}

// ===== Merge and removal ======================================================

void LocalBackupRecords::updateDBinBackGround() {
  // Calls the merge directly on the caller's thread; despite the name, no thread is started here.
  const std::string folder = driveFolder();
  if (common_ && !folder.empty()) (void)common_->updateMasterDataBase(folder, account());
}

void LocalBackupRecords::deleteRecordInLocalDB(const Value& message) {
  const auto& s = state_.services();
  // Expects an array whose second element is the dictionary of details. The first element is not
  // looked at, and entries of deleteArray that are not text are skipped.
  if (!message.isArray() || message.size() < 2 || !message.at(1).isDictionary()) {
    daemonTrace("DeleteFilesFromDB: malformed request");
    return;
  }
  const Value& details = message.at(1);
  const std::string user = details.stringFor("UserName");
  const std::string profile = details.stringFor("Profile");
  std::vector<std::string> paths;
  if (const Value* list = details.get("deleteArray"); list && list->isArray())
    for (const auto& p : list->array())
      if (p.isString()) paths.push_back(p.string());
  // Both names become parts of file paths below, so they are checked before any path is built.
  if (!LDBFiles::isName(user) || !LDBFiles::isName(profile)) {
    daemonTrace("DeleteFilesFromDB: refused account or profile name");
    return;
  }
  const bool dedup = s.fileDatabases.dedupFor(user);
  // The folder of the drive named in `macUser`'s destination file; "" when
  // there is none or the computer part of a de-duplicating path is not a name.
  auto folderFor = [&](const std::string& macUser, std::string* destination) -> std::string {
    const std::string file = state_.files().destinationFile("LocalRestoreDestinationDrivePath", macUser, user);
    auto text = file.empty() ? std::nullopt : UserFiles::read(file, 64 * 1024);
    // Strips trailing line ends, so "/Volumes/Disk\r\n" is used as "/Volumes/Disk".
    if (text) while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (!text) return "";
    *destination = *text;
    // The field names the drive a running local backup writes to: left alone then.
    if (!s.isLocalBackupRunning()) state_.setLocalBackupDestinationPath(*text);
    std::string folder = ldbfolders::driveDatabaseFolder(*text, user);
    // The computer is taken from the first path only, so the paths of one request are treated as
    // belonging to a single computer.
    if (dedup) folder = ldbfolders::dedupFolderBeside(folder, ldbfolders::computerOfDrivePath(paths.empty() ? "" : paths.front()));
    return folder;
  };
  std::string destination;
  std::string folder = folderFor(profile, &destination);
  if (folder.empty()) return;
  // Uses the drive of the request's profile and only merges into a database that already exists.
  // The file name is appended without a separator, so the folder must end in "/".
  if (state_.isUsableDriveVolume(destination) && dbfiles::exists(folder + user + ".mvenc") && common_)
    (void)common_->updateMasterDataBase(folder, user);

  // The restore database is made when missing: only on a mounted drive the
  // console user may write, never in a folder left where a drive was.
  folder = folderFor(s.consoleUserName(), &destination);
  if (folder.empty() || !s.restoreDatabases) return;
  if (!state_.isUsableDriveVolume(destination)) {
    daemonTrace("DeleteFilesFromDB: the restore drive is not a usable mounted volume: " + destination);
    return;
  }
  const std::string dbPath = folder + user + ".mvenc";
  auto restore = s.restoreDatabases->restoreDatabase(dbPath, dedup);
  if (!restore) return;
  std::vector<LocalDatabaseQueueWrapper::Row> rows;
  // One row per path with the path as its single value. The database is released under the same
  // dbPath it was requested with.
  for (const auto& p : paths) rows.push_back({SqlValue(p)});
  (void)restore->updateLocalDatabase(rows, LocalDatabaseQueueWrapper::kDelete);
  s.restoreDatabases->releaseRestoreDatabase(dbPath);
}

}  // namespace tarsel
