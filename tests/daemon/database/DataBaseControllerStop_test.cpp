/*
 * Puts controllers through stops, cancelled work, a corrupt file and a locked database, and checks
 * both the answers callers get and the rows left behind. Timing is forced and not left to chance:
 * a gate holds the background queue so that work stays queued, and a hook on the fixture's clock
 * acts at a chosen pause inside a long insert. A stop flag raised by a test has to be lowered by
 * that test, while the stop-and-delete call leaves the controller ready for new work when it
 * returns.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

using Rows = std::vector<std::string>;
using StopAndDelete = DatabaseFixture;
using Failures = DatabaseFixture;

// A hundred files go into each folder, so record 250 is /many/d2/f250, and 5000 records fill the
// folders d0 to d49.
std::vector<EnumeratedRecord> manyRecords(int n, const std::string& prefix = "/many") {
  std::vector<EnumeratedRecord> out;
  for (int i = 0; i < n; ++i)
    out.push_back(EnumeratedRecord{prefix + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i),
                                   "03-01-2024 09:15:00", 1, 0});
  return out;
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(StopAndDelete, ANewBucketRecreatesMainCleanupAndJournalEmpty) {
  auto c = start(1);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/n/a")}, "anna", "Online"));
  // Marking the file as backed up also puts it into mvfile_cleanup of the cleanup database, so
  // that database has a row to lose as well.
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({"/n/a"}, "anna", "Online", false));
  exec(c->cdpDbPath(), "INSERT INTO cdp_temp (FILE_PATH) VALUES ('/n/a')");
  EXPECT_TRUE(c->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(true, false));
  for (const std::string& db : {c->dbPath(), c->cleanupDBPath()}) {
    EXPECT_EQ(rows(db, "SELECT NAME FROM mvfolder"), (Rows{"'/'"})) << db;
    EXPECT_EQ(rows(db, "SELECT count(*) FROM mvfile")[0], "0");
    EXPECT_EQ(rows(db, "SELECT count(*) FROM mvfile_cleanup")[0], "0");
    EXPECT_EQ(rows(db, "SELECT count(*) FROM mvchecksum")[0], "0");
  }
  EXPECT_EQ(rows(c->cdpDbPath(), "SELECT count(*) FROM cdp_temp")[0], "0");
  EXPECT_FALSE(c->shouldStopDBOperation());
  EXPECT_FALSE(c->shouldStopCleanupDBOperation());
  // Work after the recreation runs on the new databases.
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/n/b")}, "anna", "Online"));
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({"/n/b"}, "anna", "Online", false));
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), (Rows{"'b'"}));
}

TEST_F(StopAndDelete, WithoutANewBucketTheCleanupDatabaseStays) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/n/a")}, "anna", "Online"));
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({"/n/a"}, "anna", "Online", false));
  EXPECT_TRUE(c->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, false));
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "0");
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), (Rows{"'a'"}));
}

TEST_F(StopAndDelete, AMissingMainFileOnlyRecreatesTheJournal) {
  auto c = start(2);
  exec(c->cdpDbPath(), "INSERT INTO cdp_temp (FILE_PATH) VALUES ('/j')");
  // The handle is closed before the file goes, so this connection does not keep the deleted file
  // in use.
  c->databaseq()->close();
  std::filesystem::remove(c->dbPath());
  EXPECT_TRUE(c->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, false));
  EXPECT_FALSE(std::filesystem::exists(c->dbPath()));
  EXPECT_EQ(rows(c->cdpDbPath(), "SELECT count(*) FROM cdp_temp")[0], "0");
}

TEST_F(StopAndDelete, WorkQueuedBeforeTheStopNeverRunsAndItsCallerIsReleased) {
  auto c = start(2);
  auto gate = holdBackgroundQueue(*c);
  bool inserted = true;
  std::thread inserter([&] { inserted = c->addFilestoDBWithFilePathDetails({record("/q/a")}, "anna", "Online"); });
  // The two operations are the one holding the gate and the insert, so the insert is known to be
  // waiting before the stop begins.
  EXPECT_TRUE(eventually([&] { return c->backgroundQueue().operationCount() >= 2; }));
  EXPECT_TRUE(c->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, false));
  // The join comes before the gate opens, because the caller has to be let go while the queue is
  // still held. The variable starts as true, so false can come only from the call.
  inserter.join();
  EXPECT_FALSE(inserted);
  gate->release();
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 0);
}

TEST_F(StopAndDelete, AStopFlagSkipsWaitingWorkAndChangesNothing) {
  auto c = start(2);
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/s/a")}, "anna", "Online"));
  c->setShouldStopDBOperation(true);
  EXPECT_FALSE(c->addFilestoDBWithFilePathDetails({record("/s/b")}, "anna", "Online"));
  EXPECT_FALSE(c->deleteRecordswithFilePaths({"/s/a"}, "anna", "Online"));
  EXPECT_FALSE(c->getFileCountAfterUpdate("anna", "Online"));
  c->setShouldStopDBOperation(false);
  // A count of 1 shows that neither the insert of /s/b nor the deletion of /s/a took place while
  // the flag was up.
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 1);
}

TEST_F(StopAndDelete, AStopInTheMiddleOfAnInsertEndsItAtTheNextRecord) {
  auto c = start(2);
  // The insert pauses after every 500 records; raise the stop flag at the second pause.
  clock_.onZeroPause(2, [&] { c->setShouldStopDBOperation(true); });
  // An insert cut short reports true and keeps what it has written: two pauses of 500 records each
  // leave 1000 of the 5000. The hook counts pauses from the creation of the clock, so a long
  // insert placed before this one would shift the trigger.
  EXPECT_TRUE(c->addFilestoDBWithFilePathDetails(manyRecords(5000), "anna", "Online"));
  c->setShouldStopDBOperation(false);
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 1000);
}

TEST_F(StopAndDelete, AStopAndDeleteDuringAnInsertEndsBothCleanly) {
  auto c = start(2);
  std::thread stopper;
  std::atomic<bool> stopResult{false};
  clock_.onZeroPause(1, [&] {
    // The stop gets a thread of its own, as the insert goes on only when this hook returns.
    // Waiting for the flag here means that the insert finds it raised when it resumes.
    stopper = std::thread(
        [&] { stopResult = c->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, false); });
    EXPECT_TRUE(eventually([&] { return c->shouldStopDBOperation(); }));
  });
  EXPECT_TRUE(c->addFilestoDBWithFilePathDetails(manyRecords(5000), "anna", "Online"));
  stopper.join();
  EXPECT_TRUE(stopResult.load());
  EXPECT_EQ(rows(c->dbPath(), "SELECT count(*) FROM mvfile")[0], "0");
  EXPECT_EQ(rows(c->dbPath(), "SELECT NAME FROM mvfolder"), (Rows{"'/'"}));
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails({record("/after/x")}, "anna", "Online"));
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 1);
}

TEST_F(StopAndDelete, ACancelledPolledOperationReturnsFalse) {
  auto c = start(2);
  auto gate = holdBackgroundQueue(*c);
  bool result = true;
  std::thread marker([&] { result = c->setConsideredForFilePaths({"/x/a"}, "anna", "Online"); });
  EXPECT_TRUE(eventually([&] { return c->backgroundQueue().operationCount() >= 2; }));
  c->cancelOperationQueue("anna", "Online");
  // The gate is still closed here, so the caller returns because of the cancellation and not
  // because its work ran.
  marker.join();
  EXPECT_FALSE(result);
  gate->release();
}

TEST_F(StopAndDelete, APolledOperationReturnsAsSoonAsItsWorkIsDone) {
  // The real clock: the caller waits on a condition, not in 2-second steps.
  info_.set("alice", 2);
  DataBaseController c("alice", "anna", DataBaseControllerServices(info_, accounts_, test::realClock(), &shippedKey));
  ASSERT_TRUE(c.initializeMainDataBase(true));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.updateStatusinDBForFilePaths({}, "anna", "Online", true));
  EXPECT_TRUE(c.setConsideredForFilePaths({}, "anna", "Online"));
  // The limit covers both calls together and is below a single 2-second step, so one wait of that
  // length would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(Failures, ACorruptMainFileFailsEachRequestCleanlyAndIsLeftAsItWas) {
  std::string mainPath;
  {
    auto c = start(2);
    mainPath = c->dbPath();
  }
  // These repeated bytes have no SQLite header, so the file is not accepted as a database. The
  // cleanup file of the first start stays in place, so the next start does not hand the garbage
  // over as the cleanup database.
  const std::string garbage(8192, '\x5a');
  { std::ofstream(mainPath, std::ios::binary | std::ios::trunc) << garbage; }
  auto c = start(2);
  EXPECT_FALSE(c->addFilestoDBWithFilePathDetails({record("/c/a")}, "anna", "Online"));
  EXPECT_FALSE(c->deleteRecordswithFilePaths({"/c/a"}, "anna", "Online"));
  EXPECT_FALSE(c->updateStatusinDBForFilePaths({"/c/a"}, "anna", "Online", false));
  EXPECT_FALSE(c->deleteAllRecordsforProfileName("anna", "Online"));
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 0);
  EXPECT_FALSE(c->getFileCountAndFileSizeForProfile("anna", "Online"));
  EXPECT_TRUE(c->fetchEnumeratedFilesFromDBwithOffSet(0, "anna", "Online").allFiles.empty());
  EXPECT_TRUE(c->getSyncStatusForMissingFilePaths({"/c/a"}, "anna", "Online").empty());
  EXPECT_EQ(bytesOf(mainPath), garbage);
  // The cleanup database of the same controller still works.
  c->updateCleanupTableWithFilePaths({"/c/a"}, "anna", "Online");
  EXPECT_EQ(rows(c->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), (Rows{"'a'"}));
}

TEST_F(Failures, ALockedDatabaseFailsAfterTheBusyIntervalAndWorksOnceFree) {
  auto c = start(2);
  DatabaseHandle other(c->dbPath(), tarsel::test::realClock());
  other.setMaxBusyRetryTimeInterval(std::chrono::seconds(20));  // behind the start's own work
  ASSERT_TRUE(other.openWithOutKey());
  // In this journal mode an exclusive transaction shuts out readers too, so the count below gets
  // no answer and comes back as 0.
  ASSERT_TRUE(other.beginExclusiveTransaction());
  const auto realStart = std::chrono::steady_clock::now();
  const auto virtualStart = clock_.uptime();
  EXPECT_FALSE(c->addFilestoDBWithFilePathDetails({record("/l/a")}, "anna", "Online"));
  EXPECT_FALSE(c->updateStatusinDBForFilePaths({"/l/a"}, "anna", "Online", true));
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 0);
  // The controller's busy retries wait on the fixture's virtual clock, so at least 2 virtual
  // seconds pass while the real time stays under 10 seconds.
  EXPECT_GE(clock_.uptime() - virtualStart, std::chrono::seconds(2));
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(10));
  ASSERT_TRUE(other.commit());
  EXPECT_TRUE(c->addFilestoDBWithFilePathDetails({record("/l/a")}, "anna", "Online"));
  EXPECT_EQ(c->getTotalFileCountForProfile("anna", "Online"), 1);
}

}  // namespace
}  // namespace tarsel::test
