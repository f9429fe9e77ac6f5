#pragma once
// The databases' wiring: the backup databases of the accounts, the local
// file databases of accounts and drives with the cleanups made right after
// them, what the user registry makes on a miss, and the backup-database and
// server-database services of the daemon.

#include <atomic>
#include <memory>

#include "daemon/cleanup/CleanupLayer.h"
#include "daemon/core/local_storage/DaemonServerDatabaseService.h"
#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/core/services/BackupDatabaseService.h"
#include "daemon/database/controller/DataBaseControllerRegistry.h"
#include "daemon/database/EngineSettingsService.h"
#include "daemon/database/local/LocalFileDatabaseServices.h"
#include "daemon/local_database/LocalDatabaseLayer.h"
#include "daemon/local_database/LocalDatabaseServices.h"
#include "daemon/schedule_logs/reports/MachineDetailsReport.h"
#include "daemon/wiring/DaemonRoot.h"

namespace tarsel {

struct SessionLogs;

// The machine details after each refresh of a user's local database: the
// report is made after the local databases, with the schedule and logs; until
// it is bound a refresh reports nothing.
class LateMachineDetails final : public MachineDetailsService {
 public:
  void bind(MachineDetailsReport* report) { report_.store(report); }
  void systemInfoUpdate(const std::string& user) override {
    if (auto* report = report_.load()) report->SystemInfoUpdate(user);
  }

 private:
  std::atomic<MachineDetailsReport*> report_{nullptr};
};

struct DatabaseLayer {
  // The one backup database of each account and profile, and the account
  // facts it asks the user registry.
  std::unique_ptr<DatabaseAccountInfo> accountInfo;
  std::unique_ptr<DataBaseControllerRegistry> backupDatabases;
  LocalDatabaseLayer localDatabases;
  CleanupLayer cleanups;
  std::shared_ptr<LateMachineDetails> machineDetails;
  std::shared_ptr<BackupDatabaseService> backupDatabase;
  std::shared_ptr<DaemonServerDatabaseService> serverDatabase;
};

std::unique_ptr<DatabaseLayer> wireDatabases(const DaemonRoot& root, const SessionLogs& logs);

// The local file databases' services, on the program's clock and tables.
LocalFileDatabaseServices fileDatabasesOf(const DaemonRoot& root);
// The machine's tables the storage kinds read.
StorageTables storageTablesOf(const DaemonPlatform& platform);
// The accounts' backup databases, as the backup-database services ask them.
std::shared_ptr<const BackupDatabaseLookupService> backupDatabaseLookup(const DatabaseLayer& databases);
// The proxy settings file and the error parser, for the engine runs of the
// server databases, the auxiliary uploads and the interactive flows.
std::shared_ptr<const EngineSettingsService> daemonEngineSettings();

}  // namespace tarsel
