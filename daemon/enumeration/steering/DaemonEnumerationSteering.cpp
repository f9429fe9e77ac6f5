// The enumeration steering of DaemonEnumerationService: when full
// enumerations run, added and deleted backup-set items, exclusion changes,
// the file-count message, local-to-online backup, and the start decision of a
// continuous backup.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "daemon/core/accounts/AccountSettingsFiles.h"
#include "daemon/core/accounts/CurrentJobsFile.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/backup/ChangeJournalAccess.h"
#include "daemon/database/dedup/FileTableAccess.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/enumeration/steering/DaemonEnumerationService.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// Spent on the steering queue when a registered enumeration is replaced, between emptying the main
// table and starting the new walk. A first start does not wait.
constexpr auto kWaitAfterEmptying = std::chrono::seconds(3);
// Lies between deleting the records of removed items and sending the count message that reports
// the deletion.
constexpr auto kWaitBeforeCount = std::chrono::seconds(1);
// Spent before the online backup is asked to start, whether or not a local backup had to be
// stopped first.
constexpr auto kWaitBeforeOnlineRestart = std::chrono::seconds(20);


// The request's profile, account and backup-set type.
struct Request {
  std::string profile, user, type;
};

// Accepts several spellings of the keys. An account key that is present but empty counts as
// missing, so {"Username": "", "UserName": "u1"} gives "u1". When none of the three holds a name
// the account stays empty, and the caller has to check for that. A request without a type is taken
// as "Online".
Request requestOf(const Value& r) {
  Request out;
  out.profile = r.stringFor("Profile", r.stringFor("profileName"));
  out.user = r.stringFor("Username");
  if (out.user.empty()) out.user = r.stringFor("UserName");
  if (out.user.empty()) out.user = r.stringFor("tarselUserName");
  out.type = r.stringFor("BackupsetType", "Online");
  return out;
}

// A null pointer or a value that is not an array gives an empty list. Entries that are not
// strings, or are empty, are dropped, so callers can use each result as a path without checking it
// again.
std::vector<std::string> stringsOf(const Value* array) {
  std::vector<std::string> out;
  if (!array || !array->isArray()) return out;
  for (const auto& v : array->array())
    if (v.isString() && !v.string().empty()) out.push_back(v.string());
  return out;
}

// Dates are held as seconds in a double; the cast cuts the fraction down to the clock's own tick.
// A missing value or one of another kind gives none, which callers must tell apart from an early
// date.
std::optional<Clock::WallTime> dateOf(const Value* v) {
  if (!v || !v->isDate()) return std::nullopt;
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::duration<double>(v->date().secondsSince1970)));
}

// The reverse of dateOf: keeps the fraction of a second, so a written time reads back to within
// the precision of a double.
Value dateValue(Clock::WallTime t) {
  return Value::dateFromSeconds1970(std::chrono::duration<double>(t.time_since_epoch()).count());
}

}  // namespace

// Dereferences without a check because the constructor already passed this clock through
// requireClock.
Clock& DaemonEnumerationService::clock() const { return *services_.sync.clock; }

// Drains the queue first, since queued work may start walks, then joins what it finds. It goes
// round again until a pass finds no walk, because work queued during the joins may have started
// more. The threads are swapped out and joined without the lock, so runWalk can still add one
// meanwhile.
void DaemonEnumerationService::waitForSteeringWork() {
  for (;;) {
    steeringQueue_.sync([] {});
    std::vector<std::thread> walks;
    {
      MutexLock lock(walksMu_);
      walks.swap(walks_);
    }
    if (walks.empty()) return;
    for (auto& t : walks) t.join();
  }
}

// Gives nullptr both when nothing is registered and when the registered object is not a
// DedupFileEnumeration, so callers treat the two cases alike.
std::shared_ptr<DedupFileEnumeration> DaemonEnumerationService::enumerationFor(const std::string& profile,
                                                                               const std::string& user,
                                                                               const std::string& type) const {
  UserDS& registry = *services_.sync.registry;  // required: checked by sync_
  return std::dynamic_pointer_cast<DedupFileEnumeration>(registry.getEnumerationControllerForProfile(profile, user, type));
}

