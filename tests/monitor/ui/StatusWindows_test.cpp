// The status surface drawn offscreen: the status menu in its states, the
// status item's images, the popover, the message window, the two
// continuous-protection questions and the session-log list. Each test leaves
// PNGs in <build>/monitor-screens and checks the widgets and the files and
// frames their buttons produce.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/ui/ArrowView.h"
#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/tables/TSMainTableView.h"
#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel::monitor {
namespace {

using test::json;
using namespace tarsel::monitor::uitest;

// Both prefixes are relative to the temporary root and end in a slash, so a file name can be
// appended directly. This one is the account's folder on the system's side, the next the user's
// own support folder.
const std::string kUsers = "var/lib/tarsel/users/alice@example.com/";
const std::string kSupport = "home/alice/.local/share/tarsel/";

// Wraps key and value pairs in a complete document. An empty body gives a valid file with an empty
// dictionary, which differs from having no file.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

// Refreshes the menu before drawing it, so the picture shows the current state. The scheduler
// submenu is a widget of its own and is not part of the parent's grab, so it is found by its tag
// and saved separately.
void saveMenu(MonitorWindows& w, const std::string& name) {
  w.statusChanged();
  save(*w.menu(), name + ".png");
  for (QAction* a : w.menu()->actions())
    if (a->menu() && a->data().toInt() == MenuTag::kScheduler) save(*a->menu(), name + "-scheduler.png");
}

// False stands both for an unchecked entry and for a missing one, so a true result proves that the
// entry exists and is checked.
bool checked(QMenu* menu, const std::string& text) {
  for (QAction* a : menu->actions())
    if (a->text().toStdString() == text) return a->isChecked();
  return false;
}

// Each state has a block and a harness of its own, so the files and the controller of one state
// are gone before the next is set up.
TEST(StatusWindows, MenuSignedOutRunningPausedAndQuotaExceeded) {
  const std::string app = MVLocalizedString("ApplicationFullName");
  {
    WindowsHarness h;
    h.startWithWindows();
    h.controller->menuWillOpen();
    auto list = entries(h.windows.menu());
    EXPECT_TRUE(has(list, "Start " + app, true));
    EXPECT_TRUE(has(list, "Scheduled jobs", false));
    EXPECT_TRUE(has(list, "Show Progress", false));
    // has() matches an entry together with its enabled state, so both states must be denied to
    // show that the entry is absent.
    EXPECT_FALSE(has(list, "Sign Out", true) || has(list, "Sign Out", false));
    saveMenu(h.windows, "status-menu-signed-out");
  }
  {
    WindowsHarness h;
    // A running job is staged through the file of current jobs, written before the start so that
    // the first look at it finds the job.
    h.root.writeFile("var/lib/tarsel/CurrentJobs.plist",
                     plist("<key>alice@example.com</key><array><dict><key>operationStartType</key><integer>1</integer>"
                           "</dict></array>"));
    h.root.writeFile(kUsers + "TSVexloUserDetails.plist", plist(""));
    h.startSignedInWithRunningSchedule();
    h.controller->checkForTotalQuota();
    h.controller->menuWillOpen();
    auto list = entries(h.windows.menu());
    EXPECT_TRUE(has(list, "Show Progress", true));
    EXPECT_TRUE(has(list, "Scheduled jobs", true));
    EXPECT_TRUE(has(list, "  Pause the scheduled job", true));
    EXPECT_TRUE(has(list, "  Stop the scheduled job", true));
    // While a job runs, it can be paused or stopped, but disabling all scheduled jobs is greyed
    // out.
    EXPECT_TRUE(has(list, "  Disable all scheduled jobs", false));
    EXPECT_TRUE(has(list, "Disable Web Access", true));
    EXPECT_TRUE(has(list, "Access " + app + " Web", true));
    saveMenu(h.windows, "status-menu-job-running");

    // Paused from the submenu: the item offers the resume, the icon pauses.
    h.controller->menuAction(MenuTag::kPauseResumeSchedule);
    h.controller->menuWillOpen();
    // The entries are read again, because the earlier list was copied before the pause.
    list = entries(h.windows.menu());
    EXPECT_TRUE(has(list, "  Resume the scheduled job", true));
    EXPECT_EQ(h.controller->statusImage(), "PauseMenuIcon");
    // The controller gives just a name; this checks that the name leads to a picture.
    EXPECT_FALSE(MonitorWindows::iconNamed(h.controller->statusImage()).isNull());
    saveMenu(h.windows, "status-menu-paused");
  }
  {
    WindowsHarness h(true);
    // The quota is stored as encrypted strings. With 995 of 1000 used, 99.5 percent, the account
    // already gets the upgrade state although 5 are left.
    h.root.writeFile(kUsers + "UserDetails.plist",
                     plist("<key>TOTALQUOTASIZE</key><string>" + MervoExtension::encryptedString("1000") +
                           "</string><key>USEDQUOTASIZE</key><string>" + MervoExtension::encryptedString("995") +
                           "</string>"));
    h.writeLoginDetails();
    h.startDaemon();
    h.startWithWindows();
    h.controller->checkForTotalQuota();
    // The loop is run for 600 milliseconds before the image is read, so that work put off to the
    // loop can take effect.
    h.loop.runFor(std::chrono::milliseconds(600));
    EXPECT_EQ(h.controller->statusImage(), "UpgradeMenuIcon");
    // No job runs: the tool tip gives the schedule summary.
    EXPECT_EQ(h.controller->toolTip(), "You have no scheduled jobs");
    h.controller->menuWillOpen();
    auto list = entries(h.windows.menu());
    EXPECT_TRUE(has(list, "Upgrade Storage", true));
    EXPECT_TRUE(has(list, "Backup Now", true));
    saveMenu(h.windows, "status-menu-quota-exceeded");
    // The status item's image as the tray shows it.
    QImage icon = MonitorWindows::iconNamed("UpgradeMenuIcon").pixmap(40, 32).toImage();
    // The check for an empty image stands before the save, since a null image cannot be written.
    ASSERT_FALSE(icon.isNull());
    icon.save(QString::fromStdString(screenPath("status-icon-quota-exceeded.png")));
  }
}

TEST(StatusWindows, EveryStatusImageIsInTheBundle) {
  // This test has no harness, and pixmaps and widgets need an application object to exist first.
  tarsel::test::qtApp();
  for (const char* name :
       {"ApplicationIcon", "ApplicationAlternateIcon", "PauseMenuIcon", "UpgradeMenuIcon", "BlackAndWhiteAppIcon",
        "BlackAndWhiteAppIcon_alt", "BlackAndWhiteClickedMenuAppIcon", "BlackAndWhitePauseMenuIcon",
        "BlackAndWhitePauseMenuIcon_alt", "BlackAndWhiteUpgradeMenuIcon", "BlackAndWhiteUpgradeMenuIcon_alt",
        "SyncMenuIcon1", "SyncMenuIcon4", "BlackAndWhiteSyncMenuIcon2", "BlackAndWhiteSyncMenuIcon3_alt"}) {
    const QImage image = imageNamed(name);
    // ASSERT ends the test at the first missing picture and names it, so the size check is not
    // made on a null image.
    ASSERT_FALSE(image.isNull()) << name;
    EXPECT_EQ(image.size(), QSize(40, 32)) << name;  // 20 x 16 at twice the density
  }
  // The dark bar's monochrome drawing is light, the light bar's dark.
  auto meanLightness = [](const QImage& image) {
    long sum = 0, count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Pixels with an alpha below 200 are skipped; the transparent ground and the soft edges
        // would otherwise pull the mean away from the colour of the drawing.
        if (c.alpha() < 200) continue;
        sum += c.lightness();
        ++count;
      }
    // With no solid pixel there is nothing to divide by, and -1 lies outside the range of
    // lightness from 0 to 255.
    return count ? sum / count : -1;
  };
  EXPECT_LT(meanLightness(imageNamed("BlackAndWhiteAppIcon")), 80);
  EXPECT_GT(meanLightness(imageNamed("BlackAndWhiteAppIcon_alt")), 180);
  // The language code picks the picture: "de" leads to the one with the German text.
  ArrowView german(QStringLiteral("de"));
  EXPECT_EQ(german.imageName().toStdString(), "AppTrayHelp_german");
  EXPECT_FALSE(german.arrowImage().isNull());
  save(german, "tray-help-arrow-german.png");
}

