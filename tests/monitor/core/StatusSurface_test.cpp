// The monitor's status surface, headless: icon states, the 10 s status poll
// and its quota look, the tool tip, plan flags, the status menu's rules and
// actions, Backup Now, the continuous-protection confirmation, web
// management, the session-log list and the repeated-failure alert. Files in a
// temporary root; a fake daemon records the frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/users/User.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/KeyedArchive.h"
#include "tests/monitor/core/MonitorHarness.h"

namespace tarsel::monitor {
namespace {

using test::json;
using test::kAccount;
using test::MonitorHarness;

// Sets up the monitor's files in a temporary root, calls the controller as the menu, a timer or
// the daemon would, and checks the icon, the tool tip, the menu items, the files and the frames
// sent. Small helpers write the property lists, and a signed-in harness brings login, daemon and
// controller up in that order. Much of the state passes between steps through files that the
// controller reads again on a later call, so a test writes a file first and then makes the call
// that looks at it. Tests that depend on timers run on virtual time.
const std::string kUsers = "var/lib/tarsel/users/alice@example.com/";
const std::string kSupport = "home/alice/.local/share/tarsel/";

// The body goes in as it is, without escaping, so callers must pass finished key and value
// elements and keep markup characters out of their texts.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}
std::string key(const std::string& k, const std::string& v) { return "<key>" + k + "</key><string>" + v + "</string>"; }
std::string flag(const std::string& k, bool v) { return "<key>" + k + "</key>" + (v ? "<true/>" : "<false/>"); }
std::string dict(const std::string& k, const std::string& body) { return "<key>" + k + "</key><dict>" + body + "</dict>"; }

// The figures are stored as scrambled texts, the form the controller has to turn back into
// numbers. Passing them as strings keeps values such as "989.4" exact.
void writeQuota(MonitorHarness& h, const std::string& total, const std::string& used) {
  h.root.writeFile(kUsers + "UserDetails.plist",
                   plist(key("TOTALQUOTASIZE", MervoExtension::encryptedString(total)) +
                         key("USEDQUOTASIZE", MervoExtension::encryptedString(used))));
}
// The setting sits one level down, under the account's name. Writing it changes nothing on screen
// until the icon is next set.
void writeMonochrome(MonitorHarness& h, bool on) {
  h.root.writeFile("home/alice/.local/share/tarsel/appDefaultSettings.plist",
                   plist(dict(kAccount, flag("MonochromeMenuIcon", on))));
}

// A signed-in monitor whose link is up.
struct SignedIn : MonitorHarness {
  // The login details must be there before the start, and waiting for the first ping means that
  // the link is up when a test begins. `login` is extra property-list text for those details;
  // `virtualTime` is for tests that move the clock through the loop.
  explicit SignedIn(bool virtualTime = false, const std::string& login = "") : MonitorHarness(virtualTime) {
    writeLoginDetails(login);
    startDaemon();
    start();
    waitForFrames("PingFromMonitor", 1);
  }
  TarselMonitorController& c() { return *controller; }
  // The pointer is followed unchecked, so the tag must exist in the status menu. The reference is
  // to the live item, so it shows later changes.
  const MenuItem& item(int tag) { return *controller->menu().itemWithTag(tag); }
};

TEST(StatusIcon, StatesByMonochromeDarkBarFileSyncAndPause) {
  struct Case {
    int state;
    bool mono, dark, syncOn, paused;
    std::string image;
  } cases[] = {
      {0, false, false, false, false, "ApplicationIcon"},
      {0, true, false, false, false, "BlackAndWhiteAppIcon"},
      {0, true, true, false, false, "BlackAndWhiteAppIcon_alt"},
      {0, false, false, false, true, "PauseMenuIcon"},
      {0, true, true, false, true, "BlackAndWhitePauseMenuIcon_alt"},
      {7, false, false, false, false, "ApplicationIcon"},  // any other value is state 0
      {2, false, false, false, false, "PauseMenuIcon"},
      {2, true, false, false, false, "BlackAndWhitePauseMenuIcon"},
      {2, false, false, true, false, "ApplicationIcon"},  // file sync runs: no pause look
      {3, false, false, false, false, "UpgradeMenuIcon"},
      {3, true, true, false, false, "BlackAndWhiteUpgradeMenuIcon_alt"},
      {5, false, false, false, false, "ApplicationIcon"},
      {5, true, false, false, false, "BlackAndWhiteAppIcon"},
      {1, false, false, false, false, "ApplicationIcon"},  // no change
  };
  // A new harness for each row keeps flags such as the exceeded quota of state 3 from reaching the
  // next row.
  for (const Case& k : cases) {
    SignedIn h;
    writeMonochrome(h, k.mono);
    h.writeSchedule("alice@example.com: alice", 1);
    h.root.writeFile("var/lib/tarsel/user-state/alice/alice@example.com-pause.txt", k.paused ? "1" : "0");
    h.root.writeFile(kSupport + "SyncState.plist", plist(flag("alice@example.com", k.syncOn)));
    h.c().scheduleState().isScheduleBackupInProgress();
    h.c().darkModeChanged(k.dark);
    // Every row starts from the normal icon. The row for state 1 relies on it: "no change" is seen
    // as "ApplicationIcon" still being there.
    h.c().setStatusMenuIconForState(0);
    // Written a second time so that the row's pause value holds when the icon is chosen, whatever
    // the calls above did to the file.
    h.root.writeFile("var/lib/tarsel/user-state/alice/alice@example.com-pause.txt", k.paused ? "1" : "0");
    h.c().setStatusMenuIconForState(k.state);
    EXPECT_EQ(h.c().statusImage(), k.image) << k.state << " mono " << k.mono << " dark " << k.dark << " sync "
                                            << k.syncOn << " paused " << k.paused;
    // State 3 is more than a picture: setting it also marks the quota as exceeded.
    if (k.state == 3) {
      EXPECT_TRUE(h.c().isQuotaExceeded());
    }
  }
}

TEST(StatusIcon, AMonochromeIconFollowsTheBarAndAColourOneDoesNot) {
  SignedIn h;
  writeMonochrome(h, true);
  h.c().setStatusMenuIconForState(0);
  h.c().darkModeChanged(true);
  EXPECT_EQ(h.c().statusImage(), "BlackAndWhiteAppIcon_alt");
  h.c().darkModeChanged(false);  // "_alt" is taken off first
  EXPECT_EQ(h.c().statusImage(), "BlackAndWhiteAppIcon");
  writeMonochrome(h, false);
  // The colour setting takes effect with this call. Without it the image in place would still be
  // the monochrome one, and the dark bar would change it.
  h.c().setStatusMenuIconForState(0);
  h.c().darkModeChanged(true);
  EXPECT_EQ(h.c().statusImage(), "ApplicationIcon");
}

TEST(StatusIcon, FileSyncActivityAnimatesUnlessTheQuotaLookShows) {
  // Virtual time is needed because the frames of the animation come from a timer on the loop.
  SignedIn h(true);
  auto& c = h.c();
  c.setSyncEnabled(true);
  c.setStatusMenuToolTipWithMessage(std::nullopt, std::string("Uploading 3 files"));
  EXPECT_TRUE(c.isMenuIconForSyncAnimating());
  EXPECT_TRUE(c.syncMenuAnimator().isAnimating());
  // At 170 ms a tick, 400 ms covers the ticks at 170 and 340 ms. Which frame shows is of no
  // interest, so only the common start of the names is compared.
  h.loop.runFor(std::chrono::milliseconds(400));
  EXPECT_EQ(c.statusImage().rfind("SyncMenuIcon", 0), 0u) << c.statusImage();
  // A settled text ends it and the normal icon comes back.
  c.setStatusMenuToolTipWithMessage(std::nullopt, std::string("All files are up to date"));
  c.setStatusMenuIconForState(0);
  EXPECT_FALSE(c.syncMenuAnimator().isAnimating());
  EXPECT_EQ(c.statusImage(), "ApplicationIcon");
  // The quota look blocks the animation.
  c.setStatusMenuIconForState(3);
  c.setStatusMenuToolTipWithMessage(std::nullopt, std::string("Uploading 1 file"));
  // The text alone would start the animation, as it did above; state 3, set just before, is what
  // holds it back.
  EXPECT_FALSE(c.syncMenuAnimator().isAnimating());
  EXPECT_EQ(c.statusImage(), "UpgradeMenuIcon");
}

TEST(StatusPoll, QuotaLookIsReassertedUntilTheMenuOpens) {
  SignedIn h(true);
  auto& c = h.c();
  // 1000 less 990 leaves 10, the largest remainder that still counts as exceeded.
  writeQuota(h, "1000", "990");
  c.checkForTotalQuota();
  EXPECT_TRUE(c.isQuotaBlinking());
  // The poll only starts the re-assertion. The image changes at its first tick after 0.5 s, which
  // 600 ms includes.
  h.loop.runFor(std::chrono::milliseconds(600));
  EXPECT_EQ(c.statusImage(), "UpgradeMenuIcon");
  // Something else sets the normal icon: within 0.5 s the quota look is back.
  c.setStatusMenuIconForState(0);
  EXPECT_EQ(c.statusImage(), "ApplicationIcon");
  h.loop.runFor(std::chrono::milliseconds(500));
  EXPECT_EQ(c.statusImage(), "UpgradeMenuIcon");
  // Opening the menu ends the re-assertion; polls then show the look directly.
  c.menuWillOpen();
  EXPECT_FALSE(c.isQuotaBlinking());
  EXPECT_TRUE(c.isMonitorClickedAfterQuotaExceed());
  c.setStatusMenuIconForState(0);
  // One second is two periods of the 0.5 s re-assertion, so a normal icon at the end shows that
  // the timer has gone and is not merely waiting.
  h.loop.runFor(std::chrono::seconds(1));
  EXPECT_EQ(c.statusImage(), "ApplicationIcon");
  // Once the user has opened the menu, a poll sets the quota image itself and must not start the
  // re-assertion again.
  c.checkForTotalQuota();
  EXPECT_EQ(c.statusImage(), "UpgradeMenuIcon");
  EXPECT_FALSE(c.isQuotaBlinking());
}

TEST(StatusPoll, QuotaThresholdsExemptionsAndTheZeroTotal) {
  // The rows stand on either side of the threshold: 10 left is exceeded, while 10.6 left is
  // rounded to 11 and is not. The three plan rows have only 5 left, so the plan name alone keeps
  // them from blinking. In the last row 0 less 500 would be far over, and the zero total is what
  // exempts it.
  struct Case {
    std::string total, used, plan;
    bool blinking;
    bool quotaTip;
  } cases[] = {
      {"1000", "990", "", true, true},
      {"1000", "989.4", "", false, false},
      {"1000", "995", "Personal", false, false},
      {"1000", "995", "Business", false, false},
      {"1000", "995", "PAID", false, false},
      {"0", "500", "", false, false},  // a stored total of "0" is never exceeded
  };
  // The plan, quota and schedule files are all in place before the controller starts, so no
  // earlier look at an empty folder can influence the row.
  for (const Case& k : cases) {
    MonitorHarness h;
    h.writeLoginDetails();
    if (!k.plan.empty()) h.root.writeFile(kUsers + "AccountPlan.txt", k.plan);
    writeQuota(h, k.total, k.used);
    h.writeSchedule("alice@example.com: alice", 1);  // a running job keeps the quota text
    h.startDaemon();
    h.start();
    h.controller->checkForTotalQuota();
    EXPECT_EQ(h.controller->isQuotaBlinking(), k.blinking) << k.total << "/" << k.used << " " << k.plan;
    // Finding the text at position 0 tests for a prefix, so the rest of the sentence may vary.
    EXPECT_EQ(h.controller->toolTip().rfind("You have exceeded the allocated quota limit", 0) == 0, k.quotaTip)
        << k.used << " " << h.controller->toolTip();
    // Even a blinking row does not have the quota image yet: the loop has not run since the check,
    // so the first tick is still to come.
    EXPECT_NE(h.controller->statusImage(), "UpgradeMenuIcon");
  }
}

TEST(StatusPoll, TooltipIsTheScheduleSummaryAndThePausedIconStays) {
  SignedIn h;
  auto& c = h.c();
  // With 990 units left the quota text cannot take the place of the schedule summary that this
  // test is about.
  writeQuota(h, "1000", "10");
  c.checkForTotalQuota();
  EXPECT_EQ(c.toolTip(), "You have no scheduled jobs");
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt", "0");
  c.checkForTotalQuota();
  EXPECT_EQ(c.toolTip(), "You have disabled all your scheduled job(s)");
  // The switch goes back on before the job is added, so the running job is what the next text
  // reports.
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt", "1");
  h.writeSchedule("alice@example.com: alice", 1);
  c.checkForTotalQuota();
  EXPECT_EQ(c.toolTip(), "Scheduled Backup is in progress.");
  // The paused icon is not reset by the poll.
  h.root.writeFile("var/lib/tarsel/user-state/alice/alice@example.com-pause.txt", "1");
  // The paused icon has to be set first: the poll leaves it alone but does not put it there in
  // this test.
  c.setStatusMenuIconForState(2);
  c.checkForTotalQuota();
  EXPECT_EQ(c.statusImage(), "PauseMenuIcon");
}

TEST(StatusPoll, CutOffWritesTheStateInTheMinuteOfTheLocalTime) {
  SignedIn h;
  h.writeSchedule("alice@example.com: alice", 1);
  // The time comes from the harness's clock, the one the controller is measured against.
  const auto now = std::chrono::system_clock::to_time_t(h.clock.now());
  std::tm t{};
  localtime_r(&now, &t);
  // Only the local hour and minute may count, so a date one year back must still match. With
  // `tm_isdst` at -1, `mktime` works out daylight saving for that date itself and the wall-clock
  // time stays the same. On 29 February the date would become 1 March, again with the same hour
  // and minute.
  t.tm_year -= 1;  // another date, the same local hour and minute
  t.tm_isdst = -1;
  const double cutOff = static_cast<double>(std::mktime(&t));
  std::filesystem::create_directories(h.root.at("home/alice/.config/tarsel"));
  // The cut-off settings lie under the account's name, and the time is stored as a full date
  // although only its hour and minute are used.
  Value prefs = Value::makeDictionary(
      {{kAccount, Value::makeDictionary({{"EnableCutoffTimeKey", Value(true)},
                                         {"CutoffTimeKey", Value::dateFromSeconds1970(cutOff)}})}});
  ASSERT_TRUE(writePlistFile(h.root.at("home/alice/.config/tarsel/ApplicationPreferences.plist"), prefs));
  h.c().triggerCutOffBackup();
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerState.plist"), "5");
  // Switched off: nothing.
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerState.plist", "0");
  // The state file has just been put back to "0", so a "5" could come only from the second call.
  // The stored time stays as it was; the switch is the one thing that differs.
  prefs[kAccount].set("EnableCutoffTimeKey", Value(false));
  ASSERT_TRUE(writePlistFile(h.root.at("home/alice/.config/tarsel/ApplicationPreferences.plist"), prefs));
  h.c().triggerCutOffBackup();
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerState.plist"), "0");
}

TEST(StatusTooltip, BackupAndFileSyncParts) {
  const std::string app = MVLocalizedString("ApplicationFullName");
  // With file sync off the backup text stands alone; with it on the two become labelled lines. A
  // backup text equal to the application's name counts as having nothing to say and turns into
  // "You have no scheduled jobs". A cancelled account replaces both parts, and a full sync quota
  // adds a third line.
  struct Case {
    std::optional<std::string> backup, sync;
    bool syncOn, quotaFull;
    std::string expected;
  } cases[] = {
      {"Backing up", std::nullopt, false, false, "Backing up"},
      {"Backing up", "Syncing 2 files", true, false, "Backup: Backing up\nSync: Syncing 2 files"},
      {app, "Syncing 2 files", true, false, "Backup: You have no scheduled jobs\nSync: Syncing 2 files"},
      {"Backing up", "The account has been cancelled", true, false, app + " \nYour account has been cancelled"},
      {"Idle", "Syncing", true, true,
       "Backup: Idle\nSync: Syncing\nYou have exceeded the allocated quota limit. For further syncing you have to "
       "upgrade your account. Click the 'Upgrade Storage' menu item to upgrade your " + app + " account"},
  };
  for (const Case& k : cases) {
    SignedIn h;
    // Both flags are set before the message, because the text is put together during that call.
    h.c().setSyncEnabled(k.syncOn);
    h.c().setSyncQuotaFull(k.quotaFull);
    h.c().setStatusMenuToolTipWithMessage(k.backup, k.sync);
    EXPECT_EQ(h.c().toolTip(), k.expected) << k.backup.value_or("-") << " / " << k.sync.value_or("-");
    // The cancelled text also has to leave a marker file. The failure alert looks for the same
    // file, and its test creates it by hand.
    if (k.sync == std::optional<std::string>("The account has been cancelled")) {
      EXPECT_TRUE(h.root.exists(kSupport + "alice@example.com/CancelledAccount.txt"));
    }
  }
}

TEST(StatusTooltip, PausedFileSyncKeepsThePreviousText) {
  SignedIn h;
  auto& c = h.c();
  c.setSyncEnabled(true);
  // A normal text has to come first, otherwise "Paused" would have no previous text to keep.
  c.setStatusMenuToolTipWithMessage(std::string("Backing up"), std::string("Syncing"));
  c.setStatusMenuToolTipWithMessage(std::nullopt, std::string("Paused"));
  // "Paused" becomes the current text and "Syncing" moves to the previous one; neither is lost.
  EXPECT_EQ(c.syncDaemonPreviousToolTip(), std::optional<std::string>("Syncing"));
  EXPECT_EQ(c.syncDaemonTooltip(), std::optional<std::string>("Paused"));
  // An empty text keeps "Paused" while a previous text exists.
  c.setStatusMenuToolTipWithMessage(std::nullopt, std::string(""));
  EXPECT_EQ(c.syncDaemonTooltip(), std::optional<std::string>("Paused"));
  // The status file carries the kept text too, not the empty one that was passed in.
  EXPECT_EQ(h.readOr(kSupport + "alice@example.com/SyncStatus.txt"), "Paused");
}

TEST(StatusDetails, PlanFlagsQuotaDetailsAndPercentages) {
  // An account type of "true" outweighs the plan name: "Personal" with it counts as business and
  // not as personal. "Free" and a missing plan are neither, so the two flags are not opposites of
  // each other.
  struct PlanCase {
    std::string plan, type;
    bool business, personal;
  } plans[] = {{"Business", "", true, false}, {"PAID", "", true, false}, {"Personal", "true", true, false},
               {"Personal", "", false, true}, {"Free", "", false, false}, {"", "", false, false}};
  for (const PlanCase& p : plans) {
    // A new root for each row, because a missing plan or type file is itself one of the inputs.
    MonitorHarness h;
    if (!p.plan.empty()) h.root.writeFile(kUsers + "AccountPlan.txt", p.plan);
    if (!p.type.empty()) h.root.writeFile(kUsers + "AccountType.txt", p.type);
    h.start();
    h.controller->getPlanForUser(kAccount);
    EXPECT_EQ(h.controller->isBusinessUser(), p.business) << p.plan << "/" << p.type;
    EXPECT_EQ(h.controller->isPersonalUser(), p.personal) << p.plan << "/" << p.type;
  }
  MonitorHarness h;
  h.start();
  auto& c = *h.controller;
  // Without a details file both figures are real zeros, not missing members.
  EXPECT_EQ(c.getQuotaDetailsForUser(kAccount), json(R"({"TOTALQUOTASIZE":0.0,"USEDQUOTASIZE":0.0})"));
  h.root.writeFile(kUsers + "UserDetails.plist", plist(key("TOTALQUOTASIZE", MervoExtension::encryptedString("3")) +
                                                      "<key>USEDQUOTASIZE</key><integer>-5</integer>"));
  // The used figure is a plain negative number here, and it is reported as 0.
  EXPECT_EQ(c.getQuotaDetailsForUser(kAccount).realFor("USEDQUOTASIZE"), 0.0);
  // 1 of 3 is 33.3 and gives "33", 2 of 3 is 66.7 and gives "67". A total of 0 gives "0" without a
  // division.
  struct Pct {
    std::string total, used, percentage;
  } pcts[] = {{"3", "1", "33"}, {"3", "2", "67"}, {"1024", "512", "50"}, {"0", "7", "0"}};
  for (const Pct& p : pcts) {
    // Each write replaces the whole details file, so one harness can serve all rows, provided the
    // controller reads it afresh each time.
    writeQuota(h, p.total, p.used);
    EXPECT_EQ(c.constructDetailsforDesktopNotificationWindowForUser(kAccount).stringFor("PercentageQuota"), p.percentage)
        << p.used << "/" << p.total;
  }
  h.root.writeFile(kUsers + "AccountPlan.txt", "Personal");
  Value details = c.constructDetailsforDesktopNotificationWindowForUser(kAccount);
  EXPECT_EQ(details.stringFor("AccountType"), "Personal");
  EXPECT_EQ(details.stringFor("Username"), kAccount);
}

TEST(StatusMenu, OperationItemAccountItemsAndSchedulerTitles) {
  // The account's member may be a plain array of jobs or a dictionary that holds the array under
  // "coreOperations", and both must be understood. Start types 1 and 3 enable the item. Type 2
  // does not, nor does type 0 while the main application runs, nor an account without any job.
  struct Case {
    std::string jobs;  // the account's member of the current-jobs file
    bool mainRunning;
    bool enabled;
  } cases[] = {
      {"<array><dict><key>operationStartType</key><integer>2</integer></dict></array>", false, false},
      {"<array><dict><key>operationStartType</key><integer>3</integer></dict></array>", false, true},
      {"<array><dict><key>operationStartType</key><integer>0</integer></dict></array>", true, false},
      {"<dict><key>coreOperations</key><array><dict><key>operationStartType</key><integer>1</integer></dict>"
       "</array></dict>", false, true},
      {"", false, false},
  };
  for (const Case& k : cases) {
    SignedIn h;
    if (!k.jobs.empty()) h.root.writeFile("var/lib/tarsel/CurrentJobs.plist", plist("<key>alice@example.com</key>" + k.jobs));
    // The running application is only an entry in the harness's process list; its name is what has
    // to match.
    if (k.mainRunning) h.processes.add(4242, MVLocalizedString("ApplicationName"));
    h.c().menuWillOpen();
    EXPECT_EQ(h.item(MenuTag::kShowProgress).enabled, k.enabled) << k.jobs << " main " << k.mainRunning;
  }
  SignedIn h;
  h.c().menuWillOpen();
  EXPECT_FALSE(h.item(MenuTag::kUpgradeStorage).hidden);
  EXPECT_TRUE(h.item(MenuTag::kAccountName).hidden);
  h.root.writeFile(kUsers + "AccountType.txt", "true");
  // Opened twice on purpose: the items must stay hidden the second time, so hiding cannot be a
  // toggle.
  for (int i = 0; i < 2; ++i) {
    h.c().menuWillOpen();
    EXPECT_TRUE(h.item(MenuTag::kUpgradeStorage).hidden);
    EXPECT_TRUE(h.item(MenuTag::kMyAccount).hidden);
  }
  EXPECT_EQ(h.item(MenuTag::kAccessWeb).title, "Access " + MVLocalizedString("ApplicationFullName") + " Web");
  // Scheduler titles follow the status file; the switch writes it.
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt", "0");
  // The status file is read at this call, and "0" both turns the title round and disables the item
  // for managing schedules.
  h.c().menuNeedsUpdate();
  EXPECT_EQ(h.item(MenuTag::kEnableAllSchedules).title, "Enable all scheduled jobs");
  EXPECT_FALSE(h.item(MenuTag::kManageSchedules).enabled);
  h.c().menuAction(MenuTag::kEnableAllSchedules);
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt"), "1");
  // The title follows the click at once, without another `menuNeedsUpdate`.
  EXPECT_EQ(h.item(MenuTag::kEnableAllSchedules).title, "Disable all scheduled jobs");
  h.c().menuAction(MenuTag::kEnableAllSchedules);
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt"), "0");
  h.c().menuNeedsUpdate();
  EXPECT_EQ(h.item(MenuTag::kEnableAllSchedules).title, "Enable all scheduled jobs");
}

TEST(StatusMenu, SignedOutItemsAndSignOut) {
  MonitorHarness h;
  // Neither login details nor a daemon here: this is the monitor before anyone has signed in.
  h.start();
  h.controller->menuWillOpen();
  for (int tag : {MenuTag::kScheduler, MenuTag::kContinuousProtection, MenuTag::kWebAccess, MenuTag::kShowProgress})
    EXPECT_FALSE(h.controller->menu().itemWithTag(tag)->enabled) << tag;
  h.controller->webManagement();
  h.controller->showProgress();
  // The whole list is compared, so opening the menu must not have shown anything, and each of the
  // two calls shows one message.
  EXPECT_EQ(h.presenter.calls,
            (std::vector<std::string>{
                "message:Login to the " + MVLocalizedString("ApplicationFullName") +
                    " application and enable the Remote Manage feature.",
                "message:No backup operation is in progress"}));

  SignedIn s;
  // `answer` is the presenter's reply to the question, so the same call is tried first with a
  // refusal and then with consent.
  s.presenter.answer = false;  // "No": nothing happens
  s.c().onLogout(true);
  EXPECT_TRUE(s.root.exists(kSupport + "LastUserLoginDetails.plist"));
  s.presenter.answer = true;
  s.c().onLogout(true);
  EXPECT_FALSE(s.root.exists(kSupport + "LastUserLoginDetails.plist"));
  // Signing out leaves a "1" for the account in its own folder, besides removing the remembered
  // login.
  EXPECT_EQ(s.readOr(kSupport + "alice@example.com/Disconnect.txt"), "1");
  EXPECT_TRUE(s.c().showsLoginMenu());
  EXPECT_EQ(s.c().currentMenu().items.front().tag, MenuTag::kLogin);
  // One launch after two calls: the refused sign-out must not have started the main application
  // either.
  ASSERT_EQ(s.launched.size(), 1u);
  EXPECT_EQ(s.launched[0], std::vector<std::string>{MVLocalizedString("MainApplicationPath")});
}

TEST(StatusMenu, PauseFromTheSubmenuAndResumeFromTheStatusItem) {
  SignedIn h;
  auto& c = h.c();
  h.writeSchedule("alice@example.com: alice", 1);
  // The poll is what makes the running job known to the menu. While it runs it can be paused, but
  // switching all schedules is not offered.
  c.checkForTotalQuota();
  EXPECT_TRUE(h.item(MenuTag::kPauseResumeSchedule).enabled);
  EXPECT_FALSE(h.item(MenuTag::kEnableAllSchedules).enabled);
  c.menuAction(MenuTag::kPauseResumeSchedule);
  auto ops = h.waitForFrames("clientCoreOperation", 1);
  EXPECT_EQ(ops.at(0).get("data")->integerFor("actionType"), 1);
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/alice@example.com-pause.txt"), "1");
  EXPECT_EQ(h.item(MenuTag::kPauseResumeSchedule).title, "Resume the scheduled job");
  EXPECT_EQ(c.statusImage(), "PauseMenuIcon");
  // If the stop tag were acted upon, its request would become the second frame, and the check for
  // action 2 below would find another action.
  c.pauseResume(MenuTag::kStopSchedule);  // another tag: nothing
  c.menuAction(MenuTag::kPauseResumeSchedule);
  EXPECT_EQ(h.waitForFrames("clientCoreOperation", 2).at(1).get("data")->integerFor("actionType"), 2);

  // A restore job cannot be paused.
  h.writeSchedule("alice@example.com: alice", 1, 1);
  // The last argument of the schedule written above makes it a restore. The submenu is refreshed
  // directly: pausing goes, stopping stays.
  c.enableDisableManageSubMenus(true);
  EXPECT_FALSE(h.item(MenuTag::kPauseResumeSchedule).enabled);
  EXPECT_TRUE(h.item(MenuTag::kStopSchedule).enabled);

  // The status item's resume: scheduling on again, the daemon told.
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt", "2");
  h.writeSchedule("alice@example.com: alice", 0);
  // The switch file says "2", paused, and no job is marked as running. A click on the status item
  // in this state must resume: it writes "1", tells the daemon and also asks for the desktop
  // notification.
  c.trayIconClicked();
  // "data" is an empty text in this frame and not an empty dictionary; comparing the whole message
  // pins that.
  EXPECT_EQ(h.waitForFrames("SetResumeState", 1).at(0), json(R"({"type":"SetResumeState","data":""})"));
  EXPECT_EQ(h.waitForFrames("OpenDesktopNotification", 1).size(), 1u);
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt"), "1");
  EXPECT_EQ(c.toolTip(), "Scheduled Backup is in progress.");
}

// The status menu's Backup Now once wrote a job of its own: no backup set,
// e-mail settings, destination or quota server, and no notice. It goes
// through the schedule window's one backupNow now.
TEST(ShowProgress, AJobThatIsNotScheduledOpensTheMainApplicationForTheSignedInAccountOnly) {
  SignedIn h;
  // Start type 2 opens the main application, but only for the signed-in account. Type 1, a
  // scheduled job, must not open it even for that account.
  struct Case {
    std::string account;
    int startType;
    std::size_t launches;
  } cases[] = {{kAccount, 2, 1}, {"bob@example.com", 2, 0}, {kAccount, 1, 0}};
  for (const Case& k : cases) {
    // One harness serves all rows, so the launches of the row before have to be cleared.
    h.launched.clear();
    ASSERT_TRUE(writePlistFile(MVLocalizedString("CurrentJobs"),
                               Value::makeDictionary({{k.account, Value::makeArray({Value::makeDictionary(
                                                                      {{"operationStartType", Value(k.startType)},
                                                                       {"profileName", Value("alice")}})})}})));
    h.c().showOngoingProgress();
    EXPECT_EQ(h.launched.size(), k.launches) << k.account << " " << k.startType;
    if (k.launches) EXPECT_EQ(h.launched[0], std::vector<std::string>{MVLocalizedString("MainApplicationPath")});
  }
}

TEST(BackupNow, CreatesOneImmediateJobUntilTheDaemonHasRunIt) {
  // The quota server's name enters with the login details and has to come out again in the job
  // checked below.
  SignedIn h(false, key("quotaServername", "quota.example.com"));
  auto& c = h.c();
  // No backup set yet.
  c.backupNow();
  EXPECT_EQ(h.presenter.calls.back(),
            "message:Please login to the " + MVLocalizedString("ApplicationFullName") + " and configure a backup set");
  const std::string set = kSupport + "alice@example.com/backupReferenceFile.plist";
  h.root.writeFile(set, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>path</key>"
                        "<string>/home/alice</string></dict></array></plist>");
  // A stale state with no schedule at all is removed first.
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerState.plist", "2");
  // Cleared so that the comparison below can show that the schedule window was loaded and that no
  // message came with it.
  h.presenter.calls.clear();
  c.backupNow();
  EXPECT_EQ(h.presenter.calls, std::vector<std::string>{"loadScheduleWindow"}) << "the notice comes from that window";
  // The stale state and the new one are both "2", so this line alone proves little. That the stale
  // state did not block the request is shown by the job found in the schedule file.
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerState.plist"), "2");
  auto bytes = h.root.readFile("var/lib/tarsel/user-state/alice/Schedules.plist");
  // The schedules are a keyed archive whose root is stored under "Schedules"; reading it needs
  // that same name.
  auto items = KeyedArchive::unarchive(bytes, "Schedules");
  ASSERT_TRUE(items && items->isArray());
  ASSERT_EQ(items->array().size(), 1u);
  const ArchivedObject& job = items->array()[0].object();
  // A job names its owner as account, colon, profile. The same form appears in the schedules the
  // other tests write.
  EXPECT_EQ(job.decodeStringForKey("username"), "alice@example.com: alice");
  EXPECT_EQ(job.decodeIntegerForKey("frequency"), 0);
  EXPECT_EQ(job.decodeIntegerForKey("status"), 0);
  // The job refers to the backup set by its full path inside the test's root and does not carry a
  // copy of the list.
  EXPECT_EQ(job.decodeStringForKey("processReferenceFile"), h.root.at(set));
  EXPECT_EQ(job.decodeStringForKey("quotaServerName"), "quota.example.com");
  EXPECT_EQ(job.decodeStringForKey("destination"), "My Tarsel");
  EXPECT_TRUE(job.decodeBoolForKey("displayDesktopNotification"));
  // Again while it is pending.
  c.backupNow();
  // State "2" with a schedule present is a job still waiting, unlike the stale "2" above, which
  // had no schedule beside it.
  EXPECT_EQ(h.presenter.calls.back(),
            "message:Immediate schedule has already been scheduled. Please try after it completes.");
  // The daemon ran it and wrote "0": the next Backup Now makes a new job.
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerState.plist", "0");
  c.backupNow();
  EXPECT_EQ(h.readOr("var/lib/tarsel/user-state/alice/SchedulerState.plist"), "2");
  // Two entries: the new job is added after the finished one, which stays in the file.
  EXPECT_EQ(KeyedArchive::unarchive(h.root.readFile("var/lib/tarsel/user-state/alice/Schedules.plist"), "Schedules")->array().size(), 2u);

  // An interactive backup of the same account blocks it; another account's does not.
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerState.plist", "0");
  // The state was put back to "0" first, so a refusal can come only from the interactive backup
  // named here and not from a pending job.
  h.root.writeFile("var/lib/tarsel/ApplicationStatus.plist", plist(key("Interactive", kAccount)));
  EXPECT_FALSE(c.shouldExecuteBackup());
  EXPECT_EQ(h.presenter.calls.back(),
            "alert:Backup is in progress. Wait till it is complete to begin the backup on this machine.");
  h.root.writeFile("var/lib/tarsel/ApplicationStatus.plist", plist(key("Interactive", "bob@example.com")));
  EXPECT_TRUE(c.shouldExecuteBackup());
}

TEST(ContinuousProtection, ConfirmationWritesTheFileAndTellsTheDaemon) {
  SignedIn h;
  auto& c = h.c();
  c.checkForTotalQuota();  // learns the account
  ASSERT_EQ(c.previouslyLoggedInUser(), kAccount);
  const std::string file = "var/lib/tarsel/user-state/alice/alice@example.com-CDP.plist";
  // "Frequency" is there only to see whether it survives the rewrite; "Enabled" at 0 makes the
  // first confirmation a real change.
  h.root.writeFile(file, plist("<key>Enabled</key><integer>0</integer>" + key("Frequency", "1")));
  c.menuAction(MenuTag::kContinuousProtection);
  // Choosing the item only asks. The file, the tick and the frames wait for the question's "Yes".
  EXPECT_EQ(h.presenter.calls.back(), "cdp:enable");
  c.onCDPYesButton();
  EXPECT_TRUE(h.item(MenuTag::kContinuousProtection).checked);
  auto written = parsePlist(h.root.readFile(file));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->stringFor("Enabled"), "1");
  EXPECT_EQ(written->stringFor("Username"), kAccount);
  EXPECT_EQ(written->stringFor("Frequency"), "1");  // members it does not know are kept
  // The rewritten file must be readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(h.root.at(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto timers = h.waitForFrames("CDPTimer", 1);
  // The daemon gets only the profile and the account, not the new value itself.
  EXPECT_EQ(timers.at(0), json(R"({"type":"CDPTimer","data":{"profileName":"alice","userName":"alice@example.com"}})"));
  EXPECT_EQ(h.waitForFrames("RemoteManage", 1).back(),
            json(R"({"type":"RemoteManage","data":{"Profile":"alice","ChannelType":"Settings"}})"));
  EXPECT_EQ(h.postedNames().back(), MVLocalizedString("LoadPreferences"));

