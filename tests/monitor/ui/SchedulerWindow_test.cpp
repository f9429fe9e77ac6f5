// The schedule window over the real monitor core on the offscreen platform:
// filled from a schedule file, grabbed to a PNG, rows checked; removing rows
// 1 and 3 of five through the Delete key is refused (job 3 is running) and
// removes nothing; removing rows 1 and 4 leaves jobs 0, 2 and 3 in the file,
// writes "0" to the scheduler state, posts "updateSchedularUI" and tells the
// daemon's socket "online" then "local"; answering "No" on the real alert
// panel removes nothing.
#include "monitor/ui/schedule/SchedulerWindow.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/values/KeyedArchive.h"
#include "monitor/ui/controls/AlertPaneWindowController.h"
#include "tests/monitor/core/schedule/ScheduleFixtures.h"
#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel::monitor {
namespace {

using test::local;

// Also the file that rawFile() decodes and that another writer replaces at the end of the second
// test.
constexpr const char* kFile = "var/lib/tarsel/user-state/alice/Schedules.plist";

// Five jobs that differ in the columns the table shows. Job i starts on day 3 + i at hour 9 + i
// and minute 5 * i, so job 4 starts on 7 March at 13:20. The distinct times also tell alice's
// three jobs apart.
std::vector<TarselScheduleItem> fiveJobs() {
  std::vector<TarselScheduleItem> jobs;
  const char* users[] = {"alice@example.com: alice", "alice@example.com: alice", "bob@example.com: bob",
                         "carol@example.com: carol", "alice@example.com: alice"};
  for (int i = 0; i < 5; ++i) jobs.push_back(test::job(users[i], local(2025, 3, 3 + i, 9 + i, 5 * i)));
  jobs[1].frequency = TarselScheduleItem::SelectedDays;
  jobs[1].selectedDaysForSchedule = {1, 3, 5};
  jobs[2].scheduleType = 1;
  jobs[2].backupType = 2;
  jobs[3].frequency = TarselScheduleItem::Immediate;
  // The one running job; a selection that contains row 3 cannot be removed.
  jobs[3].status = TarselScheduleItem::InProgress;
  jobs[4].backupType = 1;
  jobs[4].frequency = TarselScheduleItem::Monthly;
  jobs[4].status = TarselScheduleItem::Completed;
  return jobs;
}

// The jobs as archived; the first in the daemon's form: its restart flag, a
// member of a newer writer and an empty password member.
std::vector<ArchivedObject> archived() {
  std::vector<ArchivedObject> out;
  // The loop works on a copy of each job. While out is empty the first job is being handled: its
  // flag is set before encoding, so that it is encoded, and the extra member is added to the
  // archived object afterwards.
  for (auto job : fiveJobs()) {
    ArchivedObject o("TarselScheduleItem");
    if (out.empty()) job.scheduleBackupWillRestart = true;
    job.encodeWithCoder(o);
    // TarselScheduleItem did not encode this member, so a rewrite that keeps just the fields it
    // knows would drop it and fail the comparison with rawFile().
    if (out.empty()) o.encodeObject(ArchiveValue(Value("cloud")), "storageTier");
    out.push_back(std::move(o));
  }
  return out;
}

// Decodes the file to archived objects and stops there. Turning them into schedule items would
// hide the loss of members that those items do not carry.
std::vector<ArchivedObject> rawFile(const tarsel::test::TempRoot& root) {
  std::vector<ArchivedObject> out;
  auto top = KeyedArchive::unarchive(root.readFile(kFile), "Schedules");
  for (const auto& e : top->array()) out.push_back(e.object());
  return out;
}

struct ScheduleWindowHarness : uitest::WindowsHarness {
  test::ScopedTimeZone zone{"Europe/Berlin"};
  SchedulerWindow* window = nullptr;
  // The window's position and size as first shown, kept because open() resizes the window
  // afterwards.
  QRect openedAt;
  // Writes the archive and the desktop application's window frame before anything starts, then
  // waits for the daemon connection and opens the window.
  void open() {
    writeLoginDetails();
    ArchiveValue::Array items;
    for (auto& o : archived()) items.push_back(ArchiveValue(std::move(o)));
    root.writeFile(kFile, *KeyedArchive::archivedData(ArchiveValue(std::move(items)), "Schedules"));
    // The frame is x, y, width and height, so its centre is at 100 + 500 = 600 and 120 + 400 =
    // 520. A schedule window 901 wide would start at 600 - 450.5 = 149.5, cut to 149.
    root.writeFile("home/alice/.config/tarsel/DesktopApplication.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>NSWindow Frame MainWindow</key>"
                   "<string>100 120 1000 800</string></dict></plist>");
    startDaemon();
    startWithWindows();
    waitForFrames("PingFromMonitor", 1);
    controller->manageSchedules();
    window = windows.schedulerWindow();
    ASSERT_NE(window, nullptr);
    // This has to be read before the resize below, or the centring check would compute with the
    // wrong size.
    openedAt = QRect(window->pos(), window->size());
    window->model()->twentyFourHourClock = [] { return true; };
    // Reloading after the clock is fixed makes the rows use the 24-hour format.
    window->model()->reload();
    window->resize(900, 320);
  }
  std::string cell(int row, int column) const {
    return window->model()->index(row, column).data().toString().toStdString();
  }
  // Gives each job as its name, an "@" and its start to the minute. The name alone would not do,
  // since three of the five jobs have the same one.
  std::vector<std::string> storedUsers() const {
    std::vector<std::string> out;
    const auto items = ScheduleFile(root.at(kFile)).read();
    for (const auto& i : *items)
      out.push_back(i.username + "@" + test::shown(i.scheduleTime).substr(0, 16));
    return out;
  }
};

TEST(SchedulerWindow, ListsTheFileAndRemovesTheChosenRows) {
  ScheduleWindowHarness h;
  h.open();
  ASSERT_TRUE(h.window->isVisible());
  EXPECT_TRUE(h.controller->scheduler().isRefreshing());
  // Half a point of an odd size rounds toward the frame's corner.
  EXPECT_EQ(h.openedAt.topLeft(), QPoint(static_cast<int>(100 + 500 - h.openedAt.width() / 2.0),
                                         static_cast<int>(120 + 400 - h.openedAt.height() / 2.0)))
      << "centred over the desktop application's window";
  ASSERT_EQ(h.window->model()->rowCount(), 5);
  using C = ScheduleTableModel;
  // The rows follow fiveJobs(). The restore in row 2 shows "-" for the backup type whatever its
  // stored value of 2, and a job with selected days lists their names in place of a frequency.
  const std::vector<std::vector<std::string>> expected = {
      {"alice@example.com: alice", "Backup", "Online Backup", "03/03/2025 09:00", "Daily", ""},
      {"alice@example.com: alice", "Backup", "Online Backup", "03/04/2025 10:05", "Monday,Wednesday,Friday", ""},
      {"bob@example.com: bob", "Restore", "-", "03/05/2025 11:10", "Daily", ""},
      {"carol@example.com: carol", "Backup", "Online Backup", "03/06/2025 12:15", "Immediate", "Inprogress"},
      {"alice@example.com: alice", "Backup", "Local Backup", "03/07/2025 13:20", "Monthly", "Completed"},
  };
  for (int row = 0; row < 5; ++row)
    for (int column = 0; column < C::ColumnCount; ++column)
      EXPECT_EQ(h.cell(row, column), expected[row][column]) << row << "/" << column;
  h.window->selectRows({1});
  uitest::save(*h.window, "monitor-schedule-window.png");

  const auto before = h.storedUsers();
  std::vector<std::string> asked, told;
  // Replaces the question panel and agrees. The check inside runs while the question is open, the
  // one moment at which refreshing has to be suspended; a refresh then could shift the rows under
  // the selection.
  h.window->askToDelete = [&](const std::string& q) {
    asked.push_back(q);
    EXPECT_FALSE(h.controller->scheduler().isRefreshing()) << "the rows stay put while the user answers";
    return true;
  };
  h.window->answer = [&](const SchedulerAlert& alert) {
    told.push_back(alert.message);
    return 1;
  };
  // A running job is never deleted, whichever way the user asks.
  h.window->selectRows({1, 3});
  // Row 1 alone could be removed, but row 3 is running, so the whole request is refused and not
  // carried out in part.
  QTest::keyClick(h.window->table(), Qt::Key_Delete);
  EXPECT_EQ(told, std::vector<std::string>{"You cannot delete a scheduled job which is in progress."});
  // The refusal comes before the question, so the user is not asked to confirm something that
  // cannot happen.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(h.storedUsers(), before);
  EXPECT_FALSE(h.root.exists("var/lib/tarsel/user-state/alice/SchedulerState.plist"));

  // Two rows that are not adjacent check the index handling: once row 1 is gone, the job from row
  // 4 stands at row 3, and a removal by stale numbers would miss it.
  h.window->selectRows({1, 4});
  QTest::keyClick(h.window->table(), Qt::Key_Delete);
  // Refreshing was off during the question and has to be on again after the answer.
  EXPECT_TRUE(h.controller->scheduler().isRefreshing());
  EXPECT_EQ(asked, std::vector<std::string>{"Do you want to delete the selected scheduled jobs?"});
  EXPECT_EQ(h.storedUsers(), (std::vector<std::string>{before[0], before[2], before[3]}));
  const auto original = archived();
  // Here the comparison is on whole archived objects, so the flag and the extra member of job 0
  // have to survive the rewrite.
  EXPECT_EQ(rawFile(h.root), (std::vector<ArchivedObject>{original[0], original[2], original[3]}))
      << "the jobs left are written back as read, the daemon's members included";
  EXPECT_EQ(h.root.readFile("var/lib/tarsel/user-state/alice/SchedulerState.plist"), "0");
  EXPECT_EQ(h.window->model()->rowCount(), 3);
  // Job 2 has moved up from row 2 to row 1, which shows that the table follows the file.
  EXPECT_EQ(h.cell(1, ScheduleTableModel::Account), "bob@example.com: bob");
  EXPECT_EQ(h.postedNames().back(), MVLocalizedString("updateSchedularUI"));
  const auto frames = h.waitForFrames("RemoteManage", 2);
  ASSERT_EQ(frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Value* data = frames[i].get("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->stringFor("ChannelType"), "Scheduler");
    EXPECT_EQ(data->stringFor("BackupType"), i == 0 ? "online" : "local");
    // The profile is alice for both frames although jobs of bob and carol remain in the list.
    EXPECT_EQ(data->stringFor("Profile"), "alice") << "the monitor's own user";
  }
}

TEST(SchedulerWindow, TheAlertPanelQuestionGuardsTheRemoval) {
  ScheduleWindowHarness h;
  h.open();
  const auto before = h.storedUsers();
  // Cancel comes first so that the second round still starts from five jobs; OK then leaves four.
  // The pairs hold pointers to member functions, called through the panel below.
  for (auto [button, removed] : {std::pair{&AlertPaneWindowController::cancelButton, false},
                                 std::pair{&AlertPaneWindowController::okButton, true}}) {
    h.window->selectRows({0});
    QString question;
    // The timer is set before the key press because the press does not return until the panel is
    // answered; the timer fires inside the panel's own event loop. The button is copied into the
    // capture by name, as a structured binding cannot be captured implicitly in C++17.
    QTimer::singleShot(0, [&, button = button] {
      AlertPaneWindowController* panel = AlertPaneWindowController::mostRecent();
      ASSERT_NE(panel, nullptr);
      question = panel->messageField()->text();
      (panel->*button)()->click();
    });
    // Backspace takes the same path as the Delete key used in the other test.
    QTest::keyClick(h.window->table(), Qt::Key_Backspace);
    // If no panel had appeared, question would still be empty here. With one selected row the text
    // is in the singular.
    EXPECT_EQ(question.toStdString(), "Do you want to delete the selected scheduled job?");
    EXPECT_EQ(h.storedUsers().size(), removed ? 4u : 5u);
  }
  EXPECT_EQ(h.storedUsers().front(), before[1]);
  // Another writer changes the file; a click on a column title shows it at once.
  ASSERT_TRUE(ScheduleFile(h.root.at(kFile)).write({fiveJobs()[2]}));
  // A header receives its mouse events on its viewport. Five pixels past the left edge of section
  // 1 lies inside that title and away from the middle of the handle used for resizing.
  QTest::mouseClick(h.window->table()->horizontalHeader()->viewport(), Qt::LeftButton, {},
                    QPoint(h.window->table()->horizontalHeader()->sectionPosition(1) + 5, 5));
  EXPECT_EQ(h.window->model()->rowCount(), 1);
  EXPECT_EQ(h.cell(0, ScheduleTableModel::Account), "bob@example.com: bob");
  h.window->close();
  // Closing the window ends the refreshing that opening it began.
  EXPECT_FALSE(h.controller->scheduler().isRefreshing());
}

}  // namespace
}  // namespace tarsel::monitor
