// The preference panes on the offscreen platform: each pane is filled from
// fixture files, grabbed to <build>/monitor-screens for a person to look at,
// and driven through its widgets; the files and notices they produce are
// checked.
#include "monitor/ui/preferences/PreferencePanes.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include "monitor/ui/windows/PeripheryWindows.h"
#include "monitor/ui/windows/PreferencesWindow.h"
#include "monitor/ui/preferences/AdvancePane.h"
#include "monitor/ui/preferences/ExcludePane.h"
#include "monitor/ui/preferences/NetworkPane.h"
#include "monitor/ui/preferences/SyncPane.h"
#include "tests/monitor/core/preferences/PreferencesFixture.h"
#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel::monitor::uitest {
namespace {

// Bases are built in the order listed and before the members, so the application exists by the
// time the world and the window, a widget, are made.
struct PanesWorld : WithApplication, test::PreferencesWorld {
  explicit PanesWorld(bool storageService = false) : test::PreferencesWorld("alice@example.com", storageService) {
    // The window counts as shown and gets its layout without appearing on a screen, so isVisible()
    // and grab() still work.
    window.setAttribute(Qt::WA_DontShowOnScreen);
  }
  PreferencesWindow window;
  // Null until open() has run, so a test must call open() before it uses the panes.
  PreferencePanes* panes = nullptr;
  // Fixture files and volumes have to be in place before this call, since load() fills the widgets
  // from them. The window is shown last and pending events are run, so that visibility and layout
  // are settled when the checks begin.
  void open(PreferencePanes::Tab tab) {
    panes = new PreferencePanes(services());
    window.setPane(panes);
    panes->load("Alice@Example.com");
    panes->showTab(tab);
    window.resize(640, 620);
    window.show();
    QApplication::processEvents();
  }
  template <typename T>
  T* find(const char* name) {
    // The search goes through all descendants and matches both the type and the object name, so
    // renaming a widget in a pane breaks the tests that look for it.
    T* w = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void grab(const std::string& name) {
    // Runs pending layout and paint work first, so the picture shows the state after the last
    // click.
    QApplication::processEvents();
    ASSERT_TRUE(window.grab().save(QString::fromStdString(screenPath(name)), "PNG")) << name;
  }
};

TEST(PreferencePanes, NetworkPaneStoresDefaultsAndChecksTheProxyFields) {
  PanesWorld w;
  w.open(PreferencePanes::kNetwork);
  EXPECT_EQ(w.find<QSlider>("bandwidthThrottingSlider")->value(), 100);
  EXPECT_EQ(w.find<QLabel>("mMacIsInUseText")->text().toStdString(), "Throttle value");
  EXPECT_FALSE(w.find<QSlider>("mBandwidthThrottlingIdleSlider")->isVisible());
  // Opening the pane is enough to store this default, although nothing has been clicked and the
  // idle slider is still hidden.
  EXPECT_EQ(w.plist(test::kDaemonPrefs).integerFor("BandwidthThrottleAutoPauseKey"), 25);
  EXPECT_TRUE(w.find<QRadioButton>("mProxyEnable0")->isChecked());
  EXPECT_FALSE(w.find<QLineEdit>("mProxyAddress")->isEnabled());
  w.grab("preferences-network.png");

  // Two values: the idle slider shows up with its default.
  w.find<QCheckBox>("mEnableAutopauseCheckbox")->click();
  EXPECT_TRUE(w.find<QSlider>("mBandwidthThrottlingIdleSlider")->isVisible());
  // The slider moves from 100 to 25, the number stored above under BandwidthThrottleAutoPauseKey,
  // and its label changes from the general text to the one for a Mac in use.
  EXPECT_EQ(w.find<QSlider>("bandwidthThrottingSlider")->value(), 25);
  EXPECT_EQ(w.find<QLabel>("mMacIsInUseText")->text().toStdString(), "Mac is in use");
  EXPECT_TRUE(w.plist(test::kDaemonPrefs).boolFor("EnableBandwidthThrottleKey"));

  // A proxy by hand with a blank server: the message line says so, nothing is written.
  w.find<QRadioButton>("mProxyEnable1")->click();
  EXPECT_TRUE(w.find<QLineEdit>("mProxyAddress")->isEnabled());
  QTest::mouseClick(w.find<QPushButton>("mSaveSettingBtn"), Qt::LeftButton);
  EXPECT_EQ(w.find<QLabel>("mThinClientErrorTextField")->text().toStdString(), "Server field cannot be blank");
  // The fields are checked before anything is written, so a refused save leaves no proxy file
  // behind, and the window stays open for a correction.
  EXPECT_FALSE(w.root.exists(test::kProxy));
  EXPECT_TRUE(w.window.isVisible());
  w.grab("preferences-network-proxy-message.png");

  QTest::keyClicks(w.find<QLineEdit>("mProxyAddress"), "proxy.example.net");
  QTest::keyClicks(w.find<QLineEdit>("mProxyPort"), "3128");
  // Switching authentication on makes the user name and password count as well. With address, port
  // and user name filled in, the next save gets as far as the blank password.
  w.find<QCheckBox>("mProxyAuthEnable")->click();
  QTest::keyClicks(w.find<QLineEdit>("mProxyUserName"), "proxyuser");
  QTest::mouseClick(w.find<QPushButton>("mSaveSettingBtn"), Qt::LeftButton);
  EXPECT_EQ(w.find<QLabel>("mThinClientErrorTextField")->text().toStdString(), "Password field cannot be blank");
  QTest::keyClicks(w.find<QLineEdit>("mProxyPassword"), "s3cr&t");
  EXPECT_EQ(w.find<QLineEdit>("mProxyPassword")->echoMode(), QLineEdit::Password);
  QTest::mouseClick(w.find<QPushButton>("mSaveSettingBtn"), Qt::LeftButton);
  // Read from the file, not from the widgets, so this proves that the third save went through.
  const Value proxy = w.plist(test::kProxy);
  EXPECT_EQ(proxy.stringFor("ProxyAddress"), "proxy.example.net");
  EXPECT_EQ(proxy.integerFor("ProxyAuthEnable"), 1);
  EXPECT_NE(proxy.stringFor("ProxyPassword"), "s3cr&t");  // scrambled
  // A save that succeeds clears the message left by the refused one.
  EXPECT_TRUE(w.find<QLabel>("mThinClientErrorTextField")->text().isEmpty());
}

TEST(PreferencePanes, ExclusionPaneKeepsDefaultsFixed) {
  PanesWorld w;
  w.open(PreferencePanes::kExclusions);
  auto* pane = w.panes->exclusions();
  auto* table = pane->exclusionTable();
  auto* model = qobject_cast<QStandardItemModel*>(table->model());
  // An ASSERT, because the rest of the test counts from these 24 default rows.
  ASSERT_EQ(model->rowCount(), 24);
  int tmp = -1;
  // The row is found by its path in column 1, so the order of the defaults does not matter. -1
  // means not found, and the ASSERT_GE stops the test before it is used as an index.
  for (int r = 0; r < model->rowCount(); ++r)
    if (model->item(r, 1)->text() == QStringLiteral("/tmp")) tmp = r;
  ASSERT_GE(tmp, 0);
  EXPECT_FALSE(model->item(tmp, 0)->flags() & Qt::ItemIsEnabled);  // its check box is disabled
  EXPECT_EQ(qobject_cast<QStandardItemModel*>(pane->partialTable()->model())->rowCount(), 4);
  w.grab("preferences-exclusions.png");

  table->selectRow(tmp);
  EXPECT_FALSE(w.find<QPushButton>("removeExclusionButton")->isEnabled());
  // The menu is fetched without being popped up, so its entries can be read with no event loop
  // waiting for a choice.
  QMenu* menu = pane->contextMenuFor(table);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_TRUE(menu->actions()[0]->isEnabled());   // add
  EXPECT_FALSE(menu->actions()[1]->isEnabled());  // remove
  // Both keys go to the table while a default row is selected. Neither may remove it, so the row
  // count and the stored entry for /tmp are checked separately.
  table->setFocus();
  QTest::keyClick(table, Qt::Key_Delete);
  QTest::keyClick(table, Qt::Key_Backspace);
  EXPECT_EQ(model->rowCount(), 24);
  EXPECT_EQ(w.plist(test::kDefaults).get("alice@example.com")->get("Default Exclusion")->integerFor("/tmp"), 1);

  // A path the user adds can be removed with the Delete key.
  pane->choosePaths = [&w] { return std::vector<std::string>{w.home() + "/Downloads"}; };
  // The click asks choosePaths, and the fixed answer above brings one path, so the table grows
  // from 24 to 25 rows.
  w.find<QPushButton>("addExclusionButton")->click();
  ASSERT_EQ(model->rowCount(), 25);
  int added = -1;
  // Searched for again, since the new row's place is not assumed.
  for (int r = 0; r < model->rowCount(); ++r)
    if (model->item(r, 1)->text().endsWith(QStringLiteral("/Downloads"))) added = r;
  ASSERT_GE(added, 0);
  table->selectRow(added);
  EXPECT_TRUE(w.find<QPushButton>("removeExclusionButton")->isEnabled());
  QTest::keyClick(table, Qt::Key_Delete);
  EXPECT_EQ(model->rowCount(), 24);
}

TEST(PreferencePanes, AdvancedPaneNamesTwoTimeMachineRowsAndTicks) {
  PanesWorld w(/*storageService=*/true);
  // Both volumes are added before open(), which fills the table. The first row carries the plain
  // name; only the second has its volume name appended to tell the two apart.
  const std::string blue = w.addVolume("Blue", true) + "/Backups.backupdb";
  const std::string green = w.addVolume("Green", true) + "/Backups.backupdb";
  w.open(PreferencePanes::kAdvanced);
  QTableWidget* table = w.panes->advanced()->timeMachineTable();
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 0)->text().toStdString(), "Time Machine backup");
  EXPECT_EQ(table->item(1, 0)->text().toStdString(), "Time Machine backup - Green");
  EXPECT_FALSE(w.find<QLabel>("mDefaultLabel")->isVisible());
  EXPECT_EQ(w.find<QSpinBox>("mNumberOfDays")->value(), 30);
  EXPECT_EQ(w.find<QSpinBox>("mPercentageOfFiles")->value(), 5);
  w.grab("preferences-advanced.png");

