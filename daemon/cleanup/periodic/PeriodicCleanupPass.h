#pragma once
// The working fields of one profile's periodic cleanup pass (internal to
// PeriodicCleanup*.cpp).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/cleanup/CleanupRunLog.h"
#include "daemon/cleanup/periodic/PeriodicCleanup.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/values/Value.h"

namespace tarsel {

struct PeriodicCleanup::Pass {
  std::string user, profile, home, mpc;
  std::int32_t type = 0;
  ProfileFiles files;  // the profile user's rights, for the files in the home
  Value login;         // the profile's sign-in details
  std::shared_ptr<CleanupAccess> db;  // the profile's cleanup table (none: nothing recorded)
  std::string now;     // the pass's date text
  std::string deviceId;  // the account's device id (de-duplicating accounts)
  // Candidate paths not yet written to the list file, and that file.
  std::set<std::string> allFilesForCleanup;
  std::string candidateFile;
  // Paths chosen for deletion (server form).
  std::set<std::string> deleteSet;
  // The deletion's list files, highest first, and the names of deleted items.
  std::string workFolder;
  std::vector<std::string> deletedNames;
  // The pass's session log, day record and upload (opened when something is to go).
  std::unique_ptr<CleanupRunLog> log;
  std::int64_t limit = 0;
};

}  // namespace tarsel
