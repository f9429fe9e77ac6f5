/*
 * Feeds pending files and direct batches of rows to the local database wrapper and reads the
 * master back with plain SQL. Some tests open one pending file and merge it; others run the
 * cleanup of a folder, which merges what is pending and removes a file once its rows are in. The
 * later tests look at locks, rollbacks, checkpoints and interruptions. To look inside a pause they
 * stop the clock's driver, merge on a second thread, wait for it to sleep on the clock, and
 * restart the driver before joining.
 */
#include <filesystem>
#include <thread>

#include "tests/daemon/database/local/LocalTestSupport.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

class LocalMerge : public LocalDbTest {
 protected:
  // Each test starts on a master without files, so the expected lists hold just what the test
  // merged.
  void SetUp() override { makeMaster(folder_); }

  // Merges one pending database file through a fresh wrapper.
  bool merge(const std::string& mvt, std::string* error = nullptr) {
    // A new wrapper for each call keeps state of an earlier merge out of the next one. The wrapper
    // wants the folder and the bare file name separately, hence filename(). If opening fails,
    // `error` stays untouched.
    auto w = wrapper();
    if (!w->openDatabaseAtPath(folder_, fs::path(mvt).filename().string())) return false;
    return w->updateMasterDatabase(folder_, "bob", error);
  }

  std::vector<std::string> master(const std::string& sql) { return rows(folder_ + "bob.mvenc", sql); }
  std::vector<std::string> folders() { return master("SELECT NAME FROM mvfolder ORDER BY NAME"); }
  std::vector<std::string> files() {
    // Gives lines such as "'c.txt' in '/a/b/'", with the stored quotes. The inner join drops a
    // file whose DIRID has no folder row, so an orphaned file shows up as a missing line.
    return master("SELECT f.NAME || ' in ' || d.NAME FROM mvfile f JOIN mvfolder d USING (DIRID) ORDER BY 1");
  }

  const std::string folder_ = ldb();
};

TEST_F(LocalMerge, NewPathGetsItsFolderRowsAndAFileRowOfTheFixedValues) {
  ASSERT_TRUE(merge(writePending(folder_, {record("/a/b/c.txt", 42, 1, "F9"), record("/a/b/pic.JPG")})));
  // Sorted by DIRID, the rows show the order of the ids: "/a/b/" has a lower one than its parent
  // "/a/". Folder rows made for a file's path have an empty date and the size 1024.
  EXPECT_EQ(master("SELECT NAME, FILE_LMD, FILE_SIZE, LEVEL_NO FROM mvfolder ORDER BY DIRID"),
            (std::vector<std::string>{"'/'||1024|0", "'/a/b/'||1024|0", "'/a/'||1024|0"}));
  // The record's version lands in FILE_OR_FOLDER and its folder id in FOLDER_ID ("F9" for the
  // first file). THUMB is 1 for "pic.JPG" and 0 for "c.txt", so the upper-case extension counts as
  // a picture too.
  EXPECT_EQ(master("SELECT d.NAME, f.NAME, f.FILE_LMD, f.FILE_SIZE, f.FILE_OR_FOLDER, f.BKSET_LMD, f.SYNC_DATE, "
                   "f.BACKUP_STATUS, f.BKSET_NAME, f.HASH_VALUE, f.THUMB, f.FOLDER_ID, f.MPC, f.ENC_NAME "
                   "FROM mvfile f JOIN mvfolder d USING (DIRID) ORDER BY f.NAME"),
            (std::vector<std::string>{
                "'/a/b/'|'c.txt'|2024-01-02 03:04:05|42|1|NA|NA|1|Default Backupset|1000001|0|F9|Studio|enc-/a/b/c.txt",
                "'/a/b/'|'pic.JPG'|2024-01-02 03:04:05|10|1|NA|NA|1|Default Backupset|1000001|1|F1|Studio|"
                "enc-/a/b/pic.JPG"}));
}

