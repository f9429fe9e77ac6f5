#pragma once
// AutoSync: the automatic sync of accounts whose server file list is kept in
// the older plain database (<user>.mv, FILE_TABLE). It runs after a scheduled
// backup of such an account, on the local-database worker's thread:
//  1. the rows under each folder of the backup set that the latest backup did
//     not see: a file found again is undated ("NA"); a missing one is dated
//     on the first run that misses it (an unreadable date is dated anew) and
//     chosen once it has stayed missing for "mNumberOfDays" whole days; a
//     root that cannot be judged (volume not mounted, empty mount point)
//     takes no part;
//  2. the guard: the share of chosen rows must not pass "mPercentageOfFiles";
//  3. the deletion through the account's delete requests (at most 25 paths
//     and 8000 characters each, every value percent-encoded, over verified
//     TLS); only names the server answers "unlink" for leave the plain
//     database (as pending changes merged right after) and are logged as
//     deleted; a failed request or no name back makes the run "Failure";
//  4. the logs (CleanupRunLog): session log, day record (operation 10), upload.
//
// Accounts of the storage service ("Account Type" YES) are cleaned by the
// periodic cleanup's engine road instead; a run for one is traced and skipped.
//
// Threads: the caller's; every run holds cleanupRunMutex().

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cleanup/CleanupServices.h"
#include "foundation/http/HttpError.h"

namespace tarsel {

class AutoSync {
 public:
  static constexpr std::size_t kRequestLimit = 8000;
  static constexpr std::size_t kPathsPerRequest = 25;

  // The delete requests go through `services.web` (none: the daemon's proxy settings).
  explicit AutoSync(CleanupServices services);

  void performAutosync(const std::string& user);

  // NO for a path holding ";" or "=", or one of "", ".", "..", "./", "././", "./.".
  static bool canDeleteFile(std::string_view path);
  // The delete requests for `paths`: "+" and "&" of a path written as
  // "plus_encode_mac" and "and_encode_mac", every value percent-encoded, at
  // most kPathsPerRequest paths and fewer than `limit` characters a request.
  // A path refused by canDeleteFile takes no number; one too long for any
  // request goes to `skipped`. `server` must be a host with an optional port.
  struct Requests {
    std::vector<std::string> urls;
    std::vector<std::string> skipped;
  };
  static Requests urlForUser(const std::string& user, const std::string& password, const std::string& server,
                             const std::vector<std::string>& paths, std::size_t limit, bool w2Account);
  // The paths a reply names deleted ("unlink" lines, the path from its "//"
  // with one "/" dropped); `invalid` is set by a line "Invalid path.".
  static std::vector<std::string> unlinkedPaths(std::string_view reply, bool* invalid);

 private:
  CleanupServices services_;
};

}  // namespace tarsel
