/*
 * Collects copied and deleted paths in memory and carries them to the backup drive's databases in
 * batches. Engine threads fill maps guarded by mBLock_; a full batch or an updater tick swaps them
 * out and queues them on writer_, where the rows are built and inserted under the drive owner's
 * rights. Deletions take the same road through their own set, but leave only on a tick. Set-up has
 * to come first, since it supplies the account and folder the writers read and starts the ticking.
 * No lock is held while a database is written, so reporting a file does not wait for the drive.
 */
#include "daemon/local_database/LocalTarselDBManager.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalNames.h"
#include "daemon/database/local/ServerPathForms.h"
#include "daemon/local_database/ldb/LDBDates.h"
#include "daemon/operations/TarselCoreOperationManager.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Absent and null fields both give nothing, which lets the caller drop the row. Integers stay
// integers; other values are stored as text.
std::optional<SqlValue> member(const Value& record, const char* key) {
  const Value* v = record.get(key);
  if (!v || v->isNull()) return std::nullopt;
  if (v->isInteger()) return SqlValue(static_cast<std::int64_t>(v->integer()));
  return SqlValue(v->asString());
}

}  // namespace

LocalTarselDBManager::LocalTarselDBManager(std::shared_ptr<LDBSharedState> state, bool isDedupServer)
    : state_(std::move(state)), isDedupServer_(isDedupServer),
      writer_("LocalTarselDBManager", &state_->services().clock()) {}

// The updater goes first because its tick queues more work. The queued blocks capture `this`, so
// they must have run before the members are destroyed.
LocalTarselDBManager::~LocalTarselDBManager() {
  mDBThread_.reset();
  waitForWrites();
}

// Returns a copy, so a writer works on one consistent account without holding the lock while setUp
// may be replacing it.
LocalTarselDBManager::Account LocalTarselDBManager::account() const {
  MutexLock lock(accountMu_);
  return account_;
}
std::string LocalTarselDBManager::diskId() const {
  MutexLock lock(accountMu_);
  return diskId_;
}
std::string LocalTarselDBManager::dbPath() const {
  MutexLock lock(accountMu_);
  return dbPath_;
}
std::string LocalTarselDBManager::pathToUpdate() const {
  MutexLock lock(accountMu_);
  return pathToUpdate_;
}

// Takes the account from the running operation. No owner is set on this path, so the drive is
// written with the process's own rights. The address falls back to vexloServerIP when serverIP is
// empty.
void LocalTarselDBManager::setCoreOperationUserObject(TarselCoreOperationManager* manager) {
  if (!manager) return;
  auto user = manager->userObject();
  if (!user) return;
  Account a;
  a.userName = user->userName();
  a.destination = manager->filePathManager().destinationDrive();
  a.mpcName = user->mpcName();
  a.isVexloUser = user->serverType() == 0;
  a.password = user->password();
  a.serverAddress = user->serverIP().empty() ? user->vexloServerIP() : user->serverIP();
  a.webServer = user->webServerIP();
  a.isDefaultKey = user->isDefaultKeyAccount();
  setUp(a);
}

void LocalTarselDBManager::setUp(const DBAccount& d) {
  Account a;
  a.userName = d.userName;
  a.destination = d.destination;
  a.mpcName = d.mpcName;
  a.isVexloUser = d.isVexloUser;
  a.password = d.enginePassword;
  a.serverAddress = d.serverAddress;
  a.webServer = d.webServer;
  a.isDefaultKey = d.isDefaultKey;
  // An empty profile leaves the owner unset. A name that cannot be resolved returns before
  // anything is stored, so the previous account, folder and updater stay as they were.
  if (!d.profile.empty()) {
    const auto& accounts = state_->services().accounts;
    a.owner = accounts ? accounts->byName(d.profile) : std::nullopt;
    if (!a.owner) {
      // The drive is written as its user or not at all.
      daemonTrace("LocalTarselDBManager: no local user " + d.profile + ", nothing recorded on the drive");
      return;
    }
  }
  setUp(a);
}

// The owner is read when the work runs, not when it was queued. The rights end with this scope, so
// `work` must finish its drive access before it returns. The result tells whether `work` ran, not
// whether it succeeded.
bool LocalTarselDBManager::withOwnerRights(const std::function<void()>& work) {
  const std::optional<AccountEntry> owner = account().owner;
  if (!owner) {
    work();
    return true;
  }
  ScopedUserRights rights(owner->uid, owner->gid, owner->name);
  if (!rights.active()) {
    daemonTrace("LocalTarselDBManager: the rights of " + owner->name + " cannot be taken; the drive is not written");
    return false;
  }
  work();
  return true;
}