  // The file already says "on" and the item is off: confirming turns it on
  // without a change, so no CDPTimer; the settings message still goes.
  c.menuAction(MenuTag::kContinuousProtection);
  EXPECT_EQ(h.presenter.calls.back(), "cdp:disable");
  c.onCDPNoButton();
  // A "No" leaves the tick as it was.
  EXPECT_TRUE(h.item(MenuTag::kContinuousProtection).checked);
  // The accessor returns a constant reference, so the tick is forced off here to make the item
  // disagree with the file, a state the menu alone would not reach in this test.
  const_cast<MenuItem&>(h.item(MenuTag::kContinuousProtection)).checked = false;
  c.onCDPYesButton();
  // The second settings message shows that the confirmation went through. Only after that, and
  // after all sent frames have arrived, does a count of one "CDPTimer" mean that no other was
  // sent.
  h.waitForFrames("RemoteManage", 2);
  ASSERT_TRUE(h.framesSentSoFarArrived());
  EXPECT_EQ(h.daemon->receivedOfType("CDPTimer").size(), 1u);

  // The administrator's lock disables the item.
  h.root.writeFile(kUsers + "LockDetails.plist", plist(flag("chk_cdp", true)));
  // The lock is read from the account's folder during this check; a true "chk_cdp" makes the item
  // unavailable.
  c.checkAndUpdateCDPState();
  EXPECT_FALSE(h.item(MenuTag::kContinuousProtection).enabled);
}

TEST(WebManagement, RecordMarkersAndTheItemFollowEachOther) {
  SignedIn h;
  auto& c = h.c();
  // An empty dictionary will do: the file's presence is what matters in this setup.
  h.root.writeFile(kUsers + "TSVexloUserDetails.plist", plist(""));  // a storage-service account
  const std::string record = "home/alice/.config/tarsel/WebManagement.plist";
  const std::string keepAlive = kSupport + "KeepAlive";
  // First sign-in: recorded on without asking; the poll writes the marker.
  c.checkForTotalQuota();
  EXPECT_EQ(parsePlist(h.root.readFile(record))->stringFor(kAccount), "1");
  // The first poll makes the record and the marker is looked for after the second, so code that
  // needs the marker must not count on it after one poll.
  c.checkForTotalQuota();
  EXPECT_TRUE(h.root.exists(keepAlive));
  EXPECT_EQ(h.item(MenuTag::kWebAccess).title, "Disable Web Access");

  struct Case {
    std::string tempState;
    std::string recordAfter;
    bool marker;
  } cases[] = {{"3", "0", false}, {"4", "0", false}, {"2", "0", false}};
  for (const Case& k : cases) {
    // The row before left the record at "0". It goes back to "1" so that the "0" expected
    // afterwards is this row's own doing.
    ASSERT_TRUE(writePlistFile(h.root.at(record), Value::makeDictionary({{kAccount, Value("1")}})));
    h.root.writeFile("home/alice/.config/tarsel/WebManagementTemp.plist",
                     plist(dict(kAccount, key("User_State", k.tempState))));
    // A storage-service account is still allowed by the answer, though recorded off.
    EXPECT_TRUE(c.webManagementQuit(false, true)) << k.tempState;
    EXPECT_EQ(parsePlist(h.root.readFile(record))->stringFor(kAccount), k.recordAfter) << k.tempState;
  }
  // This is the message of the last row, state "2", the most recent one shown when the loop ends.
  EXPECT_EQ(h.presenter.calls.back(),
            "message:Authentication failed. Login to " + MVLocalizedString("ApplicationFullName") +
                " with your updated credentials.");
  // The temporary answer is emptied so that the check goes by the record alone, which the last row
  // left at "0": the marker goes and the title offers to enable.
  h.root.writeFile("home/alice/.config/tarsel/WebManagementTemp.plist", plist(""));
  c.checkWebmanagementState();
  EXPECT_FALSE(h.root.exists(keepAlive));
  EXPECT_EQ(h.item(MenuTag::kWebAccess).title, "Enable Web Access");

  // The user switches it on: marker, record, message.
  c.menuAction(MenuTag::kWebAccess);
  EXPECT_TRUE(h.root.exists(keepAlive));
  EXPECT_EQ(parsePlist(h.root.readFile(record))->stringFor(kAccount), "1");
  EXPECT_EQ(h.waitForFrames("RemoteManage", 1).back(),
            json(R"({"type":"RemoteManage","data":{"Profile":"alice","UserName":"alice@example.com",
                    "ChannelType":"EnableDisable","remoteStatus":true}})"));
  // Off: the question's "Yes".
  c.menuAction(MenuTag::kWebAccess);
  EXPECT_FALSE(h.root.exists(keepAlive));
  EXPECT_EQ(parsePlist(h.root.readFile(record))->stringFor(kAccount), "0");
  // The fallback is true, so a frame without "remoteStatus" would fail here and not pass as
  // switched off.
  EXPECT_EQ(h.waitForFrames("RemoteManage", 2).back().get("data")->boolFor("remoteStatus", true), false);

