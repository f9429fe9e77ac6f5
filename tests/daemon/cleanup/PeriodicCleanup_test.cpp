// The daily cleanup of files deleted on the computer, end to end: a real
// backup database, the stand-in engine's delete mode on a server tree, the
// session log and the day record, on virtual days.
#include <set>

#include "daemon/cleanup/AccountDeviceIds.h"

#include "tests/daemon/cleanup/CleanupWorld.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Runs the periodic cleanup on a virtual clock and checks what it leaves in the engine's delete
// list, the server tree, the records, the session log and the day record. A deletion takes two
// passes: one that finds a recorded file missing writes a date to its row, and a later one deletes
// it once the configured days have gone by. Each test therefore sets up the database, login,
// settings and backup set, runs pass(), advances clock_ and runs pass() again. Tests that expect
// nothing to happen still run enough passes for a wrongly dated file to show.
constexpr auto kDay = std::chrono::hours(24);

class PeriodicCleanupTest : public CleanupWorld {
 protected:
  // Files present locally and on the server, recorded in the cleanup table.
  std::vector<std::string> backedUp(const std::vector<std::string>& paths, const std::string& module = "home") {
    // Gives every path its three traces: the local file, the server copy and the cleanup row. A
    // test then makes a file "deleted on the computer" by removing the local one alone.
    for (const auto& p : paths) {
      touch(p);
      touch(serverCopy(p, module));
    }
    db_->updateCleanupTableWithFilePaths(paths, "anna", "Online");
    return paths;
  }
  // Drains after the operation, so that a test's checks on tables, logs and server files come
  // after the work the pass has queued.
  void pass() {
    periodic()->performPeriodicCleanupOperation();
    drain();
  }
  // The path is asked of the cleanup object, so a test that resets periodic_ reads its log before
  // the reset.
  std::string sessionLog() { return read(periodic()->sessionLogPath()); }
};

