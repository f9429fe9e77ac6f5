// The log viewer's logic with a recording presenter, over day files written
// by the daemon's writer: rows newest first, number-aware sorts, clipped
// texts and links, deletions highest row first, the sync archive (read back
// with minizip), in-progress rows and the web console's deletion.
#include "monitor/core/logs/LogViewController.h"

#include <gtest/gtest.h>
#include <unzip.h>

#include <fstream>
#include <set>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logs/DayFileRecords.h"
#include "foundation/runtime/VirtualClock.h"
#include "platform/notifications/FakeDistributedNotifications.h"
#include "tests/monitor/core/logs/LogFixtures.h"

namespace tarsel::monitor {
namespace {

using namespace std::chrono_literals;
using test::local;

// Runs the log viewer's controller without a window. Presenter takes the place of the view: it
// answers questions from fields a test sets and records what it is told. Viewer joins it to a home
// folder, a virtual clock, a run loop and a notification bus. A test usually writes its day files,
// calls make(), asks for a range and then calls settle(), because rows arrive only after parsing
// and some short delays. The selection is shared: the controller writes it and the test overwrites
// it to pick rows. Results are checked in the rows, in the presenter's records and in the files on
// disk.
struct Presenter : LogViewPresenter {
  std::vector<int> selection;
  // -1 means that no row was clicked, as rows count from 0. The tests leave it so, and pick rows
  // through the selection.
  int clicked = -1;
  bool answer = true;
  std::vector<std::string> questions;
  std::vector<std::optional<std::string>> folders;  // answers of the folder panel, in turn
  int selectAnotherAsked = 0;
  LogDetailPane pane;
  // Starts outside the popup's tags, so a 0 found later proves that the controller chose tag 0.
  int popupTag = -1;

  void setSelectedRows(const std::vector<int>& rows) override { selection = rows; }
  std::vector<int> selectedRows() const override { return selection; }
  int clickedRow() const override { return clicked; }
  void showDetails(const LogDetailPane& p) override { pane = p; }
  void selectPopupTag(int tag) override { popupTag = tag; }
  bool confirm(const std::string&, const std::string& message) override {
    questions.push_back(message);
    return answer;
  }
  std::optional<std::string> chooseFolder() override {
    // An empty list acts as a cancelled panel. Each answer is used once, so a second request gets
    // the next folder and a controller that keeps asking comes to an end.
    if (folders.empty()) return std::nullopt;
    auto f = folders.front();
    folders.erase(folders.begin());
    return f;
  }
  // The answer is yes each time, so the controller goes back to chooseFolder(); the counter tells
  // how often a folder was turned down.
  bool askSelectAnotherFolder(const std::string&, const std::string&) override {
    ++selectAnotherAsked;
    return true;
  }
};

struct Viewer : test::LogHome {
  // Declared before the clock, so that the zone is set when local() works out noon on 5 March
  // 2025. Day names and the ranges counted back from today depend on it.
  test::ScopedTimeZone zone{"Europe/Berlin"};
  VirtualClock clock{local(2025, 3, 5, 12, 0)};
  RunLoop loop{&clock};
  FakeDistributedNotifications bus;
  Presenter presenter;
  // Declared last and so destroyed first, while the clock, loop, bus and presenter it holds
  // pointers to still exist. Keep it below them.
  std::unique_ptr<LogViewController> viewer;

  // Must run before make(), since the controller starts a migration when it finds this setting at
  // 0. The migration test sets it back to 0 for that reason.
  Viewer() {
    // The older logs were migrated already.
    ViewerDefaults::forHome(home).setInteger("onlyonce", 1);
  }
  LogViewController& make() {
    LogViewController::Services seams;
    seams.clock = &clock;
    seams.loop = &loop;
    seams.homeFolder = home;
    seams.notifications = &bus;
    seams.presenter = &presenter;
    viewer = std::make_unique<LogViewController>(seams);
    return *viewer;
  }
  // Parses what was asked for, delivers it, and lets the 0.3 s and 0.5 s pass.
  void settle() {
    // The order matters: wait for the parser, run the loop to deliver its results, then move the
    // clock past the delays those results may start, and run the loop again for the timers now
    // due. The manager can be null when no range was asked for yet.
    if (viewer->manager()) viewer->manager()->waitUntilParsed();
    loop.runPending();
    clock.advance(600ms);
    loop.runPending();
  }
  // Reads the cells as the table would show them, top row first, so one comparison checks both the
  // text and the order.
  std::vector<std::string> column(const std::string& name) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < viewer->records().size(); ++i) out.push_back(viewer->cellText(static_cast<int>(i), name));
    return out;
  }
  void writeLog(const DayRecord& r, const std::string& text) const { std::ofstream(r.logfile) << text; }
};

