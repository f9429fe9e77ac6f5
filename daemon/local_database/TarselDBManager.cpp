/*
 * Records what a backup copied and what was deleted for one account. Set-up stores the account,
 * makes its folder, starts the updater and merges the account's details. Each tick then branches
 * on serverType: type 3 writes paths into a pending database in the account's folder, while other
 * types pile up copied paths and mark them "Online" in the backup database once a batch is full.
 * Database work started by a tick runs on the updater's thread, outside the locks that guard the
 * gathered paths. Paths whose pending database does not open return to their set for a later tick.
 */
#include "daemon/local_database/TarselDBManager.h"

#include <sys/stat.h>

#include <filesystem>

#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/ServerPathForms.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/local_database/ldb/LDBDates.h"
#include "daemon/operations/TarselCoreOperationManager.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace {

// Matches only at the start: "/private/tmp/a" does, "/privateer/a" and "/x/private/a" do not.
bool beginsWithPrivate(const std::string& path) { return path.rfind("/private/", 0) == 0; }

}  // namespace

TarselDBManager::TarselDBManager(std::shared_ptr<LDBSharedState> state, bool isDedupServer)
    : state_(std::move(state)), quota_(*state_), isDedupServer_(isDedupServer) {}

// The updater's callback uses `this`, so it is stopped before the members it works on are
// destroyed.
TarselDBManager::~TarselDBManager() {
  mDBThread_.reset();
}

TarselDBManager::Account TarselDBManager::account() const {
  MutexLock lock(accountMu_);
  return account_;
}

std::string TarselDBManager::pathToUpdate() const {
  MutexLock lock(accountMu_);
  return pathToUpdate_;
}

void TarselDBManager::setUp(const Account& a) {
  // The name picks the folder and the detail entry, so an unusable one is refused before any state
  // changes or the updater starts.
  if (!LDBFiles::isName(a.userName)) {
    daemonTrace("TarselDBManager: not an account name, nothing recorded");
    return;
  }
  {
    MutexLock lock(accountMu_);
    account_ = a;
    pathToUpdate_ = state_->files().ldbFolder(a.userName);
  }
  // setPathToUpdate: the folder is made with its parents.
  (void)ldbfolders::makeFolder(pathToUpdate());
  startDBOperation();
  // setLDBDetailsPList.
  Value details = Value::makeDictionary({
      {"User Name", Value(a.isVexloUser ? a.engineUserName : a.loginUserName)},
      {"Password", Value(MervoExtension::encryptedString(a.isVexloUser ? a.enginePassword : a.loginPassword))},
      {"Server Address", Value(a.serverAddress)},
      {"Server IP", Value(a.serverAddress)},
      {"Account Type", Value(a.isVexloUser)},
  });
  if (!a.webServer.empty()) details.set("WebDAVServer", Value(a.webServer));
  // A Vexlo account notes only which kind of key it has. The others get a pair of flags saying a
  // listing is wanted and not yet done, set afresh at each set-up.
  if (a.isVexloUser) {
    details.set("Encryption Key", Value(a.isDefaultKey ? "NA" : "pvtkey"));
  } else {
    details.set("Should perform listing for recalculate", Value(true));
    details.set("Is listing done for recalculate", Value(false));
  }
  state_->mergeDetails(a.userName, details);
}

void TarselDBManager::addBackedUpFile(const std::string& path) {
  // Only copied paths are filtered this way; addFileToDelete takes "/private/" paths too.
  if (path.empty() || beginsWithPrivate(path)) return;
  MutexLock lock(mBLock_);
  mFilesToBackup_.insert(path);
}

void TarselDBManager::addFileToDelete(const std::string& path) {
  if (path.empty()) return;
  MutexLock lock(mDLock_);
  mFilesToDelete_.insert(path);
}

// The flags are cleared before the start, since a stop left from the last run would end the new
// updater or break its write loops at once.
void TarselDBManager::startDBOperation() {
  stopDBOperation_ = false;
  stopDBOperationImmidietly_ = false;
  mDBThread_.start(state_->services().clock(), kTick, [this] { updaterTimer(); });
}

void TarselDBManager::stopDBOperationImmediately() {
  stopDBOperationImmidietly_ = true;
  mDBThread_.cancel();
}

void TarselDBManager::updaterTimer() {
  if (account().serverType != 3) {
    // One background update at a time: it runs on this thread.
    updateDBinBackground();
    return;
  }
  // The set is emptied under the lock and written after it, so threads adding paths do not wait
  // for the database.
  std::vector<std::string> backups;
  {
    MutexLock lock(mBLock_);
    backups.assign(mFilesToBackup_.begin(), mFilesToBackup_.end());
    mFilesToBackup_.clear();
  }
  if (!backups.empty()) threadToUpDateBackupFiles(backups);
  std::vector<std::string> deletes;
  {
    MutexLock lock(mDLock_);
    deletes.assign(mFilesToDelete_.begin(), mFilesToDelete_.end());
    mFilesToDelete_.clear();
  }
  if (!deletes.empty()) {
    threadToUpDateDeleteFiles(deletes);
  } else if (stopDBOperation_ && backups.empty()) {
    mDBOperationDone_ = true;
    mDBThread_.cancel();
  }
}

// Moves the set into the array under both locks, mBLock_ first; keep that order wherever both are
// taken. The set removes duplicates only within one tick, so the array can hold a path twice.
// Fewer than kBatch paths stay for a later tick.
void TarselDBManager::updateDBinBackground() {
  bool full = false;
  {
    MutexLock lock(mBLock_);
    MutexLock arrayLock(backupFilesLock_);
    backupFileArray_.insert(backupFileArray_.end(), mFilesToBackup_.begin(), mFilesToBackup_.end());
    mFilesToBackup_.clear();
    full = backupFileArray_.size() >= static_cast<std::size_t>(kBatch);
  }
  // Runs outside the locks, because updateDataIntoMainDB takes backupFilesLock_ again.
  if (full) updateDataIntoMainDB();
}

