// The scheduler's own logs and its job: the program copies the logs'
// services into the scheduler before it can name the scheduler as their
// job, so the scheduler names itself.
#include <gtest/gtest.h>

#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "tests/daemon/schedule_logs/FakeLogsServices.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

TEST(DaemonSchedulerLogs, TheSchedulersOwnLogsReadTheJobTimeFromTheSchedulerWhenCopiedBeforeTheHook) {
  DaemonScheduler::Services services;
  DaemonOperationLogsServices logs;  // no job yet, as the program's copy is made
  services.logs = logs;
  const auto onlineLogs = test::quietSessionLogs(test::realClock());
  services.sessionLogs = onlineLogs.get();
  DaemonScheduler scheduler(std::move(services));
  EXPECT_EQ(scheduler.logsServices().scheduledJob.get(), static_cast<const ScheduledJobStateService*>(&scheduler));
}

}  // namespace
}  // namespace tarsel
