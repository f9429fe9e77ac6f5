#pragma once
// The local-database layer of the daemon program: the service handed to the
// daemon controller and the factory of the account database managers that the
// user registry calls (online: TarselDBManager, local: LocalTarselDBManager,
// both sharing the service's state).

#include <functional>
#include <memory>

#include "daemon/core/controller/DaemonControllerSlot.h"
#include "daemon/local_database/LocalDatabaseServices.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "foundation/users/RegistryObject.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

struct LocalDatabaseLayer {
  std::shared_ptr<TarselLocalDatabaseService> service;
  std::function<std::shared_ptr<RegistryObject>(bool local, bool isDedupServer)> dbManagerFactory;
};

// The services left missing in `services` that the daemon controller (in
// `controller`, once it binds itself; before that no user is known and no
// operation runs) and the user registry provide are filled from them: the
// account kinds, the signed-in user, the running operation, the backup and the
// restore databases. `registry` outlives the layer.
LocalDatabaseLayer makeLocalDatabaseLayer(LocalDatabaseServices services, UserDS& registry,
                                          std::shared_ptr<const DaemonControllerSlot> controller);

// The factory alone, over a service's state (tests).
std::function<std::shared_ptr<RegistryObject>(bool local, bool isDedupServer)> makeDBManagerFactory(
    std::shared_ptr<LDBSharedState> state);

}  // namespace tarsel
