// The notification windows drawn offscreen over a real monitor core: the
// status notification window (counts, message with the reactivation link,
// quota row states, the sync row), the promotion window, the session-log
// list and log text reached from the status window, the message panel and
// the sync notice. Each is filled, grabbed to <build>/monitor-screens, and
// its labels, visibility and places are checked; clicks go through the real
// widgets.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "foundation/values/Plist.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/ui/notification/NotificationWindows.h"
#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel::monitor {
namespace {

using test::json;
using namespace tarsel::monitor::uitest;

// Feeds notification data to a real core and checks the windows that come up. NotificationHarness
// writes the account's files, starts the core and binds NotificationWindows to the controller's
// display and sync notice. Data then goes in through request() or straight to one of those two,
// and the checks read the windows that notes hands out. Several tests send a second message to the
// same window, to see that it drops the form of the first. The last test draws the progress bar
// alone, without the harness.
const std::string kUsers = "var/lib/tarsel/users/alice@example.com/";
const std::string kSupport = "home/alice/.local/share/tarsel/";

struct NotificationHarness : WindowsHarness {
  // The login details and the user's plist are in place before the core starts, and notes is bound
  // after that, once the controller is there to bind to.
  NotificationHarness() : WindowsHarness(true) {
    writeLoginDetails();
    root.writeFile(kUsers + "TSVexloUserDetails.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    startWithWindows();
    notes.bind(&controller->display(), &controller->syncNotice());
  }
  // This body runs before notes and the base class are destroyed, so notes lets go of the display
  // and the sync notice while the controller still exists.
  ~NotificationHarness() { notes.bind(nullptr, nullptr); }
  // The loop runs what the core has posted, then Qt handles its events, so the callers can read
  // visibility and geometry straight away.
  void request(bool display, const char* data) {
    controller->display().displayDesktopNotfn(display, false, json(data));
    loop.runPending();
    QCoreApplication::processEvents();
  }
  NotificationWindows notes;
};

QString text(QLabel* l) { return l->text(); }

// The window as it is (no resizing first), to <build>/monitor-screens.
void shoot(QWidget& w, const std::string& name) {
  // ASSERT_TRUE needs a function that returns void and leaves just this one: the test that called
  // shoot() goes on after a failure.
  ASSERT_TRUE(w.grab().save(QString::fromStdString(screenPath(name)), "PNG")) << name;
}

TEST(NotificationWindows, StatusWindowWithCountsAtTheTopRight) {
  NotificationHarness h;
  // The setting starts as true, so the 0 read back at the end must have been written by the close
  // control.
  h.root.writeFile(kSupport + "alice@example.com/NotificationDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>desktopNotfnState</key><true/></dict></plist>");
  // The counts come as text. 120 backed up and 4500 synced make the total of 4620, and the failure
  // count of 0 must hide its line.
  h.request(false, R"({"Username":"alice@example.com","SuccessCount":"120","SyncFileCount":"4500",
      "TotalCount":"4620","FailureCount":"0","NextScheduledItem":"12/15/2026 10:00 AM","UsedQuota":"46.5 GB",
      "TotalQuota":"100 GB","PercentageQuota":"46","SyncStatus":"All files are up to date","ShowDisableOption":1})");
  StatusNotificationWindow& w = h.notes.statusWindow();
  ASSERT_TRUE(w.isVisible());
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::right() is the last pixel inside, x + width - 1, on both sides of the comparison, so
  // equal values mean that the window touches the edge.
  EXPECT_EQ(w.geometry().right(), area.right());
  EXPECT_EQ(w.geometry().top(), area.top());
  EXPECT_TRUE(w.backupStatusRow()->isVisibleTo(&w));
  EXPECT_FALSE(w.messageView()->isVisibleTo(&w));
  EXPECT_EQ(text(w.countLabel(0)), "Files backed up now:");
  EXPECT_EQ(text(w.countNumber(1)), "4500");
  EXPECT_FALSE(w.countLabel(2)->isVisibleTo(&w));  // no failures: no failure line
  EXPECT_EQ(text(w.nextJobLabel()), "Your next scheduled job will start on 12/15/2026 10:00 AM");
  // The label changes parents with the form: it sits in the counts row here and in the message
  // view when there is a message, as the next test checks.
  EXPECT_EQ(w.nextJobLabel()->parentWidget(), w.backupStatusRow());
  EXPECT_TRUE(w.upgradeRow()->isVisibleTo(&w));
  EXPECT_EQ(text(w.quotaLabel()), "46.5 GB of 100 GB used");
  EXPECT_EQ(w.quotaLevel()->text().toStdString(), "46 %");
  EXPECT_FALSE(w.fetchQuotaButton()->isVisibleTo(&w));
  EXPECT_TRUE(w.syncRow()->isVisibleTo(&w));
  EXPECT_EQ(text(w.syncLabel()), "All files are up to date");
  EXPECT_TRUE(w.checkbox()->isVisibleTo(&w));
  // Rows from the top: upgrade row, counts, sync row, checkbox.
  EXPECT_LT(w.upgradeRow()->geometry().bottom(), w.backupStatusRow()->geometry().top());
  // bottom() is the last pixel row inside, so rows may touch but not overlap: one that ends at 59
  // lets the next start at 60.
  EXPECT_LT(w.backupStatusRow()->geometry().bottom(), w.syncRow()->geometry().top());
  EXPECT_LT(w.syncRow()->geometry().bottom(), w.checkbox()->geometry().top());
  EXPECT_LE(w.checkbox()->geometry().bottom(), w.height());
  shoot(w, "status-notification-counts.png");

