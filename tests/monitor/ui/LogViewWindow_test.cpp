// The log viewer's window on the offscreen platform, filled from day files
// the daemon's writer made: range 0 newest first, a click on the Duration
// title sorts by number, 10,240- and 10,241-byte summaries, the links, the
// sync tabs, and PNGs in <build>/monitor-screens for a person to look at.
#include "monitor/ui/logs/LogViewWindow.h"

#include <QComboBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextBrowser>
#include <fstream>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/monitor/core/TestMonitorServices.h"
#include "tests/monitor/core/logs/LogFixtures.h"
#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel::monitor {
namespace {

using namespace std::chrono_literals;
using test::local;

// Puts the viewer's window over a temporary log home and checks what it lists, sorts and links. A
// test first writes day records and log files, then calls open(), which builds the controller and
// the window on it and lets settle() finish the parsing. The checks then read the table through
// cell(), and the detail area through the window. Clock, loop and opener outlive the viewer and
// its window, because the services hand out pointers to them. Links end up in opened, so nothing
// starts on the desktop.
struct ViewerWindow : uitest::WithApplication, test::LogHome {
  // Members are initialised in the order declared, so the zone is already set when local() works
  // out noon for the clock.
  test::ScopedTimeZone zone{"Europe/Berlin"};
  VirtualClock clock{local(2025, 3, 5, 12, 0)};
  RunLoop loop{&clock};
  std::vector<std::string> opened;
  test::RecordingOpener desktop{opened};
  std::unique_ptr<LogViewController> viewer;
  std::unique_ptr<LogViewWindow> window;

