// The scheduler's passes, start-up repair, pre-start checks, completion
// steps, power steps and repeated-failure alert, on a virtual clock with a
// recording pipeline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/schedule_logs/logs/LogParseOperation.h"
#include "foundation/files/FileLock.h"
#include "foundation/files/FileSystemWrapper.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/schedule_logs/SchedulerWorld.h"
#include "tests/support/AccountSettingsFiles.h"
#include "tests/support/ClockDriver.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::SchedulerWorld;
using Request = FakePowerControl::Request;

// Turns a virtual-clock time into the plist date type, as seconds since the epoch held in a
// double, so fractions of a second survive. The cut-off and alert tests use it to write times the
// scheduler must read back and compare with its clock.
Value::Date dateOf(Clock::WallTime t) { return Value::Date{std::chrono::duration<double>(t.time_since_epoch()).count()}; }

// Pins the window in which an item counts as due. It opens at the item's own second and lasts 60
// minutes 59 seconds: an item 3659 s old still starts, one 3660 s old is missed and moves on by 24
// h, unless the user's option to start missed jobs is on. A restart flag overrides the time
// altogether, so an item two hours ahead starts at once.
TEST(SchedulerPass, DueRule) {
  struct Case {
    const char* name;
    std::chrono::seconds offset;  // item time minus now
    int status;
    bool restart;
    bool missedOption;
    bool starts;
    std::chrono::seconds retimedBy;  // change of the item's time when not started
  } cases[] = {
      {"at its second", 0s, 0, false, false, true, 0s},
      {"60:59 after", -3659s, 0, false, false, true, 0s},
      {"30 s ahead", 30s, 0, false, false, false, 0s},
      {"61:00 after, missed off: re-timed", -3660s, 0, false, false, false, 24h},
      {"61:00 after, missed on", -3660s, 0, false, true, true, 0s},
      {"in progress", 0s, 1, false, false, false, 0s},
      {"restart flag, two hours ahead", 7200s, 0, true, false, true, 0s},
  };
  // Each case builds its own world, because a started job leaves an in-progress mark in the
  // scheduler and a changed schedule file, and either would decide the outcome of the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerWorld world;
    auto item = world.item(world.clock->now() + c.offset);
    item.status = c.status;
    item.scheduleBackupWillRestart = c.restart;
    world.writeItems({item});
    // The option is written just for the case that wants it; in the other cases the file is
    // absent, which has to count as switched off.
    if (c.missedOption)
      world.writeAliceFile(".local/share/tarsel/acct/NotificationDetails.plist",
                           "<plist version=\"1.0\"><dict><key>startMissedJobState</key><true/></dict></plist>");
    auto& scheduler = world.make();
    // Calling the pass directly runs it on the test's thread, with no scheduler loop involved, so
    // its results can be read as soon as it returns.
    scheduler.readSchedulerSettingPlist();
    const auto starts = world.startsSnapshot();
    ASSERT_EQ(starts.size(), c.starts ? 1u : 0u);
    const auto after = world.items();
    ASSERT_EQ(after.size(), 1u);
    if (c.starts) {
      // The whole request is compared as text, so an added, renamed or dropped key fails here. The
      // start type 1 marks a scheduled start; the empty operationData shows that a plain online
      // backup carries no extra data.
      EXPECT_EQ(starts[0].toJson(),
                R"({"actionType":0,"operationData":{},"operationDetailedType":0,"operationStartType":1,)"
                R"("operationType":0,"profileName":"alice","serverType":0,"userName":"acct"})");
      // The start must be saved in the user's file as well as kept in memory. The restart flag is
      // cleared in the same step; left on, it would make the item due again whatever its time.
      EXPECT_EQ(after[0].status, 1);
      EXPECT_FALSE(after[0].scheduleBackupWillRestart);
      EXPECT_TRUE(scheduler.isAnyScheduleOperationInProgress());
    } else {
      // An item that is not started may change its time in one case alone, the missed one. In the
      // "in progress" case the file says status 1 but this scheduler started nothing, so its own
      // in-progress answer stays false: that answer does not come from the file.
      EXPECT_EQ(after[0].scheduleTime - item.scheduleTime, c.retimedBy);
      EXPECT_FALSE(scheduler.isAnyScheduleOperationInProgress());
    }
  }
}

// The scheduler's due job and a client's "Backup now" frame of the same
// scheduled backup are one and the same typed request.
TEST(SchedulerPass, ADueBackupIsTheSameRequestAsAClientFrameForIt) {
  SchedulerWorld world;
  world.writeItems({world.item(world.clock->now())});
  world.make().readSchedulerSettingPlist();
  const auto starts = world.startsSnapshot();
  ASSERT_EQ(starts.size(), 1u);
  // Both sides go through the same parser and are compared as typed requests rather than as text,
  // so the different key order of the client's frame does not matter, while a difference in a
  // field that the typed request compares would.
  auto scheduled = OperationStartRequest::fromValue(starts[0]);
  ASSERT_TRUE(scheduled.isOk()) << scheduled.status().message();
  auto client = OperationStartRequest::fromValue(*Value::fromJson(
      R"({"userName":"acct","profileName":"alice","operationType":0,"operationDetailedType":0,)"
      R"("operationStartType":1,"serverType":0,"actionType":0,"operationData":{}})"));
  ASSERT_TRUE(client.isOk()) << client.status().message();
  EXPECT_EQ(scheduled.value(), client.value());
  EXPECT_EQ(scheduled.value().type(), OnlineBackup);
  EXPECT_EQ(scheduled.value().start(), ScheduleStartType);
}

// Covers the fairness between due items: one start per pass, the started item put last in the
// file, and the waiting one taken as soon as the first job has been completed.
TEST(SchedulerPass, OneStartPerPassTheStartedItemMovesToTheEnd) {
  SchedulerWorld world;
  auto first = world.item(world.clock->now());
  // This item is due ten seconds earlier but stands second in the file. The first one still
  // starts, so the order in the file decides, not the earlier time.
  auto second = world.item(world.clock->now() - 10s);
  second.backupType = 2;
  world.writeItems({first, second});
  auto& scheduler = world.make();
  scheduler.readSchedulerSettingPlist();
  ASSERT_EQ(world.startsSnapshot().size(), 1u);
  auto items = world.items();
  EXPECT_EQ(items[0].backupType, 2) << "the waiting item";
  EXPECT_EQ(items[1].status, 1) << "the started item, now last";
  scheduler.readSchedulerSettingPlist();
  EXPECT_EQ(world.startsSnapshot().size(), 1u) << "a job runs: nothing else starts";
  // Completion takes two calls: the first settles the finished item in the schedule file, the
  // second clears the in-progress mark. The pass after them can start the second job; the pass
  // before them, with the mark still set, started nothing.
  scheduler.resetSchedulerPlistAfterScheduleOperationWithDetails(Value(Value::Dictionary{}));
  scheduler.resetSchedulerFlagOnScheduleOperationCompletion();
  scheduler.readSchedulerSettingPlist();
  ASSERT_EQ(world.startsSnapshot().size(), 2u);
  // The item's backup type 2 becomes detailed type 1 in the request, which also proves that the
  // second start is the other item and not the first one again.
  EXPECT_EQ(world.startsSnapshot()[1].integerFor("operationDetailedType"), 1) << "the network-drive job";
}

