// The periodic cleanup's selection: profiles, settings, the backup set, the
// cleanup table and (type-0 accounts) the older plain database, the
// missing-since dates and the percentage guard.
#include "daemon/cleanup/periodic/PeriodicCleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "daemon/cleanup/CleanupBackupSet.h"
#include "daemon/cleanup/CleanupRunLog.h"
#include "daemon/cleanup/CleanupText.h"
#include "daemon/cleanup/periodic/PeriodicCleanupPass.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/local_database/ldb/LDBDates.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace fs = std::filesystem;

// One mutex for the whole process, built on first use; C++ makes that first initialisation
// thread-safe. performPeriodicCleanupOperation holds it across all profiles, so any other code
// that locks it waits until the last profile is done.
Mutex& cleanupRunMutex() {
  static Mutex mu;
  return mu;
}

namespace {

// A folder of the daemon's own (root's, 0700) with its missing parents.
bool makePrivateFolder(const std::string& folder) {
  // The result of the creation is not looked at, because the lstat below decides: whatever went
  // wrong, only a real directory at the path counts. lstat does not follow a final link, so a link
  // to a folder is refused.
  std::error_code ec;
  fs::create_directories(folder, ec);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  fs::permissions(folder, fs::perms::owner_all, ec);
  return true;
}

// Appends to a file of the daemon's own (0600, created when missing; a link is never followed).
bool appendToFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  // write may take fewer bytes than asked. With 10 bytes of text and a first call that takes 4,
  // `done` becomes 4 and the next call offers the remaining 6.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close counts as a failed append, since some file systems report a write error only
  // there.
  return ::close(fd) == 0;
}

}  // namespace

PeriodicCleanup::PeriodicCleanup(CleanupServices services) : services_(std::move(services)) {
  (void)requireService(services_.sessionLogs, "PeriodicCleanup", "a session log controller");
  (void)requireService(services_.spawner, "PeriodicCleanup", "a spawner");
}
PeriodicCleanup::~PeriodicCleanup() = default;

std::string PeriodicCleanup::key(const char* k) const { return services_.state->services().key(k); }

OnlineLogController& PeriodicCleanup::logs() const {
  return *services_.sessionLogs;
}

// Returns a copy made under mu_, because openSessionLog may set the path while another thread asks
// for it.
std::string PeriodicCleanup::sessionLogPath() const {
  MutexLock lock(mu_);
  return sessionLogPath_;
}

// A missing or unreadable settings file gives an empty dictionary, so callers look up a user
// without a separate error case and simply find no entry.
Value PeriodicCleanup::settings(const std::string& profile) const {
  const std::string path = services_.state->files().applicationUserDefault(profile);
  auto v = path.empty() ? std::nullopt : UserFiles::readDictionary(path);
  return v ? *v : Value(Value::Dictionary{});
}

// No entry for the user, or an entry without "AutomaticSync", counts as switched off: the cleanup
// runs only where it was turned on.
bool PeriodicCleanup::isPeriodicCleanupEnabledForUser(const std::string& user, const std::string& profile) const {
  const Value s = settings(profile);
  const Value* entry = s.get(user);
  if (!entry) return false;
  const Value* on = entry->get("AutomaticSync");
  return on && on->asBool();
}

void PeriodicCleanup::performPeriodicCleanupOperation() {
  // A call that arrives while a run is under way returns at once instead of queueing behind it.
  // The flag is set before the mutex is taken, so a run still waiting for the mutex already turns
  // others away.
  if (running_.exchange(true)) return;
  daemonTrace("Periodic cleanup start");
  {
    MutexLock run(cleanupRunMutex());
    const auto& files = services_.state->files();
    for (const std::string& profile : services_.profiles()) {
      // Profile and user names become parts of file paths, so each is checked before it is used
      // for one. A profile that fails any check here is skipped and the loop goes on with the
      // next.
      if (!LDBFiles::isName(profile)) continue;
      const std::string loginPath = files.lastLoginDetails(profile);
      auto login = loginPath.empty() ? std::nullopt : UserFiles::readDictionary(loginPath);
      if (!login) continue;
      const std::string user = login->stringFor("Username");
      if (!LDBFiles::isName(user)) continue;
      // Only an "isVexlo" value that is present and false skips the profile; a login record
      // without the key goes on.
      if (const Value* vexlo = login->get("isVexlo"); vexlo && !vexlo->asBool()) continue;
      if (!isPeriodicCleanupEnabledForUser(user, profile)) continue;
      daemonTrace("Start  of periodic cleanup for user: " + user + " profile: " + profile);
      runForProfile(user, profile, false);
      daemonTrace("End  of periodic cleanup for user: " + user + " profile: " + profile);
    }
  }
  running_ = false;
}

