// The two-engine manager's engine runs with the stand-in engine: two batch
// files start two real engine processes whose files land on the stand-in's
// server, each end reaches the manager once, the command lines the engine
// received, the secrets kept out of them, each engine's environment, the
// restart on a later batch, and a missing batch that starts nothing; the
// engines run with the profile user's rights; a manager freed by its
// controller on its own queue, or while its engines still call it.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "foundation/process/TarselProcessLib.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

using Args = std::vector<std::string>;
using Engine = VexloOperationManager::Engine;

// The options as the engine got them, each work file it was handed as a
// descriptor shown as "<fd>" (the engine runs as the profile's user, who
// cannot enter the work folder).
Args handedOptions(const nlohmann::json& run) {
  Args out;
  for (std::string o : test::optionsOf(run)) {
    const auto eq = o.find('=');
    if (eq != std::string::npos && o.compare(eq + 1, 8, "/dev/fd/") == 0) o = o.substr(0, eq + 1) + "<fd>";
    out.push_back(std::move(o));
  }
  return out;
}

using test::fileText;

class TwoEngineRuns : public ::testing::Test {
 protected:
  // The profile "mac" belongs to the local user 1000: the engines run as her.
  static constexpr uid_t kProfileUser = 1000;

  TwoEngineRuns() {
    w.root.writeFile("keys/anna.key", "not a real key");
    w.root.writeFile("keys/anna.pwd", "not a real password");
    ::chmod(w.root.path().c_str(), 0755);
    kovra.openTo(kProfileUser, kProfileUser);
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

  // The set's gathering ends as a real run's walk ends it: with batches
  // handed to engines directly, this is what lets the run reach its end.
  void gatheringEnded(VexloOperationManager& m) { m.didEndCalculation(); }
  // The run gave exactly one of the four ends (`before`: the ends of the
  // world's earlier runs).
  bool endsOnce(std::size_t before = 0) {
    if (!test::runClockUntil(*w.clock, [&] { return w.controller.outcomes() > before; })) return false;
    settle();
    return w.controller.outcomes() == before + 1;
  }
  // A little more virtual time: a second end would come within it.
  void settle() {
    const auto until = w.clock->now() + std::chrono::seconds(30);
    (void)test::runClockUntil(*w.clock, [&] { return w.clock->now() >= until; }, std::chrono::seconds(1));
  }

  bool untilEnds(VexloOperationManager& m, int one, int two) {
    return test::runClockUntil(*w.clock, [&] {
      return m.engineEndCount(Engine::One) >= one && m.engineEndCount(Engine::Two) >= two;
    });
  }

  // The run whose list held `entry`.
  nlohmann::json runListing(const std::string& entry) {
    for (const auto& run : kovra.invocations())
      for (const auto& line : run.value("list", nlohmann::json::array()))
        if (line == entry) return run;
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
  const auto one = runListing(kovra.sourceRoot() + a);
  ASSERT_FALSE(one.is_null());
  EXPECT_EQ(handedOptions(one),
            (Args{"--o=<fd>", "--e=<fd>", "--bw-file=<fd>", "--relative", "--add-progress", "--xml-output", "--encode",
                  "--timeout=900", "--port=443", "--pvt-key=" + w.root.at("keys/anna.key"),
                  "--password-file=" + w.root.at("keys/anna.pwd"), "--chk-cancel=<fd>", "--files-from=<fd>", "/",
                  "anna@S::home/Mac1"}));
  EXPECT_EQ(one["list"].get<Args>(), (Args{kovra.sourceRoot() + a, kovra.sourceRoot() + b}));
  const auto two = runListing(kovra.sourceRoot() + c);
  ASSERT_FALSE(two.is_null());
  for (const auto& run : {one, two}) {
    // Each engine ran with the profile user's rights, never root's.
    EXPECT_EQ(run["uid"], kProfileUser);
    // The key and the password reached the engine only through its private
    // argument file, handed to it as a descriptor.
    const Args argv = run["argv"].get<Args>();
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0].rfind("--utf8-cmd=/dev/fd/", 0), 0u) << argv[0];
    EXPECT_EQ(run["argumentFileMode"], "0600");
  }
  // Engine two runs its helpers through /bin/sh; engine one keeps the daemon's shell.
  EXPECT_EQ(two["env"]["SHELL"], "/bin/sh");
  EXPECT_EQ(one["env"]["SHELL"], "/bin/daemon-shell");
  // The batch files became the engines' list files; the work files stayed root's.
  EXPECT_FALSE(std::filesystem::exists(m->batchFileBase(false) + "_0"));
  for (const std::string& f : {w0 + "/SourceA", w0 + "/SourceB", w0 + "/intCancel"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, 0u) << f;
  }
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

