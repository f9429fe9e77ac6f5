// The periodic cleanup's deletion: list files, one engine run per list, and
// the removal of what the engine reported deleted from the daemon's records.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "daemon/cleanup/CleanupRunLog.h"
#include "daemon/cleanup/CleanupText.h"
#include "daemon/cleanup/periodic/PeriodicCleanup.h"
#include "daemon/cleanup/periodic/PeriodicCleanupPass.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/operations/Backup.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace fs = std::filesystem;


// Everything after the two early exits works from list files on disk: the chosen paths are split,
// written out, and each file gets its own engine run followed at once by its own record removal.
// So when a later run fails, what the earlier runs deleted has already left the records.
void PeriodicCleanup::deleteFilesForPeriodicCleanup(Pass& pass, const std::vector<std::string>& chosen) {
  std::vector<std::string> list = cleanup::withThumbnailNames(chosen);
  // A name with a line break would become two list entries.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const std::string& p) {
                              const bool bad = p.find('\n') != std::string::npos || p.find('\r') != std::string::npos;
                              if (bad) daemonTrace("Periodic cleanup: a path with a line break is not deleted");
                              return bad;
                            }),
             list.end());
  // The line-break filter can empty a list that had paths in it, so this test has to come after
  // it.
  if (list.empty()) {
    uploadSessionLog(pass);
    return;
  }
  // Types 1 and 2 are the de-duplicating accounts; the same test is repeated in the two methods
  // below and must stay the same in all three.
  const bool dedup = pass.type == 1 || pass.type == 2;
  // The engine command of a de-duplicating account carries the device id, so it is looked up
  // before anything is written to disk. Other account types go on with an empty id.
  pass.deviceId = services_.deviceIdForUser(pass.user);
  if (dedup && pass.deviceId.empty()) {
    daemonTrace("Periodic cleanup: no device id is recorded for the account; nothing is deleted");
    pass.log->line("Unable to delete the files Reason: no device id is recorded for the account", true, true);
    pass.log->setStatus("Failure");
    pass.log->flush();
    uploadSessionLog(pass);
    return;
  }
  const std::string root = standardizePath(fillPlaceholders(key("RootUserFolder"), {pass.user}));
  pass.workFolder = root + "/Operation/ArchiveCleanup";
  // Leftovers of an earlier pass go first. Otherwise a list file that could not be written now
  // might be found under the same name from last time, and old paths would be sent to the engine.
  MVUtility::removeFile(pass.workFolder);
  std::error_code ec;
  fs::create_directories(pass.workFolder, ec);
  // Errors of these calls are not looked at here; if the folder could not be made, the list files
  // are missing and the check before each run notices it.
  fs::permissions(pass.workFolder, fs::perms::owner_all, ec);
  const auto lists = splitIntoListFiles(std::move(list));
  {
    MutexLock lock(mu_);  // the list files are written whole, one writer at a time
    for (std::size_t n = 0; n < lists.size(); ++n) {
      std::string text;
      // The line break goes between entries and not after the last one: "a" and "b" become "a\nb",
      // so the list does not end in an empty entry.
      for (std::size_t i = 0; i < lists[n].size(); ++i) text += (i ? "\n" : "") + lists[n][i];
      if (Status s = writeFileAtomically(pass.workFolder + "/file_" + std::to_string(n) + ".txt", text, 0600); !s)
        daemonTrace("Periodic cleanup: list file " + std::to_string(n) + " not written: " + s.message());
    }
  }
  // Set once, before the first run. Inside the loop it would cover up a "Failure" left by an
  // earlier list.
  pass.log->setStatus("Success");
  // The index is unsigned, so it is tested and then lowered: with three lists the body sees 2, 1,
  // 0 and the loop ends without wrapping round.
  for (std::size_t n = lists.size(); n-- > 0;) {
    const std::string listPath = pass.workFolder + "/file_" + std::to_string(n) + ".txt";
    struct stat st {};
    // lstat does not follow links, so a symbolic link under the list's name does not count as a
    // list file.
    if (::lstat(listPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // the runs end quietly
    const bool ok = runOneList(pass, listPath);
    // Called after a failed run too, because the engine may have deleted some items before its
    // error. Counting down makes n == 0 the last list.
    deleteFilesFromCleanupTables(pass, ok, n == 0);
    // The lists not yet run keep their records, since records are removed by reported name and not
    // by what was asked for.
    if (!ok) break;
    if (n > 0) daemonTrace("Restarting cleanup for next file path");
  }
  daemonTrace("Periodic cleanup finished");
  MVUtility::removeFile(pass.workFolder);
}

// Runs the engine once for one list file and adds the names that leave the records to
// pass.deletedNames. The result says whether the engine reported a failure; names may have been
// added in either case.
bool PeriodicCleanup::runOneList(Pass& pass, const std::string& list) {
  const std::string user = pass.user;
  daemon::ProxyController proxy([](const std::string& s) { return MervoExtension::decryptedString(s); });
  proxy.initWithProxyDetailsFilePath(key("ProxySetting"));
  const std::string keyFile = services_.pvtKeySessionFileForUser(user);
  const Value& login = pass.login;
  // The sign-in details hold the server under the account's own name as the key.
  const std::string server = login.stringFor(user);
  std::string serverName, serverIP;
  if (login.contains(user)) {
    serverName = login.stringFor("serverName");
    serverIP = login.stringFor("serverIP");
  }
  using E = EngineOption;
  // For accounts that are not de-duplicating this decides the encode option; for every type it
  // also decides whether the password file is passed.
  const bool encoded = Backup::enclKeyFileExistsForUser(user);
  const bool dedup = pass.type == 1 || pass.type == 2;
  const bool ownKey = !services_.isDefaultKeySetForUser(user);
  EngineCommand command;
  command.add(E::DeleteItems);
  if (dedup) command.add({E::Encode, E::XmlOutput});
  else command.add(E::NoRelative).addIf(encoded, E::Encode);
  // Without the encoded key file the password file does not go either.
  if (login.contains("EPassword") && encoded)
    command.add(E::PasswordFile, MervoExtension::decryptedString(login.stringFor("EPassword")));
  command.addIf(ownKey && !keyFile.empty(), E::PrivateKey, keyFile);
  command.addIf(dedup, E::DeviceId, pass.deviceId);
  command.add(E::FilesFrom, list).add(proxy.proxyArgument()).add(E::Port, services_.vexloServerPort(pass.profile));
  // The target joins account, server and module: account "Ann" on server "s1" gives
  // "ann@s1::home/" for type 1 and "ann@s1::mervo/" for type 0.
  command.add(cleanup::lowerAscii(user) + "@" + server + (dedup ? "::home/" : "::mervo/"));
  const std::vector<std::string> args = std::move(command).arguments();

  TSCommandExcecuter engine(services_.state->services().clock(), *services_.spawner);
  engine.setCommandString(standardizePath(key(dedup ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo")));
  engine.setCommandArguments(args);
  // Name and address are handed over as a pair; with one of them empty the engine gets neither.
  if (!serverIP.empty() && !serverName.empty()) {
    engine.setVexloServerIP(serverName);
    engine.setServerIP(serverIP);
  }
  daemonTrace("Periodic cleanup started for file path " + list);
  std::optional<std::string> errorText;
  pid_t pid = 0;
  const std::optional<std::string> output = engine.excecuteForDelete(&errorText, &pid);
  const cleanup::EngineDeletion read = cleanup::readEngineDeletion(output, errorText);
  const bool ok = !read.failed;
  // Names the engine reports deleted leave the records whether or not it
  // also reported an error: they are gone from the server either way.
  for (const std::string& name : read.deleted) {
    // The name is kept as the engine gave it, first folder included, because the plain database's
    // removal needs that form. Just the log line below is shortened.
    pass.deletedNames.push_back(name);
    MVBackupProgressLogger::progressLogger().logMervoSession(
        "Deleted [" + cleanup::upperAscii(MVUtility::getSessionLogTime(services_.state->services().clock())) +
            "] File: " + (dedup ? cleanup::withoutFirstFolder(name) : name),
        true);
  }
  if (read.stopText) MVBackupProgressLogger::progressLogger().logMervoSession(*read.stopText, true);
  // Items the server no longer has leave the records too.
  for (const std::string& name : read.missing) pass.deletedNames.push_back(name);
  if (!ok) {
    daemonTrace("Unable to delete the files Reason: " + *errorText);
    pass.log->line("Unable to delete the files Reason: " + *errorText, true, true);
    pass.log->setStatus("Failure");
    daemonTrace("Periodic cleanup failed for file path " + list);
  } else {
    daemonTrace("Periodic cleanup succesfully for file path " + list);
  }
  // The key file is asked for anew in each run, so it can go after each one, failed or not. It
  // must outlive the engine run, which is given its path.
  if (!keyFile.empty()) services_.removePvtKeySessionFile(keyFile);
  return ok;
}

// Moves the names gathered by runOneList out of the records and into the session log, then empties
// the list so that the next run starts with none.
void PeriodicCleanup::deleteFilesFromCleanupTables(Pass& pass, bool ok, bool last) {
  const bool dedup = pass.type == 1 || pass.type == 2;
  // Has to come before the names are shortened and cleared below, as it reads pass.deletedNames
  // itself.
  if (!dedup) deleteFromOldDBPostPeriodicCleanup(pass);
  std::vector<std::string> local;
  for (const std::string& name : pass.deletedNames)
    if (!name.empty()) local.push_back(dedup || pass.type == 0 ? cleanup::withoutFirstFolder(name) : name);
  pass.deletedNames.clear();
  // There may be no cleanup table for the profile; the log lines are still written then.
  if (pass.db && !local.empty()) {
    if (pass.type == 0)
      pass.db->removeDeletedFilesFromProductionMvfile_cleanup(local, pass.profile, "Online", pass.mpc);
    else
      pass.db->removeDeletedFilesFromMvfile_cleanup(local, pass.profile, "Online");
  }
  const std::string time = cleanup::upperAscii(MVUtility::getSessionLogTime(services_.state->services().clock()));
  for (const std::string& p : local) pass.log->line("Deleted [" + time + "] File: " + p, false, true);
  // This counts as a failure even when the engine run itself reported no error.
  if (local.empty()) {
    // Nothing the server reported deleted is logged as deleted.
    pass.log->line("No file was reported deleted by the server.", false, true);
    pass.log->setStatus("Failure");
  }
  pass.log->flush();
  // After a failed run, and after the last list file.
  if (!ok || last) uploadSessionLog(pass);
}

// Works in two steps: the deletions are noted in a pending database, which is then merged into the
// account's own. The merge is also tried when there are no names or the pending database did not
// open.
void PeriodicCleanup::deleteFromOldDBPostPeriodicCleanup(Pass& pass) {
  const std::string folder = services_.state->files().ldbFolder(pass.user);
  // The file name is appended directly, so the folder text must already end in a slash.
  if (folder.empty() || !fs::exists(folder + pass.user + ".mv")) return;
  if (!pass.deletedNames.empty()) {
    TSDatabaseWrapper pending(services_.state->services().clock());
    std::string error;
    if (pending.initializeDatabaseAtPath(standardizePath(folder), pass.user, 0, &error)) {
      // One transaction spans all the names, so they are committed together and not one by one.
      pending.beginTransaction();
      for (const std::string& name : pass.deletedNames) {
        if (name.empty()) continue;
        // The computer folder is taken off first and the stored form is then built from the bare
        // local path and pass.mpc, so the key does not depend on how the engine wrote that level.
        const std::string local = services_.forms->pathByRemovingMultiplePCNameForPeriodicCleanup(name);
        const std::string stored =
            services_.forms->ldbPeriodicCleanupPathWithString(local, true, pass.mpc, pass.user);
        (void)pending.deleteRecord(stored, false, 0, &error);
      }
      pending.commitTransaction();
      pending.unInitializeDatabase();
    } else {
      daemonTrace("Periodic cleanup: no pending database for " + pass.user + ": " + error);
    }
  }
  // The pending database is closed by now; its scope ended above, before the merge starts.
  TSDatabaseWrapper merge(services_.state->services().clock());
  std::string error;
  (void)merge.cleanupDatabaseAtPath(folder, pass.user, &error);
}

}  // namespace tarsel