void LocalTarselDBManager::setUp(const Account& a) {
  // The name becomes part of folder and file names below, so anything else is refused before it is
  // stored.
  if (!LDBFiles::isName(a.userName)) {
    daemonTrace("LocalTarselDBManager: not an account name, nothing recorded");
    return;
  }
  const std::string folder = ldbfolders::driveDatabaseFolder(a.destination, a.userName);
  {
    MutexLock lock(accountMu_);
    account_ = a;
    pathToUpdate_ = folder;
  }
  // The account must already be stored, because withOwnerRights reads the owner from it. Going
  // through the writer queue puts the folder behind batches already queued, and waiting for it
  // means the attempt is over before the first tick can write.
  if (!folder.empty()) writer_.sync([&] { (void)withOwnerRights([&] { (void)ldbfolders::makeFolder(folder); }); });
  startDBOperation();
  // The drive account's detail plist.
  const std::string details =
      standardizePath(fillPlaceholders(state_->services().key("LDBDetailsLocalFilePath"), {a.userName}));
  // Starts from the plist already there, so keys not set below survive; a missing or unreadable
  // file starts empty.
  Value dict = UserFiles::readDictionary(details).value_or(Value(Value::Dictionary{}));
  dict.set("User Name", Value(a.userName));
  dict.set("Password", Value(MervoExtension::encryptedString(a.password)));
  dict.set("Server Address", Value(a.serverAddress));
  dict.set("Server IP", Value(a.serverAddress));
  dict.set("WebDAVServer", Value(a.webServer));
  dict.set("Account Type", Value(a.isVexloUser));
  // Only the kind of key is noted, "NA" for the default one and "key" otherwise, never the key
  // itself.
  if (a.isVexloUser) dict.set("Encryption Key", Value(a.isDefaultKey ? "NA" : "key"));
  // The error code keeps a failure from throwing; a folder that could not be made shows up as the
  // failed write below.
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(details), ec);
  if (auto st = writePlistFile(details, dict, PlistFormat::Xml, 0600); !st)
    daemonTrace("drive LDB details not written: " + st.message());
}

// Both stop flags must be cleared before the thread starts. Left over from an earlier backup, one
// would end the updater at its first idle tick and the other would break the write loops at their
// first path.
void LocalTarselDBManager::startDBOperation() {
  stopDBOperation_ = false;
  stopDBOperationImmidietly_ = false;
  mDBThread_.start(state_->services().clock(), kTick, [this] { updaterTimer(); });
}

// The flag ends a running batch between two paths, and the rows built until then are still
// inserted. Cancelling alone would only stop further ticks.
void LocalTarselDBManager::stopDBOperationImmediately() {
  stopDBOperationImmidietly_ = true;
  mDBThread_.cancel();
}

void LocalTarselDBManager::backupOperationFinished() {
  start3MBWifvOrodov_ = false;
  shouldCompleteNormalBackup_ = false;
}

// Records are keyed by file name, so a repeated report replaces the earlier one. A path under
// "/private/" enters only mVexloInfo_: it gets no row and does not count towards the batch. A
// missing version is kept as a null value, which later drops the row.
void LocalTarselDBManager::addBackedUpFileDetails(const Value& record) {
  const Value* name = record.get("filename");
  if (!name || !name->isString()) return;
  bool full = false;
  {
    MutexLock lock(mBLock_);
    mVexloInfo_[name->string()] = record;
    if (name->string().rfind("/private/", 0) != 0) {
      const Value* version = record.get("VersionNumber");
      mFilesToBackup_[name->string()] = version ? *version : Value();
    }
    full = mFilesToBackup_.size() >= kBatch;
  }
  // Called after the lock is released, because addFilesToDB takes mBLock_ itself. The 1001st
  // distinct path triggers it.
  if (full) addFilesToDB();
}

void LocalTarselDBManager::addFileToDelete(const std::string& path) {
  if (path.empty()) return;
  MutexLock lock(mDLock_);
  mFilesToDelete_.insert(path);
}

// Both maps are swapped under one lock, so each path travels with its record. When `files` is
// empty, the records swapped out, those of "/private/" paths, are simply dropped.
void LocalTarselDBManager::addFilesToDB() {
  std::map<std::string, Value> info, files;
  {
    MutexLock lock(mBLock_);
    info.swap(mVexloInfo_);
    files.swap(mFilesToBackup_);
  }
  if (files.empty()) return;
  writer_.async([this, info = std::move(info), files = std::move(files)] {
    (void)withOwnerRights([&] { threadToUpDateBackupFiles(info, files); });
  });
}

// On a serial queue an empty block runs only after everything queued before it. Records still
// being gathered are not flushed; call addFilesToDB first for those.
void LocalTarselDBManager::waitForWrites() {
  writer_.sync([] {});
}

