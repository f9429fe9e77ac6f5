/*
 * Finds the operation pipeline through the controller slot.
 */
#include "daemon/wiring/DaemonRoot.h"

#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/operations/TarselCoreOperations.h"

namespace tarsel {

TarselCoreOperations* corePipeline(const ControllerSlot& slot) {
  auto* c = slot->controller();
  // Null too when coreOperations is empty or of another type.
  return c ? dynamic_cast<TarselCoreOperations*>(c->services().coreOperations.get()) : nullptr;
}

}  // namespace tarsel