  // The walk's end lets the run end, once and as a success.
  gatheringEnded(*m);
  EXPECT_TRUE(endsOnce()) << w.controller.outcomes();
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
}

TEST_F(TwoEngineRuns, ARestartRunsTheNextBatchInTheLaterOrderAndCarriesTheBytesOver) {
  const std::string a = kovra.addSourceFile("/a.txt", "first");
  const std::string b = kovra.addSourceFile("/b.txt", "second");
  auto m = manager();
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
  // The restart started the run's own figures afresh: what the engine holds
  // now is the later run's record alone ("second", 6 bytes), not the 10 of before.
  EXPECT_EQ(runner.cumalativeIncrimaentalSkipSize(), 6.0);
  EXPECT_EQ(runner.cumulativeSizeForSession(), 6.0);
  EXPECT_EQ(fileText(kovra.serverRoot() + "/anna/home/Mac1" + kovra.sourceRoot() + b), "second");
  ASSERT_EQ(kovra.invocationCount(), 2u);
  // A restart keeps the engine's batch number (its files' names) and takes
  // the later-batches order.
  const auto later = kovra.invocations()[1];
  EXPECT_EQ(handedOptions(later),
            (Args{"--o=<fd>", "--e=<fd>", "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900",
                  "--port=443", "--bw-file=<fd>", "--pvt-key=" + w.root.at("keys/anna.key"),
                  "--password-file=" + w.root.at("keys/anna.pwd"), "--chk-cancel=<fd>",
                  "--files-from=<fd>", "/", "anna@S::home/Mac1"}));
  EXPECT_EQ(later["list"].get<Args>(), Args{kovra.sourceRoot() + b});
  EXPECT_EQ(later["env"]["SHELL"], "/bin/sh");
  EXPECT_EQ(w.controller.inFlight(), 0);
  EXPECT_TRUE(w.traced("ProcessLoadsharing Engine 2 ForFileCount : 4 "));
  gatheringEnded(*m);
  EXPECT_TRUE(endsOnce()) << w.controller.outcomes();
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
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
    if (c.trace.find("not a batch file") != std::string::npos) {
      EXPECT_EQ(raised(), raisedBefore) << c.name;
    }
  }
  EXPECT_EQ(kovra.invocationCount(), 0u);
  EXPECT_EQ(fileText(outside), "/a\n");  // neither read nor removed
  EXPECT_EQ(m->engineEndCount(Engine::One) + m->engineEndCount(Engine::Two), 0);
  // No engine ran when the walk ended: the run still ends, once.
  gatheringEnded(*m);
  EXPECT_TRUE(endsOnce()) << w.controller.outcomes();
}

