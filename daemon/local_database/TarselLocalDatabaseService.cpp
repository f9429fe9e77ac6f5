/*
 * Keeps each queued account's local database current, driven by a timer on the main run loop. A
 * tick of poll starts a drive refresh if none is running, then takes the account at the front of
 * the shared state's queue and hands it to one worker thread, whose body depends on whether the
 * account de-duplicates. The in-progress flag in the shared state admits one worker at a time:
 * poll raises it before the thread starts, and finishWorker lowers it when the work is done. A
 * missing clean-up or machine-details service is traced and skipped, so the rest of the pass still
 * runs.
 */
#include "daemon/local_database/TarselLocalDatabaseService.h"

#include <ctime>
#include <filesystem>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/DataBaseWrapper.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/local_database/ldb/LDBDates.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/runtime/RequireLoop.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// A missing plist and a missing key both count as no.
bool isYes(const std::optional<Value>& details, const std::string& key) {
  if (!details) return false;
  const Value* v = details->get(key);
  return v && v->asBool();
}

}  // namespace

// The services move to the heap first because the state, the quota and the collector are built on
// that one object; the initialisers follow the declaration order of the members, which must keep
// services_ and state_ ahead of their users.
TarselLocalDatabaseService::TarselLocalDatabaseService(LocalDatabaseServices services)
    : services_(std::make_shared<LocalDatabaseServices>(std::move(services))),
      state_(std::make_shared<LDBSharedState>(*services_)),
      forms_(*state_),
      quota_(*state_),
      collector_(*services_) {
  loop_ = &requireLoop(services_->mainLoop, "TarselLocalDatabaseService");
  // The merge wrapper exists from the start: the record writers share it.
  createCommonDatabaseHandler();
}

// The timers go first, so that no later tick can start a thread after the wait. The records go
// next, while the merge wrapper, state and path forms they were built on still exist.
TarselLocalDatabaseService::~TarselLocalDatabaseService() {
  loop_->invalidateTimers(this);
  waitForWorkers();
  records_.reset();
}

// Each object is built only once, so a repeated call leaves the pointers already handed out valid.
// The wrapper comes first because the record writers take its raw pointer.
void TarselLocalDatabaseService::createCommonDatabaseHandler() {
  if (!common_) common_ = std::make_unique<DataBaseWrapper>(services_->notifications, services_->fileDatabases);
  if (!records_) records_ = std::make_unique<LocalBackupRecords>(*state_, forms_, common_.get());
}

void TarselLocalDatabaseService::initLDB() {
  state_->reset();
  // The exchange returns the old value, so a second initLDB adds no second timer. Passing this as
  // the owner lets invalidateTimers find the timer again.
  if (!pollStarted_.exchange(true)) loop_->scheduleTimer(kPollInterval, true, [this] { poll(); }, this);
  state_->deleteProgressFiles();
  // The shared session log of the daemon's own flows carries the console user's name.
  if (services_->sessionLogProfile) services_->sessionLogProfile->setSessionLogProfile(services_->consoleUserName());
  else daemonTrace("initLDB: the shared session log's profile is not set: no session-log service was given", false);
}

void TarselLocalDatabaseService::updateBackedUpPathsAfterJob() {
  collector_.updateDBinBackground();
  collector_.updateDataIntoMainDBIsCDP(services_->isContinuousBackupRunning());
}

void TarselLocalDatabaseService::uninitializeLDB() {
  loop_->invalidateTimers(this);
  // Cleared so that a later initLDB schedules the poll again.
  pollStarted_ = false;
}

void TarselLocalDatabaseService::performPeriodicCleanupOperation() {
  if (services_->cleanups) services_->cleanups->periodicCleanup();
  else daemonTrace("periodic cleanup: the clean-up of deleted files is not part of this daemon yet", false);
}

void TarselLocalDatabaseService::deleteRecordInLocalDB(const Value& message) {
  records_->deleteRecordInLocalDB(message);
}

Value TarselLocalDatabaseService::getQuotaDetailsForUser(const std::string& user) {
  return quota_.getQuotaDetailsForUser(user);
}

