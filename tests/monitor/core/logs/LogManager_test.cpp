// The log viewer's record store over day files that the daemon's own writer
// made: the order of a day's three files, duplicates, the cache and today's
// re-read, deletions under the day file's lock (other records keep every
// element, records the daemon appends meanwhile stay), the session-log scope
// and the one-time migration of the older layout.
#include "monitor/core/logs/LogManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "foundation/logs/DayFileRecords.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/monitor/core/logs/LogFixtures.h"

namespace tarsel::monitor {
namespace {

using test::local;

// Keeps the deliveries in arrival order. `days` grows until a test clears it, so an index counts
// from the last clear.
struct Recorder : LogManagerMaster {
  std::vector<std::optional<LogNodeList>> days;
  int deleted = 0;
  void xmlParsed(const std::optional<LogNodeList>& records) override { days.push_back(records); }
  void postLogRecordDeleted() override { ++deleted; }
  // The first record's datetime of each delivery ("nil" for a file that did not parse).
  std::vector<std::string> firsts() const {
    std::vector<std::string> out;
    // Three outcomes stay distinct: "nil" for no list, an empty string for a list without records,
    // and otherwise the first datetime.
    for (const auto& d : days) out.push_back(!d ? "nil" : d->empty() ? "" : d->front()->datetime);
    return out;
  }
};

// Member order matters. The zone is set before `local()` computes the clock's start, and the
// manager comes last, so it is destroyed while the master, loop and clock it was given still
// exist. The clock stands at noon on 5 March 2025, which makes "03-05-2025" today's key in these
// tests.
struct Store : test::LogHome {
  test::ScopedTimeZone zone{"Europe/Berlin"};
  VirtualClock clock{local(2025, 3, 5, 12, 0)};
  RunLoop loop{&clock};
  Recorder master;
  std::unique_ptr<LogManager> manager;

