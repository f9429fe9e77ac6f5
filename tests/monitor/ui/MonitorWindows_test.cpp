// The tray menu and the progress window, drawn offscreen from the core's
// models. Each test leaves PNGs in <build>/monitor-screens for a person to
// look at, and checks the widgets themselves.
#include "monitor/ui/MonitorWindows.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <QTimer>

#include "foundation/keys/MVLocalizedString.h"
#include "monitor/ui/QtRunLoopBridge.h"
#include "tests/monitor/core/MonitorHarness.h"
#include "tests/monitor/ui/QtTestApp.h"
#include "tests/monitor/ui/WindowsHarness.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::monitor {
namespace {

using test::json;
using namespace tarsel::monitor::uitest;

// Checks the tray menu, the progress window and the bridge between the monitor's run loop and Qt.
// Each test begins with application(), since widgets and the event loop need a QApplication. In
// the window tests the harness starts the core with its windows, JSON messages or menu actions go
// in through the controller, and the checks read the resulting widgets. The bridge test uses a
// loop of its own and runs Qt's event loop for real.
QApplication& application() { return tarsel::test::qtApp(); }

TEST(MonitorWindows, MenuSignedOutAndSignedIn) {
  application();
  const std::string fullName = MVLocalizedString("ApplicationFullName");
  {
    WindowsHarness h;
    h.startWithWindows();
    // No tray host runs offscreen: the monitor goes on with its menu built.
    EXPECT_FALSE(h.windows.trayShown());
    auto list = entries(h.windows.menu());
    EXPECT_TRUE(has(list, "Start " + fullName, true));
    // Checked with false here and with true in the signed-in block, so the pair fails if signing
    // in no longer changes the entry.
    EXPECT_TRUE(has(list, "Scheduled jobs", false));
    EXPECT_TRUE(has(list, "Quit " + fullName + " Monitor", true));
    save(*h.windows.menu(), "menu-signed-out.png");
  }
  {
    WindowsHarness h;
    h.startSignedInWithRunningSchedule();
    h.controller->didReceiveIPCMessageOperationForProgress(json(
        R"({"type":"operationProgress","userName":"alice@example.com","progressType":0,"operationType":0})"));
    auto list = entries(h.windows.menu());
    EXPECT_TRUE(has(list, "Scheduled jobs", true));
    EXPECT_TRUE(has(list, "  Pause the scheduled job", true));
    EXPECT_TRUE(has(list, "  Stop the scheduled job", true));
    save(*h.windows.menu(), "menu-signed-in.png");
    // The submenu is found by the tag in its action's data, so the search does not depend on the
    // title's wording.
    QMenu* scheduler = nullptr;
    for (QAction* a : h.windows.menu()->actions())
      if (a->menu() && a->data().toInt() == MenuTag::kScheduler) scheduler = a->menu();
    ASSERT_NE(scheduler, nullptr);
    save(*scheduler, "menu-signed-in-scheduler.png");
  }
}

// The tray menu was cleared and built again at every status change (the
// 10 s poll, every animation frame): a menu the user held open lost its
// actions under the pointer. The actions stay; their titles change in place.
TEST(MonitorWindows, StatusChangesUpdateTheOpenMenuInPlace) {
  application();
  WindowsHarness h;
  h.startSignedInWithRunningSchedule();
  QMenu* menu = h.windows.menu();
  // popup() returns at once, where exec() would wait for a choice, so the test can go on while the
  // menu is open.
  menu->popup(QPoint(10, 10));
  // A QPointer turns null when its object is deleted. A plain pointer would dangle and could even
  // match a new action at the same address.
  std::vector<QPointer<QAction>> before;
  for (QAction* a : menu->actions()) before.emplace_back(a);
  // One action serves both titles: its tag is kEnableAllSchedules even while it reads "Disable all
  // scheduled jobs".
  QPointer<QAction> disable;
  for (QAction* a : menu->actions())
    if (a->menu() && a->data().toInt() == MenuTag::kScheduler)
      for (QAction* s : a->menu()->actions())
        if (s->data().toInt() == MenuTag::kEnableAllSchedules) disable = s;
  ASSERT_TRUE(disable);
  EXPECT_EQ(disable->text().toStdString(), "Disable all scheduled jobs");

  // The switch changes on disk first; menuNeedsUpdate() then has to bring the new state into the
  // title.
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt", "0");
  h.controller->menuNeedsUpdate();
  for (int frame = 0; frame < 3; ++frame) h.windows.statusChanged();
  // The sizes must agree before the loop below indexes both lists.
  ASSERT_EQ(menu->actions().size(), static_cast<int>(before.size()));
  for (std::size_t i = 0; i < before.size(); ++i) {
    ASSERT_TRUE(before[i]) << "action " << i << " was deleted";
    // The null check above catches a deleted action; this one catches another action put in its
    // place.
    EXPECT_EQ(menu->actions()[static_cast<int>(i)], before[i].data());
  }
  ASSERT_TRUE(disable);
  EXPECT_EQ(disable->text().toStdString(), "Enable all scheduled jobs");
  EXPECT_TRUE(menu->isVisible()) << "the open menu stays open";
  menu->hide();
}

TEST(MonitorWindows, ProgressWindowRunningAndPaused) {
  application();
  WindowsHarness h;
  h.startSignedInWithRunningSchedule();
  auto& c = *h.controller;
  c.didReceiveIPCMessageOperationForProgress(json(
      R"({"type":"operationProgress","userName":"alice@example.com","progressType":0,"operationType":0,
          "operationDetailedType":0,"operationData":{"showPercentage":1}})"));
  // The first message starts the operation with its percentage shown, and this one brings the
  // figures: 42 must reach both the text, as "42 %", and the bar.
  c.didReceiveIPCMessageOperationForProgress(json(
      R"({"type":"operationProgress","userName":"alice@example.com","progressType":1,"operationType":0,
          "operationDetailedType":0,"operationData":{"progressData":{"percentage":42,"elapsedtime":"00:01:02",
          "estimatedTime":"00:03:00","transferSpeed":"1.2 MB/s","dedupRemainingFiles":"7",
          "dedupCompletedFiles":"3","filename":"/home/alice/Documents/report.pdf","filesize":"10 KB",
          "tansferMode":"Uploading"}}})"));
  // Asked for after both messages, so the window has to show what the core already holds.
  c.menuAction(MenuTag::kShowProgress);
  ProgressWindow& w = *h.windows.progressWindow();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.statusLine()->text().toStdString(), "Scheduled Backup progress");
  EXPECT_EQ(w.percentageText()->text().toStdString(), "42 %");
  EXPECT_EQ(w.bar()->value(), 42);
  EXPECT_EQ(w.pauseButton()->text().toStdString(), "Pause");
  // isVisibleTo() asks about the button relative to its window, so the answer does not depend on
  // the window itself being on screen.
  EXPECT_TRUE(w.pauseButton()->isVisibleTo(&w));
  EXPECT_TRUE(w.stopButton()->isEnabled());
  save(w, "progress-running.png");