TEST_F(PeriodicCleanupTest, AFileMissingForTheConfiguredDaysIsDeletedAndOneThatCameBackIsNot) {
  startDatabase(2);
  signIn();
  // On, three days, and a limit of 100 %: no share of files can exceed that, so the guard against
  // large deletions stays out of this test.
  settings(true, 3, 100);
  const std::string docs = home_ + "/docs";
  backupSet({{docs, true}});
  const auto files = backedUp({docs + "/a.txt", docs + "/b.jpg", docs + "/c.txt"});
  fs::remove(docs + "/b.jpg");
  fs::remove(docs + "/c.txt");

  pass();  // day 0: both are dated, nothing goes
  EXPECT_TRUE(deleteRuns().empty());
  auto dates = syncDates();
  ASSERT_EQ(dates.size(), 3u);
  // Rows come back as 'name'=date in name order. NA means not dated; a leading 20 is the start of
  // a year, enough to tell a dated row without fixing the time.
  EXPECT_EQ(dates[0], "'a.txt'=NA");
  EXPECT_EQ(dates[1].rfind("'b.jpg'=20", 0), 0u) << dates[1];
  EXPECT_EQ(dates[2].rfind("'c.txt'=20", 0), 0u) << dates[2];

  // Two days since the date is less than three, so even b.jpg must stay. The next step of one day
  // brings it to exactly three, which is enough.
  clock_.advance(2 * kDay);
  pass();  // day 2: not yet
  EXPECT_TRUE(deleteRuns().empty());

  touch(docs + "/c.txt");  // c comes back before its day
  clock_.advance(kDay);
  pass();  // day 3: b goes, with its two thumbnail names
  ASSERT_EQ(deleteRuns().size(), 1u);
  // An image brings its two thumbnail names into the list, whether or not they exist on the
  // server; only b.jpg itself was put there. A text file adds no such names.
  EXPECT_EQ(deleteRuns()[0],
            (std::vector<std::string>{docs + "/b.jpg", docs + "/b.jpg_THINT", docs + "/b.jpg_THSML"}));
  EXPECT_FALSE(fs::exists(serverCopy(docs + "/b.jpg")));
  EXPECT_TRUE(fs::exists(serverCopy(docs + "/c.txt")));
  const auto rows = cleanupRows();
  // The row of b.jpg has gone, so c.txt moves up to index 1 here and in the dates below.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("a.txt"), std::string::npos);
  EXPECT_NE(rows[1].find("c.txt"), std::string::npos);
  dates = syncDates();
  // Being present again clears the date. If c.txt is deleted later, its three days start anew
  // instead of counting from day 0.
  EXPECT_EQ(dates[1], "'c.txt'=NA");

  // The engine's options: a de-duplicating account's form, the list gone afterwards.
  const auto run = kovra_->invocations().back();
  const auto options = optionsOf(run);
  EXPECT_EQ(options.front(), "--delete-items");
  EXPECT_NE(std::find(options.begin(), options.end(), "--device-id=DEV1"), options.end());
  EXPECT_EQ(options.back(), "alice@server.example::home/");
  const std::string list = root_.at("/var/lib/tarsel/users/alice/Operation/ArchiveCleanup/file_0.txt");
  // Compares the whole line, so an added, dropped or reordered option fails here even when the
  // single checks above still hold.
  EXPECT_EQ(options, (std::vector<std::string>{"--delete-items", "--encode", "--xml-output", "--device-id=DEV1",
                                               "--files-from=" + list, "--proxy=", "--port=443",
                                               "alice@server.example::home/"}));
  EXPECT_FALSE(fs::exists(listOf(run)));

  // The session log names the deleted file; the day record is operation 10.
  const std::string log = sessionLog();
  EXPECT_NE(log.find("Starting Periodic cleanup for the Backup set:"), std::string::npos);
  EXPECT_NE(log.find("] File: " + docs + "/b.jpg\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Operation completed successfully"), std::string::npos) << log;
  const std::string day = dayFileText();
  EXPECT_NE(day.find("<optype>10</optype>"), std::string::npos) << day;
  EXPECT_NE(day.find("<status>Success</status>"), std::string::npos) << day;
  // One file is counted although the list held three names: the thumbnails are not files of their
  // own in the day record.
  EXPECT_NE(day.find("<files>1</files>"), std::string::npos) << day;
}

