#pragma once
// The database-fetch manager's services as the daemon fills them: the user
// registry's enumerations, server databases and updaters, and
// de-duplicating file enumerations made for storage-account backups.
//
// Threads: the services may be called from any thread.

#include <memory>

#include "daemon/managers/db_fetch/TarselDBFetchBackupManager.h"

namespace tarsel {

class DedupEnumerationFactory;
class UserDS;

// `enumerations`: the program's maker of de-duplicating enumerations; none:
// a storage-account backup that needs a new enumeration fails (traced).
// `registry`: the program's user registry; it outlives the options.
DBFetchManagerOptions registryDBFetchOptions(std::shared_ptr<const DedupEnumerationFactory> enumerations,
                                             UserDS& registry);

}  // namespace tarsel
