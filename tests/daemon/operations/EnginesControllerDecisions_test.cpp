// Decisions of the engines controller that need no engine process: the retry
// count of all engines, the link lists of a de-duplicating backup (through a
// recording link handler), and the small-file lists of a Wi-Fi disk backup
// (over the stand-in engine).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/operations/engine/TarselCoreOperationEngineOperation.h"
#include "tests/daemon/operations/EngineOperationWorld.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::EngineWorld;

TEST(EnginesControllerDecisions, TheThreeHundredAndFirstRetryStopsAndLaterOnesStopAgain) {
  EngineWorld w;
  w.manager.stopEndsOperation = false;  // a manager that still answers it continues
  w.setUpController(2);
  for (int i = 1; i <= 300; ++i) w.controller.engineDidReceiveRetryWithEngineNumber(1 + i % 2, true);
  EXPECT_EQ(w.manager.retryStops, 0);
  w.controller.engineDidReceiveRetryWithEngineNumber(2, true);
  EXPECT_EQ(w.manager.retryStops, 1);
  EXPECT_EQ(w.manager.totalRetriesAtFirstStop, 301);
  w.controller.linkEngineDidReceiveRetryWithEngineNumber(1, true);  // link retries count in the same total
  EXPECT_EQ(w.manager.retryStops, 2);
  // A report without a retry adds nothing, yet the total stands past the limit.
  w.controller.engineDidReceiveRetryWithEngineNumber(1, false);
  EXPECT_EQ(w.controller.totalRetryCountofEngines(), 302);
  EXPECT_EQ(w.manager.retryStops, 3);
  w.manager.keepGoing = false;
  w.controller.engineDidReceiveRetryWithEngineNumber(1, true);
  EXPECT_EQ(w.manager.retryStops, 3);  // no stop once the operation no longer continues
}

// A link handler that records what it is asked; its engines "run" until the test ends them.
class RecordingLinkHandler : public TarselLinkOperationHandling {
 public:
  void setDelegate(TarselEngineControllerOperationManagerProtocol* m) override { manager = m; }
  void setLinkEngineDelegate(TarselLinkEngineOperationControllerProtocol* c) override { controller = c; }
  void setNumberOfEngines(std::int64_t n) override { engines = n; }
  void initializeLinkOperation() override { initialized = true; }
  void setEngineArguments(const EngineOptions& a) override { arguments = a; }
  void startLinkProcessForInputFile(std::int64_t index) override {
    std::lock_guard<std::mutex> g(mu);
    started.push_back(index);
    ++running;
    ++launched;
  }
  std::size_t linkOperationsCount() const override {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<std::size_t>(running);
  }
  std::int64_t numberOfEngines() const override { return engines; }
  std::int64_t numberOfEnginesLaunched() const override {
    std::lock_guard<std::mutex> g(mu);
    return launched;
  }
  std::int64_t numberOfEnginesCompletedProcessing() const override {
    std::lock_guard<std::mutex> g(mu);
    return completed;
  }
  void setNumberOfEnginesCompletedProcessing(std::int64_t n) override {
    std::lock_guard<std::mutex> g(mu);
    completed = n;
  }
  void killEngineOperations() override { ++kills; }

  // One link engine ends, as the handler hands its report on.
  void endOne(std::int64_t number) {
    {
      std::lock_guard<std::mutex> g(mu);
      --running;
    }
    controller->didCompleteLinkEngineTaskWithEngineNumber(number, 0);
  }
  std::vector<std::int64_t> startedLists() {
    std::lock_guard<std::mutex> g(mu);
    return started;
  }

  TarselEngineControllerOperationManagerProtocol* manager = nullptr;
  TarselLinkEngineOperationControllerProtocol* controller = nullptr;
  std::int64_t engines = 0;
  bool initialized = false;
  EngineOptions arguments;
  std::atomic<int> kills{0};

 private:
  mutable std::mutex mu;
  std::vector<std::int64_t> started;
  std::int64_t running = 0, launched = 0, completed = 0;
};