  // The internal-support marker: the poll neither writes nor deletes a marker.
  ASSERT_TRUE(writePlistFile(h.root.at(record), Value::makeDictionary({{kAccount, Value("1")}})));
  h.root.writeFile("var/lib/tarsel/NoUploads", "");
  // The record says "1", which would normally bring the marker back. With "NoUploads" present it
  // must stay away, and a marker put there by hand must stay in place.
  c.checkWebmanagementState();
  EXPECT_FALSE(h.root.exists(keepAlive));
  h.root.writeFile(keepAlive, "");
  c.checkWebmanagementState();
  EXPECT_TRUE(h.root.exists(keepAlive));
}

TEST(WebManagement, TheDashboardsStartStopSwitchesTheItemTheMarkerAndTheRecord) {
  SignedIn h;
  auto& c = h.c();
  h.root.writeFile(kUsers + "TSVexloUserDetails.plist", plist(""));
  c.checkForTotalQuota();  // the account is known to the monitor
  const std::string record = "home/alice/.config/tarsel/WebManagement.plist";
  const std::string keepAlive = kSupport + "KeepAlive";
  // "disable" alone decides: true switches off, while false or a missing member switches on. The
  // last two rows leave out "block" and must come out the same way. Title, marker and record have
  // to agree in each row.
  struct Case {
    const char* data;
    const char* title;
    bool marker;
    const char* recorded;
  } cases[] = {
      {R"({"profile":"alice","ChannelType":"StartStop","disable":true,"block":false})", "Enable Web Access", false, "0"},
      {R"({"profile":"alice","ChannelType":"StartStop","disable":false,"block":false})", "Disable Web Access", true, "1"},
      {R"({"profile":"alice","ChannelType":"StartStop","disable":true})", "Enable Web Access", false, "0"},
      {R"({"profile":"alice","ChannelType":"StartStop"})", "Disable Web Access", true, "1"},
  };
  // The rows alternate between off and on, so each has to change what the one before left; with
  // two equal rows in a day the wait for the title would end before the message was handled.
  for (const Case& k : cases) {
    // Goes over the daemon's link and not by a direct call, so the loop has to run until the title
    // shows that the message was handled.
    ASSERT_TRUE(h.daemon->sendMessage(json((std::string(R"({"type":"RemoteManage","data":)") + k.data + "}").c_str())));
    EXPECT_TRUE(h.runUntil([&] { return h.item(MenuTag::kWebAccess).title == k.title; })) << k.data;
    // Marker and record are read without a further wait, so both must be in place by the time the
    // title has changed.
    EXPECT_EQ(h.root.exists(keepAlive), k.marker) << k.data;
    EXPECT_EQ(parsePlist(h.root.readFile(record))->stringFor(kAccount), k.recorded) << k.data;
  }
}

