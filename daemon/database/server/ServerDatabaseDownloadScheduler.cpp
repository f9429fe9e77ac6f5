/*
 * Keeps two kinds of server database, account and repository, downloaded for the accounts that
 * de-duplicate, and removes them for the others. A start, a settings message or a retry ends in
 * startDownload, which registers one download per account and kind and then starts it on the work
 * queue; serverDatabaseDownloadDidEnd takes the entry out again and wakes whoever waits for it.
 * The maps, flags, retry sets and timer id are shared under mu_, while stopping a download and
 * arming a retry happen outside that lock. Database files are deleted after their downloads were
 * told to stop and waited for.
 */
#include "daemon/database/server/ServerDatabaseDownloadScheduler.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/database/server/TSRepoServerDownloader.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/database/server/TSServerDatabaseDownloader.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/values/ClampedInteger.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {
// How long a cancel waits for the stopped downloads to end.
constexpr std::chrono::seconds kStopWait{30};

// Whole seconds from a stored time to now. The time comes from a file, so it
// may be NaN or far outside any range: NaN counts as long ago (nothing is
// held back by a time that cannot be read), and a time ahead of now gives a
// negative count, as a recent one gives a small count.
std::int64_t wholeSecondsSince(const Clock& clock, double stored) {
  // Rounds down before converting: now 160.0 and stored 99.5 give 60.5, so 60; stored 170.0 gives
  // -10. The last argument is the result for NaN, large enough to pass both age checks that use
  // this count.
  return clampedInteger<std::int64_t>(std::floor(clock.secondsSince1970() - stored),
                                      std::numeric_limits<std::int64_t>::max());
}

// A stored time for a trace line.
std::string storedTimeText(double stored) { return std::to_string(clampedInteger<std::int64_t>(stored)); }
}  // namespace

// The initialisers depend on one another: clock_ is taken from services_ after the move, and work_
// gets the address of clock_. Reordering the members in the class would break this.
ServerDatabaseDownloadScheduler::ServerDatabaseDownloadScheduler(ServerDatabaseSchedulerServices services)
    : services_(std::move(services)),
      clock_(requireClock(services_.clock, "ServerDatabaseDownloadScheduler")),
      work_("serverDBScheduling", &clock_) {
  // Downloads without a clock of their own share the scheduler's, so hold times, waits and
  // downloads go by the same time.
  if (!services_.download.clock) services_.download.clock = &clock_;
  requireService(services_.download.spawner, "ServerDatabaseDownloadScheduler", "a spawner");
}

// Empties both maps under the lock but stops the downloads after releasing it, because an end call
// takes mu_ itself.
ServerDatabaseDownloadScheduler::~ServerDatabaseDownloadScheduler() {
  std::vector<std::shared_ptr<ServerDatabasePagedDownloader>> all;
  {
    MutexLock lock(mu_);
    for (auto& [user, d] : accountDownloads_) all.push_back(d);
    for (auto& [user, d] : repoDownloads_) all.push_back(d);
    accountDownloads_.clear();
    repoDownloads_.clear();
  }
  for (auto& d : all) {
    // The delegate goes first, so that stopping does not call back into a scheduler that is being
    // destroyed.
    d->setDelegate(nullptr);
    d->stop();
  }
  // The runners of `all` go with it: each kills its engine and lets go.
}

void ServerDatabaseDownloadScheduler::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
}

// Runs an empty block synchronously, so the caller returns once the queue has got that far. A
// retry still waiting for its delay is not covered.
void ServerDatabaseDownloadScheduler::drainQueue() { work_.sync([] {}); }

// An entry exists from registration to the end call, so this is already true while the download is
// queued and has not started.
bool ServerDatabaseDownloadScheduler::isDownloading(const std::string& user, ServerDatabaseType type) const {
  MutexLock lock(mu_);
  const Downloads& d = type == ServerDatabaseType::Account ? accountDownloads_ : repoDownloads_;
  return d.count(user) != 0;
}

