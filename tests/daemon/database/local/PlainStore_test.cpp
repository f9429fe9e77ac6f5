// The older plain local database: pending records, the four merge phases,
// folder sizes and quota, on real SQLite files.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/database/local/TSDatabaseWrapper.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using Record = TSDatabaseWrapper::Record;

// Pending files are written, merged into alice.mv, and read back over a separate connection
// without a key. Helpers that write or merge use a new wrapper each time, so nothing carries over
// between steps except the files and the clock.
class PlainStoreTest : public ::testing::Test {
 protected:
  // File names are appended directly to this path, so the closing slash is required.
  std::string folder() const { return root_.at("ldb/alice/"); }

  // One finished pending database holding `records` (9 values each).
  void writePending(const std::vector<Record>& records) {
    // The rows go into FILE_TABLE_TEMP inside one transaction. Commit comes before closing, after
    // which the file is ready for the merge.
    TSDatabaseWrapper w(clock_);
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder(), "alice", 0));
    w.beginTransaction();
    for (const auto& r : records) ASSERT_TRUE(w.insertValues(r, "FILE_TABLE_TEMP"));
    w.commitTransaction();
    w.unInitializeDatabase();
  }
  // Nine values, with the operation type at index 6 and the two dates of the set and the sync
  // after it. For RENAME the lmd argument carries the new path instead of a date.
  static Record op(const std::string& type, const std::string& path, const std::string& lmd = "d1",
                   std::int64_t size = 5, bool folder = false) {
    return Record{path, lmd, size, "NA", "NA", folder, type, "b1", "s1"};
  }
  // path -> "lmd|size|bkset|sync" of the master.
  std::map<std::string, std::string> rows() {
    // The map is ordered by path, so results can be compared whole without regard to the order of
    // the rows.
    DatabaseHandle db(folder() + "alice.mv", clock_);
    EXPECT_TRUE(db.openWithOutKey());
    std::map<std::string, std::string> out;
    ResultSet rs = db.executeQuery("SELECT FILEPATH, FILE_LMD, FILE_SIZE, BKSET_LMD, SYNC_DATE FROM FILE_TABLE");
    while (rs.next()) out[rs.text(0)] = rs.text(1) + "|" + rs.text(2) + "|" + rs.text(3) + "|" + rs.text(4);
    return out;
  }
  bool merge() {
    TSDatabaseWrapper w(clock_);
    return w.cleanupDatabaseAtPath(folder(), "alice");
  }
  // Both extensions count, so a file that was never finished is noticed as well as one waiting for
  // the merge.
  int pendingFiles() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().extension() == ".mvt" || e.path().extension() == ".progress") ++n;
    return n;
  }

  test::TempRoot root_;
  // The clock is declared before the driver that refers to it, so it is built first and destroyed
  // last.
  VirtualClock clock_{VirtualClock::defaultStart()};
  // The store pauses on the clock (the one-second stamp pause, the merge's pacing).
  test::BackgroundClockDriver driver_{clock_};
};

TEST_F(PlainStoreTest, PendingDatabaseIsRenamedAndMergedWithEveryPhase) {
  {
    // Rows put straight into the master have eight values, without an operation type. The block
    // closes this wrapper before the pending file is written.
    TSDatabaseWrapper w(clock_);
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder(), "alice", 1));
    for (const char* p : {"\\\\A\\old\\x", "\\\\A\\old\\y\\z", "\\\\A\\gone\\f", "\\\\A\\gone\\g", "\\\\A\\keep",
                          "\\\\A\\gonex", "\\\\A\\file"})
      ASSERT_TRUE(w.insertRecord(Record{p, "d0", 1, "NA", "NA", false, "b0", "s0"}, false, 1));
  }
  // One operation of each kind goes into a single file. "gone\" must take f and g but not gonex,
  // and the rename must carry the nested y\z along with x.
  writePending({op("INSERT", "\\\\A\\new", "d1", 7), op("INSERT", "\\\\A\\keep", "d2", 9),
                op("DELETE", "\\\\A\\gone\\"), op("UPDATE", "\\\\A\\file", "d3", 11),
                op("RENAME", "\\\\A\\old\\", "\\\\A\\fresh\\", 0, true)});
  EXPECT_EQ(pendingFiles(), 1);
  EXPECT_TRUE(merge());
  EXPECT_EQ(pendingFiles(), 0);
  // Seven rows lose two and gain one, leaving six. The insert on keep replaces its dates with b1
  // and s1, while the update on file changes only lmd and size and leaves b0 and s0.
  const std::map<std::string, std::string> want{
      {"\\\\A\\new", "d1|7|b1|s1"},    {"\\\\A\\keep", "d2|9|b1|s1"},       {"\\\\A\\file", "d3|11|b0|s0"},
      {"\\\\A\\fresh\\x", "d0|1|b0|s0"}, {"\\\\A\\fresh\\y\\z", "d0|1|b0|s0"}, {"\\\\A\\gonex", "d0|1|b0|s0"},
  };
  EXPECT_EQ(rows(), want);
}