// A pending Immediate item takes the whole pass to itself: while it waits for its time, the other
// items are neither started nor re-timed. That would let a broken Immediate item stall everything,
// so one whose user has no home folder must not count.
TEST(SchedulerPass, ImmediateItemsComeFirstUnlessTheirUserHasNoHome) {
  SchedulerWorld world;
  auto immediate = world.item(world.clock->now() + 1h, TarselScheduleItem::Immediate);
  auto daily = world.item(world.clock->now() - 2h);  // missed: would be re-timed
  world.writeItems({immediate, daily});
  auto& scheduler = world.make();
  scheduler.readSchedulerSettingPlist();
  EXPECT_TRUE(world.startsSnapshot().empty());
  EXPECT_EQ(world.items()[1].scheduleTime, daily.scheduleTime) << "passed over, not re-timed";

  // The daily item is now due and the Immediate item is still an hour ahead, so a start can come
  // from the daily item alone. The count is 1 because the first pass started nothing.
  immediate.profileName = "ghost";  // no such user
  world.writeItems({immediate, world.item(world.clock->now())});
  scheduler.readSchedulerSettingPlist();
  EXPECT_EQ(world.startsSnapshot().size(), 1u) << "an Immediate item without a home blocks nothing";
}

// Runs the start-up repair alone on four leftovers. The item marked running goes back to waiting,
// the Immediate item whose time has passed is dropped, the old weekly item becomes a selected-days
// item, and the one without days or profile in its name gets both. Four items go in and three come
// out, so the indexes below shift by one after the dropped item.
TEST(SchedulerStartUp, RepairsAndConvertsOldItems) {
  SchedulerWorld world;
  const auto now = world.clock->now();  // Tuesday 5 March 2024 (UTC)
  auto running = world.item(now - 1h);
  running.status = 1;
  auto pastImmediate = world.item(now - 1h, TarselScheduleItem::Immediate);
  // Six days before Tuesday 5 March 2024 is Wednesday 28 February. With Sunday counted as 0 this
  // gives day 3, the single day expected in the converted item.
  auto weekly = world.item(now - 24h * 6, TarselScheduleItem::OldWeekly);  // a Wednesday
  auto noDays = world.item(now + 1h, TarselScheduleItem::SelectedDays);
  noDays.username = "acct";
  world.writeItems({running, pastImmediate, weekly, noDays});
  world.make().inititalizeScheduler();
  const auto items = world.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].status, 0);
  EXPECT_EQ(items[0].scheduleTime, running.scheduleTime) << "time unchanged";
  EXPECT_EQ(items[1].frequency, 5);
  EXPECT_EQ(items[1].selectedDaysForSchedule, (std::vector<std::int64_t>{3}));
  // A selected-days item with an empty day list falls back to Monday to Friday, days 1 to 5.
  EXPECT_EQ(items[2].selectedDaysForSchedule, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // The bare account name is completed to the "account: profile" form, with the profile of the
  // user whose file holds the item.
  EXPECT_EQ(items[2].username, "acct: alice");
}

// The real file system, with its writes held at a gate until the test opens
// it: the writer's thread and the moment it got there are what the test reads.
class GatedFileSystem final : public FileSystem {
 public:
  Result<int> createTemporary(std::string& pathTemplate) override { return real().createTemporary(pathTemplate); }
  // Records which thread is writing, wakes the test, then holds the write until open() is called.
  // The wait gives up the mutex, so waitForWriter() and open() can get in meanwhile. It ends after
  // 30 real seconds in any case, so a test that fails before opening the gate does not hang. The
  // mutex is released before the real write, which needs none of the guarded state.
  Status writeAll(int fd, std::string_view bytes) override {
    std::unique_lock lock(mu_);
    writer_ = std::this_thread::get_id();
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return open_; });
    lock.unlock();
    return real().writeAll(fd, bytes);
  }
  Status setOwner(int fd, uid_t owner, gid_t group) override { return real().setOwner(fd, owner, group); }
  Status setMode(int fd, mode_t mode) override { return real().setMode(fd, mode); }
  Status sync(int fd) override { return real().sync(fd); }
  Status close(int fd) override { return real().close(fd); }
  Status rename(const std::string& from, const std::string& to) override { return real().rename(from, to); }
  Status remove(const std::string& path) override { return real().remove(path); }
  void syncFolder(const std::string& folder) override { real().syncFolder(folder); }

  // The thread of the first write, once one waits at the gate (none within 10 s).
  std::optional<std::thread::id> waitForWriter() {
    // The flag stays set once a write has arrived, so it makes no difference whether the writer or
    // this call comes first. The ten seconds are real time, not the virtual clock's; running out
    // of them gives nullopt rather than a default thread id.
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 10s, [this] { return entered_; })) return std::nullopt;
    return writer_;
  }
  void open() {
    // The gate stays open for good, so later writes pass straight through. Writers and the waiting
    // test share one condition variable with different conditions, hence waking all of them
    // instead of one.
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  static FileSystem& real() { return realFileSystem(); }
  // Guards entered_, open_ and writer_, which the scheduler's thread and the test's thread both
  // touch.
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::thread::id writer_;
};

// The daemon starts the scheduler with the repair as its thread's first task:
// the start returns while the repair still works, the first pass comes after
// it and keeps its 30-second rhythm from the start.
TEST(SchedulerStartUp, TheDaemonsRepairRunsOnTheSchedulersThreadBeforeItsFirstPass) {
  SchedulerWorld world;
  auto gate = std::make_shared<GatedFileSystem>();
  // The gate is put in place before make() hands out the scheduler, so that the scheduler's own
  // writes meet it from the start.
  world.fileSystem = gate;
  const auto start = world.clock->now();
  // An item in the old weekly form gives the repair a change to save. A schedule that needed no
  // repair would offer nothing to hold at the gate.
  auto weekly = world.item(start - 24h * 6, TarselScheduleItem::OldWeekly);  // converted by the repair
  world.writeItems({weekly});
  auto& scheduler = world.make();
  scheduler.startScheduleWatching(daemon::TarselSchedulerController::StartUp::RepairFirst);

  const auto writer = gate->waitForWriter();
  ASSERT_TRUE(writer) << "the repair never wrote";
  EXPECT_NE(*writer, std::this_thread::get_id()) << "the repair ran on the caller's thread";
  // A timeout of zero asks without waiting. The repair's write is still held at the gate, so an
  // answer of true would mean that the repair was reported finished too early.
  EXPECT_FALSE(scheduler.waitForStartUpRepair(0ms));
  gate->open();
  ASSERT_TRUE(scheduler.waitForStartUpRepair(10s));
  ASSERT_EQ(world.items().size(), 1u);
  EXPECT_EQ(world.items()[0].frequency, TarselScheduleItem::SelectedDays);

  // A due item: the first pass starts it, 30 s after the start.
  world.writeItems({world.item(start)});
  ASSERT_TRUE(test::runClockUntil(*world.clock, [&] { return !world.startsSnapshot().empty(); }, 60s, 2s, nullptr, 1s));
  // The scheduler's thread records its starts under this mutex, so the lists are read directly
  // only while it is held.
  std::lock_guard lock(world.mu);
  // The start time was taken before the repair, and the virtual clock stood still while the gate
  // was closed. Exactly 30 s therefore shows that the wait for the repair did not push the first
  // pass back.
  EXPECT_EQ(world.startTimes.at(0) - start, 30s);
}

