// The schedule window's settings area over real files: the administrator's
// locks by the job's backup type ("DB"/"LB"), a lock file that holds nothing,
// a missing one; the account's defaults with no row; restore and backup jobs;
// a running job; another computer user's job; the window menu's rule; and the
// addresses check.
#include <gtest/gtest.h>

#include "foundation/values/Plist.h"
#include "monitor/core/schedule/ScheduleSettingsFiles.h"
#include "tests/monitor/core/schedule/SchedulerWorld.h"

namespace tarsel::monitor {
namespace {

using test::mine;
using test::SchedulerWorld;

// The path is relative to the test world's root and names the account but no computer user, unlike
// the cut-off file used further down, which lies in alice's state folder.
constexpr const char* kLocks = "var/lib/tarsel/users/a@x.com/LockDetails.plist";

// An ASSERT leaves just the function it stands in, so a failed write is reported here while the
// calling test runs on without its file.
void writePlist(SchedulerWorld& w, const std::string& relative, const Value& v) {
  ASSERT_TRUE(writePlistFile(w.root.at(relative), v));
}

// Enabled states of the lockable controls, and the icons, as one text:
// time,daily,days,immediate,cutoffSwitch,cutoffPicker,email,desktop,missed | icons
std::string lockState(const ScheduleSettingsArea& a) {
  auto b = [](bool v) { return v ? "1" : "0"; };
  // The leading std::string makes each following + a string append; two plain character pointers
  // cannot be added. Example: "000011001|1101" says that time, daily, days and immediate are off,
  // both cut-off controls on, e-mail and desktop off, missed starts on, with icons for time,
  // frequency and e-mail. Desktop and missed-start locks have no icon here, so they show in the
  // digits alone.
  return std::string(b(a.scheduleTimeField.enabled)) + b(a.dailyScheduleJobButton.enabled) + b(a.dayMatrixEnabled) +
         b(a.startImmediateJobButton.enabled) + b(a.enableCutoffForScheduleJobPreferenceButton.enabled) +
         b(a.cutoffTime.enabled) + b(a.enableEmailIDNotificationForScheduleJobPreferenceButton.enabled) +
         b(a.desktopNotificationButton.enabled) + b(a.shouldStartMissedScheduleBackupButton.enabled) + "|" +
         b(a.timeLock) + b(a.frequencyLock) + b(a.cutoffLock) + b(a.emailLock);
}

TEST(ScheduleSettingsArea, LocksFollowTheJobsBackupTypeAndTheFile) {
  // A value of 1 locks and 0 leaves the control free. The two LB zeros let the same file serve a
  // local set: the last three controls have no LB member at all, and an absent member has to count
  // as unlocked.
  const Value online = Value::makeDictionary({{"nxttrftimeDB", Value(1)}, {"freqDB", Value(1)},
                                              {"cutoffDB", Value(0)}, {"emailDB", Value(1)},
                                              {"desknotiDB", Value(1)}, {"missschDB", Value(0)},
                                              {"nxttrftimeLB", Value(0)}, {"freqLB", Value(0)}});
  // freqDB is a decoy: a local job that read it would lose its day controls and show the frequency
  // icon, while the expected text has neither.
  const Value local = Value::makeDictionary({{"cutoffLB", Value(1)}, {"missschLB", Value(1)}, {"freqDB", Value(1)}});
  const Value zeros = Value::makeDictionary({{"nxttrftimeDB", Value(0)}, {"freqDB", Value(0)}, {"cutoffDB", Value(0)},
                                             {"emailDB", Value(0)}, {"desknotiDB", Value(0)}, {"missschDB", Value(0)}});
  struct Case {
    const char* name;
    // An empty optional means that no lock file is written, which is a different case from a file
    // full of zeros.
    std::optional<Value> file;
    int scheduleType, backupType;
    // The expected return value of lockSchedulerDetails: true once a lock file was found, even if
    // it locks nothing, and false when there is none. The control states of those two cases are
    // equal, so this value alone tells them apart.
    bool answers;
    const char* state;
  };
  const Case cases[] = {
      {"online job, DB locks", online, 0, 0, true, "000011001|1101"},
      {"local job reads LB", local, 0, 1, true, "111100110|0010"},
      {"restore of an online set reads DB", online, 1, 0, true, "000011001|1101"},
      {"restore of a local set reads LB", online, 1, 1, true, "111111111|0000"},
      {"all zero: answers yes, nothing locked", zeros, 0, 0, true, "111111111|0000"},
      {"missing file: no locks, controls kept", std::nullopt, 0, 0, false, "111111111|0000"},
  };
  // A new world for each case keeps one case's lock file and disabled controls from leaking into
  // the next, which matters most for the case without a file.
  for (const auto& c : cases) {
    SchedulerWorld w;
    w.login();
    auto j = mine();
    j.scheduleType = c.scheduleType;
    j.backupType = c.backupType;
    w.write({j});
    if (c.file) writePlist(w, kLocks, *c.file);
    w.make();
    w.select(0);
    EXPECT_EQ(w.c().lockSchedulerDetails(), c.answers) << c.name;
    EXPECT_EQ(lockState(w.c().settingsArea()), c.state) << c.name;
  }
}

// Two conditions meet here: the lock decides whether the switch can be used, and the switch
// decides whether the address field and the notify choice can. With emailDB 0 and emailEnableState
// 0 the first holds and the second does not.
TEST(ScheduleSettingsArea, UnlockedEmailEnablesOnlyTheSwitchWhileItIsOff) {
  SchedulerWorld w;
  w.login();
  w.write({mine()});
  writePlist(w, kLocks, Value::makeDictionary({{"emailDB", Value(0)}}));
  writePlist(w, "home/alice/.local/share/tarsel/a@x.com/NotificationDetails.plist",
             Value::makeDictionary({{"emailEnableState", Value(0)}, {"emailIDs", Value("old@x.com")}}));
  w.make();
  w.select(0);
  const auto& a = w.c().settingsArea();
  EXPECT_TRUE(a.enableEmailIDNotificationForScheduleJobPreferenceButton.enabled);
  EXPECT_FALSE(a.enableEmailIDNotificationForScheduleJobPreferenceButton.on);
  EXPECT_FALSE(a.mUserEmailField.enabled);
  EXPECT_FALSE(a.notifyMe.enabled);
  EXPECT_EQ(a.emailText, "old@x.com") << "the field keeps what it shows";
}

TEST(ScheduleSettingsArea, NoRowShowsTheAccountsOnlineDefaults) {
  SchedulerWorld w;
  w.login();
  // emailEnableStateOfLocal is 0 against 1 for the online member, so a fill that took the local
  // defaults would show the switch off and fail below.
  writePlist(w, "home/alice/.local/share/tarsel/a@x.com/NotificationDetails.plist",
             Value::makeDictionary({{"emailEnableState", Value(1)},
                                    {"emailIDs", Value("me@x.com")},
                                    {"notifyMe", Value(1)},
                                    {"emailEnableStateOfLocal", Value(0)}}));
  writePlist(w, "var/lib/tarsel/user-state/alice/NotificationDetails_a@x.com.plist",
             Value::makeDictionary({{"EnableCutoffTimeKey", Value(true)},
                                    {"CutoffTimeKey", Value::dateFromSeconds1970(1738300000)}}));
  // The defaults are nested under the account name. The 7 comes back as the percentage in the
  // tooltip checked at the end of this test.
  writePlist(w, "home/alice/.local/share/tarsel/appDefaultSettings.plist",
             Value::makeDictionary({{"a@x.com", Value::makeDictionary({{"NotifyFaiulreValue", Value(7)}})}}));
  w.make();
  // No row is selected before this call, so the area is filled from the account's files. The title
  // then reads "Backup" with a capital, whereas a selected backup job gives "backup".
  w.c().updateUIForSelectedItem();
  const auto& a = w.c().settingsArea();
  EXPECT_EQ(a.startImmediateJobButton.title, "Start the Backup immediately");
  EXPECT_FALSE(a.startImmediateJobButton.on);
  EXPECT_EQ(a.startTimeLabel, "Backup start time:");
  EXPECT_TRUE(a.enableEmailIDNotificationForScheduleJobPreferenceButton.on);
  EXPECT_EQ(a.emailText, "me@x.com");
  EXPECT_EQ(a.notifyMeTag, 1);
  EXPECT_TRUE(a.mUserEmailField.enabled);
  EXPECT_TRUE(a.enableCutoffForScheduleJobPreferenceButton.on);
  ASSERT_TRUE(a.cutoffTimeValue);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*a.cutoffTimeValue), 1738300000);
  EXPECT_EQ(a.notifyToolTipBtn.toolTip,
            "On selecting this option, Tarsel will notify your backup as 'Failure' if the number of files failed for "
            "backup is more than  7% of the total files backed up.");
}