  // The window's own button pauses: the request goes out, the button offers "Resume".
  w.pauseButton()->click();
  EXPECT_TRUE(c.isSchedulePaused());
  EXPECT_EQ(w.pauseButton()->text().toStdString(), "Resume");
  EXPECT_EQ(w.pauseButton()->toolTip().toStdString(), "Resume backup operation");
  // The pause must also leave as a request, not just change the button. at(0) throws if no frame
  // came.
  EXPECT_EQ(h.waitForFrames("clientCoreOperation", 1).at(0).get("data")->integerFor("actionType"), 1);
  save(w, "progress-paused.png");
}

TEST(QtRunLoopBridge, QtServesPostedTasksAndTimersOfTheLoop) {
  QApplication& app = application();
  // A real clock, because app.exec() below waits in real time.
  RunLoop loop{&tarsel::test::realClock()};
  // Nothing in this test runs the loop directly, so its tasks run only if the bridge gets Qt to
  // serve them.
  QtRunLoopBridge bridge(loop);
  std::vector<std::string> ran;
  // The thread does no more than post, and it is joined before exec(), so ran needs no lock.
  std::thread poster([&] { loop.post([&] { ran.push_back("posted"); }); });
  poster.join();
  loop.performAfterDelay(&loop, std::chrono::milliseconds(30), [&] {
    ran.push_back("delayed");
    QApplication::quit();
  });
  // If the delayed task never runs, this ends exec() after ten seconds and the comparison fails,
  // where the test would otherwise hang.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] { QApplication::quit(); });
  guard.start(10000);
  app.exec();
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "delayed"}));
}

}  // namespace
}  // namespace tarsel::monitor