TEST_F(PeriodicCleanupTest, TheGuardLetsAShareUpToTheLimitGoAndStopsALargerOne) {
  struct Case {
    // The limit is the highest share, in percent, that may go. Three of four files are 75 %: more
    // than 50, so that case stops, but not more than 75, so that one deletes. The boundary itself
    // is allowed.
    std::int64_t limit;
    bool deletes;
  } cases[] = {{50, false}, {75, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // Starts each case afresh: the cleanup object goes before the database it works on, and the
    // engine's log is removed so that deleteRuns() counts this case alone.
    periodic_.reset();
    db_.reset();
    fs::remove(kovra_->logPath());
    startDatabase(2);
    signIn();
    // With zero days a file is due at the pass after the one that dated it. Two passes are still
    // needed, which is why one minute is advanced between them.
    settings(true, 0, c.limit);
    // A folder of its own per case, docs50 and docs75, keeps the rows and server copies of one
    // case out of the other's counts.
    const std::string docs = home_ + "/docs" + std::to_string(c.limit);
    backupSet({{docs, true}});
    backedUp({docs + "/1.txt", docs + "/2.txt", docs + "/3.txt", docs + "/4.txt"});
    for (const char* n : {"/1.txt", "/2.txt", "/3.txt"}) fs::remove(docs + n);
    pass();  // dated
    clock_.advance(1min);
    pass();  // 3 of 4 (75 %)
    EXPECT_EQ(deleteRuns().size(), c.deletes ? 1u : 0u);
    EXPECT_EQ(fs::exists(serverCopy(docs + "/1.txt")), !c.deletes);
    const std::string log = sessionLog();
    const std::string day = dayFileText();
    std::size_t mine = 0;
    // Adds 1 for each row that names this case's folder, so rows that belong to the other case do
    // not matter.
    for (const auto& row : cleanupRows()) mine += row.find("docs" + std::to_string(c.limit)) != std::string::npos;
    if (c.deletes) {
      // Only 4.txt, which was never removed locally, keeps its row.
      EXPECT_EQ(mine, 1u);
    } else {
      EXPECT_NE(log.find("Periodic cleanup skipped deletion due to files to be deleted are greater than 50 % of the "
                         "total content. Please perform Archive Cleanup."),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("Operation failed"), std::string::npos);
      EXPECT_NE(day.find("<status>Failure</status>"), std::string::npos) << day;
      // A stopped deletion is all or nothing: the three missing files keep their rows along with
      // the one that exists.
      EXPECT_EQ(mine, 4u);
    }
    // The log and the path it came from have been read by now. Removing the folder keeps this
    // case's messages out of the next case's log.
    periodic_.reset();
    fs::remove_all(support() + "/SessionLogsNew");
  }
}

TEST_F(PeriodicCleanupTest, RootsThatCannotBeJudgedNeitherDateNorDelete) {
  startDatabase(2);
  signIn();
  settings(true, 1, 100);
  // A USB disk's folder while the disk is not mounted, and a drive of
  // /etc/fstab whose mount point is there but empty.
  const std::string usb = root_.at("/media/anna/USB/photos");
  // Two ways for a root to be out of sight: the USB folder does not exist at all, while this one
  // exists but is empty and has no mount entry. An empty mount point must not be read as "the user
  // deleted everything".
  const std::string fstabDrive = root_.at("/data/disk2");
  fs::create_directories(fstabDrive);
  root_.writeFile("/etc/fstab", "UUID=1234 /data/disk2 ext4 defaults 0 2\n");
  backupSet({{usb, true}, {fstabDrive, true}});
  // Rows are enough here, without local files or server copies: to a check that looked only at the
  // file's path, both would be missing.
  db_->updateCleanupTableWithFilePaths({usb + "/p1.jpg", fstabDrive + "/f.txt"}, "anna", "Online");
  // With a setting of one day, a file dated at the first pass would be due at the second, so five
  // daily passes leave ample room for a wrong deletion to show.
  for (int day = 0; day < 5; ++day) {
    pass();
    clock_.advance(kDay);
  }
  EXPECT_TRUE(deleteRuns().empty());
  const auto dates = syncDates();
  ASSERT_EQ(dates.size(), 2u);
  // Staying undated matters as much as not being deleted. A date written while the disk is away
  // would count those days against the file once the disk is back.
  for (const auto& d : dates) EXPECT_EQ(d.find("=20"), std::string::npos) << "dated: " << d;
}

TEST_F(PeriodicCleanupTest, OnlyProfilesWithTheSettingOnAndAStorageAccountTakePart) {
  struct Case {
    const char* name;
    bool on;
    // Three states: stated true, stated false, and nothing said at login. Only a stated false
    // keeps the profile out; silence counts as a storage account.
    std::optional<bool> isVexlo;
    bool cleaned;
  } cases[] = {{"setting off", false, std::nullopt, false},
               {"no storage account", true, false, false},
               {"storage account", true, true, true},
               {"not said", true, std::nullopt, true}};
  startDatabase(2);
  const std::string docs = home_ + "/docs";
  backupSet({{docs, true}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file never exists locally, so a pass that takes part dates its row. One pass is enough
    // to tell, since a first pass dates and does not delete.
    db_->updateCleanupTableWithFilePaths({docs + "/gone.txt"}, "anna", "Online");
    signIn(c.isVexlo);
    settings(c.on, 0, 100);
    pass();
    const auto dates = syncDates();
    ASSERT_EQ(dates.size(), 1u);
    EXPECT_EQ(dates[0].find("=20") != std::string::npos, c.cleaned) << dates[0];
    // Removes the row so that the next case begins with an undated one; a date left by an earlier
    // case would look like the work of this one.
    db_->removeDeletedFilesFromMvfile_cleanup({docs + "/"}, "anna", "Online");
    drain();
  }
}

TEST_F(PeriodicCleanupTest, AnEngineFailureKeepsWhatTheServerReportedAndReportsFailure) {
  startDatabase(2);
  signIn();
  settings(true, 0, 100);
  const std::string docs = home_ + "/docs";
  backupSet({{docs, true}});
  backedUp({docs + "/a.txt", docs + "/b.txt"});
  fs::remove(docs + "/a.txt");
  fs::remove(docs + "/b.txt");
  // This pass only dates the two files. The error is set after it, so that it meets the run that
  // deletes.
  pass();
  clock_.advance(1min);
  kovra_->exportToProcess("error=ERROR: deletion refused by the server policy");
  pass();
  // Takes the error away again, so that it does not stay in the environment for later engine runs.
  kovra_->exportToProcess();
  ASSERT_EQ(deleteRuns().size(), 1u);
  // Both went on the server: both leave the records although the run failed.
  EXPECT_TRUE(cleanupRows().empty());
  const std::string log = sessionLog();
  EXPECT_NE(log.find("Unable to delete the files Reason: ERROR: deletion refused by the server policy"), std::string::npos) << log;
  EXPECT_NE(log.find("Operation failed"), std::string::npos);
  EXPECT_NE(dayFileText().find("<status>Failure</status>"), std::string::npos);
}

TEST_F(PeriodicCleanupTest, AStorageAccountOfSeveralComputersIsCleanedFromBothRecords) {
  startDatabase(0);
  signIn();
  settings(true, 1, 100);
  // Several computers share this account, and the server keeps each one's files under its folder
  // name. /Studio therefore stands before the local path in the server copies and in the delete
  // list.
  writePlist(root_.at("/var/lib/tarsel/MultiplePCState.plist"),
             Value::makeDictionary({{"alice", Value::makeDictionary({{"MultipleMacFolderName", Value("Studio")}})}}));
  const std::string docs = home_ + "/docs";
  backupSet({{docs, true}});
  // t.txt is in the cleanup table, o.txt only in the older plain database.
  for (const std::string& p : {docs + "/t.txt", docs + "/o.txt", docs + "/kept.txt"})
    touch(serverCopy("/Studio" + p, "mervo"));
  // The one file of the three that exists locally. It is recorded in both databases and must stay
  // in both.
  touch(docs + "/kept.txt");
  db_->updateCleanupTableWithFilePaths({docs + "/t.txt", docs + "/kept.txt"}, "anna", "Online");
  const std::string ldb = root_.at("/var/lib/tarsel/users/alice/LDB");
  fs::create_directories(ldb);
  {
    // The inner block closes this handle before the cleanup opens the same database file.
    DatabaseHandle h(ldb + "/alice.mv", tarsel::test::realClock());
    ASSERT_TRUE(h.openWithOutKey());
    ASSERT_TRUE(h.executeUpdate(
        "CREATE TABLE FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
        "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, BKSET_LMD char(50), SYNC_DATE char(50))"));
    for (const std::string& p : {docs + "/o.txt", docs + "/kept.txt"})
      ASSERT_TRUE(h.executeUpdate("INSERT INTO FILE_TABLE VALUES(?, 'd', 1, 'NA', 'NA', 0, 'old', 'NA')",
                                  {SqlValue(forms_->ldbWindowsPathWithStringForPeriodicCleanup(p, true, "Studio"))}));
  }
  // A function and not a value, because the rows are read again after each pass.
  auto oldRows = [&] {
    return DatabaseFixture::rows(ldb + "/alice.mv", "SELECT FILEPATH || '=' || SYNC_DATE FROM FILE_TABLE ORDER BY 1");
  };

  pass();  // both dated, in their own records
  EXPECT_TRUE(deleteRuns().empty());
  auto old = oldRows();
  ASSERT_EQ(old.size(), 2u);
  EXPECT_NE(old[0].find("kept.txt=NA"), std::string::npos) << old[0];
  // The date of o.txt is written to the older database, the only record that knows the file. That
  // is what makes it due there a day later.
  EXPECT_NE(old[1].find("o.txt=20"), std::string::npos) << old[1];

  clock_.advance(kDay);
  pass();
  ASSERT_EQ(deleteRuns().size(), 1u);
  // Files from both records go in one run and one list. The names carry the computer's folder, as
  // the server knows them.
  EXPECT_EQ(deleteRuns()[0], (std::vector<std::string>{"/Studio" + docs + "/o.txt", "/Studio" + docs + "/t.txt"}));
  EXPECT_EQ(optionsOf(kovra_->invocations().back()).back(), "alice@server.example::mervo/");
  // A storage account's whole line: no key, password or device of its own.
  EXPECT_EQ(optionsOf(kovra_->invocations().back()),
            (std::vector<std::string>{"--delete-items", "--no-relative",
                                      "--files-from=" +
                                          root_.at("/var/lib/tarsel/users/alice/Operation/ArchiveCleanup/file_0.txt"),
                                      "--proxy=", "--port=443", "alice@server.example::mervo/"}));
  EXPECT_FALSE(fs::exists(serverCopy("/Studio" + docs + "/o.txt", "mervo")));
  EXPECT_FALSE(fs::exists(serverCopy("/Studio" + docs + "/t.txt", "mervo")));
  EXPECT_TRUE(fs::exists(serverCopy("/Studio" + docs + "/kept.txt", "mervo")));
  old = oldRows();
  ASSERT_EQ(old.size(), 1u);
  // The row of o.txt has left the older database too; without that the file would be proposed
  // again at the next pass.
  EXPECT_NE(old[0].find("kept.txt"), std::string::npos);
  const auto rows = cleanupRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("kept.txt"), std::string::npos);
}

// A backup-set folder and one whose name differs only in letter case are two
// folders: the older records of the other one are neither dated nor deleted.
TEST_F(PeriodicCleanupTest, OlderRecordsOfAFolderDifferingOnlyInCaseAreLeftAlone) {
  startDatabase(0);
  signIn();
  settings(true, 1, 100);
  writePlist(root_.at("/var/lib/tarsel/MultiplePCState.plist"),
             Value::makeDictionary({{"alice", Value::makeDictionary({{"MultipleMacFolderName", Value("Studio")}})}}));
  const std::string docs = home_ + "/docs";
  backupSet({{docs, true}});
  touch(docs + "/kept.txt");
  // This file has a server copy and an older record but no local file. If /DOCS were matched to
  // /docs without regard to case, it would look like a deleted file of the backup set.
  touch(serverCopy("/Studio" + home_ + "/DOCS/o.txt", "mervo"));
  const std::string ldb = root_.at("/var/lib/tarsel/users/alice/LDB");
  fs::create_directories(ldb);
  {
    DatabaseHandle h(ldb + "/alice.mv", tarsel::test::realClock());
    ASSERT_TRUE(h.openWithOutKey());
    ASSERT_TRUE(h.executeUpdate(
        "CREATE TABLE FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
        "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, BKSET_LMD char(50), SYNC_DATE char(50))"));
    for (const std::string& p : {docs + "/kept.txt", home_ + "/DOCS/o.txt"})
      ASSERT_TRUE(h.executeUpdate("INSERT INTO FILE_TABLE VALUES(?, 'd', 1, 'NA', 'NA', 0, 'old', 'NA')",
                                  {SqlValue(forms_->ldbWindowsPathWithStringForPeriodicCleanup(p, true, "Studio"))}));
  }
  pass();
  // One day is the configured time, so the second pass would delete whatever the first had dated.
  clock_.advance(kDay);
  pass();
  EXPECT_TRUE(deleteRuns().empty());
  EXPECT_TRUE(fs::exists(serverCopy("/Studio" + home_ + "/DOCS/o.txt", "mervo")));
  // Both rows stay NA for different reasons: kept.txt exists, and o.txt lies outside the backup
  // set.
  for (const std::string& row : DatabaseFixture::rows(ldb + "/alice.mv", "SELECT SYNC_DATE FROM FILE_TABLE"))
    EXPECT_EQ(row, "NA");
}

// The program's device ids: the id recorded for the account reaches the
// engine, the engine names the deleted item under it, and the cleanup row of
// the file goes (with an empty id the first real folder was taken for the
// device's and the row stayed, so the file was proposed again every day).
TEST_F(PeriodicCleanupTest, TheProgramsDeviceIdReachesTheEngineAndTheDeletedFilesRowGoes) {
  // Replaces the fixture's device ids, which gave DEV1 in the first test, before a pass uses them.
  // DEV7 can then come only from the plist written below.
  devices_ = std::make_shared<AccountDeviceIds>();
  writePlist(root_.at("/var/lib/tarsel/users/alice/DeviceInfo.plist"),
             Value::makeDictionary({{"device_id", Value("DEV7")}, {"server_root", Value("DEV7")}}));
  startDatabase(2);
  signIn();
  settings(true, 1, 100);
  const std::string docs = home_ + "/docs";
  backupSet({{docs, true}});
  backedUp({docs + "/gone.txt", docs + "/kept.txt"});
  fs::remove(docs + "/gone.txt");

  pass();
  clock_.advance(kDay);
  pass();
  ASSERT_EQ(deleteRuns().size(), 1u);
  const auto options = optionsOf(kovra_->invocations().back());
  EXPECT_NE(std::find(options.begin(), options.end(), "--device-id=DEV7"), options.end());
  const auto rows = cleanupRows();
  // One row left means that the name the engine reported was matched back to the local path of
  // gone.txt.
  ASSERT_EQ(rows.size(), 1u) << rows.front();
  EXPECT_NE(rows[0].find("kept.txt"), std::string::npos);
  EXPECT_NE(sessionLog().find("] File: " + docs + "/gone.txt\n"), std::string::npos) << sessionLog();
}

// An account without a recorded device id: no engine run (it would delete
// under the wrong names), the rows stay, the pass reports the failure.
TEST_F(PeriodicCleanupTest, WithoutADeviceIdADedupAccountsDeletionDoesNotRun) {
  // The same class as in the test above, but here no DeviceInfo.plist is written, so there is no
  // id to find.
  devices_ = std::make_shared<AccountDeviceIds>();
  startDatabase(2);
  signIn();
  settings(true, 1, 100);
  const std::string docs = home_ + "/docs";
  backupSet({{docs, true}});
  backedUp({docs + "/gone.txt"});
  fs::remove(docs + "/gone.txt");

  pass();
  clock_.advance(kDay);
  // The file is due at this pass, so it is the lack of an id that holds the deletion back and not
  // the date.
  pass();
  EXPECT_TRUE(deleteRuns().empty());
  EXPECT_TRUE(fs::exists(serverCopy(docs + "/gone.txt")));
  // The row has to stay: the file is still on the server, and its row is what lets a later pass
  // try again.
  EXPECT_EQ(cleanupRows().size(), 1u);
  EXPECT_NE(sessionLog().find("no device id is recorded for the account"), std::string::npos) << sessionLog();
  EXPECT_NE(dayFileText().find("<status>Failure</status>"), std::string::npos);
}

}  // namespace
}  // namespace tarsel::test
