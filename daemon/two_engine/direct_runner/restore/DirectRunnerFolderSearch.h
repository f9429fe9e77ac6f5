#pragma once
// DirectRunnerFolderSearch: the server search of one folder of the direct
// runner's scheduled restore, made as the daemon makes it: a storage-service
// account's through SearchController, an rsync-module account's through
// RSyncSearchController, with the runner as its delegate. The engine runs
// with the profile user's rights; the account's private-key file is made for
// the search (root's, 0600) and removed once the runner lets the search go.
//
// Threads: the starter runs on the caller's thread; the search reports on its
// executer's thread. Letting the search go stops its engine.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/services/ScheduledJobServices.h"
#include "daemon/database/EngineSettingsService.h"
#include "daemon/database/search/SearchControllerDelegateProtocol.h"
#include "daemon/database/search/SearchDatabasesService.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/users/ClientUser.h"

namespace tarsel {

struct DirectRunnerFolderSearchServices {
  Clock* clock = nullptr;      // required
  Spawner* spawner = nullptr;  // required
  // The engine's base environment; none: the daemon's own.
  std::optional<Environment> environment;
  // The engine's proxy option; none: "--proxy=".
  std::shared_ptr<const EngineSettingsService> engineSettings;
  // The account's de-duplication answer; required for a storage-service
  // account's search (none: no such search starts, traced).
  std::shared_ptr<SearchDatabasesService> databases;
  // The job's profile and account; required.
  std::shared_ptr<const ScheduledJobContextService> job;
  // The profile's local user, whose rights the engine runs with; none: the
  // daemon's rights when it is not root, and no search when it is (traced).
  std::shared_ptr<const Accounts> accounts;
  // The signed-in account's record (user name, server, password); required.
  std::function<ClientUser(const std::string& account)> accountUser;
  // Makes the account's private-key file and answers its path ("" when the
  // account has none); none: the search runs without a key file.
  std::function<std::string(const std::string& account)> privateKeyFile;
  // Removes a file privateKeyFile made; none: nothing is removed.
  std::function<void(const std::string& path)> removePrivateKeyFile;
};

using DirectRunnerFolderSearchStarter =
    std::function<std::shared_ptr<SearchControllerBase>(const RestoreFolderSearch&, SearchControllerDelegateProtocol&)>;

// The runner's startFolderSearch. The starter answers the started search, or
// nothing when none could be made (traced; the runner then ends its listing).
DirectRunnerFolderSearchStarter makeDirectRunnerFolderSearch(DirectRunnerFolderSearchServices services);

}  // namespace tarsel
