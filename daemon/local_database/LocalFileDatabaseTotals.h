#pragma once
// LocalFileDatabaseTotals: the local-backup usage report's totals, read from
// the local file database an account's backup drive holds. An account whose
// drive has no database is answered "Failure": the measurement never creates
// one.
//
// Threads: any; each call opens its own handle and blocks until answered.

#include <string>

#include "daemon/core/local_storage/LocalBackupUsageDatabase.h"
#include "daemon/database/local/LocalFileDatabaseServices.h"

namespace tarsel {

class LocalFileDatabaseTotals final : public LocalBackupUsageDatabase {
 public:
  explicit LocalFileDatabaseTotals(LocalFileDatabaseServices services) : services_(std::move(services)) {}
  Value getProperties(const std::string& databaseFolder, const std::string& account, bool dedup,
                      const std::string& pathForInfo) override;

 private:
  const LocalFileDatabaseServices services_;
};

}  // namespace tarsel