// The computer's folder name recorded for the user wins; the machine name is used when the state
// file, the user's entry or the "MultipleMacFolderName" key is missing. It must be set before
// paths are selected, since the stored path forms are built with it.
void PeriodicCleanup::setMpcName(Pass& pass) const {
  const std::string statePath = services_.state->files().multiplePCState();
  if (auto state = statePath.empty() ? std::nullopt : UserFiles::readDictionary(statePath))
    if (const Value* entry = state->get(pass.user); entry && entry->contains("MultipleMacFolderName")) {
      pass.mpc = entry->stringFor("MultipleMacFolderName");
      return;
    }
  const auto& s = services_.state->services();
  pass.mpc = s.machineName();
}

// Moves the collected paths from memory to the candidate file, which totalFileCount reads later.
// The set removes duplicates only within one batch; a path that turns up in two batches is written
// twice and made single again when counted.
bool PeriodicCleanup::writeToCleanupFile(Pass& pass) {
  if (pass.allFilesForCleanup.empty()) return true;
  std::string text;
  for (const std::string& p : pass.allFilesForCleanup) {
    // The file holds one path per line, so a path with a line break in it would be read back as
    // several and is left out of the total.
    if (p.find('\n') != std::string::npos || p.find('\r') != std::string::npos) continue;
    text += p;
    text += '\n';
  }
  // Emptied before the write is tried, so the batch does not keep growing in memory when the file
  // cannot be written.
  pass.allFilesForCleanup.clear();
  const std::string folder = pass.candidateFile.substr(0, pass.candidateFile.find_last_of('/'));
  if (!makePrivateFolder(folder) || !appendToFile(pass.candidateFile, text)) {
    daemonTrace("Periodic Cleanup failed to create file path: " + pass.candidateFile + " with Error:" + std::strerror(errno) +
          " ");
    return false;
  }
  return true;
}

std::int64_t PeriodicCleanup::totalFileCount(Pass& pass) {
  // The distinct lines of the candidate file, read line by line and counted
  // by a 64-bit hash of each: eight bytes a path instead of the paths
  // themselves. Two paths of one hash would be counted once; that only makes
  // the share of files to delete look larger, so the guard stays on the safe side.
  std::vector<std::uint64_t> hashes;
  std::ifstream in(pass.candidateFile);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) hashes.push_back(cleanup::pathHash(line));
  // Sorting brings equal hashes together, as std::unique drops only neighbours. Hashes 7, 3, 7
  // become 3, 7, 7 and count as 2.
  std::sort(hashes.begin(), hashes.end());
  const auto distinct = static_cast<std::int64_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
  daemonTrace("Total files for Periodic Cleanup " + std::to_string(distinct));
  // Counting uses the file up: a second call in the same pass would find nothing and return 0.
  MVUtility::removeFile(pass.candidateFile);
  return distinct;
}

