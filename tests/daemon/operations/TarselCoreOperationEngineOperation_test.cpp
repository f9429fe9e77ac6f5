// One engine on its own queue: the retry wait that a stop ends, engines
// stopped before they ran, and what an engine makes of its parsers' reports
// when it ends (fed directly, as its parsers would).

#include "daemon/operations/engine/TarselCoreOperationEngineOperation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"
#include "tests/daemon/operations/EngineOperationWorld.h"
#include "tests/daemon/operations/FakeParserDelegate.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::EngineWorld;

class RecordingController : public TarselEngineControllerProtocol {
 public:
  void didCompleteEngineTaskWithEngineNumber(std::int64_t number, std::int64_t count) override {
    std::lock_guard<std::mutex> g(mu);
    completions.emplace_back(number, count);
  }
  void engineDidReceiveRetryWithEngineNumber(std::int64_t, bool retry) override {
    if (retry) ++retries;
  }
  void totalOutputFileFromEngine(std::uint64_t count) override { outputFiles += count; }
  void relaunchEnginesAndDisableSSl() override { ++relaunches; }

  std::size_t completionCount() {
    std::lock_guard<std::mutex> g(mu);
    return completions.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> completions;
  std::atomic<int> retries{0};
  std::atomic<std::uint64_t> outputFiles{0};
  std::atomic<int> relaunches{0};
};

// An engine over list 0 of a world, set up as the controller sets one up.
std::shared_ptr<TarselCoreOperationEngineOperation> makeEngine(EngineWorld& w, Clock& clock,
                                                               RecordingController& controller) {
  auto args = engine_command_line::fullCommandLine(
      w.backupOptions(), TransferEngine::inputListPath(w.folder, "File", 0), TransferEngine::outputFilePath(w.folder, 0),
      TransferEngine::errorFilePath(w.folder, 0),
      engine_command_line::engineSpecificArguments(w.backupOptions(), {}, {}).arguments);
  auto engine = TarselCoreOperationEngineOperation::create(1, args, clock, test::realSpawner());
  engine->setEngineControllerDelegate(&controller);
  engine->setManagerDelegate(&w.manager);
  engine->setCoordinator(&w.coordinator);
  engine->setUserObject(w.manager.user);
  engine->setUserName(w.userName);
  engine->setProfileName("anna");
  engine->setShouldEngineRetry(true);
  engine->setTotalPerEngineRetryCount(100);
  engine->setInputFilePath(TransferEngine::inputListPath(w.folder, "File", 0));
  engine->setOutputFilePath(TransferEngine::outputFilePath(w.folder, 0));
  engine->setErrorFilePath(TransferEngine::errorFilePath(w.folder, 0));
  return engine;
}

TEST(EngineOperation, AStopDuringTheRetryWaitEndsItAtOnceAndNothingRestarts) {
  EngineWorld w;
  w.writeBackupList(0, 1);
  w.kovra.exportToProcess("network");  // the first run fails; a rerun would succeed
  VirtualClock clock(VirtualClock::defaultStart());
  RecordingController controller;
  auto engine = makeEngine(w, clock, controller);
  auto queue = std::make_unique<OperationQueue>();
  // Whatever an assertion cuts short, the engine ends and its queue with it.
  struct EndAnyway {
    VirtualClock& clock;
    TarselCoreOperationEngineOperation& engine;
    std::unique_ptr<OperationQueue>& queue;
    ~EndAnyway() {
      if (!queue) return;
      engine.stopEngine();
      test::driven(clock, [&] { queue.reset(); });
    }
  } endAnyway{clock, *engine, queue};
  queue->addOperation(engine);
  // Time moves a second at a time while the engine waits on the clock (its
  // run's reads) until its process has ended and the retry is decided ...
  pid_t pid = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        if (pid == 0) pid = engine->processId();
        if (pid > 0 && controller.retries > 0 && !std::filesystem::exists("/proc/" + std::to_string(pid)))
          return true;
        (void)clock.advanceToNextDeadline(30s, 1s);  // nothing when nobody waits
        return false;
      },
      120s));
  // ... then through what is left before the retry wait (a last read and the
  // run's two end pauses at the most, a second each) and ten seconds into the
  // 120 s wait: a second at a time, each once the engine waits again (never
  // while it is at work). A step that reaches a deadline returns only once
  // that waiter has left, so no step is spent on a wait already over.
  for (int s = 0; s < 13; ++s) {
    ASSERT_TRUE(clock.waitForWaiters(1, 30s)) << "second " << s;
    ASSERT_TRUE(clock.advanceToNextDeadline(30s, 1s)) << "second " << s;
  }
  ASSERT_TRUE(clock.waitForWaiters(1, 30s));  // waiting still
  EXPECT_EQ(w.kovra.invocationCount(), 1u);
  EXPECT_FALSE(engine->isFinished());
  const auto atStop = clock.uptime();
  engine->stopEngine();
  // No further time is needed: the stop ends the wait at once.
  ASSERT_TRUE(test::eventually([&] { return engine->isFinished(); }, 60s));
  EXPECT_EQ(clock.uptime(), atStop);
  engine->waitUntilFinished();
  queue.reset();  // its threads have run the end report
  EXPECT_EQ(w.kovra.invocationCount(), 1u);
  ASSERT_EQ(controller.completionCount(), 1u);
  EXPECT_EQ(controller.completions[0], std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

TEST(EngineOperation, StoppedBeforeItsQueueRanItReportsItsEndWithoutAProcess) {
  for (const bool operationStillThere : {true, false}) {
    EngineWorld w;
    w.writeBackupList(0, 1);
    w.kovra.exportToProcess();
    w.coordinator.exists = operationStillThere;
    RecordingController controller;
    auto engine = makeEngine(w, w.clock, controller);
    {
      OperationQueue queue;
      queue.setMaxConcurrentOperationCount(1);
      std::promise<void> open;
      std::shared_future<void> gate = open.get_future().share();
      queue.addOperation([gate] { gate.wait(); });
      queue.addOperation(engine);
      engine->stopEngine();
      open.set_value();
      queue.waitUntilAllOperationsAreFinished();
    }  // the queue's threads have run the end report
    EXPECT_TRUE(engine->isFinished());
    EXPECT_TRUE(w.kovra.invocationCount() == 0);
    EXPECT_EQ(controller.completionCount(), operationStillThere ? 1u : 0u) << operationStillThere;
  }
}

TarselOperationErrorDataModel errorRecord(std::int32_t type, std::string file, std::string description,
                                          std::int64_t code = 0) {
  TarselOperationErrorDataModel e;
  e.setFailureType(type);
  e.setErrorFileName(std::move(file));
  e.setErrorDescription(std::move(description));
  e.setErrorCode(code);
  return e;
}

TEST(EngineOperation, AnErrorTextReachesTheManagerOnceButEveryRetryIsReported) {
  EngineWorld w;
  RecordingController controller;
  auto engine = makeEngine(w, w.clock, controller);
  const auto skip = errorRecord(3, "[/a/gone.txt]", "Reason: No such file or directory");
  engine->errorParserDidReceiveErrorForFileData(skip);
  engine->errorParserDidReceiveErrorForFileData(skip);
  EXPECT_EQ(w.manager.errors.size(), 1u);
  EXPECT_TRUE(engine->containsFileInSkippedList("[/a/gone.txt]"));
  const auto retry = errorRecord(2, "", "Reason: Network is unreachable");
  engine->errorParserDidReceiveErrorForFileData(retry);  // from the retry step, and as a new text
  EXPECT_EQ(w.manager.errors.size(), 3u);
  engine->errorParserDidReceiveErrorForFileData(retry);  // from the retry step only
  EXPECT_EQ(w.manager.errors.size(), 4u);
  EXPECT_EQ(controller.retries, 2);
  EXPECT_EQ(engine->engineRetryCount(), 2);
}

TEST(EngineOperation, ItsEndRecountsDuplicatesAndReportsNonRegularFiles) {
  test::useUtc();
  EngineWorld w;
  std::ofstream(TransferEngine::inputListPath(w.folder, "File", 0)) << "/a/x.txt";
  RecordingController controller;
  auto engine = makeEngine(w, w.clock, controller);
  engine->setShouldEngineRetry(false);

  auto transferred = [&](const std::string& path, double size) {
    TarselCoreOperationProgressModel p;
    p.filename = path;
    p.transferedFilePath = path;
    p.filesize = size;
    engine->parserDidReceiveProgressForFileData({p, false});
  };
  transferred("/a/x.txt", 10);
  transferred("/a/y.txt", 20);
  engine->errorParserDidReceiveErrorForFileData(errorRecord(3, "/a/x.txt", "Reason: skipped"));
  engine->errorParserDidReceiveErrorForFileData(errorRecord(4, "/a/y.txt:1", "Error Info: one"));
  engine->errorParserDidReceiveErrorForFileData(errorRecord(4, "/a/y.txt:2", "Error Info: two"));
  engine->errorParserDidReceiveErrorForFileData(
      errorRecord(4, "/a/x.txt", "Error Info: failed verification", TarselOperationErrorDataModel::kCodeUpdateRetained));
  engine->addSkippingNonRegularFile("skipping non-regular file \"dev/fifo\"");
  engine->addSkippingNonRegularFile("skipping non-regular file \"");  // no room for a path

  TarselCoreOperationProcessLib runner(w.clock, test::realSpawner());
  engine->taskDidFinishedForEngine(runner);

  EXPECT_FALSE(std::filesystem::exists(TransferEngine::inputListPath(w.folder, "File", 0)));
  const auto& last = w.manager.errors.back();
  EXPECT_EQ(last.FailureType(), 4);
  EXPECT_EQ(last.errorFileName(), "[dev/fifo]");
  EXPECT_EQ(last.errorDescription(), "Error Info: [03-05-2024 21:07:03] [dev/fifo] Reason: skipping non-regular file");
  // The skipped file was also transferred and failed (+2); two failures name one transferred file (+1).
  ASSERT_EQ(w.manager.readjustments.size(), 1u);
  EXPECT_EQ(w.manager.readjustments[0], std::make_pair(std::int64_t{2}, std::int64_t{1}));
  EXPECT_EQ(w.manager.completedEngines, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(w.manager.retained, (std::vector<std::string>{"/a/x.txt"}));
  EXPECT_EQ(w.manager.retainedSize, 10u);
  const auto stats = engine->engineStatsModel();
  EXPECT_EQ(stats.fileCountSuccessForEngine(), 2u);
  EXPECT_EQ(stats.totalBackedUpFileSizeForEngine(), 30u);
  EXPECT_EQ(stats.fileCountFailureForEngine(), 4u);  // three reported, one non-regular
  // Transferred 2 + skipped 1 + failed 4.
  EXPECT_EQ(controller.outputFiles, 7u);
}

TEST(EngineOperation, AnEngineThatEndsAfterItsStopBeforeItsQueueIsCancelledCountsAsStopped) {
  // The stop ends the process first and cancels the queue after: an engine
  // whose end comes in between was stopped, its list was not finished.
  EngineWorld w;
  w.writeBackupList(0, 3);
  RecordingController controller;
  auto engine = makeEngine(w, w.clock, controller);
  engine->setShouldEngineRetry(false);
  TarselCoreOperationProgressModel p;
  p.filename = p.transferedFilePath = w.kovra.sourceRoot() + "/Users/alice/list0/file-0.txt";
  p.filesize = 64;
  engine->parserDidReceiveProgressForFileData({p, false});
  engine->stopEngine();
  ASSERT_FALSE(engine->isCancelled());
  TarselCoreOperationProcessLib runner(w.clock, test::realSpawner());
  engine->taskDidFinishedForEngine(runner);
  EXPECT_TRUE(w.manager.completedEngines.empty());
  EXPECT_EQ(controller.outputFiles, 0u);
}

}  // namespace
}  // namespace tarsel
