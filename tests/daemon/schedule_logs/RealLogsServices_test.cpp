// The program's logs services: the computer's names and the console user
// from the machine's parts, nothing known while a part is missing, and no
// scheduled job before the scheduler has its controller.
#include "daemon/schedule_logs/RealLogsServices.h"

#include <gtest/gtest.h>

#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "platform/FakeConsoleUser.h"
#include "platform/RealAccounts.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "tests/daemon/schedule_logs/FakeLogsServices.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

TEST(RealLogsServices, ComputerFactsComeFromTheMachineAndTheConsole) {
  auto machine = std::make_shared<FakeMachineIdentity>();
  machine->prettyName = "Alice's Studio (2)";
  auto console = std::make_shared<FakeConsoleUser>();
  console->set(std::string("alice"));
  const auto facts = machineComputerFacts(machine, console, std::make_shared<RealAccounts>());
  EXPECT_EQ(facts->currentMachineName(), "Alice's Studio (2)");
  EXPECT_EQ(facts->machineName(), "AlicesStudio2");
  EXPECT_EQ(facts->consoleUserName(), std::optional<std::string>("alice"));

  // A computer without a name of its own goes by its host name.
  machine->prettyName.reset();
  machine->hostName = "studio-2.local";
  EXPECT_EQ(facts->currentMachineName(), "studio-2.local");
  EXPECT_EQ(facts->machineName(), "studio2local");

  console->set(std::nullopt);
  EXPECT_EQ(facts->consoleUserName(), std::nullopt);
  EXPECT_FALSE(facts->is24HourClock()) << "nobody at the screen: the 12-hour clock";
}

TEST(RealLogsServices, MissingPartsMeanNothingIsKnown) {
  const auto facts = machineComputerFacts(nullptr, nullptr, nullptr);
  EXPECT_EQ(facts->currentMachineName(), "");
  EXPECT_EQ(facts->machineName(), "");
  EXPECT_EQ(facts->consoleUserName(), std::nullopt);
  EXPECT_FALSE(facts->is24HourClock());

  // A console user without the account database still has no 24-hour clock.
  auto console = std::make_shared<FakeConsoleUser>();
  console->set(std::string("alice"));
  EXPECT_FALSE(machineComputerFacts(nullptr, console, nullptr)->is24HourClock());
}

TEST(RealLogsServices, NoScheduledJobBeforeTheSchedulerHasItsController) {
  const auto onlineLogs = test::quietSessionLogs(test::realClock());
  DaemonScheduler::Services services;
  services.sessionLogs = onlineLogs.get();
  DaemonScheduler scheduler(std::move(services));
  const ScheduledJobStateService& job = scheduler;
  EXPECT_EQ(job.currentConsideredScheduleTime(), std::nullopt);
  EXPECT_FALSE(job.isScheduledJobRunning());
}

}  // namespace
}  // namespace tarsel
