/*
 * Finds files that have vanished from an account's backup folders, asks the server to delete them,
 * and takes the confirmed ones out of the plain database. performAutosync drives the run: its scan
 * dates missing rows and gathers due ones in deleteSet, urlForUser packs those into request
 * addresses, and unlinkedPaths reads the replies. Only paths that come back in a reply reach the
 * database removal, so an unanswered request leaves its rows for a later run. The scan's dates are
 * committed before the percentage guard is tested, so waiting times keep counting even when the
 * guard stops the deletion.
 */
#include "daemon/cleanup/AutoSync.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "daemon/cleanup/CleanupRunLog.h"
#include "daemon/cleanup/CleanupText.h"
#include "daemon/cleanup/CleanupWeb.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/local_database/ldb/LDBDates.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/http/ControllerWebRequests.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// The search resumes after the inserted text, so a replacement is never scanned again. `from` must
// not be empty: it would match at every position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// stat follows links, so a link to a folder counts as a folder; a path that cannot be examined
// counts as none.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

AutoSync::AutoSync(CleanupServices services) : services_(std::move(services)) {
  (void)requireService(services_.sessionLogs, "AutoSync", "a session log controller");
  // performAutosync uses services_.web without testing it, so a caller that brings none gets the
  // default here. It is built from services_.state, which must therefore be set.
  if (!services_.web) services_.web = cleanup::webThroughDaemonProxy(services_.state);
}

bool AutoSync::canDeleteFile(std::string_view path) {
  if (path.find(';') != std::string_view::npos || path.find('=') != std::string_view::npos) return false;
  // Only the whole text is compared: "./" is refused, while "./a" passes.
  for (std::string_view bad : {"", ".", "..", "./", "././", "./."})
    if (path == bad) return false;
  return true;
}

AutoSync::Requests AutoSync::urlForUser(const std::string& user, const std::string& password,
                                        const std::string& server, const std::vector<std::string>& paths,
                                        std::size_t limit, bool w2Account) {
  Requests out;
  // The server name goes into the address unescaped and the password follows it, so it must be a
  // plain host. Returning all paths as skipped makes performAutosync log each one and mark the run
  // as failed.
  if (!cleanup::isServerName(server)) {
    daemonTrace("Automatic sync: the account's server name is not a host name; no delete request");
    out.skipped = paths;
    return out;
  }
  const std::string base = "https://" + server +
                           (w2Account ? "/cgi-bin/delete_mac_1206.cgi" : "/cgi-bin/delete_mac_long_1206.cgi") +
                           "?user=" + percentEscapeFormValue(user) + "&password=" + percentEscapeFormValue(password);
  std::string address = base;
  std::size_t count = 0;
  // Ends the current request and starts the next from the bare base. With no path added yet
  // nothing is stored, so an address without paths is never sent.
  auto close = [&] {
    if (count > 0) out.urls.push_back(address);
    address = base;
    count = 0;
  };
  for (const std::string& path : paths) {
    // The replacements come before the check and the percent-encoding, so both work on the text
    // that is really sent. A path refused by the check lands in neither list.
    const std::string encoded = replaceAll(replaceAll(path, "+", "plus_encode_mac"), "&", "and_encode_mac");
    if (!canDeleteFile(encoded)) continue;
    const std::string value = percentEscapeFormValue(encoded);
    // With a base of 100 characters and a limit of 8000, a value of 7892 makes 7999 and fits; 7893
    // makes 8000 and is skipped. Whatever passes here is sure to fit in a fresh request as path1.
    if (base.size() + 7 + value.size() >= limit) {  // "&path1=": too long even alone; the rest goes on
      out.skipped.push_back(path);
      continue;
    }
    // Closing before the number is formed lets the 26th path become path1 of the next request; 60
    // short paths give requests of 25, 25 and 10.
    if (count == kPathsPerRequest) close();
    std::string parameter = "&path" + std::to_string(count + 1) + "=" + value;
    // The parameter was numbered for the request just closed, so it is built again as the first of
    // the new one.
    if (address.size() + parameter.size() >= limit) {
      close();
      parameter = "&path1=" + value;
    }
    address += parameter;
    ++count;
  }
  close();
  return out;
}

