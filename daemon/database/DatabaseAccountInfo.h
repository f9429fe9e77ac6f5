#pragma once
// DatabaseAccountInfo: what the backup database asks of the user registry
// about a cloud user. The registry (UserDS, in foundation) implements it;
// tests use a table of users. Implementations are thread-safe and answer
// without blocking for long (the registry caches both values).

#include <string>

namespace tarsel {

class DatabaseAccountInfo {
 public:
  virtual ~DatabaseAccountInfo() = default;
  // The account type of the user: 1 or 2 de-duplicating, 0 storage-service
  // (several computers per account), 3 rsync-protocol.
  virtual int typeOfUser(const std::string& userName) = 0;
  // This computer's name in the user's account (never empty).
  virtual std::string currentMPCNameForUser(const std::string& userName) = 0;
  // True while an enumeration of the user's profile and backup type runs:
  // the bulk checksum writes then pause longer between batches.
  virtual bool isEnumerationRunning(const std::string& /*userName*/, const std::string& /*profile*/,
                                    const std::string& /*backupType*/) {
    return false;
  }
};

}  // namespace tarsel
