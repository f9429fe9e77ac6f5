#pragma once
// BackupDatabaseLookupService: the backup database of an account and profile,
// as the layers above the daemon core reach it. In the program the user
// registry stands behind it (layer_defaults); tests hand in their own
// database.
//
// Threads: any thread.

#include <string>

#include "daemon/database/backup/BackupDatabaseAreas.h"

namespace tarsel {

class BackupDatabaseLookupService {
 public:
  virtual ~BackupDatabaseLookupService() = default;
  // The façades of the pair's database; all null when there is none.
  virtual BackupDatabaseAreas databaseOf(const std::string& user, const std::string& profile) const = 0;
};

}  // namespace tarsel