// A scheduled backup first stops continuous protection and starts only once it
// has stopped, checking every 3 s; the scheduler's loop stays free meanwhile
// (stopping the scheduler does not wait out the 41 checks).
TEST(SchedulerContinuousProtection, ABackupStartsOnlyAfterContinuousProtectionHasStopped) {
  SchedulerWorld world;
  world.cdpRunning = true;
  // Ten seconds is on purpose no multiple of the 3 s between checks: protection ends at 40 s,
  // between the checks at 39 s and 42 s, and the start has to fall on the later one.
  world.cdpStopTakes = 10s;
  const auto start = world.clock->now();
  world.writeItems({world.item(start)});
  auto& scheduler = world.make();
  scheduler.startScheduleWatching();
  ASSERT_TRUE(test::runClockUntil(*world.clock, [&] { return !world.startsSnapshot().empty(); }, 60s, 2s, nullptr, 1s))
      << world.scheduleTrace();
  std::lock_guard lock(world.mu);
  // The stop is asked for once. The later checks look at whether protection still runs and do not
  // repeat the request.
  ASSERT_EQ(world.cdpStops.size(), 1u);
  EXPECT_EQ(world.cdpStops[0] - start, 30s);
  // Asked at 30 s, still running at 33, 36 and 39 s, stopped at 42 s.
  EXPECT_EQ(world.startTimes.at(0) - start, 42s);
  EXPECT_EQ(world.starts.size(), 1u);
}

// Shows that the 3 s checks are not a sleep on the scheduler's thread. The clock is frozen right
// after the stop request, so a loop sleeping on virtual time could not get free to end, and
// stopScheduleWatching() would not return.
TEST(SchedulerContinuousProtection, WaitingForTheStopDoesNotHoldTheSchedulersThread) {
  SchedulerWorld world;
  world.cdpRunning = true;
  world.cdpStopTakes = 24h;  // never within the 41 checks
  world.writeItems({world.item(world.clock->now())});
  auto& scheduler = world.make();
  scheduler.startScheduleWatching();
  ASSERT_TRUE(test::runClockUntil(
      *world.clock, [&] { std::lock_guard lock(world.mu); return !world.cdpStops.empty(); }, 60s, 2s, nullptr, 1s));
  // The clock stands still: a thread held in a wait would never end.
  auto stopped = std::async(std::launch::async, [&] { scheduler.stopScheduleWatching(); });
  // These 20 seconds are real time, since the future knows nothing of the virtual clock.
  const bool prompt = stopped.wait_for(20s) == std::future_status::ready;
  // Reached only when the test is about to fail. The future from std::async waits for its task
  // when it is destroyed, so without moving the clock on here a held thread would turn the failure
  // into a hang.
  if (!prompt) (void)test::runClockUntil(*world.clock, [&] { return stopped.wait_for(0s) == std::future_status::ready; },
                                         60s, 2s, nullptr, 3s);
  EXPECT_TRUE(prompt) << "the scheduler's thread was held by the wait";
  // Stopping the scheduler also ends the pending wait without handing the job over, since
  // protection had not stopped.
  EXPECT_TRUE(world.startsSnapshot().empty());
}

// An unreadable schedule must not be taken for an empty one: saving the repaired or re-timed list
// would then wipe the user's jobs. Both the repair and a pass run here, the file must keep its
// bytes, and the trace must name the user.
TEST(SchedulerStartUp, DamagedFileIsKept) {
  SchedulerWorld world;
  world.root.writeFile("var/lib/tarsel/user-state/alice/Schedules.plist", "garbage");
  auto& scheduler = world.make();
  scheduler.inititalizeScheduler();
  scheduler.readSchedulerSettingPlist();
  EXPECT_EQ(world.root.readFile("var/lib/tarsel/user-state/alice/Schedules.plist"), "garbage");
  EXPECT_NE(world.scheduleTrace().find("Schedule of alice not read"), std::string::npos);
}

