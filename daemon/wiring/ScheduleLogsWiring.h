#pragma once
// The schedule-and-logs layer's wiring: the daemon's shared session log (made
// first: the local databases and the cleanups write into it), then the
// operations' logs and reports, the machine details report and the scheduler.

#include <functional>
#include <memory>

#include "daemon/enumeration/services/RunningOperationService.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "daemon/schedule_logs/reports/MachineDetailsReport.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/wiring/DaemonRoot.h"

namespace tarsel {

struct DatabaseLayer;

struct SessionLogs {
  // The session-log services of the daemon's own flows (and of the
  // interactive controllers and the reports, which keep their own files).
  SessionLogController::Services services;
  // The one session-log controller of the daemon's own flows: the cleanups'
  // run logs set the start time the scheduler's end-of-run report reads, and
  // the local-database start-up names its profile.
  std::shared_ptr<OnlineLogController> online;
};

SessionLogs wireSessionLogs(const DaemonRoot& root);

struct ScheduleLogsLayer {
  std::unique_ptr<MachineDetailsReport> machineDetails;
  std::shared_ptr<DaemonScheduler> scheduler;
  // The logs of each operation of the pipeline.
  std::function<std::shared_ptr<OperationLogsController>(CoreOperationsDaemon&)> makeLogsController;
};

// `running`: the pipeline's running operations (the dashboard's skip rule).
ScheduleLogsLayer wireScheduleAndLogs(const DaemonRoot& root, const SessionLogs& logs, const DatabaseLayer& databases,
                                      std::shared_ptr<const RunningOperationService> running);

}  // namespace tarsel