  // Call it once the files are written. The sort request picks the last week, and settle() runs
  // before show(), so the rows are there when the window first appears.
  void open() {
    ViewerDefaults::forHome(home).setInteger("onlyonce", 1);
    LogViewController::Services services;
    services.clock = &clock;
    services.loop = &loop;
    services.homeFolder = home;
    services.desktop = &desktop;
    viewer = std::make_unique<LogViewController>(services);
    window = std::make_unique<LogViewWindow>(*viewer);
    window->resize(820, 620);
    viewer->sortLogsNotification(MVLocalizedString("ShowLastWeekLogs"));
    settle();
    window->show();
  }
  // Parsing ends first, then the loop delivers its results. The 600 ms step makes short timers due
  // without any real waiting, the second runPending() runs them, and Qt handles its own events
  // last.
  void settle() {
    viewer->manager()->waitUntilParsed();
    loop.runPending();
    clock.advance(600ms);
    loop.runPending();
    QApplication::processEvents();
  }
  // The row counts in the order the model holds now, so the same number can mean another record
  // after a sort.
  std::string cell(int row, int column) const {
    return window->table()->model()->index(row, column).data().toString().toStdString();
  }
  void select(int row) {
    window->table()->selectRow(row);
    QApplication::processEvents();
  }
  // The window was built on *viewer, so it must go first.
  ~ViewerWindow() {
    window.reset();
    viewer.reset();
  }
};

DayRecord withDuration(DayRecord r, const char* duration, const char* files) {
  r.duration = duration;
  r.files = files;
  return r;
}

TEST(LogViewWindow, ShowsTheLastWeekNewestFirstAndSortsDurationByNumber) {
  ViewerWindow w;
  // Kept in a variable because the log and its summary are written beside big.logfile further
  // down.
  const DayRecord big = withDuration(w.record("03-05-2025 10:15:00"), "10:00:00", "1200");
  w.append("03-05-2025", withDuration(w.record("03-05-2025 08:30:00"), "9:00:00", "85"));
  w.append("03-05-2025", big);
  w.append("03-03-2025", withDuration(w.record("03-03-2025 21:07:03", "3"), "00:02:10", "7"));
  DayRecord failed = withDuration(w.record("03-02-2025 06:00:00", "13"), "00:00:41", "12");
  failed.status = "Failure";
  w.append("03-02-2025", failed);
  w.append("03-02-2025_cdp", withDuration(w.record("03-02-2025 00:00:00", "7"), "--:--:--", "3"));
  // Thirteen days before the clock's 5 March, so five of the six records stay in the list.
  w.append("02-20-2025", w.record("02-20-2025 09:00:00"));  // more than a week ago
  std::ofstream(big.logfile) << "Backup of alice started\nFile: /home/alice/a.txt File size: 10\n";
  // 10,239 letters and the newline make 10,240 bytes. Counting 10,239 letters in the view proves
  // that none was cut.
  std::ofstream(big.logfile + ".summary") << std::string(10239, 's') << "\n";
  w.open();

  ASSERT_EQ(w.window->table()->model()->rowCount(), 5);
  EXPECT_EQ(w.cell(0, 1), "03-05-2025 10:15:00");
  EXPECT_EQ(w.cell(4, 1), "03-02-2025 00:00:00");
  EXPECT_EQ(w.cell(0, 0), "Backup");
  EXPECT_EQ(w.cell(2, 0), "Restore");
  EXPECT_EQ(w.window->rangePopup()->currentData().toInt(), 0);
  EXPECT_EQ(w.window->table()->selectionModel()->selectedRows().size(), 1);
  // Row 0 is selected: its 10,240-byte summary is shown whole, without a clip link.
  EXPECT_EQ(w.window->detailArea()->currentWidget(), w.window->tabs());
  EXPECT_EQ(w.window->tabs()->tabText(0), "Summary");
  EXPECT_EQ(w.window->summaryView()->toPlainText().count(QLatin1Char('s')), 10239);
  EXPECT_FALSE(w.window->summaryView()->toPlainText().contains("[Log clipped]"));
  EXPECT_FALSE(w.window->summaryView()->toHtml().contains("View entire log"));
  uitest::save(*w.window, "monitor-log-viewer.png");
  {
    // The last column ("Files") was cut off at the right edge.
    QHeaderView* header = w.window->table()->horizontalHeader();
    EXPECT_LE(header->sectionViewportPosition(4) + header->sectionSize(4), w.window->table()->viewport()->width());
    EXPECT_EQ(w.window->table()->horizontalScrollBar()->maximum(), 0);
  }

  // Sorted as text, "10:00:00" would come before "9:00:00". As numbers they are 36,000 and 32,400
  // seconds, so nine hours comes first. The duration without digits goes before them all.
  w.window->table()->horizontalHeader()->setSortIndicator(2, Qt::AscendingOrder);
  QApplication::processEvents();
  std::vector<std::string> durations;
  for (int r = 0; r < 5; ++r) durations.push_back(w.cell(r, 2));
  EXPECT_EQ(durations, (std::vector<std::string>{"--:--:--", "00:00:41", "00:02:10", "9:00:00", "10:00:00"}));
}

TEST(LogViewWindow, ALongSummaryIsClippedWithALinkToTheWholeLog) {
  ViewerWindow w;
  const DayRecord r = w.record("03-05-2025 10:15:00");
  w.append("03-05-2025", r);
  std::ofstream(r.logfile) << "details\n";
  std::string summary = "Files considered: 3\nClick here to view excluded files / folders\n";
  // The two lines above take 64 bytes, so 10,177 letters follow and the file is 10,241 bytes, one
  // more than the summary shown whole in the test before.
  summary += std::string(10241 - summary.size(), 'x');
  std::ofstream(r.logfile + ".summary") << summary;
  w.open();
  const QString html = w.window->summaryView()->toHtml();
  EXPECT_TRUE(html.contains("View entire log"));
  EXPECT_TRUE(w.window->summaryView()->toPlainText().contains("[Log clipped]"));
  uitest::save(*w.window, "monitor-log-viewer-clipped.png");

  // The clip link opens the whole log; the "Click here" link does not open a file.
  emit w.window->summaryView()->anchorClicked(QUrl(QString::fromStdString(r.logfile + ".summary")));
  EXPECT_EQ(w.opened, std::vector<std::string>{r.logfile + ".summary"});
  // The count stays at 1 from the click before, so this link was not handed to the desktop opener.
  emit w.window->summaryView()->anchorClicked(QUrl(QStringLiteral("tarsel:Preferences")));
  EXPECT_EQ(w.opened.size(), 1u);
}

TEST(LogViewWindow, ASyncRecordShowsItsListsInTheSyncTabs) {
  ViewerWindow w;
  const DayRecord sync = w.record("03-05-2025 09:00:00", "12", "Documents_sync");
  w.append("03-05-2025_sync", sync);
  // An hour older than the sync record and in another day file: the two files must merge into one
  // list with the sync on row 0.
  w.append("03-05-2025", w.record("03-05-2025 08:00:00"));
  std::ofstream(sync.logfile) << "sync\n";
  std::ofstream(sync.logfile + ".sync-up") << "/home/alice/Documents/report.odt\n/home/alice/Documents/plan.txt\n";
  w.open();
  EXPECT_EQ(w.cell(0, 0), "Sync");
  EXPECT_EQ(w.window->detailArea()->currentWidget(), w.window->syncTabs());
  auto* upload = qobject_cast<QTextBrowser*>(w.window->syncTabs()->widget(0));
  ASSERT_NE(upload, nullptr);
  EXPECT_TRUE(upload->toPlainText().contains("report.odt"));
  uitest::save(*w.window, "monitor-log-viewer-sync.png");

  // Leaving the sync row must bring the ordinary tabs back.
  w.select(1);
  EXPECT_EQ(w.window->detailArea()->currentWidget(), w.window->tabs());
  EXPECT_EQ(w.window->tabs()->count(), 1) << "no summary file: only the Details tab";
}

}  // namespace
}  // namespace tarsel::monitor
