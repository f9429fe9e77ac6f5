// The two-engine manager's engine runs with the stand-in engine: two batch
// files start two real engine processes whose files land on the stand-in's
// server, each end reaches the manager once, the command lines the engine
// received, the secrets kept out of them, each engine's environment, the
// restart on a later batch, and a missing batch that starts nothing.

#include "daemon/two_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "foundation/process/TarselProcessLib.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

using Args = std::vector<std::string>;
using Engine = VexloOperationManager::Engine;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TwoEngineRuns : public ::testing::Test {
 protected:
  TwoEngineRuns() {
    w.root.writeFile("keys/anna.key", "not a real key");
    w.root.writeFile("keys/anna.pwd", "not a real password");
    Environment environment = kovra.environment();
    environment.set("SHELL", "/bin/daemon-shell");
    services.engineEnvironment = environment;
  }

  std::unique_ptr<VexloOperationManager> manager() {
    auto m = std::make_unique<VexloOperationManager>(services, w.controller);
    m->setUserType(0);
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(w.accountFolder());
    m->setBackupSourceFolder("/");
    m->setDestinationPath("/Mac1");
    m->setForOB(true);
    m->setRestore(false);
    m->createTempFilePaths();
    m->setExecutorPath(test::kovraPath());
    m->setRunningState(true);
    return m;
  }

  // A batch file of the operation holding source files of the stand-in's world.
  std::string batch(VexloOperationManager& m, int number, const std::vector<std::string>& relatives) {
    std::string text;
    for (const auto& rel : relatives) {
      if (!text.empty()) text += "\n";
      text += kovra.sourceRoot() + rel;
    }
    const std::string path = m.batchFileBase(false) + "_" + std::to_string(number);
    EXPECT_TRUE(m.writeFile(path, text, false));
    return path;
  }

  bool untilEnds(VexloOperationManager& m, int one, int two) {
    return test::runClockUntil(*w.clock, [&] {
      return m.engineEndCount(Engine::One) >= one && m.engineEndCount(Engine::Two) >= two;
    });
  }

  nlohmann::json runOf(const std::string& list) {
    for (const auto& run : kovra.invocations())
      if (test::listOf(run) == list) return run;
    return nlohmann::json();
  }

  test::TwoEngineWorld w;
  test::KovraWorld kovra{w.root.at("world")};
  VexloOperationManager::Services services = w.services();
};