TEST(StatusWindows, ADarkDesktopSwitchesOnlyTheMonochromeIcon) {
  WindowsHarness h;
  h.root.writeFile("home/alice/.local/share/tarsel/appDefaultSettings.plist",
                   plist("<key>alice@example.com</key><dict><key>MonochromeMenuIcon</key><true/></dict>"));
  h.writeLoginDetails();
  h.startDaemon();
  h.startWithWindows();
  h.controller->setStatusMenuIconForState(0);
  EXPECT_EQ(h.controller->statusImage(), "BlackAndWhiteAppIcon");
  // The palette belongs to the whole application and outlives this test, so the original is kept
  // to be put back at the end.
  const QPalette light = QApplication::palette();
  QPalette dark = light;
  // Changing the window colour alone, to a lightness of 30, is enough for the desktop to count as
  // dark.
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  QApplication::setPalette(dark);
  // Palette changes are announced through events; processing them lets the controller pick the
  // other image before it is read.
  QApplication::processEvents();
  EXPECT_EQ(h.controller->statusImage(), "BlackAndWhiteAppIcon_alt");
  // The windows keep their light look.
  EXPECT_GT(h.windows.messageWindow()->palette().color(QPalette::Window).lightness(), 200);
  QApplication::setPalette(light);
  QApplication::processEvents();
  // The way back is tested too: the image follows the palette at any time, not just at the first
  // change.
  EXPECT_EQ(h.controller->statusImage(), "BlackAndWhiteAppIcon");
}

