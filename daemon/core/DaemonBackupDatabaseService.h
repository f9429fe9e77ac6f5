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
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "daemon/core/services/BackupDatabaseService.h"
#include "daemon/database/ArchiveCleanupDBRecreateController.h"
#include "daemon/database/DataBaseController.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class DaemonBackupDatabaseService final : public BackupDatabaseService,
                                          public ArchiveCleanupDBRecreateControllerProtocol {
 public:
  struct Seams {
    std::function<std::shared_ptr<DataBaseController>(const std::string& user, const std::string& profile)>
        dbControllerForUser;
    std::function<int(const std::string& user)> typeOfUser;
    std::function<std::string(const std::string& profile)> storagePort;  // "443" when unknown
    std::shared_ptr<const Accounts> accounts;
    DatabaseLocations::KeyLookup keyLookup;  // MVLocalizedString unless given
    Environment engineEnvironment = Environment::current();
    Clock* clock = nullptr;
    // Tells the requester (tag 0, the profile's client of the account); when
    // empty, the delegate given with the request sends it.
    std::function<void(const Value& message, const std::string& profile, const std::string& user)> sendToClient;
    // Drops the registry's reference to a finished rebuild; when empty, the
    // delegate's registry does.
    std::function<void(const std::string& profile, const std::string& user)> forgetRecreation;
  };

  explicit DaemonBackupDatabaseService(Seams seams);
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

  Seams seams_;
  Mutex mu_;
  std::set<std::pair<std::string, std::string>> running_ TARSEL_GUARDED_BY(mu_);  // (profile, user) of rebuilds in flight
  std::atomic<TarselDaemonController*> delegate_{nullptr};  // the requester's daemon controller
  DispatchQueue background_;
};

}  // namespace tarsel