// Takes no lock itself; performPeriodicCleanupOperation holds cleanupRunMutex around it. With
// `timeMachine` set, missing files are selected at once, without the waiting days, and the limit
// is a fixed 50 percent instead of the user's setting.
void PeriodicCleanup::runForProfile(const std::string& user, const std::string& profile, bool timeMachine) {
  const auto& s = services_.state->services();
  if (!LDBFiles::isName(user) || !LDBFiles::isName(profile) || !s.accounts) return;
  auto entry = s.accounts->byName(profile);
  if (!entry || entry->home.empty()) return;
  Pass pass;
  pass.user = user;
  pass.profile = profile;
  pass.home = entry->home;
  pass.files = ProfileFiles(entry->uid, entry->gid, profile);
  pass.type = s.typeOfUser(user, 0);
  if (auto login = UserFiles::readDictionary(services_.state->files().lastLoginDetails(profile))) pass.login = *login;
  setMpcName(pass);
  pass.candidateFile = fillPlaceholders(key("PeriodicCleanupFileList"), {user, profile});
  daemonTrace("added temp logs for crash in periodic cleanup 1 " + pass.candidateFile + " ");
  // Paths are appended to this file, so one left by an interrupted run would swell the total and
  // make the share to delete look too small.
  MVUtility::removeFile(pass.candidateFile);

  Clock& clock = s.clock();
  const std::time_t nowSecs = std::chrono::system_clock::to_time_t(clock.now());
  // One text for the whole pass: it is stored as the missing-since date and also compared with
  // BKSET_LMD in the older database, so it must not be taken anew halfway.
  pass.now = ldbdates::describeNow(clock);
  const auto backupSet =
      cleanup::backupSetForCleanup({pass.home, user, s.mounts.get(), "periodic cleanup"}, std::nullopt);
  daemonTrace("added temp logs for crash in periodic cleanup 2 " + std::to_string(backupSet.size()));
  pass.db = s.cleanupAccessOf(user, profile);

  const std::string settingsPath = services_.state->files().applicationUserDefault(profile);
  daemonTrace("added temp logs for crash in periodic cleanup 3 " + profile + " " + settingsPath);
  const Value all = settings(profile);
  const Value* mine = all.get(user);
  // Without an entry both numbers are 0. A limit of 0 lets nothing through, because a single
  // selected file already gives a share above 0.
  const std::int64_t days = mine ? mine->integerFor("mNumberOfDays") : 0;
  const std::int64_t pct = mine ? mine->integerFor("mPercentageOfFiles") : 0;
  pass.limit = timeMachine ? 50 : pct;

  std::int64_t deleted = 0;
  std::vector<SyncDateUpdate> updates;
  if (!backupSet.empty() && pass.db) {
    // Each record is judged as it is read: a million rows are never held.
    pass.db->forEachFileForPeriodicCleanup(backupSet, profile, "Online", pass.now, [&](PeriodicCleanupRecord&& r) {
      // Every record handed over goes into the total, present or missing, before it is judged: the
      // guard compares the files to delete with all of them, not just the missing ones.
      pass.allFilesForCleanup.insert(r.filePath);
      if (pass.allFilesForCleanup.size() >= kCandidateBatch) writeToCleanupFile(pass);
      const bool exists = MVUtility::isFileExistsForAutoSync(r.filePath);
      const std::string date = r.syncDate.value_or("");
      const bool undated = date.empty() || date == "NA";
      // A file that is there again gets "NA", which ends its count of missing days; if it vanishes
      // later, the count starts from zero. Rows already at "NA" need no write.
      if (exists) {
        if (date != "NA") updates.push_back({r.filePath, "NA"});
        return;
      }
      bool select = timeMachine;
      if (!timeMachine) {
        // The first pass that finds a file missing only notes the date, so even a setting of 0
        // days deletes nothing before a later pass.
        if (undated) {
          updates.push_back({r.filePath, pass.now});
        } else if (auto since = cleanup::parseSyncDate(date)) {
          // The limit itself counts as reached: with 7 days set, a file missing for 6 whole days
          // stays and one missing for 7 is selected.
          select = cleanup::wholeDaysBetween(*since, nowSecs) >= days;
        } else {
          // A date that cannot be read is never taken as old: dated anew.
          daemonTrace("Periodic cleanup: unreadable missing-since date \"" + date + "\" of " + r.filePath + "; dated anew");
          updates.push_back({r.filePath, pass.now});
        }
      }
      if (select) {
        // Type-0 accounts get the path with the computer's name added, the same form
        // oldDatabaseCandidates returns, so a file found in both databases falls together in the
        // set.
        pass.deleteSet.insert(pass.type == 0 ? services_.forms->pathByAddingMultiplePCName(r.filePath, pass.mpc)
                                             : r.filePath);
        ++deleted;
      }
    });
  }
  // Writes the last batch, which stayed below kCandidateBatch; without it those paths would be
  // missing from the total.
  writeToCleanupFile(pass);
  // The date changes are gathered during the read and written after it, so the table is not
  // changed from inside the record callback.
  if (!updates.empty() && pass.db) {
    if (pass.type == 0) pass.db->updateSyncDateInProductionMvfilescleanupForFiles(updates, profile, "Online");
    else pass.db->updateSyncDateInMvfilescleanupForFiles(updates, profile, "Online");
  }
  if (pass.type == 0) {
    const auto old = oldDatabaseCandidates(pass, timeMachine, days);
    daemonTrace("Total files to delete from old DB : " + std::to_string(old.size()));
    pass.deleteSet.insert(old.begin(), old.end());
    writeToCleanupFile(pass);
    // Counted again from the set, because both databases may name the same file: 3 from the
    // cleanup table and 2 from the older one with 1 in common make 4, not 5.
    deleted = static_cast<std::int64_t>(pass.deleteSet.size());
  }
  double share = 0;
  if (deleted > 0) {
    const std::int64_t total = totalFileCount(pass);
    // With nothing counted the share is infinite, which no limit can reach, so the deletion is
    // skipped.
    share = total > 0 ? static_cast<double>(deleted) * 100.0 / static_cast<double>(total) : INFINITY;
    char line[160];
    std::snprintf(line, sizeof line, "Percentage details : %lld: %lld: %f:", static_cast<long long>(deleted),
                  static_cast<long long>(total), share);
    daemonTrace(line);
  }
  if (!pass.deleteSet.empty()) {
    // Opened before the guard decides, since both branches write to pass.log and a skipped
    // deletion must be reported too.
    openSessionLog(pass, backupSet);
    // A share equal to the limit still passes. With a limit of 5, 5 files of 100 are deleted,
    // while 6 of 100 give 6.0 and only the message is logged.
    if (static_cast<double>(pass.limit) >= share) {
      std::vector<std::string> paths(pass.deleteSet.begin(), pass.deleteSet.end());
      MVUtility::filterUndeletableFiles(paths);
      deleteFilesForPeriodicCleanup(pass, paths);
    } else {
      // The first text names 50% literally, so it has to change together with the limit set for
      // `timeMachine` above.
      const std::string message =
          timeMachine ? std::string("Note : Periodic cleanup will skip deletion if files to be deleted are greater "
                                    "than 50% of the total content as a precautionary measure. You will have to "
                                    "sync below files manually.\n")
                      : "Periodic cleanup skipped deletion due to files to be deleted are greater than " +
                            std::to_string(pass.limit) +
                            " % of the total content. Please perform Archive Cleanup.\n";
      pass.log->line(message, false, true);
      pass.log->setStatus("Failure");
      uploadSessionLog(pass);
    }
  }
  pass.deleteSet.clear();
  // totalFileCount removes the file only when something was selected; this covers the passes where
  // it was not called.
  MVUtility::removeFile(pass.candidateFile);
}