void LocalTarselDBManager::updaterTimer() {
  if (mIsLocalBackupRunning_) {
    std::size_t gathered = 0;
    {
      MutexLock lock(mBLock_);
      gathered = mFilesToBackup_.size();
    }
    // During a local backup a tick passes only with 1000 files gathered or with the flag set: 999
    // return here, 1000 go on. Deletions wait behind the same gate.
    if (gathered < 1000 && !shouldCompleteNormalBackup_) return;
    shouldCompleteNormalBackup_ = false;
  }
  // Must be read before addFilesToDB, which empties the map; afterwards it would say nothing was
  // found.
  bool found = false;
  {
    MutexLock lock(mBLock_);
    found = !mFilesToBackup_.empty();
  }
  addFilesToDB();
  if (isDedupServer_) return;
  std::vector<std::string> deletes;
  {
    MutexLock lock(mDLock_);
    deletes.assign(mFilesToDelete_.begin(), mFilesToDelete_.end());
    mFilesToDelete_.clear();
  }
  if (!deletes.empty()) {
    writer_.async([this, deletes = std::move(deletes)] {
      // False means the rights were refused and no path was handled, so all go back for a later
      // tick. A database that does not open is dealt with inside the writer, which puts the paths
      // back itself.
      if (withOwnerRights([&] { threadToUpDateDeleteFiles(deletes); })) return;
      MutexLock lock(mDLock_);
      mFilesToDelete_.insert(deletes.begin(), deletes.end());
    });
  } else if (stopDBOperation_ && !found) {
    // The updater ends only on a tick that found neither files nor deletions, so paths reported
    // just before the stop still get written.
    mDBThread_.cancel();
  }
}

// The flag lets the direct tick past the 1000-file gate. The caller then blocks for 4 s, longer
// than one 3 s tick, before deletions move to numbered databases. The index starts at -1 because
// openTempDB increments before use: the first gets 0, the next 1.
void LocalTarselDBManager::smallFileBatchStarted() {
  shouldCompleteNormalBackup_ = true;
  updaterTimer();
  state_->services().clock().sleepFor(std::chrono::seconds(4));
  start3MBWifvOrodov_ = true;
  wifiMvtIndex_ = -1;
}

// The id is looked up lazily, and only for a backup path of a dedup server. getDiskId locks
// accountMu_, so no caller may hold it here.
std::string LocalTarselDBManager::ldbWindowsPathWithString(const std::optional<std::string>& path, bool forBackup) {
  const Account a = account();
  if (path && forBackup && isDedupServer_ && diskId().empty()) getDiskId();
  return pathforms::localManagerDriveForm(path, forBackup, isDedupServer_, diskId(),
                                          a.mpcName.empty() ? std::nullopt : std::optional<std::string>(a.mpcName));
}

// Reads dbpaths.xml beside the account's folder, treating each line as an XML document of its own.
// Lines that do not parse are skipped and later entries overwrite earlier ones, so the last wins.
// For "a\nbc" the second line ends at size 4, `start` becomes 5 and the loop stops, with no final
// newline needed.
void LocalTarselDBManager::getDiskId() {
  const std::string folder = pathToUpdate();
  if (folder.empty()) return;
  const std::string parent = ldbfolders::withSlash(ldb::parentPath(ldb::withoutTrailingSlash(folder)));
  auto text = UserFiles::read(parent + "dbpaths.xml", 1u << 20);
  if (!text) return;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    MVXMLParserController parser(text->substr(start, end - start));
    start = end + 1;
    if (!parser.parseXML()) continue;
    for (const auto& item : parser.iTemArray()) {
      MutexLock lock(accountMu_);
      if (const Value* root = item.get("serverroot"); root && root->isString()) diskId_ = root->string();
      if (const Value* db = item.get("dbpath"); db && db->isString())
        dbPath_ = parent + ldb::parentPath(db->string()) + "/";
    }
  }
}

