/*
 * Carries out backup-database requests for a profile and account, looking the database up anew for
 * each request. Removing restore-deleted files is queued on a serial background queue, while a
 * rebuild is started at once and ends through a callback on another thread. The set of running
 * rebuilds ties start and end together: a pair enters it before the controller is made and leaves
 * it on failure or completion. Outcomes go to the client through report().
 */
#include "daemon/core/local_storage/DaemonBackupDatabaseService.h"

#include <unistd.h>

#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/dedup/FileCountAccess.h"
#include "daemon/database/dedup/FileTableAccess.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// Empty lines are dropped, so "a\n\nb\n" gives "a" and "b", and a last line without a newline is
// kept. The loop ends because the final end is text.size(), which puts start one past it.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

void RegistryRecreations::forgetRecreation(const std::string& profile, const std::string& user) {
  registry_.RemoveArchiveCleanupDBRecreateControllerForProfile(profile, user);
}

DaemonBackupDatabaseService::DaemonBackupDatabaseService(Services services)
    : services_(std::move(services)), background_("DaemonBackupDatabaseService", services_.clock) {
  // Filled in once here, so each rebuild can be handed the key table without a null test.
  if (!services_.keys) services_.keys = std::make_shared<ShippedKeyTable>();
  requireService(services_.spawner, "DaemonBackupDatabaseService", "a spawner");
}

// Queued tasks hold a plain pointer to this object, so they must finish before its members go.
DaemonBackupDatabaseService::~DaemonBackupDatabaseService() { waitForBackgroundWork(); }

void DaemonBackupDatabaseService::waitForBackgroundWork() {
  // The queue is serial, so an empty task run synchronously returns only after all earlier tasks
  // have run.
  background_.sync([] {});
}

// A result of 0 can also mean that there is no database for this user and profile.
std::int64_t DaemonBackupDatabaseService::getEmptyChecksumTotalFileCountForProfile(const std::string& user,
                                                                                  const std::string& profile,
                                                                                  const std::string& backupType) {
  auto db = services_.databases ? services_.databases->databaseOf(user, profile).counts : nullptr;
  return db ? db->getEmptyChecksumTotalFileCountForProfile(profile, backupType) : 0;
}

void DaemonBackupDatabaseService::copyMainDBToCacheDB(const std::string& user, const std::string& profile) {
  if (auto db = services_.databases ? services_.databases->databaseOf(user, profile).files : nullptr)
    db->copyMainDBToCacheDB();
}

void DaemonBackupDatabaseService::removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser(
    const std::string& user, const std::string& profile) {
  // The names are copied into the task because the caller's strings may be gone when it runs.
  background_.async([this, user, profile] { removeRestoreDeletedFiles(user, profile); });
}

// Runs on the background queue. The account type decides both the list's name and its format: type
// 0 has a plist that maps each computer to an array of paths, and other types have plain text with
// one path per line.
void DaemonBackupDatabaseService::removeRestoreDeletedFiles(const std::string& user, const std::string& profile) {
  auto db = services_.databases ? services_.databases->databaseOf(user, profile).cleanup : nullptr;
  if (!db) {
    daemonTrace("DeleteFilesFromDB: no backup database for " + user + " at " + profile);
    return;
  }
  const int type = services_.accountKinds ? services_.accountKinds->typeOfUser(user) : 1;
  const std::string listPath =
      db->cleanupListPath(type == 0 ? "RestoreDeletedFilesProductionList" : "RestoreDeletedFilesList");
  if (listPath.empty()) return;
  if (type != 0) {
    auto text = readWholeFile(listPath);
    if (text) db->removeDeletedFilesFromMvfile_cleanup(splitLines(*text), profile, "Online");
  } else {
    auto lists = readPlistFile(listPath);
    if (lists && lists->isDictionary()) {
      for (const auto& [computer, paths] : lists->dictionary()) {
        // Entries of the wrong kind are skipped one by one, so a bad value for one computer does
        // not keep the others from being cleaned up.
        if (!paths.isArray()) continue;
        std::vector<std::string> files;
        for (const auto& p : paths.array())
          if (p.isString()) files.push_back(p.string());
        db->removeDeletedFilesFromProductionMvfile_cleanup(files, profile, "Online", computer);
      }
    } else if (lists) {
      daemonTrace("DeleteFilesFromDB: " + listPath + " is not a dictionary of computers; nothing removed");
    }
  }
  ::unlink(listPath.c_str());
}