TEST_F(PlainStoreTest, ApostrophesPercentAndUnderscoreArePlainCharacters) {
  writePending({op("INSERT", "\\\\A\\Bob's\\f"), op("INSERT", "\\\\A\\a_b\\f"), op("INSERT", "\\\\A\\axb\\f")});
  ASSERT_TRUE(merge());
  // In a LIKE pattern the underscore matches any single character, so an unescaped delete of a_b
  // would also remove axb. The apostrophe in Bob's would end an SQL string early if it were pasted
  // in unquoted.
  writePending({op("DELETE", "\\\\A\\a_b\\"), op("RENAME", "\\\\A\\Bob's\\f", "\\\\A\\Bob's\\g")});
  ASSERT_TRUE(merge());
  EXPECT_EQ(rows().count("\\\\A\\axb\\f"), 1u);
  EXPECT_EQ(rows().count("\\\\A\\a_b\\f"), 0u);
  EXPECT_EQ(rows().count("\\\\A\\Bob's\\g"), 1u);
}

TEST_F(PlainStoreTest, SixColumnMasterGainsTheDateColumns) {
  fs::create_directories(folder());
  {
    DatabaseHandle db(folder() + "alice.mv", clock_);
    ASSERT_TRUE(db.openWithOutKey());
    // This table lacks BKSET_LMD and SYNC_DATE. The merge has to add them before it can store the
    // new row, and the existing row then reads NA in both.
    ASSERT_TRUE(db.executeUpdate(
        "CREATE TABLE FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
        "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool)"));
    ASSERT_TRUE(db.executeUpdate("INSERT INTO FILE_TABLE VALUES('\\\\old', 'd', 3, 'NA', 'NA', 0)"));
  }
  writePending({op("INSERT", "\\\\new")});
  ASSERT_TRUE(merge());
  EXPECT_EQ(rows()["\\\\old"], "d|3|NA|NA");
  EXPECT_EQ(rows()["\\\\new"], "d1|5|b1|s1");
}

TEST_F(PlainStoreTest, UnreadableMasterKeepsThePendingFile) {
  writePending({op("INSERT", "\\\\new")});
  fs::create_directories(folder() + "alice.mv");  // a folder where the master should be
  // A true result does not prove that anything was merged. The pending file that is still there
  // shows that its records were kept for a later attempt.
  EXPECT_TRUE(merge());
  EXPECT_EQ(pendingFiles(), 1);
}

