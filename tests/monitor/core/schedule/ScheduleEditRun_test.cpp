// The edit sheet, run now and stop over real files: a running job is never
// opened; monthly days on 31 January; refused addresses keep the sheet open
// and store nothing; deleting; the stop writes "3" before it asks the daemon
// (once, with the running job's account and kind); the status menu's stop
// never turns schedules back on; Backup Now; the plan refusal.
#include <gtest/gtest.h>

#include "foundation/values/Plist.h"
#include "tests/monitor/core/schedule/SchedulerWorld.h"

namespace tarsel::monitor {
namespace {

using test::local;
using test::mine;
using test::SchedulerWorld;

// The login and the schedule file are in place before make() builds the controller, the order that
// most tests here follow. Editing a running job ends in a single notice on the window, and the
// sheet never opens.
TEST(ScheduleEdit, ARunningJobIsNeverOpened) {
  SchedulerWorld w;
  w.login();
  w.write({mine(12, TarselScheduleItem::Daily, TarselScheduleItem::InProgress)});
  w.make();
  w.c().showSchedulerMainWindow();
  w.select(0);
  w.c().editSchedule();
  EXPECT_FALSE(w.c().editorSheet().open);
  ASSERT_EQ(w.asked.size(), 1u);
  EXPECT_EQ(w.asked[0].message, "You cannot edit a scheduled job which is currently in progress.");
  EXPECT_TRUE(w.asked[0].sheet);
  EXPECT_FALSE(w.c().isRefreshing()) << "the refresh stays stopped until the window is shown again";
}

// The clock in this world stands at 10:00 on 31 January 2025. Day 15 has already passed in
// January, so the job moves to 15 February. Day 31 at 11:00 is still an hour ahead, so it stays on
// the same day.
TEST(ScheduleEdit, MonthlyDayOnTheLastDayOfJanuary) {
  struct Case {
    int day, hour;
    const char* stored;
  };
  const Case cases[] = {{15, 9, "2025-02-15 09:00:00 +0100"}, {31, 11, "2025-01-31 11:00:00 +0100"}};
  for (const auto& c : cases) {
    SchedulerWorld w;
    w.login();
    w.write({mine(12)});
    w.make();
    w.c().showSchedulerMainWindow();
    w.select(0);
    w.c().editSchedule();
    ASSERT_TRUE(w.c().editorSheet().open);
    EXPECT_FALSE(w.c().isRefreshing()) << "no reload under the sheet";
    w.c().popupButtonWillPop();
    // Gives the sheet the time of day before the day is picked. The pick then settles the date and
    // keeps the hour, as the stored 09:00 and 11:00 show.
    w.c().editorSheetInput().record.setScheduleTime(local(2025, 1, 31, c.hour, 0));
    w.c().dayPopupSelected(c.day);
    // Picking a day is enough to turn on the monthly row; the test does not choose the frequency
    // itself.
    EXPECT_TRUE(w.c().editorSheet().rowOn(4));
    ASSERT_TRUE(w.c().updateSchedulerEditWindow());
    EXPECT_FALSE(w.c().editorSheet().open);
    // The periodic reload, held back while the sheet was open, resumes once the save has closed
    // it.
    EXPECT_TRUE(w.c().isRefreshing());
    const auto stored = w.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].frequency, TarselScheduleItem::Monthly);
    EXPECT_EQ(test::shown(stored[0].scheduleTime), c.stored) << c.day;
    // A save sends a note for online and for local jobs, whichever kind was edited.
    EXPECT_EQ(w.told, (std::vector<std::string>{"RemoteManage:online", "RemoteManage:local"}));
  }
}

