#pragma once
// TarselIntercativeBackupOperationController: one backup of the core flow,
// online or local, however started. It chooses the backup manager, relays
// the manager's reports to the clients, and finishes the backup: completion
// frame, scheduler follow-up, quota, local-database notice, hand-back to the
// coordinator. Threads and ownership: as its base.

#include "daemon/operations/controllers/TarselCoreOperationMainController.h"

namespace tarsel {

class TarselIntercativeBackupOperationController : public TarselCoreOperationMainController {
 public:
  using TarselCoreOperationMainController::TarselCoreOperationMainController;

  // Whether the online backup must walk the file system first: detailed type 0
  // and the enumeration status file says "0".
  // Also notes the answer in the operation data (shouldEnumerateForOnlineBackup).
  bool checkDedupStatusForOnlineBackupFromPlist() const;
  // The manager kind for the request (nullopt: no backup of this kind).
  std::optional<CoreOperationManager::Kind> managerKind() const;

  void operationDidCompleteWithStatusMap(std::int32_t status, const ProgressFrameData& statusData) override;

 protected:
  std::shared_ptr<CoreOperationManager> chooseManager(const OperationStartRequest& request) override;
};

}  // namespace tarsel