TEST(ScheduleSettingsArea, RestoreHidesTheCutoffAndARunningJobIsNotEnabledByTheFill) {
  SchedulerWorld w;
  w.login();
  auto restore = mine(13);
  restore.scheduleType = 1;
  auto running = mine(14, TarselScheduleItem::Daily, TarselScheduleItem::InProgress);
  running.backupType = 1;
  auto other = test::job("a@x.com: bob", test::local(2025, 2, 1, 15, 0));
  // Bob's job carries an address and a set e-mail flag on purpose: the empty field and the
  // switched-off button expected for row 3 then prove that they are withheld, not merely absent.
  other.emailids = "bob@x.com";
  other.sendEmailNotification = true;
  w.write({mine(), restore, running, other});
  // 1738300000 is 06:06:40 in Berlin on 31 January 2025. As the local cut-off is off, row 2 must
  // show 05:00 instead of this stored time.
  writePlist(w, "var/lib/tarsel/user-state/alice/NotificationDetails_a@x.com.plist",
             Value::makeDictionary({{"LocalEnableCutoffTimeKey", Value(false)},
                                    {"LocalCutoffTimeKey", Value::dateFromSeconds1970(1738300000)}}));
  w.make();
  w.select(1);
  // Plain auto makes a copy, so the area has to be fetched again after every select; otherwise the
  // checks would see the previous row.
  auto a = w.c().settingsArea();
  EXPECT_FALSE(a.enableCutoffForScheduleJobPreferenceButton.visible);
  EXPECT_FALSE(a.cutoffTime.visible);
  EXPECT_EQ(a.startImmediateJobButton.title, "Start the restore immediately");
  EXPECT_EQ(a.startTimeLabel, "Restore start time:");
  EXPECT_EQ(a.daysTooltipBtn.toolTip, "Select the days of the week on which you wish to run your restore jobs.");

  w.select(0);
  a = w.c().settingsArea();
  EXPECT_TRUE(a.enableCutoffForScheduleJobPreferenceButton.visible);
  EXPECT_EQ(a.startImmediateJobButton.title, "Start the backup immediately");
  EXPECT_TRUE(a.dailyScheduleJobButton.on);
  EXPECT_EQ(std::count(a.days.begin(), a.days.end(), true), 7) << "a daily job ticks every day";

  // The running job: the fill leaves what the last fill enabled; switching
  // its row from a disabled state keeps it disabled.
  w.c().enableAllItems(false);
  w.select(2);
  a = w.c().settingsArea();
  EXPECT_FALSE(a.dailyScheduleJobButton.enabled);
  EXPECT_FALSE(a.dayMatrixEnabled);
  EXPECT_FALSE(a.enableCutoffForScheduleJobPreferenceButton.on);
  ASSERT_TRUE(a.cutoffTimeValue);
  EXPECT_EQ(test::shown(*a.cutoffTimeValue), "2025-01-31 05:00:00 +0100") << "local cut-off off: 05:00 today";
  EXPECT_TRUE(w.c().validateMenuItem(true)) << "stop while the selected job runs";
  EXPECT_FALSE(w.c().validateMenuItem(false)) << "other items follow the weekday row";

  w.select(3);
  a = w.c().settingsArea();
  EXPECT_FALSE(a.enableEmailIDNotificationForScheduleJobPreferenceButton.enabled) << "another computer user's job";
  EXPECT_FALSE(a.enableEmailIDNotificationForScheduleJobPreferenceButton.on);
  EXPECT_EQ(a.emailText, "");
  EXPECT_FALSE(w.c().validateMenuItem(true));
  EXPECT_TRUE(w.c().validateMenuItem(false));
  // The search for a running job ignores the selection: row 3 is selected, yet backupType 1
  // identifies the job of row 2.
  ASSERT_TRUE(w.c().getRunningSchedule());
  EXPECT_EQ(w.c().getRunningSchedule()->backupType, 1);
  // Alice is logged in and has three jobs, so a count of one shows that the current user here is
  // the one of the selected row. The running job is alice's, hence none is found for bob.
  EXPECT_TRUE(w.c().TarselSchedulerDetailsForCurrentUser().size() == 1u) << "bob's jobs only";
  EXPECT_FALSE(w.c().getRunningScheduleOfCurrentUser());
}

// The check does two things: it turns each semicolon into a comma, and it judges the list. Blanks
// and tabs may stand before an address but not after it, a line break is refused, and a trailing
// comma fails because no address follows it. Text that fails is still handed back.
TEST(ScheduleSettingsArea, AddressListCheck) {
  struct Case {
    const char* text;
    const char* replaced;
    bool valid;
  };
  const Case cases[] = {
      {"a@x.com; b@y.org", "a@x.com, b@y.org", true},
      {"a@x.com ,b@y.org", "a@x.com ,b@y.org", false},  // a blank after an address
      {"", "", false},
      {"a@x.c", "a@x.c", false},
      {"ME@EXAMPLE.COM", "ME@EXAMPLE.COM", true},
      {"a@x.com\nb@y.org", "a@x.com\nb@y.org", false},
      {"\t a@x.com", "\t a@x.com", true},
      {"a@x.com,", "a@x.com,", false},
  };
  for (const auto& c : cases) {
    const AddressListCheck r = checkAddressList(c.text);
    EXPECT_EQ(r.text, c.replaced) << c.text;
    EXPECT_EQ(r.valid, c.valid) << c.text;
  }
}

}  // namespace
}  // namespace tarsel::monitor
