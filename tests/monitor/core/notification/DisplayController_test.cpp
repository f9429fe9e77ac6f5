// The notification controllers over a real monitor core: requests queued to
// the main loop in order, the cancelled-account marker, the sync-row refresh,
// the quota calculation through a real private-cloud query against the stub
// server and the stored values, the offer's buttons, the do-not-show setting
// (the file the daemon reads and the two frames), the 120 s message panel and
// the sync notice's rules on the loop's virtual clock.
#include <gtest/gtest.h>

#include <thread>

#include "foundation/files/AtomicFile.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/core/notification/DisplayController.h"
#include "monitor/core/notification/SyncNotice.h"
#include "tests/monitor/core/MonitorHarness.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"

namespace tarsel::monitor {
namespace {

using test::json;
using test::kAccount;
using test::MonitorHarness;

const std::string kSupport = "home/alice/.local/share/tarsel/";
const std::string kUsers = "var/lib/tarsel/users/alice@example.com/";

// Records what the windows were asked to draw.
struct Drawn : NotificationPresenter {
  std::vector<std::string> calls;
  StatusWindowModel status;
  std::optional<SyncNoticeModel> notice;
  void drawStatusWindow(const StatusWindowModel& m, bool raise) override {
    status = m;
    calls.push_back(raise ? "status:front" : "status:redraw");
  }
  void hideStatusWindow() override { calls.push_back("status:hide"); }
  void showPromotion(const PromotionModel& m) override { calls.push_back("promotion:" + m.title); }
  void hidePromotion() override { calls.push_back("promotion:hide"); }
  void showMessagePanel(const MessagePanelModel& m) override { calls.push_back("panel:" + m.message); }
  void closeMessagePanel() override { calls.push_back("panel:close"); }
  void drawSyncNotice(const SyncNoticeModel& m) override {
    notice = m;
    calls.push_back("notice:" + m.message);
  }
  void closeSyncNotice() override { calls.push_back("notice:close"); }
};

struct Notifications : MonitorHarness {
  // virtualTime: the loop's timers on a virtual clock (a network reply needs real time).
  explicit Notifications(bool withDaemon = false, bool virtualTime = true) : MonitorHarness(virtualTime) {
    writeLoginDetails();
    if (withDaemon) startDaemon();
    start();
    if (withDaemon) waitForFrames("PingFromMonitor", 1);
    controller->display().setPresenter(&drawn);
    controller->syncNotice().setPresenter(&drawn);
  }
  ~Notifications() {
    controller->display().setPresenter(nullptr);
    controller->syncNotice().setPresenter(nullptr);
  }
  DisplayController& d() { return controller->display(); }
  SyncNotice& notice() { return controller->syncNotice(); }
  void request(bool display, const char* data) {
    d().displayDesktopNotfn(display, false, json(data));
    loop.runPending();
  }
  Drawn drawn;
};

TEST(DisplayController, RequestsRunLaterOnTheLoopInOrder) {
  Notifications h;
  h.d().displayDesktopNotfn(false, false, json(R"({"Username":"alice@example.com","ErrorMessage":"first"})"));
  // From another thread (the sync connection's): queued behind the first.
  std::thread other([&] {
    h.d().displayDesktopNotfn(false, false, json(R"({"Username":"alice@example.com","ErrorMessage":"second"})"));
  });
  other.join();
  EXPECT_TRUE(h.drawn.calls.empty());  // nothing before the loop runs
  h.loop.runPending();
  ASSERT_EQ(h.drawn.calls.size(), 4u);  // each display orders the promotion out, then draws
  EXPECT_EQ(h.d().statusWindow().nextJobText, "second");
  EXPECT_TRUE(h.d().isStatusWindowVisible());
}

TEST(DisplayController, CancelledMarkerIsWrittenAndLaterDisplaysSayCanceled) {
  Notifications h;
  const std::string marker = kSupport + "alice@example.com/CancelledAccount.txt";
  h.request(false, R"({"Username":"alice@example.com","ErrorMessage":"Your account was cancelled.",
                      "shouldDisplayUpgrade":1})");
  EXPECT_TRUE(h.root.exists(marker));
  EXPECT_EQ(h.drawn.status.nextJobText, "Your account was cancelled.");
  EXPECT_FALSE(h.drawn.status.upgradeRowVisible);
  // Later: the canceled wording with the reactivation link (the account percent-encoded).
  h.request(false, R"({"Username":"alice@example.com"})");
  EXPECT_EQ(h.drawn.status.nextJobText, "Your account has been canceled.");
  EXPECT_TRUE(h.drawn.status.accountLineVisible);
  const std::string url = h.drawn.status.accountLineURL;
  EXPECT_NE(url.find("/tarsel/static/reactivationRequest?user=alice%40example.com"), std::string::npos) << url;
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  h.d().openAccountLink();
  EXPECT_EQ(h.opened, std::vector<std::string>{url});

