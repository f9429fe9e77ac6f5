#pragma once
// How the server databases join the user registry (UserDS): its factories
// make one TSServerDatabaseController per cloud user and kind (opened at
// creation) and one TSServerDatabaseUpdater per user and profile; the
// helpers below read them back for the sync check and the backup database's
// cleanup removals.
//
// Thread-safe: the registry serializes creation.

#include <memory>
#include <string>

#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/dedup/TarselSyncCheckDedup.h"
#include "daemon/database/server/ServerDatabaseRecords.h"
#include "foundation/runtime/Clock.h"
#include "foundation/users/RegistryFactories.h"

namespace tarsel {

class TSServerDatabaseController;
class UserDS;

// Sets serverAccountDatabaseController, serverRepoDatabaseController and
// serverDatabaseUpdater. `registry` (whose factories these become) and
// `clock` must outlive the registry's objects.
void addServerDatabaseFactories(RegistryFactories& factories, UserDS& registry, Clock& clock);

// The helpers below read `registry`, which must outlive what they return.
// The registry's instance of one database of a user (made on a miss, and
// again after a recreate flag was raised); nullptr when none can be made.
std::shared_ptr<TSServerDatabaseController> registryServerDatabase(UserDS& registry, const std::string& user,
                                                                   const std::string& profile,
                                                                   ServerDatabaseType type);

// The sync check's databases: the registry's account database and backup database.
SyncCheckDatabases registrySyncCheckDatabases(UserDS& registry);

// What the backup database of `user` calls after a cleanup removed rows:
// the same files leave the registry's account database.
std::shared_ptr<AccountDatabaseRemovalService> accountDatabaseRemovalFor(UserDS& registry, const std::string& user);

}  // namespace tarsel
