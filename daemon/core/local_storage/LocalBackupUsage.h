#pragma once
// LocalBackupUsage: measures how much an account's local backup holds (from
// the local file database of the backup drive, not by walking the drive),
// keeps the value in the account's usage file and reports it to the account
// web service once per finished local backup (the "localBackup" marker).
// The daily timer acts only when 10 days have passed since the last daemon
// start or failed upload ("LocalBackupUsedSpace").
//
// Form values are percent-encoded. Threads: the timer body on the main queue;
// each measurement on a thread of its own (joined when the object goes).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/local_storage/BackupSetSizeFiles.h"
#include "daemon/core/local_storage/LocalBackupUsageDatabase.h"
#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/DaemonCoreWatchers.h"
#include "daemon/core/services/MachineUsersService.h"
#include "daemon/core/services/ProxyServices.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

// The daemon's files the report reads.
class LocalUsageFilesService {
 public:
  virtual ~LocalUsageFilesService() = default;
  // The folder where a finished local backup leaves its "localBackup" marker
  // (catalog code 59, "UserFolder").
  virtual std::string markerFolder() const = 0;
  // The multiple-computer state (catalog code 21): each account's computer
  // folder name ("MultipleMacFolderName").
  virtual std::string multiplePCStatePath() const = 0;
};

// The stored password of the login details, unscrambled.
class UnscrambleService {
 public:
  virtual ~UnscrambleService() = default;
  virtual std::string decryptedString(const std::string& text) const = 0;
};

class LocalBackupUsage final : public LocalBackupUsageService {
 public:
  struct Services {
    Clock* clock = nullptr;
    std::shared_ptr<LocalBackupUsageDatabase> database;  // none: nothing is measured
    // The console user, homes and owners; none: nobody is measured.
    std::shared_ptr<const MachineUsersService> users;
    // Account types and de-duplicating servers; none: a plain account.
    std::shared_ptr<const AccountKindService> accounts;
    // None: the marker is looked for as "/localBackup" and no computer
    // name is reported.
    std::shared_ptr<const LocalUsageFilesService> files;
    std::shared_ptr<const ProxySettingsService> proxy;    // none: no proxy
    std::shared_ptr<const UnscrambleService> unscramble;  // none: the password as stored
  };

  explicit LocalBackupUsage(Services services);
  ~LocalBackupUsage() override;

  // The daily timer body.
  void uploadLocalBackupQuota() override;
  // Starts one measurement (account may be empty: the profile's own).
  void uploadLocalBackupQuotaForUser(const std::string& account, const std::string& profile) override;
  // The result of a measurement of (account, profile).
  void FolderSizeCalculationDidFinishSuccessfully(const std::string& account, const std::string& profile,
                                                  const Value& output);
  void waitUntilIdle();
  // Whether a local file database was given (the program's start-up check).
  bool hasDatabase() const { return services_.database != nullptr; }

  // The number as the usage file and the report hold it ("0", "1234", "12.5").
  static std::string numberDescription(double value);

 private:
  void upload(const std::string& profile, double size);
  void stampFailure();

  std::optional<std::string> homeOf(const std::string& macUser) const;

  Services services_;
  Clock* clock_;
  Mutex mu_;
  std::vector<std::thread> threads_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