// Each case sets up one reason to refuse a due job. The outcome is the same throughout: the reason
// is kept as the error message, the scheduler is free again, and the item waits for its next time.
// What differs is whether the day's log gets an entry and which update type is reported.
TEST(SchedulerChecks, RefusedJobsAreRetimedAndLogged) {
  struct Case {
    const char* name;
    std::function<void(SchedulerWorld&)> arrange;
    std::string reason;
    // False just for the user's own switch: a job the user has turned off leaves no entry in the
    // day's log, while the other refusals do.
    bool inDayRecord;
    std::int64_t updateType;
  } cases[] = {
      {"schedules switched off",
       [](SchedulerWorld& w) { w.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt", "0"); },
       "You have disabled all scheduled jobs.", false, 5},
      {"mobile-only plan",
       [](SchedulerWorld& w) {
         w.root.writeFile("var/lib/tarsel/users/acct/UserInfo.plist",
                          "<plist version=\"1.0\"><dict><key>plan_type</key><string>MobileOnly</string></dict></plist>");
       },
       "Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited computers "
       "and devices.",
       true, 5},
      {"interactive backup running", [](SchedulerWorld& w) { w.running = 0; },
       "Scheduled backup has been skipped because Interactive backup is in progress. The scheduled backup may "
       "reinitiate at the next scheduled frequency.",
       true, 1},
      {"older account over quota",
       [](SchedulerWorld& w) {
         w.userType = 3;
         // The total is stored as a string and the usage as a number, so the check has to read
         // both forms. Here 10.5 used of 10.0 is over the limit.
         w.root.writeFile("var/lib/tarsel/users/acct/UserDetails.plist",
                          "<plist version=\"1.0\"><dict><key>TOTALQUOTASIZE</key><string>10.0</string>"
                          "<key>USEDQUOTASIZE</key><real>10.5</real></dict></plist>");
       },
       "Quota exceeded. For further backups, upgrade your account.", true, 5},
      {"pipeline refuses", [](SchedulerWorld& w) { w.pipelineTakes = false; },
       "The scheduled job could not be started. It will run at its next scheduled time.", true, 5},
      {"no pipeline at all", [](SchedulerWorld& w) { w.withPipeline = false; },
       "The scheduled job could not be started. It will run at its next scheduled time.", true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerWorld world;
    // The case is arranged before make(), so that settings such as a missing pipeline are in place
    // when the scheduler is set up.
    c.arrange(world);
    // Five seconds late is well inside the due window, so it is the check that stops the job and
    // not the due rule.
    const auto item = world.item(world.clock->now() - 5s);
    world.writeItems({item});
    auto& scheduler = world.make();
    scheduler.readSchedulerSettingPlist();
    EXPECT_EQ(scheduler.errorMsg(), c.reason);
    EXPECT_EQ(scheduler.logsUpdateType(), c.updateType);
    EXPECT_FALSE(scheduler.isAnyScheduleOperationInProgress());
    const auto items = world.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, 0);
    // The next time is counted from the item's scheduled time, not from the moment of the refusal;
    // otherwise the five seconds of delay would add up day after day.
    EXPECT_EQ(items[0].scheduleTime, item.scheduleTime + 24h) << "re-timed as if it had run";
    // Day records are named month-day-year, so 5 March 2024 gives 03-05-2024.
    const std::string day = world.logsFolder() + "/LOGXML/03-05-2024.xml";
    EXPECT_EQ(world.root.exists(day), c.inDayRecord);
    if (c.inDayRecord) {
      // The first 30 characters are enough to tell the reasons apart where it matters, for example
      // "Quota exceeded. For further ba".
      EXPECT_NE(world.root.readFile(day).find(c.reason.substr(0, 30)), std::string::npos);
    }
  }
}

// A restore needs a target folder from the user's RestorePath file. Without it nothing reaches the
// pipeline, and the job is finished like any other refused one: being one-time it has no next
// date, so it leaves the file. With the folder set, the same item is handed over.
TEST(SchedulerChecks, ARestoreWithoutRestoreLocationIsNeverHandedOverAndEndsAtOnce) {
  SchedulerWorld world;
  auto restore = world.item(world.clock->now(), TarselScheduleItem::OneTime);
  restore.scheduleType = 1;
  world.writeItems({restore});
  auto& scheduler = world.make();
  scheduler.readSchedulerSettingPlist();
  EXPECT_TRUE(world.startsSnapshot().empty());
  EXPECT_FALSE(scheduler.isAnyScheduleOperationInProgress());
  EXPECT_TRUE(world.items().empty()) << "a one-time job is retired";

  world.writeAliceFile(".local/share/tarsel/acct/RestorePath", "/home/alice/Restored");
  // The item was removed by the first pass and has to be written again. The same scheduler then
  // starts it, so the refusal left nothing behind that blocks later jobs.
  world.writeItems({restore});
  scheduler.readSchedulerSettingPlist();
  ASSERT_EQ(world.startsSnapshot().size(), 1u);
  EXPECT_EQ(world.startsSnapshot()[0].get("operationData")->stringFor("restoreLocation"), "/home/alice/Restored");
  // An item of schedule type 1 becomes operation type 2, and the folder travels in operationData,
  // which stays empty for a plain backup.
  EXPECT_EQ(world.startsSnapshot()[0].integerFor("operationType"), 2);
}

// The limit is inclusive: with 20 percent set, a battery at 20 refuses the job and one at 21 lets
// it run. A charged battery passes even at 20, and frequency 1 is exempt, running at 10 percent
// where frequency 5 is refused.
TEST(SchedulerChecks, LowBattery) {
  struct Case {
    int capacity;
    bool charged;
    int frequency;
    bool refused;
  } cases[] = {{20, false, 2, true}, {21, false, 2, false}, {20, true, 2, false}, {10, false, 1, false},
               {10, false, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " " << c.charged << " " << c.frequency);
    SchedulerWorld world;
    PowerSourceInfo battery;
    battery.name = "BAT0";
    battery.currentCapacity = c.capacity;
    battery.isCharged = c.charged;
    world.batteries->sources = {battery};
    world.writePreferences("<key>batteryButtonStatus</key><integer>1</integer>"
                           "<key>batteryPercent</key><integer>20</integer>");
    auto item = world.item(world.clock->now(), c.frequency);
    // With all seven days selected, the frequency 5 case is due whatever the weekday, so the
    // battery alone decides.
    item.selectedDaysForSchedule = {0, 1, 2, 3, 4, 5, 6};
    world.writeItems({item});
    auto& scheduler = world.make();
    scheduler.inititalizeScheduler();
    scheduler.readSchedulerSettingPlist();
    EXPECT_EQ(world.startsSnapshot().empty(), c.refused);
    if (c.refused) {
      EXPECT_EQ(scheduler.errorMsg(), "Backup has been skipped due to low battery.");
    }
  }
}

// Follows the same schedule through the three ways a job can end: started again with its time
// unchanged, moved on to its next date, or removed because it was to run once.
TEST(SchedulerCompletion, RestartRetimeAndRetire) {
  SchedulerWorld world;
  auto daily = world.item(world.clock->now());
  world.writeItems({daily});
  auto& scheduler = world.make();
  scheduler.readSchedulerSettingPlist();
  // A cancellation that asks for a restart: waiting, restart flag, started again at the next pass.
  scheduler.resetSchedulerPlistAfterScheduleOperationWithDetails(Value::makeDictionary({{"shouldRestartSchedule", Value(1)}}));
  scheduler.resetSchedulerFlagOnScheduleOperationCompletion();
  EXPECT_TRUE(world.items()[0].scheduleBackupWillRestart);
  EXPECT_EQ(world.items()[0].scheduleTime, daily.scheduleTime);
  scheduler.readSchedulerSettingPlist();
  EXPECT_EQ(world.startsSnapshot().size(), 2u);
  scheduler.resetSchedulerPlistAfterScheduleOperationWithDetails(Value(Value::Dictionary{}));
  EXPECT_EQ(world.items()[0].status, 0);
  // The item ran twice, yet its time moves by one day and not two: the restarted run did not count
  // as a finished one.
  EXPECT_EQ(world.items()[0].scheduleTime, daily.scheduleTime + 24h);
  EXPECT_EQ(world.root.readFile("var/lib/tarsel/user-state/alice/SchedulerState.plist"), "0");

  scheduler.resetSchedulerFlagOnScheduleOperationCompletion();
  // The daily item read back here is already set for tomorrow, so the one-time job is the only one
  // due in the next pass.
  world.writeItems({world.item(world.clock->now(), TarselScheduleItem::OneTime), world.items()[0]});
  scheduler.readSchedulerSettingPlist();
  scheduler.resetSchedulerPlistAfterScheduleOperationWithDetails(Value(Value::Dictionary{}));
  ASSERT_EQ(world.items().size(), 1u) << "the one-time job is removed";
  EXPECT_EQ(world.items()[0].frequency, TarselScheduleItem::Daily);
}

// Covers both power requests around a job: a wake shortly after the system would fall asleep, then
// a sleep after completion if the machine is idle. The sleep comes 3 s later when an idle setting
// can be read (66 s against 63 s). Its value plays no part in that, as the next test gets 66 s
// with a setting of 0.
TEST(SchedulerPower, WakeForTheRunningJobThenSleepWhenIdle) {
  struct Case {
    std::optional<std::int64_t> idleSetting;
    bool idle;
    std::optional<std::chrono::seconds> sleepAfter;
  } cases[] = {{1800, true, 66s}, {std::nullopt, true, 63s}, {1800, false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.idle << " " << c.idleSetting.has_value());
    SchedulerWorld world;
    world.power->setIdleSleepSeconds(c.idleSetting);
    // The presence of this file marks the system as idle; it has no content. Without it the
    // completion must not put the machine to sleep, since someone may be using it.
    if (c.idle) world.root.writeFile("run/tarsel/SystemIdle", "");
    world.writePreferences("<key>SleepWakeupModeKey</key><true/>");
    world.writeItems({world.item(world.clock->now())});
    auto& scheduler = world.make();
    scheduler.readSchedulerSettingPlist();
    const auto sleepAt = world.clock->now();
    EXPECT_TRUE(scheduler.shouldPreventSystemSleepForOngoingScheduleOperation());
    auto requests = world.power->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, Request::Wake);
    // In a recorded request, "at" is the time asked for and "calledAt" the time the request was
    // made. The wake is therefore checked by the first and the sleep further down by the second.
    EXPECT_EQ(requests[0].at - sleepAt, 40s);
    EXPECT_TRUE(scheduler.didWakeUpSystemFromSleepDuringBackup());
    const auto end = world.clock->now();
    // The pauses before sleeping or powering off are on the clock: time moves
    // from one pause's end to the next while the call runs.
    test::driven(*world.clock, [&] {
      scheduler.scheduleOperationCompletedWithDetails(Value::makeDictionary({{"shouldShutDown", Value(false)}}));
    });
    requests = world.power->requests();
    ASSERT_EQ(requests.size(), c.sleepAfter ? 2u : 1u);
    if (c.sleepAfter) {
      EXPECT_EQ(requests[1].kind, Request::Sleep);
      EXPECT_EQ(requests[1].calledAt - end, *c.sleepAfter);
    }
    // The wake flag is cleared after completion in the non-idle case too, where no sleep followed,
    // so it cannot carry over to a later job.
    EXPECT_FALSE(scheduler.didWakeUpSystemFromSleepDuringBackup());
    EXPECT_EQ(world.root.readFile("var/lib/tarsel/users/acct/pause.txt"), "0");
  }
}

