#pragma once
// RegistryDatabaseUpdater: what callers ask of the server-database updater of a
// user and profile that the user registry keeps (serverAccountDatabaseUpdater-
// ForUser). The server-database layer implements it. Any thread may call.

#include "foundation/users/RegistryObject.h"

namespace tarsel {

class RegistryDatabaseUpdater : public RegistryObject {
 public:
  // A backup of the user and profile starts.
  virtual void startServerDBWatcher() = 0;
  // Writes every waiting backup record into the account's server database.
  virtual void completePedingBackupRecordsUpdates() = 0;
};

}  // namespace tarsel
