#pragma once
// A temporary root with the shipped key table, the logs folder, UTC local time
// and a virtual clock standing at Tue 5 Mar 2024 21:07:03 UTC.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/LogClock.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    unsetenv("TARSEL_KEY_TABLE");
    resetKeyTableForTesting();
    std::filesystem::create_directories(root.at("var/lib/tarsel/logs"));
    // The folder shared with the monitors.
    std::filesystem::create_directories(root.at("var/lib/tarsel/shared"));
    clock = std::make_shared<VirtualClock>(VirtualClock::defaultStart());  // time moves only when a test says
    setLogClock(clock.get());
  }
  void TearDown() override {
    setLogClock(nullptr);
    unsetenv("TARSEL_KEY_TABLE");
    resetKeyTableForTesting();
  }
  // A log file under <root>/var/lib/tarsel/logs.
  std::string log(const std::string& name) const { return root.at("var/lib/tarsel/logs/" + name); }
  std::string read(const std::string& name) const { return root.readFile("var/lib/tarsel/logs/" + name); }
  bool exists(const std::string& name) const { return root.exists("var/lib/tarsel/logs/" + name); }
  void retainLogs(const char* flag) {
    Value v;
    v.set("ShouldRetainLogs", flag);
    v.set("ShouldRetainCoreOperationFiles", "0");
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/RetainDetails.plist"), v).isOk());
  }

  static constexpr const char* kDate = "Tue Mar 5 2024 09:07:03 PM";
  TempRoot root;
  std::shared_ptr<VirtualClock> clock;
};

}  // namespace tarsel::test