// Returns the controller for the caller to keep while the rebuild runs, or nullptr when it was
// refused or could not start. In both of those cases the client has already been told of the
// failure.
std::shared_ptr<RegistryObject> DaemonBackupDatabaseService::startArchiveCleanupDBRecreation(
    const Value& details, TarselDaemonController* delegate) {
  const std::string profile = details.stringFor("ProfileName");
  const std::string user = details.stringFor("UserName");
  {
    MutexLock g(mu_);
    if (delegate) delegate_.store(delegate);
    // Testing and marking are one step under the lock, so two requests for the same pair cannot
    // both pass. The key is the pair: two accounts may rebuild at the same profile at once.
    if (!running_.insert({profile, user}).second) {
      daemonTrace("RecreateArchiveCleanupDB: a rebuild for " + user + " at " + profile + " runs already; refused");
      report(profile, user, false);
      return nullptr;
    }
  }
  ArchiveCleanupDBRecreateController::Services services;
  services.cleanup = services_.databases ? services_.databases->databaseOf(user, profile).cleanup : nullptr;
  services.accounts = services_.accounts.get();
  services.keys = services_.keys;
  services.storagePort = services_.ports ? services_.ports->storagePort(profile) : "443";
  services.environment = services_.engineEnvironment;
  services.clock = services_.clock;
  services.spawner = services_.spawner;
  auto controller = std::make_shared<ArchiveCleanupDBRecreateController>(details, std::move(services));
  // Set before the start, because the end of the rebuild arrives on another thread and needs
  // somewhere to report to.
  controller->setDelegate(this);
  if (!controller->InitializeArchiveCleanupDBRecreation()) {
    {
      // The mark is withdrawn when the start fails; otherwise each later request for this pair
      // would be refused as already running.
      MutexLock g(mu_);
      running_.erase({profile, user});
    }
    report(profile, user, false);
    return nullptr;
  }
  return controller;
}

// Called on the engine runner's thread, which is why running_ is locked and delegate_ is atomic.
void DaemonBackupDatabaseService::ArchiveCleanupDBRecreationComplete(ArchiveCleanupDBRecreateController& controller,
                                                                     bool isSuccessfull) {
  // Copied out first, since the last step makes the registry drop its reference to the controller
  // and the names are still needed there.
  const std::string profile = controller.profileName();
  const std::string user = controller.userName();
  report(profile, user, isSuccessfull);
  daemonTrace("ArchiveCleanupDBRecreationComplete");
  TarselDaemonController* delegate = delegate_.load();
  {
    MutexLock g(mu_);
    running_.erase({profile, user});
  }
  if (services_.recreations) services_.recreations->forgetRecreation(profile, user);
  else if (delegate) delegate->registry().RemoveArchiveCleanupDBRecreateControllerForProfile(profile, user);
}

// Sends only a success mark, so a refused rebuild looks to the client like a failed one. It takes
// no lock of its own and can be called with mu_ held. With neither a message service nor a
// delegate, nothing is sent.
void DaemonBackupDatabaseService::report(const std::string& profile, const std::string& user, bool success) {
  Value message = Value::makeDictionary(
      {{"type", Value("ArchiveCleanupDBRecreationComplete")},
       {"data", Value::makeDictionary({{"isSuccessFull", Value(success)}})}});
  if (services_.messages) {
    services_.messages->toClientOfProfile(message, 0, profile, user);
    return;
  }
  if (TarselDaemonController* delegate = delegate_.load())
    delegate->monitorMessages().toClientOfProfile(message, 0, profile, user);
}

}  // namespace tarsel