TEST(WebManagement, OlderAccountsRecordInTheUsersOwnFolderAndHonourTheDisconnectedMarker) {
  SignedIn h;
  auto& c = h.c();
  // No storage-service file is written for this account, and that makes it an older one: its
  // record is made by the same poll, but its item has another title and a tick.
  c.checkForTotalQuota();
  // An older account's record is the user's own, never a machine-wide file.
  EXPECT_EQ(c.webManagementRecordPath(kAccount), h.root.at("home/alice/.config/tarsel/WebManagement.plist"));
  EXPECT_EQ(parsePlist(h.root.readFile("home/alice/.config/tarsel/WebManagement.plist"))->stringFor(kAccount), "1");
  EXPECT_FALSE(h.root.exists(".config/tarsel/WebManagement.plist"));
  EXPECT_EQ(h.item(MenuTag::kWebAccess).title, "Remote Manage");
  c.checkWebmanagementState();
  EXPECT_TRUE(h.item(MenuTag::kWebAccess).checked);
  // Older accounts have a marker of their own name, "RsyncKeepAlive", in the same folder.
  EXPECT_TRUE(h.root.exists(kSupport + "RsyncKeepAlive"));
  // The marker is removed by hand, so the next check would have to write it again; the
  // disconnected file must prevent that.
  std::filesystem::remove(h.root.at(kSupport + "RsyncKeepAlive"));
  h.root.writeFile(kSupport + "alice@example.com/UserDisconnected.txt", "");
  c.checkWebmanagementState();
  EXPECT_FALSE(h.root.exists(kSupport + "RsyncKeepAlive"));
  // Being disconnected holds back only the marker. The item keeps its tick, because the record
  // still says on.
  EXPECT_TRUE(h.item(MenuTag::kWebAccess).checked);
}

