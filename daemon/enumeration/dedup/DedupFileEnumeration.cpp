// DedupFileEnumeration: its life, the start and stop of a walk, the walker's
// delegate calls and the end of the walk.
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <unordered_set>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "daemon/database/backup/ChangeJournalAccess.h"
#include "daemon/database/backup/ChecksumAccess.h"
#include "daemon/database/dedup/FileCountAccess.h"
#include "daemon/database/dedup/FileTableAccess.h"
#include "daemon/enumeration/ThrottledFolderWalk.h"
#include "daemon/enumeration/dedup/DedupFileEnumerationChanges.h"
#include "daemon/enumeration/dedup/DedupFileEnumerationChecksums.h"
#include "daemon/enumeration/dedup/DedupFileEnumerationDatabasePass.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// didFoundFile hands the pending records to InsertFilesInDataBase once this many have gathered:
// 3999 still wait, the 4000th starts the insertion. What is left below the limit goes in
// didEndCalculation.
constexpr std::size_t kBatch = 4000;

// A newline is legal in a file name, so a path that holds one can't be told apart in a list with
// one path per line. Such paths are kept in lists of their own.
bool hasNewline(const std::string& path) { return path.find('\n') != std::string::npos; }

}  // namespace

// Throws when a needed service is absent. The rules and queues are built first and the three
// helper objects last, because each helper receives a reference to this object while its
// constructor is still running.
DedupFileEnumeration::DedupFileEnumeration(Services services)
    : services_(std::move(services)), clock_(&requireClock(services_.clock, "DedupFileEnumeration")) {
  // registry() dereferences this pointer without a test, so a null one has to be refused here. The
  // account, operation and step services may be null and are tested where they are used.
  if (!services_.registry) throw std::invalid_argument("DedupFileEnumeration: no user registry");
  requireService(services_.spawner, "DedupFileEnumeration", "a spawner");
  requireService(services_.objects.get(), "DedupFileEnumeration", "the profile objects");
  rules_ = std::make_unique<TarselOperationFileExcludeController>(
      TarselOperationFileExcludeController::Services{services_.accounts, services_.mounts});
  cdpEventsQueue_ = std::make_unique<DispatchQueue>("cdpEventsQueue", clock_);
  opQueueCDPDedup_ = std::make_unique<OperationQueue>("opQueueCDPDedup");
  // A limit of one makes the queue serial: an operation starts only when the one before it has
  // ended. The two queues below get the same limit.
  opQueueCDPDedup_->setMaxConcurrentOperationCount(1);
  opQueueCLUEnumeration_ = std::make_unique<OperationQueue>("opQueueCLUEnumeration");
  opQueueCLUEnumeration_->setMaxConcurrentOperationCount(1);
  cacheComparisonQueue_ = std::make_unique<OperationQueue>("cacheComparisonQueue");
  cacheComparisonQueue_->setMaxConcurrentOperationCount(1);
  changes_ = std::make_unique<DedupFileEnumerationChanges>(*this);
  checksums_ = std::make_unique<DedupFileEnumerationChecksums>(*this);
  databasePass_ = std::make_unique<DedupFileEnumerationDatabasePass>(*this);
}

// Teardown goes from signals to waiting: raise the flags, stop the walker and the engines, wake
// the waiters, cancel queued work, join the threads and only then destroy the queues. A thread
// joined before the signals could wait for something that no longer comes.
DedupFileEnumeration::~DedupFileEnumeration() {
  // Raised before threads_ is taken over below. startThread tests it under mu_, so a new thread is
  // either in the list that gets joined or is never started.
  destroying_ = true;
  stopEnum_ = true;
  endCDPTimer();
  if (walkerMade_) fileListFetcher_->stopEnumeration();
  {
    MutexLock lock(mu_);
    if (runningEngine_ || cmExecChecksumCreation_)
      MVBackupProgressLogger::progressLogger().logDedupTrace("Stopping File calculation Utility", false);
    if (runningEngine_) runningEngine_->stopProcessForRestore();
    if (cmExecChecksumCreation_) cmExecChecksumCreation_->stopProcessForRestore();
    if (dbInsertQueue_) dbInsertQueue_->cancelAllOperations();
  }
  notifyWaiters();
  cacheComparisonQueue_->cancelAllOperations();
  opQueueCLUEnumeration_->cancelAllOperations();
  opQueueCDPDedup_->cancelAllOperations();
  std::vector<std::thread> threads;
  {
    // The list is swapped out so that the joins run without mu_. A thread body that calls
    // userName() or another locked accessor would otherwise block for ever against the join.
    MutexLock lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  cacheComparisonQueue_.reset();  // its operations feed the queues below
  opQueueCLUEnumeration_.reset();
  opQueueCDPDedup_.reset();
  cdpEventsQueue_.reset();
  std::shared_ptr<OperationQueue> inserts;
  {
    // The pointer is moved out under the lock and released after it, so the queue's destructor
    // never runs here while mu_ is held.
    MutexLock lock(mu_);
    inserts = std::move(dbInsertQueue_);
  }
  inserts.reset();
}

// ===== names and seams ======================================================

void DedupFileEnumeration::setUserName(const std::string& user) {
  MutexLock lock(mu_);
  userName_ = user;
}
void DedupFileEnumeration::setProfileName(const std::string& profile) {
  MutexLock lock(mu_);
  profileName_ = profile;
}
void DedupFileEnumeration::setBackupType(const std::string& type) {
  MutexLock lock(mu_);
  backupType_ = type;
}
void DedupFileEnumeration::setMainController(std::shared_ptr<DedupEnumerationHost> host) {
  MutexLock lock(mu_);
  host_ = std::move(host);
}
std::string DedupFileEnumeration::userName() const {
  MutexLock lock(mu_);
  return userName_;
}
std::string DedupFileEnumeration::profileName() const {
  MutexLock lock(mu_);
  return profileName_;
}
std::string DedupFileEnumeration::backupType() const {
  MutexLock lock(mu_);
  return backupType_;
}
// Reads the three names under one lock, so they belong together even if a setter runs at the same
// time. Calling the single getters one after another would not give that.
DedupFileEnumeration::Identity DedupFileEnumeration::identity() const {
  MutexLock lock(mu_);
  return {userName_, profileName_, backupType_};
}
// Hands out a shared pointer, which keeps the host alive for the caller's use even if
// setMainController replaces it meanwhile. Callers talk to the host without holding mu_.
std::shared_ptr<DedupEnumerationHost> DedupFileEnumeration::host() const {
  MutexLock lock(mu_);
  return host_;
}

UserDS& DedupFileEnumeration::registry() const { return *services_.registry; }

// Asked of the registry on each call and not cached, so a changed account type shows at the next
// call. startEnumeration therefore keeps one reading in a local for its later steps.
std::int32_t DedupFileEnumeration::accountType() const { return registry().typeOfUser(userName()); }

bool DedupFileEnumeration::isDedupAccount() const {
  const std::int32_t type = accountType();
  return type == kUserTypeDedupBySettings || type == kUserTypeDedupByLogin;
}

// Looks the areas up anew for the current user and profile. The members may be null, which is why
// callers test the pointer they take from here.
BackupDatabaseAreas DedupFileEnumeration::database() const {
  const Identity id = identity();
  return services_.objects->backupDatabase(id.user, id.profile);
}

std::shared_ptr<FileTableAccess> DedupFileEnumeration::fileTable() const { return database().files; }
std::shared_ptr<FileCountAccess> DedupFileEnumeration::fileCounts() const { return database().counts; }
std::shared_ptr<ChecksumAccess> DedupFileEnumeration::checksums() const { return database().checksums; }
std::shared_ptr<ChangeJournalAccess> DedupFileEnumeration::journal() const { return database().journal; }

// The profile name doubles as the account name in the lookup, which yields the home folder and the
// owner ids. The result is empty without an account service or for an unknown profile, and callers
// then skip their file work.
std::optional<DedupEnumerationFiles> DedupFileEnumeration::files() const {
  const Identity id = identity();
  if (!services_.accounts) return std::nullopt;
  const auto entry = services_.accounts->byName(id.profile);
  if (!entry) return std::nullopt;
  return DedupEnumerationFiles(entry->home, FileOwner{entry->uid, entry->gid}, id.user);
}

// The detailed type is written only when an operation is found, with -1 standing in for a missing
// entry. On false the caller's variable stays untouched, so callers set it to -1 beforehand.
bool DedupFileEnumeration::onlineBackupRuns(std::int64_t* detailedType) const {
  if (!services_.operations) return false;
  const Identity id = identity();
  const auto details = services_.operations->currentOperation(id.user, 0, id.profile);
  if (!details) return false;
  if (detailedType) *detailedType = details->integerFor("operationDetailedType", -1);
  return true;
}

void DedupFileEnumeration::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDedupTrace(line, false);
}