// Only makes the enumeration; the walk begins when the caller hands the result to runWalk. The
// result may be nullptr even when the service is present.
std::shared_ptr<DedupFileEnumeration> DaemonEnumerationService::createFileEnumerationObject(const std::string& user,
                                                                                            const std::string& profile,
                                                                                            const std::string& type) {
  if (!services_.enumerations) {
    dedupTrace("No enumeration can be made for " + user + " in profile " + profile);
    return nullptr;
  }
  return services_.enumerations->makeEnumeration(user, profile, type);
}

// The thread holds its own reference, so a walk stays valid after its enumeration is taken out of
// the registry by a later start. The lock covers creating the thread too, so waitForSteeringWork
// cannot miss one that is already running but not yet stored.
void DaemonEnumerationService::runWalk(std::shared_ptr<DedupFileEnumeration> enumeration) {
  MutexLock lock(walksMu_);
  walks_.emplace_back([enumeration] { enumeration->startEnumeration(); });
}

// None when the profile has no home or its sign-in record cannot be read; callers then leave the
// profile out.
std::optional<Value> DaemonEnumerationService::profileLoginDetails(const std::string& profile) const {
  const auto home = sync_.homeOf(profile);
  if (!home) return std::nullopt;
  return AccountFiles::readDictionary(AccountFiles::lastLoginDetailsPath(*home));
}

// One settings file per home, with an entry for each account, which is why writers must keep the
// other accounts' entries.
std::string DaemonEnumerationService::verifySelectionPath(const std::string& home) const {
  return fillPlaceholders(MVLocalizedString("EnumerationVerifySelectionSettings"), {home});
}

// ---------------------------------------------------------------------------
// Full enumeration

void DaemonEnumerationService::startEnumeration(const Value& details) {
  steeringQueue_.async([this, details] { startEnumerationNow(details); });
}

// Runs on the steering queue, so two starts cannot overlap. The order is fixed: stop and
// unregister the old enumeration, empty the main table, then make and walk the new one. A walk
// begun before the emptying would lose the records it had just written. Each early return leaves
// the profile without a new walk.
void DaemonEnumerationService::startEnumerationNow(const Value& details) {
  if (!sync_.checkDedupStatusFromPlist()) {
    dedupTrace("Enumeration left out: de-duplication work is off");
    return;
  }
  if (services_.mounts) MVUtility::writeAppleFileSystemPartionDetails(*services_.mounts);
  const Request r = requestOf(details);
  // The names go on to the registry and the database lookup, so only plain components pass. An
  // empty account gets through here, and is turned away further down when no enumeration is
  // registered.
  if (!UserFiles::isNameComponent(r.profile) || (!r.user.empty() && !UserFiles::isNameComponent(r.user)) ||
      (r.type != "Online" && r.type != "Local")) {
    dedupTrace("Enumeration request refused: profile, account or backup-set type is not a plain name");
    return;
  }
  auto existing = enumerationFor(r.profile, r.user, r.type);
  std::shared_ptr<FileTableAccess> db;
  bool emptied = false;
  // The presence of the key decides, not its value; the same holds for "FirstTimeLogin" and
  // "IsCallFromTimer" below.
  const bool newBucket = details.contains("NewBucketOrAdoption");
  UserDS& registry = *services_.sync.registry;  // required: checked by sync_
  if (existing) {
    // A first sign-in must not throw away an enumeration that already has a valid backup set.
    // Without one, the request goes on and replaces it.
    if (details.contains("FirstTimeLogin") && existing->isValidBackupSet()) return;
    // Has to come before the stop, while the old enumeration is still registered and intact. Of
    // the requests built here, only the schedule's "Days" unit sets this key.
    if (details.contains("IsCallFromTimer")) existing->performCDPOperationOnBackupOrEnumerationCompletion();
    // Stopped before it is unregistered, because afterwards enumerationFor no longer finds it and
    // nothing here could reach it to stop it.
    existing->stopEnumeration();
    if (services_.sync.client) services_.sync.client->sendScanningStatus(r.profile, r.user, false, true);
    registry.removeEnumerationControllerForProfile(r.profile, r.type);
    db = services_.sync.objects ? services_.sync.objects->backupDatabase(r.user, r.profile).files : nullptr;
    if (!db) return;
    if (services_.sync.client) services_.sync.client->sendScanningStatus(r.profile, r.user, false, true);
    // Only a new bucket or an adoption drops the cache database; an ordinary restart keeps it.
    if (newBucket) db->removeCacheDB();
    emptied = db->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(newBucket, false);
    clock().sleepFor(kWaitAfterEmptying);
  } else {
    // With nothing registered, the account is needed to find the database and make the
    // enumeration, so a request without one ends here.
    if (r.user.empty()) return;
    db = services_.sync.objects ? services_.sync.objects->backupDatabase(r.user, r.profile).files : nullptr;
    if (!db) return;
    if (services_.sync.client) services_.sync.client->sendScanningStatus(r.profile, r.user, false, true);
    emptied = db->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(newBucket, false);
  }
  // No walk is started over a main table that still holds earlier records.
  if (!emptied) {
    dedupTrace(r.type + "Backup Failed DB cleanup for proile name loggineduser: " + r.user + " in profile:  " +
               r.profile);
    return;
  }
  // The walk runs on its own thread, so this call returns at once and the steering queue is free
  // for the next request.
  if (auto enumeration = createFileEnumerationObject(r.user, r.profile, r.type)) runWalk(enumeration);
  // Reached even when no enumeration could be made, and does not wait for the walk that was just
  // started.
  db->deleteOldTables();
}

