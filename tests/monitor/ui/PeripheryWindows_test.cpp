// The periphery's windows on the offscreen platform: each is filled from the
// core, grabbed to <build>/monitor-screens for a person to look at, and its
// buttons are checked against what they cause.
#include "monitor/ui/windows/PeripheryWindows.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "foundation/keys/MVLocalizedString.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/core/preferences/PreferenceServices.h"
#include "monitor/ui/WindowServices.h"
#include "monitor/ui/preferences/PreferencePanes.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel::monitor::uitest {
namespace {

using namespace std::chrono_literals;

// What the preference panes reach, as the program's wiring gives it: the
// user's home in the temporary root, the test's bus and loop, no volumes.
struct TestPreferenceHost final : PreferenceHostService {
  explicit TestPreferenceHost(WindowsHarness& h) : h_(h) {}
  // The bundle is built anew on every call, but its mount table and loop are plain pointers into
  // this host and the harness, so a receiver may use them only while both are alive.
  PreferenceServices preferenceServices() override {
    PreferenceServices s;
    s.home = h_.home();
    s.notifications = h_.notifications;
    s.mounts = &mounts_;
    s.loop = &h_.loop;
    return s;
  }
  std::string preferenceAccount() override { return test::kAccount; }

 private:
  WindowsHarness& h_;
  FakeMountTable mounts_;
};

// Ties the periphery's windows to the harness's controller and main windows. The members here die
// before those of the base, in reverse order of declaration: preferenceHost goes first, then
// periphery, then the base's windows. The destructor therefore has to cut the links between them
// beforehand.
struct PeripheryHarness : WindowsHarness {
  PeripheryWindows periphery;
  TestPreferenceHost preferenceHost{*this};
  const StatusItemPlaceService* place = nullptr;  // where the tray icon is; nullptr: unknown
  // Wires the controller, its periphery and both sets of windows in both directions, then starts
  // the program. The value of place is handed over here, so a test that wants a known tray
  // position must set it before this call; a later change would not reach the periphery.
  void startBoth() {
    makeController(&windows);
    windows.setController(controller.get());
    controller->periphery().setPresenter(&periphery);
    periphery.setPeriphery(&controller->periphery());
    periphery.setServices({place, &preferenceHost});
    windows.setPreferencesWindow(&periphery);
    // Alerts are answered with true at once and their message is kept, so no test waits in a panel
    // for a person.
    windows.askAlert = [this](const std::string& message, const std::string&, const std::string&) {
      asked.push_back(message);
      return true;
    };
    // The start comes after all the wiring, so that whatever it shows already has a presenter and
    // a preferences window to go to.
    controller->awakeFromNib();
    windows.statusChanged();
  }
  // The services are withdrawn first because they point at preferenceHost, which is destroyed
  // before periphery. The base's windows outlive periphery, so their pointer to it is cleared as
  // well.
  ~PeripheryHarness() {
    periphery.setServices({});
    periphery.setPeriphery(nullptr);
    windows.setPreferencesWindow(nullptr);
  }
};

TEST(PeripheryWindowsTest, PreferencesOpenFromTheMenuAndApplyLaunchAtLoginOnClose) {
  PeripheryHarness h;
  h.writeLoginDetails();
  h.startBoth();
  h.controller->menuAction(MenuTag::kPreferences);
  PreferencesWindow* prefs = h.periphery.preferencesWindow();
  ASSERT_TRUE(prefs->isVisible());
  EXPECT_EQ(prefs->windowTitle().toStdString(), "Preferences");
  // The panes the program shows, not the placeholder of a window without them.
  ASSERT_NE(h.periphery.preferencePanes(), nullptr);
  EXPECT_EQ(prefs->pane(), static_cast<QWidget*>(h.periphery.preferencePanes()));
  // The placeholder label stays a child of the window when the panes take its place; it is merely
  // hidden, which is why it can be looked up by its object name and asked for its visibility.
  EXPECT_FALSE(prefs->findChild<QLabel*>("networkPanePlaceholder")->isVisibleTo(prefs));
  ASSERT_TRUE(prefs->closeButton()->isVisibleTo(prefs)) << "a Close of the window's own";
  save(*prefs, "preferences.png");
  // Closing applies launch at login: the autostart entry is (re)written.
  std::filesystem::remove(h.root.at("home/alice/.config/autostart/tarsel-monitor.desktop"));
  // The entry was deleted just before this click, so finding it afterwards proves that closing
  // wrote it and that it is not left over from the start.
  prefs->closeButton()->click();
  EXPECT_FALSE(prefs->isVisible());
  EXPECT_TRUE(h.root.exists("home/alice/.config/autostart/tarsel-monitor.desktop"));
}

TEST(PeripheryWindowsTest, UpdateQuestionShowsTheVersionAndItsButtonsAnswer) {
  PeripheryHarness h;
  h.startBoth();
  // The question is raised directly on the window object, so this test needs neither login details
  // nor a real update check.
  h.periphery.showUpdateQuestion("Tarsel Backup", "Do you want to download the latest version 9.9.9 of Tarsel Backup?");
  UpdateQuestionWindow* w = h.periphery.updateQuestion();
  ASSERT_TRUE(w->isVisible());
  EXPECT_EQ(w->titleField()->text().toStdString(), "Tarsel Backup");
  // As the default button, Yes is what the Enter key presses, so the test of the refusal below has
  // to click No itself.
  EXPECT_TRUE(w->yesButton()->isDefault());
  save(*w, "update-question.png");
  QTest::mouseClick(w->noButton(), Qt::LeftButton);
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(h.opened.empty());  // "No" opens nothing
}

TEST(PeripheryWindowsTest, DiskAccessGuideFollowsTheDaemonAndItsSkipRecordsTheRefusal) {
  PeripheryHarness h;
  h.writeLoginDetails();
  h.startBoth();
  // The message is handed straight to the controller as if it had come from the socket, so no
  // daemon has to run. "NO" is what brings the guide up.
  h.controller->socketDidReadMessage(test::json(R"({"type":"FDAMessage","data":{"IsDaemonFullDiskAccess":"NO"}})"));
  FullDiskAccessWindow* w = h.periphery.fullDiskAccessWindow();
  ASSERT_TRUE(w->isVisible());
  EXPECT_EQ(w->descriptionTextField()->text().toStdString(),
            "Tarsel Backup needs full disk access to backup your files and folders.");
  save(*w, "full-disk-access.png");
  QTest::mouseClick(w->learnMoreButton(), Qt::LeftButton);
  // The size is asserted before the element is read, because indexing an empty vector is
  // undefined.
  ASSERT_EQ(h.opened.size(), 1u);
  EXPECT_EQ(h.opened[0], "https://www.tarsel.example/online-backup-mac-faq#pre-authorize");
  std::vector<std::string> asked;
  // Returning false refuses the grant. The handler has to be in place before Skip is clicked,
  // since that click asks the question.
  h.periphery.askGrant = [&](const std::string& m) {
    asked.push_back(m);
    return false;
  };
  QTest::mouseClick(w->skipButton(), Qt::LeftButton);
  EXPECT_FALSE(w->isVisible());
  // Comparing the whole vector checks the wording and also that Skip asks exactly once.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Warning! Backup operations will not work without these permissions. Learn more"}));
  EXPECT_TRUE(h.root.exists("home/alice/.local/share/tarsel/alice@example.com/PermissionDenied.txt"));
  // The daemon's "YES" closes a guide that is open.
  h.controller->socketDidReadMessage(test::json(R"({"type":"FDAMessage","data":{"IsDaemonFullDiskAccess":"NO"}})"));
  // A second "NO" opens the guide again although the refusal is on disk, and it is the same window
  // object as before: w is still valid and visible.
  ASSERT_TRUE(w->isVisible());
  h.controller->socketDidReadMessage(test::json(R"({"type":"FDAMessage","data":{"IsDaemonFullDiskAccess":"YES"}})"));
  EXPECT_FALSE(w->isVisible());
}

TEST(PeripheryWindowsTest, TrayHelpArrowHangsBelowTheStatusItem) {
  PeripheryHarness h;
  struct FixedPlace final : StatusItemPlaceService {
    // The icon spans x 900 to 924 and y 0 to 24, which gives a middle of 900 + 12 = 912 and a
    // lower edge of 24 for the position check below.
    QRect statusItemGeometry() const override { return QRect(900, 0, 24, 24); }
  } place;
  // This must precede startBoth(), which passes the pointer on by value.
  h.place = &place;
  h.startBoth();
  h.root.writeFile("home/alice/.local/share/tarsel/InstallForTray.txt", "");
  h.controller->periphery().showTrayHelp();
  TrayHelpWindow* arrow = h.periphery.trayHelp();
  ASSERT_TRUE(arrow);
  ASSERT_TRUE(arrow->isVisible());
  // One copy of the picture, its tip under the icon's middle, 6 points below it.
  EXPECT_EQ(arrow->size(), arrow->arrowView()->arrowImage().size());
  // The window's left edge is the icon's middle less the tip's offset inside the picture. With a
  // tip at 40, for example, the window would stand at x 872 and y 30, and its tip at x 912.
  EXPECT_EQ(arrow->pos(), QPoint(912 - arrow->tipX(), 24 + 6));
  // A tip offset of 0 would satisfy the position check with the window's left edge under the icon,
  // so that case is ruled out separately.
  EXPECT_GT(arrow->tipX(), 0);
  save(*arrow, "tray-help-arrow.png");
  h.controller->periphery().closeTrayHelp();
  // The accessor gives nothing after closing, so the arrow pointer taken above must not be used
  // from here on.
  EXPECT_FALSE(h.periphery.trayHelp());
}

TEST(PeripheryWindowsTest, CloudDriveSubmenuInTheStatusMenu) {
  PeripheryHarness h;
  h.writeLoginDetails();
  // The sync state is keyed by account and set to true for alice. The two recent items carry an
  // operation with a leading space, so "/Docs/plan.txt" and " Modified" join to "plan.txt
  // Modified"; the menu shows the last path component behind a two-space indent.
  h.root.writeFile("home/alice/.local/share/tarsel/SyncState.plist",
                   "<plist version=\"1.0\"><dict><key>alice@example.com</key><true/></dict></plist>");
  h.root.writeFile("home/alice/.local/share/tarsel/alice@example.com/SyncRecentlyModified.plist",
                   "<plist version=\"1.0\"><array>"
                   "<dict><key>filename</key><string>/Docs/plan.txt</string><key>operation</key><string> Modified</string></dict>"
                   "<dict><key>filename</key><string>/Docs/old.txt</string><key>operation</key><string> Deleted</string></dict>"
                   "</array></plist>");
  h.startBoth();
  // The message given here as the status tool tip is expected again below as a disabled row of the
  // submenu.
  h.controller->setStatusMenuToolTipWithMessage(std::string("Tarsel Backup"), std::string("Syncing 3 files"));
  // The periphery prepares for the opening menu first and the menu is refreshed after that; the
  // search below has to come last so that it reads the refreshed entries.
  h.controller->periphery().menuWillOpen();
  h.windows.statusChanged();
  QMenu* cloud = nullptr;
  for (QAction* a : h.windows.menu()->actions())
    if (a->text() == "Cloud Drive") cloud = a->menu();
  ASSERT_TRUE(cloud);
  const auto list = entries(cloud);
  EXPECT_TRUE(has(list, "My Cloud Drive folder", true));
  EXPECT_TRUE(has(list, "Pause", true));
  EXPECT_TRUE(has(list, "Recently modified items", true));
  EXPECT_TRUE(has(list, "  plan.txt Modified", true));
  // A deleted item is listed but cannot be chosen, in contrast to the modified one above it.
  EXPECT_TRUE(has(list, "  old.txt Deleted", false));
  EXPECT_TRUE(has(list, "Syncing 3 files", false));
  EXPECT_TRUE(has(list, "Stop sync", true));
  EXPECT_TRUE(cloud->actions()[0]->font().bold());
  // The submenu has never been popped up, so it is given the size of its contents before it is
  // grabbed.
  cloud->adjustSize();
  ASSERT_TRUE(cloud->grab().save(QString::fromStdString(screenPath("menu-cloud-drive.png")), "PNG"));
  save(*h.windows.menu(), "menu-with-cloud-drive.png");
}

}  // namespace
}  // namespace tarsel::monitor::uitest
