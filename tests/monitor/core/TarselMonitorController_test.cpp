#include "monitor/core/controller/TarselMonitorController.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/users/User.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/core/status/QuotaQueries.h"
#include "monitor/core/SoftwareUpdate.h"
#include "monitor/core/notification/DisplayController.h"
#include "platform/notifications/RealDistributedNotifications.h"
#include "tests/monitor/core/MonitorHarness.h"
#include "tests/support/PrivateBus.h"

namespace tarsel::monitor {
namespace {

using test::json;
using test::MonitorHarness;

TEST(MonitorStartUp, WithoutLoginDetailsTheAccountItemsAreOffAndNothingConnects) {
  MonitorHarness h;
  h.startDaemon();
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt", "2");
  h.start();
  const MenuModel& menu = h.controller->menu();
  for (int tag : {MenuTag::kScheduler, MenuTag::kContinuousProtection, MenuTag::kWebAccess})
    EXPECT_FALSE(menu.itemWithTag(tag)->enabled) << tag;
  EXPECT_EQ(h.controller->daemonLink(), nullptr);
  EXPECT_FALSE(h.controller->isSignedIn());
  // The paused scheduler's title survives start-up; the signed-out reset sets the tool tip.
  EXPECT_EQ(menu.itemWithTag(MenuTag::kPauseResumeSchedule)->title, "Resume the scheduled job");
  EXPECT_EQ(h.controller->toolTip(), MVLocalizedString("ApplicationFullName"));
  EXPECT_EQ(menu.itemWithTag(MenuTag::kQuit)->title, "Quit " + MVLocalizedString("ApplicationFullName") + " Monitor");
}

TEST(MonitorStartUp, SignedInItConnectsAndAnnouncesItsOwnUserNotTheConsoles) {
  MonitorHarness h;
  h.root.setConsoleUser("bob");
  h.writeLoginDetails();
  h.startDaemon();
  h.start();
  ASSERT_TRUE(h.controller->isSignedIn());
  auto pings = h.waitForFrames("PingFromMonitor", 1);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0], json(R"({"type":"PingFromMonitor","data":{"profileName":"alice",
                                "tarselUserName":"alice@example.com"}})"));
  EXPECT_EQ(h.controller->menu().itemWithTag(MenuTag::kScheduler)->enabled, true);
}

TEST(MonitorLink, AnnouncesTheOperationsInterruptedByALostLinkOnce) {
  MonitorHarness h;
  h.writeLoginDetails();
  h.startDaemon();
  h.start();
  h.waitForFrames("PingFromMonitor", 1);
  ASSERT_TRUE(h.daemon->sendMessage(json(R"({"type":"InProgressLog","data":{"logfile":"l1","opType":"Schedule Backup",
                                              "Status":"In progress"}})")));
  ASSERT_TRUE(h.runUntil([&] { return h.controller->liveOperations().runningCount() == 1; }));
  h.daemon->dropConnection();
  auto pings = h.waitForFrames("PingFromMonitor", 2);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(*pings[1].get("data")->get("inProgress"), json(R"(["Schedule Backup"])"));
  h.daemon->dropConnection();
  pings = h.waitForFrames("PingFromMonitor", 3);
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_FALSE(pings[2].get("data")->contains("inProgress"));
}