// After a backup was stopped because the account's de-duplication setting
// changed: every profile signed in with the account enumerates again, and
// continuous protection re-reads its settings for it.
void DaemonEnumerationService::reStartEnumerationForUser(const std::string& user) {
  if (!UserFiles::isNameComponent(user)) {
    dedupTrace("Enumeration restart refused: the account is not a plain name");
    return;
  }
  const auto profiles = services_.enumerations ? services_.enumerations->profiles() : std::vector<std::string>{};
  for (const std::string& profile : profiles) {
    auto login = profileLoginDetails(profile);
    // An account may be signed in at several profiles, so the loop goes on after a match. Profiles
    // without a sign-in record are passed over.
    if (!login || login->stringFor("Username") != user) continue;
    dedupTrace("Restarting the enumeration of " + user + " in profile " + profile);
    startEnumeration(
        Value::makeDictionary({{"Username", Value(user)}, {"Profile", Value(profile)}, {"BackupsetType", Value("Online")}}));
    // After the enumeration's start on the same queue; the settings reload
    // may wait a moment, never on the caller's thread.
    steeringQueue_.async([this, user, profile] {
      // The controller is looked up when the task runs, not when it is queued, so the one in place
      // by then gets the message.
      if (auto cdp = services_.enumerations ? services_.enumerations->continuousProtection() : nullptr)
        cdp->receivedCDPUpdateMessageWithDetails(
            Value::makeDictionary({{"profileName", Value(profile)}, {"userName", Value(user)}}));
    });
  }
}

// ---------------------------------------------------------------------------
// Added and deleted items

void DaemonEnumerationService::insertFilesDB(const Value& details) {
  const Request r = requestOf(details);
  auto enumeration = enumerationFor(r.profile, r.user, r.type);
  // A registered enumeration that is not in progress can walk just the listed items, on a thread
  // that waitForSteeringWork joins. With none registered, or one still walking, the request
  // becomes a full enumeration.
  if (enumeration && !enumeration->isEnumerationProgress()) {
    const auto items = stringsOf(details.get("Delete"));
    MutexLock lock(walksMu_);
    walks_.emplace_back([enumeration, items] { enumeration->startEnumerationForSelectedFoldersOrFiles(items); });
    return;
  }
  startEnumeration(details);
}