// Judges the rows of the older plain database by the same rules as the cleanup table, and adds
// their paths to the same total. It returns an empty list when the database is missing or does not
// open, so the pass goes on with the cleanup table alone.
std::vector<std::string> PeriodicCleanup::oldDatabaseCandidates(Pass& pass, bool timeMachine, std::int64_t days) {
  std::vector<std::string> selected;
  const auto& files = services_.state->files();
  const std::string folder = standardizePath(files.ldbFolder(pass.user));
  if (folder.empty() || !fs::exists(folder + "/" + pass.user + ".mv")) {
    daemonTrace("Fetch completed from old DB: 0");
    return selected;
  }
  const std::time_t nowSecs = std::chrono::system_clock::to_time_t(services_.state->services().clock().now());
  TSDatabaseWrapper db(services_.state->services().clock());
  std::string error;
  if (!db.openDatabaseAtPath(folder, pass.user + ".mv", &error) || !db.dataBaseHandle()) {
    daemonTrace("Periodic cleanup: the plain database of " + pass.user + " did not open: " + error);
    return selected;
  }
  // All date changes of this pass go into one transaction, committed after the last root.
  db.beginTransaction();
  const auto backupSet = cleanup::backupSetForCleanup(
      {pass.home, pass.user, services_.state->services().mounts.get(), "periodic cleanup"}, std::nullopt);
  std::size_t found = 0;
  for (const std::string& root : backupSet) {
    // A root that cannot be judged (volume not mounted, empty mount point)
    // takes no part: its files would all look deleted.
    if (pass.db && !pass.db->isBackupSetRootAvailable(root)) continue;
    std::string stored = services_.forms->ldbWindowsPathWithStringForPeriodicCleanup(root, true, pass.mpc);
    // Byte for byte: a root differing only in letter case is another root.
    const cleanup::PrefixRange range = cleanup::prefixRange(stored);
    // A half-open range finds the paths below the root. Rows whose BKSET_LMD equals this pass's
    // time are left out, and so are rows where it is NULL, as a comparison with NULL is not true
    // in SQL.
    ResultSet rs = db.dataBaseHandle()->executeQuery(
        "SELECT FILEPATH, SYNC_DATE, BKSET_LMD FROM FILE_TABLE WHERE BKSET_LMD <> ? AND FILEPATH >= ? AND FILEPATH < ? "
        "order by 1",
        SqlArguments{SqlValue(pass.now), SqlValue(range.low), SqlValue(range.high)});
    while (rs.next()) {
      ++found;
      // The path exactly as the row holds it; the updates below find the row by it, while the
      // check on disk needs the converted `local` form.
      const std::string stored = rs.text(0);
      // A NULL date reads as "NA": a present file then needs no update, and a missing one gets its
      // first date.
      const std::string date = rs.isNull(1) ? std::string("NA") : rs.text(1);
      const std::string local =
          services_.forms->pathByRemovingMultiplePCNameForPeriodicCleanup(services_.forms->ldbMacPathForStringForPeriodicCleanup(stored));
      // Skipped before the insert, so these files count neither as candidates nor in the total.
      if (timeMachine && local.size() >= 8 && local.compare(local.size() - 8, 8, ".idxlist") == 0) continue;
      pass.allFilesForCleanup.insert(local);
      if (pass.allFilesForCleanup.size() >= kCandidateBatch) writeToCleanupFile(pass);
      if (MVUtility::isFileExistsForAutoSync(local)) {
        if (date != "NA")
          db.performUpdate("UPDATE FILE_TABLE SET SYNC_DATE = 'NA' WHERE FILEPATH = ?", {SqlValue(stored)});
        continue;
      }
      bool select = timeMachine;
      if (!timeMachine) {
        if (date == "NA" || date.empty()) {
          db.performUpdate("UPDATE FILE_TABLE SET SYNC_DATE = ? WHERE FILEPATH = ?", {SqlValue(pass.now), SqlValue(stored)});
        } else if (auto since = cleanup::parseSyncDate(date)) {
          select = cleanup::wholeDaysBetween(*since, nowSecs) >= days;
        } else {
          db.performUpdate("UPDATE FILE_TABLE SET SYNC_DATE = ? WHERE FILEPATH = ?", {SqlValue(pass.now), SqlValue(stored)});
        }
      }
      if (select) selected.push_back(services_.forms->pathByAddingMultiplePCName(local, pass.mpc));
    }
  }
  db.commitTransaction();
  daemonTrace("Verified old DB: " + std::to_string(found));
  db.closeDatabase();
  daemonTrace("Fetch completed from old DB: " + std::to_string(selected.size()));
  return selected;
}