// The old thread is moved out before the new one is stored, because assigning over a joinable
// std::thread ends the process. The join happens outside the lock, so other users of the slots are
// not held up by it.
void TarselLocalDatabaseService::startThread(std::thread& slot, std::function<void()> body) {
  std::thread old;
  {
    MutexLock lock(threadsMu_);
    old = std::move(slot);
    slot = std::thread(std::move(body));
  }
  if (old.joinable()) old.join();  // it has finished: its flag was clear
}

// Takes both threads out under the lock and joins them without it. The loop then looks again,
// since a poll may have filled a slot during the joins; it returns once both slots are empty.
void TarselLocalDatabaseService::waitForWorkers() {
  for (;;) {
    std::thread worker, refresh;
    {
      MutexLock lock(threadsMu_);
      worker = std::move(worker_);
      refresh = std::move(refresh_);
    }
    if (!worker.joinable() && !refresh.joinable()) return;
    if (worker.joinable()) worker.join();
    if (refresh.joinable()) refresh.join();
  }
}

void TarselLocalDatabaseService::poll() {
  // The drive refresh, at every tick; never two at once.
  if (!refreshRunning_.exchange(true)) {
    std::thread* slot;
    {
      MutexLock lock(threadsMu_);
      slot = &refresh_;
    }
    startThread(*slot, [this] {
      DriveDatabaseRefresh(*state_, common_.get()).updateLocalDBinBackground();
      refreshRunning_ = false;
    });
  }
  const std::string queue = state_->files().queueFile();
  std::error_code ec;
  // A busy worker ends the tick here, and the queue stays as it is until a later one.
  if (state_->isLDBOperationInProgress() || queue.empty() || !fs::exists(queue, ec)) return;
  const auto users = state_->queuedUsers();
  if (users.empty()) return;
  const std::string user = users.front();
  state_->setLdbUserName(user);
  auto password = state_->detailForUser(user, "Password");
  const std::string plain =
      password && password->isString() ? MervoExtension::decryptedString(password->string()) : std::string();
  // An account that cannot be served is dropped, or it would stay at the front and block those
  // behind it. The next account waits for the next tick, 30 s later.
  if (!LDBFiles::isName(user) || plain.empty()) {
    state_->removeUser(user);
    state_->setLdbUserName("");
    return;
  }
  // The flag is set here, before the worker runs, so the next tick cannot
  // start a second one.
  if (!state_->beginLDBOperation()) return;
  const bool dedup = services_->fileDatabases.dedupFor(user);
  std::thread* slot;
  {
    MutexLock lock(threadsMu_);
    slot = &worker_;
  }
  // The name and the choice of body are captured by value, since the thread outlives this call.
  startThread(*slot, [this, user, dedup] {
    if (dedup) performPostScheduleOperationForDedupUser(user);
    else updateDatabase(user);
  });
}

// Must run after the automatic sync decision in updateDatabase, which reads two of the entries
// cleared here.
void TarselLocalDatabaseService::resetScheduleBookkeeping(const std::string& user) {
  state_->setDetailForUser(user, Value(false), "IsScheduleBackupRun");
  state_->setDetailForUser(user, Value(false), "ISMultiplePCEnabled");
  state_->setDetailForUser(user, std::nullopt, "MultiplePCName");
  state_->setDetailForUser(user, std::nullopt, "ISAutosyncEnabled");
}

// Lowering the shared flag lets the next tick start another worker, so this comes after all
// database work and after the account has left the queue.
void TarselLocalDatabaseService::finishWorker(const std::string& user) {
  state_->setIsLDBOperationInProgress(false);
  state_->setDetailForUser(user, Value(false), "isLDBOperationInProgress");
  state_->setDetailForUser(user, std::nullopt, "BKPTimestamp");
}