void DaemonEnumerationService::deleteFilesDB(const Value& details) {
  steeringQueue_.async([this, details] { deleteFilesNow(details); });
}

// Tries the cheap way first: with an idle enumeration and a known backup set, only the records of
// the deleted paths are removed. Otherwise it tells the client about the deletion and enumerates
// everything again.
void DaemonEnumerationService::deleteFilesNow(const Value& details) {
  const Request r = requestOf(details);
  if (!UserFiles::isNameComponent(r.profile) || !UserFiles::isNameComponent(r.user)) {
    dedupTrace("Deletion request refused: profile or account is not a plain name");
    return;
  }
  std::vector<std::string> set;
  if (const auto home = sync_.homeOf(r.profile)) {
    const char* key = r.type == "Online" ? "BackupsetPath" : "LocalBackupsetPath";
    auto file = UserFiles::readPlist(fillPlaceholders(MVLocalizedString(key), {*home, r.user}));
    // Drops repeated paths but keeps the order of the file: a, b, a becomes a, b. A plain copy
    // into the set would sort them.
    std::set<std::string> seen;
    for (auto& p : stringsOf(file ? &*file : nullptr))
      if (seen.insert(p).second) set.push_back(p);
  }
  const auto deleted = stringsOf(details.get("Delete"));
  auto enumeration = enumerationFor(r.profile, r.user, r.type);
  if (enumeration && !enumeration->isEnumerationProgress() && !set.empty()) {
    // The enumeration gets the current backup set and the deleted paths before the records go, so
    // its own state is brought in line first.
    enumeration->resetFileFatcher(set, deleted);
    auto db = services_.sync.objects ? services_.sync.objects->backupDatabase(r.user, r.profile).files : nullptr;
    if (db && db->deleteRecordswithFilePaths(deleted, r.profile, r.type)) {
      // Raised only after the records were really deleted; updateFileDetailsClient takes it up and
      // marks its next message as a deletion. When the deletion fails, the client gets no count
      // message from here.
      isDeleteAction_ = true;
      clock().sleepFor(kWaitBeforeCount);
      updateFileDetailsClient(r.profile, r.user, r.type, false);
    }
    return;
  }
  if (services_.sync.client)
    services_.sync.client->sendToClient(
        Value::makeDictionary({{"type", Value("UpdateFileCount")},
                               {"data", Value::makeDictionary({{"profile", Value(r.profile)},
                                                               {"UserName", Value(r.user)},
                                                               {"deleteAction", Value("deleteAction")},
                                                               {"backuptype", Value("Online")}})}}),
        r.profile);
  // Called directly rather than through startEnumeration, because this already runs on the
  // steering queue; the restart thus follows before any other queued request.
  startEnumerationNow(details);
}

// ---------------------------------------------------------------------------
// Exclusions, counts, running backups

void DaemonEnumerationService::excludeSettingsChanged(const Value& details) {
  auto cdp = services_.enumerations ? services_.enumerations->continuousProtection() : nullptr;
  const std::string user = details.stringFor("UserName");
  // Only the account that continuous protection is bound to, and only while it runs, needs the
  // reset. The controller is captured by shared pointer, so it stays alive until the queued task
  // has run.
  if (!cdp || user.empty() || cdp->userName() != user || !cdp->isCDPRunning()) return;
  // The watcher's reset waits a moment: off the caller's queue.
  steeringQueue_.async([cdp] { cdp->excludeChanged(); });
}