TEST(LogViewer, RangeZeroShowsTheLastWeekNewestFirstAndSortsDurationsByNumber) {
  Viewer v;
  // 13 days before the clock's date, while 1 March is only 4 days before it.
  v.append("02-20-2025", v.record("02-20-2025 09:00:00"));  // older than a week
  DayRecord a = v.record("03-01-2025 09:00:00"), b = v.record("03-01-2025 10:00:00"), c = v.record("03-05-2025 08:00:00");
  // Compared as text, "10:00:00" would come before "9:00:00" because '1' is less than '9'. The
  // ascending sort below must put nine hours first.
  a.duration = "10:00:00";
  b.duration = "9:00:00";
  c.duration = "00:00:30";
  v.append("03-01-2025", a);
  v.append("03-01-2025", b);
  v.append("03-05-2025", c);
  // An operation code without a name or picture of its own: it falls back to the application's
  // full name and the default image. Its duration is the fixture's, the 00:00:05 in the sorted
  // column.
  DayRecord odd = v.record("03-05-2025 07:00:00", "17");
  v.append("03-05-2025", odd);
  auto& viewer = v.make();
  viewer.sortLogsNotification(MVLocalizedString("ShowLastWeekLogs"));
  v.settle();
  EXPECT_EQ(v.presenter.popupTag, 0);
  EXPECT_EQ(ViewerDefaults::forHome(v.home).integerFor("logsFrom"), 0);
  // The 1 March file holds its older record first and the 5 March file its newer one, so neither
  // the order of writing nor its reverse gives this result; the rows have to be sorted by time.
  EXPECT_EQ(v.column("DateTime"), (std::vector<std::string>{"03-05-2025 08:00:00", "03-05-2025 07:00:00",
                                                            "03-01-2025 10:00:00", "03-01-2025 09:00:00"}));
  EXPECT_EQ(v.column("Operation")[1], MVLocalizedString("ApplicationFullName"));
  EXPECT_EQ(LogViewController::getImageForOperation("17"), "default12px");
  EXPECT_EQ(v.presenter.selection, std::vector<int>{0}) << "the first row is selected after a range is chosen";

  viewer.sortByColumn("Duration", true);
  EXPECT_EQ(v.column("Duration"), (std::vector<std::string>{"00:00:05", "00:00:30", "9:00:00", "10:00:00"}));
  viewer.sortByColumn("Duration", false);
  EXPECT_EQ(v.column("Duration").front(), "10:00:00");
}

TEST(LogViewer, TheRangePopupOnlyPostsItsNotification) {
  Viewer v;
  v.append("03-05-2025", v.record("03-05-2025 08:00:00"));
  std::vector<std::string> posted;
  v.bus.addObserver(MVLocalizedString("ShowLastTwoWeeksLogs"), [&](const DistributedNotification& n) { posted.push_back(n.name); });
  auto& viewer = v.make();
  // Tag 3 stands for the two-week range. The controller only posts that range's name, and the
  // observer above counts it.
  viewer.popupChosen(3);
  v.settle();
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_TRUE(viewer.records().empty()) << "nothing loads until the notification comes back";
  // The setting does not take the value 3 either: choosing in the popup alone saves nothing.
  EXPECT_EQ(ViewerDefaults::forHome(v.home).integerFor("logsFrom"), 0);
}

