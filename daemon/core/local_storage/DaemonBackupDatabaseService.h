#pragma once
// DaemonBackupDatabaseService: the backup-database work that the daemon's
// messages ask for, over the profiles' DataBaseControllers:
//  - "DeleteFilesFromDB" (not "Local"): the files the main desktop
//    application deleted from the server leave the cleanup table;
//  - "RecreateArchiveCleanupDB": a rebuild of the cleanup database from the
//    engine's search, one at a time per profile and account, whose outcome
//    goes back to the requester as "ArchiveCleanupDBRecreationComplete".
// The daemon core has already checked that the sender owns the profile.
//
// Threads: the members are called from the daemon's main queue; the
// restore-delete work runs on the service's own serial queue; a rebuild's
// end arrives on its engine runner's thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/core/services/BackupDatabaseService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/StoragePortService.h"
#include "daemon/database/controller/ArchiveCleanupDBRecreateController.h"
#include "foundation/keys/KeyTableService.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class UserDS;

// Where the finished archive-cleanup rebuilds are kept until they end (the
// user registry in the program).
class RecreationRegistryService {
 public:
  virtual ~RecreationRegistryService() = default;
  virtual void forgetRecreation(const std::string& profile, const std::string& user) = 0;
};

// The program's: the user registry that holds the rebuilds (it must outlive
// this object).
class RegistryRecreations final : public RecreationRegistryService {
 public:
  explicit RegistryRecreations(UserDS& registry) : registry_(registry) {}
  void forgetRecreation(const std::string& profile, const std::string& user) override;

 private:
  UserDS& registry_;
};

class DaemonBackupDatabaseService final : public BackupDatabaseService,
                                          public ArchiveCleanupDBRecreateControllerProtocol {
 public:
  // A missing service: no database (nothing done), account type 1, port
  // "443", the shipped key table; the outcome goes through the requester's daemon controller and
  // its registry forgets the finished rebuild.
  struct Services {
    std::shared_ptr<const BackupDatabaseLookupService> databases;
    std::shared_ptr<const AccountKindService> accountKinds;
    std::shared_ptr<const StoragePortService> ports;
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const KeyTableService> keys;  // the shipped table when null
    Environment engineEnvironment = Environment::current();
    Clock* clock = nullptr;
    Spawner* spawner = nullptr;  // required: starts the rebuilds' engine
    // Tells the requester (tag 0, the profile's client of the account); when
    // null, the monitor messages of the controller given with the request.
    std::shared_ptr<MonitorMessageService> messages;
    // Drops the registry's reference to a finished rebuild; when null, the
    // registry of the controller given with the request does.
    std::shared_ptr<RecreationRegistryService> recreations;
  };

  explicit DaemonBackupDatabaseService(Services services);
  ~DaemonBackupDatabaseService() override;

  std::int64_t getEmptyChecksumTotalFileCountForProfile(const std::string& user, const std::string& profile,
                                                        const std::string& backupType) override;
  void copyMainDBToCacheDB(const std::string& user, const std::string& profile) override;
  void removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser(const std::string& user,
                                                                const std::string& profile) override;
  std::shared_ptr<RegistryObject> startArchiveCleanupDBRecreation(const Value& details,
                                                                 TarselDaemonController* delegate) override;
  void ArchiveCleanupDBRecreationComplete(ArchiveCleanupDBRecreateController& controller,
                                          bool isSuccessfull) override;

  // Waits until the restore-delete work queued so far has run.
  void waitForBackgroundWork();

 private:
  void removeRestoreDeletedFiles(const std::string& user, const std::string& profile);
  void report(const std::string& profile, const std::string& user, bool success);

  Services services_;
  Mutex mu_;
  std::set<std::pair<std::string, std::string>> running_ TARSEL_GUARDED_BY(mu_);  // (profile, user) of rebuilds in flight
  std::atomic<TarselDaemonController*> delegate_{nullptr};  // the requester's daemon controller
  DispatchQueue background_;
};

}  // namespace tarsel