void TarselDBManager::updateDataIntoMainDB() {
  const Account a = account();
  const auto& services = state_->services();
  auto status = services.fileStatusOf(a.userName, a.profile);
  auto cleanup = services.cleanupAccessOf(a.userName, a.profile);
  std::vector<std::string> batch;
  {
    MutexLock lock(backupFilesLock_);
    // Swapping leaves an empty array for new paths while this batch is being marked.
    batch.swap(backupFileArray_);
  }
  if (!batch.empty() && status && cleanup) {
    if (!status->updateStatusinDBForFilePaths(batch, a.profile, "Online", false)) {
      // A database held busy past the retries (or not open) must not lose the
      // batch: it goes back in front and the next tick or the end writes it.
      daemonTrace("TarselDBManager: " + std::to_string(batch.size()) + " paths of " + a.userName +
                  " not marked in the backup database; kept for the next update");
      MutexLock lock(backupFilesLock_);
      backupFileArray_.insert(backupFileArray_.begin(), batch.begin(), batch.end());
      isOperationFinished_ = false;
      return;
    }
    // The fallback -1 keeps a missing account service from being taken for type 0.
    if (isCDP_ && services.typeOfUser(a.userName, -1) == 0)
      (void)cleanup->insertRecordsToProductionCleanupTableWithFilePathDetails(batch, a.profile, "Online");
  } else if (!batch.empty()) {
    daemonTrace("TarselDBManager: no backup database for " + a.userName + ", " + std::to_string(batch.size()) +
                " paths not marked");
  }
  isOperationFinished_ = false;
}

std::string TarselDBManager::ldbWindowsPathWithString(const std::optional<std::string>& path, bool forBackup) const {
  const Account a = account();
  return pathforms::dbManagerStoredForm(path, forBackup, a.mpcName, a.isVexloUser);
}

// Hands back a database with a transaction open; the caller must commit it and then close the
// database. Null means the paths should be kept.
std::unique_ptr<TSDatabaseWrapper> TarselDBManager::openTempDB() {
  auto db = std::make_unique<TSDatabaseWrapper>(state_->services().clock());
  std::string error;
  if (!db->initializeDatabaseAtPath(pathToUpdate(), account().userName, 0, &error)) {
    daemonTrace("TarselDBManager: pending database not opened in " + pathToUpdate() + ": " + error);
    return nullptr;
  }
  db->beginTransaction();
  return db;
}

void TarselDBManager::threadToUpDateBackupFiles(const std::vector<std::string>& paths) {
  if (isDedupServer_) return;
  auto db = openTempDB();
  if (!db) {
    MutexLock l(mBLock_);
    mFilesToBackup_.insert(paths.begin(), paths.end());
    return;
  }
  const Account a = account();
  Clock& clock = state_->services().clock();
  // One stamp serves the whole batch: "NA" for a Vexlo account, otherwise the stored BKPTimestamp,
  // or the current time when that is missing or not a string.
  std::string stamp = "NA";
  if (!a.isVexloUser) {
    auto t = state_->detailForUser(a.userName, "BKPTimestamp");
    stamp = t && t->isString() ? t->string() : ldbdates::describeNow(clock);
  }
  const std::set<std::string> unique(paths.begin(), paths.end());
  int n = 0;
  for (const auto& path : unique) {
    if (stopDBOperationImmidietly_) break;
    // Pauses 50 ms after each 50th path: 120 paths pause twice, 100 ms in all.
    if (++n % 50 == 0) clock.sleepFor(std::chrono::milliseconds(50));
    struct stat st {};
    // Size and date are read now, not when the file was copied, so a path that has vanished or is
    // a folder is passed over.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    TSDatabaseWrapper::Record row{ldbWindowsPathWithString(path, true), ldbdates::describe(st.st_mtime),
                                  static_cast<std::int64_t>(st.st_size), "NA", "NA", false, stamp, "NA"};
    (void)db->insertRecord(row, false, 0);
  }
  db->commitTransaction();
  db->unInitializeDatabase();
}

void TarselDBManager::threadToUpDateDeleteFiles(const std::vector<std::string>& paths) {
  if (isDedupServer_) return;
  auto db = openTempDB();
  if (!db) {
    MutexLock l(mDLock_);
    mFilesToDelete_.insert(paths.begin(), paths.end());
    return;
  }
  const Account a = account();
  Clock& clock = state_->services().clock();
  int n = 0;
  for (const auto& path : paths) {
    if (stopDBOperationImmidietly_) break;
    // Must be the same form threadToUpDateBackupFiles stores, or the deletion would name a
    // different path from the one inserted.
    const std::string stored = path.empty() ? path : ldbWindowsPathWithString(path, true);
    std::string error;
    if (!db->deleteRecord(stored, false, 0, &error)) interactiveTrace("deleteFilesFromLDB Error : " + error, false);
    if (++n % 50 == 0) clock.sleepFor(std::chrono::milliseconds(50));
  }
  db->commitTransaction();
  db->unInitializeDatabase();
  // The quota is refreshed only after the deletions are committed and the database is closed, and
  // only for accounts that are not Vexlo ones and have a detail plist. It is skipped while the
  // details say an operation is in progress; a missing entry counts as idle.
  if (!a.isVexloUser && state_->hasDetailPlist(a.userName)) {
    auto busy = state_->detailForUser(a.userName, "isLDBOperationInProgress");
    if (!(busy && busy->asBool())) quota_.updateQuotaAfterBackupUsingLDB(a.userName);
  }
}

}  // namespace tarsel
