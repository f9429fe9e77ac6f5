#pragma once
// SqliteAccountDatabaseMatcher: matches sync-check batches against an account
// database file whose table mvfile holds HASH_VALUE and FULLPATHSEEK_ID. The
// file is opened read-only for each check and never created; keys are bound
// in chunks of placeholders.

#include <string>

#include "daemon/database/AccountDatabaseMatcher.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class SqliteAccountDatabaseMatcher final : public AccountDatabaseMatcher {
 public:
  explicit SqliteAccountDatabaseMatcher(std::string path, Clock& clock)
      : path_(std::move(path)), clock_(clock) {}
  std::vector<std::string> fetchMatchedFilesFromDBWith(const std::string& profile,
                                                       std::map<std::string, ChecksumRecord>& batch,
                                                       const std::string& backupType) override;

 private:
  std::string path_;
  Clock& clock_;
};

}  // namespace tarsel