void DedupFileEnumeration::traceError(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDedupTrace(line, true);
}

void DedupFileEnumeration::sendClient(const Value& message) const {
  const Identity id = identity();
  if (auto h = host()) h->sendToClient(message, id.profile, id.user);
}

void DedupFileEnumeration::sendScanning(bool shouldStop) const {
  const Identity id = identity();
  if (auto h = host()) h->sendScanningStatus(id.backupType, id.profile, id.user, shouldStop, false);
}

// The empty lock section closes a gap: waitUntil tests its condition under waitMu_, and a waiter
// that has just found it false must be asleep before the signal is sent. Without the lock that
// signal could fall between test and sleep and be lost.
void DedupFileEnumeration::notifyWaiters() {
  { std::lock_guard lock(waitMu_); }
  waitCv_.notify_all();
}

// The step bounds each sleep, so a condition that changes without a call to notifyWaiters, such as
// a queue running empty, is still noticed at the next round.
void DedupFileEnumeration::waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds step) {
  std::unique_lock lock(waitMu_);
  while (!done()) clock_->waitFor(lock, waitCv_, step, done);
}

// Once the destructor has begun, the body is dropped without a word to the caller. A finished
// thread stays in threads_ until the destructor joins it.
void DedupFileEnumeration::startThread(std::function<void()> body) {
  MutexLock lock(mu_);
  if (destroying_) return;
  threads_.emplace_back(std::move(body));
}

// When the profile has no files object there is no status to read, and the walk is allowed.
bool DedupFileEnumeration::checkDedupStatusFromPlist() const {
  const auto f = files();
  return !f || f->dedupStatusAllowsEnumeration();
}

void DedupFileEnumeration::clearData() {
  if (const auto f = files()) f->clearOnlineNewlineNames();
}

// The walker is made once and reused by later walks. Its ids come from the profile name at that
// moment, so the name has to be set before the first walk.
void DedupFileEnumeration::makeWalker() {
  if (walkerMade_) return;
  // Each folder is opened and listed with the profile's ids.
  FolderEnumerator::Services ws;
  ws.clock = clock_;
  ws.mounts = services_.mounts;
  ws.settings = services_.settings;
  // Only a root process can take on another user's ids. Otherwise, or when the profile is unknown,
  // rights stays unset.
  if (::geteuid() == 0 && services_.accounts) {
    if (const auto entry = services_.accounts->byName(profileName()))
      ws.rights = MeasuringUser{entry->name, entry->uid, entry->gid};
  }
  fileListFetcher_ = std::make_unique<FolderEnumerator>(std::move(ws));
  walkerMade_ = true;
}

// Puts the configured pauses back on an existing walker. Without a settings service the values are
// read afresh, so a change takes effect at the next reset.
void DedupFileEnumeration::resetWalkerPauses() {
  if (!walkerMade_) return;
  const EnumerationSettings s = services_.settings ? *services_.settings : EnumerationSettings::read();
  fileListFetcher_->setSleepForFileEnum(s.fileDelay);
  fileListFetcher_->setSleepForFolderEnum(s.folderDelay);
}

// ===== start =================================================================