// The settings propagation saw the account's exclusions change on the
// server: the cache database is not used for the next backup, continuous
// protection re-reads the backup set, and the running backup stops so that
// enumeration and backup start again.
void DaemonEnumerationService::excludeSettingsChangesObservedForDedupUserFromRemote(const Value& details) {
  const std::string user = details.stringFor("UserName");
  const std::string profile = details.stringFor("Profile");
  if (!UserFiles::isNameComponent(user) || !UserFiles::isNameComponent(profile)) {
    dedupTrace("Exclusion change from remote refused: account or profile is not a plain name");
    return;
  }
  // Done on the caller's thread, ahead of the queued restart, so that the skip is already marked
  // when the pipeline starts the next backup.
  if (services_.pipeline) services_.pipeline->updateCacheDBSkip(user, profile);
  steeringQueue_.async([this, user, profile] {
    if (auto cdp = services_.enumerations ? services_.enumerations->continuousProtection() : nullptr) cdp->changeBackupSetArray();
    if (services_.pipeline)
      services_.pipeline->stopBackupAndRestartEnumerationAndBackup(Value::makeDictionary(
          {{"userName", Value(user)}, {"profileName", Value(profile)}, {"cancelType", Value(4)}}));
  });
}

// Sends a count of 0 files and size 0. The "profile" inside the data is the console user, empty
// when there is none, while the message itself goes to the client of the profile passed in.
void DaemonEnumerationService::updateFileDetailsClient(const std::string& profile, const std::string& user,
                                                       const std::string& backupsetType, bool isCDP) {
  // Returning here leaves the deletion flag raised, so the next message that is really sent still
  // carries it.
  if (isCDP || !sync_.checkDedupStatusFromPlist()) return;
  std::string console;
  if (services_.sync.consoleUser) console = services_.sync.consoleUser->currentConsoleUser().value_or("");
  Value data = Value::makeDictionary({{"profile", Value(console)},
                                      {"UserName", Value(user)},
                                      {"fileCount", Value(0)},
                                      {"fileSize", Value(MVUtility::formatedFileSizeAsString(0))},
                                      {"backuptype", Value(backupsetType)}});
  // Reads and clears the flag in one step, so a single deletion marks one message even when two
  // threads send counts at once.
  if (isDeleteAction_.exchange(false)) data.set("deleteAction", Value("deleteAction"));
  if (services_.sync.client)
    services_.sync.client->sendToClient(Value::makeDictionary({{"type", Value("UpdateFileCount")}, {"data", data}}), profile);
}

// Looks only at the account's entry in the current-jobs record. The profile plays no part, so a
// backup recorded for the account counts whichever profile is asked about.
bool DaemonEnumerationService::isAnyBackupRinning(const std::string& user, const std::string&) {
  const std::string path = services_.currentJobsPath.empty() ? MVLocalizedString("CurrentJobs") : services_.currentJobsPath;
  const Value jobs = CurrentJobsFile(path).read();
  const Value* entries = jobs.get(user);
  if (!entries || !entries->isArray()) return false;
  for (const auto& e : entries->array())
    if (e.isDictionary() && e.contains("operationDetailedType") && e.integerFor("operationDetailedType", -1) == 0)
      return true;
  return false;
}

// The wait takes place on the steering queue, so enumeration starts and deletions requested
// meanwhile stay queued for its whole length; the caller returns at once.
void DaemonEnumerationService::stopLocalBackupAndStartOnlineBackup(const std::string& user,
                                                                   const std::string& profile) {
  steeringQueue_.async([this, user, profile] {
    const std::string path =
        services_.currentJobsPath.empty() ? MVLocalizedString("CurrentJobs") : services_.currentJobsPath;
    const Value jobs = CurrentJobsFile(path).read();
    dedupTrace("stopLocalBackupAndStartOnlineBackup  \n");
    dedupTrace("jobDic " + jobs.toJson() + "  \n");
    const Value* entry = jobs.get(user);
    // A stop is sent only when the record names this very profile; a local backup at another
    // profile is left alone.
    if (entry && entry->isDictionary() && entry->stringFor("IntLocalBackup") == profile) {
      BackupRestoreRequest stop;
      stop.job = BackupRestoreJob::IntLocalBackup;
      stop.state = BackupRestoreState::Stop;
      stop.userName = user;
      stop.profile = profile;
      dedupTrace("checkForBackup " +
                 Value::makeDictionary({{"JobType", Value("IntLocalBackup")},
                                        {"Profile", Value(profile)},
                                        {"State", Value("Stop")},
                                        {"UserName", Value(user)}})
                     .toJson() +
                 "  \n");
      if (services_.pipeline) services_.pipeline->checkForBackup(stop);
    }
    // Also passed when no stop was sent, so the online start comes at least this long after the
    // call.
    clock().sleepFor(kWaitBeforeOnlineRestart);
    if (services_.pipeline) {
      BackupRestoreRequest start;
      start.job = BackupRestoreJob::IntBackup;
      start.state = BackupRestoreState::Start;
      start.userName = user;
      start.profile = profile;
      services_.pipeline->checkForBackup(start);
    }
  });
}

