#include "daemon/schedule_logs/OnlineLogController.h"

namespace tarsel {

namespace {

Mutex& seamsMutex() {
  static Mutex mu;
  return mu;
}

SessionLogSeams& sharedSeams() {
  static SessionLogSeams seams;
  return seams;
}

}  // namespace

void OnlineLogController::setSharedSeams(SessionLogSeams seams) {
  MutexLock lock(seamsMutex());
  sharedSeams() = std::move(seams);
}

OnlineLogController& OnlineLogController::SharedOnlineLogController() {
  // Kept for the life of the process (its uploads hold it too).
  static std::shared_ptr<OnlineLogController>* shared = [] {
    MutexLock lock(seamsMutex());
    return new std::shared_ptr<OnlineLogController>(new OnlineLogController(sharedSeams()));
  }();
  return **shared;
}

std::shared_ptr<OnlineLogController> OnlineLogController::make(SessionLogSeams seams) {
  return std::shared_ptr<OnlineLogController>(new OnlineLogController(std::move(seams)));
}

void OnlineLogController::withFlow(const std::function<void(OnlineLogController&)>& flow) {
  MutexLock lock(flow_);
  flow(*this);
}

}  // namespace tarsel