void DedupFileEnumeration::startEnumeration() {
  const std::int32_t type = accountType();
  trace("======== StartEnumeration Method Entry ShouldSkipCacheDB:" +
        std::to_string(registry().ShouldSkipCacheDBCheck() ? 1 : 0) +
        " isRealDedupUser:" + std::to_string(type == kUserTypeDedupBySettings ? 1 : 0) + " ============ ");
  isCalForCDP_ = false;
  bool hasMovedFolders;
  {
    MutexLock lock(mu_);
    // Sampled under mu_ before anything is cleared. When moved folders are waiting, the newline
    // names gathered so far are kept, since the coming walk covers only those folders.
    hasMovedFolders = !folderMoveChanges_.empty();
    executorPath_ = MVLocalizedString("ExecuterPathDedupVexlo");
  }
  if (!hasMovedFolders) clearData();
  // Leaves before any flag or queue has been touched, so a refused start does not disturb the
  // state of an earlier walk.
  if (!checkDedupStatusFromPlist()) {
    trace("======== StartEnumeration Method Exit ============ ");
    return;
  }
  // A raised flag means this call walks just the moved folders instead of the whole backup set.
  // The value is kept in a local because the choice has to stay the same for all steps below.
  const bool moved = isCDPEnumerationRunning_;
  // A full walk of a dedup account begins with empty change lists. A moved walk must keep
  // folderMoveChanges_, as that is the list it is about to walk.
  if (!moved && isDedupAccount()) {
    MutexLock lock(mu_);
    CDPChanges_ = Value::makeArray();
    folderMoveChanges_.clear();
  }
  isEnumerationProgress_ = true;
  isBackupInitiatedChecksum_ = false;
  // A comparison of a stopped walk ends before this walk's begin (it sees
  // the stop while it still holds).
  cacheComparisonQueue_->cancelAllOperations();
  cacheComparisonQueue_->waitUntilAllOperationsAreFinished();
  stopEnum_ = false;
  completed_ = false;
  {
    MutexLock lock(mu_);
    // Each walk gets a fresh insertion queue; didEndCalculation takes it away again at the end.
    // The leftover files of an earlier walk are dropped in the same locked step.
    dbInsertQueue_ = std::make_shared<OperationQueue>("dbInsertQueue");
    dbInsertQueue_->setMaxConcurrentOperationCount(1);
    arrDedupEnumNewFiles_.clear();
  }
  mChecksumConsideredFileCount_ = 0;
  mChecksumSkippedFileCount_ = 0;
  MVLogger::clearLogs(MVLocalizedString("InteractiveSessionLog"));

  makeWalker();

  std::vector<std::string> list;
  const bool dedup = isDedupAccount();
  if (moved) {
    resetWalkerPauses();
    trace("Restarting enumeration for folder move cases");
    MutexLock lock(mu_);
    // Copied and cleared under one lock, so a folder reported after this point lands in an empty
    // list for a later walk and is neither lost nor walked twice.
    list = folderMoveChanges_;
    folderMoveChanges_.clear();
  } else {
    // The stored sizes are reset before the set is read, so results of the previous walk don't
    // stand beside those writeSizeInPlist adds during this one.
    deletePlistData();
    list = readBackupSet(dedup);
  }
  {
    MutexLock lock(mu_);
    // writeSizeInPlist checks entries against this copy during a moved walk, so it has to be in
    // place before the walker starts.
    backupSetForEnumeration_ = list;
  }
  // With nothing to walk the walker isn't started, so the duties of didEndCalculation that matter
  // here are done on the spot: the progress flag falls, a dedup host hears that scanning has
  // stopped, and waiters are woken.
  if (list.empty()) {
    isEnumerationProgress_ = false;
    if (!moved && dedup) updateUI(0, 0);
    if (dedup) {
      sendScanning(true);
      if (auto timer = registry().GetTimerDataForProfileName(profileName())) {
        if (auto running = timer->startBackupTimer(); running && running->isValid()) running->invalidate();
      }
    }
    notifyWaiters();
    return;
  }
  isValidBackupSet_ = true;
  // Only a full walk reloads the exclusion rules; a moved walk goes on with those already loaded.
  // Both names have to be set before initializeExcludeDictionary runs, as they choose whose rules
  // apply.
  if (!moved) {
    isResetFileWatcher_ = 0;
    if (dedup) sendScanning(false);
    rules_->setUserName(userName());
    rules_->setProfileName(profileName());
    rules_->initializeExcludeDictionary();
  }
  const Identity id = identity();
  trace(id.backupType + " Enumeration Started for loggineduser: " + id.user + " in profile:  " + id.profile);
  if (!moved && dedup) updateUI(0, 0);
  // The walker reports through this object, so the delegate is set before the walk is asked for.
  fileListFetcher_->setDelegate(this);
  fileListFetcher_->shouldEnumerateFolder(true);
  if (!moved && dedup) shouldStartChecksumCalculationAfterCDP_ = false;
  if (!moved && dedup) startCDPTimer();
  // Resets the counters and the work folder of the checksum runs. It has to come before the walk,
  // whose first full batch may already need them.
  if (dedup) checksumSetUp(type, moved);
  if (type == kUserTypeStorageService) {
    if (auto db = fileTable()) db->addRootToVexloUserFolderforProfileName(id.profile, id.backupType);
    resetWalkerPauses();
  }
  // The walk itself. Found files, entry totals and the end come back through the delegate methods,
  // so all state they read must be ready by this line.
  fileListFetcher_->getFolderSizeForDedup(list);
  trace("======== StartEnumeration Method Exit ============ ");
}

// Chooses the source by backup type and account: types other than Online and accounts without
// dedup read the backup set array, while an Online dedup account reads its ordered list and may
// sleep for it. An empty result makes startEnumeration end early.
std::vector<std::string> DedupFileEnumeration::readBackupSet(bool dedup) {
  const auto f = files();
  if (!f) return {};
  if (backupType() != "Online") return f->backupSetArray(true);
  if (!dedup) return f->backupSetArray(false);
  // The file is tested before each pause, so an existing one costs no time. If it never appears,
  // three pauses of 5 seconds add up to 15 before the list is read anyway.
  for (int test = 0; test < 3 && !f->dedupOrderFileExists(); ++test) clock_->sleepFor(std::chrono::seconds(5));
  std::vector<std::string> list = f->dedupBackupSetOrder();
  for (int retry = 0; list.empty() && retry < 2; ++retry) {
    clock_->sleepFor(std::chrono::seconds(2));
    trace("Waiting for files to be added in backup set retryCount is " + std::to_string(retry));
    if (retry == 0) list = f->dedupBackupSetOrder();
  }
  if (!list.empty()) trace("backupSetFiles count is " + std::to_string(list.size()));
  return list;
}