  // The close control with the box on saves the setting.
  w.checkbox()->setChecked(true);
  w.closeButton()->click();
  EXPECT_FALSE(w.isVisible());
  auto saved = parsePlist(h.root.readFile(kSupport + "alice@example.com/NotificationDetails.plist"));
  // The fallback of 1 makes a missing key fail as well, so the 0 has to be in the file.
  EXPECT_EQ(saved->integerFor("desktopNotfnState", 1), 0);
}

TEST(NotificationWindows, StatusWindowWithAMessageTheLinkAndTheCalculateButton) {
  NotificationHarness h;
  // The file marks the account as cancelled by being there; it is removed before the second
  // request.
  h.root.writeFile(kSupport + "alice@example.com/CancelledAccount.txt", "");
  h.request(true, R"({"Username":"alice@example.com","UsedQuota":"0 bytes","TotalQuota":"0 bytes",
                     "PercentageQuota":"0","NextScheduledItem":""})");
  StatusNotificationWindow& w = h.notes.statusWindow();
  ASSERT_TRUE(w.isVisible());
  EXPECT_FALSE(w.backupStatusRow()->isVisibleTo(&w));
  EXPECT_TRUE(w.messageView()->isVisibleTo(&w));
  EXPECT_EQ(w.nextJobLabel()->parentWidget(), w.messageView());
  EXPECT_EQ(text(w.nextJobLabel()), "Your account has been canceled.");
  EXPECT_TRUE(w.accountLine()->isVisibleTo(&w));
  EXPECT_TRUE(text(w.accountLine()).contains("Contact support to re-activate your account."));
  // text() gives the label's source with its markup, so the link's address can be searched. The @
  // of the user name must be escaped as %40 in it.
  EXPECT_TRUE(text(w.accountLine()).contains("reactivationRequest?user=alice%40example.com"));
  EXPECT_FALSE(w.upgradeRow()->isVisibleTo(&w));  // cancelled: no upgrade
  shoot(w, "status-notification-cancelled.png");

  // Usage not yet known: the calculate button; a two-line message.
  std::filesystem::remove(h.root.at(kSupport + "alice@example.com/CancelledAccount.txt"));
  // The quota is "0 bytes" as in the first request, but the upgrade row now shows: the cancelled
  // state hid it before, and it must be looked up again for each request. In the raw string \n
  // stays a JSON escape, which the parser turns into the line break.
  h.request(false, R"({"Username":"alice@example.com","UsedQuota":"0 bytes","TotalQuota":"0 bytes",
                      "ErrorMessage":"The backup could not reach the server.\nIt will be tried again at the next scheduled time."})");
  ASSERT_TRUE(w.upgradeRow()->isVisibleTo(&w));
  EXPECT_TRUE(w.fetchQuotaButton()->isVisibleTo(&w));
  EXPECT_FALSE(w.quotaLabel()->isVisibleTo(&w));
  EXPECT_TRUE(w.fetchQuotaButton()->font().underline());
  EXPECT_EQ(w.nextJobLabel()->height(), 36);
  shoot(w, "status-notification-message.png");
}

