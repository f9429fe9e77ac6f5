#include "daemon/schedule_logs/OnlineLogController.h"

namespace tarsel {

namespace {

Mutex& servicesMutex() {
  static Mutex mu;
  return mu;
}

// The shared controller is itself process-wide: until the program sets its
// services it dates its lines by the machine's own clock (a layer whose
// sessionLogs service is unset reaches it).
SessionLogController::Services& sharedServices() {
  static RealClock machineTime;
  static SessionLogController::Services services = [] {
    SessionLogController::Services s;
    s.clock = &machineTime;
    return s;
  }();
  return services;
}

}  // namespace

void OnlineLogController::setSharedServices(Services services) {
  MutexLock lock(servicesMutex());
  sharedServices() = std::move(services);
}

OnlineLogController& OnlineLogController::SharedOnlineLogController() {
  // Kept for the life of the process (its uploads hold it too).
  static std::shared_ptr<OnlineLogController>* shared = [] {
    MutexLock lock(servicesMutex());
    return new std::shared_ptr<OnlineLogController>(new OnlineLogController(sharedServices()));
  }();
  return **shared;
}

std::shared_ptr<OnlineLogController> OnlineLogController::make(Services services) {
  return std::shared_ptr<OnlineLogController>(new OnlineLogController(std::move(services)));
}

void OnlineLogController::withFlow(const std::function<void(OnlineLogController&)>& flow) {
  MutexLock lock(flow_);
  flow(*this);
}

}  // namespace tarsel