TEST(MonitorSignIn, EnableAndDisableNotificationsSignInAndOut) {
  MonitorHarness h;
  h.startDaemon();
  h.start();
  ASSERT_FALSE(h.controller->isSignedIn());
  h.writeLoginDetails("<key>dedup</key><string>on</string>");
  ASSERT_TRUE(h.bus.post(MVLocalizedString("EnablePreferencesNotification")));
  ASSERT_TRUE(h.runUntil([&] { return h.controller->isSignedIn(); }));
  h.waitForFrames("PingFromMonitor", 1);
  EXPECT_EQ(User::sharedUser().UserName(), test::kAccount);
  EXPECT_EQ(User::sharedUser().EncodedPrivKey(), "pvtKey");

  // Signing out resets the look; the link stays up.
  h.controller->menuAction(0);  // no action: only traced
  ASSERT_TRUE(h.bus.post(MVLocalizedString("DisablePreferencesNotification")));
  h.runQueued();  // the bus hands its notices to the loop
  EXPECT_EQ(h.controller->toolTip(), MVLocalizedString("ApplicationFullName"));
  EXPECT_EQ(h.controller->iconState(), 0);
  EXPECT_TRUE(h.daemon->connected());

  // Signing in again replaces the link: the old socket is closed, a new one pings.
  ASSERT_TRUE(h.bus.post(MVLocalizedString("EnablePreferencesNotification")));
  h.waitForFrames("PingFromMonitor", 2);
  EXPECT_EQ(h.daemon->connections(), 2);
}

// The sign-in's quota flag was set only by tests: the storage-full
// pop-over after a sign-in never showed. The sign-in notice sets it and asks
// for the quota at once.
TEST(MonitorSignIn, TheSignInNoticeAsksForTheQuotaAsASignInQuery) {
  MonitorHarness h;
  h.writeLoginDetails();
  h.start();
  auto& c = *h.controller;
  ASSERT_FALSE(c.periphery().quota().isQuotaCalculationInitiatedFromLogin());
  ASSERT_FALSE(c.display().statusWindow().quota.calculateState);
  ASSERT_TRUE(h.bus.post(MVLocalizedString("LoginSuccessForThinClient"), "",
                         Value::makeDictionary({{"message", Value("Signed in")}})));
  h.runQueued();
  EXPECT_EQ(h.presenter.calls, std::vector<std::string>{"showPopover:Signed in"});
  EXPECT_TRUE(c.periphery().quota().isQuotaCalculationInitiatedFromLogin());
  // No stored password here: the query ends at once, as a failure that
  // offers the calculation again.
  EXPECT_TRUE(c.display().statusWindow().quota.calculateState);
}

// The preference reload only reset the icon, and the language switch had no
// handler: the reload now takes the continuous-protection switch as stored
// and applies launch at login again; the language order is stored, and the
// monitor starts itself again (no shell) while the main application runs.
TEST(MonitorSignIn, PreferenceReloadAndLanguageSwitch) {
  MonitorHarness h;
  h.startDaemon();
  h.start();
  h.writeLoginDetails();
  ASSERT_TRUE(h.bus.post(MVLocalizedString("EnablePreferencesNotification")));
  ASSERT_TRUE(h.runUntil([&] { return h.controller->isSignedIn(); }));
  auto& c = *h.controller;
  c.checkForTotalQuota();  // the status poll notes the signed-in account
  ASSERT_EQ(c.previouslyLoggedInUser(), test::kAccount);
  // As the main application writes it: with its account, which the web
  // management state's handler (a status message may come meanwhile) checks.
  h.root.writeFile(std::string("var/lib/tarsel/user-state/alice/") + test::kAccount + "-CDP.plist",
                   std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Enabled</key><string>1</string>"
                               "<key>Username</key><string>") +
                       test::kAccount + "</string></dict></plist>");
  std::filesystem::remove(h.root.at("home/alice/.config/autostart/tarsel-monitor.desktop"));
  ASSERT_TRUE(h.bus.post(MVLocalizedString("ReloadPreferences")));
  h.runQueued();
  EXPECT_TRUE(c.menu().itemWithTag(MenuTag::kContinuousProtection)->checked);
  EXPECT_TRUE(h.root.exists("home/alice/.config/autostart/tarsel-monitor.desktop"));

  auto languages = [&] {
    auto all = readDictionaryAt(h.root.at("home/alice/.local/share/tarsel/appDefaultSettings.plist"));
    const Value* list = all ? all->get("AppleLanguages") : nullptr;
    return list ? list->toJson() : std::string("(none)");
  };
  auto switchTo = [&](const char* user, const char* language) {
    ASSERT_TRUE(h.bus.post("changeLanguage", "",
                           Value::makeDictionary({{"userName", Value(user)}, {"language", Value(language)}})));
    h.runQueued();
  };
  switchTo("bob@example.com", "de");
  EXPECT_EQ(languages(), "(none)") << "another account's switch";
  switchTo(test::kAccount, "de");
  EXPECT_EQ(languages(), R"(["de","en","fr","es"])");
  EXPECT_TRUE(h.launched.empty()) << "the main application does not run";
  h.processes.add(4242, MVLocalizedString("ApplicationName"));
  switchTo(test::kAccount, "it");
  EXPECT_EQ(languages(), R"(["en","fr","de","es"])");
  ASSERT_EQ(h.launched.size(), 1u);
  EXPECT_EQ(h.launched[0].size(), 1u);
  EXPECT_EQ(h.presenter.calls.back(), "quit");
}