  Store() { fresh(); }
  void fresh() {
    // The old manager goes first; assigning alone would build the new one on the same folder,
    // master and loop while the old one still lived.
    manager.reset();
    manager = std::make_unique<LogManager>(store, master, LogManager::Services{&clock, &loop, home, SessionLogScope::forHome(home)});
  }
  // Runs the queued parses and delivers their results, handing each day back
  // to the cache as the viewer does.
  void settle() {
    // Parsing must be finished before the loop runs, or `runPending()` could return before a
    // result was queued and the test would see too few days.
    manager->waitUntilParsed();
    const std::size_t before = master.days.size();
    loop.runPending();
    // Only deliveries made by this call are cached. The key is the first record's logname, which
    // `record()` builds like the file name, for example "03-01-2025_cdp" for type 7. A day that
    // did not parse or is empty has no first record to name it and is skipped.
    for (std::size_t i = before; i < master.days.size(); ++i)
      if (master.days[i] && !master.days[i]->empty())
        manager->addToLogCache(master.days[i]->front()->logname, *master.days[i]);
  }
  // `record()` only names a log path; this creates the file, for tests that check its removal.
  void touchLog(const DayRecord& r) const {
    std::ofstream(r.logfile) << "File: a File size: 10\nBackup finished successfully\n";
  }
};

TEST(LogStore, ADaysThreeFilesArriveOnceInTheOrderCdpSyncPlain) {
  Store s;
  // The suffix of the key has to agree with the type: `record()` ends the logname in "_cdp" for 7
  // and "_sync" for 12, and `settle()` caches under that logname.
  s.append("03-01-2025_cdp", s.record("03-01-2025 00:00:00", "7"));
  s.append("03-01-2025_sync", s.record("03-01-2025 08:00:00", "12"));
  s.append("03-01-2025", s.record("03-01-2025 09:00:00"));
  s.append("03-02-2025_sync", s.record("03-02-2025 10:00:00", "12"));  // a day with a sync file alone
  s.append("03-04-2025", s.record("03-04-2025 11:00:00"));
  // `writeFile` takes a path relative to the temporary root, so the root's own path is cut off the
  // front.
  s.root.writeFile(s.store.substr(s.root.path().size()) + "/notes.txt", "not a day file");

  s.manager->fetchAllLogs();
  s.settle();
  // Five day files give five deliveries. The absent cdp and plain files of 2 March add no "nil",
  // and notes.txt adds nothing.
  EXPECT_EQ(s.master.firsts(), (std::vector<std::string>{"03-01-2025 00:00:00", "03-01-2025 08:00:00",
                                                         "03-01-2025 09:00:00", "03-02-2025 10:00:00",
                                                         "03-04-2025 11:00:00"}));

  // A range: from 2 March up to (not including) 4 March.
  s.master.days.clear();
  // A new manager takes the range from the files, not from days cached by the first fetch.
  s.fresh();
  s.manager->fetchLogsFrom(local(2025, 3, 2), local(2025, 3, 4));
  s.settle();
  EXPECT_EQ(s.master.firsts(), (std::vector<std::string>{"03-02-2025 10:00:00"}));
}

TEST(LogStore, RecordsOfTheDaemonReadBackWithTheirMembersAndDuplicatesDropped) {
  Store s;
  DayRecord first = s.record("03-04-2025 09:00:00");
  s.append("03-04-2025", first);
  DayRecord twin = first;  // the same key: optype and datetime
  twin.status = "Failure";
  s.append("03-04-2025", twin);
  s.append("03-04-2025", s.record("03-04-2025 09:00:00", "3"));  // same time, other type
  // A logfile relative to the home folder (the older writers' form).
  DayRecord relative = s.record("03-04-2025 10:00:00");
  relative.logfile = "/.local/share/tarsel/SessionLogsNew/Backup/x";
  s.append("03-04-2025", relative);
  // The text breaks off inside an element, so the file cannot be parsed, unlike a file that merely
  // has no records.
  s.root.writeFile(s.store.substr(s.root.path().size()) + "/03-03-2025.xml", "<records><record><optype>1");

  s.manager->parseXmlFile("03-04-2025");
  s.manager->parseXmlFile("03-03-2025");
  s.settle();
  ASSERT_EQ(s.master.days.size(), 2u);
  ASSERT_TRUE(s.master.days[0].has_value());
  const LogNodeList& day = *s.master.days[0];
  // Four records were appended; the twin shares type "1" and 09:00:00 with the first, so three
  // remain. The next check shows that the earlier one wins, as its status is "Success" and not
  // "Failure".
  ASSERT_EQ(day.size(), 3u);
  EXPECT_EQ(day[0]->status, "Success");
  EXPECT_EQ(day[0]->content, first.content);
  EXPECT_EQ(day[0]->logname, "03-04-2025");
  EXPECT_EQ(day[1]->optype, "3");
  // The home folder is put in front of the relative path, so users of the node get a full path.
  EXPECT_EQ(day[2]->logfile, s.home + "/.local/share/tarsel/SessionLogsNew/Backup/x");
  EXPECT_FALSE(s.master.days[1].has_value()) << "a damaged day file gives nothing";
}

TEST(LogStore, PastDaysComeFromTheCacheTodayIsReadAgain) {
  Store s;
  s.append("03-04-2025", s.record("03-04-2025 09:00:00"));
  s.append("03-05-2025", s.record("03-05-2025 09:00:00"));
  // The end is noon on 5 March, after that day's start, so today's file is part of the range.
  s.manager->fetchLogsFrom(local(2025, 3, 4), s.clock.now());
  s.settle();
  ASSERT_EQ(s.master.days.size(), 2u);

  // The daemon adds to both days; only today's addition is seen.
  s.append("03-04-2025", s.record("03-04-2025 10:00:00"));
  s.append("03-05-2025", s.record("03-05-2025 10:00:00"));
  s.master.days.clear();
  s.manager->fetchLogsFrom(local(2025, 3, 4), s.clock.now());
  // Checked before `settle()`: nothing has run the loop yet, so this delivery can only have been
  // made directly by the call.
  ASSERT_EQ(s.master.days.size(), 1u) << "the cached day arrives inside the request";
  EXPECT_EQ(s.master.days[0]->size(), 1u);
  s.settle();
  ASSERT_EQ(s.master.days.size(), 2u);
  // Today's file now holds the 09:00 and 10:00 records, and both arrive although the day had been
  // cached.
  EXPECT_EQ(s.master.days[1]->size(), 2u);
}

TEST(LogStore, DeletingOneRecordKeepsEveryElementOfTheOthersAndTheDaemonsNewRecord) {
  Store s;
  const DayRecord a = s.record("03-04-2025 09:00:00"), b = s.record("03-04-2025 10:00:00");
  s.append("03-04-2025", a);
  s.append("03-04-2025", b);
  s.touchLog(a);
  s.root.writeFile(a.logfile.substr(s.root.path().size()) + ".summary", "summary");
  s.root.writeFile(a.logfile.substr(s.root.path().size()) + "_info", "info");
  s.manager->parseXmlFile("03-04-2025");
  s.settle();
  const LogNodePtr victim = (*s.master.days.at(0))[0];

  // The daemon appends after the cache was filled.
  const DayRecord c = s.record("03-04-2025 11:00:00");
  s.append("03-04-2025", c);
  // The cache knows only a and b while the file also holds c. The deletion has to work on the
  // file's present text; writing the cached list back would lose c.
  s.manager->deleteNode(victim, "03-04-2025");
  EXPECT_EQ(s.master.deleted, 1);
  EXPECT_FALSE(std::filesystem::exists(a.logfile));
  EXPECT_FALSE(std::filesystem::exists(a.logfile + ".summary"));
  EXPECT_FALSE(std::filesystem::exists(a.logfile + "_info"));

  const std::string text = s.dayFile("03-04-2025");
  auto records = readDayFileRecords(text);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  for (const auto& [r, want] : {std::pair{(*records)[0], b}, std::pair{(*records)[1], c}}) {
    EXPECT_EQ(*r.field("datetime"), want.datetime);
    EXPECT_EQ(*r.field("alert"), want.alert);
    EXPECT_EQ(*r.field("size"), want.size);
    EXPECT_EQ(*r.field("mpc"), *want.mpc);
    EXPECT_EQ(*r.field("backedupfiles"), want.backedupfiles);
    // The content contains "]]>", which would end a CDATA section early, so equality here shows
    // that the rewrite keeps such text whole.
    EXPECT_EQ(*r.field("content"), want.content);
  }
  EXPECT_NE(text.find("<![CDATA["), std::string::npos);
  EXPECT_TRUE(text.ends_with(DayRecordFile::kEnding)) << "the daemon's writer can go on appending";
  struct stat st{};
  ASSERT_EQ(::stat((s.store + "/03-04-2025.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only b is left: a was deleted, and c was appended after the cache was filled.
  ASSERT_EQ(s.manager->cached("03-04-2025")->size(), 1u);
}

TEST(LogStore, DeletingTheOnlyRecordRemovesTheFileAndAnUncachedDayChangesNothing) {
  Store s;
  const DayRecord only = s.record("03-04-2025 09:00:00");
  s.append("03-04-2025", only);
  s.manager->parseXmlFile("03-04-2025");
  s.settle();
  const LogNodePtr record = (*s.master.days.at(0))[0];

  s.manager->deleteNode(record, "03-03-2025");  // a day not in the cache
  EXPECT_EQ(s.master.deleted, 0);
  EXPECT_TRUE(std::filesystem::exists(s.store + "/03-04-2025.xml"));

  s.manager->deleteNode(record, "03-04-2025");
  EXPECT_EQ(s.master.deleted, 1);
  EXPECT_FALSE(std::filesystem::exists(s.store + "/03-04-2025.xml"));
  // The day's entry leaves the cache altogether; no empty list stays behind.
  EXPECT_EQ(s.manager->cached("03-04-2025"), nullptr);
}

TEST(LogStore, DeletionsAndADaemonAppendingAtTheSameTimeLoseNoRecord) {
  Store s;
  for (int i = 0; i < 6; ++i) s.append("03-04-2025", s.record("03-04-2025 09:0" + std::to_string(i) + ":00"));
  s.manager->parseXmlFile("03-04-2025");
  s.settle();
  // A copy, so the indexes below keep naming the same records while the manager changes its own
  // list.
  const LogNodeList cached = *s.master.days.at(0);
  std::thread daemon([&] {
    for (int i = 0; i < 20; ++i) s.append("03-04-2025", s.record("03-04-2025 10:" + std::to_string(10 + i) + ":00"));
  });
  for (int i = 0; i < 5; ++i) s.manager->deleteNode(cached[static_cast<std::size_t>(i)], "03-04-2025");
  // The file is read only after the writer has ended, so the count is final: 6 + 20 appended - 5
  // deleted = 21.
  daemon.join();
  auto records = readDayFileRecords(s.dayFile("03-04-2025"));
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 21u);
  // Of the first six, 09:00 to 09:04 were deleted. The survivor still stands ahead of the records
  // appended later.
  EXPECT_EQ(*records->front().field("datetime"), "03-04-2025 09:05:00");
}

TEST(LogStore, FilesOfARecordOutsideTheSessionLogsAreNotRemoved) {
  Store s;
  DayRecord outside = s.record("03-04-2025 09:00:00");
  outside.logfile = s.root.at("home/alice/Documents/thesis");
  s.root.writeFile("home/alice/Documents/thesis", "precious");
  s.append("03-04-2025", outside);
  s.append("03-04-2025", s.record("03-04-2025 10:00:00"));
  // A link inside the session logs that points outside.
  DayRecord linked = s.record("03-04-2025 11:00:00", "1", "linked");
  std::filesystem::create_symlink(s.root.at("home/alice/Documents"), s.sessionLogs + "/Backup/docs");
  // As text this path lies under the session logs, but through the link it reaches Documents.
  // Comparing path prefixes alone would let the file be removed.
  linked.logfile = s.sessionLogs + "/Backup/docs/thesis";
  s.append("03-04-2025", linked);
  s.manager->parseXmlFile("03-04-2025");
  s.settle();
  const LogNodeList day = *s.master.days.at(0);
  s.manager->deleteNode(day[0], "03-04-2025");
  s.manager->deleteNode(day[2], "03-04-2025");
  EXPECT_EQ(s.root.readFile("home/alice/Documents/thesis"), "precious");
  EXPECT_EQ(readDayFileRecords(s.dayFile("03-04-2025"))->size(), 1u) << "the records themselves go";
}

TEST(LogStore, OperationNamesGiveTypeNumbersAndFileNamesGiveDates) {
  // The last two pairs show the fallback: a name that matches nothing gets "12", the same number
  // as Sync. "backup" differs from "Backup" only in case, so case counts.
  const std::pair<const char*, const char*> kNames[] = {
      {"Backup", "1"}, {"Network drive backup", "1"}, {"Scheduled Backup", "2"}, {"Restore", "3"}, {"Delete", "5"},
      {"Rename", "6"}, {"Continuous Data Protection", "7"}, {"Archive Cleanup", "8"}, {"PutBack", "9"},
      {"Schedule Restore", "11"}, {"Sync", "12"}, {"Local Backup", "13"}, {"Local Scheduled Backup", "14"},
      {"LOCAL RESTORE", "15"}, {"Local Delete", "16"}, {"Cleanup", "12"}, {"backup", "12"}};
  for (const auto& [name, number] : kNames) EXPECT_EQ(LogManager::getOptypeForOperationName(name), number) << name;
  EXPECT_EQ(LogManager::getLogDate("03-05-2025-21-07-03"), "03-05-2025-21-07-03");
  // A leading space is dropped, while a trailing suffix or a month of 13 gives no date.
  EXPECT_EQ(LogManager::getLogDate(" 03-05-2025-21-07-03"), "03-05-2025-21-07-03");
  EXPECT_FALSE(LogManager::getLogDate("03-05-2025-21-07-03.summary"));
  EXPECT_FALSE(LogManager::getLogDate("13-05-2025-21-07-03"));
}

TEST(LogStore, TheMigrationBuildsTodaysFileFromTheOlderLayout) {
  Store s;
  const std::string parent = s.sessionLogs;
  auto write = [&](const std::string& folder, const std::string& name, const std::string& text) {
    std::filesystem::create_directories(parent + "/" + folder);
    std::ofstream(parent + "/" + folder + "/" + name) << text;
  };
  // Both spellings count, "File:" and "FILE:", which gives the two files expected below.
  write("Backup", "03-05-2025-08-00-00", "File: a File size: 1\nFILE: b FILE SIZE: 2\nBackup done successfully\n");
  write("Backup", "03-05-2025-09-00-00", "Mode : Scheduled Backup\nFile: c File size: 3\n");  // no success line
  write("Backup", "03-05-2025-10-00-00", "File: d File size: 4\n");
  write("Backup", "03-05-2025-10-00-00.summary", "has a summary: not migrated");
  write("Restore", "03-05-2025-11-00-00", "nothing restored\n");  // no files: no record
  write("Delete", "03-05-2025-12-00-00", "Deleted file x\ndeleted file y\n");
  write("Backup", "03-04-2025-08-00-00", "File: e File size: 5\nsuccessfully\n");  // yesterday

  s.manager->createOldLogs();
  // Equals the records migrated: three for 5 March and one for 4 March.
  EXPECT_EQ(s.manager->logLimit(), 4);
  auto today = readDayFileRecords(s.dayFile("03-05-2025"));
  ASSERT_TRUE(today.has_value());
  ASSERT_EQ(today->size(), 3u);
  const auto& r0 = (*today)[0];
  // The datetime keeps the dashed form of the log's file name, unlike the daemon's records with a
  // space and colons.
  EXPECT_EQ(*r0.field("datetime"), "03-05-2025-08-00-00");
  EXPECT_EQ(*r0.field("optype"), "1");
  EXPECT_EQ(*r0.field("files"), "2");
  EXPECT_EQ(*r0.field("status"), "Success");
  EXPECT_EQ(*r0.field("duration"), "--:--:--");
  EXPECT_EQ(*r0.field("logname"), "03-05-2025");
  // This log lies in the Backup folder like the first one; its "Mode : Scheduled Backup" line
  // makes the type "2".
  EXPECT_EQ(*(*today)[1].field("optype"), "2") << "a scheduled backup's log";
  EXPECT_EQ(*(*today)[1].field("status"), "-----");
  EXPECT_EQ(*(*today)[2].field("optype"), "5");
  EXPECT_EQ(*(*today)[2].field("files"), "1") << "\"Deleted file\" is counted in its exact case";
  EXPECT_EQ(readDayFileRecords(s.dayFile("03-04-2025"))->size(), 1u);
}

TEST(LogStore, TheMigrationStopsAfterTheDayThatPassesFiftyRecords) {
  Store s;
  std::filesystem::create_directories(s.sessionLogs + "/Backup");
  // Minutes 00 to 51 give 52 logs for one day, two past the limit.
  for (int i = 0; i < 52; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "03-05-2025-10-%02d-00", i);
    std::ofstream(s.sessionLogs + "/Backup/" + name) << "File: a File size: 1\nsuccessfully\n";
  }
  std::ofstream(s.sessionLogs + "/Backup/03-04-2025-10-00-00") << "File: a File size: 1\n";
  s.manager->createOldLogs();
  // The limit does not cut a day short: all 52 records of 5 March are written, and only then is 4
  // March left out.
  EXPECT_EQ(readDayFileRecords(s.dayFile("03-05-2025"))->size(), 52u);
  EXPECT_FALSE(std::filesystem::exists(s.store + "/03-04-2025.xml"));
}

}  // namespace
}  // namespace tarsel::monitor