// ---------------------------------------------------------------------------
// Continuous backup start decision

void DaemonEnumerationService::initiateCDPBackup(const std::string& user, const std::string& profile,
                                                 bool isFromTimer) {
  // The account name selects the settings file read next, so it must be a plain component.
  if (!UserFiles::isNameComponent(user) || !services_.sync.accounts) return;
  auto state = AccountSettingsFiles::readDictionary(*services_.sync.accounts, "CDPFilePath", user);
  // The file must be switched on and must itself name the account it was looked up for.
  if (!state || state->stringFor("Enabled") != "1" || state->stringFor("Username") != user) return;
  dedupTrace("CDP_> 1. CDP_ENABLED_IN_SETTINGS = [1]");
  const Value* frequencyValue = state->get("Frequency");
  // A frequency of 1 means real time. Real-time accounts start from changes and the others from
  // the timer, so exactly one kind of call goes on: with 15, a timer call continues and a change
  // call returns; with 1 it is the other way round. A missing frequency reads as 0 and so belongs
  // to the timer.
  const std::int64_t frequency = frequencyValue ? frequencyValue->asInteger(0) : 0;
  const bool realTime = frequency == 1;
  bool available = false;
  if (!isFromTimer) {
    if (!realTime) {
      dedupTrace("CDP_> 5. isCalledFromTimer = [0] CDP_REAL_TIME = [0]");
      return;
    }
    dedupTrace("CDP_> 4. isCalledFromTimer = [0] CDP_REAL_TIME = [1]");
    available = true;
  } else {
    if (realTime) {
      dedupTrace("CDP_> 2. isCalledFromTimer = [1] CDP_REAL_TIME = [1]");
      return;
    }
    // The timer fires whether or not something changed, so the journal is asked first. Without a
    // journal nothing counts as available and no backup starts.
    auto db = services_.sync.objects ? services_.sync.objects->backupDatabase(user, profile).journal : nullptr;
    available = db && db->checkCDPChangesAvailablity(profile, "Online");
    dedupTrace("CDP_> 3. isCalledFromTimer = [1] CDP_REAL_TIME = [0] DURATION = [" + std::to_string(frequency) +
               "] isCDPAvailable = [" + (available ? "1" : "0") + "]");
    if (!available) return;
  }
  bool running = false;
  if (services_.operations)
    if (auto op = services_.operations->currentOperation(user, 0, profile)) {
      // Detailed types 1, 8 and 9 do not hold back a continuous backup; any other does. A record
      // without the key reads as 0 and therefore counts as running.
      const std::int64_t detailed = op->integerFor("operationDetailedType", 0);
      running = detailed != 1 && detailed != 8 && detailed != 9;
    }
  dedupTrace(std::string("CDP_> In [TarselDaemonController initiateCDPBackup:] isBackupRunning = [") +
             (running ? "1" : "0") + "]");
  auto cdp = services_.enumerations ? services_.enumerations->continuousProtection() : nullptr;
  if (running || !available || !cdp) return;
  // The controller starts a backup of the account it is bound to: only that one.
  if (cdp->userName() != user || cdp->profileName() != profile) {
    dedupTrace("CDP_> continuous protection watches another account or profile: no continuous backup");
    return;
  }
  dedupTrace("CDP_> Initiating CDP backup from [TarselDaemonController initiateCDPBackup:]");
  cdp->startCDPBackup({});
}

