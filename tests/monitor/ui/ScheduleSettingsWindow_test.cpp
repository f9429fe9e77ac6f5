// The schedule window's settings area, toolbar and edit sheet over the real
// monitor core on the offscreen platform, with the daemon's socket: rows of
// accounts whose lock files lock online ("DB") and local ("LB") settings,
// hold only zeros, or are missing show the enabled states and lock icons
// (PNGs in <build>/monitor-screens); Save sends "RemoteManage" online then
// local; Stop Transfer writes "3" and sends one "clientCoreOperation"
// (action 3, operation 2 for a restore) and nothing on "Cancel"; the edit
// sheet stays open on a refused address.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolBar>
#include <QTimeEdit>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/schedule/ScheduleFile.h"
#include "monitor/ui/windows/MessageWindow.h"
#include "monitor/ui/controls/DayControl.h"
#include "monitor/ui/schedule/ScheduleEditSheet.h"
#include "monitor/ui/schedule/ScheduleSettingsView.h"
#include "monitor/ui/schedule/SchedulerWindow.h"
#include "tests/monitor/core/schedule/ScheduleFixtures.h"
#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel::monitor {
namespace {

using test::local;

// Relative to the harness's temporary root; at() turns it into a full path for ScheduleFile.
constexpr const char* kFile = "var/lib/tarsel/user-state/alice/Schedules.plist";

// Four jobs whose order is the row order the tests select by. Rows 0 and 1 share alice's account
// but differ in backup type, so one lock file yields two different results. Row 2 is carol's,
// whose locks are all zero. Row 3 is dave's running restore, and his account has no lock file.
std::vector<TarselScheduleItem> jobs() {
  auto online = test::job("alice@example.com: alice", local(2025, 3, 3, 9, 0));
  auto localJob = test::job("alice@example.com: alice", local(2025, 3, 3, 21, 30));
  localJob.backupType = 1;
  localJob.frequency = TarselScheduleItem::SelectedDays;
  localJob.selectedDaysForSchedule = {1, 3, 5};
  auto carol = test::job("carol@example.com: alice", local(2025, 3, 4, 18, 15));
  carol.sendEmailNotification = true;
  carol.emailids = "carol@example.com";
  auto dave = test::job("dave@example.com: alice", local(2025, 3, 5, 7, 45), TarselScheduleItem::Daily,
                        TarselScheduleItem::InProgress);
  // A schedule type of 1 makes this job a restore; together with the InProgress status it is the
  // job that Stop Transfer finds and that Edit refuses.
  dave.scheduleType = 1;
  return {online, localJob, carol, dave};
}

// Opens the schedule window on jobs() with fixed surroundings. The time zone is a member, so it is
// in force before open() computes any local time; calling jobs() without a harness would take the
// machine's zone.
struct SettingsHarness : uitest::WindowsHarness {
  test::ScopedTimeZone zone{"Europe/Berlin"};
  SchedulerWindow* window = nullptr;
  std::vector<std::string> asked;
  // What the window's alerts are answered with: 1 goes ahead, 0 cancels. It is read at the moment
  // of the alert, so a test may change it between two clicks.
  int reply = 1;
  // Files are written first, then the daemon and the program start, and the window is opened last,
  // so it is filled from the finished files. A failed ASSERT in here returns from open() alone; it
  // does not end the test that called it.
  void open() {
    writeLoginDetails();
    ASSERT_TRUE(ScheduleFile(root.at(kFile)).write(jobs()));
    // The suffix picks the rows a lock applies to. Row 0, online, gets the time, frequency and
    // e-mail locks; row 1, local, gets the cut-off and desktop notification locks from the same
    // file.
    root.writeFile("var/lib/tarsel/users/alice@example.com/LockDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                   "<key>nxttrftimeDB</key><integer>1</integer><key>freqDB</key><integer>1</integer>"
                   "<key>emailDB</key><integer>1</integer><key>cutoffLB</key><integer>1</integer>"
                   "<key>desknotiLB</key><integer>1</integer></dict></plist>");
    // The members are present but zero, which tells a reader that tests the value from one that
    // merely tests whether the key exists.
    root.writeFile("var/lib/tarsel/users/carol@example.com/LockDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                   "<key>nxttrftimeDB</key><integer>0</integer><key>freqDB</key><integer>0</integer>"
                   "<key>cutoffDB</key><integer>0</integer><key>emailDB</key><integer>0</integer>"
                   "<key>desknotiDB</key><integer>0</integer><key>missschDB</key><integer>0</integer>"
                   "</dict></plist>");
    startDaemon();
    startWithWindows();
    // The ping shows that the monitor has reached the daemon's socket, so frames sent later in a
    // test have somewhere to arrive.
    waitForFrames("PingFromMonitor", 1);
    controller->manageSchedules();
    window = windows.schedulerWindow();
    ASSERT_NE(window, nullptr);
    // The handler captures this harness, so the harness has to stay where it is while the window
    // can raise alerts.
    window->answer = [this](const SchedulerAlert& a) {
      asked.push_back(a.message);
      return reply;
    };
    // A fixed 24-hour clock keeps the displayed times independent of the desktop's settings.
    window->model()->twentyFourHourClock = [] { return true; };
    window->resize(900, 720);
  }
  ScheduleSettingsView& view() { return *window->settingsView(); }
  // Enabled states: time, daily, a day cell, immediate, cut-off, cut-off time,
  // e-mail, desktop notification; then the shown lock icons.
  std::string state() {
    auto b = [](bool v) { return v ? "1" : "0"; };
    auto& v = view();
    // One digit per control in a fixed order, then a bar and one digit per icon. Row 0 reads 0000
    // for time, daily, day cell and immediate, 11 for the cut-off pair, 0 for e-mail and 1 for
    // desktop notification.
    std::string out = std::string(b(v.scheduleTimeField()->isEnabled())) + b(v.dailyScheduleJobButton()->isEnabled()) +
                      b(v.dayCell(1)->isEnabled()) + b(v.startImmediateJobButton()->isEnabled()) +
                      b(v.cutoffSwitch()->isEnabled()) + b(v.cutoffTime()->isEnabled()) +
                      b(v.emailSwitch()->isEnabled()) + b(v.desktopNotificationButton()->isEnabled()) + "|";
    // isVisibleTo() reports whether the icon is hidden inside the window, whatever the state of
    // the window itself on the screen.
    for (int i = 0; i < 4; ++i) out += b(v.lockIcon(i)->isVisibleTo(window));
    return out;
  }
};

TEST(ScheduleSettingsWindow, LocksShowAsDisabledControlsAndIcons) {
  SettingsHarness h;
  h.open();
  struct Case {
    std::size_t row;
    const char* state;
    const char* png;
  };
  // In row 0 the icons 1101 are those of time, frequency and e-mail. Row 1 has two locks but a
  // single icon, 0010 for the cut-off: its desktop notification lock shows just as the final 0
  // among the controls.
  const Case cases[] = {
      {0, "00001101|1101", "monitor-schedule-settings-online-locked.png"},   // DB locks: time, frequency, e-mail
      {1, "11110010|0010", "monitor-schedule-settings-local-locked.png"},    // LB locks: cut-off, desktop
      {2, "11111111|0000", "monitor-schedule-settings-zero-locks.png"},      // every member 0
      {3, "11111111|0000", "monitor-schedule-settings-no-lock-file.png"},    // no file
  };
  // The order matters, because the check right after the loop relies on row 3, the restore, still
  // being selected. Its cut-off controls are hidden yet count as enabled, so its state string is
  // all ones.
  for (const auto& c : cases) {
    h.window->selectRows({c.row});
    EXPECT_EQ(h.state(), c.state) << c.row;
    uitest::save(*h.window, c.png);
  }
  // The restore row hides the cut-off; the local row shows its weekdays.
  EXPECT_FALSE(h.view().cutoffSwitch()->isVisibleTo(h.window));
  h.window->selectRows({1});
  EXPECT_EQ(h.view().dailyScheduleJobButton()->text().toStdString(), "Week-Day(s)");
  // The local job was stored with days 1, 3 and 5, so cell 3 is checked and cell 2 is not.
  EXPECT_TRUE(h.view().dayCell(3)->isChecked());
  EXPECT_FALSE(h.view().dayCell(2)->isChecked());
  EXPECT_EQ(h.view().lockIcon(2)->toolTip().toStdString(),
            "This option has been locked by Administrator. Contact your Administrator to unlock it.");
  const auto ids = SchedulerWindow::toolbarDefaultItemIdentifiers();
  EXPECT_EQ(ids.front(), "EditItem");
  // Actions without text, such as separators, are left out, so the comparison covers the named
  // buttons and their order.
  std::vector<std::string> labels;
  for (QAction* a : h.window->toolbar()->actions())
    if (!a->text().isEmpty()) labels.push_back(a->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"Edit", "Immediate", "Refresh", "Stop Transfer", "Delete"}));
}