TEST(MonitorSignIn, OverAPrivateSessionBusTheOtherProgramsSignItInAndOut) {
  tarsel::test::PrivateBus privateBus;
  ASSERT_TRUE(privateBus.running());
  auto monitorSide = RealDistributedNotifications::onBusAddress(privateBus.address());
  auto appSide = RealDistributedNotifications::onBusAddress(privateBus.address());
  ASSERT_TRUE(monitorSide && appSide);
  MonitorHarness h;
  h.notifications = monitorSide->get();
  h.startDaemon();
  h.start();
  ASSERT_FALSE(h.controller->isSignedIn());
  h.writeLoginDetails();
  ASSERT_TRUE((*appSide)->post(MVLocalizedString("EnablePreferencesNotification")));
  ASSERT_TRUE(h.runUntil([&] { return h.controller->isSignedIn(); }));
  h.waitForFrames("PingFromMonitor", 1);
  h.controller->socketDidReadMessage(json(R"({"type":"SetToolTip","data":{"message":"busy"}})"));
  ASSERT_TRUE((*appSide)->post(MVLocalizedString("DisablePreferencesNotification")));
  ASSERT_TRUE(h.runUntil([&] { return h.controller->toolTip() == MVLocalizedString("ApplicationFullName"); }));
  // The monitor answers the daemon's permission reply on the same bus.
  std::atomic<int> answers{0};
  (*appSide)->addObserver(MVLocalizedString("gotPermissionInfo"), [&](const DistributedNotification&) { ++answers; });
  h.controller->socketDidReadMessage(json(R"({"type":"SetPermisson","data":""})"));
  EXPECT_TRUE(h.runUntil([&] { return answers.load() == 1; }));
  h.controller.reset();  // its observers go before the bus does
}

