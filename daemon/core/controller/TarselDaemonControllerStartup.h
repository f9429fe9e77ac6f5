#pragma once
// TarselDaemonControllerStartup: the daemon's start-up (awakeFromNib) and its
// steps: the machine identifier, the restart rule, the leftovers of the
// previous run, the sleep and wake observers, the local-backup usage timer,
// and the trace of the steps skipped for a service this program lacks. Part
// of TarselDaemonController, which owns it and forwards awakeFromNib; it works
// on the controller's state and services through the reference it holds, and
// hands the controller (never itself) to the services it sets up.
//
// Threads: as TarselDaemonController::awakeFromNib (the main thread, before
// the main run loop starts).

#include <chrono>
#include <optional>
#include <string>

#include "daemon/core/controller/TarselDaemonController.h"

namespace tarsel {

class TarselDaemonControllerStartup {
 public:
  explicit TarselDaemonControllerStartup(TarselDaemonController& owner) : c_(owner) {}
  TarselDaemonControllerStartup(const TarselDaemonControllerStartup&) = delete;
  TarselDaemonControllerStartup& operator=(const TarselDaemonControllerStartup&) = delete;

  void awakeFromNib();

 private:
  std::optional<std::string> machineIdentifierStep();
  void restartRuleStep();
  void writeRetentionSettings();
  void clearJobsOfPreviousRun();
  void removeWorkFilesOfPreviousRun(std::chrono::system_clock::time_point startedAt);
  void observeNotifications();
  void startLocalBackupUsageTimer();
  // Records a step skipped because a service is missing; reportSkippedSteps
  // writes one trace line per service.
  void skipped(const char* service, const char* step);
  void reportSkippedSteps();

  TarselDaemonController& c_;
};

}  // namespace tarsel