// Runs the whole update of one account on the calling thread. Merge errors are traced and do not
// stop the later steps, so the account leaves the queue either way.
void TarselLocalDatabaseService::updateDatabase(const std::string& user) {
  const auto& s = *services_;
  const auto& files = state_->files();
  // The poll has already raised this flag; it is set again because this method is public and can
  // be called without the poll.
  state_->setIsLDBOperationInProgress(true);
  state_->setDetailForUser(user, Value(true), "isLDBOperationInProgress");
  state_->setLdbUserName(user);

  const std::string folder = files.ldbFolder(user);
  const std::string db = files.masterDatabase(user);
  std::error_code ec;
  // A copy of the database before the update (an existing copy stays).
  if (const std::string merge = files.mergeFolder(user); !merge.empty() && dbfiles::exists(db)) {
    fs::create_directories(merge, ec);
    fs::permissions(merge, fs::perms(0700), ec);
    fs::copy_file(db, merge + user + ".mv", fs::copy_options::skip_existing, ec);
  }
  // Does nothing without a master database. It runs twice: before the sync and the rebuild
  // decision, and again after them.
  auto mergePending = [&] {
    if (!dbfiles::exists(db)) return;
    TSDatabaseWrapper wrapper(s.clock());
    std::string error;
    (void)wrapper.cleanupDatabaseAtPath(folder, user, &error);
    if (!error.empty()) daemonTrace("updateDatabase: merge of " + user + ": " + error, false);
  };
  mergePending();

  // The automatic sync after a scheduled backup of an rsync-protocol account.
  auto details = state_->detailsOf(user);
  // Needs both flags, server type 3 (rsync protocol) and an existing database file.
  if (isYes(details, "ISAutosyncEnabled") && isYes(details, "IsScheduleBackupRun") &&
      s.typeOfUser(user, -1) == 3 && dbfiles::exists(db)) {
    const std::string guser = s.legacyUserName();
    // If the legacy user name is empty or names another account, the console user's last login
    // details are loaded before the sync starts; an unreadable file leaves the user object as it
    // was.
    if (guser.empty() || guser != user) {
      daemonTrace("setting gusername for periodic cleaup guser " + guser + " ldbuser " + user);
      if (s.user) {
        const std::string console = s.consoleUserName();
        if (auto login = UserFiles::readDictionary(files.lastLoginDetails(console))) s.user->loadLoginDetails(*login);
      }
    }
    if (s.cleanups) s.cleanups->performAutosync(user);
    else daemonTrace("automatic sync of " + user + ": not part of this daemon yet", false);
  }
  resetScheduleBookkeeping(user);

  // The rebuild decision.
  if (state_->hasDetailPlist(user)) {
    state_->setDetailForUser(user, Value(ldbdates::loginDate(s.clock())), "Login Date");
    // Read again, because the copy taken before the sync does not hold the login date just set.
    details = state_->detailsOf(user);
    // With the database file and "Login Date" present, a plist where none of the three flags is
    // yes asks for a rebuild, and a single yes among them prevents it. A missing database file
    // asks for it whatever the flags say.
    const bool rebuild = !dbfiles::exists(db) || !details || !details->contains("Login Date") ||
                         (!isYes(details, "Is listing done for recalculate") &&
                          !isYes(details, "Should perform listing for recalculate") && !isYes(details, "Account Type"));
    if (rebuild) {
      if (s.cleanups) s.cleanups->performListingUsingCGIScript(user);
      else daemonTrace("rebuild of " + user + "'s database from the server: not part of this daemon yet", false);
    }
  }
  // Picks up pending files that appeared since the first merge, so they need not wait for the
  // account's next turn in the queue.
  mergePending();

  if (!s.isLocalBackupRunning()) {
    if (s.machineDetails) s.machineDetails->systemInfoUpdate(user);
    else daemonTrace("machine-details report for " + user + ": not part of this daemon yet", false);
  }
  state_->removeUser(user);
  // The details are fetched afresh after the steps above; a yes under "Account Type" skips the
  // used-quota update.
  details = state_->detailsOf(user);
  if (!isYes(details, "Account Type")) quota_.updateLDBforSize(user);
  finishWorker(user);
}

// Follows the same frame as updateDatabase, from raising the flag to finishWorker, but without the
// merges, the sync, the rebuild and the quota.
void TarselLocalDatabaseService::performPostScheduleOperationForDedupUser(const std::string& user) {
  const auto& s = *services_;
  state_->setIsLDBOperationInProgress(true);
  state_->setDetailForUser(user, Value(true), "isLDBOperationInProgress");
  state_->setLdbUserName(user);
  resetScheduleBookkeeping(user);
  if (!s.isLocalBackupRunning()) {
    if (s.machineDetails) s.machineDetails->systemInfoUpdate(user);
    else daemonTrace("machine-details report for " + user + ": not part of this daemon yet", false);
  }
  state_->removeUser(user);
  finishWorker(user);
}

}  // namespace tarsel
