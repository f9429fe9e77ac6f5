// The engine process runner over real children: a plain sleeping child whose
// files the test writes between the runner's reads (time stands still until
// the test moves it), and the stand-in engine for real runs.

#include "daemon/operations/engine/TarselCoreOperationProcessLib.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "foundation/values/Plist.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// Records every call, in order, for the test thread to look at.
class RecordingEngine : public TarselCoreOperationProcessLibProtocol {
 public:
  void taskDidReceiveData(std::string_view text, TarselCoreOperationProcessLib&) override { add(data, text); }
  void taskDidReceiveError(std::string_view text, TarselCoreOperationProcessLib& r) override {
    add(errors, text);
    std::lock_guard<std::mutex> g(mu);
    statusSeenWithErrors.push_back(r.terminationStatus());
  }
  void taskDidFinishedForEngine(TarselCoreOperationProcessLib& r) override {
    std::lock_guard<std::mutex> g(mu);
    ++ends;
    outExistedAtEnd = std::filesystem::exists(outPath);
    runningAtEnd = r.isRunning();
    statusAtEnd = r.terminationStatus();
    cv.notify_all();
  }
  bool taskCancelledDuringExecution() override { return cancelled.load(); }

  std::vector<std::string> dataCalls() {
    std::lock_guard<std::mutex> g(mu);
    return data;
  }
  std::vector<std::string> errorCalls() {
    std::lock_guard<std::mutex> g(mu);
    return errors;
  }
  bool waitForData(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return data.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> data, errors;
  std::vector<int> statusSeenWithErrors;
  int ends = 0;
  bool outExistedAtEnd = false;
  bool runningAtEnd = true;
  int statusAtEnd = -1;
  std::string outPath;
  std::atomic<bool> cancelled{false};

 private:
  void add(std::vector<std::string>& to, std::string_view text) {
    std::lock_guard<std::mutex> g(mu);
    to.emplace_back(text);
    cv.notify_all();
  }
};

void append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

class ProcessLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.at("op"));
    engine.outPath = out;
  }

  // Starts the runner on a thread of its own over a child that sleeps until killed.
  void startSleeper() {
    runner.setOperationDelegate(&engine);
    runner.setArguments({"/bin/sleep", "600"});
    runner.setOutDataFilePath(out);
    runner.setErrorDataFilePath(err);
    thread = std::thread([this] { runner.startProcess(); });
    ASSERT_TRUE(test::eventually([&] { return runner.processId() != 0; }, 60s));
  }
  // One read of the runner: a second of its time.
  void tick() {
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(1s);
  }
  // Ends the child and lets the runner's end pauses pass.
  void endChild() {
    ::kill(runner.processId(), SIGTERM);
    // A second of the runner's time at a time until it has reported the end.
    EXPECT_TRUE(test::eventually(
        [&] {
          {
            std::lock_guard<std::mutex> g(engine.mu);
            if (engine.ends > 0) return true;
          }
          if (clock.waiterCount() > 0) clock.advance(1s);
          return false;
        },
        60s));
    thread.join();
  }
  void TearDown() override {
    if (thread.joinable()) {
      runner.stopProcess();
      test::driven(clock, [&] { thread.join(); });  // through the runner's end pauses
    }
  }

  test::TempRoot root;
  VirtualClock clock{VirtualClock::defaultStart()};
  RecordingEngine engine;
  TarselCoreOperationProcessLib runner{clock, test::realSpawner()};
  std::string out = root.at("op/OutData_0.txt");
  std::string err = root.at("op/ErrorData_0.txt");
  std::thread thread;
};

TEST_F(ProcessLibTest, LinesArriveWholeOnlyOnceTheirEndIsWritten) {
  startSleeper();
  append(out, "ab");
  tick();
  append(out, "c\nde");
  tick();
  ASSERT_TRUE(engine.waitForData(1));
  append(out, "f\n");
  tick();
  ASSERT_TRUE(engine.waitForData(2));
  EXPECT_EQ(engine.dataCalls(), (std::vector<std::string>{"abc\n", "def\n"}));
  endChild();
}

TEST_F(ProcessLibTest, LinesOfOneSecondComeInOneCallAndErrorsUnsplit) {
  startSleeper();
  append(out, "one\ntwo\nthree\n");
  append(err, "first error\nsecond error\n");
  tick();
  ASSERT_TRUE(engine.waitForData(1));
  EXPECT_EQ(engine.dataCalls(), (std::vector<std::string>{"one\ntwo\nthree\n"}));
  EXPECT_EQ(engine.errorCalls(), (std::vector<std::string>{"first error\nsecond error\n"}));
  EXPECT_EQ(engine.statusSeenWithErrors, (std::vector<int>{0}));  // the child still runs
  endChild();
}