  // Setting the state from code emits the table's change signal just as a click on the box does,
  // so the pane reacts as it would to a user.
  table->item(1, 0)->setCheckState(Qt::Checked);
  EXPECT_EQ(w.bus.posted().back().object, "add");
  // The path travels under a key equal to the notice's object, here "add". It is Green's, which
  // shows that row 1 is matched to the second volume.
  EXPECT_EQ(w.bus.posted().back().userInfo.stringFor("add"), green);
  // Only the ticked volume is listed; Blue was never ticked, so the array has one element.
  EXPECT_EQ(w.plist("home/alice/.local/share/tarsel/alice@example.com/TimeMachineReference.plist"),
            Value::makeArray({Value(green)}));
  (void)blue;
}

TEST(PreferencePanes, SyncPaneOffRemovesTheCopy) {
  PanesWorld w;
  // The details are an empty dictionary, so the folder shown further down, TarselSync in the home
  // folder, is a default and not a stored value.
  w.root.writeFile("home/alice/.local/share/tarsel/alice@example.com/SyncDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  w.root.writeFile("home/alice/.local/share/tarsel/SyncState.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>alice@example.com</key><true/>"
                   "<key>bob@example.com</key><true/></dict></plist>");
  w.root.writeFile("home/alice/.local/share/tarsel/Sync.plist", "<plist/>");
  w.open(PreferencePanes::kSync);
  auto* enable = w.find<QCheckBox>("enableDisableSyncButton");
  EXPECT_TRUE(enable->isChecked());
  EXPECT_EQ(w.find<QLineEdit>("sycnHomePathField")->text().toStdString(), w.home() + "/TarselSync");
  w.grab("preferences-sync.png");
  enable->click();
  EXPECT_FALSE(w.root.exists("home/alice/.local/share/tarsel/Sync.plist"));
  const Value state = w.plist("home/alice/.local/share/tarsel/SyncState.plist");
  // The fallback passed is true, so a missing entry would fail here: switching off must store
  // false, not just drop the key.
  EXPECT_FALSE(state.boolFor("alice@example.com", true));
  // Both accounts share this file, so bob's entry has to survive the change to alice's.
  EXPECT_TRUE(state.boolFor("bob@example.com"));
}