TEST(ScheduleSettingsWindow, SaveTellsTheDaemonAndStopSendsOneStop) {
  SettingsHarness h;
  h.open();
  // Carol's row has no active lock, so its time field can be edited.
  h.window->selectRows({2});
  // Starting from the field's own value keeps the date, 4 March, and moves the time alone from
  // 18:15 to 20:05.
  QDateTime at = h.view().scheduleTimeField()->dateTime();
  at.setTime(QTime(20, 5));
  h.view().scheduleTimeField()->setDateTime(at);
  EXPECT_TRUE(h.controller->scheduler().isScheduleChanged());
  h.view().saveButton()->click();
  // One Save yields two frames, although just one online job was changed: the daemon is told about
  // both kinds of backup, and the order is checked.
  const auto frames = h.waitForFrames("RemoteManage", 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].get("data")->stringFor("BackupType"), "online");
  EXPECT_EQ(frames[1].get("data")->stringFor("BackupType"), "local");
  EXPECT_EQ(h.postedNames().back(), MVLocalizedString("updateSchedularUI"));
  bool found = false;
  const auto stored = ScheduleFile(h.root.at(kFile)).read();
  ASSERT_TRUE(stored);
  // The file is read back to see what was really stored. The shown time has its hour and minute at
  // offset 11, behind a ten-character date and a separator. If carol's job were missing, found
  // would stay false and the test would fail.
  for (const auto& j : *stored)
    if (j.username == "carol@example.com: alice") found = test::shown(j.scheduleTime).substr(11, 5) == "20:05";
  EXPECT_TRUE(found) << "carol's job starts at 20:05";

  // Stop Transfer, answered "Cancel": nothing.
  QAction* stop = h.window->toolbar()->findChild<QAction*>("StopTransferItem");
  ASSERT_NE(stop, nullptr);
  h.reply = 0;
  stop->trigger();
  EXPECT_EQ(h.asked.back(), "Are you sure you wish to stop the scheduled job operation?");
  // Besides showing that Cancel writes nothing, this shows that the Save above did not create the
  // state file either.
  EXPECT_FALSE(h.root.exists("var/lib/tarsel/user-state/alice/SchedulerState.plist"));
  // "Proceed": "3", then one stop of dave's restore.
  h.reply = 1;
  // Dave's row was never selected in this test, so the stop goes by which job is running and not
  // by the selection.
  stop->trigger();
  EXPECT_EQ(h.root.readFile("var/lib/tarsel/user-state/alice/SchedulerState.plist"), "3");
  const auto stops = h.waitForFrames("clientCoreOperation", 1);
  ASSERT_EQ(stops.size(), 1u);
  const Value* data = stops[0].get("data");
  EXPECT_EQ(data->integerFor("actionType"), 3);
  EXPECT_EQ(data->integerFor("operationType"), 2) << "a restore";
  EXPECT_EQ(data->stringFor("userName"), "dave@example.com");
  EXPECT_EQ(data->stringFor("profileName"), "alice");
}