TEST_F(LocalMerge, ExistingFileIsUpdatedAndKeepsItsVersionForVersionOne) {
  struct Step {
    int version;
    std::int64_t size;
    std::string expected;  // FILE_SIZE|FILE_OR_FOLDER after the merge
  };
  // The steps build on each other in one master. Version 2 is stored as 2; version 1 then updates
  // the size to 20 but leaves the 2 in place; version 3 replaces it. Another order would need
  // other expected values.
  for (const Step& s : {Step{2, 10, "10|2"}, Step{1, 20, "20|2"}, Step{3, 30, "30|3"}}) {
    ASSERT_TRUE(merge(writePending(folder_, {record("/a/c.txt", s.size, s.version)})));
    EXPECT_EQ(master("SELECT FILE_SIZE, FILE_OR_FOLDER FROM mvfile"), std::vector<std::string>{s.expected})
        << "version " << s.version;
  }
}

TEST_F(LocalMerge, NamesDifferingOnlyInCaseAreTwoFiles) {
  // The paths differ in case once in the file name and once in the folder name. SQLite's LIKE
  // ignores the case of ASCII letters by default, so a lookup built on it alone would mix these
  // rows up.
  ASSERT_TRUE(merge(writePending(folder_, {record("/d/A.txt"), record("/d/a.txt"), record("/D/a.txt")})));
  EXPECT_EQ(files(), (std::vector<std::string>{"'A.txt' in '/d/'", "'a.txt' in '/D/'", "'a.txt' in '/d/'"}));
}

TEST_F(LocalMerge, DeletionsStopAtComponentBoundariesAndTakeWildcardsLiterally) {
  ASSERT_TRUE(merge(writePending(folder_, {record("/a/b/c.txt"), record("/a/b/d/e.txt"), record("/a/bc/f.txt"),
                                           record("/x_y/g.txt"), record("/xZy/h.txt"), record("/p%/i.txt"),
                                           record("/pq/j.txt"), record("/m/n.txt"), record("/m/o.txt"),
                                           record("/k/l.txt"), record("/kk/l.txt")})));
  // A path ending in "/" deletes a folder with all below it, one without deletes a single file.
  // "/a/b/" takes "/a/b/d/" along but not "/a/bc/", and "/k/" spares "/kk/". In a LIKE pattern "_"
  // would also match the Z of "/xZy/", and "%" the q of "/pq/", so both must be taken as plain
  // characters.
  ASSERT_TRUE(merge(writePending(folder_, {}, {"/a/b/", "/x_y/", "/p%/", "/m/n.txt", "/k/"})));
  EXPECT_EQ(files(), (std::vector<std::string>{"'f.txt' in '/a/bc/'", "'h.txt' in '/xZy/'", "'j.txt' in '/pq/'",
                                               "'l.txt' in '/kk/'", "'o.txt' in '/m/'"}));
  // The rows of the deleted folders and of their sub-folders are gone as well. "/m/" stays,
  // because only one of its files was deleted.
  EXPECT_EQ(folders(), (std::vector<std::string>{"'/'", "'/a/'", "'/a/bc/'", "'/kk/'", "'/m/'", "'/pq/'",
                                                 "'/xZy/'"}));
}

TEST_F(LocalMerge, RowWithANullValueIsSkipped) {
  // The fourth argument is the folder id, NULL here. The row is passed over without failing the
  // merge, and the next row is still taken.
  ASSERT_TRUE(merge(writePending(folder_, {record("/n/none.txt", 1, 1, SqlValue()), record("/n/some.txt")})));
  EXPECT_EQ(files(), std::vector<std::string>{"'some.txt' in '/n/'"});
}