// ---------------------------------------------------------------------------
// Verify-selection schedule and "enumerate now"

bool DaemonEnumerationService::writeLastEnumeratedTime(const std::string& path, const std::string& account,
                                                       Value settings, const std::string& profile) {
  // Starts from the existing entry, so its unit, count and start time are kept. An entry that is
  // missing or not a dictionary is replaced by a new one.
  Value entry = settings.get(account) && settings.get(account)->isDictionary() ? *settings.get(account)
                                                                               : Value::makeDictionary({});
  entry.set("LastEnumeratedTime", dateValue(clock().now()));
  settings.set(account, entry);
  auto bytes = serializePlist(settings);
  if (!bytes) return false;
  // Only a root process can give a file to another user. Then the file goes to the profile's user
  // and group; otherwise the owner stays unset.
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (services_.sync.accounts && ::geteuid() == 0)
    if (auto e = services_.sync.accounts->byName(profile)) owner = std::make_pair(e->uid, e->gid);
  if (Status st = writeFileInUserFolder(path, bytes.value(), 0644, owner); !st) {
    dedupTrace("Could not write the verify-selection settings " + path + ": " + st.message());
    return false;
  }
  return true;
}

// Each profile has its own try block, so an exception from one is logged and the remaining
// profiles are still checked.
void DaemonEnumerationService::checkForEnumeration() {
  const auto profiles = services_.enumerations ? services_.enumerations->profiles() : std::vector<std::string>{};
  for (const std::string& profile : profiles) {
    try {
      checkForEnumerationOfProfile(profile);
    } catch (const std::exception& e) {
      daemonTrace(std::string("Getting exeception while checking for enumeration verify settings ") + e.what());
    }
  }
}

