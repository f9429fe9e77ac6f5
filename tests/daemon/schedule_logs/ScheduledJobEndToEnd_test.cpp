// A scheduled job end to end in a daemon: the scheduler's 30-second pass
// finds the job due, the real core operations run it with the stand-in
// manager, the operation's logs write its day record, and the completion
// re-times the item, in a time zone whose clocks change that night.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/daemon/operations/StandInOperationManager.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/schedule_logs/logs/DaemonOperationLogs.h"
#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/values/Plist.h"
#include "platform/mounts/FakeMountTable.h"
#include "platform/power/FakePowerControl.h"
#include "platform/power/FakePowerSources.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/support/ClockDriver.h"
#include "tests/daemon/schedule_logs/FakeLogsServices.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

class ScheduledJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "operation logs are written in the profile's home as its user";
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    TarselCoreOperations::Services pipeline;
    pipeline.accounts = std::make_shared<RealAccounts>();
    pipeline.makeManager = [](const CoreOperationManagerInputs& in, const TarselCoreOperationManagerServices& services) {
      auto m = std::make_shared<StandInOperationManager>(in.kind, services, StandInOperationManager::Plan{3, 1s});
      m->setUserObject(in.userObject);
      m->setProfile(in.profile);
      m->setOperationData(in.operationData);
      return m;
    };
    DaemonOperationLogsServices logs;
    logs.accounts = pipeline.accounts;
    pipeline.makeLogsController = daemonOperationLogsFactory(logs);
    DaemonScheduler::Services schedulerServices;
    schedulerServices.accounts = pipeline.accounts;
    schedulerServices.mounts = std::make_shared<FakeMountTable>();
    schedulerServices.powerSources = std::make_shared<FakePowerSources>();
    schedulerServices.logs = logs;
    schedulerServices.userDetails = std::make_shared<test::SilentAccountServer>();
    schedulerServices.sessionLogs = onlineLogs.get();
    scheduler = std::make_shared<DaemonScheduler>(std::move(schedulerServices));
    pipeline.scheduler = scheduler->coordinatorServices();
    core = std::make_shared<TarselCoreOperations>(std::move(pipeline));
    h = std::make_unique<test::ControllerHarness>(true, [this](DaemonServices& s) {
      test::recordBoundAccount("alice", "acct");
      s.coreOperations = core;
      s.scheduler = scheduler;
    });
    ::chmod(h->root.path().c_str(), 0755);  // alice reaches her home through the root
    ASSERT_EQ(::chown(h->root.at("home/alice").c_str(), 1000, 1000), 0);
    h->root.writeFile("home/alice/.local/share/tarsel/acct/LoginDetails.plist",
                      "<plist version=\"1.0\"><dict><key>TarselUsername</key><string>acct</string>"
                      "<key>Username</key><string>acct</string></dict></plist>");
    for (const auto& e : std::filesystem::recursive_directory_iterator(h->root.at("home/alice")))
      ::lchown(e.path().c_str(), 1000, 1000);
    std::filesystem::create_directories(h->root.at("var/lib/tarsel/shared"));
    ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    // Saturday 9 March 2024, 11:59:00 EST; the clocks go forward that night.
    h->clock.setNow(local(2024, 3, 9, 11, 59, 0));
  }
  void TearDown() override {
    if (h) {
      scheduler->stop();
      if (auto* c = core->coordinator())
        for (const auto& controller : c->getAllOperationController()) controller->cancelOperationWithDetails(OperationStartRequest{});
      core->waitForIdle();
      h->drain();
      core->setDaemonController(nullptr);
      // The core operations' and the scheduler's threads wait on the harness's
      // clock: they end before it goes. The controller holds both, so it goes first.
      h->controller.reset();
      scheduler.reset();
      core.reset();
      h.reset();
    }
    if (oldTz_) ::setenv("TZ", oldTz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  static Clock::WallTime local(int y, int mo, int d, int hh, int mi, int s) {
    std::tm p{};
    p.tm_year = y - 1900, p.tm_mon = mo - 1, p.tm_mday = d, p.tm_hour = hh, p.tm_min = mi, p.tm_sec = s;
    p.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&p));
  }
  TarselScheduleItem item(Clock::WallTime t) {
    TarselScheduleItem i(t);
    i.username = "acct: alice";
    i.TarselUserName = "acct";
    i.profileName = "alice";
    return i;
  }
  // The daemon's start-up, until its scheduler waits for its first pass. The
  // repair of the schedule files is the scheduler thread's first task and
  // works in real time: were the clock driven meanwhile, time would run on
  // past the passes it holds up.
  void startDaemon() {
    h->start();
    std::size_t others = 0;  // the waiters while the scheduler's thread is at work
    scheduler->controller()->syncWithThread([&] { others = h->clock.waiterCount(); });
    ASSERT_TRUE(h->clock.waitForWaiters(others + 1)) << "the scheduler's thread waits for its pass";
  }
  ScheduleFile file() { return ScheduleFile(h->root.at("var/lib/tarsel/user-state/alice/Schedules.plist")); }
  // Lets virtual time run from one deadline of the daemon's threads to the
  // next until `done` holds (bounded in real time). Each step moves time to the
  // earliest deadline only, and the next step waits until the threads it woke
  // wait on the clock again (as many waiters as before it), so a timer's work
  // sees the very time it was due at, however slow the machine: what the test
  // then reads happened at that time. A step after which a thread has ended
  // waits out the short bound once.
  // Steps are a second at the most: the scheduler's pass hands the job to
  // the operation's threads, and until they wait on the clock the count of
  // waiters can look settled with a daily timer the earliest deadline.
  bool runUntil(const std::function<bool()>& done) {
    return test::runClockUntil(h->clock, done, std::chrono::seconds(120), std::chrono::seconds(2), nullptr,
                               std::chrono::seconds(1));
  }

  std::optional<std::string> oldTz_;
  std::shared_ptr<OnlineLogController> onlineLogs = test::quietSessionLogs(test::realClock());
  std::shared_ptr<TarselCoreOperations> core;
  std::shared_ptr<DaemonScheduler> scheduler;
  std::unique_ptr<test::ControllerHarness> h;
};