TEST(LogViewer, SummariesAreClippedAfter10240BytesWithALinkToTheWholeLog) {
  Viewer v;
  auto& viewer = v.make();
  const std::string base = v.sessionLogs + "/Backup/";
  struct Case {
    std::size_t size;
    bool clipped;
  } cases[] = {{10240, false}, {10241, true}};
  for (const Case& c : cases) {
    const std::string path = base + "s" + std::to_string(c.size) + ".summary";
    // The newline is counted in the size, so the two files sit exactly at the limit and one byte
    // above it.
    std::ofstream(path) << std::string(c.size - 1, 'x') << "\n";
    auto text = viewer.loadTextView(path, true);
    ASSERT_TRUE(text.has_value());
    if (!c.clipped) {
      EXPECT_EQ(text->plainText().size(), c.size);
      EXPECT_EQ(text->runs.size(), 1u);
      continue;
    }
    ASSERT_EQ(text->runs.size(), 2u);
    // In the 10241-byte file the byte cut off is the newline, so all 10240 letters remain in front
    // of the notice.
    EXPECT_EQ(text->runs[0].text, std::string(10240, 'x') + "... \n [Log clipped]  ");
    EXPECT_EQ(text->runs[1].text, "View entire log");
    EXPECT_EQ(text->runs[1].target, path);
  }
  // A character split by the cut is left out, not shown as a blank text.
  const std::string split = base + "split";
  // The two-byte character takes bytes 10240 and 10241, so the cut falls between them. Its first
  // half is dropped and 10239 letters stay; the six characters from offset 10237 are the last two
  // letters, three dots and a space.
  std::ofstream(split) << std::string(10239, 'y') << "\xC3\xA9" << "tail";
  EXPECT_EQ(viewer.loadTextView(split, false)->runs[0].text.substr(10237, 6), "yy... ");
  // Files outside the session logs are not read.
  v.root.writeFile("home/alice/secret", "no");
  // The file exists and could be read, so an empty result can only come from where it lies.
  EXPECT_FALSE(viewer.loadTextView(v.root.at("home/alice/secret"), false).has_value());
}

TEST(LogViewer, SummarySentencesBecomeLinks) {
  Viewer v;
  auto& viewer = v.make();
  const std::string path = v.sessionLogs + "/Backup/links.summary";
  // Both spellings of "click here" must be found and keep their case in the link text. The rest of
  // the sentence decides the target: excluded files lead to the preferences, the cut-off time to
  // the scheduler.
  std::ofstream(path) << "3 files excluded. CLICK HERE to view excluded files / folders\n"
                         "Stopped at the cut-off time. Click here to edit the cut-off time\n";
  auto text = viewer.loadTextView(path, true);
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& r : text->runs)
    if (!r.target.empty()) links.emplace_back(r.text, r.target);
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{{"CLICK HERE", "tarsel:Preferences"},
                                                                     {"Click here", "tarsel:Scheduler"}}));
  // Written over the same path, so the second call must read the file again and not reuse the
  // earlier text.
  std::ofstream(path) << "Some files / folders could not be backed up due to missing permissions. To enable access, add "
                      << MVLocalizedString("ApplicationExecName") << " and " << MVLocalizedString("DaemonExecName")
                      << " under Full Disk Access in Security and Privacy pane from System Preferences.";
  text = viewer.loadTextView(path, true);
  ASSERT_EQ(text->runs.size(), 2u);
  EXPECT_EQ(text->runs[1].text, "Grant full disk access to " + MVLocalizedString("ApplicationName") + ".");
  EXPECT_EQ(text->runs[1].target, "tarsel:FDA");
  // The instructions at the end of the sentence are replaced by the link, not shown next to it.
  EXPECT_EQ(text->plainText().find("Full Disk Access in Security"), std::string::npos);
}

