// The checksum record insert writes its rows many to a statement: the rows
// it leaves must be those that writing each record on its own leaves, a row
// SQLite refuses fails alone, and the pauses and the stop flag still fall
// between the same rows.
#include <algorithm>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/ChecksumRecordWriter.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;

ChecksumRecord checksumRecord(const std::string& path, const std::string& checksum,
                              const std::string& lmd = "03-01-2024 09:15:00") {
  ChecksumRecord r;
  r.fileName = path;
  r.checksum = checksum;
  r.lmd = lmd;
  r.fileSize = static_cast<std::int64_t>(path.size());
  r.fileSeekId = "fs-" + checksum;
  r.folderSeekId = "ds-" + dbforms::parentPath(path);
  r.fullPathSeekId = "ps-" + path;
  return r;
}

// 130 files over three folders (statements of 50 rows, and a last short
// one), with a file met twice inside one statement (the second record
// wins), a file already stored with an earlier date in the middle of a
// statement, and names that need quoting.
std::vector<ChecksumRecord> walkOf130() {
  std::vector<ChecksumRecord> out;
  for (int i = 0; i < 130; ++i) {
    const std::string folder = i < 40 ? "/a" : i < 90 ? "/a/b" : "/c d";
    out.push_back(checksumRecord(folder + "/f" + std::to_string(i) + (i % 7 == 0 ? "'q.jpg" : ".txt"),
                                 "C" + std::to_string(i)));
  }
  out[20] = checksumRecord("/a/f3.txt", "again", "05-01-2024 08:00:00");  // out[3]'s file, later
  out[70].checksum = "NA";
  return out;
}

class ChecksumRows : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    c_ = start(1);
  }
  // Rows of one backup set, without the set's name.
  Rows fileRows(const std::string& set) {
    Rows out = rows(c_->dbPath(),
                    "SELECT mvfolder.NAME || mvfile.NAME, mvfile.FILE_LMD, mvfile.FILE_SIZE, mvfile.HASH_VALUE, "
                    "mvfile.BACKUP_STATUS, mvfile.CONSIDERED, mvfile.SEEK_ID, mvfile.FULLPATHSEEK_ID, mvfile.THUMB, "
                    "mvfile.EXCLUDED, mvfile.CDP_CONSIDERED, mvfile.LINK_CONSIDERED, mvfile.SYNC_DATE, "
                    "mvfile.BKSET_LMD, mvfile.FILE_OR_FOLDER FROM mvfile JOIN mvfolder ON mvfile.DIRID = "
                    "mvfolder.DIRID WHERE mvfile.BKSET_NAME = ?",
                    {SqlValue(dbforms::backupSetName(set))});
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<DataBaseController> c_;
};

TEST_F(ChecksumRows, ManyRowsToAStatementLeaveTheRowsOfOneInsertPerRecord) {
  const auto walk = walkOf130();
  // The file stored before, with an earlier date, in both sets.
  const auto known = checksumRecord("/a/b/f60.txt", "old", "01-01-2024 00:00:00");
  for (const char* set : {"anna", "solo"})
    ASSERT_TRUE(c_->insertChecksumConsideredAndBackupstatusInMvfile({known}, set, "Online", false, false));
  ASSERT_TRUE(c_->insertChecksumConsideredAndBackupstatusInMvfile(walk, "anna", "Online", false, false));
  for (const auto& r : walk)
    ASSERT_TRUE(c_->insertChecksumConsideredAndBackupstatusInMvfile({r}, "solo", "Online", false, false));

  const Rows many = fileRows("anna");
  EXPECT_EQ(many, fileRows("solo"));
  EXPECT_EQ(many.size(), 129u);
  EXPECT_EQ(rows(c_->dbPath(), "SELECT HASH_VALUE, FILE_LMD FROM mvfile WHERE NAME = '''f3.txt''' AND BKSET_NAME = ?",
                 {SqlValue(dbforms::backupSetName("anna"))}),
            (Rows{"again|05-01-2024 08:00:00"}));
  EXPECT_EQ(rows(c_->dbPath(), "SELECT HASH_VALUE, BACKUP_STATUS FROM mvfile WHERE NAME = '''f60.txt''' AND "
                               "BKSET_NAME = ?",
                 {SqlValue(dbforms::backupSetName("anna"))}),
            (Rows{"C60|1"}));
}

TEST_F(ChecksumRows, ARowTheDatabaseRefusesFailsAloneAndTheRestOfItsStatementIsWritten) {
  exec(c_->dbPath(),
       "CREATE TRIGGER refuse BEFORE INSERT ON mvfile WHEN NEW.NAME = '''f33.txt''' BEGIN SELECT RAISE(ABORT, "
       "'refused'); END");
  ASSERT_TRUE(c_->insertChecksumConsideredAndBackupstatusInMvfile(walkOf130(), "anna", "Online", false, false));
  const Rows stored = fileRows("anna");
  EXPECT_EQ(stored.size(), 128u);
  EXPECT_TRUE(std::none_of(stored.begin(), stored.end(), [](const std::string& r) { return r.find("f33.txt") != r.npos; }));
  EXPECT_EQ(rows(c_->dbPath(), "SELECT count(*) FROM mvfile WHERE NAME IN ('''f32.txt''', '''f34.txt''')"),
            (Rows{"2"}));
}

// Counts its pauses and sleeps for none of them.
class CountingClock final : public Clock {
 public:
  WallTime now() const override { return realClock().now(); }
  Duration uptime() const override { return realClock().uptime(); }
  void sleepFor(Duration) override { ++sleeps; }
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const Predicate& pred) override {
    return realClock().waitFor(lock, cv, d, pred);
  }
  int sleeps = 0;
};

TEST_F(ChecksumRows, PausesFollowEach500thRowAndAStopEndsTheWriteAfterTheRowsTakenBeforeIt) {
  struct Case {
    std::size_t records;
    int stopAtPause;  // the pause that raises the stop flag (0: none)
    std::vector<std::size_t> naCounts;  // what each pause was told
    std::size_t stored;
  };
  const Case cases[] = {
      {499, 0, {}, 499},
      {1020, 0, {250, 500}, 1020},
      {1500, 2, {250, 500}, 1000},
      {1300, 1, {250}, 500},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.records);
    const std::string set = "set" + std::to_string(++n);
    std::vector<ChecksumRecord> records;
    for (std::size_t i = 0; i < k.records; ++i)
      records.push_back(checksumRecord("/p/f" + std::to_string(i), i % 2 ? "NA" : "C" + std::to_string(i)));
    DatabaseHandle h(c_->dbPath(), realClock());
    ASSERT_TRUE(h.openWithOutKey());
    BackupDatabase db(h);
    std::atomic<bool> stop{false};
    CountingClock clock;
    BackupRecordWriterContext ctx;
    ctx.backupSet = dbforms::backupSetName(set);
    ctx.stop = &stop;
    ctx.clock = &clock;
    std::vector<std::size_t> told;
    ChecksumRecordWriter writer(db, ctx);
    ASSERT_TRUE(writer.insertRecords(records, false, [&](std::size_t naCount) {
      told.push_back(naCount);
      if (static_cast<int>(told.size()) == k.stopAtPause) stop = true;
      return Clock::Duration(std::chrono::milliseconds(50));
    }));
    EXPECT_EQ(told, k.naCounts);
    EXPECT_EQ(clock.sleeps, static_cast<int>(k.naCounts.size()));
    EXPECT_EQ(fileRows(set).size(), k.stored);
  }
}

}  // namespace
}  // namespace tarsel::test
