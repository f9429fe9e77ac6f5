#pragma once
// LocalDatabaseServices: what the local-database services are handed: the
// daemon controller's facts, the user registry's databases and the work of
// the layers beside them. The program fills them (makeLocalDatabaseLayer
// fills the controller's and the registry's; main the rest); tests hand in
// small fakes. A missing service answers "", false or nothing; a missing
// machine-details report or clean-up layer is traced as skipped.
//
// Every service must be safe from any thread. The pointers must outlive the
// services.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/dedup/FileStatusAccess.h"
#include "daemon/database/local/LocalFileDatabaseServices.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/values/Value.h"

namespace tarsel {

class LocalDatabaseQueueWrapper;
class DistributedNotifications;
class RunLoop;

// The signed-in user as the daemon controller keeps it.
class DaemonUserService {
 public:
  virtual ~DaemonUserService() = default;
  virtual std::string legacyUserName() const = 0;   // the older product's user name
  virtual std::string consoleUserName() const = 0;  // the Mac user at the console
  virtual std::string serverRoot() const = 0;       // server root of the current account
  // Loads the account of the console user's last-login details into the controller.
  virtual void loadLoginDetails(const Value& loginDetails) = 0;
};

// The operation the daemon runs now.
class CurrentOperationService {
 public:
  virtual ~CurrentOperationService() = default;
  virtual std::string operationProfile() const = 0;
  virtual bool isContinuousBackupRunning() const = 0;
};

// Whether the current operation is a local backup (the core operation
// pipeline knows; it is made after the local-database layer).
class LocalBackupRunService {
 public:
  virtual ~LocalBackupRunService() = default;
  virtual bool isLocalBackupRunning() const = 0;
};

// The restore database of a drive (the user registry's queue wrapper of the
// file), and its release when a batch is done.
class RestoreDatabaseService {
 public:
  virtual ~RestoreDatabaseService() = default;
  virtual std::shared_ptr<LocalDatabaseQueueWrapper> restoreDatabase(const std::string& dbPath, bool isDedupUser) = 0;
  virtual void releaseRestoreDatabase(const std::string& dbPath) = 0;
};

// The machine-details report after each refresh of a user's local database.
class MachineDetailsService {
 public:
  virtual ~MachineDetailsService() = default;
  virtual void systemInfoUpdate(const std::string& user) = 0;
};

// The cleanup layer's work that the poll and the update worker start.
class LocalCleanupService {
 public:
  virtual ~LocalCleanupService() = default;
  // The daily clean-up of files deleted on the computer.
  virtual void periodicCleanup() = 0;
  virtual void performAutosync(const std::string& user) = 0;
  // The rebuild of the account's local database from the server's listing.
  virtual void performListingUsingCGIScript(const std::string& user) = 0;
};

// The daemon's shared session log (a higher layer's), named at start-up after
// the console user.
class SessionLogProfileService {
 public:
  virtual ~SessionLogProfileService() = default;
  virtual void setSessionLogProfile(const std::string& profile) = 0;
};

struct LocalDatabaseServices {
  LocalFileDatabaseServices fileDatabases;            // clock, storage kinds, key table
  std::shared_ptr<const Accounts> accounts;           // homes and ids of Mac users
  std::shared_ptr<const MountTable> mounts;           // mounted volumes
  std::shared_ptr<const MachineIdentity> machine;     // the computer's name
  DistributedNotifications* notifications = nullptr;  // "updateRestoreView" (none: not posted)
  RunLoop* mainLoop = nullptr;                        // the poll's loop (required: the program's main loop)

  // The daemon's account and the registry's account types.
  std::shared_ptr<const AccountKindService> accountKinds;
  std::shared_ptr<DaemonUserService> user;
  std::shared_ptr<const CurrentOperationService> operation;
  std::shared_ptr<const LocalBackupRunService> localBackup;
  // The backup database of an account and profile (none: not written).
  std::shared_ptr<const BackupDatabaseLookupService> backupDatabases;
  // None: the drives' restore databases are not written.
  std::shared_ptr<RestoreDatabaseService> restoreDatabases;
  std::shared_ptr<MachineDetailsService> machineDetails;
  std::shared_ptr<LocalCleanupService> cleanups;
  // None: the shared session log keeps the profile it has (traced by initLDB).
  std::shared_ptr<SessionLogProfileService> sessionLogProfile;

  Clock& clock() const { return *fileDatabases.clock; }
  std::string key(std::string_view k) const { return fileDatabases.key(k); }
  // The account the daemon works for.
  std::string daemonAccount() const { return accountKinds ? accountKinds->daemonAccount() : std::string(); }
  std::string legacyUserName() const { return user ? user->legacyUserName() : std::string(); }
  std::string consoleUserName() const { return user ? user->consoleUserName() : std::string(); }
  std::string serverRoot() const { return user ? user->serverRoot() : std::string(); }
  std::string operationProfile() const { return operation ? operation->operationProfile() : std::string(); }
  bool isContinuousBackupRunning() const { return operation && operation->isContinuousBackupRunning(); }
  bool isLocalBackupRunning() const { return localBackup && localBackup->isLocalBackupRunning(); }
  // The computer's name, letters and digits only ("" without a machine).
  std::string machineName() const;
  // The registry's account type; `unknown` without the service.
  std::int32_t typeOfUser(const std::string& account, std::int32_t unknown) const {
    return accountKinds ? accountKinds->typeOfUser(account) : unknown;
  }
  // The areas of an account's backup database the layers here use (null
  // without the lookup or without a database for the pair).
  std::shared_ptr<CleanupAccess> cleanupAccessOf(const std::string& account, const std::string& profile) const {
    return backupDatabases ? backupDatabases->databaseOf(account, profile).cleanup : nullptr;
  }
  std::shared_ptr<FileStatusAccess> fileStatusOf(const std::string& account, const std::string& profile) const {
    return backupDatabases ? backupDatabases->databaseOf(account, profile).status : nullptr;
  }
};

}  // namespace tarsel