// Strips the size file down to the kind of each entry, dropping sizes, counts and status from the
// walk before. Storage service accounts keep their file as it is.
void DedupFileEnumeration::deletePlistData() {
  if (accountType() == kUserTypeStorageService) return;
  const auto f = files();
  if (!f) return;
  Value sizes = f->readSizeFile();
  Value reduced = Value::makeDictionary();
  for (const auto& [entry, previous] : sizes.dictionary()) {
    struct stat st {};
    std::string isFile = previous.stringFor("IsFile");
    // lstat does not follow links, so a folder gives "0" and a link to a folder gives "1". An
    // entry that is gone keeps the kind recorded earlier.
    if (::lstat(entry.c_str(), &st) == 0) isFile = S_ISDIR(st.st_mode) ? "0" : "1";
    reduced.set(entry, Value::makeDictionary({{"IsFile", Value(isFile)}}));
  }
  f->writeSizeFile(reduced);
}

// Prepares the checksum side of a dedup walk. A moved walk first waits its turn behind a running
// change pass, while a full walk cancels the queued ones; then both reset the shared counters and
// the work folder.
void DedupFileEnumeration::checksumSetUp(std::int32_t type, bool moved) {
  if (type == kUserTypeDedupBySettings && moved) {
    // cdpChecksumStatus_ works as a claim: one pass holds it at a time, and the next waits here
    // until it is let go. Testing stopEnum_ too lets a stop end the wait.
    waitUntil([this] { return !cdpChecksumStatus_ || stopEnum_; }, std::chrono::seconds(1));
    cdpChecksumStatus_ = true;
    isCDPInitatedEnumeration_ = true;
  } else if (type == kUserTypeDedupBySettings) {
    opQueueCDPDedup_->cancelAllOperations();
  }
  {
    MutexLock lock(newLineMu_);
    arrNewLineFilesDedup_.clear();
  }
  const auto f = files();
  {
    MutexLock lock(mu_);
    // Stays false when the profile has no files object or the folder could not be made anew, so
    // later steps can tell whether they have a place to write.
    hasWorkFolder_ = f && f->recreateChecksumFolder();
  }
  enumerationFileCount_ = 0;
  enumerationCurrentFileCount_ = 0;
  // While this is 1, cdpCheckSumCalculation returns at once and a walk of added items starts no
  // database pass, which keeps such a pass from running beside the walk's own checksums.
  checksumCreationStatus_ = 1;
  {
    MutexLock lock(enumFileCountLock_);
    enumerationCheckSumFileCount_ = 0;
  }
  if (f) {
    MutexLock lock(mu_);
    // Read once and then kept. If no root was found the string stays empty, and the next walk
    // tries again.
    if (serverRoot_.empty()) serverRoot_ = f->serverRoot().value_or("");
  }
  if (type == kUserTypeDedupBySettings) {
    const std::string user = userName();
    // The account's server database counts as downloaded once its file is in place.
    const bool downloaded = MVUtility::isAccountDBDownloadedForUser(user);
    shouldSkipSyncCheck_ = !downloaded;
    trace(downloaded ? "SYNCTEST:Sync module will run with enumeration"
                     : "SYNCTEST:Skipping sync module during enumeration");
  }
  auto db = fileTable();
  // The cache flow needs all three: a file table, an existing cache database, and a registry that
  // does not ask to skip the check.
  isCacheDBFlow_ = db && db->isCacheDBExists() && !registry().ShouldSkipCacheDBCheck();
  trace("ENUMERATION_TIME> ENUMERATION STARTED Cache DB Flow:" + std::to_string(isCacheDBFlow_ ? 1 : 0) + "\n");
}

// ===== stop ===================================================================

void DedupFileEnumeration::stopEnumeration() {
  // The exchange lets only the first caller through, so repeated or simultaneous stops do the work
  // once. startEnumeration lowers the flag again.
  if (stopEnum_.exchange(true)) return;
  const Identity id = identity();
  trace(id.backupType + "Backup Enumeration stoped for loggineduser: " + id.user + " in profile:  " + id.profile);
  // The server-index check of a batch has no stop of its own: the parser
  // tests stopEnum before and after it.
  cleanup();
  if (walkerMade_) fileListFetcher_->stopEnumeration();
  removeCheckSumTempFilePaths();
  // A stopped walk of moved folders never completes: the passes waiting for
  // it must not wait for ever.
  if (isCDPInitatedEnumeration_.exchange(false)) cdpChecksumStatus_ = false;
  isCDPEnumerationRunning_ = false;
  endCDPTimer();
  {
    MutexLock lock(mu_);
    // Reset to an empty array and not to an empty Value, because resetFileFatcher leaves anything
    // that is not an array alone.
    CDPChanges_ = Value::makeArray();
    folderMoveChanges_.clear();
    backupSetSizeDetails_ = Value::makeDictionary();
    listOfFileNamesWithNewLine_.clear();
  }
  notifyWaiters();
}

// ===== added items ===============================================================

