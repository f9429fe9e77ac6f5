#pragma once
// TwoEngineOperationControllers: the daemon core's factory of interactive
// controllers (OperationControllerFactory). It makes the online backup
// controller, the local backup controller and the restore controller over
// the two-engine manager; a maker whose controller cannot be made answers none
// (the daemon core then traces the missing controller and records no job).
//
// Threads: any; each controller gets its own copy of the services.

#include <memory>

#include "daemon/core/services/OperationControllers.h"
#include "daemon/two_engine/controllers/InteractiveOperationControllerBase.h"

namespace tarsel {

class TwoEngineOperationControllers final : public OperationControllerFactory {
 public:
  // The services every controller is made with (checked at each make: a
  // missing required one gives no controller and a trace line).
  explicit TwoEngineOperationControllers(InteractiveControllerServices services) : services_(std::move(services)) {}

  std::shared_ptr<VexloOperationControl> makeVexloOperationController() override;
  std::shared_ptr<VexloLocalOperationControl> makeVexloLocalOperationController() override;
  std::shared_ptr<RestoreOperationControl> makeRestoreOperationController() override;

 private:
  InteractiveControllerServices services_;
};

}  // namespace tarsel
