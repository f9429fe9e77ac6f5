#pragma once
// TarselSchedulerControllerPower: what the scheduler does about power and
// the end of a scheduled job: the cut-off and low-battery stops of a running
// job, keeping the system awake, waking it for the next job, and the sleep,
// shut-down and state files after a job. Part of TarselSchedulerController,
// which owns it and forwards these members; it works on the scheduler's state
// and services through the reference it holds.
//
// Threads: as TarselSchedulerController.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/schedule_logs/scheduler/TarselSchedulerController.h"

namespace tarsel::daemon {

class TarselSchedulerControllerPower {
 public:
  explicit TarselSchedulerControllerPower(TarselSchedulerController& owner) : s_(owner) {}
  TarselSchedulerControllerPower(const TarselSchedulerControllerPower&) = delete;
  TarselSchedulerControllerPower& operator=(const TarselSchedulerControllerPower&) = delete;

  void checkCancellationFlagsForCurrentScheuleOperation();
  bool shouldPreventSystemSleepForOngoingScheduleOperation();
  void wakeSystemForUpcomingScheduleOperation();
  void resetScheduledSleep();
  void scheduleOperationCompletedWithDetails(const Value& details);
  void writePauseStateInFile(const std::string& user, const std::string& profile);
  void removeNoScheduleFile(const std::string& user);
  void setBackupUserDetailPlist(const TarselSchedulerController::Job& job);
  void writeInLogoutStatePath();

 private:
  bool shouldStopScheduleOperationDueToCuttOff(const TarselSchedulerController::Job& job);
  bool shouldStopScheduleOperationDueLowBattery(const TarselSchedulerController::Job& job);
  void stopSceduleOperationWithCancellationType(const TarselSchedulerController::Job& job, std::int64_t type);
  bool shouldWakeForUser(const std::string& user, const std::string& profile) const;
  void updateRemotePostScheduleOperation(const TarselSchedulerController::Job& job);
  void shutDownSystem();
  void putSystemToSleepPostScheduleOperation();

  TarselSchedulerController& s_;
};

}  // namespace tarsel::daemon