TEST_F(TwoEngineRuns, TwoBatchesStartTwoEnginesWhoseFilesLandWhole) {
  const std::string a = kovra.addSourceFile("/docs/a.txt", "alpha\n");
  const std::string b = kovra.addSourceFile("/docs/b.bin", std::string(70000, '\x7f'));
  const std::string c = kovra.addSourceFile("/docs/c d.txt", "gamma");
  auto m = manager();
  const std::string w0 = m->workFolder().substr(0, m->workFolder().size() - 1);
  // The engines' records reach the manager's queue, one per file.
  auto records = std::make_shared<std::vector<std::string>>();
  m->setEngineTextHandler([records](Engine engine, const std::string& text, bool error) {
    if (error) return;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find("trf_type=") != std::string::npos)
        records->push_back((engine == Engine::One ? "1 " : "2 ") + line.substr(line.find("fname=")));
  });
  m->VexlofireBackupProcessForEngine(1, batch(*m, 0, {a, b}));
  m->VexlofireBackupProcessForEngine(2, batch(*m, 1, {c}));
  ASSERT_TRUE(untilEnds(*m, 1, 1));
  // Each end reached the manager once and gave its engine back.
  EXPECT_EQ(m->engineEndCount(Engine::One), 1);
  EXPECT_EQ(m->engineEndCount(Engine::Two), 1);
  EXPECT_EQ(w.controller.inFlight(), 0);
  for (const auto& rel : {a, b, c})
    EXPECT_EQ(fileText(kovra.serverRoot() + "/anna/home/Mac1" + kovra.sourceRoot() + rel),
              fileText(kovra.sourceRoot() + rel))
        << rel;
  ASSERT_EQ(kovra.invocationCount(), 2u);
  m->onQueue([] {});
  ASSERT_EQ(records->size(), 3u);
  std::sort(records->begin(), records->end());
  EXPECT_EQ(records->front().substr(0, 2), "1 ");
  EXPECT_EQ(records->back().substr(0, 2), "2 ");

  // Engine one: the first-batch order exactly, as the engine read it.
  const auto one = runOf(w0 + "/SourceA");
  ASSERT_FALSE(one.is_null());
  EXPECT_EQ(test::optionsOf(one),
            (Args{"--o=" + w0 + "/OutData_0.txt", "--e=" + w0 + "/ErrorData_0.txt", "--bw-file=" + w0 + "/MVThrottle",
                  "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900", "--temp=" + w0 + "/",
                  "--port=443", "--pvt-key=" + w.root.at("keys/anna.key"),
                  "--password-file=" + w.root.at("keys/anna.pwd"), "--chk-cancel=" + w0 + "/intCancel",
                  "--files-from=" + w0 + "/SourceA", "/", "anna@S::home/Mac1"}));
  const auto two = runOf(w0 + "/SourceB");
  ASSERT_FALSE(two.is_null());
  EXPECT_EQ(test::optionsOf(two)[0], "--o=" + w0 + "/OutData_1.txt");
  for (const auto& run : {one, two}) {
    // The key and the password reached the engine only through its private
    // argument file.
    const Args argv = run["argv"].get<Args>();
    for (const auto& arg : argv) {
      EXPECT_EQ(arg.find("--pvt-key"), std::string::npos) << arg;
      EXPECT_EQ(arg.find("--password-file"), std::string::npos) << arg;
    }
    EXPECT_EQ(run["argumentFileMode"], "0600");
    EXPECT_EQ(run["argumentFolderMode"], "0700");
  }
  // Engine two runs its helpers through /bin/sh; engine one keeps the daemon's shell.
  EXPECT_EQ(two["env"]["SHELL"], "/bin/sh");
  EXPECT_EQ(one["env"]["SHELL"], "/bin/daemon-shell");
  // The batch files became the engines' list files.
  EXPECT_FALSE(std::filesystem::exists(m->batchFileBase(false) + "_0"));
  // The trace shows the command lines with their secrets masked.
  bool tracedLine = false;
  for (const auto& line : w.traceLines()) {
    EXPECT_EQ(line.find(w.root.at("keys/anna.pwd")), std::string::npos) << line;
    EXPECT_EQ(line.find(w.root.at("keys/anna.key")), std::string::npos) << line;
    tracedLine = tracedLine || line.find("--files-from=" + w0 + "/SourceA") != std::string::npos;
  }
  EXPECT_TRUE(tracedLine);
  EXPECT_TRUE(w.traced("Start Engine 1 ----FireBackupProcessForEngine ForFileCount : File_0 "));
  EXPECT_TRUE(w.traced("Start Engine 2 ----FireBackupProcessForEngine  ForFileCount : File_1 "));
}