TEST_F(ProcessLibTest, ACharacterSplitAcrossReadsArrivesWhole) {
  startSleeper();
  append(out, "caf\xC3");
  tick();
  append(out, "\xA9\n");
  tick();
  ASSERT_TRUE(engine.waitForData(1));
  EXPECT_EQ(engine.dataCalls(), (std::vector<std::string>{"caf\xC3\xA9\n"}));
  endChild();
}

TEST_F(ProcessLibTest, BytesThatAreNotUtf8AreReadAsMacRoman) {
  startSleeper();
  append(out, "caf\x8E.txt\n");
  tick();
  ASSERT_TRUE(engine.waitForData(1));
  EXPECT_EQ(engine.dataCalls(), (std::vector<std::string>{"caf\xC3\xA9.txt\n"}));
  endChild();
}

TEST_F(ProcessLibTest, ALastOutputLineWithoutItsEndIsNeverDeliveredButALastErrorLineIs) {
  startSleeper();
  append(out, "whole\nhalf a rec");
  append(err, "kovra: an error without its line end");
  tick();
  ASSERT_TRUE(engine.waitForData(1));
  endChild();
  EXPECT_EQ(engine.dataCalls(), (std::vector<std::string>{"whole\n"}));
  EXPECT_EQ(engine.errorCalls(), (std::vector<std::string>{"kovra: an error without its line end"}));
  EXPECT_EQ(engine.ends, 1);
  EXPECT_EQ(engine.statusAtEnd, SIGTERM);
  // Both files are gone before the end is reported.
  EXPECT_FALSE(engine.outExistedAtEnd);
  EXPECT_FALSE(std::filesystem::exists(err));
}

TEST_F(ProcessLibTest, RetainedFilesStayAndTheirOldTextIsNotReadAgain) {
  root.writeFile("var/lib/tarsel/RetainDetails.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>ShouldRetainCoreOperationFiles</key><string>1</string></dict></plist>\n");
  append(out, "from the run before\n");
  startSleeper();
  append(out, "this run\n");
  tick();
  ASSERT_TRUE(engine.waitForData(1));
  endChild();
  EXPECT_EQ(engine.dataCalls(), (std::vector<std::string>{"this run\n"}));
  EXPECT_TRUE(engine.outExistedAtEnd);
}

TEST_F(ProcessLibTest, AStoppedEngineEndsOnceWithoutThePauses) {
  startSleeper();
  engine.cancelled = true;
  runner.stopProcess();
  thread.join();  // no time passes: the pauses are skipped
  EXPECT_EQ(engine.ends, 1);
  EXPECT_EQ(engine.statusAtEnd, SIGKILL);
  EXPECT_EQ(runner.unexpectedEndSignal(), 0) << "the runner's own kill is no crash";
  EXPECT_FALSE(runner.isRunning());
  // The run's files are gone by the time it no longer counts as running.
  EXPECT_FALSE(engine.outExistedAtEnd);
  EXPECT_FALSE(engine.runningAtEnd);
  runner.stopProcess();  // the child is reaped: no signal, no second end
  EXPECT_EQ(engine.ends, 1);
  // A stopped runner launches nothing again, but still reports the end. The
  // files at its paths are another run's (an engine that took its list over):
  // they are neither read nor removed.
  append(out, "the next engine's record\n");
  append(err, "the next engine's message\n");
  runner.setArguments({"/bin/sleep", "600"});
  runner.startProcess();
  EXPECT_EQ(engine.ends, 2);
  EXPECT_EQ(runner.processId(), 0);
  EXPECT_TRUE(engine.outExistedAtEnd);
  EXPECT_TRUE(std::filesystem::exists(err));
  EXPECT_TRUE(engine.dataCalls().empty());
  EXPECT_TRUE(engine.errorCalls().empty());
}

