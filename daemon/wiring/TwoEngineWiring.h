#pragma once
// The two-engine layer's wiring: the interactive controllers the desktop
// application's "BackupRestore" asks for (the online and the local backup
// over the two-engine manager, the rsync-module accounts' manager), and the
// daemon's own runner of the scheduled job.

#include <memory>

#include "daemon/core/services/DaemonServices.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/wiring/DaemonRoot.h"

namespace tarsel {

struct DatabaseLayer;
struct EnumerationLayer;
struct ScheduleLogsLayer;
struct SessionLogs;

struct TwoEngineLayer {
  std::shared_ptr<OperationControllerFactory> operationControllers;
  std::shared_ptr<DirectRunner> directRunner;
};

// The daemon's own runner of the scheduled job (DirectRunnerWiring.cpp).
std::shared_ptr<DirectRunner> wireDirectRunner(const DaemonRoot& root, const SessionLogs& logs,
                                               const DatabaseLayer& databases, const EnumerationLayer& enumeration,
                                               const ScheduleLogsLayer& schedule);

TwoEngineLayer wireTwoEngine(const DaemonRoot& root, const SessionLogs& logs, const DatabaseLayer& databases,
                             const EnumerationLayer& enumeration, const ScheduleLogsLayer& schedule);

}  // namespace tarsel
