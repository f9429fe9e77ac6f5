#pragma once
// The services the database-fetch backup (TarselDBFetchBackupManager and its
// file creator) is handed: the profile's registered enumeration, what the
// manager does with an enumeration, and the account's server databases. In
// the program the user registry stands behind them (registryDBFetchOptions);
// tests hand in recorders and fixed objects. The creator's view of one run
// (DBFetchSourcesService) is the manager's own.
//
// Threads: any thread (the operation's thread, the enumeration thread, the
// engines controller's queue).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/managers/TarselOperationProcessesFilesCreatorProtocol.h"

namespace tarsel {

class RegistryEnumeration;
class TSServerDatabaseController;
class TSServerDatabaseUpdater;

// The profile's registered "Online" enumeration.
class BackupEnumerationRegistryService {
 public:
  virtual ~BackupEnumerationRegistryService() = default;
  // The registered enumeration (nullptr when none is registered).
  virtual std::shared_ptr<RegistryEnumeration> enumeration(const std::string& user, const std::string& profile) = 0;
  // Stops and forgets it.
  virtual void removeEnumeration(const std::string& user, const std::string& profile) = 0;
  // Makes and registers a new one (storage accounts); nullptr when none can be made.
  virtual std::shared_ptr<RegistryEnumeration> createEnumeration(const std::string& user,
                                                                 const std::string& profile) = 0;
  // The profile's pending backup countdown is removed.
  virtual void removeBackupTimer(const std::string& profile) = 0;
};

// What the manager does with an enumeration.
class BackupEnumerationRunService {
 public:
  virtual ~BackupEnumerationRunService() = default;
  // Runs a made enumeration's walk to its end (on the manager's enumeration thread).
  virtual void runEnumeration(const std::shared_ptr<RegistryEnumeration>& e) = 0;
  virtual void stopEnumeration(const std::shared_ptr<RegistryEnumeration>& e) = 0;
  // The enumeration's de-duplicating file count and bytes.
  virtual std::optional<CreatorStatistics> enumerationTotals(const std::shared_ptr<RegistryEnumeration>& e) = 0;
  // Starts the checksum pass of changed files, marked as started by a backup.
  virtual void startBackupChecksumPass(const std::shared_ptr<RegistryEnumeration>& e) = 0;
  // Whether the enumeration's current checksum pass was started by a backup.
  virtual bool isBackupInitiatedChecksum(const std::shared_ptr<RegistryEnumeration>& e) = 0;
  // The volumes of the backup set the enumeration found unmounted or not
  // writable while it walked; none when it keeps no such set.
  virtual std::vector<std::string> ejectedVolumes(const std::shared_ptr<RegistryEnumeration>& e) {
    (void)e;
    return {};
  }
  // Whether its walk excluded an item of the backup set; NO when it keeps no such mark.
  virtual bool didExclude(const std::shared_ptr<RegistryEnumeration>& e) {
    (void)e;
    return false;
  }
};

// The account's server databases while downloaded (nullptr otherwise), and its updater.
class AccountServerDatabasesService {
 public:
  virtual ~AccountServerDatabasesService() = default;
  virtual std::shared_ptr<TSServerDatabaseController> accountDatabase(const std::string& user) = 0;
  virtual std::shared_ptr<TSServerDatabaseController> repoDatabase(const std::string& user) = 0;
  virtual std::shared_ptr<TSServerDatabaseUpdater> updater(const std::string& user, const std::string& profile) = 0;
};

// What one run's file creator reads: the running backup's enumeration and
// the account's server databases.
class DBFetchSourcesService {
 public:
  virtual ~DBFetchSourcesService() = default;
  // The profile's "Online" enumeration, when one is registered.
  virtual std::shared_ptr<RegistryEnumeration> enumeration() = 0;
  // Whether an enumeration started for this backup still runs (from before
  // its walk begins until it returns); none: the enumeration's own state.
  virtual std::optional<bool> enumerationRunning() = 0;
  // The enumeration's de-duplicating file count and bytes (totals taken
  // once the enumeration ends); none: the database's counts.
  virtual std::optional<CreatorStatistics> enumerationTotals() = 0;
  // The account's server databases while downloaded; nullptr: not downloaded.
  virtual std::shared_ptr<TSServerDatabaseController> accountDatabase() = 0;
  virtual std::shared_ptr<TSServerDatabaseController> repoDatabase() = 0;
  virtual std::shared_ptr<TSServerDatabaseUpdater> updater() = 0;
};

}  // namespace tarsel