TEST(LogViewer, DeletingRowsTwoAndFiveRemovesRowFiveFirstAndSelectsRowZero) {
  Viewer v;
  std::vector<DayRecord> records;
  for (int i = 0; i < 7; ++i) {
    // Seven records from 10:00 to 16:00. Shown newest first, row 0 is 16:00, row 2 is 14:00 and
    // row 5 is 11:00.
    records.push_back(v.record("03-04-2025 1" + std::to_string(i) + ":00:00"));
    v.append("03-04-2025", records.back());
    v.writeLog(records.back(), "log");
  }
  auto& viewer = v.make();
  viewer.sortLogsNotification(MVLocalizedString("ShowLastWeekLogs"));
  v.settle();
  ASSERT_EQ(viewer.records().size(), 7u);
  // Copied before the deletion, because afterwards the same indexes name other records.
  const std::string row2 = viewer.records()[2]->datetime, row5 = viewer.records()[5]->datetime;
  // Were row 2 removed first, the later rows would move up and index 5 would hold the 10:00 record
  // instead of the 11:00 one. Working from the highest row down keeps the remaining indexes valid.
  v.presenter.selection = {2, 5};
  viewer.deleteSelectedItems();
  EXPECT_EQ(v.presenter.questions, std::vector<std::string>{"Would you like to delete selected item(s)?"});
  EXPECT_EQ(v.presenter.selection, std::vector<int>{0});
  ASSERT_EQ(viewer.records().size(), 5u);
  auto left = readDayFileRecords(v.dayFile("03-04-2025"));
  std::set<std::string> dates;
  for (const auto& r : *left) dates.insert(*r.field("datetime"));
  // Five different times, so no record was lost or written twice when the day file was changed.
  EXPECT_EQ(dates.size(), 5u);
  EXPECT_FALSE(dates.count(row2) || dates.count(row5));
  EXPECT_EQ(viewer.records()[2]->datetime, "03-04-2025 13:00:00") << "the rows after row 2 moved up";

  // "No" changes nothing.
  v.presenter.answer = false;
  v.presenter.selection = {0};
  viewer.deleteSelectedItems();
  EXPECT_EQ(viewer.records().size(), 5u);
}

TEST(LogViewer, ASyncRecordIsArchivedAsAZipOfItsListsNextToItsLog) {
  Viewer v;
  // The log's name holds a space and ends in "_sync". The archive's name is built from it without
  // either, sync_MyFolder.zip, while the copied log and the entries in the zip keep the name as it
  // is.
  DayRecord sync = v.record("03-05-2025 09:00:00", "12", "My Folder_sync");
  v.append("03-05-2025_sync", sync);
  v.writeLog(sync, "sync log");
  // The lists lie next to the log, under its full name plus an ending. Only two are written, so
  // the download tab has no file to show.
  std::ofstream(sync.logfile + ".sync-up") << "up.txt\n";
  std::ofstream(sync.logfile + ".delete") << "gone.txt\n";
  const std::string target = v.root.at("home/alice/Desktop/keep");
  std::filesystem::create_directories(target);
  const std::string readOnly = v.root.at("home/alice/Desktop/ro");
  std::filesystem::create_directories(readOnly);
  ::chmod(readOnly.c_str(), 0555);

  auto& viewer = v.make();
  viewer.sortLogsNotification(MVLocalizedString("ShowLastWeekLogs"));
  v.settle();
  ASSERT_EQ(viewer.records().size(), 1u);
  EXPECT_TRUE(v.presenter.pane.syncView);
  ASSERT_TRUE(v.presenter.pane.upload.has_value());
  EXPECT_EQ(v.presenter.pane.upload->plainText(), "up.txt\n");
  EXPECT_FALSE(v.presenter.pane.download.has_value()) << "a list that does not exist leaves its tab as it was";

  // Root writes anywhere: the read-only folder is offered only to other users.
  v.presenter.folders = ::geteuid() == 0 ? std::vector<std::optional<std::string>>{target}
                                         : std::vector<std::optional<std::string>>{readOnly, target};
  // For an ordinary user the first folder refuses the write, the presenter agrees to pick another,
  // and the second answer succeeds. Root starts with the good folder and is never asked.
  viewer.archiveSelectedLog();
  EXPECT_EQ(v.presenter.selectAnotherAsked, ::geteuid() == 0 ? 0 : 1);
  EXPECT_EQ(v.root.readFile("home/alice/Desktop/keep/My Folder_sync"), "sync log");
  const std::string zip = target + "/sync_MyFolder.zip";
  unzFile uf = unzOpen64(zip.c_str());
  ASSERT_NE(uf, nullptr) << zip;
  // Keyed by name, so the comparison does not depend on the order of the entries but does fail on
  // one too many.
  std::map<std::string, std::string> entries;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    char name[256];
    unz_file_info64 info;
    ASSERT_EQ(unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    ASSERT_EQ(unzOpenCurrentFile(uf), UNZ_OK);
    // Sized from the entry's header before reading, so the whole list is read in one call.
    std::string body(info.uncompressed_size, '\0');
    unzReadCurrentFile(uf, body.data(), static_cast<unsigned>(body.size()));
    unzCloseCurrentFile(uf);
    entries[name] = body;
  }
  unzClose(uf);
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"My Folder_sync.sync-up", "up.txt\n"},
                                                         {"My Folder_sync.delete", "gone.txt\n"}}));
  ::chmod(readOnly.c_str(), 0755);
}

