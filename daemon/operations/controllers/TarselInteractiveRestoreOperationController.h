#pragma once
// TarselInteractiveRestoreOperationController: one restore of the core flow,
// online or from a local drive. It always uses the restore manager, relays
// its reports like the backup controller, and finishes the restore. Threads
// and ownership: as its base.

#include "daemon/operations/controllers/TarselCoreOperationMainController.h"

namespace tarsel {

class TarselInteractiveRestoreOperationController : public TarselCoreOperationMainController {
 public:
  using TarselCoreOperationMainController::TarselCoreOperationMainController;

  void operationDidStartRetry() override;
  void operationDidCompleteEngineFileGeneration() override;
  void operationDidCompleteWithStatusMap(std::int32_t status, const ProgressFrameData& statusData) override;

 protected:
  std::shared_ptr<CoreOperationManager> chooseManager(const OperationStartRequest& request) override;
};

}  // namespace tarsel