// Tells of an armed retry. A failure reported while the download still runs sits in
// failedDownloads_ and counts here once that download has ended.
bool ServerDatabaseDownloadScheduler::isRetryPending(const std::string& user) const {
  MutexLock lock(mu_);
  return pendingRetries_.count(user) != 0;
}

// Zero stands for no timer. The id is set by a block on the queue, so this can still be false just
// after startAccountDBDownloadTimer returns.
bool ServerDatabaseDownloadScheduler::isRestartTimerRunning() const {
  MutexLock lock(mu_);
  return accountDBDownloadTimer_ != 0;
}

// Set by every settings message, even one whose account name is then refused.
bool ServerDatabaseDownloadScheduler::isDedupStateChanged() const {
  MutexLock lock(mu_);
  return isDedupStateChanged_;
}

// Set when a settings message turns de-duplication off; a message without that key leaves it
// alone.
bool ServerDatabaseDownloadScheduler::shouldUpdateUserType() const {
  MutexLock lock(mu_);
  return shouldUpdateUserType_;
}

// Goes from the profile to its home folder, from there to the login record, and takes the user
// name in it. Both names must be single path components because file paths are built from them; a
// missing access service, home or record gives no user.
std::optional<std::string> ServerDatabaseDownloadScheduler::loginUserOfProfile(const std::string& profile) const {
  if (!isSinglePathComponent(profile)) return std::nullopt;
  const auto home = services_.download.access ? services_.download.access->homeOf(profile) : std::nullopt;
  const auto login = home ? ServerDatabaseFiles::loginRecord(*home) : std::nullopt;
  if (!login) return std::nullopt;
  const std::string user = login->stringFor("Username");
  if (!isSinglePathComponent(user)) return std::nullopt;
  return user;
}

// --- start-up ---------------------------------------------------------------------------------

void ServerDatabaseDownloadScheduler::startAsyncServerDBDownload() {
  // Three gates come before any download: device information must exist, the last download must be
  // old enough, and the profile's login record must match the registry.
  const auto profiles = services_.host ? services_.host->profiles() : std::vector<std::string>{};
  bool deviceInformation = ServerDatabaseFiles::deviceInformationExists("");
  for (const auto& profile : profiles) {
    // One hit is enough for the whole run, so the remaining profiles are not asked.
    if (deviceInformation) break;
    if (auto user = services_.registry ? services_.registry->userLoggedInProfile(profile) : std::nullopt)
      deviceInformation = ServerDatabaseFiles::deviceInformationExists(*user);
  }
  if (!deviceInformation) {
    trace("TarselDaemonController :  startAsyncServerDBDownload device-id is not available  ");
    return;
  }
  if (auto last = ServerDatabaseFiles::readDownloadTime(ServerDatabaseFiles::lastDownloadDetailsPath())) {
    // The hold covers all profiles at once. The limit itself still counts as held, and so does a
    // stored time ahead of now, since its count is negative; without a readable record there is no
    // hold.
    if (wholeSecondsSince(clock_, *last) <= kConnectionLimitHoldSeconds) {
      trace(" TarselDaemonController : startAsyncServerDBDownload : server download can be done post 60 mins , "
            "last download time : " + storedTimeText(*last) + " ");
      return;
    }
  }
  for (const auto& profile : profiles) {
    const auto user = loginUserOfProfile(profile);
    const auto signedIn = services_.registry ? services_.registry->userLoggedInProfile(profile) : std::nullopt;
    // The record on disk and the registry must name the same account; a profile where they differ,
    // or where either has none, is passed over.
    if (user && signedIn && *user == *signedIn) startServerDBAsyncOperationWithProfilename(profile);
  }
}