void DedupFileEnumeration::startEnumerationForSelectedFoldersOrFiles(const std::vector<std::string>& paths) {
  isEnumerationProgress_ = true;
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;
  // Drops repeated paths but keeps the first place of each: a, b, a becomes a, b. A path given
  // twice would otherwise be walked and counted twice.
  for (const auto& p : paths)
    if (seen.insert(p).second) list.push_back(p);
  const Identity id = identity();
  if (auto db = fileCounts()) {
    // The running totals start from the stored Online figures, so the new items are added on top
    // of them. Without a stored row the present values stay.
    if (auto totals = db->getFileCountAndFileSizeForProfile(id.profile, "Online")) {
      fileCountUpdation_ = totals->fileCount;
      fileSizeUpdation_ = totals->fileSize;
    }
  }
  if (list.empty()) {
    isEnumerationProgress_ = false;
    notifyWaiters();
    return;
  }
  trace("Enumeration Started for files/folders Exclusively for loggineduser: " + id.user + " in profile:  " +
        id.profile);
  makeWalker();
  {
    // Storage accounts insert the records of these items too: a walk
    // without its insertion queue would drop them.
    MutexLock lock(mu_);
    // An existing queue is kept, since another walk may still have insertions waiting in it.
    if (!dbInsertQueue_) {
      dbInsertQueue_ = std::make_shared<OperationQueue>("dbInsertQueue");
      dbInsertQueue_->setMaxConcurrentOperationCount(1);
    }
  }
  fileListFetcher_->setDelegate(this);
  fileListFetcher_->shouldEnumerateFolder(true);
  // The database pass gets a thread of its own, so the walk below doesn't wait for it.
  if (registry().isDedupServerForUserName(id.user) && checksumCreationStatus_ != 1)
    startThread([this] { startCheckSumCalculation(); });
  fileListFetcher_->getFolderSizeForDedup(list);
}

// ===== the walker's delegate ======================================================

void DedupFileEnumeration::resetFileSizeCount() {
  fileCountForCurrentFolder_ = 0;
  sizeForCurrentFolder_ = 0;
}

// A true result keeps the item out of the walk. didExclude_ is not lowered for the next path, so
// it tells that something was excluded, not which item it was.
bool DedupFileEnumeration::shouldExcludeFromEnumerationForFolder(const std::string& path, const struct stat& facts) {
  // The list filter over a one-entry list is the rule chain for that path.
  if (rules_->isPathExcluded(path, &facts)) {
    didExclude_ = true;
    return true;
  }
  return false;
}

bool DedupFileEnumeration::shouldExcludeEntryFromEnumeration(const std::string& path, std::size_t parentLength,
                                                             const struct stat& facts) {
  if (rules_->isEntryExcluded(path, parentLength, facts)) {
    didExclude_ = true;
    return true;
  }
  return false;
}

// Sorts each found file into the list it is inserted from, adds it to the totals of the entry and
// the walk, and starts an insertion when a batch is full. The size comes from the facts passed in,
// so the file is not examined again.
void DedupFileEnumeration::didFoundFile(const std::string& path, const struct stat& facts) {
  if (path.empty()) return;
  const std::int64_t size = static_cast<std::int64_t>(facts.st_size);
  if (hasNewline(path)) {
    std::vector<std::string> full;
    {
      MutexLock lock(mu_);
      listOfFileNamesWithNewLine_.push_back(path);
      // Newline names go to disk ten at a time. The full list is swapped out under the lock and
      // written after it; writeNewlineNames takes the rest when the walk ends.
      if (listOfFileNamesWithNewLine_.size() >= 10) full.swap(listOfFileNamesWithNewLine_);
    }
    if (!full.empty())
      if (const auto f = files()) f->appendOnlineNewlineNames(full);
  }
  // Links and sockets are left out of lists and totals unless they lie in a backup store with this
  // name. The test comes after the block above, so a link with a newline in its name is still
  // noted there.
  if ((S_ISLNK(facts.st_mode) || S_ISSOCK(facts.st_mode)) && path.find("Backups.backupdb") == std::string::npos)
    return;
  const bool dedup = isDedupAccount();
  std::size_t pending;
  {
    MutexLock lock(selectedMu_);
    // For a dedup account such a path is held back until didEndCalculation passes it to
    // handleFileNamesWithNewline. It still counts in the totals below. selectedMu_ is taken before
    // newLineMu_ here, and code that needs both has to keep that order.
    if (dedup && hasNewline(path)) {
      MutexLock names(newLineMu_);
      arrNewLineFilesDedup_.push_back(path);
    } else {
      mSelectedFiles_.push_back({path, size, static_cast<std::int64_t>(facts.st_mtim.tv_sec)});
    }
    pending = mSelectedFiles_.size();
  }
  fileCountForCurrentFolder_ += 1;
  sizeForCurrentFolder_ += size;
  mTotalBytes_ += size;
  fileCountUpdationForDedup_ += 1;
  if (pending >= kBatch && !stopEnum_) {
    InsertFilesInDataBase();
    // Counted again because the insertion may have emptied the list; the progress test below needs
    // the current figure.
    pending = pendingFileCount();
  }
  // Reports progress at 500, 1000, 1500 pending records and so on, and also at 0 after a batch has
  // been taken. Asking for a running backup comes last, so that lookup is made only for files that
  // would be reported.
  if (pending % 500 == 0 && !isCDPEnumerationRunning_ && !onlineBackupRuns()) sendEnumFileDetailsForFile(path);
}

// Tells an ejected volume from an item that is merely gone. If the missing path lies below a mount
// folder and its volume is not mounted or not writable, the volume is remembered; on a mounted,
// writable volume nothing is recorded.
void DedupFileEnumeration::backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) {
  // The folders where volumes appear stand for "/Volumes/".
  const auto volumes = ThrottledFolderWalk::VolumeFolders::of(services_.mounts.get());
  for (const auto& root : volumes.mountRoots) {
    if (path.rfind(root + "/", 0) != 0) continue;
    const std::string rest = path.substr(root.size() + 1);
    // Takes the first part below the mount folder: for /Volumes/Disk/Photos the rest is
    // Disk/Photos, the name is Disk and the volume /Volumes/Disk.
    const std::string name = rest.substr(0, rest.find('/'));
    if (name.empty()) return;
    const std::string volume = root + "/" + name;
    // Without a mount service no volume can be confirmed, so it counts as not mounted.
    const bool mounted = services_.mounts && MVUtility::isVolume(volume + "/", *services_.mounts);
    if (!mounted || !MVUtility::isWritableFileAtPath(volume + "/")) {
      MutexLock lock(mu_);
      ejectedVolumesSet_.insert(volume);
    }
    return;
  }
}

