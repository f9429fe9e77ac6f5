#pragma once
// DaemonServices: the services of the other layers that the daemon controller
// calls. Each member is optional: a layer not built into the program leaves
// it empty, and the controller then writes a trace line for every start-up
// step or message it has to skip, instead of pretending the work was done.
//
// The members are set once, before the controller is made, and not changed
// afterwards; the controller shares their ownership.

#include <memory>

#include "daemon/core/controller/DaemonControllerSlot.h"
#include "daemon/core/services/AccountCredentialCheck.h"
#include "daemon/core/services/BackupDatabaseService.h"
#include "daemon/core/services/CoreOperationsService.h"
#include "daemon/core/services/DaemonCoreWatchers.h"
#include "daemon/core/services/DirectRunnerService.h"
#include "daemon/core/services/EnumerationService.h"
#include "daemon/core/services/LocalDatabaseService.h"
#include "daemon/core/services/OperationControllers.h"
#include "daemon/core/services/RemoteAccessService.h"
#include "daemon/core/services/SchedulerService.h"
#include "daemon/core/services/ServerDatabaseService.h"

namespace tarsel {

struct DaemonServices {
  std::shared_ptr<CoreOperationsService> coreOperations;
  std::shared_ptr<BackupDatabaseService> backupDatabase;
  std::shared_ptr<EnumerationService> enumeration;
  std::shared_ptr<ContinuousProtectionControl> continuousProtection;
  std::shared_ptr<SchedulerService> scheduler;
  std::shared_ptr<LocalDatabaseService> localDatabase;
  std::shared_ptr<ServerDatabaseService> serverDatabase;
  std::shared_ptr<RemoteAccessService> remoteAccess;
  std::shared_ptr<OperationControllerFactory> operationControllers;
  std::shared_ptr<SessionWatchService> sessionWatch;
  std::shared_ptr<HousekeepingService> housekeeping;
  std::shared_ptr<PowerWatchService> powerWatch;
  std::shared_ptr<UninstallWatchService> uninstallWatch;
  std::shared_ptr<JobCommandService> jobCommands;
  // The daemon's own backup and restore runner, handed to the scheduled-job
  // commands (addDaemonCoreServices); none: they skip its steps (traced).
  std::shared_ptr<DirectRunnerService> directRunner;
  std::shared_ptr<ServiceRequestsService> serviceRequests;
  std::shared_ptr<SizeCalculationService> sizeCalculation;
  std::shared_ptr<LocalBackupUsageService> localBackupUsage;
  // Confirms a sign-in's credentials with the account service before the
  // account is bound to the profile; none: no sign-in is confirmed, so no
  // message binds an account (each refusal is traced).
  std::shared_ptr<AccountCredentialCheck> accountCheck;
  // Where the controller binds itself for the services made before it; none:
  // nothing made before the controller reaches it.
  std::shared_ptr<DaemonControllerSlot> controllerSlot;
};

}  // namespace tarsel