// Brings one profile's databases in line with its account type: type 1 gets whichever database is
// missing, any other type loses both. When both files exist nothing is downloaded.
void ServerDatabaseDownloadScheduler::startServerDBAsyncOperationWithProfilename(const std::string& profile) {
  trace("TarselDaemonController : Start of startServerDBAsyncOperation ");
  const auto user = loginUserOfProfile(profile);
  if (!user) {
    trace("TarselDaemonController : StartServerDBAsyncOperation : no account signed in at profile " + profile);
    return;
  }
  checkandRemoveAllTempFilesIfPresent(*user);
  // Must come before the type is read below, since it can raise the account to type 1. In the
  // other order an account just switched on would have its databases deleted.
  checkAndSetUserTypeForDedupWithUsername(*user, profile);
  // Without a registry the type is 0, which takes the branch that removes the databases.
  const int type = services_.registry ? services_.registry->typeOfUser(*user) : 0;
  trace("TarselDaemonController : StartServerDBAsyncOperation method , Usertype : " + std::to_string(type) + "  ");
  const std::string account = ServerDatabaseFiles::accountDatabasePath(*user);
  const std::string repo = ServerDatabaseFiles::repoDatabasePath(*user);
  std::error_code ec;
  const bool hasAccount = fs::exists(account, ec);
  const bool hasRepo = fs::exists(repo, ec);
  if (type != 1) {
    trace("TarselDaemonController : StartServerDBAsyncOperation : NONDEDUP Usertype ");
    if (hasAccount || hasRepo) {
      // Stops and waits before the files go, so that a running download does not go on writing to
      // a database being removed. This can block for up to kStopWait.
      stopDownloadsOf(*user);
      fs::remove(account, ec);
      fs::remove(repo, ec);
    }
    // Done even when neither database was there, so that row ids and an error time left from an
    // earlier one do not outlive it.
    removeDBRelatedFilesWhenServerDBDeletedForUser(*user);
    return;
  }
  if (!hasAccount && !hasRepo) {
    // Both kinds can be queued together because they are registered in separate maps.
    startDownload(ServerDatabaseType::Account, *user, profile);
    startDownload(ServerDatabaseType::Repository, *user, profile);
  } else if (hasAccount && !hasRepo) {
    initiateRepoServerOperationWithUsername(*user, profile);
  } else if (!hasAccount && hasRepo) {
    initiateAccountServerOperationWithUsername(*user, profile);
  }
  // One pair is remembered, for the restart timer. A later start for another account replaces it,
  // and an account that is not type 1 returns before reaching this.
  MutexLock lock(mu_);
  usernameForAccountDB_ = *user;
  profileNameForAccountDB_ = profile;
}

// --- queueing ---------------------------------------------------------------------------------

void ServerDatabaseDownloadScheduler::startDownload(ServerDatabaseType type, const std::string& user,
                                                    const std::string& profile) {
  // Last check before the names are used for a download, whichever road led here.
  if (!isSinglePathComponent(user) || !isSinglePathComponent(profile)) {
    trace("TarselDaemonController : server database download refused: not a single path component: " + user);
    return;
  }
  ServerDatabaseDownloadServices s = services_.download;
  // The database is looked up when the download asks for it, not now, so a handle closed or marked
  // for reopening in between is not kept. The lambda holds copies rather than the scheduler.
  s.database = [registry = services_.registry, user, profile, type]() -> std::shared_ptr<TSServerDatabaseController> {
    return registry ? registry->database(user, profile, type) : nullptr;
  };
  std::shared_ptr<ServerDatabasePagedDownloader> download;
  if (type == ServerDatabaseType::Account)
    download = std::make_shared<TSServerDatabaseDownloader>(user, profile, std::move(s));
  else
    download = std::make_shared<TSRepoServerDownloader>(user, profile, std::move(s));
  {
    MutexLock lock(mu_);
    Downloads& d = type == ServerDatabaseType::Account ? accountDownloads_ : repoDownloads_;
    // Check and insert happen under one lock, so two simultaneous requests cannot both register.
    // The loser's download object is dropped without having been started.
    if (d.count(user)) {
      trace(type == ServerDatabaseType::Account
                ? "TarselDaemonController : initiateAccountServerOperation -  TSServerDatabaseDownloader  is executing  "
                : "TarselDaemonController : initiateRepoServerOperation -  TSRepoServerDownloader  is executing  ");
      return;
    }
    d[user] = download;
  }
  download->setDelegate(this);
  // Registered before it starts, so its end always finds its entry.
  work_.async([download] { download->start(); });
}