TEST(StatusWindows, PopoverWrapsLongTextAndClosesAfterTenSeconds) {
  WindowsHarness h;
  h.startWithWindows();
  h.windows.showPopover("Tarsel Backup is up-to-date");
  // The reference is kept across the second showPopover() call, which changes the same popover and
  // does not make another.
  TrayPopover& p = *h.windows.popover();
  EXPECT_TRUE(p.isVisible());
  EXPECT_EQ(p.textField()->text().toStdString(), "Tarsel Backup is up-to-date");
  EXPECT_TRUE(p.closeTimer().isActive());
  // The interval is read and not waited for, so the test does not take ten seconds.
  EXPECT_EQ(p.closeTimer().interval(), 10000);
  const int shortHeight = p.height();
  // The width may reach 315 + 60 = 375. The longer text below is held to the same limit, so it has
  // to wrap and add height.
  EXPECT_LE(p.width(), 315 + 60);
  ASSERT_TRUE(p.grab().save(QString::fromStdString(screenPath("popover.png")), "PNG"));
  h.windows.showPopover(
      "Your backup set has been updated from the web console. The next scheduled backup will use the new set of "
      "files and folders.");
  EXPECT_GT(p.height(), shortHeight);
  EXPECT_LE(p.width(), 315 + 60);
  ASSERT_TRUE(p.grab().save(QString::fromStdString(screenPath("popover-long.png")), "PNG"));
  h.windows.closePopover();
  EXPECT_FALSE(p.isVisible());
  // Closing also stops the timer, which could otherwise run out during a later popover and close
  // that one too early.
  EXPECT_FALSE(p.closeTimer().isActive());
}

TEST(StatusWindows, MessageWindowFromTheMenu) {
  WindowsHarness h;
  h.startWithWindows();
  // With no operation running, Show Progress has nothing to open and explains that in the message
  // window.
  h.controller->menuAction(MenuTag::kShowProgress);  // nothing runs
  MessageWindow& m = *h.windows.messageWindow();
  EXPECT_TRUE(m.isVisible());
  EXPECT_EQ(m.titleField()->text().toStdString(), MVLocalizedString("ApplicationFullName"));
  EXPECT_EQ(m.textField()->text().toStdString(), "No backup operation is in progress");
  EXPECT_TRUE(m.okButton()->isEnabled());
  save(m, "message-window.png");
  m.okButton()->click();
  EXPECT_FALSE(m.isVisible());
}

TEST(StatusWindows, ContinuousProtectionQuestionsAndTheirAnswers) {
  WindowsHarness h;
  h.root.writeFile(kUsers + "TSVexloUserDetails.plist", plist(""));
  h.writeLoginDetails();
  h.startDaemon();
  h.startWithWindows();
  // The connection has to stand before Yes is clicked, because that answer is also sent to the
  // daemon.
  h.waitForFrames("PingFromMonitor", 1);
  h.controller->checkForTotalQuota();
  const std::string file = "var/lib/tarsel/user-state/alice/alice@example.com-CDP.plist";
  // Protection starts switched off, and the flag is a string, "0" or "1", not a number.
  h.root.writeFile(file, plist("<key>Enabled</key><string>0</string>"));

  h.controller->menuAction(MenuTag::kContinuousProtection);
  // The argument picks the window: true is the question about enabling, false the one about
  // disabling.
  CDPConfirmationWindow& on = *h.windows.cdpWindow(true);
  ASSERT_TRUE(on.isVisible());
  // The alignment also holds vertical flags, so the justify bit is masked out before it is
  // compared.
  EXPECT_EQ(on.textField()->alignment() & Qt::AlignJustify, Qt::AlignJustify);
  EXPECT_NE(on.textField()->text().toStdString().find("Would you like to enable Continuous Data Protection?"),
            std::string::npos);
  EXPECT_TRUE(on.yesButton()->isEnabled());
  save(on, "cdp-enable.png");
  on.yesButton()->click();
  EXPECT_FALSE(on.isVisible());
  // Yes has two effects, checked in turn: the setting on disk becomes "1" and one frame goes to
  // the daemon.
  EXPECT_EQ(parsePlist(h.root.readFile(file))->stringFor("Enabled"), "1");
  EXPECT_EQ(h.waitForFrames("CDPTimer", 1).size(), 1u);
  // The menu is brought up to date before its check mark is read.
  h.controller->menuWillOpen();
  EXPECT_TRUE(checked(h.windows.menu(), "Continuous Data Protection"));

  // The same menu action now asks the opposite question, because the file says that protection is
  // on.
  h.controller->menuAction(MenuTag::kContinuousProtection);
  CDPConfirmationWindow& off = *h.windows.cdpWindow(false);
  ASSERT_TRUE(off.isVisible());
  EXPECT_EQ(off.textField()->text().toStdString(),
            "On disabling this option, your files and folders will be backed up only at the next scheduled time.");
  save(off, "cdp-disable.png");
  off.noButton()->click();
  EXPECT_FALSE(off.isVisible());
  // No leaves the setting as the first answer wrote it.
  EXPECT_EQ(parsePlist(h.root.readFile(file))->stringFor("Enabled"), "1");
}