  // An account that is not one path component names no marker file.
  h.request(false, R"({"Username":"../x","shouldDisplayUpgrade":1})");
  EXPECT_FALSE(h.root.exists(kSupport + "x/CancelledAccount.txt"));
  EXPECT_FALSE(h.root.exists("home/alice/.local/share/x/CancelledAccount.txt"));

  // "0" in the scheduler status file comes before the cancelled wording.
  ASSERT_TRUE(writeFileAtomically(UserStateFolder::keyPath("SchedulerStatusInfoPath", "alice"), "0"));
  h.request(false, R"({"Username":"alice@example.com"})");
  EXPECT_EQ(h.drawn.status.nextJobText, "You have disabled all scheduled jobs.");
}

TEST(DisplayController, SyncRowRefreshOnlyTouchesAWindowOnScreen) {
  Notifications h;
  // Before any display: a refresh without "Username" brings nothing on screen.
  h.request(false, R"({"SyncStatus":"Uploading 3 files","ShouldForceHide":"YES"})");
  EXPECT_FALSE(h.d().isStatusWindowVisible());
  EXPECT_TRUE(h.drawn.calls.empty());

  h.request(true, R"({"Username":"alice@example.com"})");
  ASSERT_FALSE(h.drawn.status.syncRowVisible);
  const int height = h.drawn.status.window.h;
  h.drawn.calls.clear();
  // Hidden row: shown with the text, the window grows by the row.
  h.request(false, R"({"SyncStatus":"Uploading 3 files\nmore","ShouldForceHide":"YES"})");
  EXPECT_EQ(h.drawn.calls, std::vector<std::string>{"status:redraw"});
  EXPECT_TRUE(h.drawn.status.syncRowVisible);
  EXPECT_EQ(h.drawn.status.syncText, "Uploading 3 files");
  EXPECT_GT(h.drawn.status.window.h, height);
  // Visible row: its first line changes, nothing else.
  h.request(false, R"({"SyncStatus":"All files are up to date","ShouldForceHide":"YES"})");
  EXPECT_EQ(h.drawn.status.syncText, "All files are up to date");
  EXPECT_EQ(h.drawn.status.nextJobText, "You have no scheduled jobs");
  // Sync disabled: the row goes and the window shrinks back.
  h.request(false, R"({"SyncStatus":"DisableSync","ShouldForceHide":"YES"})");
  EXPECT_FALSE(h.drawn.status.syncRowVisible);
  EXPECT_EQ(h.drawn.status.window.h, height);
  // A window the user closed is not brought back by a refresh.
  h.d().closeWindow();
  h.drawn.calls.clear();
  h.request(false, R"({"SyncStatus":"Paused","ShouldForceHide":"YES"})");
  EXPECT_TRUE(h.drawn.calls.empty());
}

Value storedQuota(MonitorHarness& h) {
  auto bytes = h.root.readFile(kUsers + "UserDetails.plist");
  return *parsePlist(bytes);
}

TEST(DisplayController, QuotaValuesAreStoredScrambledOnlyWithATotal) {
  Notifications h;
  auto& d = h.d();
  d.updateQuotaDetails(json(R"({"USEDQUOTASIZE":"512.000000","TOTALQUOTASIZE":"1024.000000"})"), kAccount);
  Value stored = storedQuota(h);
  EXPECT_EQ(MervoExtension::decryptedString(stored.stringFor("USEDQUOTASIZE")), "512.000000");
  EXPECT_EQ(MervoExtension::decryptedString(stored.stringFor("TOTALQUOTASIZE")), "1024.000000");
  EXPECT_NE(stored.stringFor("USEDQUOTASIZE"), "512.000000");

  // Numbers as "%lf"; a negative used size is stored as 0; members the file had stay.
  h.root.writeFile(kUsers + "UserDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>other</key><string>kept</string>"
                   "</dict></plist>");
  Value numbers = Value::makeDictionary({{"USEDQUOTASIZE", Value(-3.5)}, {"TOTALQUOTASIZE", Value(2048.0)}});
  d.updateQuotaDetails(numbers, kAccount);
  stored = storedQuota(h);
  EXPECT_EQ(MervoExtension::decryptedString(stored.stringFor("USEDQUOTASIZE")), "0.000000");
  EXPECT_EQ(MervoExtension::decryptedString(stored.stringFor("TOTALQUOTASIZE")), "2048.000000");
  EXPECT_EQ(stored.stringFor("other"), "kept");

  // A total of 0 writes nothing.
  const std::string before = h.root.readFile(kUsers + "UserDetails.plist");
  d.updateQuotaDetails(json(R"({"USEDQUOTASIZE":"5.000000","TOTALQUOTASIZE":"0.000000"})"), kAccount);
  EXPECT_EQ(h.root.readFile(kUsers + "UserDetails.plist"), before);
  d.updateQuotaDetails(json(R"({"USEDQUOTASIZE":"5","TOTALQUOTASIZE":"9"})"), "../escape");
  EXPECT_FALSE(h.root.exists("var/lib/tarsel/escape/UserDetails.plist"));
}

TEST(DisplayController, QuotaCalculationThroughThePrivateCloudQuery) {
  Notifications h(false, false);
  tarsel::test::TestPki pki(h.root.at("tmp/pki"));
  tarsel::test::StubServer::Options options;
  options.chainFile = pki.server.chainFile;
  options.keyFile = pki.server.keyFile;
  tarsel::test::StubServer stub(h.root.at("tmp/stub"), options);
  WebServiceConfig::setCurrent(stub.config(pki.rootFile, pki.rootFile, h.root.at("var/lib/tarsel/whitelist.plist")));
  Value login = Value::makeDictionary({{"TarselUsername", Value(kAccount)},
                                       {"Username", Value(kAccount)},
                                       {"Password", Value(MervoExtension::encryptedString("pw"))},
                                       {"vexlosrvrport", Value("4433")},
                                       {"webServerName", Value("cloud.example.test")},
                                       {"cloud.example.test", Value("127.0.0.1")},
                                       {"vexlowebsrvrport", Value(std::to_string(stub.port()))}});
  std::filesystem::create_directories(h.root.at(kSupport + kAccount));
  ASSERT_TRUE(writePlistFile(h.root.at(kSupport + kAccount + "/LoginDetails.plist"), login));
  EXPECT_TRUE(h.d().isUserPrivateCloudUser(kAccount));
  EXPECT_FALSE(h.d().isUserPrivateCloudUser("bob@example.com"));

  // Usage not yet known: the calculate state; a click starts the query.
  h.request(true, R"({"Username":"alice@example.com","UsedQuota":"0 bytes","TotalQuota":"0 bytes"})");
  ASSERT_TRUE(h.drawn.status.quota.calculateState);
  h.d().fetchQuota();
  EXPECT_TRUE(h.drawn.status.quota.spinning);
  ASSERT_TRUE(h.runUntil([&] { return !h.d().statusWindow().quota.spinning; }));
  const QuotaRowModel& row = h.d().statusWindow().quota;
  EXPECT_FALSE(row.calculateState);
  EXPECT_EQ(row.usageText, "512 MB of 1 GB used");
  EXPECT_EQ(row.level, 50);
  Value stored = storedQuota(h);
  EXPECT_EQ(MervoExtension::decryptedString(stored.stringFor("USEDQUOTASIZE")), "512.000000");
  EXPECT_EQ(MervoExtension::decryptedString(stored.stringFor("TOTALQUOTASIZE")), "1024.000000");

  // A failed query leaves the calculate state and stores nothing new.
  const std::string before = h.root.readFile(kUsers + "UserDetails.plist");
  Value drop = Value::makeDictionary({{"action", "drop"}});
  // Every try of the request and of its fallback is dropped.
  stub.script("POST", "/vexlo/getAccountQuota", Value::makeArray({drop, drop, drop, drop, drop, drop, drop, drop}));
  h.d().fetchQuota();
  ASSERT_TRUE(h.runUntil([&] { return !h.d().statusWindow().quota.spinning; }));
  EXPECT_TRUE(h.d().statusWindow().quota.calculateState);
  EXPECT_EQ(h.root.readFile(kUsers + "UserDetails.plist"), before);
  WebServiceConfig::setCurrent(std::nullopt);
}

TEST(DisplayController, UsedZeroFromTheQueryKeepsTheButtonButStoresTheTotal) {
  Notifications h;
  h.request(true, R"({"Username":"alice@example.com","UsedQuota":"0 bytes"})");
  h.d().VexloQuotaCalculationDidFinishSuccessfully(json(R"({"usedquota":"0","totalquota":1073741824})"));
  EXPECT_TRUE(h.d().statusWindow().quota.calculateState);
  EXPECT_EQ(MervoExtension::decryptedString(storedQuota(h).stringFor("TOTALQUOTASIZE")), "1024.000000");
  h.d().VexloQuotaCalculationDidFailWithError();
  EXPECT_TRUE(h.d().statusWindow().quota.calculateState);
}

TEST(DisplayController, OfferButtonsOpenOnlyWebAddressesUntilTheNextDisplay) {
  Notifications h;
  h.root.writeFile(kUsers + "TSVexloUserDetails.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  Value feed = json(R"({"Username":"alice@example.com","UsedQuota":"1 GB","TotalQuota":"5 GB",
                        "PercentageQuota":"20","TITLE":"Spring offer","desc":"More space",
                        "Button_LINK":"https://offers.example/spring"})");
  h.d().displayDesktopNotificationWithData(feed);
  ASSERT_TRUE(h.d().promotion().has_value());
  EXPECT_EQ(h.d().promotion()->quotaText, "1 GB of 5 GB used");
  EXPECT_EQ(h.d().promotion()->level, 20);
  EXPECT_TRUE(h.d().upgradeButton().opensOffer);
  EXPECT_EQ(h.d().upgradeButton().image, "upgrade");  // "Upgrade Now" keeps its picture
  h.d().upgradeButtonClicked();
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://offers.example/spring"});

  // A feed without a link keeps the address; a non-web address is never opened.
  h.d().displayDesktopNotificationWithData(json(R"({"TITLE":"again"})"));
  EXPECT_EQ(h.d().notificationURL(), "https://offers.example/spring");
  h.d().displayDesktopNotificationWithData(json(R"({"Button_LINK":"file:///etc/passwd"})"));
  h.d().openNotificationURL();
  EXPECT_EQ(h.opened.size(), 1u);

  // Any status display clears the address: the buttons open nothing.
  h.d().displayDesktopNotificationWithData(json(R"({"Button_LINK":"https://offers.example/x"})"));
  h.request(true, R"({"Username":"alice@example.com"})");
  EXPECT_EQ(h.d().notificationURL(), "");
  h.d().upgradeButtonClicked();
  EXPECT_EQ(h.opened.size(), 1u);

  // Back to the plain button: it opens the account's upgrade page.
  h.d().ResetUpgradeButtonChangesForNonBusinessUser();
  EXPECT_FALSE(h.d().upgradeButton().opensOffer);
  EXPECT_EQ(h.d().upgradeButton().alternateImage, "upgrade_hover_btn");
  EXPECT_EQ(h.d().upgradeButton().frame, (Frame{136, 12, 153, 48}));
}

TEST(DisplayController, DoNotShowSavesWhereTheDaemonReadsAndAnnouncesIt) {
  Notifications h(true);
  const std::string settings = kSupport + "alice@example.com/NotificationDetails.plist";
  h.root.writeFile(settings, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>desktopNotfnState</key><true/>"
                             "<key>desktopNotfnStateOfRestore</key><true/></dict></plist>");
  h.request(false, R"({"Username":"alice@example.com","ShowDisableOption":1,"SuccessCount":"1"})");
  ASSERT_TRUE(h.drawn.status.checkboxVisible);

  // Ordered out: nothing saved, nothing sent.
  h.d().closeWindow();
  EXPECT_TRUE(parsePlist(h.root.readFile(settings))->boolFor("desktopNotfnState"));

  // Closed with the box on: 0 where the daemon reads it, the restore member
  // kept, the schedule announcement and the two frames.
  h.request(false, R"({"Username":"alice@example.com","ShowDisableOption":1})");
  h.d().windowWillClose(true);
  Value saved = *parsePlist(h.root.readFile(settings));
  ASSERT_NE(saved.get("desktopNotfnState"), nullptr);
  EXPECT_TRUE(saved.get("desktopNotfnState")->isInteger());
  EXPECT_EQ(saved.integerFor("desktopNotfnState"), 0);
  EXPECT_TRUE(saved.boolFor("desktopNotfnStateOfRestore"));
  auto frames = h.waitForFrames("RemoteManage", 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["data"].stringFor("BackupType"), "online");
  EXPECT_EQ(frames[1]["data"].stringFor("BackupType"), "local");
  EXPECT_EQ(frames[0]["data"].stringFor("ChannelType"), "Scheduler");
  EXPECT_EQ(frames[0]["data"].stringFor("Profile"), "alice");
  const auto posted = h.postedNames();
  EXPECT_NE(std::find(posted.begin(), posted.end(), MVLocalizedString("updateSchedularUI")), posted.end());

  // The box off, or not shown: closing saves nothing.
  h.root.writeFile(settings, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>desktopNotfnState</key><true/>"
                             "</dict></plist>");
  h.request(false, R"({"Username":"alice@example.com","ShowDisableOption":1})");
  h.d().windowWillClose(false);
  h.request(false, R"({"Username":"alice@example.com"})");
  h.d().windowWillClose(true);
  EXPECT_TRUE(parsePlist(h.root.readFile(settings))->boolFor("desktopNotfnState"));
}

TEST(DisplayController, MessagePanelClosesAfter120SecondsAndASecondReplacesTheFirst) {
  Notifications h;
  h.d().displayMessage(json(R"({"Title":"T","Message":"first","Subtitle1":"a","Subtitle2":"b","UsedQuota":"42"})"));
  ASSERT_TRUE(h.d().messagePanel().has_value());
  EXPECT_EQ(h.d().messagePanel()->progress, 42);
  EXPECT_FALSE(h.d().messagePanel()->hasSub3);
  h.loop.runFor(std::chrono::seconds(100));
  h.d().displayMessage(json(R"({"Message":"You have exceeded your quota","Subtitle3":"c"})"));
  EXPECT_TRUE(h.d().messagePanel()->exceeded);
  EXPECT_TRUE(h.d().messagePanel()->hasSub3);
  // The first panel's time would end here: the second stays.
  h.loop.runFor(std::chrono::seconds(30));
  EXPECT_TRUE(h.d().hasMessagePanel());
  h.loop.runFor(std::chrono::seconds(91));
  EXPECT_FALSE(h.d().hasMessagePanel());
  EXPECT_EQ(h.drawn.calls, (std::vector<std::string>{"panel:first", "panel:close", "panel:You have exceeded your quota",
                                                     "panel:close"}));
}

TEST(SyncNotice, SameMessageShowsOneNoticeThatClosesTenSecondsAfterTheFirst) {
  Notifications h;
  h.notice().displayMessage("a.txt was added to Docs");
  h.loop.runFor(std::chrono::seconds(6));
  h.notice().displayMessage("a.txt was added to Docs");
  EXPECT_EQ(h.drawn.calls, std::vector<std::string>{"notice:a.txt was added to Docs"});
  h.loop.runFor(std::chrono::seconds(5));  // 11 s after the first
  EXPECT_FALSE(h.notice().notice().has_value());
  EXPECT_EQ(h.drawn.calls.back(), "notice:close");

  // A different message replaces the notice and starts its own 10 s.
  h.notice().displayMessage("one");
  h.loop.runFor(std::chrono::seconds(8));
  h.notice().displayMessage("two");
  h.loop.runFor(std::chrono::seconds(8));
  ASSERT_TRUE(h.notice().notice().has_value());
  EXPECT_EQ(h.notice().notice()->message, "two");
  h.loop.runFor(std::chrono::seconds(3));
  EXPECT_FALSE(h.notice().notice().has_value());
}

TEST(SyncNotice, ExceededStaysTenMinutesAndIgnoresBodyClicks) {
  Notifications h;
  h.notice().displayMessage("You have exceeded the allocated quota limit.");
  ASSERT_TRUE(h.drawn.notice.has_value());
  EXPECT_TRUE(h.drawn.notice->exceeded);
  h.notice().bodyClicked(true);
  h.notice().bodyClicked(false);
  EXPECT_TRUE(h.notice().notice()->shown);
  h.loop.runFor(std::chrono::seconds(599));
  EXPECT_TRUE(h.notice().notice().has_value());
  h.loop.runFor(std::chrono::seconds(2));
  EXPECT_FALSE(h.notice().notice().has_value());
  // The same words in lower case are an ordinary notice.
  h.notice().displayMessage("you have exceeded nothing");
  EXPECT_FALSE(h.notice().notice()->exceeded);
  h.notice().bodyClicked(false);
  EXPECT_FALSE(h.notice().notice()->shown);
}

TEST(SyncNotice, ClickToViewRevealsTheLastFolderAndHoverMakesItBold) {
  Notifications h;
  const std::string folder = h.root.at("home/alice/Sync/Docs");
  std::filesystem::create_directories(folder);
  h.notice().setClickableUrl(folder);
  h.notice().displayMessage("New files in Docs (Click to view)");
  h.notice().hover(true);
  EXPECT_TRUE(h.drawn.notice->bold);
  h.notice().hover(false);
  EXPECT_FALSE(h.drawn.notice->bold);
  h.notice().bodyClicked(false);  // outside the text: nothing
  EXPECT_TRUE(h.notice().notice()->shown);
  EXPECT_TRUE(h.opened.empty());
  h.notice().bodyClicked(true);
  EXPECT_EQ(h.opened, std::vector<std::string>{folder});
  EXPECT_FALSE(h.notice().notice()->shown);
  EXPECT_EQ(h.notice().notice()->message, "");  // hidden: the same text may show again

  // A later notice without "::" still reveals the folder kept from before.
  h.notice().displayMessage("More files (Click to view)");
  h.notice().bodyClicked(true);
  EXPECT_EQ(h.opened.size(), 2u);

  // A folder that does not exist here is not opened; the click still hides.
  h.notice().setClickableUrl("/no/such/folder");
  h.notice().displayMessage("Gone (Click to view)");
  h.notice().bodyClicked(true);
  EXPECT_EQ(h.opened.size(), 2u);
  EXPECT_FALSE(h.notice().notice()->shown);

  // Without "(Click to view)" hovering changes nothing and any click hides.
  h.notice().displayMessage("Plain");
  h.notice().hover(true);
  EXPECT_FALSE(h.drawn.notice->bold);
  h.notice().bodyClicked(false);
  EXPECT_FALSE(h.notice().notice()->shown);
}

}  // namespace
}  // namespace tarsel::monitor

namespace tarsel::monitor {
namespace {

TEST(DisplayController, SessionLogsOpenOnlyListedRegularFilesAndShowABoundedHead) {
  Notifications h;
  const std::string folder = kSupport + "SessionLogsNew/";
  h.root.writeFile(folder + "Backup 12-10-2026-10-00-00", "old");
  h.root.writeFile(folder + "Backup 12-12-2026-10-00-00", std::string(5u << 20, 'x'));
  h.root.writeFile("home/alice/secret.txt", "secret");
  std::filesystem::create_symlink(h.root.at("home/alice/secret.txt"), h.root.at(folder + "Link 12-13-2026-10-00-00"));
  h.d().didClickViewLogs();
  EXPECT_EQ(h.presenter.calls.back(), "sessionLogs");
  const auto& entries = h.controller->sessionLogs().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].description, "Link");  // newest first
  EXPECT_EQ(entries[1].description, "Backup");

  // The link is never opened; the large log falls back to its first 4 MB.
  h.openFails = true;
  h.controller->openSelectedSessionLogs({0, 1});
  EXPECT_EQ(h.opened, std::vector<std::string>{entries[1].filepath});
  EXPECT_EQ(h.presenter.calls.back(), "logText:Backup 12-12-2026-10-00-00");
  bool cut = false;
  auto head = h.controller->sessionLogs().readHead(entries[1].filepath, 4u << 20, &cut);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size(), 4u << 20);
  EXPECT_TRUE(cut);
  EXPECT_FALSE(h.controller->sessionLogs().readHead(h.root.at("home/alice/secret.txt"), 10).has_value());
}

}  // namespace
}  // namespace tarsel::monitor
