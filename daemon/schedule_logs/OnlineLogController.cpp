/*
 * Builds separate controllers, turns a missing one into an exception that names the layer, and
 * runs each flow with flow_ held from its first step to its last.
 */
#include "daemon/schedule_logs/OnlineLogController.h"

#include <stdexcept>
#include <string>

namespace tarsel {

OnlineLogController& OnlineLogController::required(OnlineLogController* logs, const char* layer) {
  if (!logs) throw std::invalid_argument(std::string(layer) + " was built without a session log controller");
  return *logs;
}

std::shared_ptr<OnlineLogController> OnlineLogController::make(Services services) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<OnlineLogController>(new OnlineLogController(std::move(services)));
}

void OnlineLogController::withFlow(const std::function<void(OnlineLogController&)>& flow) {
  MutexLock lock(flow_);
  flow(*this);
}

}  // namespace tarsel