TEST_F(TwoEngineRuns, AProfileWithoutALocalUserStartsNoEngineAndFailsTheRun) {
  const std::string a = kovra.addSourceFile("/a.txt", "first");
  w.accounts.remove("mac");
  auto m = manager();
  const std::string batchFile = batch(*m, 0, {a});
  m->VexlofireBackupProcessForEngine(1, batchFile);
  m->VexloProcessLoadsharing(Engine::Two);
  EXPECT_EQ(kovra.invocationCount(), 0u);
  EXPECT_EQ(w.controller.inFlight(), 0);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFail"),
            std::vector<std::string>{"operationDidFailWithError The profile has no local user to run its engines."});
  EXPECT_TRUE(w.traced("No local user for the profile mac: no engine is started for it"));
}

TEST_F(TwoEngineRuns, AListThatCannotBeWrittenKeepsTheBatchAndFailsTheRunOnce) {
  const std::string a = kovra.addSourceFile("/a.txt", "first");
  auto m = manager();
  // Something in the list's place that cannot be replaced.
  std::filesystem::create_directories(m->sourceFile(Engine::One) + "/in-the-way");
  const std::string first = batch(*m, 0, {a});
  const std::string second = batch(*m, 2, {a});
  m->VexlofireBackupProcessForEngine(1, first);
  m->VexlofireBackupProcessForEngine(1, second);
  EXPECT_EQ(kovra.invocationCount(), 0u);
  EXPECT_EQ(w.controller.inFlight(), 0);
  EXPECT_EQ(fileText(first), kovra.sourceRoot() + a);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFail"),
            std::vector<std::string>{"operationDidFailWithError The list of an engine could not be written."});
  EXPECT_TRUE(w.traced("setSourceFileContents: cannot write " + m->sourceFile(Engine::One)));
}

// The controller frees the manager as soon as no engine is in flight, on the
// manager's own queue: the manager is never touched afterwards and its queue
// winds down from another thread.
// Whoever listens for an engine's end hears of it once the engine no longer
// counts as in flight: the last end of a run is heard with none left.
TEST_F(TwoEngineRuns, TheLastEndOfARunIsHeardWithNoEngineLeftInFlight) {
  const std::string a = kovra.addSourceFile("/a.txt", "first");
  auto m = manager();
  auto heard = std::make_shared<std::vector<int>>();
  m->setEngineEndHandler([this, heard](Engine) { heard->push_back(w.controller.inFlight()); });
  m->VexlofireBackupProcessForEngine(1, batch(*m, 0, {a}));
  // The end is read a virtual second after the engine's exit: the set is
  // whole by then.
  gatheringEnded(*m);
  ASSERT_TRUE(untilEnds(*m, 1, 0));
  m->onQueue([] {});
  EXPECT_EQ(*heard, std::vector<int>{0});
  EXPECT_EQ(w.controller.inFlight(), 0);
}

TEST_F(TwoEngineRuns, AManagerFreedOnItsOwnQueueNeitherJoinsItselfNorIsTouchedAgain) {
  const std::string a = kovra.addSourceFile("/a.txt", "first");
  struct Case {
    const char* name;
    std::function<void(VexloOperationManager&)> run;
  };
  const Case cases[] = {
      {"a restart without a list", [](VexloOperationManager& m) { m.VexloProcessLoadsharing(Engine::One); }},
      {"a first batch that is missing",
       [](VexloOperationManager& m) { m.VexlofireBackupProcessForEngine(2, m.batchFileBase(false) + "_7"); }},
      {"an engine's end", [&](VexloOperationManager& m) { m.VexlofireBackupProcessForEngine(1, batch(m, 0, {a})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> freed{false};
    auto m = manager();
    int ends = 0;
    m->setEngineEndHandler([&ends](Engine) { ++ends; });
    w.controller.whenNoneInFlight = [&] {
      m.reset();
      freed = true;
    };
    c.run(*m);
    ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return freed.load(); }));
    w.controller.whenNoneInFlight = nullptr;
    EXPECT_TRUE(w.traced("VexloOperationManager: destroyed on its own queue"));
    EXPECT_TRUE(test::eventually([] { return VexloOperationManager::queuesBeingLetGo() == 0; }));
    EXPECT_EQ(w.controller.inFlight(), 0);
  }
}

