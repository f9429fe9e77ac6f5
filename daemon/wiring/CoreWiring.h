#pragma once
// The daemon core's wiring: the core's own services (job commands, service
// requests, size calculation, local-backup usage, update check) over the
// layers wired before them, and the watchers of the console session, the
// heartbeat, power, idle and network, and the uninstall.

#include "daemon/core/DaemonCoreServices.h"
#include "daemon/core/services/DaemonServices.h"
#include "daemon/wiring/DaemonRoot.h"

namespace tarsel {

struct DatabaseLayer;
struct EnumerationLayer;
struct OperationsLayer;
struct RemoteLayer;
struct TwoEngineLayer;

// `services`: the daemon's services with the other layers' set; the core's
// and the watchers' are added to them.
DaemonCoreServiceSet wireCore(const DaemonRoot& root, DaemonServices& services, const DatabaseLayer& databases,
                              const EnumerationLayer& enumeration, const OperationsLayer& operations,
                              const TwoEngineLayer& twoEngine, const RemoteLayer& remote);

}  // namespace tarsel
