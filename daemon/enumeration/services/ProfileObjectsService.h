#pragma once
// ProfileObjectsService: the objects of an account at a profile that the
// enumeration layer works with and does not own: the profile's backup
// database and its archive cleanup. In the program the user registry stands
// behind it; tests hand in fixed objects.
//
// Threads: any thread.

#include <memory>
#include <string>

#include "daemon/database/backup/BackupDatabaseAreas.h"

namespace tarsel {

class ArchiveCleanupRunner;

class ProfileObjectsService {
 public:
  virtual ~ProfileObjectsService() = default;
  // The façades of the profile's backup database (all null when none can
  // be made).
  virtual BackupDatabaseAreas backupDatabase(const std::string& user, const std::string& profile) = 0;
  // The profile's archive cleanup (nullptr while the daemon has none).
  virtual std::shared_ptr<ArchiveCleanupRunner> archiveCleanup(const std::string& profile,
                                                               const std::string& user) = 0;
};

}  // namespace tarsel