TEST_F(LocalMerge, PausesAfterEveryFiftyStatements) {
  std::vector<LocalTSDatabaseWrapper::Record> records;
  for (int i = 0; i < 99; ++i) records.push_back(record("/p/f" + std::to_string(i)));
  // No row matches the path to delete, but its deletion still counts as a statement.
  const std::string mvt = writePending(folder_, records, {"/gone.txt"});
  auto w = wrapper();
  ASSERT_TRUE(w->openDatabaseAtPath(folder_, fs::path(mvt).filename().string()));
  // The time is taken from the test clock. With a pause after statements 50 and 100, 200 ms in all
  // means 100 ms for each pause.
  const auto start = clock_->uptime();
  ASSERT_TRUE(w->updateMasterDatabase(folder_, "bob"));
  // One folder insert, 99 file inserts and one deletion: 101 statements, two pauses.
  EXPECT_EQ(clock_->uptime() - start, std::chrono::milliseconds(200));
}

TEST_F(LocalMerge, BusyMasterStopsTheMergeAndThePendingFileWaits) {
  const std::string mvt = writePending(folder_, {record("/q/1.txt"), record("/q/2.txt")});
  DatabaseHandle other(folder_ + "bob.mvenc", tarsel::test::realClock());
  ASSERT_TRUE(other.open());
  // Holds the write lock on the master until the commit below, so the merge cannot begin its own
  // transaction.
  ASSERT_TRUE(other.beginExclusiveTransaction());
  std::string error;
  EXPECT_FALSE(merge(mvt, &error));
  EXPECT_NE(error.find("locked"), std::string::npos) << error;
  auto w = wrapper();
  // Cleanup answers yes even though the file could not be merged; whether the pending file still
  // exists is what tells the outcome.
  EXPECT_TRUE(w->cleanupDatabaseAtPath(folder_, "bob"));
  EXPECT_TRUE(fs::exists(mvt)) << "kept for the next run";
  ASSERT_TRUE(other.commit());
  other.close();
  // The same wrapper succeeds now that the lock is gone, so the failed attempt left nothing behind
  // that blocks a retry.
  EXPECT_TRUE(w->cleanupDatabaseAtPath(folder_, "bob"));
  EXPECT_FALSE(fs::exists(mvt));
  EXPECT_EQ(files().size(), 2u);
}

// A transaction SQLite rolls back by itself (full disk, I/O error, no memory)
// is stood in for by a trigger raising ROLLBACK on the second of three rows.
TEST_F(LocalMerge, RolledBackMergeFailsAndKeepsThePendingFile) {
  // The tripled quotes are SQL escaping for the stored name with its quotes. RAISE(ROLLBACK) ends
  // the whole transaction: row 1 is undone, and a later statement such as the insert of row 3
  // would run and commit on its own. A merge that looked only at its last statement would take
  // this for success. The handle closes with the lambda and so holds no lock during the merge.
  auto setTrigger = [&](bool on) {
    DatabaseHandle db(folder_ + "bob.mvenc", tarsel::test::realClock());
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.executeUpdate(on ? "CREATE TRIGGER full BEFORE INSERT ON mvfile WHEN NEW.NAME = '''2.txt''' "
                                      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END"
                                    : "DROP TRIGGER full"));
  };
  setTrigger(true);
  const std::string mvt = writePending(folder_, {record("/t/1.txt"), record("/t/2.txt"), record("/t/3.txt")});
  auto w = wrapper();
  EXPECT_TRUE(w->cleanupDatabaseAtPath(folder_, "bob"));
  EXPECT_TRUE(fs::exists(mvt)) << "rows that never committed keep their pending file";

  std::string error;
  // A direct write meets the same trigger on its second record and has to report the lost
  // transaction to its caller.
  EXPECT_FALSE(w->updateMasterDatabaseTable(folder_, "bob", {record("/d/1.txt"), record("/d/2.txt")}, "Insert",
                                            &error));
  EXPECT_NE(error.find("rolled back"), std::string::npos) << error;

  setTrigger(false);
  EXPECT_TRUE(w->cleanupDatabaseAtPath(folder_, "bob"));
  EXPECT_FALSE(fs::exists(mvt));
  // All three pending rows arrive on the retry. The "/d/" rows of the direct write do not, because
  // no pending file kept them.
  EXPECT_EQ(files(), (std::vector<std::string>{"'1.txt' in '/t/'", "'2.txt' in '/t/'", "'3.txt' in '/t/'"}));
}