// Stores the totals of one finished entry in the size file, the count file and the details for the
// host. The size file is read, changed and written back whole, so the other entries survive.
void DedupFileEnumeration::writeSizeInPlist(const std::string& entry) {
  if (isCDPEnumerationRunning_) {
    MutexLock lock(mu_);
    // A moved walk can report folders that are not entries of the list it was given; those get no
    // record.
    if (std::find(backupSetForEnumeration_.begin(), backupSetForEnumeration_.end(), entry) ==
        backupSetForEnumeration_.end())
      return;
  }
  if (accountType() == kUserTypeStorageService) return;
  const auto f = files();
  if (!f) return;
  Value sizes = f->readSizeFile();
  Value record = Value::makeDictionary();
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0) {
    const bool folder = S_ISDIR(st.st_mode);
    record.set("IsFile", Value(folder ? "0" : "1"));
    if (!folder) {
      // Opened as the profile's user: a file the user may not read is one
      // the backup cannot take either.
      std::optional<ScopedUserRights> rights;
      if (::geteuid() == 0 && services_.accounts) {
        if (const auto user = services_.accounts->byName(profileName())) rights.emplace(user->uid, user->gid, user->name);
      }
      // Opening is only a probe for permission. O_NONBLOCK keeps a named pipe without a writer
      // from blocking the walk, and O_NOFOLLOW makes a link fail with ELOOP, which is not counted
      // as a refusal below.
      const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      const int error = errno;
      if (fd >= 0) ::close(fd);
      else if (error == EPERM || error == EACCES) record.set("fileStatus", Value(false));
    }
  } else if (const Value* previous = sizes.get(entry)) {
    record.set("IsFile", Value(previous->stringFor("IsFile")));
  }
  if (walkerMade_) {
    // A folder is not opened above; whether it was refused is known from the walker, which tried
    // to list it.
    const auto refused = fileListFetcher_->permissionDeniedFolders();
    if (std::find(refused.begin(), refused.end(), entry) != refused.end()) record.set("fileStatus", Value(false));
  }
  // Both totals are read once, so the size file, the count file and the host details all show the
  // same figures.
  const std::int64_t count = fileCountForCurrentFolder_;
  const std::int64_t size = sizeForCurrentFolder_;
  record.set("fileSize", Value(size));
  record.set("fileCount", Value(count));
  sizes.set(entry, record);
  f->writeSizeFile(sizes);
  f->writeEntryFileCount(entry, static_cast<std::uint64_t>(count));
  {
    MutexLock lock(mu_);
    // The first entry of a round seeds the details with an empty record for each known entry, so
    // the host gets the whole set and not just the entries finished so far.
    if (backupSetSizeDetails_.size() == 0)
      for (const auto& [key, value] : sizes.dictionary()) backupSetSizeDetails_.set(key, Value::makeDictionary());
    backupSetSizeDetails_.set(entry, Value::makeDictionary({{"size", Value(std::to_string(size))},
                                                            {"count", Value(std::to_string(count))}}));
  }
  // The host hears after every third entry. With seven entries that is after the third and the
  // sixth; the seventh goes out with the final push in didEndCalculation.
  if (++backupSetDetailsUpdationCount_ >= 3) {
    pushSizeDetails(false);
    backupSetDetailsUpdationCount_ = 0;
  }
}

void DedupFileEnumeration::pushSizeDetails(bool shouldUpdateDB) {
  Value details;
  {
    MutexLock lock(mu_);
    // Works on a copy, so the host is called without mu_ and may call back into this object.
    details = backupSetSizeDetails_;
  }
  if (!shouldUpdateDB && details.size() == 0) return;
  const Identity id = identity();
  if (auto h = host()) h->updateBackupSetSizeDetails(1, id.user, id.profile, details, shouldUpdateDB);
}

// The list is swapped out under the lock and written after it. The end of a walk passes true, so
// the append is made even when no names are left.
void DedupFileEnumeration::writeNewlineNames(bool evenWhenEmpty) {
  std::vector<std::string> names;
  {
    MutexLock lock(mu_);
    names.swap(listOfFileNamesWithNewLine_);
  }
  if (names.empty() && !evenWhenEmpty) return;
  if (const auto f = files()) f->appendOnlineNewlineNames(names);
}