TEST(ScheduleEdit, RefusedAddressesKeepTheSheetOpenAndStoreNothing) {
  struct Case {
    const char* addresses;
    const char* message;
  };
  // One bad address refuses the whole list, as in the second case, where "b@xcom" has no dot in
  // its domain. The third entry ends like a proper address but contains a line break, which in a
  // mail would begin a new header line.
  const Case cases[] = {
      {"", "Enter an email address to receive the email notification"},
      {"a@x.com,b@xcom", "Provide a valid email address"},
      {"a@x.com\nX-Extra: 1@x.com", "Provide a valid email address"},
  };
  for (const auto& c : cases) {
    SchedulerWorld w;
    w.login();
    w.write({mine(12)});
    w.make();
    // The whole file is kept as text, so any rewrite that changes it would show, not only a
    // changed address.
    const std::string before = w.read(test::kScheduleFile);
    w.select(0);
    w.c().editSchedule();
    w.c().editorSheetInput().record.sendEmailNotification = true;
    w.c().editorSheetInput().record.emailids = c.addresses;
    EXPECT_FALSE(w.c().updateSchedulerEditWindow()) << c.addresses;
    EXPECT_TRUE(w.c().editorSheet().open) << c.addresses;
    EXPECT_EQ(w.questions(), std::vector<std::string>{c.message});
    EXPECT_EQ(w.read(test::kScheduleFile), before) << "nothing stored";
    EXPECT_TRUE(w.told.empty());
    // The user mends the address and saves.
    w.c().editorSheetInput().record.emailids = "a@x.com,b@x.com";
    // Works on the same open sheet: a refusal leaves it usable, and correcting the address is
    // enough to save.
    EXPECT_TRUE(w.c().updateSchedulerEditWindow());
    EXPECT_EQ(w.stored()[0].emailids, "a@x.com,b@x.com");
    EXPECT_TRUE(w.stored()[0].password.empty());
  }
}

// Follows the state file through one job's life: "0" while idle, "2" once an immediate job is
// saved, and "0" again when that job is deleted.
TEST(ScheduleEdit, SavingAnImmediateJobTakesTheIdleStateToTwoAndDeletingResetsIt) {
  SchedulerWorld w;
  w.login();
  w.write({mine(12), test::job("b@x.com: bob", local(2025, 2, 1, 15, 0), 2, TarselScheduleItem::InProgress)});
  w.root.writeFile(test::kStateFile, "0");
  w.make();
  w.select(0);
  w.c().editSchedule();
  // Setting 2 makes the job immediate, as the stored frequency below confirms, and the sheet then
  // locks the start time.
  w.c().updateScheduleTimeSettings(2, true);
  EXPECT_FALSE(w.c().editorSheet().startTime.enabled) << "an immediate job has no start time to pick";
  ASSERT_TRUE(w.c().updateSchedulerEditWindow());
  EXPECT_EQ(w.read(test::kStateFile), "2");
  // The account's immediate jobs are merged into one, moved to the end.
  ASSERT_EQ(w.stored().size(), 2u);
  EXPECT_EQ(w.stored()[1].username, test::kMe);
  EXPECT_EQ(w.stored()[1].frequency, TarselScheduleItem::Immediate);
  // The save sets the start itself, 30 seconds after the world's clock of 10:00:00.
  EXPECT_EQ(test::shown(w.stored()[1].scheduleTime), "2025-01-31 10:00:30 +0100");

  // The merge moved the edited job to the end, so row 0 is now bob's running job and row 1 the
  // immediate one.
  w.select(0);
  w.c().deleteSchedule();
  EXPECT_EQ(w.questions().back(), "You cannot delete a scheduled job which is in progress.");
  w.select(1);
  // The answer has to be queued before the call, because deleteSchedule asks its question and acts
  // on the reply before it returns.
  w.answers = {"Yes"};
  w.c().deleteSchedule();
  EXPECT_EQ(w.questions().back(), "Are you sure you wish to delete the Scheduled job?");
  ASSERT_EQ(w.stored().size(), 1u);
  EXPECT_EQ(w.stored()[0].username, "b@x.com: bob");
  // The state returns to "0" although bob's running job is still in the list.
  EXPECT_EQ(w.read(test::kStateFile), "0");
}