TEST(NotificationWindows, PromotionWindowShowsTheOfferAndOrdersTheStatusWindowOut) {
  NotificationHarness h;
  // Brings the status window up first, so that the check below can see the promotion take it away.
  h.request(true, R"({"Username":"alice@example.com"})");
  QImage picture(120, 182, QImage::Format_ARGB32);
  picture.fill(QColor(80, 140, 220));
  QByteArray bytes;
  {
    // The inner block ends the buffer, which writes through a pointer to bytes, before bytes is
    // read for the feed.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
  }
  Value feed = json(R"({"Username":"alice@example.com","UsedQuota":"46.5 GB","TotalQuota":"100 GB",
      "PercentageQuota":"46","TITLE":"Double your storage this spring",
      "desc":"Upgrade today and get twice the space for the same price.","Button_LINK":"https://offers.example/spring"})");
  // JSON text cannot hold raw bytes, so the picture is added to the parsed value as data.
  feed.set("LHS_IMG", Value(Value::Data(bytes.begin(), bytes.end())));
  h.controller->display().displayDesktopNotificationWithData(feed);
  PromotionWindow& p = h.notes.promotionWindow();
  ASSERT_TRUE(p.isVisible());
  EXPECT_FALSE(h.notes.statusWindow().isVisible());
  EXPECT_EQ(text(p.titleMessage()), "Double your storage this spring");
  EXPECT_EQ(text(p.quotaText()), "46.5 GB of 100 GB used");
  EXPECT_EQ(text(p.usernameTextField()), "alice@example.com");
  EXPECT_EQ(p.quotaLevelIndicator()->percentage(), 46);
  shoot(p, "promotion-window.png");
  p.button()->click();
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://offers.example/spring"});
}

TEST(NotificationWindows, MoreOpensTheSessionLogsAndALogOpensInTheTextWindow) {
  NotificationHarness h;
  const std::string folder = kSupport + "SessionLogsNew/";
  // The older log is written first, so finding the newest on top shows that the list sorts and
  // does not follow the order of writing.
  h.root.writeFile(folder + "Backup 12-10-2026-10-00-00", "Backup of 10 December\nFiles: 12\n");
  h.root.writeFile(folder + "Backup 12-13-2026-22-00-00", "Backup of 13 December\nFiles: 3\n");
  h.request(false, R"({"Username":"alice@example.com","SuccessCount":"3","TotalCount":"3"})");
  // Found by its object name; a renamed button gives null and stops the test here, before the
  // click.
  auto* more = h.notes.statusWindow().findChild<QPushButton*>("mMoreButton");
  ASSERT_NE(more, nullptr);
  more->click();
  // The list belongs to the harness's own windows, not to notes, so the click has to travel from
  // the status window through the core to get there.
  SessionLogListWindow& list = *h.windows.sessionLogWindow();
  ASSERT_TRUE(list.isVisible());
  EXPECT_EQ(h.controller->sessionLogs().entries().at(0).description, "Backup");
  EXPECT_EQ(list.selectedRows(), std::vector<std::size_t>{0});  // the newest first, selected
  save(list, "status-session-log-list.png");
  // With the desktop opener made to fail, viewing a log has to fall back to the monitor's own text
  // window.
  h.openFails = true;
  list.viewAction()->trigger();
  ASSERT_TRUE(h.windows.logTextWindow()->isVisible());
  EXPECT_EQ(h.windows.logTextWindow()->windowTitle().toStdString(), "Backup 12-13-2026-22-00-00");
  save(*h.windows.logTextWindow(), "status-session-log-text.png");
}

