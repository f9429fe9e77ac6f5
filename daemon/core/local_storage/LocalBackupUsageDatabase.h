#pragma once
// LocalBackupUsageDatabase: what the local-backup usage report asks of the
// local file database of a backup drive: the total size and count of the
// files recorded under a folder. The local-database layer implements it;
// tests use a fake.
//
// Called on the measurement's own thread; blocks until the answer is ready.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class LocalBackupUsageDatabase {
 public:
  virtual ~LocalBackupUsageDatabase() = default;
  // Opens the account's database in `databaseFolder` and totals the files
  // under `pathForInfo` ("" the whole tree). Answers {"Status": "Success" or
  // "Failure", "fileSize": text, "FileCount": text, "ErrorMssg": text}.
  virtual Value getProperties(const std::string& databaseFolder, const std::string& account, bool dedup,
                              const std::string& pathForInfo) = 0;
};

}  // namespace tarsel
