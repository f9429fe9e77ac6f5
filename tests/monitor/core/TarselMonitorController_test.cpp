#include "monitor/core/TarselMonitorController.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/users/User.h"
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
  c.didReceiveIPCMessage(json(R"(["T1001","500","SyncMD","SyncDM"])"));
  EXPECT_EQ(c.toolTip(), "All files are up to date");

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
      {"ViewExclude", {"showPreferences:"}},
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
  h.controller->shouldShowLogView();  // one-shot
  EXPECT_EQ(h.presenter.calls.size(), 2u);
  // The old-logs marker: written once, never open to others.
  struct stat st {};
  ASSERT_EQ(::stat(h.root.at("home/alice/.local/share/tarsel/SessionLogs.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(h.root.readFile("home/alice/.local/share/tarsel/SessionLogs.plist").find("shouldShowOldLogs"),
            std::string::npos);
}

}  // namespace
}  // namespace tarsel::monitor