TEST(LogViewer, InProgressRowsComeFirstAndACleanupNoticeKeepsTheScheduledOnes) {
  Viewer v;
  v.append("03-05-2025", v.record("03-05-2025 11:00:00"));
  auto& viewer = v.make();
  auto notice = [](const char* code, const char* type, const char* start, const char* status) {
    Value n = Value::makeDictionary({{"logfile", Value("03-05-2025")},
                                     {"logFilePath", Value("/nowhere/x")},
                                     {"opType", Value(type)},
                                     {"StartTime", Value(start)},
                                     {"TotalFileCount", Value("4")},
                                     {"Status", Value(status)}});
    // Without a code the kind of operation has to come from opType alone, as for the scheduled
    // backup below.
    if (code) n.set("OperationCode", Value(code));
    return n;
  };
  viewer.receivelogNotification(notice("13", "Local Backup", "03-05-2025 10:00:00", "Inprogress"));
  EXPECT_TRUE(viewer.isAnyBackupOrRestoreRunning());
  viewer.receivelogNotification(notice(nullptr, "Schedule Backup", "03-05-2025 09:00:00", "Inprogress"));
  v.settle();
  EXPECT_TRUE(viewer.slotFlag(4));
  EXPECT_TRUE(viewer.slotFlag(2));
  // The finished record of 11:00 is the newest, yet it comes after both running rows. Among
  // themselves the running rows are newest first as well.
  EXPECT_EQ(v.column("DateTime"), (std::vector<std::string>{"03-05-2025 10:00:00", "03-05-2025 09:00:00",
                                                            "03-05-2025 11:00:00"}));
  EXPECT_EQ(v.column("Status")[0], "In Progress");

  // The notice says "Backup", but it clears the local backup in slot 4: a cleanup is not limited
  // to the type it names.
  viewer.receivelogNotification(notice(nullptr, "Backup", "03-05-2025 12:00:00", "Cleanup"));
  v.settle();
  EXPECT_FALSE(viewer.slotFlag(4));
  EXPECT_TRUE(viewer.slotFlag(2)) << "a scheduled backup keeps its row";
  // False although slot 2 is still set, so a scheduled backup does not count as running here.
  EXPECT_FALSE(viewer.isAnyBackupOrRestoreRunning());
  EXPECT_EQ(v.column("DateTime").front(), "03-05-2025 09:00:00");

  // Two losses of the link in a row name the running job once.
  viewer.removeInprogressLog();
  viewer.removeInprogressLog();
  // The second call finds the job already noted and must not add it again.
  EXPECT_EQ(viewer.inProgressOperations(), std::vector<std::string>{"Schedule Backup"});
  v.settle();
  // Only the finished record from the day file is left once the running rows are gone.
  EXPECT_EQ(viewer.records().size(), 1u);
}

TEST(LogViewer, AWebConsoleDeletionFindsARecordOfAPastCachedDay) {
  Viewer v;
  DayRecord past = v.record("03-01-2025 09:00:00", "3", "restore-log");
  v.append("03-01-2025", past);
  v.writeLog(past, "restored");
  v.append("03-01-2025", v.record("03-01-2025 10:00:00"));
  v.append("03-05-2025", v.record("03-05-2025 09:00:00"));
  auto& viewer = v.make();
  viewer.DisplayLogsFrom(2);
  v.settle();
  // What follows depends on this day being loaded, since the deletion is meant to find its record
  // among the cached days and not only in today's.
  ASSERT_NE(viewer.manager()->cached("03-01-2025"), nullptr);

  viewer.deleteLogFromRemote("nothing-like-it", "Restore");
  v.settle();
  EXPECT_EQ(readDayFileRecords(v.dayFile("03-01-2025"))->size(), 2u) << "no match deletes nothing";
  // The flag stays up after a search without a match, so it falling later shows that a record was
  // really deleted.
  EXPECT_TRUE(viewer.isDeleteFromWeb());

  // Asked while the flag from the first request is still up; that must not block the new request.
  // The name is again only the log's file name.
  viewer.deleteLogFromRemote("restore-log", "Restore");
  v.settle();
  EXPECT_FALSE(viewer.isDeleteFromWeb());
  auto left = readDayFileRecords(v.dayFile("03-01-2025"));
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(*left->front().field("datetime"), "03-01-2025 10:00:00");
  // The log goes along with its record, while the other record of that day stays in the file.
  EXPECT_FALSE(std::filesystem::exists(past.logfile));
}