void PeriodicCleanup::openSessionLog(Pass& pass, const std::vector<std::string>& backupSet) {
  const auto& s = services_.state->services();
  CleanupRunLog::Account account;
  account.user = pass.user;
  account.profile = pass.profile;
  account.home = pass.home;
  account.computerFolder = pass.mpc;
  account.machineName = s.machineName();
  account.type = pass.type;
  account.files = pass.files;
  account.login = pass.login;
  account.port = engineOption(EngineOption::Port, services_.vexloServerPort(pass.profile));
  account.isDefaultKey = services_.isDefaultKeySetForUser(pass.user);
  pass.log = std::make_unique<CleanupRunLog>(s.clock(), logs());
  pass.log->open(account, backupSet);
  // The lock covers only the copy of the path, after the log is open, so sessionLogPath() never
  // waits for the opening.
  MutexLock lock(mu_);
  sessionLogPath_ = pass.log->path();
}

// Needs openSessionLog to have run and deleteSet still to be filled, so it comes before the set is
// cleared. The log is finished with the number of files left after the undeletable ones are
// filtered out.
void PeriodicCleanup::uploadSessionLog(Pass& pass) {
  std::vector<std::string> kept(pass.deleteSet.begin(), pass.deleteSet.end());
  MVUtility::filterUndeletableFiles(kept);
  pass.log->finish(kept.size());
}

// Keeps the order of the paths and returns at least one list, an empty one for empty input. The
// last list may hold up to kListLimit paths, the others exactly kListChunk. kListChunk must be
// above 0 and no larger than kListLimit, or the loop would not end or would cut past the end.
std::vector<std::vector<std::string>> PeriodicCleanup::splitIntoListFiles(std::vector<std::string> paths) {
  std::vector<std::vector<std::string>> out;
  std::size_t i = 0;
  while (paths.size() - i > kListLimit) {
    out.emplace_back(paths.begin() + static_cast<std::ptrdiff_t>(i),
                     paths.begin() + static_cast<std::ptrdiff_t>(i + kListChunk));
    i += kListChunk;
  }
  out.emplace_back(paths.begin() + static_cast<std::ptrdiff_t>(i), paths.end());
  return out;
}

}  // namespace tarsel
