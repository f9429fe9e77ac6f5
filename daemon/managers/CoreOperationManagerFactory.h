#pragma once
// The managers of the daemon's backup and restore flows, made from what an
// operation's controller hands over (its account record and the operation
// data it shares with the manager): enumeration, rsync-protocol,
// database-fetch and restore flows.
//
// Threads: any.

#include <memory>
#include <optional>

#include "daemon/database/local/LocalFileDatabaseServices.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupManager.h"
#include "daemon/managers/TarselEnumerateBackupManager.h"
#include "daemon/managers/restore/TarselRestoreSearching.h"
#include "daemon/operations/TarselCoreOperations.h"

namespace tarsel {

class DedupEnumerationFactory;
class UserDS;

struct CoreOperationManagerFactoryOptions {
  EnumerationManagerOptions enumeration;
  // The engine's searches over the registry's databases when empty.
  TarselRestoreSearchFactory restoreSearches;
  // The database-fetch manager's options; none: the registry's
  // (registryDBFetchOptions) with `dedupEnumerations` as their maker.
  std::optional<DBFetchManagerOptions> dbFetch;
  // The program's maker of de-duplicating enumerations; required by the
  // program (none: a database-fed backup needing a new enumeration fails).
  std::shared_ptr<const DedupEnumerationFactory> dedupEnumerations;
  // Required: starts the engines, the tunnel and the searches.
  Spawner* spawner = nullptr;
  // The machine's tables of the restore searches' local databases (when
  // `restoreSearches` is empty); none: no Wi-Fi storage device and no FAT
  // drive is recognised.
  StorageTables storage;
};

// `registry`: the program's user registry and `clock` its clock (the restore
// searches' local databases), which outlive the factory.
TarselCoreOperations::ManagerFactory coreOperationManagerFactory(UserDS& registry, Clock& clock,
                                                                 CoreOperationManagerFactoryOptions options = {});

}  // namespace tarsel