TEST_F(ScheduledJob, StartsWithinThirtySecondsRunsAndIsRetimedAcrossTheClockChange) {
  const auto due = local(2024, 3, 9, 12, 0, 15);
  ASSERT_TRUE(file().write({item(due)}));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  bool ran = false;
  std::optional<Clock::WallTime> handedOver;  // the pass marks the item in progress
  ASSERT_TRUE(runUntil([&] {
    ran = ran || h->controller->currentJobs().read().get("acct") != nullptr;
    auto items = file().read();
    if (items && items->size() == 1 && items->front().status == 1 && !handedOver) handedOver = h->clock.now();
    return items && items->size() == 1 && items->front().status == 0 && items->front().scheduleTime != due;
  })) << h->trace("ScheduleTrace.log");
  EXPECT_TRUE(ran) << "the job is recorded while it runs";
  ASSERT_TRUE(handedOver);
  EXPECT_GE(*handedOver, due);
  // The first pass after its time (15 s after it here) takes it; time stands
  // still while the pass works, so this is the pass's own time.
  EXPECT_LE(*handedOver - due, 30s) << "started by the first pass after its time";
  const auto next = file().read()->front().scheduleTime;
  EXPECT_EQ(next, local(2024, 3, 10, 12, 0, 15));
  EXPECT_EQ(next - due, 23h) << "the next day at the same local time";
  EXPECT_TRUE(runUntil([&] { return !scheduler->controller()->isAnyScheduleOperationInProgress(); }));
  // The operation ran and left its day record.
  const std::string day = "home/alice/.local/share/tarsel/SessionLogsNew/LOGXML/03-09-2024.xml";
  ASSERT_TRUE(h->root.exists(day));
  const std::string record = h->root.readFile(day);
  EXPECT_NE(record.find("<status>Success</status>"), std::string::npos) << record;
}

