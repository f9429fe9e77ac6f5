// The scheduler's readers over the notification and cut-off details exactly
// as the monitor's schedule window writes them: the golden files its save
// test produces (tests/monitor/core/schedule/golden). A missed job starts
// because of the start-missed switch, and the cut-off stops the running job in
// its minute (21:07 UTC, this world's time).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/daemon/schedule_logs/SchedulerWorld.h"
#include "tests/support/AccountSettingsFiles.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::SchedulerWorld;

std::string golden(const std::string& name) {
  std::ifstream in(test::sourceDir() + "/tests/monitor/core/schedule/golden/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MonitorWrittenSettings, AMissedJobStartsByTheMonitorsSwitch) {
  for (bool withFile : {false, true}) {
    SCOPED_TRACE(withFile);
    SchedulerWorld world;
    world.writeItems({world.item(world.clock->now() - 3660s)});
    if (withFile) {
      const std::string details = golden("NotificationDetails.plist");
      ASSERT_NE(details.find("startMissedJobState"), std::string::npos);
      world.writeAliceFile(".local/share/tarsel/acct/NotificationDetails.plist", details);
    }
    auto& scheduler = world.make();
    scheduler.readSchedulerSettingPlist();
    EXPECT_EQ(world.startsSnapshot().size(), withFile ? 1u : 0u);
  }
}

TEST(MonitorWrittenSettings, TheCutoffStopsTheRunningJobInItsMinute) {
  SchedulerWorld world;
  ASSERT_FALSE(test::writeAccountSettings("NotificationDetailsRootFilePath", "alice", 1000, "acct",
                                          golden("CutoffDetails.plist"))
                   .empty());
  world.writeItems({world.item(world.clock->now())});
  auto& scheduler = world.make();
  scheduler.readSchedulerSettingPlist();
  ASSERT_TRUE(scheduler.isAnyScheduleOperationInProgress()) << scheduler.errorMsg();
  scheduler.readSchedulerSettingPlist();
  ASSERT_EQ(world.stops.size(), 1u);
  EXPECT_EQ(world.stops[0].second, 1) << "stopped by the cut-off";
}

}  // namespace
}  // namespace tarsel
