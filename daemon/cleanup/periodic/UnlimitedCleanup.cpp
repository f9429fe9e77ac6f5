/*
 * Deletes on the server the files of an unlimited-plan account that its database still records but
 * that are missing on the computer. mervoCleanup checks the account and starts a thread;
 * performCleaningMVunlimited gathers the run's data, selects the missing paths, has them deleted
 * through the engine or through web requests, and takes the names the server reported out of the
 * database. Those names, not the requested ones, drive the database step, so a path without an
 * answer stays recorded. The shared "isCleanupRunning" flag turns away a second run, and
 * cleanupRunMutex() makes a run wait for other cleanups holding it.
 */
#include "daemon/cleanup/periodic/UnlimitedCleanup.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "daemon/cleanup/CleanupRunLog.h"
#include "daemon/cleanup/CleanupText.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/operations/Backup.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Used twice: as the first line of the session log's header and as the content title.
constexpr const char* kTitle = "Automatic Delete Operation - for file(s) / folder(s) that no longer exist on your computer";

// The byte range of everything below a stored folder.
cleanup::PrefixRange below(std::string stored) {
  // The closing backslash keeps siblings out: without it the range for "\Users\ann" would also
  // take in "\Users\anna\x".
  if (stored.empty() || stored.back() != '\\') stored += '\\';
  return cleanup::prefixRange(std::move(stored));
}

// Missing only when the system says so: a file that cannot be looked at now
// (no right, an input error) is not taken as deleted.
bool isMissing(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
  // present.
  if (::lstat(path.c_str(), &st) == 0) return false;
  // ENOTDIR means that a parent folder of the path is now a file, so nothing can exist at the path
  // either.
  return errno == ENOENT || errno == ENOTDIR;
}

// Mutex for the test-and-set of the shared "isCleanupRunning" flag.
Mutex& entryMutex() {
  // One mutex for the whole process, made on first use, so several UnlimitedCleanup objects share
  // it just as they may share the flag.
  static Mutex mu;
  return mu;
}

}  // namespace

// What one run collects at its start and hands from step to step; it lives on the run's own stack,
// so nothing carries over to the next run.
struct UnlimitedCleanup::Run {
  std::string account, profile, home, folder;
  std::optional<std::string> mpc;  // the computer folder, when the account backs up several computers
  std::vector<std::string> backupSet;
  Value details, login;
  std::int32_t type = 0;
  std::unique_ptr<CleanupRunLog> log;
};

UnlimitedCleanup::UnlimitedCleanup(CleanupServices services) : services_(std::move(services)) {
  (void)requireService(services_.sessionLogs, "UnlimitedCleanup", "a session log controller");
  (void)requireService(services_.spawner, "UnlimitedCleanup", "a spawner");
  // The web service is optional in what the caller passes; the fallback goes through the daemon's
  // proxy.
  if (!services_.web) services_.web = cleanup::webThroughDaemonProxy(services_.state);
}

// The thread uses this object, so it must end first. Destroying a std::thread that is still
// joinable would also end the process.
UnlimitedCleanup::~UnlimitedCleanup() { waitForRun(); }

