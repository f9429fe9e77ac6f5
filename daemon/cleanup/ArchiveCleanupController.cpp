/*
 * Runs the archive cleanup of one account and profile in two phases. The fetch phase works out the
 * backup set, has the cleanup database write the list of files for it, and can tell the profile's
 * client how that went. The completion phase reads a result file back, after checking where it
 * lies and who owns it, drops its entries from the database and removes the file. Both phases
 * share a database handle that is looked up on first need and kept under mu_. The account type
 * picks between the production and the ordinary database calls in both phases.
 */
#include "daemon/cleanup/ArchiveCleanupController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "daemon/cleanup/CleanupBackupSet.h"
#include "daemon/cleanup/CleanupText.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

MVBackupProgressLogger& log() { return MVBackupProgressLogger::progressLogger(); }

// Resolves links and dot segments; nullopt when the path does not exist or cannot be resolved,
// which callers treat as a refusal.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

ArchiveCleanupController::ArchiveCleanupController(Services services, std::string user, std::string profile)
    : services_(std::move(services)), user_(std::move(user)), profile_(std::move(profile)) {}

std::string ArchiveCleanupController::userName() const {
  MutexLock lock(mu_);
  return user_;
}

std::string ArchiveCleanupController::profileName() const {
  MutexLock lock(mu_);
  return profile_;
}

void ArchiveCleanupController::setCleanupAccess(std::shared_ptr<CleanupAccess> db) {
  MutexLock lock(mu_);
  db_ = std::move(db);
}

// Returns the handle set by setCleanupAccess, or looks one up and keeps it. A null result is not
// remembered as a failure, so the next call looks again.
std::shared_ptr<CleanupAccess> ArchiveCleanupController::database() {
  {
    MutexLock lock(mu_);
    if (db_) return db_;
  }
  // The look-up runs with mu_ released, because userName() and profileName() each take that same
  // lock.
  auto db = services_.databases ? services_.databases->databaseOf(userName(), profileName()).cleanup : nullptr;
  MutexLock lock(mu_);
  // Another thread may have stored a handle while the lock was free; the first one stored wins,
  // and both callers get it.
  if (!db_) db_ = db;
  return db_;
}

std::vector<std::string> ArchiveCleanupController::backupSetForCleanup() const {
  std::optional<AccountEntry> entry;
  const std::string profile = profileName();
  // The profile name is checked before the account look-up and the user name before the set is
  // built; failing either check, or having no account, gives an empty set.
  if (services_.accounts && isSinglePathComponent(profile)) entry = services_.accounts->byName(profile);
  if (!entry || !isSinglePathComponent(userName())) return {};
  return cleanup::backupSetForCleanup({entry->home, userName(), services_.mounts.get(), "archive cleanup & cdp"},
                                      std::nullopt);
}

// Same checks as backupSetForCleanup, but the chosen paths go to the shared helper in place of
// nullopt.
std::vector<std::string> ArchiveCleanupController::filterBackupSet(const std::vector<std::string>& chosen) const {
  std::optional<AccountEntry> entry;
  const std::string profile = profileName();
  if (services_.accounts && isSinglePathComponent(profile)) entry = services_.accounts->byName(profile);
  if (!entry || !isSinglePathComponent(userName())) return {};
  return cleanup::backupSetForCleanup({entry->home, userName(), services_.mounts.get(), "archive cleanup & cdp"},
                                      chosen);
}

void ArchiveCleanupController::send(const std::string& state) {
  if (!services_.messages) return;
  const std::string profile = profileName();
  const std::string user = userName();
  services_.messages->toClientOfProfile(
      Value::makeDictionary({{"type", Value("archiveCleanup")},
                             {"data", Value::makeDictionary({{"profile", Value(profile)},
                                                             {"UserName", Value(user)},
                                                             {"backuptype", Value("Online")},
                                                             {"state", Value(state)}})}}),
      kTag, profile, user);
}

bool ArchiveCleanupController::fetch(const std::vector<std::string>& set, bool notify) {
  auto db = database();
  const std::string profile = profileName();
  // Without an account kind service the type falls back to 0, which selects the production call
  // below.
  const std::int32_t type = services_.accountKinds ? services_.accountKinds->typeOfUser(userName()) : 0;
  bool ok = false;
  if (db)
    ok = type == 0 ? db->fetchAndWriteFilesForProductionCleanupForProfile(profile, "Online", set)
                   : db->fetchAndWriteFilesForCleanupForProfile(profile, "Online", set);
  else
    log().logDedupTrace("ArchiveCleanup: no backup database for " + userName() + " at " + profile, true);
  // With notify false the outcome is neither logged here nor sent; the caller has only the return
  // value. A missing database counts as an error.
  if (notify) {
    log().logDedupTrace(ok ? "ArchiveCleanup FetchComplete " : "ArchiveCleanup FetchError", true);
    send(ok ? "FetchComplete" : "Error");
  }
  return ok;
}

void ArchiveCleanupController::prepareArchiveCleanup(const std::shared_ptr<CleanupAccess>& database,
                                                     const std::string& profile, const std::string& user) {
  // A controller stays bound to the user and profile it was built with, so a handle for another
  // pair is refused rather than mixed into this account's cleanup.
  if (profile != profileName() || user != userName()) {
    log().logDedupTrace("ArchiveCleanup: the controller of " + userName() + " at " + profileName() +
                            " was handed " + user + " at " + profile + "; not prepared",
                        true);
    return;
  }
  // A null database leaves the current handle in place, and database() can still look one up
  // later.
  if (database) setCleanupAccess(database);
}