TEST(NotificationWindows, MessagePanelAndItsOverQuotaForm) {
  NotificationHarness h;
  h.controller->display().displayMessage(json(R"({"Title":"Next: 12/15/2026 10:00 AM","Message":
      "Your scheduled backup finished.","Subtitle1":"Files backed up: 120","Subtitle2":"Storage used:",
      "UsedQuota":"46"})"));
  DisplayWindow& d = h.notes.messagePanel();
  ASSERT_TRUE(d.isVisible());
  EXPECT_EQ(text(d.messageField()), "Your scheduled backup finished.");
  EXPECT_EQ(text(d.nextJobField()), "Next scheduled job details:");
  EXPECT_EQ(d.progressView()->progressValue(), 46);
  EXPECT_FALSE(d.upgradeButton()->isVisibleTo(&d));
  // Index 2 is the third line. The message has no Subtitle3, so it must be blank here; the second
  // message fills it.
  EXPECT_EQ(d.subField(2)->text(), "");
  EXPECT_EQ(d.width(), 428);
  EXPECT_EQ(d.upgradeButton()->x(), 177);
  shoot(d, "message-panel.png");
  // Sent while the panel is still up, so the same panel must change to the over-quota form.
  h.controller->display().displayMessage(
      json(R"({"Message":"You have exceeded your storage.","UsedQuota":"104","Subtitle3":"Upgrade to go on"})"));
  EXPECT_TRUE(d.upgradeButton()->isVisibleTo(&d));
  EXPECT_TRUE(d.messageField()->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(d.subField(2)->text().toStdString(), "Upgrade to go on");
  shoot(d, "message-panel-exceeded.png");
  // Nobody clicks: the panel has to close through the loop's own timers within these 121 seconds.
  h.loop.runFor(std::chrono::seconds(121));
  EXPECT_FALSE(d.isVisible());
}

TEST(NotificationWindows, SyncNoticeClickHoverAndTheExceededForm) {
  NotificationHarness h;
  const std::string folder = h.root.at("home/alice/Sync/Docs");
  std::filesystem::create_directories(folder);
  // The folder is set before the message is shown, so the notice already knows what a click should
  // open.
  h.controller->syncNotice().setClickableUrl(folder);
  h.controller->syncNotice().displayMessage("3 files were added to Docs (Click to view)");
  DisplayWindow_PushNote& n = h.notes.syncNoticeWindow();
  ASSERT_TRUE(n.isVisible());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // Measured from the whole screen, not the area left free by panels. On a screen 800 wide, x is
  // 462 and the 330 pixels end at 792, which leaves 8 at the right.
  EXPECT_EQ(n.geometry(), QRect(screen.width() - 338, screen.y() + 28, 330, 80));
  EXPECT_FALSE(n.closeButton()->isVisibleTo(&n));
  QEvent enter(QEvent::Enter);
  // The event is sent straight to the label and handled before sendEvent() returns, so no real
  // pointer is needed and the event can live on the stack.
  QCoreApplication::sendEvent(n.messageField(), &enter);
  EXPECT_TRUE(n.messageField()->font().bold());
  shoot(n, "sync-notice-click-to-view.png");
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(n.messageField(), &leave);
  EXPECT_FALSE(n.messageField()->font().bold());
  // The click goes to the window at the middle of the message, not to the label itself. It must
  // open the folder and also close the notice.
  QTest::mouseClick(&n, Qt::LeftButton, {}, n.messageField()->geometry().center());
  EXPECT_EQ(h.opened, std::vector<std::string>{folder});
  EXPECT_FALSE(n.isVisible());

  // The same notice is used again after its click form, so the close and upgrade buttons must now
  // appear.
  h.controller->syncNotice().displayMessage("You have exceeded the allocated quota limit. Upgrade to go on syncing.");
  ASSERT_TRUE(n.isVisible());
  EXPECT_TRUE(n.closeButton()->isVisibleTo(&n));
  EXPECT_TRUE(n.upgradeButton()->isVisibleTo(&n));
  EXPECT_EQ(n.upgradeButton()->x(), 240);
  shoot(n, "sync-notice-exceeded.png");
  // The same spot that closed the notice before must leave it open in this form, so the close
  // button has to do it.
  QTest::mouseClick(&n, Qt::LeftButton, {}, n.messageField()->geometry().center());
  EXPECT_TRUE(n.isVisible());  // the body ignores clicks
  n.closeButton()->click();
  EXPECT_FALSE(n.isVisible());
}

TEST(NotificationWindows, ProgressBarGreyPartFollowsTheValue) {
  tarsel::test::qtApp();
  // Values outside 0 to 100 must look like the nearest end: -10 is drawn like 0, and 150 like 100.
  struct Case {
    std::int64_t value;
    bool leftGreen, rightGreen;
  } cases[] = {{-10, false, false}, {0, false, false}, {50, true, false}, {100, true, true}, {150, true, true}};
  for (const auto& c : cases) {
    ProgressView bar;
    // At 115 pixels wide, half is about x = 57. The samples at x = 8 and x = 106 lie on either
    // side of it, so 50 gives green on the left and none on the right.
    bar.resize(115, 12);
    bar.setProgressValue(c.value);
    const QImage image = tarsel::test::grabImage(&bar);
    // Grey has equal channels and fails the margin of 60, while a colour such as 80, 200, 80
    // passes, so small changes of shade do not matter.
    auto green = [](const QColor& px) { return px.green() > px.red() + 60 && px.green() > px.blue() + 60; };
    EXPECT_EQ(green(image.pixelColor(8, 6)), c.leftGreen) << c.value;
    EXPECT_EQ(green(image.pixelColor(106, 6)), c.rightGreen) << c.value;
    if (c.value == 50) shoot(bar, "progress-view-50.png");
  }
}

}  // namespace
}  // namespace tarsel::monitor