void ServerDatabaseDownloadScheduler::initiateRepoServerOperationWithUsername(const std::string& user,
                                                                             const std::string& profile) {
  trace("------ initiateRepoServerOperation method called -------");
  // Clears leftovers of an earlier attempt first; finished databases, their markers and journals
  // stay.
  checkandRemoveAllTempFilesIfPresent(user);
  startDownload(ServerDatabaseType::Repository, user, profile);
}

void ServerDatabaseDownloadScheduler::initiateAccountServerOperationWithUsername(const std::string& user,
                                                                                const std::string& profile) {
  trace("TarselDaemonController : initiateAccountServerOperation method called ");
  checkandRemoveAllTempFilesIfPresent(user);
  startDownload(ServerDatabaseType::Account, user, profile);
}

// Called by a download when it ends. It removes the entry, wakes the waits in stopDownloadsOf and
// the account reset, and turns a failure noted during the run into a retry.
void ServerDatabaseDownloadScheduler::serverDatabaseDownloadDidEnd(ServerDatabasePagedDownloader& download) {
  std::shared_ptr<ServerDatabasePagedDownloader> keep;
  std::optional<std::string> retryProfile;
  {
    MutexLock lock(mu_);
    Downloads& d = download.type() == ServerDatabaseType::Account ? accountDownloads_ : repoDownloads_;
    auto it = d.find(download.userName());
    // Compares the object, not just the name: a download dropped after the stop wait may end late,
    // when a newer one already holds the entry for that user.
    if (it != d.end() && it->second.get() == &download) {
      // Takes over the map's reference, so that erasing the entry does not destroy the download in
      // the middle of its own call.
      keep = std::move(it->second);
      d.erase(it);
    }
    if (download.type() == ServerDatabaseType::Account) {
      auto failed = failedDownloads_.find(download.userName());
      if (failed != failedDownloads_.end()) {
        // A stopped download gets no retry, though its note is erased all the same. The insert
        // doubles as the test for a retry already waiting, so a second one is not armed.
        if (!download.isStopped() && pendingRetries_.insert(failed->first).second) retryProfile = failed->second;
        failedDownloads_.erase(failed);
      }
    }
  }
  // Both this and armRetry come after the lock is released; the woken thread needs mu_ to check
  // its condition.
  ended_.notify_all();
  if (retryProfile) armRetry(download.userName(), *retryProfile);
  // The download is inside its own call: it is let go on the scheduler's queue.
  if (keep) work_.async([keep = std::move(keep)]() mutable { keep.reset(); });
}

// --- files ------------------------------------------------------------------------------------

