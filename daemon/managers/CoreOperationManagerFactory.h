#pragma once
// The managers of the daemon's backup and restore flows, made from what an
// operation's controller hands over (its account record and the operation
// data it shares with the manager). Enumeration, rsync-protocol and restore
// flows get their real managers; the database-fetch flow is served by the
// stand-in manager until its manager is part of the daemon.
//
// Threads: any.

#include <memory>

#include "daemon/managers/TarselEnumerateBackupManager.h"
#include "daemon/managers/TarselRestoreSearching.h"
#include "daemon/operations/TarselCoreOperations.h"

namespace tarsel {

struct CoreOperationManagerFactoryOptions {
  EnumerationManagerOptions enumeration;
  TarselRestoreSearchFactory restoreSearches;  // the engine's searches when empty
  Spawner* spawner = nullptr;                  // the tunnel's and the searches'; RealSpawner::shared() when null
};

TarselCoreOperations::ManagerFactory coreOperationManagerFactory(CoreOperationManagerFactoryOptions options = {});

}  // namespace tarsel