TEST(EnginesControllerDecisions, LinkListsRunTwoAtATimeAndTheBackupCompletesAfterTheLast) {
  EngineWorld w;  // account type 1, online backup of detailed type 0
  RecordingLinkHandler* handler = nullptr;
  w.controller.setLinkOperationHandlerFactory([&handler] {
    auto h = std::make_unique<RecordingLinkHandler>();
    handler = h.get();
    return h;
  });
  w.setUpController(2);
  w.controller.initializeLinkOperation();
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(handler->initialized);
  EXPECT_EQ(handler->engines, 2);
  EXPECT_EQ(handler->manager, &w.manager);
  EXPECT_EQ(handler->arguments, w.controller.engineArguments());

  for (int n = 1; n <= 3; ++n) {
    w.controller.setTotalEngineLinkFileCreationIndex(n);
    w.controller.startLinkEngineForInputFileIndex(n - 1);
  }
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(handler->startedLists(), (std::vector<std::int64_t>{0, 1}));  // the link queue is full

  w.allListsWritten();
  handler->endOne(1);
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(handler->startedLists(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(w.manager.allDone, 0);
  handler->endOne(2);
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(w.manager.allDone, 0);
  handler->endOne(1);
  ASSERT_TRUE(w.manager.waitForAllDone(5s));
  EXPECT_TRUE(w.controller.didAllLinkBackupEnginesCompletedProcessingAndWaiting());
  EXPECT_TRUE(w.controller.didAllEnginesCompletedProcessingAndWaiting());

  // The manager's completion: nothing reaches it any more.
  w.controller.clearDelegateReferenceOnComplteOperation();
  EXPECT_EQ(handler->manager, nullptr);
  EXPECT_EQ(handler->controller, nullptr);
}

TEST(EnginesControllerDecisions, ACancelledBackupKillsTheLinkEnginesFirst) {
  EngineWorld w;
  RecordingLinkHandler* handler = nullptr;
  w.controller.setLinkOperationHandlerFactory([&handler] {
    auto h = std::make_unique<RecordingLinkHandler>();
    handler = h.get();
    return h;
  });
  w.setUpController(2);
  w.controller.initializeLinkOperation();
  w.controller.setTotalEngineLinkFileCreationIndex(1);
  w.controller.startLinkEngineForInputFileIndex(0);
  w.controller.waitForPendingDecisions();
  w.manager.keepGoing = false;
  w.controller.cancelEngineOperations();
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(handler->kills, 1);
  EXPECT_EQ(w.manager.allDone, 0);
  handler->endOne(1);  // the killed link engine's end completes the operation
  ASSERT_TRUE(w.manager.waitForAllDone(5s));
}

// Receives the small-file engines' reports of a Wi-Fi disk backup.
class WifiManager : public TarselEngineOperationManagerProtocol {
 public:
  void engineDidRecieveProgressForFileData(const TarselCoreOperationProgressModel& p,
                                           const TarselEngineDetails& d) override {
    std::lock_guard<std::mutex> g(mu);
    if (d.syncFile) files.push_back(p.filename.value_or(""));
  }
  std::mutex mu;
  std::vector<std::string> files;
};

TEST(EnginesControllerDecisions, SmallFileListsStartAfterTheOthersAndGoToTheWifiManager) {
  EngineWorld w;
  const std::string drive = w.root.at("media/wifi");
  const std::string temporary = w.root.at("wifi-tmp");
  std::filesystem::create_directories(drive);
  std::filesystem::create_directories(temporary);
  w.data->setOperationType(LocalBackup);
  w.data->setOperationDetailedType(LocalBackupWifiOp);
  w.data->setDestinationForEngine(drive);
  WifiManager wifi;
  w.manager.webdavManager = &wifi;
  w.manager.webdavFolder = temporary;
  const auto big = w.writeBackupList(0, 1, 4096);
  // The small files' list goes by its own base name.
  const std::string small = w.kovra.addSourceFile("Users/alice/small/tiny.txt", "tiny");
  std::ofstream(TransferEngine::inputListPath(w.folder, "Wifi_File", 0)) << w.kovra.sourceRoot() + small;
  w.setUpController(1);
  w.controller.setTotalEnginefileLessThan3mbIndex(0);
  w.announce(0);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());

  EXPECT_TRUE(w.controller.isLessThan3MBEngineFilesStartedProcessing());
  EXPECT_EQ(w.controller.engineInputFileName(), "Wifi_File");
  auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(test::listOf(runs[0]), TransferEngine::inputListPath(w.folder, "File", 0));
  EXPECT_EQ(test::listOf(runs[1]), TransferEngine::inputListPath(w.folder, "Wifi_File", 0));
  const auto second = test::optionsOf(runs[1]);
  EXPECT_EQ(second.back(), "alice@backup.example::home" + temporary);
  EXPECT_EQ(std::count(second.begin(), second.end(), "--portable-dest=" + temporary + "/"), 1);
  EXPECT_TRUE(std::filesystem::exists(temporary + w.kovra.sourceRoot() + small));
  EXPECT_TRUE(std::filesystem::exists(drive + big[0]));
  EXPECT_EQ(wifi.files.size(), 1u);
  EXPECT_EQ(w.manager.finishedFiles().size(), 1u);
}

}  // namespace
}  // namespace tarsel
