#pragma once
// DaemonOperationLogs: the logs of the daemon's operations, made with the
// daemon core they report to (its clock, its user registry, its socket).
//
// The program hands the factory to the operations layer; any thread.

#include <functional>
#include <memory>
#include <optional>

#include "daemon/core/services/CoreOperationsService.h"
#include "daemon/operations/errors/OperationLogsController.h"
#include "daemon/schedule_logs/logs/LogsServices.h"
#include "daemon/schedule_logs/reports/OperationLogsReports.h"
#include "daemon/schedule_logs/logs/PendingDayRecords.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

struct DaemonOperationLogsServices {
  std::shared_ptr<const Accounts> accounts;
  std::shared_ptr<const ConsoleUser> consoleUser;    // none: the 12-hour clock
  std::shared_ptr<const MachineIdentity> machine;    // none: no computer name
  std::shared_ptr<OperationLogsReports> reports;     // none: reports traced as skipped
  // The schedule time of the scheduler's current job; none: no scheduler.
  std::shared_ptr<const ScheduledJobStateService> scheduledJob;
  // Day records waiting for a lock their user holds; none: such a record is
  // traced as not written.
  std::shared_ptr<PendingDayRecords> dayRecords;
};

// The operations layer's factory of logs controllers (one per operation).
std::function<std::shared_ptr<OperationLogsController>(CoreOperationsDaemon& daemon)> daemonOperationLogsFactory(
    DaemonOperationLogsServices services);

}  // namespace tarsel
