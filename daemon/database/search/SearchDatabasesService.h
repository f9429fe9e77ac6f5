#pragma once
// SearchDatabasesService: the databases the searches read and what they ask
// of the user registry: whether an account de-duplicates, a drive's restore
// database (and its release) and a local file database. In the program the
// user registry stands behind it (registrySearchDatabases); tests hand in
// real databases of their own.
//
// Threads: any thread (the searches' workers).

#include <memory>
#include <string>

#include "daemon/database/local/LocalFileDatabaseServices.h"

namespace tarsel {

class Clock;
class LocalDatabaseQueueWrapper;
class LocalTSDatabaseWrapper;
class UserDS;

class SearchDatabasesService {
 public:
  virtual ~SearchDatabasesService() = default;
  virtual bool isDedup(const std::string& user) = 0;
  // The restore database of a drive (nullptr when it cannot be opened).
  virtual std::shared_ptr<LocalDatabaseQueueWrapper> restoreDatabase(const std::string& path, bool dedup) = 0;
  virtual void forgetRestoreDatabase(const std::string& path) = 0;
  // A local file database object.
  virtual std::unique_ptr<LocalTSDatabaseWrapper> localDatabase() = 0;
};

// The program's: `registry`'s answers and restore databases, a new standard
// local file database on `clock` with the storage kinds `tables` tell
// (registry and clock must outlive the service).
std::shared_ptr<SearchDatabasesService> registrySearchDatabases(UserDS& registry, Clock& clock, StorageTables tables);

}  // namespace tarsel