void ServerDatabaseDownloadScheduler::checkandRemoveAllTempFilesIfPresent(const std::string& user) {
  trace(" TarselDaemonController : checkandRemoveAllTempFilesIfPresent method start ");
  const std::string folder = ServerDatabaseFiles::folder(user);
  if (folder.empty()) return;
  std::error_code ec;
  // Looks at the folder itself without following a link, so a link in its place is not listed and
  // nothing behind it is deleted.
  if (fs::is_directory(fs::symlink_status(folder, ec))) {
    // For a user "anna", anna_account.mv, anna_repo.mv and the two marker files are kept.
    const std::set<std::string> keep{
        user + "_account.mv", user + "_repo.mv",
        fs::path(ServerDatabaseFiles::accountMarkerPath(user)).filename().string(),
        fs::path(ServerDatabaseFiles::repoMarkerPath(user)).filename().string()};
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      std::string lowered = name;
      for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Kept names must match exactly, while "journal" may stand anywhere and in any case:
      // anna_account.mv-journal and X.JOURNAL stay, anna_part.mv goes.
      if (keep.count(name) || lowered.find("journal") != std::string::npos) continue;
      std::error_code rc;
      fs::remove_all(entry.path(), rc);  // a link is removed, never followed
      if (rc)
        trace("TarselDaemonController : checkandRemoveAllTempFilesIfPresent File Delete : Error : " + rc.message() + " ");
      else
        trace("TarselDaemonController :  checkandRemoveAllTempFilesIfPresent  Files delete success ");
    }
  }
  // Runs even when the folder does not exist, as it is outside the directory check.
  ServerDatabaseFiles::removeFile(ServerDatabaseFiles::softLinkRecordPath(user));
}

// A file that cannot be removed is traced and the loop goes on to the next.
void ServerDatabaseDownloadScheduler::removeDBRelatedFilesWhenServerDBDeletedForUser(const std::string& user) {
  for (const std::string& path : {ServerDatabaseFiles::repoRowIdPath(user), ServerDatabaseFiles::accountRowIdPath(user),
                                  ServerDatabaseFiles::accountErrorTimePath(user)})
    if (!ServerDatabaseFiles::removeFile(path)) trace("TarselDaemonController : cannot remove " + path);
}

// Can only raise an account to type 1. Missing settings or a disabled flag leave the registry's
// type as it was.
void ServerDatabaseDownloadScheduler::checkAndSetUserTypeForDedupWithUsername(const std::string& user,
                                                                              const std::string&) {
  trace("TarselDaemonController : Start of checkAndSetUserTypeForDedupWithUsername ");
  const auto settings = AccountFiles::readDictionary(AccountFiles::deduplicationSettingPath(user));
  if (!settings || !settings->boolFor("deduplicationEnabled")) return;
  trace("TarselDaemonController : INSIDE IF checkAndSetUserTypeForDedupWithUsername ");
  if (services_.registry) services_.registry->setUserType(1, user);
}

// --- cancelling -------------------------------------------------------------------------------

void ServerDatabaseDownloadScheduler::stopDownloadsOf(const std::string& user) {
  // Works on copies of the pointers, so that stop runs without mu_, which the end call needs to
  // remove the entry.
  std::vector<std::shared_ptr<ServerDatabasePagedDownloader>> running;
  {
    MutexLock lock(mu_);
    for (Downloads* d : {&accountDownloads_, &repoDownloads_})
      if (auto it = d->find(user); it != d->end()) running.push_back(it->second);
  }
  for (auto& d : running) d->stop();
  MutexLock lock(mu_);
  // The lock is given up while waiting and held again whenever the condition is checked. The end
  // of another account's download also wakes this, and the check then simply sends it back to
  // waiting.
  clock_.waitFor(lock.native(), ended_, kStopWait, [&] {
    mu_.assertHeld();
    return !accountDownloads_.count(user) && !repoDownloads_.count(user);
  });
  // Past the wait a download that did not end is dropped: its runner kills its engine.
  for (Downloads* d : {&accountDownloads_, &repoDownloads_})
    if (auto it = d->find(user); it != d->end()) {
      // Cut off from the scheduler before it is erased, so a late end is not reported for an entry
      // that is gone.
      it->second->setDelegate(nullptr);
      d->erase(it);
    }
}