std::vector<std::string> AutoSync::unlinkedPaths(std::string_view reply, bool* invalid) {
  std::vector<std::string> out;
  for (std::string line : cleanup::splitLines(reply)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Invalid path.") {
      if (invalid) *invalid = true;
      continue;
    }
    if (line.rfind("unlink", 0) != 0 || line.size() <= 7) continue;
    // Seven characters are "unlink" and one separator. From "unlink /data//Users/a/f" the text is
    // "/data//Users/a/f", and cutting after the first slash of the pair leaves "/Users/a/f".
    std::string text = line.substr(7);
    const std::size_t slashes = text.find("//");
    if (slashes != std::string::npos) text = text.substr(slashes + 1);
    if (!text.empty() && text[0] == '/') out.push_back(text);
  }
  return out;
}

void AutoSync::performAutosync(const std::string& user) {
  MutexLock run(cleanupRunMutex());
  LDBSharedState& state = *services_.state;
  const auto& s = state.services();
  const auto& files = state.files();
  // The name becomes part of file names below, such as "<user>.mv", so it is checked before any
  // path is built from it.
  if (!LDBFiles::isName(user)) return;
  auto details = state.detailsOf(user);
  if (details && details->boolFor("Account Type")) {
    daemonTrace("Automatic sync of " + user + ": a storage-service account is cleaned by the periodic cleanup");
    return;
  }
  const std::string console = s.consoleUserName();
  if (!LDBFiles::isName(console) || !s.accounts) return;
  auto entry = s.accounts->byName(console);
  if (!entry || entry->home.empty()) return;
  Clock& clock = s.clock();
  // The time is taken once, so all rows of a run are measured against the same moment and newly
  // missing ones share one date.
  const std::time_t nowSecs = std::chrono::system_clock::to_time_t(clock.now());
  const std::string now = ldbdates::describeNow(clock);

  // Settings of the account (no defaults), the backup set less removable media.
  Value settings = UserFiles::readDictionary(files.applicationUserDefault(console)).value_or(Value());
  const Value* mine = settings.get(user);
  // Without settings both values are 0. A limit of 0 lets no deletion through, since the share of
  // any chosen row is above 0.
  const std::int64_t days = mine ? mine->integerFor("mNumberOfDays") : 0;
  const std::int64_t limit = mine ? mine->integerFor("mPercentageOfFiles") : 0;
  std::vector<std::string> backupSet;
  if (auto set = UserFiles::readPlist(fillPlaceholders(s.key("BackupsetPath"), {entry->home, user}));
      set && set->isArray())
    for (const Value& v : set->array()) {
      if (!v.isString() || v.string().empty()) continue;
      if (s.mounts)
        if (auto holder = s.mounts->mountContaining(v.string());
            holder && holder->kind == MountEntry::Kind::Removable)
          continue;
      backupSet.push_back(v.string());
    }
  std::string mpc;
  if (auto st = UserFiles::readDictionary(files.multiplePCState()))
    if (const Value* e = st->get(user); e && e->stringFor("EnableMultipleMacBackupKey") == "1")
      mpc = e->stringFor("MultipleMacFolderName");
  const bool multiplePC = details && details->boolFor("ISMultiplePCEnabled");
  const std::string stamp = details ? details->stringFor("BKPTimestamp") : std::string();
  // Without a judge no root is scanned, because the loop below skips each root it cannot ask
  // about.
  auto rootJudge = s.cleanupAccessOf(user, console);

  const std::string folder = standardizePath(files.ldbFolder(user));
  if (folder.empty() || !fs::exists(folder + "/" + user + ".mv")) return;
  TSDatabaseWrapper db(clock);
  std::string error;
  if (!db.openDatabaseAtPath(folder, user + ".mv", &error) || !db.dataBaseHandle()) {
    daemonTrace("Automatic sync: the database of " + user + " did not open: " + error);
    return;
  }
  // One transaction spans the scan and the SYNC_DATE updates made while it runs.
  db.beginTransaction();
  std::set<std::string> deleteSet;
  std::int64_t count = 0;
  for (const std::string& root : backupSet) {
    if (!isDirectory(root)) continue;
    // A root that cannot be judged takes no part: its files would all look deleted.
    if (!rootJudge || !rootJudge->isBackupSetRootAvailable(root)) continue;
    // For root "/Users/a" this gives "Users/a", or "MAC1/Users/a" when mpc is "MAC1". The
    // separator added at the end of the prefix keeps "/Users/ab" out of the range.
    const std::string r1 = mpc.empty() ? (root[0] == '/' ? root.substr(1) : root) : mpc + root;
    // Byte for byte: a root differing only in letter case is another root.
    const cleanup::PrefixRange range =
        cleanup::prefixRange("\\" + services_.forms->ldbAutosyncPathWithString(r1, true) + "\\");
    // Streamed: a million rows are never held at once. The updates below
    // change SYNC_DATE only, never the FILEPATH the scan walks.
    ResultSet rows = db.dataBaseHandle()->executeQuery(
        "SELECT FILEPATH, SYNC_DATE FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ? AND BKSET_LMD <> ? order by 1",
        SqlArguments{SqlValue(range.low), SqlValue(range.high), SqlValue(stamp)});
    struct Row {
      std::string path, date;
    };
    while (rows.next()) {
      const Row row{rows.text(0), rows.isNull(1) ? std::string("NA") : rows.text(1)};
      const std::string p0 = services_.forms->ldbMacPathForString(row.path);
      const std::string p1 = multiplePC ? services_.forms->LDBPathByRemovingMultiplePCName(p0) : p0;
      if (p1.size() >= 8 && p1.compare(p1.size() - 8, 8, ".idxlist") == 0) continue;
      // The file's own absolute path is tested (never one relative to the daemon's folder).
      const std::string local = mpc.empty() ? p1 : p0.substr(std::min(p0.size(), mpc.size() + 1));
      if (MVUtility::isFileExistsForAutoSync(local)) {
        // Rows already undated are not written again, so a scan over mostly present files causes
        // few updates.
        if (row.date != "NA")
          db.performUpdate("UPDATE FILE_TABLE SET SYNC_DATE = 'NA' WHERE FILEPATH = ?", {SqlValue(row.path)});
        continue;
      }
      const auto since = row.date == "NA" ? std::nullopt : cleanup::parseSyncDate(row.date);
      if (!since) {  // first seen missing, or a date that cannot be read: dated now
        db.performUpdate("UPDATE FILE_TABLE SET SYNC_DATE = ? WHERE FILEPATH = ?", {SqlValue(now), SqlValue(row.path)});
        continue;
      }
      // With days at 3, a row missing for 2 whole days waits and one at 3 is chosen. Even with 0 a
      // file needs two runs, as the first only dates it.
      if (cleanup::wholeDaysBetween(*since, nowSecs) < days) continue;
      std::string chosen = p0;
      std::string topmost;
      // When a whole folder below the root is gone, the folder is chosen in place of its files.
      // Three due files under it then give one entry in deleteSet, while count still rises by 3.
      if (!mpc.empty() && MervoExtension::isSuperStringOf(p1, root) &&
          MervoExtension::isAnyNonExistentDirectoryInPath(p1, root, &topmost) && !topmost.empty())
        chosen = services_.forms->LDBPathByAddingMultiplePCName(topmost);
      deleteSet.insert(chosen);
      ++count;
    }
  }
  db.commitTransaction();
  const std::int64_t total = count > 0 ? db.intForQuery("SELECT COUNT(*) FROM FILE_TABLE") : 0;
  db.closeDatabase();
  if (deleteSet.empty()) return;
  // The share is measured in rows, not in entries of deleteSet: 30 chosen of 200 rows give 15. A
  // limit of 15 lets that pass and 14 stops it; an empty table gives infinity, which no limit
  // allows.
  const double share = total > 0 ? static_cast<double>(count) * 100.0 / static_cast<double>(total) : INFINITY;

  // The run's logs.
  Value login = UserFiles::readDictionary(files.lastLoginDetails(console)).value_or(Value());
  CleanupRunLog::Account account;
  account.user = user;
  account.profile = console;
  account.home = entry->home;
  account.computerFolder = mpc;
  account.machineName = s.machineName();
  account.type = s.typeOfUser(user, 3);
  account.files = ProfileFiles(entry->uid, entry->gid, console);
  account.login = login;
  account.port = engineOption(EngineOption::Port, services_.vexloServerPort(console));
  account.isDefaultKey = services_.isDefaultKeySetForUser(user);
  OnlineLogController& logs = *services_.sessionLogs;
  CleanupRunLog log(clock, logs);
  log.open(account, backupSet);
  // Coming from a set, the paths are sorted and without duplicates. The filter gets this copy, so
  // deleteSet keeps the full choice for the listing below.
  std::vector<std::string> paths(deleteSet.begin(), deleteSet.end());
  MVUtility::filterUndeletableFiles(paths);
  if (static_cast<double>(limit) < share) {
    log.line("Note : Periodic cleanup will skip deletion if files to be deleted are greater than " +
                 std::to_string(limit) +
                 " % of the total content as a precautionary measure. You will have to sync below files manually.\n",
             false, false);
    for (const std::string& p : deleteSet) log.line(p, false, false);
    log.setStatus("Failure");
    log.finish(paths.size());
    return;
  }

  // The delete requests.
  const std::string requestUser = details ? details->stringFor("User Name") : std::string();
  const std::string password =
      details ? MervoExtension::decryptedString(details->stringFor("Password")) : std::string();
  const std::string server = details ? details->stringFor("WebDAVServer") : std::string();
  const bool w2 = login.stringFor(requestUser).rfind("www.", 0) == 0;
  const auto requests = urlForUser(requestUser, password, server, paths, kRequestLimit, w2);
  for (const std::string& p : requests.skipped) {
    log.line("Not deleted (the path does not fit in a delete request): " + p, false, true);
    log.setStatus("Failure");
  }
  std::vector<std::string> deleted;
  bool invalid = false;
  for (std::size_t i = 0; i < requests.urls.size(); ++i) {
    auto reply = services_.web->fetchScript(requests.urls[i]);
    if (!reply) {
      // The address holds the password: only its number is traced.
      daemonTrace("Automatic sync: delete request " + std::to_string(i + 1) + " of " + std::to_string(requests.urls.size()) +
            " failed");
      log.setStatus("Failure");
      // A failed request does not end the run; the remaining ones are still sent, and their
      // confirmed deletions are still recorded.
      continue;
    }
    // unlinkedPaths sets the flag but never clears it, so one bad line in any reply is still known
    // after the loop.
    for (auto& p : unlinkedPaths(*reply, &invalid)) deleted.push_back(std::move(p));
  }
  if (invalid) {
    log.line("Invalid path.", false, true);
    log.setStatus("Failure");
  }

  // What the server deleted leaves the plain database (pending changes, merged now).
  if (!deleted.empty()) {
    TSDatabaseWrapper pending(clock);
    if (pending.initializeDatabaseAtPath(folder, user, 0, &error)) {
      pending.beginTransaction();
      const std::string time = cleanup::upperAscii(MVUtility::getSessionLogTime(clock));
      for (const std::string& p : deleted) {
        log.line("Deleted [" + time + "] File: " + p, false, true);
        const std::string stored =
            services_.forms->ldbAutosyncPathWithString(services_.forms->LDBPathByRemovingMultiplePCName(p), true);
        (void)pending.deleteRecord(stored, false, 0, &error);
      }
      // The pending changes are committed and closed before the merge below works on the same
      // folder and user.
      pending.commitTransaction();
      pending.unInitializeDatabase();
    } else {
      daemonTrace("Automatic sync: no pending database for " + user + ": " + error);
    }
    TSDatabaseWrapper merge(clock);
    (void)merge.cleanupDatabaseAtPath(folder, user, &error);
  } else {
    log.line("No file was reported deleted by the server.", false, true);
    log.setStatus("Failure");
  }
  log.flush();
  // The number handed over is that of the paths chosen after filtering, not of those the server
  // confirmed.
  log.finish(paths.size());
}

}  // namespace tarsel
