#pragma once
// The daemon core's own services (scheduled-job commands, service requests,
// backup-set size calculation, local-backup usage, update check), made for
// the program and handed to the controller through DaemonServices. They reach
// the controller through `services.controllerSlot` once the start-up has
// bound it; before that (and without a slot) they act as if no user were known.

#include <memory>

#include "daemon/core/local_storage/BackupSetSizeCalculator.h"
#include "daemon/core/controller/ControllerServiceRequests.h"
#include "daemon/core/local_storage/LocalBackupUsage.h"
#include "daemon/core/controller/OperationCommands.h"
#include "daemon/core/watchers/UpdateChecker.h"
#include "daemon/core/controller/DaemonControllerSlot.h"
#include "daemon/core/services/DaemonServices.h"
#include "daemon/core/services/ScheduledJobServices.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ProcessTable.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

struct DaemonCoreServiceSet {
  std::shared_ptr<OperationCommands> operationCommands;
  std::shared_ptr<ControllerServiceRequests> serviceRequests;
  std::shared_ptr<BackupSetSizeCalculator> sizeCalculation;
  std::shared_ptr<LocalBackupUsage> localBackupUsage;
  // Called by the heartbeat (installation check) and the 5-second poll
  // (sizeCalculation->backupSetDidChange / localBackupSetDidChange).
  std::shared_ptr<UpdateChecker> updateChecker;
};

// The scheduled job and the daemon's account as the bound controller knows
// them (nothing known before it binds itself to `slot`).
std::shared_ptr<const ScheduledJobContextService> controllerJobContext(
    std::shared_ptr<const DaemonControllerSlot> slot);

// The steps after a scheduled job (the scheduler's backup status, the
// enumeration and backup-database follow-ups, the end-of-run report) through
// the bound controller (nothing before it binds itself to `slot`).
std::shared_ptr<JobFollowUpService> controllerJobFollowUp(std::shared_ptr<const DaemonControllerSlot> slot);

// Makes the services and fills the matching members of `services`.
// `processes`: the machine's process table (the stops of helper processes,
// the update check). `localDatabase`: the local file database's totals; the
// program gives them (LocalFileDatabaseTotals); none: the local-backup usage
// is not measured (traced at each daily pass). `clock`: the program's clock;
// `spawner`: its process spawner (the update's installer); both must outlive
// the services.
DaemonCoreServiceSet addDaemonCoreServices(DaemonServices& services, std::shared_ptr<const Accounts> accounts,
                                           std::shared_ptr<const ProcessTable> processes,
                                           std::shared_ptr<LocalBackupUsageDatabase> localDatabase, Clock& clock,
                                           Spawner& spawner);

}  // namespace tarsel
