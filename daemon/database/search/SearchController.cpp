/*
 * Finds files for a restore by one of three roads: the engine run as a process, a query on the
 * account's local file database, or a walk over the backup drive. The engine reports through its
 * run, while queries and walks are jobs in workers_, joined before the next one starts. All three
 * answer through the same delegate and share running_; a query, or a walk at a full batch, that
 * finds it cleared ends as cancelled. The delegate also supplies device and snapshot details, so
 * it belongs in place before a start.
 */
#include "daemon/database/search/SearchController.h"

#include <filesystem>
#include <stdexcept>

#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "daemon/database/search/DriveWalk.h"
#include "daemon/database/search/SearchOutput.h"
#include "daemon/database/server/EngineSearchText.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// The critical answers of the account other than the engine's own error
// line, looked for in the lower-cased output and error text.
bool holdsAccountFailure(const std::string& lowerText) {
  // The text compared is already lower-cased, so new entries must be lower case or they never
  // match.
  for (const char* t : {"invalid device id", "failed to get the device information", "encryption verification failed",
                        "device is deleted/removed."})
    if (lowerText.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace

SearchController::SearchController(ClientUser user, SearchControllerServices services)
    : user_(std::move(user)), services_(std::move(services)) {
  // isDedup() and runLocalQuery() use the databases without a null check, so their absence is
  // refused here.
  if (!services_.databases) throw std::invalid_argument("SearchController: no search databases");
  Clock& clock = requireClock(services_.clock, "SearchController");
  command_ = std::make_unique<CommandSearchRun>(clock, requireService(services_.spawner, "SearchController", "a spawner"));
}

SearchController::~SearchController() {
  delegate_ = nullptr;
  command_.reset();  // stops the engine; no call arrives afterwards
  // The jobs hold a bare `this`, so they must end while the members still exist; this waits for
  // them.
  workers_.joinAll();
}

bool SearchController::isDedup() const {
  return services_.databases->isDedup(user_.UserName());
}

// --- the engine search ------------------------------------------------------------------------

std::vector<std::string> SearchController::searchArguments() const {
  // Without a delegate, trash and snapshot count as off, and the device id and end date stay
  // empty.
  auto* d = delegate_.load();
  CommandSearchRoad road;
  road.vexlo = isVexlo_;
  road.dedup = isDedup();
  road.folderVersionRestore = folderVersionRestore_;
  road.trash = d && d->isDedupTrashRestore();
  road.snapshot = d && d->isSnapShot();
  road.fileOption = false;  // a server folder of this flow is searched without "--file"
  road.folderVersion = folderVersion_;
  road.encodedPassword = user_.EncodedPwd();
  road.encodedPrivateKey = user_.EncodedPrivKey();
  road.deviceId = d ? d->deviceId() : "";
  road.port = user_.Port();
  road.proxy =
      services_.engineSettings ? services_.engineSettings->proxyArgument() : engineOption(EngineOption::EmptyProxy);
  road.snapshotEndDate = d ? d->snapShotEndDate() : "";
  road.userName = user_.UserName();
  road.vexloServerIP = user_.VexloServerIP();
  road.rootPath = rootPath_;
  road.searchKey = searchKey_;
  return commandSearchArguments(road);
}

void SearchController::startSearch() {
  cancelled_ = false;
  // Set before the run starts, because its end may arrive on another thread before the start call
  // returns.
  running_ = true;
  CommandSearchRun::Spec spec =
      CommandSearchRun::searchSpec(executorPath_, searchArguments(), isVexlo_, user_.UserName(), user_.EncodedPwd(),
                                   user_.Password(), user_.VexloServerIP(), user_.serverIP(), services_.environment);
  spec.runAs = services_.runAs;
  const std::optional<std::string> failure = command_->startSearch(std::move(spec), *this, isVexlo_);
  if (failure) {
    running_ = false;
    if (auto* d = delegate_.load()) d->searchDidFailWithError(*failure, *this);
    return;
  }
  if (auto* d = delegate_.load()) d->searchDidStart(*this);
}

void SearchController::parseSearchOutput(const std::vector<std::string>& lines) {
  auto* d = delegate_.load();
  const Value entries = searchoutput::itemEntries(lines, d && d->isSnapShot());
  fileCount_ += entries.size();
  if (d) d->searchDidReceiveData(entries, *this);
}

void SearchController::searchFileInOutput(const std::vector<std::string>& lines) {
  auto* d = delegate_.load();
  // No value means the parse was cancelled; an empty list means no match in these lines and is not
  // delivered.
  const auto entries = searchoutput::flatEntries(lines, searchKey_, "", cancelled_);
  if (!entries) {
    if (d) d->searchDidCancel(*this);
    return;
  }
  if (entries->size() > 0 && d) d->searchDidReceiveData(*entries, *this);
}

void SearchController::commandSearchFinished(const std::string& output, const std::string& errors) {
  const auto end = CommandSearchRun::finishSearch(
      *this, isVexlo_, cancelled_.load(), output, errors, [](const std::string& lowerText, const std::string& text) {
        return text.find("kovra error:") != std::string::npos || holdsAccountFailure(lowerText);
      });
  // Cleared before the end call, so the delegate hears it when the search no longer counts as
  // running.
  running_ = false;
  CommandSearchRun::tellEnd(end, delegate_.load(), *this, errors);
}

// --- the local file database ------------------------------------------------------------------

std::string SearchController::localDatabaseFolder() const {
  if (!catalog_) return "";
  // Trailing slashes are cut so that the returns add exactly one: "/w/L//" gives "/w/L/", or
  // "/w/L/D1/" for device "D1" of a dedup account.
  std::string folder = catalog_->pathForApplicationFile(77);  // "LDBLocalFolder"
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return "";
  if (!isDedup()) return folder + "/";
  auto* d = delegate_.load();
  const std::string device = d ? d->deviceId() : "";
  if (!isSinglePathComponent(device)) return "";  // the device names one folder, nothing else
  return folder + "/" + device + "/";
}

void SearchController::runLocalQuery(std::function<void(LocalTSDatabaseWrapper&)> query, bool dedupFlag) {
  // Earlier jobs end first, so the old database is not closed under a query still using it.
  workers_.joinAll();
  closeDatabase();
  const std::string folder = localDatabaseFolder();
  std::shared_ptr<LocalTSDatabaseWrapper> db(services_.databases->localDatabase());
  if (!db) {
    queryFailedWithError("no local file database for " + folder);
    return;
  }
  db->setIsDedupServer(dedupFlag);
  if (folder.empty() || !db->initializeDatabaseAtPath(folder, user_.UserName(), 1)) {
    queryFailedWithError("the local file database in " + folder + " cannot be opened");
    return;
  }
  db->setDelegate(this);
  {
    MutexLock lock(mu_);
    database_ = db;
  }
  // Reset after the old job has been joined and before the new one starts; otherwise an old answer
  // could pass for the new one, or the new one could be wiped.
  answered_ = false;
  workers_.run([this, db, query = std::move(query)] {
    query(*db);
    // A query that could not read its database answers nothing: say so.
    if (!answered_.load()) queryFailedWithError("the local file database cannot be read");
  });
}

void SearchController::startLocalSearch() {
  const std::string drive = catalog_ ? catalog_->destinationDrive() : "";
  std::error_code ec;
  if (drive.empty() || !fs::is_directory(drive, ec)) {
    // Nothing to search: the owner hears so instead of waiting for ever.
    if (auto* d = delegate_.load()) d->searchDidFailWithError("The destination drive is not available.", *this);
    return;
  }
  cancelled_ = false;
  running_ = true;
  // The queries capture copies, because they run on a worker while the owner may change the
  // settings.
  const std::string root = rootPath_;
  std::function<void(LocalTSDatabaseWrapper&)> query;
  // Only a folder restore looks at the version flag; a kind that is neither a file nor a folder
  // restore becomes a key search.
  if (opType_ == kFileRestore) {
    query = [root](LocalTSDatabaseWrapper& db) { db.searchEncryptedNameForPath(root); };
  } else if (opType_ == kFolderRestore && folderVersionRestore_) {
    const Value request =
        Value::makeDictionary({{"RootPath", root}, {"folderVersionInfo", std::to_string(folderVersion_)}});
    query = [request](LocalTSDatabaseWrapper& db) { db.searchEncryptedNameInsidePathForFolderVersion(request); };
  } else if (opType_ == kFolderRestore) {
    query = [root](LocalTSDatabaseWrapper& db) { db.searchEncryptedNameInsidePath(root); };
  } else {
    const Value request = Value::makeDictionary({{"SearchKey", searchKey_}, {"PathRootForSearch", root}});
    query = [request](LocalTSDatabaseWrapper& db) { db.searchForKeyInsidePath(request); };
  }
  runLocalQuery(std::move(query), isDedup());
  if (auto* d = delegate_.load()) d->searchDidStart(*this);
}

void SearchController::startSearchForFiles(const Value& files) {
  {
    MutexLock lock(mu_);
    running_ = true;
  }
  // The dedup flag here needs a local search as well, while localDatabaseFolder() goes by
  // isDedup() alone.
  runLocalQuery([files](LocalTSDatabaseWrapper& db) { db.searchEncryptedNameForPaths(files); },
                isDedup() && localSearch_);
  if (auto* d = delegate_.load()) d->searchDidStart(*this);
}

void SearchController::queryFinishedWithOutput(const Value& output) {
  answered_ = true;
  auto* d = delegate_.load();
  // The exchange reads and clears the flag in one step, so only one answer can claim a running
  // search. If it was already cleared, the output is dropped and the delegate hears a cancel.
  // After a normal end the database stays open until closeFileSearchDBQuery() or the next query.
  if (running_.exchange(false)) {
    fileCount_ += output.size();
    if (d) {
      d->searchDidReceiveData(output.isArray() ? output : Value::makeArray(), *this);
      d->searchDidFinishSuccessfully(*this);
    }
    return;
  }
  if (d) d->searchDidCancel(*this);
  closeDatabase();
}

// Marks the query as answered, which keeps the job in runLocalQuery() from reporting a second
// failure. The delegate learns of it by the connection flag, and only while running_ is set.
void SearchController::queryFailedWithError(const std::string& message) {
  answered_ = true;
  MVBackupProgressLogger::progressLogger().logInteractiveTrace("Search: " + message, true);
  if (running_.load())
    if (auto* d = delegate_.load()) d->setMIsDBConnectionFailed(true);
  closeDatabase();
}

// The pointer is copied under the lock and closed outside it, so the mutex is not held during the
// close. database_ keeps the pointer, so the same wrapper can be closed more than once.
void SearchController::closeDatabase() {
  std::shared_ptr<LocalTSDatabaseWrapper> db;
  {
    MutexLock lock(mu_);
    db = database_;
  }
  if (db) db->closeDatabase();
}

void SearchController::closeFileSearchDBQuery() {
  workers_.joinAll();
  closeDatabase();
}

// --- the drive walk ---------------------------------------------------------------------------

void SearchController::performSearchUsingTempFolderStructure() {
  const std::string drive = catalog_ ? catalog_->destinationDrive() : "";
  drivewalk::Plan plan = drivewalk::plan(drive, user_.UserName(), searchKey_, globalSearch_);
  running_ = true;
  workers_.joinAll();
  workers_.run([this, plan = std::move(plan)] {
    auto* d = delegate_.load();
    // running_ goes in by reference, so clearing it from another thread stops the walk at its next
    // full batch.
    const bool ended = drivewalk::walk(plan, running_, [&](const Value& batch) {
      if (d) d->searchDidReceiveData(batch, *this);
    });
    if (!ended) {
      if (d) d->searchDidCancel(*this);
      closeDatabase();
      return;
    }
    running_ = false;
    if (d) d->searchDidFinishSuccessfully(*this);
  });
}

// --- cancel -----------------------------------------------------------------------------------

void SearchController::cancelSearch() {
  // The flag and the two calls below act on the engine search; the drive walk and the database
  // query go by running_ instead.
  cancelled_ = true;
  // The run ends with its end call, and so with searchDidCancel.
  command_->setCancelled(true);
  command_->stopProcessForRestore();
}

}  // namespace tarsel