TEST_F(PlainStoreTest, FolderSizeQuotaAndSearch) {
  {
    TSDatabaseWrapper w(clock_);
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder(), "alice", 1));
    // Listing mode on an existing table is success too.
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder(), "alice", 1));
    // Under docs lie 100 and 50, making 150 in two files. The entry named docs itself and the one
    // in docsx are left out of the folder's size but count towards the quota: 150 + 7 + 1 = 158.
    for (auto [p, s] : std::vector<std::pair<std::string, int>>{
             {"\\\\A\\docs\\a", 100}, {"\\\\A\\docs\\b\\c", 50}, {"\\\\A\\docsx\\d", 7}, {"\\\\A\\docs", 1}})
      ASSERT_TRUE(w.insertRecord(Record{p, "d", s, "NA", "NA", false, "NA", "NA"}, false, 1));
  }
  TSDatabaseWrapper w(clock_);
  // Starting at -1 shows that the call really sets the count.
  std::int64_t count = -1;
  EXPECT_EQ(w.getFolderSize(folder(), "\\\\A\\docs", &count, "alice", false), 150.0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(w.usedQuotaForUser("alice", folder(), "alice", std::nullopt, false), 158.0);
  std::string error;
  // A missing database also gives 0.0, so only the error text tells it from an empty folder.
  EXPECT_EQ(w.getFolderSize(root_.at("nowhere/"), "\\\\A", &count, "alice", false, &error), 0.0);
  EXPECT_FALSE(error.empty());

  // The search runs on an opened database. The star matches any continuation, so docsx\d is found
  // too, and findNext ends the walk with an empty result and "No Records".
  ASSERT_TRUE(w.openDatabaseAtPath(folder(), "alice.mv"));
  auto first = w.findFirst("\\\\A\\docs*");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "\\\\A\\docs");
  std::vector<std::string> found{first->path};
  while (auto next = w.findNext(&error)) found.push_back(next->path);
  EXPECT_EQ(found.size(), 4u);
  EXPECT_EQ(error, "No Records");
}

// The used quota counts the waiting pending files without merging them and
// without a copy of the master: the master and the pending files stay as
// they were.
TEST_F(PlainStoreTest, UsedQuotaWithPendingFilesLeavesTheMasterAndThePendingFiles) {
  writePending({op("INSERT", "\\\\A\\a.txt", "d1", 100), op("INSERT", "\\\\A\\b.txt", "d1", 200),
                op("INSERT", "\\\\A\\d\\c.txt", "d1", 400)});
  ASSERT_TRUE(merge());
  clock_.advance(std::chrono::seconds(2));
  // The master holds 100 + 200 + 400 = 700. Deleting a.txt and folder d takes away 500, b.txt
  // grows by 50 and e.txt adds 8, which gives 258.
  writePending({op("INSERT", "\\\\A\\e.txt", "d2", 8), op("DELETE", "\\\\A\\a.txt"), op("DELETE", "\\\\A\\d\\", "d", 0, true),
                op("INSERT", "\\\\A\\b.txt", "d3", 250)});
  const auto before = rows();
  TSDatabaseWrapper w(clock_);
  std::string error;
  EXPECT_EQ(w.usedQuotaWithPendingMerged(folder(), "alice", std::nullopt, &error), 258.0) << error;
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(pendingFiles(), 1);
  // With no database folder the result is empty, not zero.
  EXPECT_FALSE(w.usedQuotaWithPendingMerged(root_.at("nowhere/"), "alice", std::nullopt, &error));
  // Merged for real, the master gives the same sum.
  ASSERT_TRUE(merge());
  // The real merge must agree with the sum worked out beforehand, so both ways of counting have to
  // treat the operations alike.
  EXPECT_EQ(w.usedQuotaForUser("alice", folder(), "alice", std::nullopt, false), 258.0);
}

TEST_F(PlainStoreTest, RecordLengthsAreChecked) {
  TSDatabaseWrapper w(clock_);
  ASSERT_TRUE(w.initializeDatabaseAtPath(folder(), "alice", 0));
  // insertRecord accepts eight values, since the operation type is not among them. insertValues
  // writes to the pending table directly and needs all nine, so the same eight are refused there.
  EXPECT_FALSE(w.insertRecord(Record{"\\\\a", "d", 1}, false, 0));
  EXPECT_FALSE(w.insertValues(Record{"\\\\a", "d", 1, "", "", false, "NA", "NA"}, "FILE_TABLE_TEMP"));
  EXPECT_TRUE(w.deleteRecord("\\\\a", false, 0));
  EXPECT_TRUE(w.insertRecord(Record{"\\\\b", "d", 1, "", "", false, "NA", "NA"}, false, 0));
}

}  // namespace
}  // namespace tarsel