// The pauses fall between committed slices: while the merge pauses, another
// connection can write (inside one transaction it would wait for the whole
// merge, and a writer's batch would be dropped after its busy interval).
TEST_F(LocalMerge, PausesFallBetweenCommittedSlices) {
  constexpr int kSlice = LocalTSDatabaseWrapper::kSliceStatements;
  std::vector<LocalTSDatabaseWrapper::Record> records;
  // With the folder insert this makes kSlice + 21 statements: one full slice, one pause, and a
  // second slice of 21.
  for (int i = 0; i < kSlice + 20; ++i) records.push_back(record("/s/f" + std::to_string(i)));
  const std::string mvt = writePending(folder_, records);
  driver_->stop();  // time stands still: the merge waits in its first pause
  auto w = wrapper();
  ASSERT_TRUE(w->openDatabaseAtPath(folder_, fs::path(mvt).filename().string()));
  std::thread merger([&] { EXPECT_TRUE(w->updateMasterDatabase(folder_, "bob")); });
  ASSERT_TRUE(clock_->waitForWaiters(1)) << "the merge pauses";
  // One folder insert and the file inserts after it make the first slice.
  EXPECT_EQ(master("SELECT count(*) FROM mvfile"), std::vector<std::string>{std::to_string(kSlice - 1)});
  {
    // The begin would fail if the paused merge still had a write transaction open. The commit has
    // to come before the driver starts again, or the resumed merge would find the master locked.
    DatabaseHandle other(folder_ + "bob.mvenc", tarsel::test::realClock());
    ASSERT_TRUE(other.open());
    EXPECT_TRUE(other.beginExclusiveTransaction()) << "the pause holds no lock";
    EXPECT_TRUE(other.commit());
  }
  driver_->start();
  merger.join();
  EXPECT_EQ(master("SELECT count(*) FROM mvfile"), std::vector<std::string>{std::to_string(kSlice + 20)});
}