// Ends a walk in a fixed order: last batch, leftover comparisons, waiting for insertions, then the
// progress flag, newline names, pending changes and the backup countdown. A stopped walk only
// writes its newline names and leaves.
void DedupFileEnumeration::didEndCalculation() {
  trace("Enumeration process completed with stopEnum : " + std::to_string(stopEnum_ ? 1 : 0));
  writeNewlineNames(true);
  if (stopEnum_) return;
  const bool moved = isCDPEnumerationRunning_;
  pushSizeDetails(true);
  if (!moved) sendScanning(true);
  // Hands over the last records, which never reached the batch limit.
  if (pendingFileCount() > 0) InsertFilesInDataBase();
  // The files the cache comparisons left over come after every batch's.
  waitForCacheComparisons();
  std::vector<std::string> remaining;
  {
    MutexLock lock(mu_);
    remaining.swap(arrDedupEnumNewFiles_);
  }
  const Identity id = identity();
  if (!remaining.empty()) {
    startCheckSumCalculationForDedupUser(remaining);
    mChecksumConsideredFileCount_ += static_cast<std::int64_t>(remaining.size());
    trace("ENUMERATION_> FILE_> profile -> [" + id.profile + "], user->[" + id.user + "] Remaining fileCount->[" +
          std::to_string(remaining.size()) + "]\n");
  }
  trace("ENUMERATION_> profile -> [" + id.profile + "], user->[" + id.user +
        "] Enumeration ended, lists written->[" + std::to_string(enumerationFileCount_.load()) + "]\n");
  trace("Total no. of files inserted in DB after Enumeration " + std::to_string(fileCountUpdationForDedup_.load()) +
        " and size " + MVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(mTotalBytes_.load())) + ".");
  updateMissingPermissionFoldersInPlist();
  if (walkerMade_) fileListFetcher_->clearData();
  std::shared_ptr<OperationQueue> inserts;
  {
    MutexLock lock(mu_);
    inserts = dbInsertQueue_;
  }
  // Progress must not look finished while records are still on their way into the database, so the
  // flag falls only once the insertion queue is empty. The local pointer keeps the queue alive
  // during the wait.
  if (inserts) waitUntil([&] { return inserts->operationCount() == 0; }, std::chrono::seconds(2));
  isEnumerationProgress_ = false;
  notifyWaiters();
  const bool dedup = isDedupAccount();
  if (dedup && pendingFileCount() == 0) {
    std::vector<std::string> names;
    {
      MutexLock lock(newLineMu_);
      names.swap(arrNewLineFilesDedup_);
    }
    if (!names.empty()) {
      bool inserted = false;
      handleFileNamesWithNewline(names, isCDPInitatedEnumeration_, &inserted);
      // Completion is declared here only when the engine queue is empty and the current count has
      // caught up with the lists written: 3 of 3 passes, 2 of 3 does not.
      if (isCDPInitatedEnumeration_ && opQueueCLUEnumeration_->operationCount() == 0 &&
          enumerationFileCount_ <= enumerationCurrentFileCount_) {
        if (auto h = host()) h->initiateCDPBackup(id.user, id.profile, false);
        handleEnumerationCompletion();
      }
    }
  }
  if (dedup && checksumCreationStatus_ != 1 && enumerationFileCount_ == 0) {
    checksumCreationStatus_ = 2;
    trace("No Files found");
  }
  {
    MutexLock lock(mu_);
    if (dbInsertQueue_) dbInsertQueue_->cancelAllOperations();
    // Leaves the member null, which is how startEnumerationForSelectedFoldersOrFiles knows that it
    // has to make a queue. The old queue is released after the lock.
    inserts = std::move(dbInsertQueue_);
  }
  inserts.reset();
  std::int64_t detailed = -1;
  // A running backup holds the change work back unless its detailed type is 1. The work is also
  // left alone while the checksum status is still 1.
  if ((!onlineBackupRuns(&detailed) || detailed == 1) && checksumCreationStatus_ != 1)
    performCDPOperationOnBackupOrEnumerationCompletion();
  calculateChecksumForRemainingFiles();
  // Has to fall before the next start, or startEnumeration would take a full walk for one of moved
  // folders.
  isCDPEnumerationRunning_ = false;
  startBackupWhenEnumerationCompleted(false);
  if (services_.steps) services_.steps->walkEndStepRan("walk");
}

std::size_t DedupFileEnumeration::pendingFileCount() const {
  MutexLock lock(selectedMu_);
  return mSelectedFiles_.size();
}

// ===== backup start, watcher reset, change lists ================================

void DedupFileEnumeration::startBackupWhenEnumerationCompleted(bool isCDP) {
  const Identity id = identity();
  auto h = host();
  if (!h || !registry().isDedupServerForUserName(id.user)) return;
  if (isScheduleJobForTimeInterval()) return;
  std::int64_t detailed = -1;
  // A running backup blocks the countdown unless its detailed type is 1, 8 or 9; one without a
  // type reads as -1 and blocks too.
  if (onlineBackupRuns(&detailed) && detailed != 1 && detailed != 8 && detailed != 9) return;
  static std::mutex backupTimerQueue;  // serialises countdown starts of every profile
  std::lock_guard lock(backupTimerQueue);
  // Tested under the lock, so of two walks of one profile ending together the second sees the
  // countdown that the first has started. The lock is held through the pause below as well.
  if (h->validateBackupTimer(id.profile)) return;
  clock_->sleepFor(std::chrono::seconds(5));
  h->initiateBackupTimer(Value::makeDictionary(
      {{"profileName", Value(id.profile)}, {"userName", Value(id.user)}, {"isCDP", Value(isCDP)}}));
}

// Works in two steps on the events queue: the first merges the set-aside changes before the call
// returns, the second removes records of deleted paths later. isResetFileWatcher_ is a count, so
// it stays raised until the last of several overlapping resets is through.
void DedupFileEnumeration::resetFileFatcher(const std::vector<std::string>& /*backupSet*/,
                                            const std::vector<std::string>& deleted) {
  isResetFileWatcher_ += 1;
  cdpEventsQueue_->sync([this] {
    MutexLock lock(mu_);
    if (tempCDPChanges_ && !stopEnum_) {
      // The set-aside records go first and the current ones after them: c, d set aside and e
      // current gives c, d, e.
      Value combined = *tempCDPChanges_;
      if (CDPChanges_.isArray())
        for (const auto& r : CDPChanges_.array()) combined.push(r);
      CDPChanges_ = std::move(combined);
    }
  });
  cdpEventsQueue_->async([this, deleted] {
    for (const auto& gone : deleted) {
      if (stopEnum_) break;
      // A record goes when either of its paths is the deleted one or lies below it.
      auto under = [&gone](const std::string& p) {
        // The slash is added before the prefix test, so deleting /a/b drops /a/b and /a/b/c but
        // keeps /a/bc.
        return !p.empty() && (p == gone || p.rfind(gone.back() == '/' ? gone : gone + "/", 0) == 0);
      };
      // Taken anew for each deleted path, so other threads can reach the change list between two
      // rounds.
      MutexLock lock(mu_);
      if (!CDPChanges_.isArray()) continue;
      Value::Array kept;
      for (const auto& record : CDPChanges_.array()) {
        const Value* data = record.get("data");
        const bool drop = data && (under(data->stringFor("filePath")) || under(data->stringFor("newPath")));
        if (!drop) kept.push_back(record);
      }
      CDPChanges_ = Value(std::move(kept));
    }
    isResetFileWatcher_ -= 1;
  });
}