TEST(ScheduleSettingsWindow, TheEditSheetStaysOpenOnARefusedAddress) {
  SettingsHarness h;
  h.open();
  // Row 3 is in progress, so Edit answers with a message and creates no sheet.
  h.window->selectRows({3});
  h.window->toolbar()->findChild<QAction*>("EditItem")->trigger();
  EXPECT_EQ(h.asked.back(), "You cannot edit a scheduled job which is currently in progress.");
  EXPECT_EQ(h.window->editSheet(), nullptr);

  h.window->selectRows({2});
  h.window->toolbar()->findChild<QAction*>("EditItem")->trigger();
  ScheduleEditSheet* sheet = h.window->editSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_TRUE(sheet->row(0)->isChecked()) << "a daily job";
  // A daily job appears in the sheet as all seven days selected.
  EXPECT_EQ(sheet->dayControl()->selectedDays().size(), 7u);
  EXPECT_TRUE(sheet->emailNotification()->isChecked());
  sheet->emailField()->setText(QStringLiteral("carol@example"));
  // setText() does not emit textEdited, which Qt reserves for typing by the user, so the signal is
  // sent by hand to let the sheet see the new address.
  emit sheet->emailField()->textEdited(sheet->emailField()->text());
  uitest::save(*sheet, "monitor-schedule-edit-sheet.png");
  // Taken just before Save, so that equality afterwards shows the refused address left the file
  // byte for byte as it was.
  const std::string before = h.root.readFile(kFile);
  sheet->saveButton()->click();
  EXPECT_EQ(h.asked.back(), "Provide a valid email address");
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(h.root.readFile(kFile), before);
  sheet->cancelButton()->click();
  // Deferred deletions normally wait for the event loop; delivering them here makes the sheet go
  // away now. The sheet pointer must not be used after this line.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(h.window->editSheet(), nullptr);
  EXPECT_FALSE(h.controller->scheduler().isAnySheetOpened());
}

}  // namespace
}  // namespace tarsel::monitor