// The thread is moved out under the lock but joined outside it, so the lock is not held for the
// length of a run. A second caller meanwhile finds an empty thread and returns without waiting.
void UnlimitedCleanup::waitForRun() {
  std::thread t;
  {
    MutexLock lock(threadMutex_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

// True means that a thread was started, not that anything was or will be deleted: the run makes
// its own checks and may end at once.
bool UnlimitedCleanup::mervoCleanup() {
  const LDBSharedState& state = *services_.state;
  const auto& s = state.services();
  const auto login = UserFiles::readDictionary(state.files().lastLoginDetails(s.consoleUserName()));
  if (!login) return false;
  const std::string account = login->stringFor("MervoUserName");
  // The name goes into file paths next, so it has to be a plain name first.
  if (!LDBFiles::isName(account)) return false;
  const auto info = UserFiles::readDictionary(standardizePath(fillPlaceholders(s.key("UserInfoPath"), {account})));
  if (!info || info->stringFor("plan_type") != "Unlimited" || info->stringFor("access_type") != "ReadWrite")
    return false;
  // An early answer for the caller; the binding test-and-set is made on the thread itself.
  if (state.isCleanupRunning()) return false;
  // A finished thread stays joinable until it is joined, and assigning over it would end the
  // process. waitForRun takes threadMutex_ itself, so it is called before the lock below.
  waitForRun();
  MutexLock lock(threadMutex_);
  // The account is captured by value because the local variable is gone before the thread is done.
  thread_ = std::thread([this, account] { performCleaningMVunlimited(account); });
  return true;
}

// The order is fixed by what each step needs: selection, log, server, database, end of the log,
// merge. The returns before the log is opened leave no session log behind.
void UnlimitedCleanup::performCleaningMVunlimited(const std::string& account) {
  LDBSharedState& state = *services_.state;
  {
    // The lock covers just the test and the setting; for the rest of the run the flag does the
    // work.
    MutexLock lock(entryMutex());
    if (state.isCleanupRunning()) return;
    state.setIsCleanupRunning(true);
  }
  // Cleared only when the whole run, upload included, is over.
  struct Clear {
    LDBSharedState& state;
    ~Clear() { state.setIsCleanupRunning(false); }
  } clear{state};
  // Declared after the flag's guard, so it is released before the flag is cleared. While the run
  // waits here the flag is already set, and further starts are turned away.
  MutexLock serial(cleanupRunMutex());

  const auto& s = state.services();
  Run run;
  run.account = account;
  run.profile = s.consoleUserName();
  // Both names become parts of paths below, and the home folder can be found only through the
  // accounts service.
  if (!LDBFiles::isName(account) || !LDBFiles::isName(run.profile) || !s.accounts) return;
  const auto entry = s.accounts->byName(run.profile);
  if (!entry || entry->home.empty()) return;
  run.home = entry->home;
  auto login = UserFiles::readDictionary(state.files().lastLoginDetails(run.profile));
  if (!login) return;
  run.login = *login;
  // Missing details become an empty dictionary, so later look-ups need no test for absence.
  run.details = state.detailsOf(account).value_or(Value::makeDictionary({}));
  run.type = s.typeOfUser(account, 0);
  // The computer folder is set only if the account's entry has the key at "1"; otherwise run.mpc
  // stays empty and paths are used without that level.
  if (auto st = UserFiles::readDictionary(state.files().multiplePCState()))
    if (const Value* e = st->get(account); e && e->stringFor("EnableMultipleMacBackupKey") == "1")
      run.mpc = e->stringFor("MultipleMacFolderName");
  if (auto set = UserFiles::readPlist(fillPlaceholders(s.key("BackupsetPath"), {run.home, account})); set && set->isArray())
    for (const Value& v : set->array())
      if (v.isString() && !v.string().empty()) run.backupSet.push_back(v.string());
  // Standardized here, so the methods below put the "/" in front of the file name themselves.
  run.folder = standardizePath(state.files().ldbFolder(account));

  // Selected before the log is opened, so a run that finds nothing missing writes no log.
  const std::vector<std::string> selection = select(run);
  if (selection.empty()) return;

  CleanupRunLog::Account a;
  a.user = account;
  a.profile = run.profile;
  a.home = run.home;
  a.computerFolder = run.mpc.value_or("");
  a.machineName = s.machineName();
  a.type = run.type;
  // The log's files are handled with the profile user's ids and not with the daemon's.
  a.files = ProfileFiles(entry->uid, entry->gid, run.profile);
  a.login = run.login;
  a.port = engineOption(EngineOption::Port, services_.vexloServerPort(run.profile));
  a.isDefaultKey = services_.isDefaultKeySetForUser(account);
  a.header = std::string(kTitle) + "\nContents of backup set:   \n";
  a.contentTitle = kTitle;
  a.optype = std::to_string(operationKindCode(OperationKind::UnlimitedCleanup));
  a.datetimePattern = "%b %d, %Y %I:%M:%S %p";
  OnlineLogController& logs = *services_.sessionLogs;
  run.log = std::make_unique<CleanupRunLog>(s.clock(), logs);
  run.log->open(a, run.backupSet);

  // A copy is filtered, because the full selection is still needed for the count at the end.
  std::vector<std::string> paths = selection;
  MVUtility::filterUndeletableFiles(paths);
  const std::vector<std::string> deleted = deleteOnServer(run, paths);
  // Writes its lines into the run's log, so it comes before the log is finished.
  removeFromDatabase(run, deleted);
  // The count is that of the missing paths found, before undeletable ones were filtered out, and
  // not the number deleted.
  run.log->finish(selection.size(), "Delete");
  // The pending deletions join the account's database now.
  TSDatabaseWrapper merge(s.clock());
  std::string error;
  (void)merge.cleanupDatabaseAtPath(run.folder, account, &error);
}

// Collects the missing paths in the form the server uses. The set sorts them and drops duplicates,
// which arise when one root lies inside another, such as "/Users" and "/Users/ann".
std::vector<std::string> UnlimitedCleanup::select(Run& run) {
  const auto& s = services_.state->services();
  const LDBPathForms& forms = *services_.forms;
  // Checked before opening, so an account without a database simply has nothing to select.
  if (run.folder.empty() || !fs::exists(run.folder + "/" + run.account + ".mv")) return {};
  // Without this object no root can be judged; every root is then skipped and the selection is
  // empty.
  auto judge = s.cleanupAccessOf(run.account, run.profile);
  const std::vector<std::string> mountRoots = s.mounts ? s.mounts->mountRoots() : std::vector<std::string>{};
  TSDatabaseWrapper db(s.clock());
  std::string error;
  if (!db.openDatabaseAtPath(run.folder, run.account + ".mv", &error) || !db.dataBaseHandle()) {
    daemonTrace("Unlimited-plan cleanup: the database of " + run.account + " did not open: " + error);
    return {};
  }
  // Streamed: each recorded path is judged as it is read, so only the
  // missing ones are held (a million rows never are).
  std::set<std::string> missing;
  for (const std::string& root : run.backupSet) {
    // A root that cannot be judged takes no part: its files would all look deleted.
    if (!judge || !judge->isBackupSetRootAvailable(root)) {
      daemonTrace("Unlimited-plan cleanup: " + root + " cannot be judged now; skipped");
      continue;
    }
    // Byte ranges, not LIKE: a root differing only in letter case is another root.
    const cleanup::PrefixRange range = below(forms.ldbMVCleanupPathWithString(root, true, run.account, run.mpc));
    // The upper bound is exclusive, matching the half-open range that below() returns.
    std::string sql = "SELECT FILEPATH FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ?";
    SqlArguments args{SqlValue(range.low), SqlValue(range.high)};
    // A volume's files would look deleted while it is unmounted, so the root "/" leaves them out;
    // a volume listed as its own root is still judged as such. With two mounts the query gets two
    // more conditions and goes from 2 to 6 arguments.
    if (root == "/")  // the whole disk, but no volume mounted below it
      for (const std::string& m : mountRoots) {
        const cleanup::PrefixRange mounted = below(forms.ldbMVCleanupPathWithString(m, true, run.account, run.mpc));
        sql += " AND NOT (FILEPATH >= ? AND FILEPATH < ?)";
        // Arguments are bound by position, so low and high must be added in the order of the
        // question marks.
        args.push_back(SqlValue(mounted.low));
        args.push_back(SqlValue(mounted.high));
      }
    ResultSet rs = db.dataBaseHandle()->executeQuery(sql, args);
    while (rs.next()) {
      const std::string stored = rs.text(0);
      // The computer folder level is there only when the account backs up several computers.
      std::string local = forms.ldbMacPathForStringForMVCleanup(stored, run.account);
      // The disk knows nothing of the computer folder, so that level is taken off for the check
      // and put back below for the paths that are missing.
      if (run.mpc) local = forms.LDBPathByRemovingMultiplePCNameforMVCleaning(local, run.account);
      // A stored path that converts to nothing is passed over; it is not taken as missing.
      if (local.empty() || !isMissing(local)) continue;
      missing.insert(run.mpc ? forms.LDBPathByAddingMultiplePCNameforMVCleaning(local, run.account) : local);
    }
  }
  // Closed before the later steps of the run open the pending database and merge it; the result
  // sets ended with their loop rounds.
  db.closeDatabase();
  return {missing.begin(), missing.end()};
}

std::vector<std::string> UnlimitedCleanup::deleteOnServer(Run& run, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  // The account's details choose the way, and both give back the names the server reported.
  return run.details.boolFor("Account Type") ? deleteThroughEngine(run, paths) : deleteThroughRequests(run, paths);
}

// Sends one list file to one engine run, however many paths there are. After a failed run the
// names reported up to then are still returned, so they can leave the database.
std::vector<std::string> UnlimitedCleanup::deleteThroughEngine(Run& run, const std::vector<std::string>& paths) {
  const auto& s = services_.state->services();
  std::vector<std::string> list = cleanup::withThumbnailNames(paths);
  // A name with a line break would become two list entries.
  std::erase_if(list, [](const std::string& p) { return p.find_first_of("\r\n") != std::string::npos; });
  const std::string root = standardizePath(fillPlaceholders(s.key("RootUserFolder"), {run.account}));
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    fs::create_directories(root, ec);
    fs::permissions(root, fs::perms::owner_all, ec);
  }
  // The name is the same in each run, so a new list replaces the old one; cleanupRunMutex(), held
  // by the caller, keeps two runs from using it together.
  const std::string listPath = root + "/DeleteFiles.txt";
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) text += (i ? "\n" : "") + list[i];
  if (Status st = writeFileAtomically(listPath, text, 0600); !st) {
    run.log->line("Unable to delete the files Reason: the list could not be written", true, true);
    run.log->setStatus("Failure");
    // The empty result makes removeFromDatabase leave the records as they are.
    return {};
  }
  const Value loginDetails =
      UserFiles::readDictionary(fillPlaceholders(s.key("LoginDetailsFilePath"), {run.home, run.account}))
          .value_or(Value::makeDictionary({}));
  const std::string server = run.login.stringFor(run.account);
  // Both parts are joined into the engine's target argument, so they are checked before the
  // command is built.
  if (!cleanup::isServerName(server) || !LDBFiles::isName(run.account)) {
    run.log->line("Unable to delete the files Reason: no server for the account", true, true);
    run.log->setStatus("Failure");
    return {};
  }
  const bool encoded = Backup::enclKeyFileExistsForUser(run.account);
  // Asked for after the last early return, so a key file handed out here does reach its removal
  // below.
  const std::string keyFile = services_.pvtKeySessionFileForUser(run.account);
  const bool ownKey = !services_.isDefaultKeySetForUser(run.account);
  daemon::ProxyController proxy([](const std::string& v) { return MervoExtension::decryptedString(v); });
  proxy.initWithProxyDetailsFilePath(s.key("ProxySetting"));
  using E = EngineOption;
  std::vector<std::string> args =
      EngineCommand()
          .add(E::DeleteItems)
          .add(E::PasswordFile, MervoExtension::decryptedString(loginDetails.stringFor("EPassword")))
          .add(E::NoRelative)
          .addIf(encoded, E::Encode)
          .addIf(ownKey && !keyFile.empty(), E::PrivateKey, keyFile)
          .add(E::FilesFrom, listPath)
          .add(proxy.proxyArgument())
          .add(E::Port, services_.vexloServerPort(s.operationProfile()))
          .add(cleanup::lowerAscii(run.account) + "@" + server + "::mervo/");
  // An empty argument would reach the engine as a location.
  std::erase_if(args, [](const std::string& a) { return a.empty(); });

  TSCommandExcecuter engine(s.clock(), *services_.spawner);
  engine.setCommandString(standardizePath(s.key("ExecuterPathVexlo")));
  engine.setCommandArguments(args);
  const std::string serverName = loginDetails.stringFor("serverName");
  const std::string serverIP = loginDetails.stringFor("serverIP");
  // As a pair or not at all: a name without an address, or the reverse, is not passed on.
  if (!serverName.empty() && !serverIP.empty()) {
    engine.setVexloServerIP(serverName);
    engine.setServerIP(serverIP);
  }
  std::optional<std::string> errorText;
  pid_t pid = 0;
  const std::optional<std::string> output = engine.excecuteForDelete(&errorText, &pid);
  // Removed as soon as the engine is done and before its output is judged, so it goes after a
  // failure too.
  if (!keyFile.empty()) services_.removePvtKeySessionFile(keyFile);
  const cleanup::EngineDeletion read = cleanup::readEngineDeletion(output, errorText);
  // Starts with the items the engine deleted; those the server no longer had join after the loop
  // below, so that they get no "Deleted" line in the progress log.
  std::vector<std::string> deleted = read.deleted;
  const std::string time = cleanup::upperAscii(MVUtility::getSessionLogTime(s.clock()));
  for (const std::string& name : read.deleted)
    MVBackupProgressLogger::progressLogger().logMervoSession("Deleted [" + time + "] File: " + name, true);
  if (read.stopText) MVBackupProgressLogger::progressLogger().logMervoSession(*read.stopText, true);
  // What the server says it does not have is gone as well.
  deleted.insert(deleted.end(), read.missing.begin(), read.missing.end());
  if (read.failed) {
    daemonTrace("Unable to delete the files Reason: " + *errorText);
    run.log->line("Unable to delete the files Reason: " + *errorText, true, true);
    run.log->setStatus("Failure");
  }
  return deleted;
}

// Paths are packed into request addresses of limited length, and the replies tell which were
// removed. Unlike the engine's way, one failed request does not stop the others.
std::vector<std::string> UnlimitedCleanup::deleteThroughRequests(Run& run, const std::vector<std::string>& paths) {
  const std::string requestUser = run.details.stringFor("User Name");
  const std::string password = MervoExtension::decryptedString(run.details.stringFor("Password"));
  const bool w2 = run.login.stringFor(requestUser).rfind("www.", 0) == 0;
  const auto requests = AutoSync::urlForUser(requestUser, password, run.details.stringFor("WebDAVServer"), paths,
                                             AutoSync::kRequestLimit, w2);
  // These paths are in no request, so they do not come back as deleted and stay recorded.
  for (const std::string& p : requests.skipped) {
    run.log->line("Not deleted (the path does not fit in a delete request): " + p, false, true);
    run.log->setStatus("Failure");
  }
  std::vector<std::string> deleted;
  bool invalid = false;
  for (std::size_t i = 0; i < requests.urls.size(); ++i) {
    const auto reply = services_.web->fetchScript(requests.urls[i]);
    if (!reply) {
      // The address holds the password: only its number is traced.
      daemonTrace("Unlimited-plan cleanup: delete request " + std::to_string(i + 1) + " of " +
            std::to_string(requests.urls.size()) + " failed");
      run.log->setStatus("Failure");
      continue;
    }
    // One flag serves all the replies, so the line below is written once however many replies set
    // it.
    for (auto& p : AutoSync::unlinkedPaths(*reply, &invalid)) deleted.push_back(std::move(p));
  }
  if (invalid) {
    run.log->line("Invalid path.", false, true);
    run.log->setStatus("Failure");
  }
  return deleted;
}

// Logs each reported name and notes its deletion in the pending database; the caller merges that
// into the account's database afterwards.
void UnlimitedCleanup::removeFromDatabase(Run& run, const std::vector<std::string>& deleted) {
  const auto& s = services_.state->services();
  if (deleted.empty()) {
    // Nothing the server did not report is logged as deleted.
    run.log->line("No file was reported deleted by the server.", true, true);
    run.log->setStatus("Failure");
    return;
  }
  TSDatabaseWrapper pending(s.clock());
  std::string error;
  // If the pending database does not open, the names are still logged, because they are gone from
  // the server; their records stay.
  const bool open = pending.initializeDatabaseAtPath(run.folder, run.account, 0, &error);
  if (!open) daemonTrace("Unlimited-plan cleanup: no pending database for " + run.account + ": " + error);
  if (open) pending.beginTransaction();
  for (const std::string& name : deleted) {
    if (name.empty()) continue;
    run.log->line("Deleted: " + name, false, true);
    if (!open) continue;
    // Undoes the computer folder that select() put in front; the stored form is then built with
    // the same call select() uses for its roots, so both follow one path form.
    const std::string local =
        run.mpc ? services_.forms->LDBPathByRemovingMultiplePCNameforMVCleaning(name, run.account) : name;
    const std::string stored = services_.forms->ldbMVCleanupPathWithString(local, true, run.account, run.mpc);
    (void)pending.deleteRecord(stored, false, 0, &error);
  }
  if (open) {
    // Committed and closed here, because the caller's merge follows once the log is finished.
    pending.commitTransaction();
    pending.unInitializeDatabase();
  }
  run.log->flush();
}

}  // namespace tarsel
