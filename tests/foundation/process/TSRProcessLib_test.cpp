#include "foundation/process/TSRProcessLib.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/runtime/VirtualClock.h"
#include "tests/foundation/process/Recorder.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using Args = std::vector<std::string>;
using std::chrono::milliseconds;

class TSRProcessLibTest : public ::testing::Test, public TSRProcessLibController {
 protected:
  void updateProgress(const std::string& text, TSRProcessLib&) override { rec.output(text); }
  void getError(const std::string& text, TSRProcessLib&) override { rec.error(text); }
  void processFinishedOfEngine(TSRProcessLib&) override { rec.finished(); }

  // A backup whose records go to standard output and messages to standard error.
  Args pipeBackup(int files, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> entries;
    for (int i = 0; i < files; ++i)
      entries.push_back(world.addSourceFile("Users/bob/f" + std::to_string(i) + ".txt", "data " + std::to_string(i)));
    for (const auto& e : extra) entries.push_back(e);
    return {test::kovraPath(), "--files-from=" + world.writeList("list", entries), "--relative", "--progress",
            world.sourceRoot(), "--port=65368", "bob@127.0.0.1::mervo/"};
  }

  std::unique_ptr<TSRProcessLib> runner(const Args& args, const std::string& faults = "",
                                        const std::map<std::string, std::string>& extraEnv = {}) {
    auto r = std::make_unique<TSRProcessLib>(this, *clock);
    r->setArguments(args);
    r->setEnvironment(world.environment(faults).with(extraEnv));
    return r;
  }

  test::TempRoot root;
  test::KovraWorld world{root.at("world")};
  // Driven by hand: stepped from one waiting deadline to the next while the
  // fixture lives (a run reads its files on the clock's ticks while the engine works).
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(VirtualClock::defaultStart());
  test::BackgroundClockDriver stepper{*clock};
  test::Recorder rec;
};

TEST_F(TSRProcessLibTest, StandardOutputLinesAndStandardErrorReachTheController) {
  auto r = runner(pipeBackup(2, {"/Users/bob/gone.txt"}));
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto lines = rec.outputLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("fname=\"Users/bob/f0.txt\""), std::string::npos);
  EXPECT_EQ(rec.allErrors(), "SFERROR [" + world.sourceRoot() + "/Users/bob/gone.txt], : No such file or directory\n");
  EXPECT_EQ(r->terminationStatus(), 23);
  EXPECT_FALSE(r->IsOperationIsRunning());
  EXPECT_TRUE(r->arguments().empty());
  EXPECT_TRUE(std::filesystem::exists(world.serverRoot() + "/bob/mervo/Users/bob/f1.txt"));
}

TEST_F(TSRProcessLibTest, PasswordGoesOnlyIntoTheChildsEnvironment) {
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
  for (const auto& piece : rec.outputPieces()) {
    ASSERT_EQ(piece.back(), '\n');
    for (const auto& line : test::Recorder::split(piece)) EXPECT_EQ(line.substr(line.size() - 2), "/>") << line;
  }
  EXPECT_EQ(rec.outputLines().size(), 3u);
  EXPECT_EQ(rec.errorPieces(), std::vector<std::string>{"kovra: warning: slow disk\n"});
}

TEST_F(TSRProcessLibTest, StopKillsTheProgramAndTheEndStillFollows) {
  auto r = runner(pipeBackup(2), "hang-after=1");
  r->startProcess();
  ASSERT_TRUE(rec.waitForLines(1));
  EXPECT_TRUE(r->isRunning());
  r->stopProcess();
  ASSERT_TRUE(rec.waitForFinish());
  EXPECT_EQ(r->terminationStatus(), SIGKILL);
  EXPECT_EQ(rec.outputLines().size(), 1u);
}

TEST_F(TSRProcessLibTest, ProgramThatCannotStartIsReportedAndFinishes) {
  auto r = runner({root.at("no-such-engine"), "x@y::home/"});
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  EXPECT_NE(rec.allErrors().find("launch failed"), std::string::npos);
}

}  // namespace
}  // namespace tarsel