bool ArchiveCleanupController::performCleanupForArchiveCleanup(bool notify) {
  // The flag stays set after the fetch returns; completeCleanupOperationForFilePath clears it.
  inProgress_ = true;
  const auto set = backupSetForCleanup();
  // The earlier list is removed before the fetch, so a failed fetch cannot leave old entries to be
  // taken for new ones.
  if (auto db = database()) MVUtility::removeFile(db->cleanupListPath("ArchiveCleanupFileList"));
  return fetch(set, notify);
}

bool ArchiveCleanupController::performSelectiveCleanupForArchiveCleanup(const std::vector<std::string>& chosen) {
  inProgress_ = true;
  return fetch(filterBackupSet(chosen), true);
}

void ArchiveCleanupController::completeCleanupOperationForFilePath(const std::optional<std::string>& path) {
  inProgress_ = false;
  removeEntriesFromMvfile_cleanupAfterCleanupSuccess(path);
}

// Returns the lines of the result file, or nullopt when any check fails. On success, identity
// receives the device and inode of the file that was read, so the caller can recognise it again.
std::optional<std::vector<std::string>> ArchiveCleanupController::readResultFile(
    const std::string& path, std::pair<dev_t, ino_t>* identity) const {
  const std::string profile = profileName();
  std::optional<AccountEntry> entry;
  if (services_.accounts && isSinglePathComponent(profile)) entry = services_.accounts->byName(profile);
  if (!entry || entry->home.empty()) {
    log().logAppInterfaceTrace("Archive cleanup result file refused: profile " + profile + " has no home folder", true);
    return std::nullopt;
  }
  // The file itself must not be a link, and every folder above it must
  // resolve inside the profile's home folder.
  const auto home = realPath(entry->home);
  const std::size_t slash = path.find_last_of('/');
  // For "/home/anna/out/list.txt" the folder part is "/home/anna/out". If "out" is a link to
  // "/tmp", the folder resolves to "/tmp" and the file is refused below.
  const auto folder = slash == std::string::npos ? std::nullopt : realPath(slash == 0 ? "/" : path.substr(0, slash));
  // A path without a slash leaves folder empty, so the test stops before slash + 1 is computed
  // from npos. The last condition refuses a path ending in a slash, which has no file name.
  if (!home || !folder || !cleanup::isAtOrBelow(*folder, *home) || slash + 1 >= path.size()) {
    log().logAppInterfaceTrace("Archive cleanup result file refused (outside the profile's home): " + path, true);
    return std::nullopt;
  }
  const std::string resolved = *folder + "/" + path.substr(slash + 1);
  // O_NOFOLLOW makes the open fail if the last component is a link. O_NONBLOCK keeps a FIFO
  // without a writer from hanging the open; the regular file test then rejects it.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log().logAppInterfaceTrace("Archive cleanup result file refused (missing or a link): " + path, true);
    return std::nullopt;
  }
  struct stat st {};
  std::string bytes;
  // The checks use fstat on the open descriptor, so they describe the very file that is read, even
  // if the path is replaced meanwhile. The owner must be the profile's account.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == entry->uid &&
            static_cast<std::size_t>(st.st_size) <= kMaxResultBytes;
  if (ok) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read error discards everything gathered so far, so a partial list is not handed on.
      if (n < 0) { ok = false; break; }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      // The size is tested again while reading because the file can grow after fstat. Exactly
      // kMaxResultBytes is still accepted.
      if (bytes.size() > kMaxResultBytes) { ok = false; break; }
    }
  }
  ::close(fd);
  if (!ok) {
    log().logAppInterfaceTrace("Archive cleanup result file refused (not a regular file of " + profile + "): " + path,
                               true);
    return std::nullopt;
  }
  if (identity) *identity = {st.st_dev, st.st_ino};
  return cleanup::splitLines(bytes);
}

void ArchiveCleanupController::removeEntriesFromMvfile_cleanupAfterCleanupSuccess(
    const std::optional<std::string>& path) {
  log().logAppInterfaceTrace("removeEntriesFromMvfile_cleanupfor file path: " + path.value_or("(null)"), true);
  struct stat st {};
  if (!path || path->empty() || ::lstat(path->c_str(), &st) != 0) {
    log().logAppInterfaceTrace("File path doesn't exist to delete: " + path.value_or("(null)") + " ", true);
    return;
  }
  std::pair<dev_t, ino_t> identity{};
  auto lines = readResultFile(*path, &identity);
  // A refused file is left on disk and the database is not touched.
  if (!lines) return;
  log().logAppInterfaceTrace("removeEntriesFromMvfile_cleanupAfterCleanupSuccess ", true);
  if (auto db = database()) {
    const std::string profile = profileName();
    const std::int32_t type = services_.accountKinds ? services_.accountKinds->typeOfUser(userName()) : 0;
    if (type == 0)
      db->removeDeletedFilesFromProductionMvfile_cleanup(
          *lines, profile, "Online", services_.computerNames ? services_.computerNames->currentMPCName(userName()) : std::string());
    else
      db->removeDeletedFilesFromMvfile_cleanup(*lines, profile, "Online");
  }
  // The file read is the one removed: a swap in between is left alone.
  struct stat now {};
  if (::lstat(path->c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == identity.first &&
      now.st_ino == identity.second)
    ::unlink(path->c_str());
}

std::function<std::shared_ptr<RegistryArchiveCleanup>(const std::string&, const std::string&)>
makeArchiveCleanupFactory(ArchiveCleanupController::Services services) {
  // The lambda holds its own copy of services, so it can outlive the caller's. Each call makes a
  // new controller, with no handle shared between them through this factory.
  return [services](const std::string& user, const std::string& profile) -> std::shared_ptr<RegistryArchiveCleanup> {
    return std::make_shared<ArchiveCleanupController>(services, user, profile);
  };
}

}  // namespace tarsel