void LocalTarselDBManager::threadToUpDateBackupFiles(const std::map<std::string, Value>& info,
                                                     const std::map<std::string, Value>& files) {
  if (files.empty()) return;
  const Account a = account();
  const bool dedup = isDedupServer_;
  std::string folder = pathToUpdate();
  // The whole batch goes to one dedup folder, named by the mpcName of its first path in map order.
  // Without a record for that path the id is empty.
  if (dedup) {
    std::string id;
    if (auto it = info.find(files.begin()->first); it != info.end()) id = it->second.stringFor("mpcName");
    MutexLock lock(accountMu_);
    diskId_ = id;
    dbPath_ = ldbfolders::dedupFolderBeside(folder, id);
    folder = dbPath_;
  } else {
    MutexLock lock(accountMu_);
    dbPath_ = folder;
  }
  if (folder.empty()) {
    daemonTrace("LocalTarselDBManager: no drive database folder for " + a.userName);
    return;
  }
  Clock& clock = state_->services().clock();
  std::vector<LocalDatabaseQueueWrapper::Row> rows;
  int n = 0;
  for (const auto& [path, version] : files) {
    if (stopDBOperationImmidietly_) break;
    // A pause after every second path spares the drive's user: 1001 paths bring 500 pauses, at
    // least 1 s in all.
    if (++n % 2 == 0) clock.sleepFor(std::chrono::milliseconds(2));
    const bool idx = endsWith(path, ".idxlist");
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0;
    // A file that vanished or is a folder gets no row. An ".idxlist" may be absent, because its
    // size comes from the record and its date falls back to the current time.
    if (!idx && (!present || S_ISDIR(st.st_mode))) continue;
    auto it = info.find(path);
    if (it == info.end()) continue;
    const Value& record = it->second;
    // Values are positional, so their order must not change: path, checksum (dedup only), date,
    // size, two "NA", false, two "NA", version, folderID, mpcName, encFilename. That makes 13
    // values for dedup and 12 otherwise.
    LocalDatabaseQueueWrapper::Row row;
    if (dedup) {
      std::string p = "/" + record.stringFor("mpcName") + path;
      if (p.empty() || p[0] != '/') p = "/" + p;
      row.emplace_back(p);
      row.emplace_back(record.stringFor("checkSum"));
    } else {
      std::string p = ldbWindowsPathWithString(path, true);
      if (p.empty() || p[0] != '/') p = "/" + p;
      row.emplace_back(p);
    }
    row.emplace_back(ldbdates::driveDate(present ? st.st_mtime : std::chrono::system_clock::to_time_t(clock.now())));
    if (idx) {
      auto size = member(record, "filesize");
      if (!size) continue;
      row.push_back(*size);
    } else {
      row.emplace_back(static_cast<std::int64_t>(st.st_size));
    }
    for (const char* na : {"NA", "NA"}) row.emplace_back(na);
    row.emplace_back(false);
    for (const char* na : {"NA", "NA"}) row.emplace_back(na);
    if (version.isNull()) continue;
    row.emplace_back(version.isNumber() ? SqlValue(static_cast<std::int64_t>(version.asInteger()))
                                        : SqlValue(version.asString()));
    // A row lacking one of these fields is dropped whole; inserted short, it would not fit the
    // columns.
    bool complete = true;
    for (const char* key : {"folderID", "mpcName", "encFilename"}) {
      auto v = member(record, key);
      if (!v) {
        complete = false;
        break;
      }
      row.push_back(*v);
    }
    if (complete) rows.push_back(std::move(row));
  }
  const auto& services = state_->services();
  if (!services.restoreDatabases) return;
  const std::string dbFile = folder + a.userName + ".mvenc";
  auto restore = services.restoreDatabases->restoreDatabase(dbFile, dedup);
  if (restore) (void)restore->updateLocalDatabase(rows, LocalDatabaseQueueWrapper::kInsert);
  else daemonTrace("LocalTarselDBManager: restore database not opened: " + dbFile);
  // Released after each batch, also when opening failed, so every request is paired with a
  // release.
  services.restoreDatabases->releaseRestoreDatabase(dbFile);
}

// The number is raised before opening, so a failed attempt uses one up as well. Returns null when
// the database does not open, and the caller then keeps its paths.
std::unique_ptr<LocalTSDatabaseWrapper> LocalTarselDBManager::openTempDB() {
  auto db = std::make_unique<LocalTSDatabaseWrapper>(state_->services().fileDatabases);
  db->setIsDedupServer(isDedupServer_);
  if (start3MBWifvOrodov_) db->setWifvOrodovIndex(static_cast<int>(++wifiMvtIndex_));
  if (!db->initializeDatabaseAtPath(pathToUpdate(), account().userName, 0)) return nullptr;
  if (isDedupServer_) db->beginTransaction();
  return db;
}

// A path that cannot be deleted is logged and the rest go on. After an immediate stop, the
// deletions already made are still committed.
void LocalTarselDBManager::threadToUpDateDeleteFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto db = openTempDB();
  if (!db) {
    daemonTrace("LocalTarselDBManager: pending database not opened; deletions wait");
    MutexLock lock(mDLock_);
    mFilesToDelete_.insert(paths.begin(), paths.end());
    return;
  }
  Clock& clock = state_->services().clock();
  int n = 0;
  for (const auto& path : paths) {
    if (stopDBOperationImmidietly_) break;
    std::string error;
    if (!db->deleteRecord(path, false, 0, &error))
      MVBackupProgressLogger::progressLogger().logInteractiveTrace("deleteFilesFromLDB Error : " + error, false);
    if (++n % 2 == 0) clock.sleepFor(std::chrono::milliseconds(2));
  }
  db->commitTransaction();
  db->unInitializeDatabase();
}

}  // namespace tarsel
