#pragma once
// LocalBackupDatabaseService: the local backup database manager of an
// account, where an upload to a local drive files the records of what it
// wrote. In the program the user registry stands behind it
// (registryLocalBackupDatabases); tests hand in a recording database.
//
// Threads: any thread.

#include <memory>
#include <string>

namespace tarsel {

class TarselDBManaging;
class UserDS;

class LocalBackupDatabaseService {
 public:
  virtual ~LocalBackupDatabaseService() = default;
  // Null when the account has none.
  virtual std::shared_ptr<TarselDBManaging> localDbManager(const std::string& user) const = 0;
};

// The local database managers `registry` keeps (it outlives the service).
std::shared_ptr<const LocalBackupDatabaseService> registryLocalBackupDatabases(UserDS& registry);

}  // namespace tarsel
