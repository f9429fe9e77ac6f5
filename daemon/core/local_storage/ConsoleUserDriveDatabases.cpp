/*
 * Wraps a database factory so that each database is made on a short-lived thread holding the
 * console user's rights, and the caller gets its result or nullptr.
 */
#include "daemon/core/local_storage/ConsoleUserDriveDatabases.h"

#include <thread>
#include <utility>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {


DriveDatabaseFactory withConsoleUserRights(DriveDatabaseFactory make, const ConsoleUser& console,
                                           const Accounts& accounts) {
  return [make = std::move(make), &console, &accounts](const std::string& dbPath,
                                                        bool isDedupUser) -> std::shared_ptr<RegistryObject> {
    // Looked up at every call, so a change of console user takes effect with the next database.
    const auto name = console.currentConsoleUser();
    const auto user = name ? accounts.byName(*name) : std::nullopt;
    if (!user || user->uid == 0) {
      interactiveTrace("local db : " + dbPath + " not made: no console user whose rights it is made with");
      return nullptr;
    }
    std::shared_ptr<RegistryObject> made;
    bool refused = false;
    // The rights are confined to this thread, and the caller's stay unchanged. Capturing locals by
    // reference works because join() returns before they go away.
    std::thread([&] {
      ScopedUserRights rights(user->uid, user->gid, user->name);
      if (!rights.active()) {
        refused = true;
        return;
      }
      made = make(dbPath, isDedupUser);
    }).join();
    if (refused) interactiveTrace("local db : " + dbPath + " not made: the rights of " + user->name + " could not be taken");
    return made;
  };
}

}  // namespace tarsel