// A requested power-off takes the place of the sleep, so wake and power-off are the only two
// requests of the first completion. The second completion asks for sleep, is told that the system
// is not ready, and tries once more.
TEST(SchedulerPower, PowerOffWithoutSleepAndNotReadyIsRetriedOnce) {
  SchedulerWorld world;
  world.root.writeFile("run/tarsel/SystemIdle", "");
  world.writePreferences("<key>SleepWakeupModeKey</key><true/>");
  world.writeItems({world.item(world.clock->now())});
  auto& scheduler = world.make();
  scheduler.readSchedulerSettingPlist();
  ASSERT_TRUE(scheduler.shouldPreventSystemSleepForOngoingScheduleOperation());
  test::driven(*world.clock, [&] {
    scheduler.scheduleOperationCompletedWithDetails(Value::makeDictionary({{"shouldShutDown", Value(true)}}));
  });
  auto requests = world.power->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].kind, Request::PowerOff) << "powered off, never put to sleep";

  // The answers are used up in order: the first sleep request is turned down, the repeat succeeds.
  // That gives two more requests, four in all.
  world.power->setSleepAnswers({PowerControl::Answer::NotReady, PowerControl::Answer::Success});
  world.power->setIdleSleepSeconds(0);
  const auto end = world.clock->now();
  test::driven(*world.clock, [&] {
    scheduler.scheduleOperationCompletedWithDetails(Value::makeDictionary({{"shouldShutDown", Value(false)}}));
  });
  requests = world.power->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].calledAt - end, 66s);
  EXPECT_EQ(requests[3].calledAt - requests[2].calledAt, 10s) << "an idle setting of 0 retries after 10 s";
  EXPECT_NE(world.scheduleTrace().find("Retry:Putting system into sleep mode sucessfully"), std::string::npos);
}

// The wake is planned for the earliest job among accounts with the wake option. The job 30 minutes
// ahead comes first but belongs to an account without it, and of the other two the one in 2 h wins
// although it is listed after the one in 3 h.
TEST(SchedulerPower, WakeForTheEarliestUpcomingJobOfAWakeAccountAndAnEarlyWakeCancelsTheSleep) {
  SchedulerWorld world;
  world.writePreferences("<key>SleepWakeupModeKey</key><true/>");
  const auto now = world.clock->now();
  auto other = world.item(now + 30min);
  other.TarselUserName = "other";  // no wake for this account
  world.writeItems({world.item(now + 3h), world.item(now + 2h), other});
  auto& scheduler = world.make();
  scheduler.wakeSystemForUpcomingScheduleOperation();
  auto requests = world.power->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at, now + 2h);
  EXPECT_EQ(scheduler.scheduledSystemWakeDate(), now + 2h);
  // The system is awake again 90 minutes before the planned wake. The reset must then forget both
  // the flag and the date; a date left behind would still announce a wake for a sleep that is
  // over.
  world.clock->advance(30min);
  scheduler.resetScheduledSleep();
  EXPECT_FALSE(scheduler.didWakeUpSystemFromSleepDuringBackup());
  EXPECT_FALSE(scheduler.scheduledSystemWakeDate());
}