TEST(StatusWindows, SessionLogListOpensAndDeletesTheSelectedLogs) {
  WindowsHarness h;
  h.writeLoginDetails();
  h.startDaemon();
  h.startWithWindows();
  const std::string folder = kSupport + "SessionLogsNew/";
  // The name holds the kind and then month, day, year and time, so 12-10 is 10 December. The three
  // files are written out of order to show that the list sorts them newest first: 12 December,
  // then 11, then 10.
  h.root.writeFile(folder + "Backup 12-10-2026-10-00-00", "Backup of 10 December\nFiles: 12\n");
  // This name has no seconds; the list shows them as 00.
  h.root.writeFile(folder + "Restore 12-12-2026-09-30", "restore");
  h.root.writeFile(folder + "Backup 12-11-2026-08-00-00", "third");
  h.controller->menuAction(MenuTag::kSessionLogs);
  SessionLogListWindow& w = *h.windows.sessionLogWindow();
  ASSERT_TRUE(w.isVisible());
  // The cast gives null if the table has another kind of model; the rows are then read through the
  // model's items.
  auto* model = qobject_cast<QStandardItemModel*>(w.table()->model());
  ASSERT_EQ(model->rowCount(), 3);
  EXPECT_EQ(model->item(0, 0)->text().toStdString(), "Restore");
  EXPECT_EQ(model->item(0, 1)->text().toStdString(), "12/12/2026 09:30:00 AM");
  // The newest log is selected on opening, so View and Open can be used at once.
  EXPECT_EQ(w.selectedRows(), std::vector<std::size_t>{0});
  EXPECT_TRUE(w.viewAction()->isEnabled());
  // Open and Delete are buttons of the window too, not only context-menu items.
  ASSERT_TRUE(w.openButton()->isVisible());
  ASSERT_TRUE(w.deleteButton()->isVisible());
  EXPECT_TRUE(w.openButton()->isEnabled());
  save(w, "session-log-list.png");
  // Without a selection the menu actions and the window's buttons have to be disabled alike.
  w.table()->clearSelection();
  EXPECT_FALSE(w.deleteAction()->isEnabled());
  EXPECT_FALSE(w.openButton()->isEnabled());
  EXPECT_FALSE(w.deleteButton()->isEnabled());

  // The desktop cannot open it here: the monitor's own text window shows it.
  h.openFails = true;
  // Row 2 is the oldest log, the Backup of 10 December, whose two lines of text are compared
  // below.
  w.table()->selectRow(2);
  w.viewAction()->trigger();
  EXPECT_TRUE(h.windows.logTextWindow()->isVisible());
  EXPECT_EQ(h.windows.logTextWindow()->windowTitle().toStdString(), "Backup 12-10-2026-10-00-00");
  EXPECT_EQ(h.windows.logTextWindow()->textView()->toPlainText().toStdString(), "Backup of 10 December\nFiles: 12\n");
  save(*h.windows.logTextWindow(), "session-log-text.png");

  w.table()->selectRow(0);
  // Deleting has to remove both the row and the file. The model pointer from above is still the
  // table's model and shows the new count.
  w.deleteButton()->click();
  EXPECT_EQ(model->rowCount(), 2);
  EXPECT_FALSE(h.root.exists(folder + "Restore 12-12-2026-09-30"));
}

}  // namespace
}  // namespace tarsel::monitor
