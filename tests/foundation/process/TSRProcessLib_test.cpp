#include "foundation/process/TSRProcessLib.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/foundation/process/RunnerFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

using Args = std::vector<std::string>;
using std::chrono::milliseconds;

class TSRProcessLibTest : public ::testing::Test, public TSRProcessLibController, protected test::RunnerFixture {
 protected:
  void updateProgress(const std::string& text, TSRProcessLib&) override { rec.output(text); }
  void getError(const std::string& text, TSRProcessLib&) override { rec.error(text); }
  void processFinishedOfEngine(TSRProcessLib& r) override {
    rec.finished();
    // The hook is emptied before it is called. The hook may start a further run, whose own end
    // comes through here again, and it must not fire a second time.
    if (onFinish) std::exchange(onFinish, nullptr)(r);
  }

  // A backup whose records go to standard output and messages to standard error.
  Args pipeBackup(int files, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> entries;
    for (int i = 0; i < files; ++i)
      entries.push_back(world.addSourceFile("Users/bob/f" + std::to_string(i) + ".txt", "data " + std::to_string(i)));
    // Extra names go into the list without a source file being made, which is how a test asks for
    // a missing file.
    for (const auto& e : extra) entries.push_back(e);
    return {test::kovraPath(), "--files-from=" + world.writeList("list", entries), "--relative", "--progress",
            world.sourceRoot(), "--port=65368", "bob@127.0.0.1::mervo/"};
  }

  // Called once, inside the next end call, on the runner's thread.
  std::function<void(TSRProcessLib&)> onFinish;

  std::unique_ptr<TSRProcessLib> runner(const Args& args, const std::string& faults = "",
                                        const std::map<std::string, std::string>& extraEnv = {}) {
    auto r = std::make_unique<TSRProcessLib>(this, *clock, test::realSpawner());
    r->setArguments(args);
    r->setEnvironment(world.environment(faults).with(extraEnv));
    return r;
  }

};

TEST_F(TSRProcessLibTest, StandardOutputLinesAndStandardErrorReachTheController) {
  auto r = runner(pipeBackup(2, {"/Users/bob/gone.txt"}));
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto lines = rec.outputLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("fname=\"Users/bob/f0.txt\""), std::string::npos);
  EXPECT_EQ(rec.allErrors(), "SFERROR [" + world.sourceRoot() + "/Users/bob/gone.txt], : No such file or directory\n");
  // One missing file sets the status to 23 although the other two were copied.
  EXPECT_EQ(r->terminationStatus(), 23);
  EXPECT_FALSE(r->IsOperationIsRunning());
  EXPECT_TRUE(r->arguments().empty());
  EXPECT_TRUE(std::filesystem::exists(world.serverRoot() + "/bob/mervo/Users/bob/f1.txt"));
}

TEST_F(TSRProcessLibTest, PasswordGoesOnlyIntoTheChildsEnvironment) {
  // If the variable were already set here, the same check after the run would prove nothing.
  ASSERT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
  auto r = runner(pipeBackup(1), "", {{"RSYNC_PASSWORD", "s3cret"}, {"SHELL", "/bin/sh"}});
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto runs = world.invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["env"]["RSYNC_PASSWORD"], "s3cret");
  EXPECT_EQ(runs[0]["env"]["SHELL"], "/bin/sh");
  EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
  for (const auto& a : runs[0]["argv"]) EXPECT_EQ(a.get<std::string>().find("s3cret"), std::string::npos);
}

TEST_F(TSRProcessLibTest, LinesSplitAcrossReadsArriveWholeAndTheLastOneWithoutNewlineToo) {
  auto r = runner(pipeBackup(3), "split-lines=25;no-final-newline;error=kovra: warning: slow disk");
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  // The shared check wants a newline at the end of each piece, so the one missing from the last
  // record must have been added on the way.
  test::expectSplitLinesArrivedWhole(rec, 3, "kovra: warning: slow disk\n");
}

TEST_F(TSRProcessLibTest, StopKillsTheProgramAndTheEndStillFollows) {
  auto r = runner(pipeBackup(2), "hang-after=1");
  r->startProcess();
  // hang-after=1 lets one record out and then holds the engine, so this line proves that it runs
  // and that only the stop can end it.
  ASSERT_TRUE(rec.waitForLines(1));
  EXPECT_TRUE(r->isRunning());
  r->stopProcess();
  ASSERT_TRUE(rec.waitForFinish());
  // After a kill the status is the signal's number; after a normal end, as in the first test, it
  // is the exit code.
  EXPECT_EQ(r->terminationStatus(), SIGKILL);
  EXPECT_EQ(rec.outputLines().size(), 1u);
}

TEST_F(TSRProcessLibTest, ProgramThatCannotStartIsReportedAndFinishes) {
  auto r = runner({root.at("no-such-engine"), "x@y::home/"});
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  EXPECT_NE(rec.allErrors().find("launch failed"), std::string::npos);
}

TEST_F(TSRProcessLibTest, StopBeforeTheLaunchMeansNoLaunchAndTheEndStillFollows) {
  // A copy is kept because the runner's own arguments are gone by the time the hook sets them
  // again.
  const Args args = pipeBackup(1);
  auto r = runner(args);
  // Inside the first run's end call the runner's thread is busy: the second
  // run is stopped before its job can launch anything.
  onFinish = [&](TSRProcessLib& runner) {
    runner.setArguments(args);
    runner.startProcess();
    runner.stopProcess();
  };
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish(2));
  // Two ends were told, but only the first run launched an engine.
  EXPECT_EQ(world.invocationCount(), 1u);
  EXPECT_EQ(rec.allErrors(), "") << "a stop before the launch is no launch failure";
  EXPECT_EQ(r->processId(), 0);
  EXPECT_FALSE(r->IsOperationIsRunning());
  EXPECT_FALSE(r->isRunning());
}

}  // namespace
}  // namespace tarsel