// Engines that keep writing records while their manager is destroyed: their
// calls either reach the queue before the end or are dropped.
TEST_F(TwoEngineRuns, AManagerDestroyedWhileItsEnginesStillCallIt) {
  Environment environment = kovra.environment("emit=4000;slow=1");
  environment.set("SHELL", "/bin/daemon-shell");
  services.engineEnvironment = environment;
  const std::string a = kovra.addSourceFile("/a.txt", "first");
  for (int round = 0; round < 3; ++round) {
    auto m = manager();
    auto texts = std::make_shared<std::atomic<int>>(0);
    m->setEngineTextHandler([texts](Engine, const std::string&, bool) { ++*texts; });
    m->VexlofireBackupProcessForEngine(1, batch(*m, 0, {a}));
    m->VexlofireBackupProcessForEngine(2, batch(*m, 1, {a}));
    ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return texts->load() > 0; })) << round;
    test::driven(*w.clock, [&] { m.reset(); });
    EXPECT_EQ(VexloOperationManager::queuesBeingLetGo(), 0);
  }
}

// A backup that failed or ran over quota: both engines and the walk stop.
TEST_F(TwoEngineRuns, StopBackupSizeCalculationStopsBothEnginesAndTheWalk) {
  Environment environment = kovra.environment("hang-after=0");
  environment.set("SHELL", "/bin/daemon-shell");
  services.engineEnvironment = environment;
  const std::string a = kovra.addSourceFile("/a.txt", "first");
  auto m = manager();
  auto walksStopped = std::make_shared<std::atomic<int>>(0);
  VexloOperationManager::Flows flows;
  flows.stopEnumeration = [walksStopped](VexloOperationManager&) { ++*walksStopped; };
  m->setFlows(flows);
  m->VexlofireBackupProcessForEngine(1, batch(*m, 0, {a}));
  m->VexlofireBackupProcessForEngine(2, batch(*m, 1, {a}));
  ASSERT_TRUE(test::eventually([&] { return kovra.invocationCount() == 2; }));
  EXPECT_FALSE(m->backupStopped());
  m->StopBackupSizeCalculation();
  EXPECT_TRUE(m->backupStopped());
  EXPECT_EQ(walksStopped->load(), 1);
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] {
    return !m->runner(Engine::One).isRunning() && !m->runner(Engine::Two).isRunning();
  }));
  EXPECT_TRUE(w.traced("StopBackupSizeCalculation: the engines and the walk stop"));
  // A stopped run starts no engine again, neither from a new batch nor from a restart.
  const auto invocations = kovra.invocationCount();
  m->VexlofireBackupProcessForEngine(1, batch(*m, 2, {a}));
  m->VexloProcessLoadsharing(Engine::Two);
  EXPECT_EQ(kovra.invocationCount(), invocations);
  EXPECT_TRUE(w.traced("The run has ended or was stopped: no engine is started"));
  gatheringEnded(*m);
  EXPECT_TRUE(endsOnce()) << w.controller.outcomes();
}