TEST(MonitorMessages, DaemonMessagesRunTheirActions) {
  MonitorHarness h;
  h.writeLoginDetails();
  h.start();
  auto& c = *h.controller;
  const std::string existing = h.root.at("home/alice/report.txt");
  h.root.writeFile("home/alice/report.txt", "r");

  c.socketDidReadMessage(json(R"({"type":"SetToolTip","data":{"message":"Backing up"}})"));
  EXPECT_EQ(c.toolTip(), "Backing up");

  c.socketDidReadMessage(json(R"({"type":"ShowDesktopNotification","data":{"SessionLogPath":"/s.log",
      "Username":"alice@example.com","ErrorMessage":"Device deleted from account alice"}})"));
  EXPECT_EQ(c.sessionLogScheduledBackup(), "/s.log");
  EXPECT_EQ(c.toolTip(), "");
  h.loop.runPending();
  EXPECT_TRUE(c.display().isStatusWindowVisible());  // the window still shows
  EXPECT_EQ(c.display().statusWindow().nextJobText, "Device deleted from account alice");

  struct StatusCase {
    const char* message;
    bool expected;
  } statuses[] = {{"Start", true}, {"Other", true}, {"Terminate", false}, {"Other", false}};
  for (const auto& s : statuses) {
    Value m = json(R"({"type":"ScheduledBackupStatus","data":{}})");
    m["data"].set("message", Value(s.message));
    c.socketDidReadMessage(m);
    EXPECT_EQ(c.isOperationInProgress(), s.expected) << s.message;
  }

  c.socketDidReadMessage(json(R"({"type":"ResetProfileUser","data":{"alice":"alice@example.com"}})"));
  EXPECT_EQ(c.profileUser(), json(R"({"alice":"alice@example.com"})"));

  // The permission answer arrives with an empty text: it still posts.
  c.socketDidReadMessage(json(R"({"type":"SetPermisson","data":""})"));
  EXPECT_EQ(h.postedNames(), std::vector<std::string>{MVLocalizedString("gotPermissionInfo")});

  // Opening: only an existing file or an https address, never a command text.
  Value open = json(R"({"type":"OpenWindowToViewFile","data":{}})");
  open["data"].set("path", Value(existing));
  c.socketDidReadMessage(open);
  for (const char* data : {R"({"path":"/no/such/file"})", R"({"url":"http://example.com"})",
                           R"({"url":"https://example.com/a b"})", R"("open '/etc/passwd'; rm -rf ~")"}) {
    Value m = json(R"({"type":"OpenWindowforUpgrade"})");
    m.set("data", json(data));
    c.socketDidReadMessage(m);
  }
  c.socketDidReadMessage(json(R"({"type":"OpenWindowforUpgrade","data":{"url":"https://example.com/up"}})"));
  EXPECT_EQ(h.opened, (std::vector<std::string>{existing, "https://example.com/up"}));

  // Unknown names, "PingMessage" and the older "Progress" change nothing.
  const std::string tip = c.toolTip();
  c.socketDidReadMessage(json(R"({"type":"NoSuchMessage","data":{"message":"x"}})"));
  c.socketDidReadMessage(json(R"({"type":"Progress","data":{},"State":"s","UserName":"u","operation":"o"})"));
  EXPECT_EQ(c.toolTip(), tip);
}

TEST(MonitorMessages, FileSyncNumbersAndTheirLookups) {
  MonitorHarness h;
  h.writeLoginDetails();
  h.root.writeFile("home/alice/.local/share/tarsel/SyncFolderReference.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>alice@example.com</key>"
                   "<string>/home/alice/Sync</string></dict></plist>");
  h.start();
  auto& c = *h.controller;
  // 500 is the sync status: recorded (its file, the sync icon) and shown as
  // the tool tip's sync part. It once went straight to the tool tip.
  c.setSyncEnabled(true);
  const std::string statusFile = "home/alice/.local/share/tarsel/alice@example.com/SyncStatus.txt";
  c.didReceiveIPCMessage(json(R"(["Uploading 3 files","500"])"));
  EXPECT_EQ(c.toolTip(), "Uploading 3 files");
  EXPECT_EQ(h.root.readFile(statusFile), "Uploading 3 files");
  EXPECT_TRUE(c.isMenuIconForSyncAnimating());
  c.didReceiveIPCMessage(json(R"(["T1001","500","SyncMD","SyncDM"])"));
  EXPECT_EQ(c.toolTip(), "All files are up to date");
  EXPECT_EQ(h.root.readFile(statusFile), "All files are up to date");
  c.socketDidReadMessage(json(R"({"type":"SetToolTip","data":{"message":"Backing up"}})"));
  c.didReceiveIPCMessage(json(R"(["T1001","500"])"));
  EXPECT_EQ(c.toolTip(), "Backup: Backing up\nSync: All files are up to date");
  // 505 and 504: the sync quota full, then free again.
  c.didReceiveIPCMessage(json(R"(["x","505"])"));
  EXPECT_EQ(c.toolTip().rfind("Backup: Backing up\nSync: All files are up to date\nYou have exceeded", 0), 0u)
      << c.toolTip();
  c.didReceiveIPCMessage(json(R"(["x","504"])"));
  EXPECT_EQ(c.toolTip(), "Backup: Backing up\nSync: All files are up to date");

  c.didReceiveIPCMessage(json(R"(["T1005||a.txt||Docs::/Docs/a.txt","501"])"));
  ASSERT_TRUE(c.syncNotice().notice().has_value());
  EXPECT_EQ(c.syncNotice().notice()->message, "a.txt was added to Docs\n");
  EXPECT_EQ(c.syncNotice().clickableUrl(), "/home/alice/Sync/Docs/a.txt");

  // Notices switched off in the in-process state file: nothing is shown.
  h.root.writeFile("home/alice/.local/share/tarsel/alice@example.com/InProcessState.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Notify</key><string>0</string>"
                   "</dict></plist>");
  c.didReceiveIPCMessage(json(R"(["T1002","501"])"));
  EXPECT_EQ(c.syncNotice().notice()->message, "a.txt was added to Docs\n");

  // 45: the machine left the account; file sync goes off without a question.
  c.socketDidReadMessage(json(R"({"type":"logoutOnMachineDelete","data":{}})"));
  EXPECT_FALSE(c.isSyncEnabled());
  EXPECT_FALSE(h.root.exists("home/alice/.local/share/tarsel/alice@example.com/SyncStatus.txt"));

  c.didReceiveIPCMessage(json(R"(["x","508"])"));
  c.didReceiveIPCMessage(json(R"(["x","502"])"));
  c.didReceiveIPCMessage(json(R"(["x","510"])"));
  EXPECT_EQ(h.postedNames(), std::vector<std::string>{MVLocalizedString("RecalQuotaForSyncDone")});
}

TEST(MonitorFilePaths, CatalogIdsNameTheirKeysAndForms) {
  test::MonitorHarness h;
  TarselMonitorFilePaths paths(h.home(), test::kAccount);
  const std::string home = h.home();
  struct Case {
    int id;
    std::string expected;
  } cases[] = {
      {0, h.root.at("var/lib/tarsel/users/%@/UserDetails.plist")},
      {4, home + "/.local/share/tarsel/LastUserLoginDetails.plist"},
      {12, h.root.at("var/lib/tarsel")},
      {39, h.root.at("var/lib/tarsel/users/%@/BackupFailCount.plist")},
      {45, h.root.at("var/lib/tarsel/users/alice@example.com/UserInfo.plist")},
      {46, home + "/.local/share/tarsel/alice@example.com/InProcessState.plist"},
      {1, ""}, {11, ""}, {13, ""}, {48, ""}, {-1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(paths.pathForApplicationFile(c.id), c.expected) << c.id;
  // Without an account, id 45 names none.
  EXPECT_EQ(TarselMonitorFilePaths(home, "").pathForApplicationFile(45), h.root.at("var/lib/tarsel/users//UserInfo.plist"));
}

TEST(MonitorStartUp, LaunchReasonsAreActedOnOnceAndRemoved) {
  struct Case {
    std::string text;
    std::vector<std::string> calls;
  } cases[] = {
      {"sendErrorReport", {"showErrorReport"}},
      {"ViewExclude", {"showPreferences:ViewExclude"}},  // the exclusions, not the first tab
      {"anything", {"showPreferences:"}},
      {MVLocalizedString("DisablePreferencesNotification"), {"showPreferences:"}},
  };
  for (const Case& c : cases) {
    MonitorHarness h;
    h.root.writeFile("home/alice/.local/share/tarsel/MonitorLaunchReason.txt", c.text);
    h.start();
    EXPECT_EQ(h.presenter.calls, c.calls) << c.text;
    EXPECT_FALSE(h.root.exists("home/alice/.local/share/tarsel/MonitorLaunchReason.txt"));
  }
}

TEST(MonitorStartUp, MarkerFilesAreConsumedBeforeTheirAction) {
  MonitorHarness h;
  h.start();
  h.root.writeFile("home/alice/.local/share/tarsel/viewLogs", "");
  h.root.writeFile("home/alice/.local/share/tarsel/viewManageScheduleJobs", "");
  h.controller->shouldShowLogView();
  EXPECT_EQ(h.presenter.calls, (std::vector<std::string>{"showLogViewer", "showScheduleWindow"}));
  EXPECT_FALSE(h.root.exists("home/alice/.local/share/tarsel/viewLogs"));
  // The remote install marker starts the remote-initiated update (it was
  // once only traced).
  EXPECT_FALSE(h.controller->periphery().update().isRemoteInstall());
  h.root.writeFile("home/alice/.local/share/tarsel/remoteInstall", "");
  h.controller->shouldShowLogView();
  EXPECT_TRUE(h.controller->periphery().update().isRemoteInstall());
  EXPECT_FALSE(h.root.exists("home/alice/.local/share/tarsel/remoteInstall"));
  h.controller->shouldShowLogView();  // one-shot
  EXPECT_EQ(h.presenter.calls.size(), 2u);
  // The old-logs marker: written once, never open to others.
  struct stat st {};
  ASSERT_EQ(::stat(h.root.at("home/alice/.local/share/tarsel/SessionLogs.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(h.root.readFile("home/alice/.local/share/tarsel/SessionLogs.plist").find("shouldShowOldLogs"),
            std::string::npos);
}


// The "Archived logs" item showed whenever the old folder existed; it
// follows the old-logs marker and the old log folder's contents.
TEST(MonitorStartUp, ArchivedLogsNeedTheMarkerAndOldLogs) {
  struct Case {
    const char* name;
    const char* marker;  // "shouldShowOldLogs", nullptr: no plist
    bool oldLog;         // a file in SessionLogs/LOGXML
    bool shown;
  };
  const Case cases[] = {
      {"no marker", nullptr, true, false},
      {"marker says no", "0", true, false},
      {"empty old folder", "1", false, false},
      {"marker and an old log", "1", true, true},
  };
  for (const Case& c : cases) {
    MonitorHarness h;
    h.start();
    const std::string marker = "home/alice/.local/share/tarsel/SessionLogs.plist";
    if (c.marker)
      h.root.writeFile(marker, std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>shouldShowOldLogs"
                                           "</key><string>") + c.marker + "</string></dict></plist>");
    else
      std::filesystem::remove(h.root.at(marker));
    std::filesystem::create_directories(h.root.at("home/alice/.local/share/tarsel/SessionLogs/LOGXML"));
    if (c.oldLog) h.root.writeFile("home/alice/.local/share/tarsel/SessionLogs/LOGXML/01-02-2020.xml", "<logs/>");
    EXPECT_EQ(h.controller->isOldSessionLogsFolderExist(), c.shown) << c.name;
  }
}


// The referral and online-help actions existed without a menu item to reach them.
TEST(MonitorMenu, ReferralAndOnlineHelpHaveTheirItems) {
  MonitorHarness h;
  h.start();
  auto& c = *h.controller;
  ASSERT_NE(c.menu().itemWithTag(PeripheryTag::kReferFriend), nullptr);
  EXPECT_EQ(c.menu().itemWithTag(PeripheryTag::kReferFriend)->title, "Refer a Friend");
  ASSERT_NE(c.menu().itemWithTag(PeripheryTag::kOnlineHelp), nullptr);
  EXPECT_EQ(c.menu().itemWithTag(PeripheryTag::kOnlineHelp)->title, "Online Help");
  c.menuAction(PeripheryTag::kOnlineHelp);
  ASSERT_EQ(h.opened.size(), 1u);
  EXPECT_NE(h.opened[0].find("/help/Mac/default.htm"), std::string::npos) << h.opened[0];
}

}  // namespace
}  // namespace tarsel::monitor