Value DedupFileEnumeration::CDPChanges() const {
  MutexLock lock(mu_);
  return CDPChanges_;
}
void DedupFileEnumeration::setCDPChanges(Value changes) {
  MutexLock lock(mu_);
  CDPChanges_ = std::move(changes);
}
// An empty optional means that nothing is set aside, and resetFileFatcher then leaves the current
// changes as they are.
void DedupFileEnumeration::setTempCDPChanges(std::optional<Value> changes) {
  MutexLock lock(mu_);
  tempCDPChanges_ = std::move(changes);
}
// Replaces the list and does not add to it. The folders are walked by the next startEnumeration
// that finds isCDPEnumerationRunning_ raised; a full walk of a dedup account discards them.
void DedupFileEnumeration::setFolderMoveChanges(std::vector<std::string> folders) {
  MutexLock lock(mu_);
  folderMoveChanges_ = std::move(folders);
}

std::vector<std::string> DedupFileEnumeration::backupSetForEnumeration() const {
  MutexLock lock(mu_);
  return backupSetForEnumeration_;
}
std::set<std::string> DedupFileEnumeration::ejectedVolumesSet() const {
  MutexLock lock(mu_);
  return ejectedVolumesSet_;
}
std::vector<std::string> DedupFileEnumeration::pendingNewlineNames() const {
  MutexLock lock(newLineMu_);
  return arrNewLineFilesDedup_;
}

void DedupFileEnumeration::cdpCheckSumCalculation(bool /*flag*/) {
  // The pass is asked for before a backup when rows without checksum remain,
  // once continuous protection has let it go.
  if (checksumCreationStatus_ == 1 || !shouldStartChecksumCalculationAfterCDP_) return;
  // Set before the thread starts, so the pass can't run ahead of it and miss that a backup asked
  // for it.
  isBackupInitiatedChecksum_ = true;
  startThread([this] { startCheckSumCalculation(); });
}

// --- continuous protection (DedupFileEnumerationChanges) ---

void DedupFileEnumeration::updateCDP(const Value& record) { changes_->updateCDP(record); }
std::vector<std::string> DedupFileEnumeration::folderMoveChanges() const { return changes_->folderMoveChanges(); }
std::vector<std::string> DedupFileEnumeration::cdpFolderMoveDuringBackup() const {
  return changes_->cdpFolderMoveDuringBackup();
}
void DedupFileEnumeration::startCDPTimer() { changes_->startCDPTimer(); }
// Both stopEnumeration and the destructor call this, often one after the other, so it has to cope
// with a timer that has already ended.
void DedupFileEnumeration::endCDPTimer() { changes_->endCDPTimer(); }
bool DedupFileEnumeration::hasChangeTimer() const { return changes_->hasChangeTimer(); }
void DedupFileEnumeration::CDP() { changes_->CDP(); }
void DedupFileEnumeration::updateExcludeFiledForNewFolderNames(const std::vector<std::string>& folders) {
  changes_->updateExcludeFiledForNewFolderNames(folders);
}
std::string DedupFileEnumeration::getNewFolderNameWithOldName(
    const std::string& oldPath, const std::vector<std::pair<std::string, std::string>>& renameSequence) {
  return DedupFileEnumerationChanges::getNewFolderNameWithOldName(oldPath, renameSequence);
}
void DedupFileEnumeration::performCDPOperationOnBackupOrEnumerationCompletion() {
  changes_->performCDPOperationOnBackupOrEnumerationCompletion();
}
void DedupFileEnumeration::startCheckSumForCDPChangesPostBackUpComplete(int code,
                                                                        const std::vector<ChangeEvent>& list) {
  changes_->startCheckSumForCDPChangesPostBackUpComplete(code, list);
}
void DedupFileEnumeration::startCheckSumForCDPChanges(const std::vector<MixedChange>& entries, bool fromTemp) {
  changes_->startCheckSumForCDPChanges(entries, fromTemp);
}

// --- checksum runs of a walk (DedupFileEnumerationChecksums) ---

void DedupFileEnumeration::startCheckSumCalculationForDedupUser(const std::vector<std::string>& paths) {
  checksums_->startCheckSumCalculationForDedupUser(paths);
}
void DedupFileEnumeration::calculateChecksum() { checksums_->calculateChecksum(); }
std::uint64_t DedupFileEnumeration::findChecksumFileNumer() { return checksums_->findChecksumFileNumer(); }
std::string DedupFileEnumeration::proxyArgument() const { return checksums_->proxyArgument(); }
DedupFileEnumeration::EngineRun DedupFileEnumeration::runEngine(const std::vector<std::string>& options,
                                                                std::shared_ptr<TSCommandExcecuter> runner) {
  return checksums_->runEngine(options, std::move(runner));
}
bool DedupFileEnumeration::invokeCheckSumCalculationCommandForDedupUser(bool skipChecksum, bool shouldUpdate,
                                                                        bool fromCDPTemp, std::uint64_t run,
                                                                        bool fromCDP) {
  return checksums_->invokeCheckSumCalculationCommandForDedupUser(skipChecksum, shouldUpdate, fromCDPTemp, run,
                                                                  fromCDP);
}
bool DedupFileEnumeration::parseCheckSumOutputForDedupUser(const std::string& outputPath, bool shouldUpdate,
                                                           bool fromCDPTemp, bool fromCDP) {
  return checksums_->parseCheckSumOutputForDedupUser(outputPath, shouldUpdate, fromCDPTemp, fromCDP);
}
void DedupFileEnumeration::handleFileNamesWithNewline(const std::vector<std::string>& names, bool fromCDP,
                                                      bool* isInserted) {
  checksums_->handleFileNamesWithNewline(names, fromCDP, isInserted);
}
void DedupFileEnumeration::calculateChecksumForRemainingFiles() { checksums_->calculateChecksumForRemainingFiles(); }
void DedupFileEnumeration::handleEnumerationCompletion() { checksums_->handleEnumerationCompletion(); }
void DedupFileEnumeration::removeCheckSumTempFilePaths() { checksums_->removeCheckSumTempFilePaths(); }
// stopEnumeration calls this before it stops the walker, with stopEnum_ already raised, so work
// that tests the flag does not begin anew.
void DedupFileEnumeration::cleanup() { checksums_->cleanup(); }

// --- database checksum pass (DedupFileEnumerationDatabasePass) ---

void DedupFileEnumeration::startCheckSumCalculation() { databasePass_->startCheckSumCalculation(); }

}  // namespace tarsel