TEST_F(ScheduledJob, AJobThePipelineRefusesIsRetimedLoggedAndDoesNotBlockTheNext) {
  // A job of a kind the pipeline does not run (backup type 3) falls due first.
  const auto due = local(2024, 3, 9, 12, 0, 15);
  auto odd = item(due);
  odd.backupType = 3;
  const auto later = local(2024, 3, 9, 12, 3, 0);
  ASSERT_TRUE(file().write({odd, item(later)}));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(runUntil([&] {
    auto all = file().read();
    return all && all->size() == 2 && all->front().backupType == 3 && all->front().status == 0 &&
           all->front().scheduleTime != due;
  })) << h->trace("ScheduleTrace.log");
  EXPECT_EQ(file().read()->front().scheduleTime - due, 23h) << "re-timed as if it had run";
  const std::string day = "home/alice/.local/share/tarsel/SessionLogsNew/LOGXML/03-09-2024.xml";
  ASSERT_TRUE(runUntil([&] { return h->root.exists(day); }));
  EXPECT_NE(h->root.readFile(day).find("could not be started"), std::string::npos) << h->root.readFile(day);
  // The scheduler is free again: the next job runs in its own pass and is re-timed.
  ASSERT_TRUE(runUntil([&] {
    auto all = file().read();
    return all && all->size() == 2 && all->back().backupType == 0 && all->back().status == 0 &&
           all->back().scheduleTime == later + 23h;
  })) << h->trace("ScheduleTrace.log");
}

// A scheduled backup the pre-start checks refuse (a mobile-only plan) counts
// in the repeated-failure record with the time it was scheduled for: the
// scheduler's own logs read it from the scheduler.
TEST_F(ScheduledJob, ARefusedJobsRepeatedFailureRecordHoldsItsScheduledTime) {
  h->root.writeFile("var/lib/tarsel/users/acct/UserInfo.plist",
                    "<plist version=\"1.0\"><dict><key>plan_type</key><string>MobileOnly</string></dict></plist>");
  const auto due = local(2024, 3, 9, 12, 0, 15);
  ASSERT_TRUE(file().write({item(due)}));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string path = h->root.at("var/lib/tarsel/users/acct/BackupFailCount.plist");
  ASSERT_TRUE(runUntil([&] { return h->root.exists("var/lib/tarsel/users/acct/BackupFailCount.plist"); }))
      << h->trace("ScheduleTrace.log");
  const auto record = readPlistFile(path);
  ASSERT_TRUE(record.isOk());
  const Value* scheduled = record->get("ScheduleTime");
  ASSERT_TRUE(scheduled && scheduled->isDate()) << record->toJson();
  EXPECT_EQ(static_cast<std::int64_t>(scheduled->date().secondsSince1970),
            std::chrono::duration_cast<std::chrono::seconds>(due.time_since_epoch()).count());
}

// After a run of the daemon's own runner the item in progress is timed anew
// and waits for its next time.
TEST_F(ScheduledJob, AfterTheRunnersJobTheItemInProgressIsTimedAnew) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const auto due = local(2024, 3, 9, 11, 0, 0);
  auto running = item(due);
  running.status = TarselScheduleItem::InProgress;
  ASSERT_TRUE(file().write({running}));
  scheduler->postScheduleSettings();
  const auto items = file().read();
  ASSERT_TRUE(items && items->size() == 1);
  EXPECT_EQ(items->front().status, TarselScheduleItem::Waiting);
  EXPECT_EQ(items->front().scheduleTime, local(2024, 3, 10, 11, 0, 0)) << "the next day at the same local time";
}

}  // namespace
}  // namespace tarsel
