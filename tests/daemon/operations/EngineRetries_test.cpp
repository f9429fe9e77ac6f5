// Retries of engines over the stand-in engine: the rerun on the plain port,
// the account's server address after a failed name lookup, the per-engine and
// the cumulative limits (virtual time: the 120 s waits pass at once), and the
// operations that never retry.

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/operations/engine/TarselCoreOperationEngineOperation.h"
#include "tests/daemon/operations/EngineOperationWorld.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

using test::EngineWorld;

TEST(EngineRetries, ARetryRewritesOnlyThePortElement) {
  EngineWorld w;
  w.writeBackupList(0, 2);
  w.setUpController(2, "network");  // fails unless the port is 4437
  w.announce(0);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());

  auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 2u);
  const auto first = test::optionsOf(runs[0]);
  const auto second = test::optionsOf(runs[1]);
  ASSERT_EQ(first.size(), second.size());
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < first.size(); ++i)
    if (first[i] != second[i]) differing.push_back(i);
  ASSERT_EQ(differing, (std::vector<std::size_t>{first.size() - 2}));
  EXPECT_EQ(first[first.size() - 2], "--port=443");
  EXPECT_EQ(second[second.size() - 2], "--port=4437");
  EXPECT_EQ(second.back(), "alice@backup.example::home");
  EXPECT_EQ(w.controller.totalRetryCountofEngines(), 1);
  EXPECT_EQ(w.manager.finishedFiles().size(), 2u);
  EXPECT_EQ(w.manager.retryStops, 0);
  EXPECT_EQ(w.manager.allDone, 1);
}

TEST(EngineRetries, AFailedNameLookupMakesTheRerunUseTheServersAddress) {
  EngineWorld w;
  w.writeBackupList(0, 1);
  w.setUpController(2, "getaddrinfo");  // host names do not resolve, addresses do
  w.announce(0);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());
  auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 2u);
  const auto second = test::optionsOf(runs[1]);
  EXPECT_EQ(second.back(), "alice@127.0.0.1::home");
  EXPECT_EQ(second[second.size() - 2], "--port=4437");
  EXPECT_EQ(w.manager.finishedFiles().size(), 1u);
}

TEST(EngineRetries, TheCumulativeLimitOverAllEnginesStopsTheOperation) {
  EngineWorld w;
  // Each run transfers (or finds in sync) one file, then loses the connection:
  // the output between failures keeps each engine far below its own limit, so
  // only the count of all engines' retries can stop the operation. The limit
  // is lowered from its 301 so that a few real runs reach it (the controller's
  // decision tests hold the 301).
  constexpr std::int64_t kLimit = 7;
  w.writeBackupList(0, 2);
  w.writeBackupList(1, 2);
  w.setUpController(2, "drop-after=1");
  w.controller.setCumulativeRetryLimit(kLimit);
  w.announce(0);
  w.announce(1);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());
  // The retry that reached the limit stopped the operation once; the other
  // engine may have counted one more retry before it was ended.
  EXPECT_EQ(w.manager.retryStops, 1);
  EXPECT_GE(w.manager.totalRetriesAtFirstStop, kLimit);
  EXPECT_LE(w.manager.totalRetriesAtFirstStop, kLimit + 1);
  // One run per retry, plus each engine's first run; both engines took part.
  const auto runs = w.kovra.invocations();
  EXPECT_GE(runs.size(), static_cast<std::size_t>(kLimit));
  EXPECT_LE(runs.size(), static_cast<std::size_t>(kLimit + 2));
  std::set<std::string> lists;
  for (const auto& run : runs) lists.insert(test::listOf(run));
  EXPECT_EQ(lists, (std::set<std::string>{TransferEngine::inputListPath(w.folder, "File", 0),
                                          TransferEngine::inputListPath(w.folder, "File", 1)}));
  EXPECT_EQ(w.controller.numberOfEnginesCompletedProcessing(), 2);
  EXPECT_EQ(w.manager.allDone, 1);
}

TEST(EngineRetries, AnOnlineRestoreEngineGivesUpAfterFifteenRetries) {
  EngineWorld w("restorer", 0);
  w.kovra.addServerFile("restorer", "Docs/a.txt", "a");
  std::ofstream(TransferEngine::inputListPath(w.folder, "File", 0)) << "/Docs\na.txt";
  w.data->setOperationType(OnlineRestore);
  w.data->setOperationDetailedType(OnlineRestoreOp);
  w.manager.userAtServer = "restorer@backup.example::home";
  w.setUpController(2, "drop-after=0");  // every run fails before any output
  auto options = w.backupOptions();
  options.erase(EngineOption::UserAtServer);
  options.setText(EngineOption::RestoreLocation, w.root.at("restored"));
  w.controller.setEngineArguments(options);
  w.announce(0);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());
  EXPECT_EQ(w.kovra.invocationCount(), 16u);  // 1 + 15 retries
  EXPECT_EQ(w.manager.retryStops, 1);
  EXPECT_EQ(w.controller.totalPerEngineRetryCount(), 15);
}

TEST(EngineRetries, ALocalBackupEngineNeverRetries) {
  EngineWorld w;
  w.writeBackupList(0, 1);
  w.data->setOperationType(LocalBackup);
  w.data->setOperationDetailedType(LocalBackupOp);
  w.data->setDestinationForEngine(w.root.at("drive"));
  w.setUpController(2, "drop-after=0");
  w.announce(0);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());
  EXPECT_EQ(w.kovra.invocationCount(), 1u);
  EXPECT_EQ(w.manager.retryStops, 0);
}

}  // namespace
}  // namespace tarsel