TEST(SessionLogs, ListsNewestFirstOpensAndDeletesOnlyRegularFiles) {
  SignedIn h;
  auto& c = h.c();
  const std::string folder = kSupport + "SessionLogsNew/";
  // The time in the name decides the order, month before day, and its seconds may be missing as in
  // the "Restore" file. The files are written out of order so that their creation order cannot
  // pass for a sorted list.
  h.root.writeFile(folder + "Backup 12-10-2026-10-00-00", "first");
  h.root.writeFile(folder + "Restore 12-12-2026-09-30", "second");
  h.root.writeFile(folder + "Backup 12-11-2026-08-00-00", "third");
  h.root.writeFile(folder + ".hidden 12-13-2026-08-00-00", "x");
  h.root.writeFile(folder + "notes", "no time");
  std::filesystem::create_directories(h.root.at(folder + "Folder 12-09-2026-01-00-00"));
  // The link's target lies outside the log folder and is written just after it, to see later that
  // deleting cannot reach through the link.
  std::filesystem::create_symlink(h.root.at("home/alice/.bashrc"), h.root.at(folder + "Link 12-08-2026-01-00-00"));
  h.root.writeFile("home/alice/.bashrc", "keep me");
  c.menuAction(MenuTag::kSessionLogs);
  EXPECT_EQ(h.presenter.calls.back(), "sessionLogs");
  std::vector<std::string> names;
  for (const auto& e : c.sessionLogs().entries()) names.push_back(e.filepath.substr(e.filepath.rfind('/') + 1));
  // Hidden files are left out, folders and links are listed, and a name without a time goes to the
  // end.
  EXPECT_EQ(names, (std::vector<std::string>{"Restore 12-12-2026-09-30", "Backup 12-11-2026-08-00-00",
                                             "Backup 12-10-2026-10-00-00", "Folder 12-09-2026-01-00-00",
                                             "Link 12-08-2026-01-00-00", "notes"}));
  // The description is the part of the name before the time.
  EXPECT_EQ(c.sessionLogs().entries()[0].description, "Restore");
  // Open two: the desktop opens them in row order; when it cannot, the text window shows them.
  c.openSelectedSessionLogs({2, 0});
  // The rows were passed as 2 and 0 but open as 0 and 2, in the order of the list.
  EXPECT_EQ(h.opened, (std::vector<std::string>{h.root.at(folder + "Restore 12-12-2026-09-30"),
                                                h.root.at(folder + "Backup 12-10-2026-10-00-00")}));
  h.openFails = true;
  c.openSelectedSessionLogs({1});
  EXPECT_EQ(h.presenter.calls.back(), "logText:Backup 12-11-2026-08-00-00");
  // Delete three: the folder and the link stay listed and on disk.
  c.deleteSelectedSessionLogs({0, 3, 4});
  // Of the three rows only row 0 is a regular file, so six entries become five.
  EXPECT_EQ(c.sessionLogs().entries().size(), 5u);
  EXPECT_FALSE(h.root.exists(folder + "Restore 12-12-2026-09-30"));
  EXPECT_TRUE(h.root.exists(folder + "Folder 12-09-2026-01-00-00"));
  // The target still has its text, so neither the link nor the file behind it was touched.
  EXPECT_EQ(h.root.readFile("home/alice/.bashrc"), "keep me");
}