// The slices commit to the write-ahead log without a sync; the merge reports
// success only once the log is in the database file. Another connection keeps
// the master open, so closing the merge's own handle checkpoints nothing: the
// database file alone, copied as a power loss would leave it with the log's
// unsynced tail gone, holds every row.
TEST_F(LocalMerge, MergeReportsSuccessOnlyWithItsRowsInTheDatabaseFile) {
  // The count query further down makes this connection really read the master. Its result set
  // closes at once, because an open read would keep a snapshot and could hold back the checkpoint
  // under test.
  DatabaseHandle other(folder_ + "bob.mvenc", tarsel::test::realClock());
  ASSERT_TRUE(other.open());
  ASSERT_EQ(rows(folder_ + "bob.mvenc", "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  { ResultSet rs = other.executeQuery("SELECT count(*) FROM mvfile"); ASSERT_TRUE(rs.next()); }
  ASSERT_TRUE(merge(writePending(folder_, {record("/l/1.txt"), record("/l/2.txt"), record("/l/m/3.txt")})));

  const std::string copy = root_.at("copy/");
  fs::create_directories(copy);
  fs::copy_file(folder_ + "bob.mvenc", copy + "bob.mvenc");
  EXPECT_EQ(rows(copy + "bob.mvenc", "SELECT count(*) FROM mvfile"), std::vector<std::string>{"3"});
  EXPECT_EQ(rows(folder_ + "bob.mvenc", "PRAGMA journal_mode"), std::vector<std::string>{"wal"})
      << "the master keeps its write-ahead log";
}

// A reader on an older snapshot holds the end's checkpoint back: the log file
// itself is synced and the merge completes.
TEST_F(LocalMerge, ReaderHoldingTheCheckpointBackDoesNotFailTheMerge) {
  // Gives the reader a state to hold on to: one file, before the next two are merged.
  ASSERT_TRUE(merge(writePending(folder_, {record("/h/1.txt")})));
  DatabaseHandle reader(folder_ + "bob.mvenc", tarsel::test::realClock());
  ASSERT_TRUE(reader.open());
  // A deferred transaction takes its snapshot at the first read, not at its begin, so the SELECT
  // below is what pins the old state.
  ASSERT_TRUE(reader.beginDeferredTransaction());
  {
    ResultSet rs = reader.executeQuery("SELECT count(*) FROM mvfile");
    ASSERT_TRUE(rs.next());
    EXPECT_EQ(rs.int64(0), 1);
  }
  const std::string mvt = writePending(folder_, {record("/h/2.txt"), record("/h/3.txt")});
  auto w = wrapper();
  EXPECT_TRUE(w->cleanupDatabaseAtPath(folder_, "bob"));
  // The removed pending file is the proof that the merge counted as complete, since cleanup also
  // answers yes for files it could not merge.
  EXPECT_FALSE(fs::exists(mvt));
  ASSERT_TRUE(reader.commit());
  EXPECT_EQ(files(), (std::vector<std::string>{"'1.txt' in '/h/'", "'2.txt' in '/h/'", "'3.txt' in '/h/'"}));
}

// A merge cut off between two slices (the process gone while it paused: the
// master's files as they are on disk then) runs again from its pending file
// and ends with the rows of an uninterrupted merge.
TEST_F(LocalMerge, MergeCutOffBetweenSlicesRunsAgainFromItsPendingFile) {
  constexpr int kSlice = LocalTSDatabaseWrapper::kSliceStatements;
  std::vector<LocalTSDatabaseWrapper::Record> records;
  // Each file has its own size, so a row mixed up with another would show in the comparison at the
  // end.
  for (int i = 0; i < kSlice + 20; ++i) records.push_back(record("/c/f" + std::to_string(i), 10 + i));
  const std::string mvt = writePending(folder_, records, {"/gone/"});
  const std::string cut = ldb("drive/TarselLocal/bob/LDBNEW/8/");
  makeMaster(cut);
  driver_->stop();  // time stands still: the merge waits in its first pause
  auto w = wrapper();
  ASSERT_TRUE(w->openDatabaseAtPath(folder_, fs::path(mvt).filename().string()));
  std::thread merger([&] { EXPECT_TRUE(w->updateMasterDatabase(folder_, "bob")); });
  ASSERT_TRUE(clock_->waitForWaiters(1)) << "the merge pauses";
  // The merge sleeps during the copy, so the database and its log do not change and fit together.
  // They replace the master made for the second folder.
  for (const std::string name : {"bob.mvenc", "bob.mvenc-wal"})
    fs::copy_file(folder_ + name, cut + name, fs::copy_options::overwrite_existing);
  // The "-shm" file is only an index of the log. SQLite builds it anew from the copied log, while
  // one left from the replaced master would not match.
  fs::remove(cut + "bob.mvenc-shm");
  fs::copy_file(mvt, cut + fs::path(mvt).filename().string());
  driver_->start();
  merger.join();
  EXPECT_EQ(rows(cut + "bob.mvenc", "SELECT count(*) FROM mvfile"), std::vector<std::string>{std::to_string(kSlice - 1)})
      << "the copy holds the first slice only";

  auto again = wrapper();
  // The second run meets kSlice - 1 files that are already there and updates them, then inserts
  // the remaining 21. Equal rows on both sides show that the repeat neither doubles nor loses one.
  EXPECT_TRUE(again->cleanupDatabaseAtPath(cut, "bob"));
  EXPECT_FALSE(fs::exists(cut + fs::path(mvt).filename().string()));
  const std::string all = "SELECT d.NAME, f.NAME, f.FILE_SIZE, f.FILE_OR_FOLDER FROM mvfile f JOIN mvfolder d "
                          "USING (DIRID) ORDER BY f.NAME";
  const auto merged = rows(folder_ + "bob.mvenc", all);
  EXPECT_EQ(merged.size(), static_cast<std::size_t>(kSlice + 20));
  EXPECT_EQ(rows(cut + "bob.mvenc", all), merged);
  EXPECT_EQ(rows(cut + "bob.mvenc", "SELECT NAME FROM mvfolder ORDER BY NAME"), folders());
}

TEST_F(LocalMerge, MasterThatIsNotOursFailsTheMergeWithoutLosingThePendingFile) {
  const std::string other = root_.at("plain/");
  fs::create_directories(other);
  {
    DatabaseHandle plain(other + "bob.mvenc", tarsel::test::realClock());
    // Created without a key, unlike the masters of the other tests, so the wrapper cannot use it
    // as its own.
    ASSERT_TRUE(plain.openWithOutKey());
    ASSERT_TRUE(plain.executeUpdate("CREATE TABLE t (x)"));
  }
  const std::string mvt = writePending(other, {record("/r/1.txt")});
  auto w = wrapper();
  EXPECT_TRUE(w->cleanupDatabaseAtPath(other, "bob"));
  EXPECT_TRUE(fs::exists(mvt));
}

TEST_F(LocalMerge, DirectWriteInsertsUpdatesAndDeletes) {
  auto w = wrapper();
  // A direct write goes straight to the master without a pending file. The second call sends
  // version 1 for "1.txt", so its size becomes 6 and its version stays 2, the same rule as in a
  // merge.
  ASSERT_TRUE(w->updateMasterDatabaseTable(folder_, "bob", {record("/w/1.txt", 5, 2), record("/w/x/2.txt")}, "Insert"));
  ASSERT_TRUE(w->updateMasterDatabaseTable(folder_, "bob", {record("/w/1.txt", 6, 1)}, "Insert"));
  EXPECT_EQ(master("SELECT NAME, FILE_SIZE, FILE_OR_FOLDER FROM mvfile ORDER BY NAME"),
            (std::vector<std::string>{"'1.txt'|6|2", "'2.txt'|10|1"}));
  // A record for "Delete" holds only the path, and the "/" at its end again means the whole
  // folder.
  ASSERT_TRUE(w->updateMasterDatabaseTable(folder_, "bob", {{"/w/x/"}}, "Delete"));
  EXPECT_EQ(files(), std::vector<std::string>{"'1.txt' in '/w/'"});
}

TEST_F(LocalMerge, DedupDirectWriteWithoutChecksumOnlyRefreshes) {
  storage_->dedup.insert("dd");
  const std::string dir = root_.at("acct/dd/");
  makeMaster(dir, "dd");
  auto dedupRecord = [](const std::string& path, const std::string& checksum, std::int64_t size) {
    LocalTSDatabaseWrapper::Record r = record(path, size);
    // Records of a de-duplicating account carry the checksum as their second value, right after
    // the path.
    r.insert(r.begin() + 1, SqlValue(checksum));
    return r;
  };
  auto w = wrapper();
  // An empty checksum never creates a row, so "new.txt" is missing from the result. For "a.txt",
  // which the second call created with "abc", the third call changes the size to 7 and keeps the
  // checksum.
  ASSERT_TRUE(w->updateMasterDatabaseTable(dir, "dd", {dedupRecord("/m/new.txt", "", 1)}, "Insert"));
  ASSERT_TRUE(w->updateMasterDatabaseTable(dir, "dd", {dedupRecord("/m/a.txt", "abc", 1)}, "Insert"));
  ASSERT_TRUE(w->updateMasterDatabaseTable(dir, "dd", {dedupRecord("/m/a.txt", "", 7)}, "Insert"));
  EXPECT_EQ(rows(dir + "dd.mvenc", "SELECT NAME, CHECKSUM, FILE_SIZE FROM mvfile"),
            std::vector<std::string>{"'a.txt'|abc|7"});
}

}  // namespace
}  // namespace tarsel::test
