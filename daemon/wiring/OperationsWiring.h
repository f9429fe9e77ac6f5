#pragma once
// The operations layer's wiring: the daemon's core operation pipeline with
// its managers, logs, power, scheduler and the follow-ups of a finished
// backup; once made it is bound into what asked for it before.

#include <memory>

#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/wiring/DaemonRoot.h"

namespace tarsel {

struct DatabaseLayer;
struct EnumerationLayer;
struct ScheduleLogsLayer;

struct OperationsLayer {
  std::shared_ptr<TarselCoreOperations> coreOperations;
};

OperationsLayer wireOperations(const DaemonRoot& root, DatabaseLayer& databases, const EnumerationLayer& enumeration,
                               const ScheduleLogsLayer& schedule);

}  // namespace tarsel
