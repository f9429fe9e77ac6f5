#pragma once
// TarselSyncCheckDedup: checks one batch of freshly computed checksum records
// of a de-duplicating account against the local copy of the account's server
// database before the records are written. Records whose checksum and
// full-path seek id are already on the server are marked backed up
// (CONSIDERED 1, BACKUP_STATUS 0) in place, and their paths are queued for
// the cleanup table (the list of files present on the server).
//
// One object per batch, used by one thread (the enumeration's parser thread).
// The check blocks while the account database is read and returns before the
// cleanup-table addition has run.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon/database/AccountDatabaseMatcher.h"
#include "daemon/database/backup/ChecksumRecords.h"

namespace tarsel {

class CleanupAccess;

// How the check finds the account's server database and the cleanup area of
// the backup database of a user and profile (the user registry's getters at
// run time; tables in tests). Either may answer nullptr.
struct SyncCheckDatabases {
  std::function<std::shared_ptr<AccountDatabaseMatcher>(const std::string& user, const std::string& profile)>
      accountDatabase;
  std::function<std::shared_ptr<CleanupAccess>(const std::string& user, const std::string& profile)> cleanupTable;
};

class TarselSyncCheckDedup {
 public:
  // Copies both names; opens nothing.
  TarselSyncCheckDedup(std::string userName, std::string profileName, SyncCheckDatabases databases);

  // `batch`: "<checksum>_<full-path seek id>" (syncCheckKey) -> record,
  // changed in place. Always for online backups.
  void syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(std::map<std::string, ChecksumRecord>& batch);

  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }

 private:
  std::string userName_;
  std::string profileName_;
  SyncCheckDatabases databases_;
};

}  // namespace tarsel
