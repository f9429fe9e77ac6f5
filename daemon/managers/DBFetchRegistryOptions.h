#pragma once
// The database-fetch manager's services as the daemon fills them: the user
// registry's enumerations, server databases and updaters, and
// de-duplicating file enumerations made for storage-account backups.
//
// Threads: the services may be called from any thread.

#include "daemon/managers/TarselDBFetchBackupManager.h"

namespace tarsel {

class UserDS;

// `registry`: UserDS::userDsObject() when null. The services' accounts and
// mounts must outlive the options.
DBFetchManagerOptions registryDBFetchOptions(const TarselCoreOperationManagerServices& services,
                                             UserDS* registry = nullptr);

}  // namespace tarsel
