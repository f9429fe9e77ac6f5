#pragma once
// AccountDatabaseMatcher: what the dedup sync check asks of the local copy of
// an account's server database (the list of files this machine holds on the
// server, each with its checksum and full-path seek id). The server-database
// layer implements it; SqliteAccountDatabaseMatcher reads such a copy's file
// table directly.
//
// Thread safety: implementations may be called from any thread.

#include <map>
#include <string>
#include <vector>

#include "daemon/database/backup/ChecksumRecords.h"

namespace tarsel {

class AccountDatabaseMatcher {
 public:
  virtual ~AccountDatabaseMatcher() = default;
  // `batch`: "<checksum>_<full-path seek id>" -> record. Every record whose key
  // is in the account database and whose checksum is not "NA" gets
  // CONSIDERED 1 and BACKUP_STATUS 0 in place; their paths are returned. A
  // missing database, or one without a file table, matches nothing.
  virtual std::vector<std::string> fetchMatchedFilesFromDBWith(const std::string& profile,
                                                               std::map<std::string, ChecksumRecord>& batch,
                                                               const std::string& backupType) = 0;
};

// The key of a record in a sync-check batch: checksum, "_", full-path seek id.
inline std::string syncCheckKey(const ChecksumRecord& r) { return r.checksum + "_" + r.fullPathSeekId; }

}  // namespace tarsel
