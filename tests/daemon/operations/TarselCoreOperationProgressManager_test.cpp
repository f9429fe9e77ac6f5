// The progress figures of a running operation: percentage, bytes done, rate,
// elapsed and estimated time, file counts, and the progress dictionary.

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/operations/progress/TarselCoreOperationProgressManager.h"
#include "tests/daemon/operations/FakeOperationObjects.h"
#include "foundation/runtime/VirtualClock.h"

namespace tarsel {
namespace {

using std::chrono::seconds;

// Builds a per-file record whose two name fields hold the same text and whose engineBytes becomes
// the engine's own running byte figure. Fields such as folderID or version stay unset, so a test
// that needs them fills them in afterwards.
TarselCoreOperationProgressModel record(const std::string& name, const std::string& speed = "12.50kB/s",
                                        double engineBytes = 0) {
  TarselCoreOperationProgressModel r;
  r.filename = name;
  r.transferedFilePath = name;
  r.transferSpeed = speed;
  r.percentageStr = "40%";
  r.fileTransferedStatus = "Inprogress";
  r.tansferMode = "[Full Backup]";
  // Size texts count in thousands: 2,048 bytes are 2.048 KB, written as 2.05 KB.
  r.filesize = 2048;
  r.fileSizeString = "2.05 KB";
  r.totalBytesTransferred = engineBytes;
  return r;
}

// Sets the three byte figures the manager weighs against each other: the operation's total, the
// bytes transferred and the bytes found in sync. File counts are left alone, so tests about counts
// must set them on the returned object.
TarselCoreOperationStatsModel stats(std::uint64_t total, std::uint64_t transferredBytes, std::uint64_t syncBytes = 0) {
  TarselCoreOperationStatsModel s;
  s.setTotalBackedUpFileSizeForEngine(total);
  s.setTotalBackedUpSizeConsideredForEngine(transferredBytes);
  s.setTotalSyncFileSizeForEngine(syncBytes);
  return s;
}

class ProgressManagerTest : public ::testing::Test {
 protected:
  // The clock and the account type are declared before the manager because members are constructed
  // in this order and the manager takes both.
  VirtualClock clock{VirtualClock::defaultStart()};
  std::shared_ptr<test::FixedAccountType> accountType = std::make_shared<test::FixedAccountType>(0);
  TarselCoreOperationProgressManager manager{clock, accountType};
};

TEST_F(ProgressManagerTest, PercentageAndBytesDoneFollowTheTable) {
  struct Case {
    std::uint64_t total, transferred, sync;
    double engineBytes;
    double previous;
    std::string percentage;
    double done;
  };
  const Case cases[] = {
      {1'000'000, 995'000, 0, 0, 0, "99", 995'000},        // 99.5 % reads 99, never 100 early
      {1'000'000, 1'000'000, 0, 0, 0, "100", 1'000'000},   // all bytes counted
      {1'000'000, 0, 1'500'000, 0, 0, "100", 1'000'000},   // more than T (in-sync sizes) is cut to T
      {1'000'000, 0, 0, 250'000, 0, "25", 250'000},        // a running engine's bytes count
      {1'000'000, 0, 0, 100'000, 300'000, "40", 400'000},  // plus the bytes of ended engine runs
      {0, 0, 0, 0, 0, "0", 0},                             // nothing to transfer yet
  };
  for (const auto& c : cases) {
    // Each row needs a manager of its own, since the largest byte figure of an engine is kept.
    // With a shared one, the 250,000 of the fourth row would outlast the 100,000 of the fifth,
    // which would then read 550,000 instead of 400,000.
    TarselCoreOperationProgressManager m(clock, std::make_shared<test::FixedAccountType>(0));
    m.setCumulativePreviousSessionTransferredSize(c.previous);
    m.showProgressDetailsForBackedUpData(record("/a", "1.00kB/s", c.engineBytes), stats(c.total, c.transferred, c.sync),
                                         "1");
    auto d = m.progressDetailsForOperation();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->get("percentage")->string(), c.percentage) << c.total << " " << c.transferred;
    EXPECT_DOUBLE_EQ(m.cumulativeTransferredSize(), c.done);
    // The size travels as text in whole bytes. The cast matters: to_string on the double itself
    // would give 995000.000000.
    EXPECT_EQ(d->get("RemoteCumulativeSize")->string(), std::to_string(static_cast<long long>(c.done)));
  }
}

TEST_F(ProgressManagerTest, EngineBytesKeepTheLargestFigureUntilTheRunEnds) {
  manager.showProgressDetailsForBackedUpData(record("/a", "1kB/s", 300), stats(1000, 0), "2");
  // A smaller figure from the same engine must not pull the progress back, so 200 after 300 leaves
  // 300 in place.
  manager.showProgressDetailsForBackedUpData(record("/a", "1kB/s", 200), stats(1000, 0), "2");
  EXPECT_DOUBLE_EQ(manager.totalBytesTransferredDict().at("2"), 300);
  manager.removeBytesTransferredDetailsforEngine("2");
  // The engine's entry is erased, not set to zero, so no old maximum remains under that id to hide
  // the smaller first figures of a later run.
  EXPECT_TRUE(manager.totalBytesTransferredDict().empty());
}

// The rate is bytes done over elapsed time, and the estimate is the remaining bytes over that
// rate. In the third row 2,000 bytes in 100 s make 20 bytes/s, and the other 998,000 need 49,900
// s, or 13:51:40. The record's 12.50kB/s plays no part; it would give about 80 s.
TEST_F(ProgressManagerTest, EstimateIsRemainingBytesAtTheOperationsRate) {
  struct Case {
    int elapsed;
    std::uint64_t total, done;
    std::string estimate;
  };
  const Case cases[] = {
      {10, 1000, 0, "00:00:05"},           // nothing counted yet
      {10, 1000, 500, "00:00:10"},         // half done in 10 s
      {100, 1'000'000, 2'000, "13:51:40"},  // 49,900 s: shown as computed, over 12 h
      {3600, 2000, 1000, "01:00:00"},
      {10, 1000, 1000, "00:00:05"},  // done: below 1 s reads 5 s
  };
  for (const auto& c : cases) {
    VirtualClock vc{VirtualClock::defaultStart()};
    TarselCoreOperationProgressManager m(vc, std::make_shared<test::FixedAccountType>(0));
    // The start time has to be set before the clock moves, so that the elapsed time is exactly the
    // row's figure.
    m.resetOperationStartTime();
    vc.advance(seconds(c.elapsed));
    m.showProgressDetailsForBackedUpData(record("/a"), stats(c.total, c.done), "1");
    EXPECT_EQ(m.estimatedTimeString(), c.estimate) << c.elapsed << " " << c.done;
  }
}

TEST_F(ProgressManagerTest, EstimateOfExactlyTwelveHoursIsShownAsIs) {
  manager.resetOperationStartTime();
  clock.advance(seconds(43'200));
  // Half the bytes took 43,200 s, so the other half needs the same again: 12:00:00, with no cap or
  // substitute text at the boundary.
  manager.showProgressDetailsForBackedUpData(record("/a"), stats(2000, 1000), "1");
  EXPECT_EQ(manager.estimatedTimeString(), "12:00:00");
}

TEST_F(ProgressManagerTest, ElapsedTimeHoursAreNotLimited) {
  manager.resetOperationStartTime();
  // 100 hours is more than four days; the hours field grows to three digits instead of wrapping or
  // turning into days.
  clock.advance(seconds(100 * 3600));
  manager.showProgressDetailsForBackedUpData(record("/a"), stats(2000, 1000), "1");
  EXPECT_EQ(manager.elapsedtime(), "100:00:00");
  EXPECT_EQ(manager.progressDetailsForOperation()->get("elapsedtime")->string(), "100:00:00");
}

TEST_F(ProgressManagerTest, ZeroRateFromTheEngineShowsTheOperationsRealRate) {
  manager.resetOperationStartTime();
  clock.advance(seconds(10));
  // 50,000 bytes done in 10 s: 5.00 kB/s, the same on every call.
  for (int i = 0; i < 3; ++i) {
    // Repeated calls add neither bytes nor time, so a rate taken from the change since the last
    // call would drop to zero. The expected 5.00 holds only if it is computed from the operation's
    // start.
    manager.showProgressDetailsForBackedUpData(record("/a", "0.00kB/s"), stats(100'000, 50'000), "1");
    auto d = manager.progressDetailsForOperation();
    EXPECT_EQ(d->get("speed")->string(), "5.00kB/s");
    EXPECT_EQ(d->get("RemoteTransferSpeed")->string(), "5.00kB/s");
  }
}

TEST_F(ProgressManagerTest, RateTextOfTheEngineIsShownUnchanged) {
  // This is the smallest rate above zero that two decimals can show; only a zero reading is
  // replaced by the computed rate.
  manager.showProgressDetailsForBackedUpData(record("/a", "0.01kB/s"), stats(100'000, 50'000), "1");
  EXPECT_EQ(manager.progressDetailsForOperation()->get("speed")->string(), "0.01kB/s");
}

TEST_F(ProgressManagerTest, FileFoundInSyncShowsZeroRateWhileNothingIsToTransfer) {
  // This call fills the manager's own record, which is then handed back to it as if an engine had
  // sent it, so it must come before the show call.
  manager.setProgressDetailsForfileName("/Users/a/doc.txt", 1234);
  manager.showProgressDetailsForBackedUpData(manager.progressModel(), stats(0, 0), "0");
  auto d = manager.progressDetailsForOperation();
  EXPECT_EQ(d->get("speed")->string(), "0.00kB/s");
  EXPECT_EQ(d->get("tansferMode")->string(), "[Sync File]");
  EXPECT_EQ(d->get("VersionNumber")->string(), "-1");
  EXPECT_EQ(d->get("currentFilePercent")->string(), "100%");
  EXPECT_EQ(d->get("fileTransferedStatus")->string(), "Done");

  clock.advance(seconds(4));
  manager.setProgressDetailsForfileName("/Users/a/doc.txt", 1234);
  // Now there is a total to work towards, so the zero rate gives way to the computed one: 8,000
  // in-sync bytes over 4 s are 2.00kB/s.
  manager.showProgressDetailsForBackedUpData(manager.progressModel(), stats(10'000, 0, 8'000), "0");
  EXPECT_EQ(manager.progressDetailsForOperation()->get("speed")->string(), "2.00kB/s");
}

// Types 1 and 2 count the files fetched from the database as completed (4 + 3 + 5 = 12), while
// types 0 and 3 report only success plus sync (7). The counts are unsigned, so a bare 10 - 7 - 5
// would wrap to a huge number; the expected values need a comparison before the subtraction.
TEST_F(ProgressManagerTest, FileCountsByAccountType) {
  struct Case {
    std::int32_t type;
    std::uint64_t considered, success, sync, fromDb;
    std::string completed, remaining;
  };
  const Case cases[] = {
      {1, 10, 4, 3, 5, "12", "3"},  // 10 - 7 - 5 < 0: 10 - 7
      {2, 10, 4, 3, 2, "9", "1"},
      {2, 5, 4, 3, 2, "9", "0"},    // N <= D
      {0, 10, 4, 3, 5, "7", "0"},   // more accounted for than considered: none left
      {0, 10, 4, 3, 0, "7", "3"},
      {3, 0, 4, 3, 0, "7", "0"},    // nothing considered yet
  };
  for (const auto& c : cases) {
    // One manager serves all the rows and shares this object, so the type has to be read at each
    // update, not remembered from construction.
    accountType->type = c.type;
    TarselCoreOperationStatsModel s = stats(100, 10);
    s.setFileCountConsideredForEngine(c.considered);
    s.setFileCountSuccessForEngine(c.success);
    s.setFileCountSyncForEngine(c.sync);
    s.setFileCountSyncFetchedFromDB(c.fromDb);
    manager.showProgressDetailsForBackedUpData(record("/a"), s, "1");
    EXPECT_EQ(manager.completedFileCount(), c.completed) << c.type;
    EXPECT_EQ(manager.remainingFileCount(), c.remaining) << c.type;
  }
}

TEST_F(ProgressManagerTest, RecordWithoutFileNameYieldsNoDictionary) {
  TarselCoreOperationProgressModel r = record("/a");
  // Only the filename is cleared; transferedFilePath is still set and does not stand in for it.
  r.filename.reset();
  manager.showProgressDetailsForBackedUpData(r, stats(100, 10), "1");
  EXPECT_FALSE(manager.progressDetailsForOperation());
}

TEST_F(ProgressManagerTest, DictionaryCarriesEveryMemberTheClientsRead) {
  TarselCoreOperationProgressModel r = record("/Users/a/photo.jpg", "3.00kB/s", 100);
  r.encFilename = "enc";
  r.mpcName = "mac";
  r.folderID = "17";
  r.checkSum = "abc";
  r.fileVersionNumber = "2";
  r.version = "v2";
  r.complete_seekid = "99";
  r.soft_link = "0";
  r.checksum_changed = "1";
  r.initial_checksum = "def";
  TarselCoreOperationStatsModel s = stats(4000, 1000);
  s.setFileCountConsideredForEngine(8);
  manager.showProgressDetailsForBackedUpData(r, s, "1");
  auto d = manager.progressDetailsForOperation();
  ASSERT_TRUE(d);
  for (const char* key :
       {"totalsize", "cumulativetransfersize", "percentage", "RemoteCumulativeSize", "RemotePercentage",
        "RemoteTotalSize", "transferSpeed", "speed", "RemoteTransferSpeed", "estimatedTime", "elapsedtime",
        "dedupCompletedFiles", "dedupRemainingFiles", "encFilename", "mpcName", "folderID", "checkSum",
        "Remotefilesize", "VersionNumber", "currentFilePercent", "fileTransferedStatus", "filename", "filesize",
        "tansferMode", "fileSizeInBytes", "totalFileCount", "version", "complete_seekid", "soft_link",
        "checksum_changed", "initial_checksum"}) {
    // This checks presence only; the values with a rule behind them are compared below.
    EXPECT_TRUE(d->contains(key)) << key;
  }
  // The same total is carried twice in different types, an integer here and text under
  // RemoteTotalSize, and a reader depends on each type.
  EXPECT_EQ(d->get("totalsize")->integer(), 4000);
  EXPECT_EQ(d->get("RemoteTotalSize")->string(), "4000");
  // The 1,000 transferred bytes of 4,000 make 25. The engine's 100 are not added on top of them:
  // 1,100 would read 27.
  EXPECT_EQ(d->get("percentage")->string(), "25");
  // Despite its key, this holds the amount done out of the total, in units of 1,000 bytes; the
  // rate is under speed and RemoteTransferSpeed.
  EXPECT_EQ(d->get("transferSpeed")->string(), "1 KB out of 4 KB");
  EXPECT_EQ(d->get("totalFileCount")->integer(), 8);
  EXPECT_EQ(d->get("filename")->string(), "/Users/a/photo.jpg");
}

}  // namespace
}  // namespace tarsel
