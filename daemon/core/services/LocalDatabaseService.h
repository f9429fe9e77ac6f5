#pragma once
// LocalDatabaseService: what the daemon core asks of the local file database
// and the clean-up of files deleted locally. The local-database layer
// implements it.
//
// Threads: initLDB and deleteRecordInLocalDB from the main queue;
// performPeriodicCleanupOperation from a background queue; getQuotaDetailsForUser
// from any thread.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class LocalDatabaseService {
 public:
  virtual ~LocalDatabaseService() = default;
  // Start-up: the shared database handler of the controller.
  virtual void createCommonDatabaseHandler() = 0;
  // Start-up: the 30-second poll of the local-database update queue.
  virtual void initLDB() = 0;
  // One pass of the periodic clean-up (returns at once while one runs).
  virtual void performPeriodicCleanupOperation() = 0;
  // "DeleteFilesFromDB" with "Location" "Local": the whole received message
  // as [type, data] (the connection is not passed on).
  virtual void deleteRecordInLocalDB(const Value& message) = 0;
  // The end of a job: the backed-up paths collected since the last batch
  // are written to the backup database (blocks until written).
  virtual void updateBackedUpPathsAfterJob() = 0;
  // {"USEDQUOTASIZE", "TOTALQUOTASIZE"} in megabytes.
  virtual Value getQuotaDetailsForUser(const std::string& user) = 0;
};

}  // namespace tarsel