TEST_F(TwoEngineRuns, ARestartRunsTheNextBatchInTheLaterOrderAndCarriesTheBytesOver) {
  const std::string a = kovra.addSourceFile("/a.txt", "first");
  const std::string b = kovra.addSourceFile("/b.txt", "second");
  auto m = manager();
  const std::string w0 = m->workFolder().substr(0, m->workFolder().size() - 1);
  m->VexlofireBackupProcessForEngine(2, batch(*m, 4, {a}));
  ASSERT_TRUE(untilEnds(*m, 0, 1));
  // The next batch moves into engine two's list; what the finished run
  // counted moves into the manager's total.
  m->setSourceFileContents(batch(*m, 5, {b}), 2);
  TarselProcessLib& runner = m->runner(Engine::Two);
  runner.setCumulativeSizeForSession(1234);
  runner.setCumalativeIncrimaentalSkipSize(10);
  runner.setCumulativeIncrimaentalSkipSizeTillPrevSession(5);
  m->VexloProcessLoadsharing(Engine::Two);
  ASSERT_TRUE(untilEnds(*m, 0, 2));
  EXPECT_EQ(m->cumulativeSizeTillPreviousSession(Engine::Two), 1234.0);
  EXPECT_EQ(runner.cumulativeIncrimaentalSkipSizeTillPrevSession(), 15.0);
  EXPECT_EQ(runner.cumalativeIncrimaentalSkipSize(), 0.0);
  EXPECT_EQ(fileText(kovra.serverRoot() + "/anna/home/Mac1" + kovra.sourceRoot() + b), "second");
  ASSERT_EQ(kovra.invocationCount(), 2u);
  // A restart keeps the engine's batch number (its files' names) and takes
  // the later-batches order.
  const auto later = kovra.invocations()[1];
  EXPECT_EQ(test::optionsOf(later),
            (Args{"--o=" + w0 + "/OutData_4.txt", "--e=" + w0 + "/ErrorData_4.txt", "--relative", "--add-progress",
                  "--xml-output", "--encode", "--timeout=900", "--port=443", "--bw-file=" + w0 + "/MVThrottle",
                  "--pvt-key=" + w.root.at("keys/anna.key"), "--password-file=" + w.root.at("keys/anna.pwd"),
                  "--chk-cancel=" + w0 + "/intCancel", "--temp=" + w0 + "/", "--files-from=" + w0 + "/SourceB", "/",
                  "anna@S::home/Mac1"}));
  EXPECT_EQ(later["env"]["SHELL"], "/bin/sh");
  EXPECT_EQ(w.controller.inFlight(), 0);
  EXPECT_TRUE(w.traced("ProcessLoadsharing Engine 2 ForFileCount : 4 "));
}

TEST_F(TwoEngineRuns, AMissingBatchStartsNothingAndGivesTheEngineBack) {
  auto m = manager();
  const std::string outside = w.root.at("elsewhere/File_1");
  w.root.writeFile("elsewhere/File_1", "/a\n");
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string trace;
  };
  const Case cases[] = {
      {"first batch", [&] { m->VexlofireBackupProcessForEngine(2, m->batchFileBase(false) + "_9"); },
       "FireBackupProcessForEngine: 2 source file not exist"},
      {"restart without a list file", [&] { m->VexloProcessLoadsharing(Engine::One); },
       "ProcessLoadSharingForEngine: 1 source file not exist"},
      {"not a batch file of the operation", [&] { m->VexlofireBackupProcessForEngine(1, "/etc/passwd"); },
       "FireBackupProcessForEngine: not a batch file of this operation: /etc/passwd"},
      {"a batch file outside the work folder", [&] { m->VexlofireBackupProcessForEngine(1, outside); },
       "FireBackupProcessForEngine: not a batch file of this operation: " + outside},
  };
  auto raised = [&] {
    const auto calls = w.controller.calls();
    return std::count(calls.begin(), calls.end(), "setEnginesStopped YES");
  };
  for (const Case& c : cases) {
    const auto raisedBefore = raised();
    c.call();
    EXPECT_EQ(w.controller.inFlight(), 0) << c.name;
    EXPECT_TRUE(w.traced(c.trace)) << c.name;
    // A refused batch never counts as an engine in flight, not even briefly.
    if (c.trace.find("not a batch file") != std::string::npos) EXPECT_EQ(raised(), raisedBefore) << c.name;
  }
  EXPECT_EQ(kovra.invocationCount(), 0u);
  EXPECT_EQ(fileText(outside), "/a\n");  // neither read nor removed
  EXPECT_EQ(m->engineEndCount(Engine::One) + m->engineEndCount(Engine::Two), 0);
}

}  // namespace
}  // namespace tarsel
