#pragma once
// The services the server-database layer is handed: where a profile's
// engine run finds its login and port and the user's key, the user
// registry's server databases and account records, the daemon around the
// download scheduling, and the databases an updater writes. In the program
// the user registry, the accounts and the daemon core stand behind them
// (DaemonServerDatabaseService, ServerDatabaseRegistry); tests hand in
// tables.
//
// Threads: any thread (the downloads report on their runners' threads).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/server/ServerDatabaseRecords.h"

namespace tarsel {

class DedupBatchAccess;
class TSServerDatabaseController;

// What an engine run for a profile's account needs besides its settings.
class ProfileEngineAccessService {
 public:
  virtual ~ProfileEngineAccessService() = default;
  // The home folder of a profile (for its login record).
  virtual std::optional<std::string> homeOf(const std::string& profile) const = 0;
  // The profile's storage port.
  virtual std::string port(const std::string& profile) const = 0;
  // The user's stored private key.
  virtual std::string privateKey(const std::string& user) const = 0;
};

// The user registry's server databases and account records.
class ServerDatabaseRegistryService {
 public:
  virtual ~ServerDatabaseRegistryService() = default;
  // The registry's instance of one database of a user (nullptr when none).
  virtual std::shared_ptr<TSServerDatabaseController> database(const std::string& user, const std::string& profile,
                                                               ServerDatabaseType type) = 0;
  // The registry's flags that make the next request open a database afresh.
  virtual void markForReopening(ServerDatabaseType type) = 0;
  // The cloud user the registry has signed in at a profile.
  virtual std::optional<std::string> userLoggedInProfile(const std::string& profile) = 0;
  virtual int typeOfUser(const std::string& user) = 0;
  // Stores a de-duplicating type (the registry's shouldUpdateDedupType raised meanwhile).
  virtual void setUserType(int type, const std::string& user) = 0;
};

// The daemon around the download scheduling.
class ServerDatabaseHostService {
 public:
  virtual ~ServerDatabaseHostService() = default;
  // The machine's profiles (homeDirProfile).
  virtual std::vector<std::string> profiles() = 0;
  // Whether an online backup of the user runs.
  virtual bool isAnyBackupRunning(const std::string& user, const std::string& profile) = 0;
  // Re-enumerates now (enumerationNowFromSetting:inProfile:).
  virtual void enumerationNow(const std::string& user, const std::string& profile) = 0;
  // Raises the daemon's flags that the pipeline's stop for restart reads: the
  // de-duplication setting changed (true: the stored account type must be
  // updated as well).
  virtual void dedupStateChanged(bool shouldUpdateUserType) = 0;
};

// The databases one account server-database updater writes.
class UpdaterDatabasesService {
 public:
  virtual ~UpdaterDatabasesService() = default;
  // The account's server database (the registry's instance); may be null.
  virtual std::shared_ptr<TSServerDatabaseController> accountDatabase() = 0;
  // The checksum table and link marks of the backup database of the user
  // and profile; may be null.
  virtual std::shared_ptr<DedupBatchAccess> checksumTable() = 0;
  // Whether the account database is downloaded (file there, no marker).
  virtual bool isAccountDBDownloaded() = 0;
};

}  // namespace tarsel