// Each backup type obeys its own pair of settings. A cut-off 3 s ago stops the job and one 40 s
// ahead does not. The third case gives a type 1 backup the keys meant for type 0 and expects no
// stop, so the two pairs cannot be mixed up unnoticed.
TEST(SchedulerPower, CutOffStopsTheRunningJobInItsMinuteByItsBackupTypesMembers) {
  struct Case {
    int backupType;
    const char* switchKey;
    const char* timeKey;
    std::chrono::seconds cutoffOffset;  // cut-off time minus now
    bool stops;
  } cases[] = {
      {0, "EnableCutoffTimeKey", "CutoffTimeKey", -3s, true},
      {0, "EnableCutoffTimeKey", "CutoffTimeKey", 40s, false},
      {1, "EnableCutoffTimeKey", "CutoffTimeKey", -3s, false},
      {1, "LocalEnableCutoffTimeKey", "LocalCutoffTimeKey", -3s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.backupType << " " << c.timeKey << " " << c.cutoffOffset.count());
    SchedulerWorld world;
    // 21:07:03 now: the cut-off lies in the same minute unless 40 s ahead.
    const auto cutoff = world.clock->now() + c.cutoffOffset;
    Value settings = Value::makeDictionary({{c.switchKey, Value(true)}, {c.timeKey, Value(dateOf(cutoff))}});
    const auto bytes = serializePlist(settings);
    ASSERT_TRUE(bytes);
    // An empty return means that the settings were not written. Without this check the cases
    // expecting no stop would pass for the wrong reason.
    ASSERT_FALSE(
        test::writeAccountSettings("NotificationDetailsRootFilePath", "alice", 1000, "acct", *bytes).empty());
    auto item = world.item(world.clock->now(), TarselScheduleItem::Daily, c.backupType);
    if (c.backupType == 1) {
      // A type 1 backup writes to a drive, so the world gets a mounted one and the files naming it
      // as the destination. The assertion after the first pass makes sure that the job really
      // started before its stop is looked at.
      world.mounts->add(world.root.at("media/drive"), "ext4", "/dev/sdb1");
      std::filesystem::create_directories(world.root.at("media/drive"));
      world.writeAliceFile(".local/share/tarsel/acct/DestinationDrive.txt", world.root.at("media/drive"));
      world.writeAliceFile(".local/share/tarsel/acct/DestinationDrivePermissionCheck.txt", "");
    }
    world.writeItems({item});
    auto& scheduler = world.make();
    // The first pass starts the job although the cut-off may already lie behind it. The cut-off is
    // applied by a pass that finds a job running, hence the second call.
    scheduler.readSchedulerSettingPlist();
    ASSERT_TRUE(scheduler.isAnyScheduleOperationInProgress()) << scheduler.errorMsg();
    scheduler.readSchedulerSettingPlist();  // a pass while the job runs
    ASSERT_EQ(world.stops.size(), c.stops ? 1u : 0u);
    if (!c.stops) continue;
    EXPECT_EQ(world.stops[0].second, 1);
    EXPECT_EQ(world.stops[0].first.integerFor("operationType"), c.backupType == 1 ? 1 : 0);
    const auto record = readPlistFile(world.root.at("var/lib/tarsel/users/acct/BackupFailCount.plist"));
    if (c.backupType == 0) {
      ASSERT_TRUE(record.isOk());
      // The cut-off is also recorded as a failed backup for the account, in the same record that
      // the repeated-failure alert reads. It is checked here for type 0 alone.
      EXPECT_EQ(record->stringFor("BackupFailureMsg"), "Backup failed due to cutoff");
    }
  }
}

// The due job names the account's server type, and so does its cut-off stop,
// which never names an rsync-protocol account one.
TEST(SchedulerPower, TheStartAndTheCutOffStopNameTheAccountsServerType) {
  struct Case {
    std::int32_t accountType;
    std::int64_t startServerType;
    std::int64_t stopServerType;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 1}, {3, 3, 0}};
  // Types 1 and 2 share server type 1 in both requests. Type 3 is the one where they differ: the
  // start names 3, but the stop falls back to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "account type " << c.accountType);
    SchedulerWorld world;
    world.userType = c.accountType;
    Value settings = Value::makeDictionary(
        {{"EnableCutoffTimeKey", Value(true)}, {"CutoffTimeKey", Value(dateOf(world.clock->now() - 3s))}});
    const auto bytes = serializePlist(settings);
    ASSERT_TRUE(bytes);
    ASSERT_FALSE(
        test::writeAccountSettings("NotificationDetailsRootFilePath", "alice", 1000, "acct", *bytes).empty());
    world.writeItems({world.item(world.clock->now())});
    auto& scheduler = world.make();
    scheduler.readSchedulerSettingPlist();
    ASSERT_TRUE(scheduler.isAnyScheduleOperationInProgress()) << scheduler.errorMsg();
    const auto starts = world.startsSnapshot();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].integerFor("serverType"), c.startServerType);
    scheduler.readSchedulerSettingPlist();  // the cut-off has passed
    ASSERT_EQ(world.stops.size(), 1u);
    EXPECT_EQ(world.stops[0].first.integerFor("serverType"), c.stopServerType);
  }
}

