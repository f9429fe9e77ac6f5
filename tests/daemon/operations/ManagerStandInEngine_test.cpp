// A backup manager over the stand-in engine, run for real: numbered lists
// through two engines, and the completion report for a finished, a failed and
// a cancelled backup.

#include <gtest/gtest.h>

#include <thread>

#include "tests/daemon/operations/ManagerWorld.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::ManagerWorld;

class ManagerStandInEngine : public ::testing::Test {
 protected:
  void SetUp() override { w.writeBackupSet({w.kovra.sourceRoot()}); }

  std::vector<std::vector<std::string>> twoLists() {
    std::vector<std::vector<std::string>> lists(2);
    for (int n = 0; n < 2; ++n) {
      for (int i = 0; i < 2; ++i) {
        const std::string rel = "/Users/anna/list" + std::to_string(n) + "/file-" + std::to_string(i) + ".txt";
        w.kovra.addSourceFile(rel, std::string(100 + static_cast<std::size_t>(i), 'x'));
        lists[n].push_back(w.kovra.sourceRoot() + rel);
      }
    }
    return lists;
  }

  // Runs the manager on a thread of its own, as an operation controller does.
  void run(test::TestBackupManager& m, const std::string& faults = "") {
    w.kovra.exportToProcess(faults);
    thread_ = std::thread([&m] { m.startOperationExecutionWithDetails(test::request()); });
  }
  bool waitForCompletion() {
    std::unique_lock<std::mutex> lk(w.controller.mu);
    const bool done = w.controller.cv.wait_for(lk, 60s, [&] { return w.controller.status.has_value(); });
    lk.unlock();
    if (thread_.joinable()) thread_.join();
    return done;
  }

  ManagerWorld w;
  std::thread thread_;
};

TEST_F(ManagerStandInEngine, FinishedBackupReportsStatusZeroWithItsCounts) {
  auto m = w.makeManager();
  m->lists = twoLists();
  run(*m);
  ASSERT_TRUE(waitForCompletion());
  EXPECT_EQ(*w.controller.status, 0);
  EXPECT_FALSE(w.controller.error);
  const auto& s = w.controller.stats;
  EXPECT_EQ(s.fileCountConsideredForEngine(), 4u);
  EXPECT_EQ(s.fileCountSuccessForEngine() + s.fileCountSyncForEngine(), 4u);
  EXPECT_EQ(s.fileCountFailureForEngine(), 0u);
  for (const auto& e : w.controller.errors) ADD_FAILURE() << e.FailureType() << " " << e.errorDescription();
  EXPECT_FALSE(s.didFailureCountMismatchOccur());
  EXPECT_EQ(s.totalBackedUpFileSizeForEngine(), 402u);
  EXPECT_EQ(w.kovra.invocationCount(), 2u);
  EXPECT_EQ(w.controller.started, 1);
  // What the clients are shown of the last file.
  const Value last = m->getLastProgressDictionary();
  for (const char* key : {"percentage", "cumulativetransfersize", "speed", "estimatedTime", "elapsedtime",
                          "dedupCompletedFiles", "dedupRemainingFiles", "filename", "currentFilePercent",
                          "RemotePercentage", "RemoteTotalSize", "totalsize"}) {
    EXPECT_TRUE(last.contains(key)) << key;
  }
  EXPECT_EQ(last.get("RemoteTotalSize")->string(), "402");
}

TEST_F(ManagerStandInEngine, CriticalEngineErrorReportsStatusTwoWithTheError) {
  auto m = w.makeManager();
  m->lists = twoLists();
  run(*m, "critical");
  ASSERT_TRUE(waitForCompletion());
  EXPECT_EQ(*w.controller.status, 2);
  ASSERT_TRUE(w.controller.error);
  EXPECT_EQ(w.controller.error->FailureType(), 1);
  EXPECT_FALSE(w.controller.error->errorDescription().empty());
  EXPECT_EQ(w.data->operationCurrentState(), TarselOperationDataModel::kStateFailed);
}

// An engine that dies mid-list (here the stand-in aborts after its first
// record) fails the backup: what it did not report counts as failed, and the
// status says failure, not completion.
TEST_F(ManagerStandInEngine, AnEngineThatAbortsMidListReportsStatusTwoWithTheRestFailed) {
  auto m = w.makeManager();
  m->lists = twoLists();
  run(*m, "crash-after=1");
  ASSERT_TRUE(waitForCompletion());
  EXPECT_EQ(*w.controller.status, 2);
  ASSERT_TRUE(w.controller.error);
  EXPECT_NE(w.controller.error->errorDescription().find("ended unexpectedly (signal 6)"), std::string::npos)
      << w.controller.error->errorDescription();
  EXPECT_EQ(w.data->operationCurrentState(), TarselOperationDataModel::kStateFailed);
  const auto& s = w.controller.stats;
  EXPECT_EQ(s.fileCountConsideredForEngine(), 4u);
  EXPECT_EQ(s.fileCountSuccessForEngine() + s.fileCountSyncForEngine(), 2u);
  EXPECT_EQ(s.fileCountFailureForEngine(), 2u);
}

TEST_F(ManagerStandInEngine, CancelMidRunReportsStatusThree) {
  auto m = w.makeManager();
  m->lists = twoLists();
  run(*m, "hang-after=1");
  // Wait (real time, briefly) until an engine has reported its first file.
  for (int i = 0; i < 2000 && w.controller.progressCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(w.controller.progressCount(), 0u);
  m->cancelOperation();
  ASSERT_TRUE(waitForCompletion());
  EXPECT_EQ(*w.controller.status, 3);
  EXPECT_FALSE(w.controller.error);
}

}  // namespace
}  // namespace tarsel
