#pragma once
// RegistryFactories: how the user registry makes the per-account and
// per-profile objects that its getters create on a miss. The layers that own
// those classes fill the members at start-up (UserDS::setFactories); a member
// left empty, or one that returns nullptr, makes the getter answer nullptr and
// store nothing.
//
// The registry calls a factory outside its container lock but under its own
// creation lock, so a factory may read the registry (typeOfUser, other getters)
// and two threads asking for the same missing object get one object.

#include <functional>
#include <memory>
#include <string>

#include "foundation/users/RegistryArchiveCleanup.h"
#include "foundation/users/RegistryObject.h"

namespace tarsel {

class ClientUser;

struct RegistryFactories {
  // Backup database of one account and profile; `dedup` tells it to open the
  // de-duplicating main database.
  std::function<std::shared_ptr<RegistryObject>(const std::string& user, const std::string& profile, bool dedup)>
      dataBaseController;
  // The account's server databases (account and repository copies).
  std::function<std::shared_ptr<RegistryObject>(const std::string& user, const std::string& profile)>
      serverAccountDatabaseController;
  std::function<std::shared_ptr<RegistryObject>(const std::string& user, const std::string& profile)>
      serverRepoDatabaseController;
  // The pager that downloads the server databases of an account and profile.
  std::function<std::shared_ptr<RegistryObject>(const std::string& user, const std::string& profile)>
      serverDatabaseUpdater;
  // The queue wrapper of a local database file.
  std::function<std::shared_ptr<RegistryObject>(const std::string& dbPath, bool isDedupUser)>
      localDatabaseQueueWrapper;
  // An account's database manager for local (true) or online (false) operations.
  std::function<std::shared_ptr<RegistryObject>(bool local, bool isDedupServer)> dbManager;
  // The thumbnail operation manager of an account.
  std::function<std::shared_ptr<RegistryObject>(const ClientUser& user)> thumbnailManager;
  // A profile's archive cleanup controller for an account.
  std::function<std::shared_ptr<RegistryArchiveCleanup>(const std::string& user, const std::string& profile)>
      archiveCleanupController;
};

}  // namespace tarsel
