#pragma once
// A scheduler in a temporary root (alice, uid 1000, at the console, signed in
// to "acct"), on a virtual clock in UTC, with a recording pipeline, a fake
// power control and real logs controllers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/schedule_logs/scheduler/TarselSchedulerController.h"
#include "foundation/keys/UserStateFolder.h"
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
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    std::filesystem::create_directories(root.at("var/lib/tarsel/shared"));  // the cut-off settings
    writeAliceFile(".local/share/tarsel/acct/LoginDetails.plist",
                   "<plist version=\"1.0\"><dict><key>TarselUsername</key><string>acct</string>"
                   "<key>Username</key><string>acct</string></dict></plist>");
  }
  ~SchedulerWorld() { scheduler.reset(); }

  // The pipeline, the accounts' type, the logs and the account check as the
  // world's fields say: starts and stops are recorded, the pipeline takes a
  // start while `pipelineTakes` (an account of `busyAccounts`: its slot is
  // taken), `running` names the type of the account's
  // running operation, and every account is of `userType`.
  class Daemon final : public SchedulePipelineService,
                       public AccountDetailsService,
                       public SchedulerLogsService,
                       public AccountCheckService {
   public:
    explicit Daemon(SchedulerWorld& w) : w_(w) {}
    // Requests are kept in their wire form, as a monitor's frame would carry them.
    ScheduledStart startOperation(const OperationStartRequest& request) override {
      std::lock_guard lock(w_.mu);
      w_.starts.push_back(request.toValue());
      w_.startTimes.push_back(w_.clock->now());
      if (w_.busyAccounts.count(request.userName)) return ScheduledStart::SlotBusy;
      return w_.pipelineTakes ? ScheduledStart::Taken : ScheduledStart::Refused;
    }
    void stopOperation(const OperationStartRequest& partial, std::int64_t type) override {
      std::lock_guard lock(w_.mu);
      w_.stops.push_back({partial.toValue(), type});
    }
    // Continuous protection runs while `cdpRunning`; asked to stop, it ends
    // `cdpStopTakes` later.
    bool isCDPBackupRunning(const OperationStartRequest&) override {
      std::lock_guard lock(w_.mu);
      if (!w_.cdpRunning) return false;
      return w_.cdpStops.empty() || w_.clock->now() < w_.cdpStops.front() + w_.cdpStopTakes;
    }
    void stopCDPBackup(const OperationStartRequest&) override {
      std::lock_guard lock(w_.mu);
      w_.cdpStops.push_back(w_.clock->now());
    }
    std::optional<Value> runningOperationDetails(const std::string& user, std::int64_t type) override {
      std::lock_guard lock(w_.mu);
      if (w_.running && user == "acct" && type == *w_.running) return Value::makeDictionary({{"userName", Value(user)}});
      return std::nullopt;
    }
    bool wakeSystemOnDate(Clock::WallTime at) override { return w_.power->scheduleWake(at); }
    std::int32_t typeOfUser(const std::string&) const override { return w_.userType; }
    std::string vexloServerPort(const std::string&) const override { return ""; }
    std::shared_ptr<TarselOperationLogsController> makeLogsController() override {
      return std::make_shared<TarselOperationLogsController>(w_.services());
    }
    bool isDaemonStartedWithin5mins() const override { return false; }
    void deduplicationCheck(const Value&) override {}
    void updateTrustInfo(const std::string&, int) override {}

   private:
    SchedulerWorld& w_;
  };

  daemon::TarselSchedulerController::Services schedulerServices() {
    daemon::TarselSchedulerController::Services s;
    s.clock = clock.get();
    s.accounts = accounts;
    s.consoleUser = console;
    s.mounts = mounts;
    s.powerSources = batteries;
    s.power = power;
    s.fileSystem = fileSystem;
    s.accountBinding = accountBinding;
    auto daemon = std::make_shared<Daemon>(*this);
    if (withPipeline) s.pipeline = daemon;
    s.accountDetails = daemon;
    s.logs = daemon;
    s.accountCheck = daemon;
    return s;
  }
  daemon::TarselSchedulerController& make() {
    scheduler = std::make_unique<daemon::TarselSchedulerController>(schedulerServices());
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
  // The schedule file of a local user (alice's by default), in that user's state folder.
  ScheduleFile file(const std::string& user = "alice") const { return ScheduleFile(UserScheduleFiles::pathFor(user)); }
  std::string stateFolder(const std::string& user = "alice") const {
    return UserStateFolder::path(user).substr(root.path().size() + 1);
  }
  // A second local user, bob (uid 1001), with a state folder of his own.
  void addBob() {
    root.addUser("bob", 1001, 1001);
    ::chown(root.at("home/bob").c_str(), 1001, 1001);
    EXPECT_TRUE(UserStateFolder::ensure("bob", 1001, 1001).isOk());
  }
  void writeItems(const std::vector<TarselScheduleItem>& items, const std::string& user = "alice") {
    ASSERT_TRUE(file(user).write(items));
  }
  std::vector<TarselScheduleItem> items(const std::string& user = "alice") const {
    auto r = file(user).read();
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
  UserScheduleFiles::AccountBinding accountBinding;  // none: every account of a user's own items
  bool pipelineTakes = true;
  bool withPipeline = true;  // false: a scheduler without an operation pipeline
  std::int32_t userType = 0;
  std::optional<std::int64_t> running;
  std::set<std::string> busyAccounts;
  std::vector<Value> starts;
  std::vector<Clock::WallTime> startTimes;  // of each entry of `starts`
  std::vector<std::pair<Value, std::int64_t>> stops;
  bool cdpRunning = false;
  Clock::Duration cdpStopTakes{};
  std::vector<Clock::WallTime> cdpStops;  // when a stop of continuous protection was asked
  std::unique_ptr<daemon::TarselSchedulerController> scheduler;
};

}  // namespace tarsel::test
