/*
 * Checks how battery folders under a temporary /sys/class/power_supply become power source
 * entries, including which supplies are left out and how charge and state are derived.
 */
#include <gtest/gtest.h>

#include "platform/power/RealPowerSources.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

void supply(const test::TempRoot& root, const std::string& name,
            std::initializer_list<std::pair<const char*, const char*>> files) {
  // Writes just the files named in this call; those from an earlier call for the same supply stay,
  // so BAT0 keeps its "present" file when it is later set to full.
  for (const auto& [file, value] : files)
    root.writeFile("/sys/class/power_supply/" + name + "/" + file, std::string(value) + "\n");
}

TEST(RealPowerSourcesTest, ListsBatteriesButNotAdaptersOrDeviceBatteries) {
  test::TempRoot root;
  supply(root, "AC", {{"type", "Mains"}, {"online", "0"}});
  supply(root, "BAT0", {{"type", "Battery"}, {"present", "1"}, {"capacity", "57"}, {"status", "Discharging"}});
  // The scope "Device" marks the battery of a peripheral such as a mouse, which does not power the
  // computer and must not be listed.
  supply(root, "hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "90"}});
  RealPowerSources power;
  auto list = power.powerSources();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "BAT0");
  EXPECT_EQ(list[0].currentCapacity, 57);
  EXPECT_FALSE(list[0].isCharging);
  EXPECT_FALSE(list[0].isCharged);
  EXPECT_EQ(list[0].powerSourceState, "Battery Power");
  const Value d = list[0].description();
  EXPECT_EQ(d.integerFor("Current Capacity"), 57);
  EXPECT_FALSE(d.boolFor("Is Charged", true));
  EXPECT_EQ(d.stringFor("Type"), "InternalBattery");

  supply(root, "AC", {{"type", "Mains"}, {"online", "1"}});
  supply(root, "BAT0", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}});
  // The same object is asked again and sees the changed files, so the readings are not kept
  // between calls.
  list = power.powerSources();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].isCharged);
  EXPECT_EQ(list[0].powerSourceState, "AC Power");
}

TEST(RealPowerSourcesTest, CapacityFromEnergyCountersAndNoBatteryAtAll) {
  test::TempRoot root;
  RealPowerSources power;
  EXPECT_TRUE(power.powerSources().empty());  // a desktop: no folder at all
  // Without a capacity file the percentage comes from the counters: 25000000 of 50000000 is 50. No
  // adapter is present either, so the AC state has to follow from the status "Charging".
  supply(root, "BAT1", {{"type", "Battery"}, {"energy_now", "25000000"}, {"energy_full", "50000000"},
                        {"status", "Charging"}});
  const auto list = power.powerSources();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].currentCapacity, 50);
  EXPECT_TRUE(list[0].isCharging);
  EXPECT_EQ(list[0].powerSourceState, "AC Power");
}

}  // namespace
}  // namespace tarsel
