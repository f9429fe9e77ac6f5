#pragma once
// A scheduler in a temporary root (alice, uid 1000, at the console, signed in
// to "acct"), on a virtual clock in UTC, with a recording pipeline, a fake
// power control and real logs controllers.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/schedule_logs/TarselSchedulerController.h"
#include "platform/RealConsoleUser.h"
#include "platform/mounts/FakeMountTable.h"
#include "platform/power/FakePowerControl.h"
#include "platform/power/FakePowerSources.h"
#include "tests/daemon/schedule_logs/LogsWorld.h"

namespace tarsel::test {

class SchedulerWorld : public LogsWorld {
 public:
  SchedulerWorld() {
    root.setConsoleUser("alice");
    std::filesystem::create_directories(root.at("var/lib/tarsel/shared"));
    writeAliceFile(".local/share/tarsel/acct/LoginDetails.plist",
                   "<plist version=\"1.0\"><dict><key>TarselUsername</key><string>acct</string>"
                   "<key>Username</key><string>acct</string></dict></plist>");
  }
  ~SchedulerWorld() { scheduler.reset(); }

  daemon::SchedulerSeams schedulerSeams() {
    daemon::SchedulerSeams s;
    s.clock = clock.get();
    s.accounts = accounts;
    s.consoleUser = console;
    s.mounts = mounts;
    s.powerSources = batteries;
    s.power = power;
    s.fileSystem = fileSystem;
    s.startOperation = [this](const Value& request) {
      std::lock_guard lock(mu);
      starts.push_back(request);
      return pipelineTakes;
    };
    s.stopOperation = [this](const Value& partial, std::int64_t type) {
      std::lock_guard lock(mu);
      stops.push_back({partial, type});
    };
    s.runningOperationDetails = [this](const std::string& user, std::int64_t type) -> std::optional<Value> {
      std::lock_guard lock(mu);
      if (running && user == "acct" && type == *running) return Value::makeDictionary({{"userName", Value(user)}});
      return std::nullopt;
    };
    s.wakeSystemOnDate = [this](Clock::WallTime at) { return power->scheduleWake(at); };
    s.typeOfUser = [this](const std::string&) { return userType; };
    s.makeLogsController = [this] { return std::make_shared<TarselOperationLogsController>(seams()); };
    s.isDaemonStartedWithin5mins = [] { return false; };
    return s;
  }
  daemon::TarselSchedulerController& make() {
    scheduler = std::make_unique<daemon::TarselSchedulerController>(schedulerSeams());
    return *scheduler;
  }

  // An item of alice's "acct" job at `t`.
  TarselScheduleItem item(Clock::WallTime t, int frequency = TarselScheduleItem::Daily, int backupType = 0) {
    TarselScheduleItem i(t);
    i.frequency = frequency;
    i.backupType = backupType;
    i.username = "acct: alice";
    i.TarselUserName = "acct";
    i.profileName = "alice";
    return i;
  }
  ScheduleFile file() const { return ScheduleFile(root.at("var/lib/tarsel/shared/Schedules.plist")); }
  void writeItems(const std::vector<TarselScheduleItem>& items) { ASSERT_TRUE(file().write(items)); }
  std::vector<TarselScheduleItem> items() const {
    auto r = file().read();
    return r ? *r : std::vector<TarselScheduleItem>{};
  }
  std::vector<Value> startsSnapshot() {
    std::lock_guard lock(mu);
    return starts;
  }
  std::string scheduleTrace() const {
    return root.exists("var/lib/tarsel/logs/ScheduleTrace.log") ? root.readFile("var/lib/tarsel/logs/ScheduleTrace.log")
                                                                 : "";
  }
  // The application preferences of alice: the member of "acct".
  void writePreferences(const std::string& members) {
    writeAliceFile(".local/share/tarsel/appDefaultSettings.plist",
                   "<plist version=\"1.0\"><dict><key>acct</key><dict>" + members + "</dict></dict></plist>");
  }

  std::shared_ptr<RealConsoleUser> console = std::make_shared<RealConsoleUser>(*accounts);
  std::shared_ptr<FakeMountTable> mounts = std::make_shared<FakeMountTable>();
  std::shared_ptr<FakePowerSources> batteries = std::make_shared<FakePowerSources>();
  std::shared_ptr<FakePowerControl> power = std::make_shared<FakePowerControl>(*clock);
  std::shared_ptr<FileSystem> fileSystem;  // none: the real one
  bool pipelineTakes = true;
  std::int32_t userType = 0;
  std::optional<std::int64_t> running;
  std::vector<Value> starts;
  std::vector<std::pair<Value, std::int64_t>> stops;
  std::unique_ptr<daemon::TarselSchedulerController> scheduler;
};

}  // namespace tarsel::test