// The alert depends on the failure record alone and not on a job. The number of days comes from
// the recorded failure time: 72 h ago gives 3, even where the last success lies 120 h, or 5 days,
// back. With the login window on the console nobody could see the alert, so it is not shown and
// not marked as shown.
TEST(SchedulerAlert, RepeatedFailureAlertOnceEveryPeriod) {
  struct Case {
    const char* name;
    bool withSuccess;
    const char* console;
    bool alert;
    long days;
  } cases[] = {{"failures 3 days, success 5 days ago", true, "alice", true, 3},
               {"no success recorded: the series counts", false, "alice", true, 3},
               {"at the login window", true, "loginwindow", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerWorld world;
    world.root.setConsoleUser(c.console);
    const auto now = world.clock->now();
    Value record = Value::makeDictionary({{"BackupFailUser", Value("acct")},
                                          {"PoupNotifyTime", Value(dateOf(now - 48h))},
                                          {"BackupFailTime", Value(dateOf(now - 72h))},
                                          {"IsPopShown", Value(false)},
                                          {"BackupFailureMsg", Value("Server down")}});
    if (c.withSuccess) record.set("BackupSuccessTime", Value(dateOf(now - 120h)));
    const std::string path = world.root.at("var/lib/tarsel/users/acct/BackupFailCount.plist");
    ASSERT_TRUE(writePlistFile(path, record));
    // The only job is an hour ahead, so the pass starts nothing and the update type can come from
    // the alert alone.
    world.writeItems({world.item(now + 1h)});
    auto& scheduler = world.make();
    scheduler.readSchedulerSettingPlist();
    const auto after = readPlistFile(path);
    ASSERT_TRUE(after.isOk());
    EXPECT_EQ(after->boolFor("IsPopShown"), c.alert);
    EXPECT_EQ(scheduler.logsUpdateType(), c.alert ? 4 : 0);
    if (!c.alert) continue;
    EXPECT_NE(world.root.readFile("var/lib/tarsel/logs/InteractiveTrace.log")
                  .find("The scheduled backup has been unsuccessful for the past " + std::to_string(c.days) +
                        " day(s) for the account 'acct'.\n\nServer down"),
              std::string::npos);
    // The update type belongs to one pass: the second pass sets it back to 0 and, finding the
    // alert marked as shown in the saved record, does not raise it again.
    scheduler.readSchedulerSettingPlist();
    EXPECT_EQ(scheduler.logsUpdateType(), 0) << "shown once";
  }
}

// Both items lie in alice's file, so the removal has to go by account and not clear the whole
// file.
TEST(SchedulerEntries, RemovingAnAccountsJobsKeepsTheOthers) {
  SchedulerWorld world;
  auto other = world.item(world.clock->now() + 1h);
  other.TarselUserName = "other";
  world.writeItems({world.item(world.clock->now() + 1h), other});
  auto& scheduler = world.make();
  scheduler.removeAllSchJobFromAllProfileForAUserFromPlist("acct", "alice");
  ASSERT_EQ(world.items().size(), 1u);
  EXPECT_EQ(world.items()[0].TarselUserName, "other");
  EXPECT_FALSE(scheduler.isOnlineScheduleBackupRunningForUSer("acct", "alice"));
}

// A full disk or a failed rename while the scheduler rewrites the schedule
// file: the file keeps every job, the failure is traced, no temporary stays.
TEST(SchedulerEntries, AFailedScheduleFileWriteKeepsTheJobsAndIsTraced) {
  using Op = FileSystemWrapper::Op;
  for (auto [op, error, text] : {std::tuple{Op::Write, ENOSPC, "No space left on device"},
                                 std::tuple{Op::Rename, EIO, "Input/output error"}}) {
    SCOPED_TRACE(FileSystemWrapper::name(op));
    SchedulerWorld world;
    auto wrapper = std::make_shared<FileSystemWrapper>(realFileSystem());
    world.fileSystem = wrapper;
    world.writeItems({world.item(world.clock->now() + 1h)});
    const std::string before = world.root.readFile("var/lib/tarsel/user-state/alice/Schedules.plist");
    auto& scheduler = world.make();
    // The failure is switched on after the schedule has been written and the scheduler made, so it
    // hits the scheduler's own rewrite and not the set-up.
    wrapper->fail(op, error);

    scheduler.removeAllSchJobFromAllProfileForAUserFromPlist("acct", "alice");

    // The rewrite goes to a temporary file that replaces the old one by a rename. A failure in
    // either step must leave the old file as it was, byte for byte, so the removal simply has not
    // happened.
    EXPECT_EQ(world.root.readFile("var/lib/tarsel/user-state/alice/Schedules.plist"), before);
    ASSERT_EQ(world.items().size(), 1u);
    const std::string trace = world.scheduleTrace();
    EXPECT_NE(trace.find("Schedule file left as it is: "), std::string::npos) << trace;
    EXPECT_NE(trace.find(text), std::string::npos) << trace;
    // A leftover temporary would take up space on a disk that may already be full, and would
    // gather with every failed attempt.
    for (const auto& entry : std::filesystem::directory_iterator(world.root.at("var/lib/tarsel/user-state/alice")))
      EXPECT_EQ(entry.path().filename().string().find("Schedules.plist.tmp."), std::string::npos);
  }
}


// ---------------------------------------------------------------------------
// Users kept apart: each local user's items live in that user's own file, and
// nothing bob writes reaches alice's jobs.

// The item of bob's own account "bacct" at `t`.
TarselScheduleItem bobsItem(SchedulerWorld& world, Clock::WallTime t) {
  auto i = world.item(t);
  // A new item carries alice's names, so all three fields have to be changed. The file's user, the
  // profile and the account must agree, or the scheduler leaves the item out.
  i.username = "bacct: bob";
  i.TarselUserName = "bacct";
  i.profileName = "bob";
  return i;
}

// The file an item lies in decides whose it is, not the name written in it. An item naming someone
// else is neither run for that person nor repaired, re-timed or moved, so bob's file keeps its
// bytes through both the repair and a pass.
TEST(SchedulerUsersApart, AnItemInBobsFileNamingAliceIsNeitherRunNorMoved) {
  SchedulerWorld world;
  world.addBob();
  world.writeItems({world.item(world.clock->now())}, "bob");  // alice's job, in bob's file
  const std::string bobsFile = world.root.readFile(world.stateFolder("bob") + "/Schedules.plist");
  auto& scheduler = world.make();
  scheduler.inititalizeScheduler();
  scheduler.readSchedulerSettingPlist();
  EXPECT_TRUE(world.startsSnapshot().empty());
  EXPECT_TRUE(world.items().empty()) << "nothing lands in alice's file";
  EXPECT_EQ(world.root.readFile(world.stateFolder("bob") + "/Schedules.plist"), bobsFile);
  EXPECT_NE(world.scheduleTrace().find("Schedule item of bob left out: it names another local user (alice)"),
            std::string::npos);
}

TEST(SchedulerUsersApart, AnAccountNotBoundToTheFilesUserIsLeftOut) {
  SchedulerWorld world;
  world.addBob();
  // Stands in for the binding of accounts to local users: acct belongs to alice and bacct to bob,
  // and any other pair is refused.
  world.accountBinding = [](const std::string& profile, const std::string& account) {
    return (profile == "alice" && account == "acct") || (profile == "bob" && account == "bacct");
  };
  auto squat = bobsItem(world, world.clock->now());
  squat.username = "acct: bob";  // alice's account, claimed from bob's own file
  squat.TarselUserName = "acct";
  world.writeItems({squat}, "bob");
  auto& scheduler = world.make();
  scheduler.readSchedulerSettingPlist();
  EXPECT_TRUE(world.startsSnapshot().empty());
  EXPECT_NE(world.scheduleTrace().find("names account acct, which is not bound to bob"), std::string::npos);

  // The counterpart: the same user and the same due time with his own account. It starts, which
  // shows that the account alone kept the first item out.
  world.writeItems({bobsItem(world, world.clock->now())}, "bob");
  scheduler.readSchedulerSettingPlist();
  ASSERT_EQ(world.startsSnapshot().size(), 1u);
  EXPECT_EQ(world.startsSnapshot()[0].stringFor("profileName"), "bob");
  EXPECT_EQ(world.startsSnapshot()[0].stringFor("userName"), "bacct");
}

TEST(SchedulerUsersApart, BobsSwitchStopsOnlyBobsJobs) {
  SchedulerWorld world;
  world.addBob();
  world.root.writeFile(world.stateFolder("bob") + "/SchedulerSwitch.txt", "0");
  world.writeItems({bobsItem(world, world.clock->now())}, "bob");
  world.writeItems({world.item(world.clock->now())});
  auto& scheduler = world.make();
  // A pass starts one job at most, so after this one bob's job might merely be waiting its turn.
  // Alice's job is therefore completed and a second pass run, in which nothing but bob's switch
  // can hold his job back.
  scheduler.readSchedulerSettingPlist();
  ASSERT_EQ(world.startsSnapshot().size(), 1u);
  EXPECT_EQ(world.startsSnapshot()[0].stringFor("profileName"), "alice");
  scheduler.resetSchedulerPlistAfterScheduleOperationWithDetails(Value(Value::Dictionary{}));
  scheduler.resetSchedulerFlagOnScheduleOperationCompletion();
  scheduler.readSchedulerSettingPlist();
  EXPECT_EQ(world.startsSnapshot().size(), 1u) << "bob's job stays off";
}

// All users' items are handled in one pass, but a change is saved to the file it came from and to
// no other. Bob's file is compared as bytes, so even a rewrite with a different layout would be
// noticed.
TEST(SchedulerUsersApart, EachChangeGoesBackToItsOwnUsersFileOnly) {
  SchedulerWorld world;
  world.addBob();
  world.writeItems({bobsItem(world, world.clock->now() + 5h)}, "bob");
  world.writeItems({world.item(world.clock->now())});
  const std::string bobsFile = world.root.readFile(world.stateFolder("bob") + "/Schedules.plist");
  auto& scheduler = world.make();
  scheduler.readSchedulerSettingPlist();
  ASSERT_EQ(world.startsSnapshot().size(), 1u);
  ASSERT_EQ(world.items().size(), 1u);
  EXPECT_EQ(world.items()[0].status, 1) << "alice's item, marked running in her file";
  EXPECT_EQ(world.root.readFile(world.stateFolder("bob") + "/Schedules.plist"), bobsFile) << "bob's untouched";
  struct stat st {};
  // Saving replaces the file by a new one, so owner and mode have to be set again each time.
  // Otherwise alice could lose access to her own schedule, or others could gain it.
  ASSERT_EQ(::stat(world.file().path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u) << "alice's file stays hers";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// bob holding the lock of his own file never holds up the scheduler: the
// pass reads without it and a change to alice's file goes on.
TEST(SchedulerUsersApart, BobsHeldLockDelaysNoOneElse) {
  SchedulerWorld world;
  world.addBob();
  world.writeItems({bobsItem(world, world.clock->now() + 5h)}, "bob");
  world.writeItems({world.item(world.clock->now())});
  // The lock is held to the end of the test, across both the repair and the pass. A scheduler
  // waiting for it would not come back, as nothing here releases it earlier.
  auto held = FileLock::lock(world.file("bob").path());
  ASSERT_TRUE(held);
  auto& scheduler = world.make();
  scheduler.inititalizeScheduler();
  scheduler.readSchedulerSettingPlist();
  ASSERT_EQ(world.startsSnapshot().size(), 1u);
  EXPECT_EQ(world.items()[0].status, 1);
  EXPECT_NE(world.scheduleTrace().find("Schedule of bob left for later"), std::string::npos);
}

// bob's monitor holds his schedule's lock (an edit) while the start-up repair
// runs: his stale "running" item and his old weekly item are repaired at the
// next pass, once the lock is free, not left for good.
TEST(SchedulerUsersApart, AScheduleEditDuringTheStartUpRepairIsRepairedAtTheNextPass) {
  SchedulerWorld world;
  world.addBob();
  const auto start = world.clock->now();
  TarselScheduleItem stale = bobsItem(world, start + 5h);
  stale.status = TarselScheduleItem::InProgress;
  // Both of bob's items lie in the future, so no start or re-timing can touch them and whatever
  // changes in the file comes from the repair.
  TarselScheduleItem weekly = bobsItem(world, start + 24h * 6 + 5h);
  weekly.frequency = TarselScheduleItem::OldWeekly;
  world.writeItems({stale, weekly}, "bob");
  auto& scheduler = world.make();
  {
    // The inner block ends the lock's life right after the repair, so the pass further down finds
    // the file free.
    auto held = FileLock::lock(world.file("bob").path());
    ASSERT_TRUE(held);
    scheduler.inititalizeScheduler();
  }
  ASSERT_EQ(world.items("bob").size(), 2u);
  EXPECT_EQ(world.items("bob")[0].status, TarselScheduleItem::InProgress) << "left out while locked";

  // A pass first makes up for the repair that was put off: the stale item is set to waiting, and
  // the weekly one becomes a selected-days item with the single weekday of its date.
  scheduler.readSchedulerSettingPlist();
  const auto items = world.items("bob");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].status, TarselScheduleItem::Waiting);
  EXPECT_EQ(items[1].frequency, TarselScheduleItem::SelectedDays);
  EXPECT_EQ(items[1].selectedDaysForSchedule.size(), 1u);
}

// bob's due job finds his account's slot taken: the scheduler tries it again
// each second, three times, as delayed calls on its thread, logs it as not
// run, and passes again at once, so alice's job that fell due meanwhile
// starts then rather than at the next 30-second pass.
TEST(SchedulerUsersApart, BobsTakenSlotIsTriedByATimerAndAlicesJobDueMeanwhileStartsRightAfter) {
  SchedulerWorld world;
  world.addBob();
  world.busyAccounts = {"bacct"};
  const auto start = world.clock->now();
  const auto bobsDue = start;
  world.writeItems({bobsItem(world, bobsDue)}, "bob");
  world.writeItems({world.item(start + 32s)});  // still ahead at the first pass
  auto& scheduler = world.make();
  scheduler.startScheduleWatching();

  // Refused attempts are recorded as starts too, so five entries mean bob's four tries and alice's
  // one start.
  ASSERT_TRUE(test::runClockUntil(*world.clock, [&] { return world.startsSnapshot().size() >= 5; }, 60s, 2s, nullptr,
                                  1s))
      << world.scheduleTrace();
  std::vector<std::pair<std::string, std::chrono::seconds>> tries;
  {
    std::lock_guard lock(world.mu);
    for (std::size_t i = 0; i < world.starts.size(); ++i)
      tries.emplace_back(world.starts[i].stringFor("profileName"),
                         std::chrono::duration_cast<std::chrono::seconds>(world.startTimes[i] - start));
  }
  const std::vector<std::pair<std::string, std::chrono::seconds>> expected = {
      {"bob", 30s}, {"bob", 31s}, {"bob", 32s}, {"bob", 33s}, {"alice", 33s}};
  EXPECT_EQ(tries, expected);
  EXPECT_TRUE(scheduler.isAnyScheduleOperationInProgress()) << "alice's job runs";
  ASSERT_EQ(world.items("bob").size(), 1u);
  // Once the repeats are used up, bob's job is treated like any other refused one: waiting again,
  // with a later time, so it does not come up in the extra pass and take alice's place.
  EXPECT_GT(world.items("bob")[0].scheduleTime, bobsDue) << "bob's job not run: re-timed";
  EXPECT_EQ(world.items("bob")[0].status, 0);
  EXPECT_NE(world.scheduleTrace().find("Scheduled job not taken by the operation pipeline"), std::string::npos);
}

}  // namespace
}  // namespace tarsel
