/*
 * Creates the controller and runs its flows one at a time.
 */
#include "daemon/schedule_logs/logs/OnlineLogController.h"

namespace tarsel {

std::shared_ptr<OnlineLogController> OnlineLogController::make(Services services) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<OnlineLogController>(new OnlineLogController(std::move(services)));
}

void OnlineLogController::withFlow(const std::function<void(OnlineLogController&)>& flow) {
  MutexLock lock(flow_);
  flow(*this);
}

}  // namespace tarsel