TEST(LogViewer, AnEmptyStoreIsMigratedOnceFromTheOlderLayout) {
  Viewer v;
  ViewerDefaults::forHome(v.home).setInteger("onlyonce", 0);
  // In the older layout the file name carries the date and time. The migration turns this one log
  // into one record in the day file of 03-05-2025.
  std::ofstream(v.sessionLogs + "/Backup/03-05-2025-08-00-00") << "File: a File size: 1\nsuccessfully\n";
  v.make();
  v.viewer.reset();  // joins the migration
  EXPECT_EQ(ViewerDefaults::forHome(v.home).integerFor("onlyonce"), 1);
  ASSERT_EQ(readDayFileRecords(v.dayFile("03-05-2025"))->size(), 1u);

  // Never again, even with the day file gone.
  std::filesystem::remove(v.store + "/03-05-2025.xml");
  v.make();
  v.viewer.reset();
  // The day file could only come back through a second migration, which the stored setting
  // prevents.
  EXPECT_FALSE(std::filesystem::exists(v.store + "/03-05-2025.xml"));
}

TEST(LogViewer, TheMoverSortsTheOlderLayoutIntoItsFolders) {
  Viewer v;
  auto& viewer = v.make();
  const std::string f = v.sessionLogs;
  // The prefix picks the folder and is cut off; the rest stays untouched, which is why the name
  // from "Schedule " keeps its leading space. Scheduled logs share the Backup folder with ordinary
  // ones.
  const std::pair<const char*, const char*> kMoves[] = {
      {"Backup03-05-2025-10-00-00", "Backup/03-05-2025-10-00-00"},
      {"Schedule 03-05-2025-11-00-00", "Backup/ 03-05-2025-11-00-00"},
      {"Automatic_Sync03-05-2025", "Archive Cleanup/03-05-2025"},
      {"Restore03-05-2025-12-00-00", "Restore/03-05-2025-12-00-00"}};
  // Each file contains its own old name, so the content found at the target proves which file was
  // moved there.
  for (const auto& [from, to] : kMoves) std::ofstream(f + "/" + from) << from;
  // Takes the target name of the first move in advance, to force a collision.
  std::ofstream(f + "/Backup/03-05-2025-10-00-00") << "already there";
  std::filesystem::create_directories(v.root.at("home/alice/outside"));
  // Has a matching prefix but lies outside the folder given to the mover, so it must stay where it
  // is.
  std::ofstream(v.root.at("home/alice/outside/Backup-keep")) << "outside";
  viewer.MoveOldLogsAtPath(f);
  for (const auto& [from, to] : kMoves) {
    // Skips the one move whose target was taken; it has its own check after the loop.
    if (std::string(from).rfind("Backup0", 0) == 0) continue;
    // readFile() takes a path below the test root, so the root's own part is cut off the front.
    EXPECT_EQ(v.root.readFile(f.substr(v.root.path().size()) + "/" + to), from) << to;
    EXPECT_FALSE(std::filesystem::exists(f + "/" + from)) << from;
  }
  EXPECT_EQ(v.root.readFile(f.substr(v.root.path().size()) + "/Backup/03-05-2025-10-00-00"), "already there")
      << "a move never replaces a file";
  EXPECT_TRUE(std::filesystem::exists(v.root.at("home/alice/outside/Backup-keep")));
}

}  // namespace
}  // namespace tarsel::monitor