// The host: the window opens on the exclusions for "ViewExclude", on the
// network pane otherwise, and its closing saves the throttle and the proxy.
TEST(PreferencePanes, TheWindowOpensOnTheAskedPaneAndSavesOnClose) {
  // Used for its files and services only; the window under test is the host's own.
  PanesWorld w;
  PeripheryWindows host;
  host.preferencesWindow()->setAttribute(Qt::WA_DontShowOnScreen);
  // The panes reach the test's world; alice's account.
  struct Host final : PreferenceHostService {
    // Keeps a reference, so the world must outlive this object. It does, being declared first.
    explicit Host(PanesWorld& w) : w(w) {}
    PreferenceServices preferenceServices() override { return w.services(); }
    std::string preferenceAccount() override { return "alice@example.com"; }
    PanesWorld& w;
  } panesHost(w);
  host.setServices({nullptr, &panesHost});
  host.showPreferences("ViewExclude");
  ASSERT_NE(host.preferencePanes(), nullptr);
  EXPECT_EQ(host.preferencePanes()->tabs()->currentIndex(), PreferencePanes::kExclusions);
  // isVisibleTo() tells whether the placeholder would be seen if the window were shown, so the
  // answer does not depend on the window's own state.
  EXPECT_FALSE(host.preferencesWindow()->findChild<QLabel*>("networkPanePlaceholder")->isVisibleTo(
      host.preferencesWindow()));
  host.preferencesWindow()->close();
  host.showPreferences("");
  EXPECT_EQ(host.preferencePanes()->tabs()->currentIndex(), PreferencePanes::kNetwork);

  // With the file gone, the value read below can only come from the close that follows. 100 is the
  // slider's default, as the network test shows.
  std::filesystem::remove(w.root.at(test::kDaemonPrefs));
  host.preferencesWindow()->close();  // the throttle is written again
  EXPECT_EQ(w.plist(test::kDaemonPrefs).integerFor("BandwidthThrottleKey"), 100);
}

}  // namespace
}  // namespace tarsel::monitor::uitest