TEST(FailureAlert, StatusWindowAfterDaysWithoutSuccess) {
  // Days may be fractions: 7.04 days are 608256 seconds, a little under an hour more than seven
  // days. The success time is stored as local time text.
  auto successDaysAgo = [](MonitorHarness& h, double days) {
    const auto at = std::chrono::system_clock::to_time_t(h.clock.now()) - static_cast<std::time_t>(days * 86400);
    std::tm t{};
    localtime_r(&at, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    h.root.writeFile(kUsers + "BackupFailCount.plist", plist(key("BackupSuccessTime", text)));
  };
  // Adds one archived schedule item for the account. Its presence makes the account count as
  // scheduled, which brings the fixed wait of seven days into force.
  auto scheduleOnline = [](MonitorHarness& h) {
    ArchivedObject item("TarselScheduleItem");
    item.encodeObject(Value("alice@example.com: alice"), "username");
    item.encodeObject(Value(kAccount), "TarselUserName");
    item.encodeObject(Value("alice"), "profileName");
    item.encodeInteger(0, "backupType");
    item.encodeInteger(0, "status");
    h.root.writeFile("var/lib/tarsel/user-state/alice/Schedules.plist",
                     *KeyedArchive::archivedData(ArchiveValue(ArchiveValue::Array{ArchiveValue(item)}), "Schedules"));
  };
  // Only whole days count: 7.04 gives 7 and alerts, 6.5 gives 6 and does not. Without a schedule
  // the user's own threshold applies, so 3.2 days reach a threshold of 3, and half a day is too
  // little even for 0. A cancelled account changes the text, and the administrator's setting
  // silences an alert that was otherwise due.
  struct Case {
    double days;
    bool scheduled;
    int threshold;
    bool cancelled, adminOff;
    std::string message;  // "" for none
  } cases[] = {
      {7.04, true, 0, false, false,
       "The scheduled backup has been unsuccessful for the past 7 day(s) for the account 'alice@example.com'."},
      {6.5, true, 0, false, false, ""},
      {3.2, false, 3, false, false,
       "The backup has been unsuccessful for the past 3 day(s) for the account 'alice@example.com'."},
      {0.5, false, 0, false, false, ""},
      {8, true, 0, true, false, "Your account has been cancelled"},
      {8, true, 0, false, true, ""},
  };
  for (const Case& k : cases) {
    SignedIn h;
    successDaysAgo(h, k.days);
    if (k.scheduled) scheduleOnline(h);
    h.root.writeFile("home/alice/.local/share/tarsel/appDefaultSettings.plist",
                     plist(dict(kAccount, "<key>BackupFailTextFieldValue</key><integer>" +
                                              std::to_string(k.threshold) + "</integer>")));
    // An empty file is enough, since its presence alone marks the account as cancelled.
    if (k.cancelled) h.root.writeFile(kSupport + "alice@example.com/CancelledAccount.txt", "");
    if (k.adminOff)
      h.root.writeFile("var/lib/tarsel/alice@example.com/NotificationDetails.plist",
                       plist(flag("adminNotificationEnableState", true)));
    h.controller->checkForBackupFailedDays();
    // Gives whatever the check has left on the loop a chance to run before the window is looked
    // at.
    h.loop.runPending();
    const DisplayController& shown = h.controller->display();
    if (k.message.empty()) {
      EXPECT_FALSE(shown.isStatusWindowVisible()) << k.days;
    } else {
      ASSERT_TRUE(shown.isStatusWindowVisible()) << k.days;
      EXPECT_EQ(shown.statusWindow().nextJobText, k.message);
    }
  }
}

}  // namespace
}  // namespace tarsel::monitor
