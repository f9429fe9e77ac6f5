#pragma once
// DaemonRoot: what every layer's wiring function is handed by the
// composition root (daemon/main.cpp): the program's platform services, its
// one user registry, the slot the daemon controller binds itself into at
// start-up (the services made before the controller reach it through it), the
// list of services the program cannot run without, and the program's one
// in-process notification centre. All of it lives for the daemon's run.
//
// Threads: the start-up thread wires; what is wired runs where its layer says.

#include <memory>

#include "daemon/core/controller/DaemonControllerSlot.h"
#include "daemon/core/RequiredServices.h"
#include "daemon/wiring/DaemonPlatform.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

class TarselCoreOperations;

using ControllerSlot = std::shared_ptr<const DaemonControllerSlot>;

struct DaemonRoot {
  DaemonPlatform& platform;
  UserDS& registry;
  ControllerSlot controllerSlot;
  RequiredServices& required;
  // Every layer that posts for the program's observers is handed this one.
  NotificationCenter* center = nullptr;
};

// The daemon's core operation pipeline (null before the daemon controller exists).
TarselCoreOperations* corePipeline(const ControllerSlot& slot);

}  // namespace tarsel
