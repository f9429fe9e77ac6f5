#pragma once
// BackupDatabaseService: what the daemon core asks of the per-account backup
// database. The database layer implements it.
//
// Threads: called from the daemon's main queue. The long work (restore-delete
// clean-up, archive-cleanup rebuild) runs on the layer's own queues.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/users/RegistryObject.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselDaemonController;

class BackupDatabaseService {
 public:
  virtual ~BackupDatabaseService() = default;
  // Files of the profile's set of that type ("Online") without a checksum.
  virtual std::int64_t getEmptyChecksumTotalFileCountForProfile(const std::string& user, const std::string& profile,
                                                                const std::string& backupType) = 0;
  // Replaces the cache copy of the account's database with the main one.
  virtual void copyMainDBToCacheDB(const std::string& user, const std::string& profile) = 0;
  // Removes the entries a restore listed as deleted (on a background queue).
  virtual void removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser(const std::string& user,
                                                                        const std::string& profile) = 0;
  // Makes an archive-cleanup database re-creation for the "RecreateArchiveCleanupDB"
  // data with the controller as its delegate and starts it; returns the
  // re-creation object (kept in the user registry until it reports its end),
  // or nullptr when it could not be made.
  virtual std::shared_ptr<RegistryObject> startArchiveCleanupDBRecreation(const Value& details,
                                                                         TarselDaemonController* delegate) = 0;
};

}  // namespace tarsel
