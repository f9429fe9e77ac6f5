#pragma once
// EngineSyncSearch: the sync-search text of a storage-service account's root
// for the listing rebuild, from one engine search of the whole folder (the
// restore search's plain-folder run, every file below the root). The engine
// runs with the rights of the console profile's user, as that user's restore
// searches do; the password and the private key reach it only through its
// private argument file.
//
// The account's server, password and port come from the console profile's
// last sign-in: a profile without a local account, a home or a sign-in of
// the account, a server that is not a host name, or an engine run that fails
// (exit status, a message on its error stream) gives no text, and the
// rebuild keeps the account's database. The engine's output reaches the
// lines as it comes (a retried run restarts them); it is never held whole.
//
// Threads: the caller's (the update worker's); the engine run waits.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cleanup/CleanupServices.h"
#include "daemon/cleanup/ListingRebuild.h"

namespace tarsel {

class Spawner;

class EngineSyncSearch final : public SyncSearchService {
 public:
  // `services.spawner` is required.
  explicit EngineSyncSearch(CleanupServices services);

  bool syncSearchLines(const std::string& user, const std::string& root, Lines& into) override;

 private:
  CleanupServices services_;
  Spawner* spawner_;
};

}  // namespace tarsel
