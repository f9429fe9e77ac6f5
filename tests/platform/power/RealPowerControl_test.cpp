// The RTC wake alarm of RealPowerControl: the old alarm is cleared, then the
// new time is written as epoch seconds; a missing alarm file refuses the wake.
#include <gtest/gtest.h>

#include "platform/power/RealPowerControl.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(RealPowerControl, WakeAlarmTakesEpochSecondsAndAMissingAlarmRefuses) {
  test::TempRoot root;
  root.writeFile("sys/class/rtc/rtc0/wakealarm", "");
  RealPowerControl power;  // under the system root
  const auto at = std::chrono::system_clock::from_time_t(1735689600) + std::chrono::milliseconds(900);
  EXPECT_TRUE(power.scheduleWake(at));
  EXPECT_EQ(root.readFile("sys/class/rtc/rtc0/wakealarm"), "1735689600");
  EXPECT_FALSE(RealPowerControl(root.at("sys/class/rtc/rtc1/wakealarm")).scheduleWake(at));
}

}  // namespace
}  // namespace tarsel