// Order matters: downloads end, handles close, both kinds are marked for reopening, and then the
// files go. Unlike the temporary-file cleanup this keeps nothing in the folder, neither databases
// nor markers nor journals.
void ServerDatabaseDownloadScheduler::cancelAllServerDBDownloadOperationForUserName(const std::string& user) {
  trace("TarselDaemonController :  CancelAllServerDBDownloadOperation method start");
  const std::string folder = ServerDatabaseFiles::folder(user);
  if (folder.empty()) {
    trace("TarselDaemonController : CancelAllServerDBDownloadOperation refused: not a single path component: " + user);
    return;
  }
  stopDownloadsOf(user);
  // The open handles go before their files: the next request opens afresh.
  if (services_.registry) {
    for (auto type : {ServerDatabaseType::Account, ServerDatabaseType::Repository})
      if (auto db = services_.registry->database(user, "", type)) db->close();
  }
  if (services_.registry) {
    services_.registry->markForReopening(ServerDatabaseType::Account);
    services_.registry->markForReopening(ServerDatabaseType::Repository);
  }
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder, ec))) {
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::error_code rc;
      fs::remove_all(entry.path(), rc);
      if (rc)
        trace(" TarselDaemonController : cancelAllServerDBDownloadOperation File Delete : Error : " + rc.message());
      else
        trace(" TarselDaemonController : cancelAllServerDBDownloadOperation  Files delete success ");
    }
  }
  removeDBRelatedFilesWhenServerDBDeletedForUser(user);
}

// --- settings ---------------------------------------------------------------------------------

void ServerDatabaseDownloadScheduler::deduplicationCheckMethodWithDetails(const Value& details) {
  trace("TarselDaemonController : Settings TCP message recieved ");
  {
    MutexLock lock(mu_);
    isDedupStateChanged_ = true;
  }
  if (services_.host) services_.host->dedupStateChanged(false);
  const std::string user = details.stringFor("UserName");
  const std::string profile = details.stringFor("Profile");
  if (!isSinglePathComponent(user)) {
    trace("TarselDaemonController : DeduplicationState refused: the account is not a single path component");
    return;
  }
  // Runs before the key is looked at, so that a new bucket with de-duplication on begins with an
  // empty folder and downloads both databases afresh.
  if (details.boolFor("isNewlyBucketCreated")) cancelAllServerDBDownloadOperationForUserName(user);
  const Value* dedup = details.get("Deduplication");
  if (dedup && dedup->asBool()) {
    trace("TarselDaemonController : DEDUPLICATION message from Tarsel recieved ");
    checkForDeduplicationWithUser(user, profile, details.stringFor("DeviceId"));
    return;
  }
  if (dedup) {
    {
      MutexLock lock(mu_);
      shouldUpdateUserType_ = true;
    }
    // Second call for this message: the host was told false above and hears true only when
    // de-duplication is turned off.
    if (services_.host) services_.host->dedupStateChanged(true);
    trace("TarselDaemonController : Calling cancelAllServerDBDownloadOperation method ");
    // Asked for before the cancel, which can block while downloads stop.
    if (services_.host) services_.host->enumerationNow(user, profile);
    cancelAllServerDBDownloadOperationForUserName(user);
  }
}

void ServerDatabaseDownloadScheduler::checkForDeduplicationWithUser(const std::string& user,
                                                                    const std::string& profile,
                                                                    const std::string& deviceId) {
  trace("TarselDaemonController : checkForDeduplicationWithUser start ");
  if (deviceId.empty()) return;
  const auto settings = AccountFiles::readDictionary(AccountFiles::deduplicationSettingPath(user));
  // The message alone is not enough; the settings file of the account must also say enabled.
  if (!settings || !settings->boolFor("deduplicationEnabled")) return;
  trace("TarselDaemonController : checkForDeduplicationWithUser server download and enumeration start on "
        "DEDUPLICATION enable ");
  if (services_.registry) {
    services_.registry->markForReopening(ServerDatabaseType::Repository);
    services_.registry->markForReopening(ServerDatabaseType::Account);
  }
  // Passes the profile, not the user: the start reads the account again from the profile's login
  // record.
  startServerDBAsyncOperationWithProfilename(profile);
  if (services_.host) services_.host->enumerationNow(user, profile);
}

