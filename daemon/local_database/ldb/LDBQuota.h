#pragma once
// LDBQuota: the account's quota record read and written in megabytes
// ("TOTALQUOTASIZE", "USEDQUOTASIZE": the "%lf" text, scrambled), and the
// used space recomputed from the account's plain local database.
//
// Two readers differ only in a missing total: the online manager reads 5120,
// the daemon 0. Two writers differ in when they write: the manager only with
// a total above 0 (and it makes the folder), the daemon always.
//
// Thread-safe: the merge folder is per account, and one recomputation of an
// account runs at a time.

#include <optional>
#include <string>

#include "daemon/local_database/ldb/LDBSharedState.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class LDBQuota {
 public:
  static constexpr double kBytesPerMegabyte = 1048576.0;

  explicit LDBQuota(const LDBSharedState& state) : state_(state) {}

  // {"TOTALQUOTASIZE", "USEDQUOTASIZE"} as numbers; used <= 0 reads 0.
  static Value getQuotaDetails(const std::string& user, double missingTotal);
  Value getQuotaDetailsForUser(const std::string& user) const { return getQuotaDetails(user, 0); }
  // `onlyWithTotal`: the manager's rule (nothing written for a total <= 0).
  static void updateQuotaDetails(const Value& quota, const std::string& user, bool onlyWithTotal);

  // The daemon's recomputation for `user`: sums FILE_SIZE of the database as
  // it will be once its waiting pending files are merged (measured inside a
  // transaction that is rolled back, without a copy), writes the used
  // megabytes. Nothing when the database does not exist or stays locked.
  void updateLDBforSize(const std::string& user) const;
  // The manager's recomputation after a backup: used bytes of the account's
  // database in the LDB folder, read in place; `root` narrows the sum to the
  // rows below it.
  void updateQuotaAfterBackupUsingLDB(const std::string& user) const;

 private:
  const LDBSharedState& state_;
};

}  // namespace tarsel