// The delete keys skipped the running-job refusal and left the scheduler
// state as it was; the toolbar's Delete removed only the first of several
// selected rows. Both paths now keep one rule over every selected row.
TEST(ScheduleEdit, EveryDeletePathRefusesRunningJobsAndRemovesEverySelectedRow) {
  struct Case {
    const char* name;
    bool keys;  // the delete keys (their own question) or the toolbar
    std::vector<std::size_t> rows;
    std::vector<std::string> left;  // users of the jobs left
    const char* state;
  };
  // The list is mine, bob's running job, mine. Rows 0 and 2 must both go by their original
  // positions: taking out row 0 first would shift the last job to row 1. One running row refuses
  // the whole request, so the idle row selected with it stays too.
  const Case cases[] = {
      {"toolbar, two rows", false, {0, 2}, {"b@x.com: bob"}, "0"},
      {"keys, two rows", true, {0, 2}, {"b@x.com: bob"}, "0"},
      {"toolbar, a running row among them", false, {0, 1}, {test::kMe, "b@x.com: bob", test::kMe}, "2"},
      {"keys, a running row among them", true, {1, 2}, {test::kMe, "b@x.com: bob", test::kMe}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerWorld w;
    w.login();
    w.write({mine(12), test::job("b@x.com: bob", local(2025, 2, 1, 15, 0), 2, TarselScheduleItem::InProgress),
             mine(14)});
    // Starts at "2" so that both outcomes can be told apart: a deletion resets it to "0" and a
    // refusal leaves it.
    w.root.writeFile(test::kStateFile, "2");
    w.make();
    if (std::string(c.state) == "0") w.answers = {"Yes"};  // a refusal asks nothing
    int confirmed = 0;
    // The delete keys bring their own question as a callback. This one counts its calls and always
    // agrees, while the toolbar path takes its reply from answers.
    if (c.keys) {
      (void)w.c().deleteSchedulesAtRows(c.rows, [&] { return ++confirmed > 0; });
    } else {
      w.c().deleteSchedule(c.rows);
    }
    std::vector<std::string> left;
    for (const auto& job : w.stored()) left.push_back(job.username);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(w.read(test::kStateFile), c.state);
    if (std::string(c.state) == "2") {
      EXPECT_EQ(w.questions().back(), "You cannot delete a scheduled job which is in progress.");
      // Only the callback raises this count, so the check says something for the delete-key cases;
      // for the toolbar it is 0 in any case.
      EXPECT_EQ(confirmed, 0) << "refused before the question";
    }
  }
}

// A running job is found without a selection, and only "Proceed" leads to the stop. With nothing
// running and no row selected the call does nothing; with an idle row selected it tells the user
// to pick the running job.
TEST(ScheduleRun, TheStopWritesThreeThenAsksTheDaemonOnce) {
  struct Case {
    const char* name;
    int scheduleType;
    int status;
    std::optional<std::size_t> row;
    std::vector<std::string> answers;
    std::vector<std::string> told;
    const char* state;
    const char* question;
  };
  const char* ask = "Are you sure you wish to stop the scheduled job operation?";
  const char* select = "Please select the respective scheduled job that is currently in progress to stop the backup "
                       "operation of the same.";
  // A stop is recorded as account and kind, and the kind is not the scheduleType itself: a
  // restore, type 1, is sent as 2, a backup, type 0, as 0. "(none)" stands for a state file that
  // does not exist, so a cancelled stop must not even create one.
  const Case cases[] = {
      {"running restore, Proceed", 1, 1, std::nullopt, {"Proceed"}, {"stop:a@x.com:2"}, "3", ask},
      {"running backup, Proceed", 0, 1, std::nullopt, {"Proceed"}, {"stop:a@x.com:0"}, "3", ask},
      {"running, Cancel", 0, 1, std::nullopt, {"Cancel"}, {}, "(none)", ask},
      {"nothing runs, no row", 0, 0, std::nullopt, {}, {}, "(none)", ""},
      {"idle job selected", 0, 0, 0, {}, {}, "(none)", select},
  };
  for (const auto& c : cases) {
    SchedulerWorld w;
    w.login();
    auto j = mine(12, TarselScheduleItem::Daily, c.status);
    j.scheduleType = c.scheduleType;
    // The running job comes second, so it has to be found by its status and not by being first.
    // Row 0, selected in the last case, is bob's idle job.
    w.write({test::job("b@x.com: bob", local(2025, 2, 1, 15, 0)), j});
    w.make();
    if (c.row) w.select(*c.row);
    w.answers = c.answers;
    w.c().stopRunningSchedule();
    EXPECT_EQ(w.told, c.told) << c.name;
    EXPECT_EQ(w.read(test::kStateFile), c.state) << c.name;
    EXPECT_EQ(w.asked.empty() ? "" : w.asked[0].message, std::string(c.question)) << c.name;
  }
}

TEST(ScheduleRun, TheStatusMenusStopKeepsSchedulesTheUserSwitchedOff) {
  for (const char* before : {"0", "1", "(none)"}) {
    SchedulerWorld w;
    // There is no login() in this test, so the stop has to work from the stored job alone.
    w.write({mine(12, TarselScheduleItem::Daily, TarselScheduleItem::InProgress)});
    if (std::string(before) != "(none)") w.root.writeFile(test::kSwitchFile, before);
    w.make();
    w.answers = {"Yes"};
    w.c().stopSchedulerSubmenu();
    EXPECT_EQ(w.read(test::kStateFile), "3");
    // A switch already at "0" stays "0"; both "1" and a missing file end as "1".
    EXPECT_EQ(w.read(test::kSwitchFile), std::string(before) == "0" ? "0" : "1") << before;
    EXPECT_EQ(w.told, std::vector<std::string>{"stop:a@x.com:0"});
    EXPECT_EQ(w.progressResets, 1);
  }
  // With "No" the daemon is not told and no state file appears.
  SchedulerWorld w;
  w.make();
  w.answers = {"No"};
  w.c().stopSchedulerSubmenu();
  EXPECT_TRUE(w.told.empty());
  EXPECT_EQ(w.read(test::kStateFile), "(none)");
}

TEST(ScheduleRun, BackupNowNeedsABackupSetAndCopiesTheAccountsEmailSettings) {
  const char* set = "home/alice/.local/share/tarsel/a@x.com/backupReferenceFile.plist";
  {
    SchedulerWorld w;
    w.login();
    w.make();
    EXPECT_FALSE(w.c().backupNow()) << "no backup set";
    // A file holding an empty list counts the same as no file: the call is refused, no schedule is
    // stored and no notice shown.
    ASSERT_TRUE(writePlistFile(w.root.at(set), Value::makeArray()));
    EXPECT_FALSE(w.c().backupNow()) << "an empty backup set";
    EXPECT_FALSE(w.root.exists(test::kScheduleFile));
    EXPECT_TRUE(w.notices.empty());
  }
  SchedulerWorld w;
  // The login carries a password on purpose, so that the empty password in the stored job means
  // something. The quota server name, by contrast, must be copied into the job.
  w.login("<key>EPassword</key><string>secret</string><key>quotaServername</key><string>q1</string>");
  // The account's existing job is the source of the e-mail settings that the new immediate job has
  // to take over.
  auto first = mine(12);
  first.sendEmailNotification = true;
  first.emailids = "me@x.com";
  first.notifyOnFailure = true;
  w.write({first});
  ASSERT_TRUE(writePlistFile(w.root.at(set), Value::makeArray({Value::makeDictionary({{"path", Value("/home/alice")}})})));
  w.make();
  const auto job = w.c().backupNow();
  ASSERT_TRUE(job);
  const auto stored = w.stored();
  ASSERT_EQ(stored.size(), 2u);
  const TarselScheduleItem& now = stored[1];
  EXPECT_EQ(now.frequency, TarselScheduleItem::Immediate);
  // Starts 45 seconds after the world's clock, where the edit sheet allows 30.
  EXPECT_EQ(test::shown(now.scheduleTime), "2025-01-31 10:00:45 +0100");
  EXPECT_EQ(now.username, "a@x.com: alice");
  EXPECT_TRUE(now.password.empty()) << "the login password is never stored";
  EXPECT_TRUE(now.sendEmailNotification);
  EXPECT_EQ(now.emailids, "me@x.com");
  EXPECT_TRUE(now.notifyOnFailure);
  EXPECT_EQ(now.quotaServerName, "q1");
  EXPECT_EQ(now.processReferenceFile, w.root.at(set));
  ASSERT_EQ(w.notices.size(), 1u);
  EXPECT_EQ(w.notices[0].second, "The immediate backup has been scheduled, it will commence in a few seconds");
  EXPECT_FALSE(w.c().isItemCompleted(now));
  w.c().ReloadSchedules();
  EXPECT_FALSE(w.c().isItemCompleted(now)) << "still listed, waiting";
  // Plays the part of the finished job leaving the schedule file. The controller notices only
  // after ReloadSchedules, because completion means that the job is no longer in the list it has
  // loaded. The reference now stays valid, as it points into the local vector and not into the
  // controller.
  w.write({first});
  w.c().ReloadSchedules();
  EXPECT_TRUE(w.c().isItemCompleted(now)) << "gone from the list";
}

// The argument picks the action on the selected job: true makes it immediate, false removes it
// together with the account's other jobs of the same kind.
TEST(ScheduleRun, RunNowTurnsAnIdleJobImmediateOrRemovesItsKind) {
  {
    SchedulerWorld w;
    w.login();
    w.write({mine(12), test::job("b@x.com: bob", local(2025, 2, 1, 15, 0))});
    w.make();
    w.select(0);
    w.c().ImmidiatelyRunSchedule(true);
    const auto stored = w.stored();
    ASSERT_EQ(stored.size(), 2u);
    // The job keeps its place at the front, unlike a save from the edit sheet, which moves it to
    // the end. It also starts at the current time, 10:00:00, with no delay added.
    EXPECT_EQ(stored[0].username, test::kMe);
    EXPECT_EQ(stored[0].frequency, TarselScheduleItem::Immediate);
    EXPECT_EQ(test::shown(stored[0].scheduleTime), "2025-01-31 10:00:00 +0100");
  }
  {
    SchedulerWorld w;
    w.login();
    auto restore = mine(13);
    restore.scheduleType = 1;
    // The restore sits between two backups of the same account, so the removal has to go by kind
    // and not by neighbouring rows. Rows 0 and 2 go and only the restore is left.
    w.write({mine(12), restore, mine(16)});
    w.make();
    w.select(0);
    w.c().ImmidiatelyRunSchedule(false);
    const auto stored = w.stored();
    ASSERT_EQ(stored.size(), 1u) << "both online backup jobs of the account went";
    EXPECT_EQ(stored[0].scheduleType, 1);
  }
  {
    SchedulerWorld w;
    w.login();
    // The plan is read from the account's own info file. With this type the run is refused by a
    // message and the schedule file stays as it was.
    w.root.writeFile("var/lib/tarsel/users/a@x.com/UserInfo.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>plan_type</key>"
                     "<string>MobileOnly</string></dict></plist>");
    w.write({mine(12)});
    w.make();
    const std::string before = w.read(test::kScheduleFile);
    w.select(0);
    w.c().ImmidiatelyRunSchedule(true);
    EXPECT_EQ(w.questions(), std::vector<std::string>{"Your current plan allows data backup only from mobiles. "
                                                      "Upgrade your account to backup unlimited computers and devices."});
    EXPECT_EQ(w.read(test::kScheduleFile), before);
  }
}

TEST(ScheduleRun, ARunningImmediateJobIsDeletedAndStoppedOnlyAfterYes) {
  SchedulerWorld w;
  w.login();
  w.write({mine(12, TarselScheduleItem::Immediate, TarselScheduleItem::InProgress)});
  w.make();
  w.select(0);
  w.answers = {"No"};
  w.c().ImmidiatelyRunSchedule(false);
  EXPECT_EQ(w.stored().size(), 1u);
  EXPECT_TRUE(w.told.empty());
  // The row is still selected after the "No", so the second call acts on the same job without a
  // new select().
  w.answers = {"Yes"};
  w.c().ImmidiatelyRunSchedule(false);
  EXPECT_TRUE(w.stored().empty());
  EXPECT_EQ(w.read(test::kStateFile), "3");
  // The order counts: the two notes from saving the shortened list come before the stop, so the
  // job is already out of the file when the daemon is asked to end it.
  EXPECT_EQ(w.told, (std::vector<std::string>{"RemoteManage:online", "RemoteManage:local", "stop:a@x.com:0"}));
}

}  // namespace
}  // namespace tarsel::monitor