void ServerDatabaseDownloadScheduler::recreateRepoDBPostBackupCompletionWithProfile(const std::string& profile) {
  trace("TarselDaemonController : Start of recreateRepoDBPostBackupCompletion ");
  const auto user = loginUserOfProfile(profile);
  if (!user) return;
  std::error_code ec;
  // Refreshes an existing repository database. Where there is none, nothing is fetched; a first
  // download comes from startServerDBAsyncOperationWithProfilename.
  if (!fs::exists(ServerDatabaseFiles::repoDatabasePath(*user), ec)) return;
  initiateRepoServerOperationWithUsername(*user, profile);
  if (services_.registry) services_.registry->markForReopening(ServerDatabaseType::Repository);
}

// --- retries ----------------------------------------------------------------------------------

void ServerDatabaseDownloadScheduler::startAccountDBDownlaodInFailureForUser(const std::string& user,
                                                                             const std::string& profile) {
  trace("TarselDaemonController : startAccountDBDownlaodInFailureForUser delegate callback");
  {
    MutexLock lock(mu_);
    if (pendingRetries_.count(user)) return;  // one retry waits per account
    // A download still running is asked again once it has ended: the retry
    // must not find it running and be lost.
    if (accountDownloads_.count(user)) {
      failedDownloads_[user] = profile;
      return;
    }
    // Entered under the same lock as the checks, so two failures reported together arm one retry.
    pendingRetries_.insert(user);
  }
  armRetry(user, profile);
}

// The caller must already have put the user in pendingRetries_; the delayed block takes it out.
void ServerDatabaseDownloadScheduler::armRetry(const std::string& user, const std::string& profile) {
  work_.asyncAfter(kRetryDelay, [this, user, profile] {
    {
      MutexLock lock(mu_);
      // Erased before the new download starts, so that a failure of that one can arm the next
      // retry.
      pendingRetries_.erase(user);
    }
    startScheduledAccountDBDownload(user, profile);
  });
}

void ServerDatabaseDownloadScheduler::startScheduledAccountDBDownload(const std::string& user,
                                                                      const std::string& profile) {
  trace("TarselDaemonController : startAccountDBDownload begin after 30 mins since download failed.");
  const std::string errorFile = ServerDatabaseFiles::accountErrorTimePath(user);
  std::error_code ec;
  // Both conditions are needed to skip: with a backup running but no error file, the download goes
  // ahead.
  if (services_.host && services_.host->isAnyBackupRunning(user, profile) && fs::exists(errorFile, ec)) {
    // Renews the failure time, which also makes the restart timer count its interval from now.
    if (Status s = ServerDatabaseFiles::writeDownloadTime(errorFile, clock_); !s) trace(s.message());
    trace("startScheduledAccountDBDownload : Skipped Account DB download as backup is running");
    return;
  }
  initiateAccountServerOperationWithUsername(user, profile);
}

void ServerDatabaseDownloadScheduler::startAccountDBDownloadTimer() {
  work_.async([this] {
    // Must run on the queue, because the current run loop belongs to the calling thread and the
    // timer is to fire on the queue's.
    RunLoop& loop = RunLoop::current();
    const RunLoop::TimerId id =
        loop.scheduleTimer(kRestartTimerInterval, true, [this] { startAccountDBDownloadForDaemonRestart(); }, this);
    RunLoop::TimerId old = 0;
    {
      MutexLock lock(mu_);
      // Puts in the new id and takes out the old in one step, so calling this twice leaves one
      // repeating timer.
      old = std::exchange(accountDBDownloadTimer_, id);
    }
    if (old) loop.invalidateTimer(old);
    trace(" TarselDaemonController : startAccountDBDownloadTimer : Timer started ");
  });
}