// The other kinds with the stand-in engine: each run as the engine recorded
// it (its executable, its mode, the kind's own options and locations, the
// user it ran as) and the file where the kind puts it.
TEST_F(TwoEngineRuns, EachKindRunsTheEngineAsItsCommandLineSays) {
  const std::string content = "kind's bytes";
  const std::string a = kovra.addSourceFile("/k/a.txt", content);
  kovra.addServerFile("anna", "k/r.txt", content);
  // The account's server folder is the user's, as the stand-in's server keeps it.
  ASSERT_EQ(::chown(kovra.serverRoot().c_str(), kProfileUser, kProfileUser), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(kovra.serverRoot()))
    ASSERT_EQ(::lchown(e.path().c_str(), kProfileUser, kProfileUser), 0) << e.path();
  // A local drive and a restore target the profile's user may write.
  const std::string drive = w.root.at("media/drive/TarselLocal/anna/Mac1");
  const std::string target = w.root.at("restored");
  for (const std::string& folder : {drive, target}) {
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), kProfileUser, kProfileUser), 0);
  }
  for (const std::string& folder : {w.root.at("media"), w.root.at("media/drive"), w.root.at("media/drive/TarselLocal"),
                                    w.root.at("media/drive/TarselLocal/anna")})
    ::chmod(folder.c_str(), 0755);
  struct Case {
    const char* name;
    std::int32_t userType;
    bool restore;
    bool local;
    std::string batch;  // a restore's first line is its base folder
    const char* engine;
    const char* mode;
    Args kindOptions;   // options of the kind, each present
    Args locations;     // the last plain arguments, in order
    std::string landed; // where the file lies afterwards
  };
  const Case cases[] = {
      {"a de-duplicating online backup", 1, false, false, kovra.sourceRoot() + a, "kovra-dedup", "backup",
       {"--seekid", "--nick-name=", "--device-id="}, {"/", "anna@S::home"},
       kovra.serverRoot() + "/anna/home" + kovra.sourceRoot() + a},
      {"a local backup", 0, false, true, kovra.sourceRoot() + a, "kovra", "backup",
       {"--portable", "--portable-dest=" + drive + "/", "--no-versions"}, {"/", "anna@S::home" + drive},
       drive + kovra.sourceRoot() + a},
      {"an online restore", 0, true, false, "/k\n/r.txt", "kovra", "restore", {"--type", "--relative"},
       {"anna@S::home//k", target}, target + "/r.txt"},
      {"a de-duplicating online restore", 1, true, false, "/k\n/r.txt", "kovra-dedup", "restore",
       {"--type", "--device-id="}, {"anna@S::home//k", target + "//"}, target + "/r.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(c.landed);
    auto m = std::make_unique<VexloOperationManager>(services, w.controller);
    m->setUserType(c.userType);
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(w.accountFolder());
    m->setRestore(c.restore);
    m->setBackupSourceFolder(c.restore ? target : "/");
    m->setDestinationPath(c.local ? drive : "/Mac1");
    if (c.local) m->setMIsLocalBackup(true);
    m->setForOB(true);
    m->createTempFilePaths();
    m->setExecutorPath(c.userType == 1 ? test::kovraDedupPath() : test::kovraPath());
    m->setRunningState(true);
    auto errors = std::make_shared<std::string>();
    m->setEngineTextHandler([errors](Engine, const std::string& text, bool error) {
      if (error) *errors += text;
    });
    const std::size_t before = kovra.invocationCount();
    const std::string batchFile = m->batchFileBase(false) + "_0";
    ASSERT_TRUE(m->writeFile(batchFile, c.batch, false));
    m->VexlofireBackupProcessForEngine(1, batchFile);
    ASSERT_TRUE(untilEnds(*m, 1, 0));
    ASSERT_EQ(kovra.invocationCount(), before + 1);
    const auto run = kovra.invocations().back();
    EXPECT_EQ(run["name"], c.engine);
    EXPECT_EQ(run["mode"], c.mode);
    EXPECT_EQ(run["uid"], kProfileUser);
    const Args options = handedOptions(run);
    for (const auto& option : c.kindOptions)
      EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
    Args plain;
    for (const auto& o : options)
      if (o.rfind("--", 0) != 0) plain.push_back(o);
    EXPECT_EQ(plain, c.locations);
    EXPECT_EQ(fileText(c.landed), content) << c.landed << "\n" << run.dump() << "\n" << *errors;
    EXPECT_EQ(w.controller.inFlight(), 0);
    const std::size_t ends = w.controller.outcomes();
    gatheringEnded(*m);
    EXPECT_TRUE(endsOnce(ends)) << w.controller.outcomes();
  }
}

}  // namespace
}  // namespace tarsel
