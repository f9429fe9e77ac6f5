#pragma once
// BackupDatabaseLookupService: the backup database of an account and profile,
// as the layers above the daemon core reach it. In the program the user
// registry stands behind it (layer_defaults); tests hand in their own
// database.
//
// Threads: any thread.

#include <memory>
#include <string>

namespace tarsel {

class DataBaseController;

class BackupDatabaseLookupService {
 public:
  virtual ~BackupDatabaseLookupService() = default;
  // Null when there is none for the pair.
  virtual std::shared_ptr<DataBaseController> databaseOf(const std::string& user, const std::string& profile) const = 0;
};

}  // namespace tarsel