// Goes through the accounts in the profile's verify-selection file and starts an enumeration for
// those that are due and not busy. Profiles without a home, a signed-in account or a settings file
// are left out.
void DaemonEnumerationService::checkForEnumerationOfProfile(const std::string& profile) {
  const auto home = sync_.homeOf(profile);
  if (!home) return;
  auto login = profileLoginDetails(profile);
  if (!login || login->stringFor("Username").empty()) return;
  const std::string path = verifySelectionPath(*home);
  auto settings = UserFiles::readDictionary(path);
  if (!settings) return;
  UserDS& registry = *services_.sync.registry;  // required: checked by sync_
  // The names are copied first because settings is replaced inside the loop; iterating over its
  // dictionary directly would leave the iterator dangling.
  std::vector<std::string> accounts;
  for (const auto& [account, entry] : settings->dictionary()) accounts.push_back(account);
  for (const std::string& account : accounts) {
    // Fetched anew in each round: the pointer leads into settings and is no longer valid once that
    // is replaced at the end of the round.
    const Value* entry = settings->get(account);
    if (!UserFiles::isNameComponent(account) || !registry.isDedupServerForUserName(account) || !entry ||
        !entry->isDictionary() || entry->size() == 0)
      continue;
    const auto at = dateOf(entry->get("EnumerationTime"));
    const auto last = dateOf(entry->get("LastEnumeratedTime"));
    // Both dates are needed to work out whether the account is due, so an entry that was never
    // given either one starts nothing.
    if (!at || !last) continue;
    const Value* countValue = entry->get("VerifySelection");
    const std::int64_t n = countValue ? countValue->asInteger(0) : 0;
    const std::string frequency = entry->stringFor("EnumerationFrequency");
    const auto due = isVerifySelectionDue(frequency, n, *at, *last, clock().now());
    // Three outcomes: no value for an unknown unit, false for not yet due, and true for due. The
    // first is logged, as such an entry would otherwise stay silent for good.
    if (!due) {
      daemonTrace("Verify-selection schedule of " + account + " has no known unit \"" + frequency +
                  "\": it never repeats the enumeration");
      continue;
    }
    if (!*due) continue;
    const bool backup = isAnyBackupRinning(account, profile);
    const bool scheduled = services_.pipeline && services_.pipeline->isOnlineScheduleBackupRunning(account, profile);
    const bool days = frequency == "Days";
    scheduleTrace(std::string(days ? "Scheduled enumeration isAnyOnlineBackupRunning:" : "Scheduled Enumeration isAnyBackupRunning:") +
                  (backup ? "1" : "0") + " isAnyOnlineScheduleBackupRunning:" + (scheduled ? "1" : "0"));
    // An enumeration empties the main table, so it is left out while a backup runs or the checksum
    // status is not 2. The time below is written in either case, so a busy account is not retried
    // on the strength of its old time.
    if (!backup && !scheduled && registry.isChecksumInsertionInProgressForUser(account, profile, "Online") == 2) {
      const std::int32_t type = registry.typeOfUser(account);
      // Copied before the request is queued, because the start deletes the main table's records.
      if (type == 1 || type == 2)
        if (auto db = services_.sync.objects ? services_.sync.objects->backupDatabase(account, profile).files : nullptr) db->copyMainDBToCacheDB();
      Value request =
          Value::makeDictionary({{"Username", Value(account)}, {"Profile", Value(profile)}, {"BackupsetType", Value("Online")}});
      // Makes startEnumerationNow run the old enumeration's completion step for continuous
      // protection before stopping it; the other units do without.
      if (days) request.set("IsCallFromTimer", Value("YES"));
      startEnumeration(request);
    }
    (void)writeLastEnumeratedTime(path, account, *settings, profile);
    // Picks up the time just written. Without this, the write for the next account would start
    // from the old dictionary and put this account's earlier time back. If the file cannot be
    // read, the loop goes on with what it has.
    if (auto again = UserFiles::readDictionary(path)) settings = again;
  }
}

// Unlike the schedule, this does not ask whether the account is due or a backup is running: the
// pipeline is told to stop the backup and restart both. The copy to the cache database comes
// first, while the main table still has its records.
void DaemonEnumerationService::enumerationNowFromSetting(const std::string& user, const std::string& profile) {
  UserDS& registry = *services_.sync.registry;  // required: checked by sync_
  if (registry.isChecksumInsertionInProgressForUser(user, profile, "Online") == 2) {
    const std::int32_t type = registry.typeOfUser(user);
    if (type == 1 || type == 2)
      if (auto db = services_.sync.objects ? services_.sync.objects->backupDatabase(user, profile).files : nullptr) db->copyMainDBToCacheDB();
  }
  // Set before the sign-in and settings checks, so it is raised even when one of them ends the
  // call.
  isVerifyNowButtonPressed_ = true;
  const auto home = sync_.homeOf(profile);
  auto login = profileLoginDetails(profile);
  if (!home || !login || login->stringFor("Username").empty()) return;
  const std::string path = verifySelectionPath(*home);
  auto settings = UserFiles::readDictionary(path);
  if (!settings) return;
  // The de-duplication flag is read while the argument is built, before the call that clears it. A
  // changed setting gives cancel type 9, otherwise 3.
  if (services_.pipeline)
    services_.pipeline->stopBackupAndRestartEnumerationAndBackup(Value::makeDictionary(
        {{"userName", Value(user)}, {"profileName", Value(profile)}, {"cancelType", Value(services_.pipeline->isDedupStateChanged() ? 9 : 3)}}));
  // The schedule counts from this run as well, so an enumeration asked for by hand also moves the
  // account's last time on.
  if (UserFiles::isNameComponent(user)) (void)writeLastEnumeratedTime(path, user, *settings, profile);
}

}  // namespace tarsel