// A signal the runner did not send (a crash, a kill from outside) is an
// unexpected end; an exit with any status is not, and the next run starts clean.
TEST_F(ProcessLibTest, OnlyASignalTheRunnerDidNotSendIsAnUnexpectedEnd) {
  startSleeper();
  endChild();  // SIGTERM from outside the runner
  EXPECT_EQ(engine.statusAtEnd, SIGTERM);
  EXPECT_EQ(runner.unexpectedEndSignal(), SIGTERM);

  VirtualClock runClock{VirtualClock::defaultStart()};
  TarselCoreOperationProcessLib r(&engine, runClock, test::realSpawner());
  r.setOutDataFilePath(out);
  r.setErrorDataFilePath(err);
  r.setArguments({"/bin/sh", "-c", "kill -ABRT $$"});
  test::driven(runClock, [&] { r.startProcess(); });  // a run ticks and pauses on the clock
  EXPECT_EQ(r.unexpectedEndSignal(), SIGABRT);
  r.setArguments({"/bin/sh", "-c", "exit 23"});
  test::driven(runClock, [&] { r.startProcess(); });
  EXPECT_EQ(r.terminationStatus(), 23);
  EXPECT_EQ(r.unexpectedEndSignal(), 0);
}

TEST_F(ProcessLibTest, AnEngineThatCannotStartIsReportedAsErrorTextThenItsEnd) {
  VirtualClock runClock{VirtualClock::defaultStart()};
  TarselCoreOperationProcessLib r(&engine, runClock, test::realSpawner());
  r.setArguments({root.at("no/such/engine"), "--o=" + out});
  r.setOutDataFilePath(out);
  r.setErrorDataFilePath(err);
  test::driven(runClock, [&] { r.startProcess(); });
  ASSERT_EQ(engine.errorCalls().size(), 1u);
  EXPECT_NE(engine.errorCalls()[0].find("Engine launch failed"), std::string::npos);
  EXPECT_EQ(engine.ends, 1);
}

// The stand-in engine, run for real: records and a per-file error arrive, and
// the password and key never stand on its command line while it runs.
TEST(ProcessLibWithStandIn, BackupRunKeepsSecretsOffTheCommandLine) {
  test::TempRoot root;
  test::KovraWorld world(root.at("world"));
  std::filesystem::create_directories(root.at("op"));
  VirtualClock clock{VirtualClock::defaultStart()};
  RecordingEngine engine;
  TarselCoreOperationProcessLib runner(&engine, clock, test::realSpawner());
  // The engine stops answering when it reaches the last file, until it is killed.
  const std::string list = world.writeList("op/File_0", {world.addSourceFile("a/one.txt", "1"), "/a/gone.txt",
                                                         world.addSourceFile("a/two.txt", "22")});
  const std::string out = root.at("op/OutData_0.txt"), err = root.at("op/ErrorData_0.txt");
  engine.outPath = out;
  runner.setArguments({test::kovraDedupPath(), "--files-from=" + list, "--o=" + out, "--e=" + err, "--relative",
                       "--password-file=TopSecretPassword", "--pvt-key=TopSecretKey", world.sourceRoot(),
                       "--port=443", "alice@backup.example::home/"});
  runner.setEnvironment(world.environment("hang-after=1"));
  runner.setOutDataFilePath(out);
  runner.setErrorDataFilePath(err);

  // The run's reads tick on the clock while the engine works.
  std::thread run([&] { test::driven(clock, [&] { runner.startProcess(); }); });
  std::string cmdline;
  EXPECT_TRUE(test::eventually(
      [&] {
        const pid_t pid = runner.processId();
        if (pid != 0) {
          std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
          std::stringstream s;
          s << in.rdbuf();
          cmdline = s.str();
        }
        return cmdline.find("--utf8-cmd=") != std::string::npos;
      },
      60s));
  // Both texts have been read while the engine still runs.
  EXPECT_TRUE(test::eventually([&] { return !engine.errorCalls().empty() && !engine.dataCalls().empty(); }, 60s));
  runner.stopProcess();
  run.join();

  EXPECT_EQ(cmdline.find("TopSecret"), std::string::npos) << cmdline;
  EXPECT_NE(engine.dataCalls()[0].find("fname=\"a/one.txt\""), std::string::npos);
  EXPECT_NE(engine.errorCalls()[0].find("SFERROR ["), std::string::npos);
  EXPECT_EQ(engine.ends, 1);
  EXPECT_EQ(engine.statusAtEnd, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(out));
  // The engine read its options from a private file that is gone after the run.
  auto runs = world.invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argumentFileMode"], "0600");
  EXPECT_EQ(runs[0]["argumentFolderMode"], "0700");
  EXPECT_FALSE(std::filesystem::exists(runs[0]["argumentFile"].get<std::string>()));
}

}  // namespace
}  // namespace tarsel