// Timer tick: downloads the remembered account's database again once its last failure is at least
// one interval old, and then ends the timer. A tick that returns early leaves the timer running.
void ServerDatabaseDownloadScheduler::startAccountDBDownloadForDaemonRestart() {
  std::string user;
  std::string profile;
  {
    MutexLock lock(mu_);
    user = usernameForAccountDB_;
    profile = profileNameForAccountDB_;
  }
  // Empty until a type 1 account has gone through its start.
  if (user.empty()) return;
  const std::string errorFile = ServerDatabaseFiles::accountErrorTimePath(user);
  std::error_code ec;
  if (services_.host && services_.host->isAnyBackupRunning(user, profile) && fs::exists(errorFile, ec)) {
    if (Status s = ServerDatabaseFiles::writeDownloadTime(errorFile, clock_); !s) trace(s.message());
    trace("startAccountDBDownloadForDaemonRestart : Skipped Account DB download as backup is running");
    return;
  }
  const auto failedAt = ServerDatabaseFiles::readDownloadTime(errorFile);
  // Needs a recorded failure and an existing database; a missing database is not this timer's
  // concern.
  if (!failedAt || !fs::exists(ServerDatabaseFiles::accountDatabasePath(user), ec)) return;
  // A failure at 1000.0 seen at 1060.9 counts as 60 seconds. A time ahead of now is negative and
  // waits, while an unreadable NaN counts as long ago and passes.
  if (wholeSecondsSince(clock_, *failedAt) < kRestartTimerInterval.count())
    return;
  trace(" TarselDaemonController : startAccountDBDownloadForDaemonRestart : account DB download started , last "
        "download error time : " + storedTimeText(*failedAt) + " ");
  initiateAccountServerOperationWithUsername(user, profile);
  RunLoop::TimerId id = 0;
  {
    MutexLock lock(mu_);
    // Taking the id out under the lock means it is invalidated once, even if another call is
    // replacing the timer.
    id = std::exchange(accountDBDownloadTimer_, 0);
  }
  if (id) work_.runLoop().invalidateTimer(id);
}

// Rebuilds the account database from nothing: ends its download, closes the handle, deletes the
// files and queues a new download. The repository database and its download are left alone.
void ServerDatabaseDownloadScheduler::accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(
    const std::string& user, const std::string& profile) {
  trace(" accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser method callled");
  if (!isSinglePathComponent(user)) return;
  {
    // A download of the old index must not write into the new database.
    std::shared_ptr<ServerDatabasePagedDownloader> running;
    {
      MutexLock lock(mu_);
      if (auto it = accountDownloads_.find(user); it != accountDownloads_.end()) running = it->second;
    }
    if (running) {
      // Called without mu_, as the end call needs it; the lock is taken afterwards for the wait.
      running->stop();
      MutexLock lock(mu_);
      clock_.waitFor(lock.native(), ended_, kStopWait, [&] {
        mu_.assertHeld();
        return !accountDownloads_.count(user);
      });
    }
  }
  // The handle is closed before its file is deleted, so it does not stay open on the removed
  // database.
  if (services_.registry)
    if (auto db = services_.registry->database(user, profile, ServerDatabaseType::Account)) db->close();
  for (const std::string& path : {ServerDatabaseFiles::accountDatabasePath(user), ServerDatabaseFiles::accountMarkerPath(user),
                                  ServerDatabaseFiles::accountErrorTimePath(user), ServerDatabaseFiles::accountRowIdPath(user)})
    ServerDatabaseFiles::removeFile(path);
  // A journal left from the old database must not be paired with the new file of the same name.
  ServerDatabaseFiles::removeFile(ServerDatabaseFiles::accountDatabasePath(user) + "-journal");
  // Marked before the download is queued, so that the next use opens the new file.
  if (services_.registry) services_.registry->markForReopening(ServerDatabaseType::Account);
  initiateAccountServerOperationWithUsername(user, profile);
}

}  // namespace tarsel
