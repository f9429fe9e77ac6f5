// Whole backups through the two-engine manager: the walk of a generated tree
// cut into batch files, two real stand-in engines sharing them, engine ends,
// retries and cancels on the virtual clock, and exactly one outcome per run.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/process/TarselProcessLib.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

using Engine = VexloOperationManager::Engine;
namespace fs = std::filesystem;

constexpr std::int32_t kBatch = 40;

using test::fileText;

class TwoEngineBackups : public ::testing::Test {
 protected:
  static constexpr uid_t kProfileUser = 1000;

  TwoEngineBackups() { w.readyForWalkedRuns(kovra); }
  // A failed run shows its trace.
  ~TwoEngineBackups() override {
    if (!HasFailure()) return;
    for (const auto& line : w.traceLines()) std::cerr << "  trace: " << line << "\n";
    for (const auto& call : w.controller.calls()) std::cerr << "  call: " << call << "\n";
  }

  // An online backup manager of the world's account over `set`; the engines
  // see `faults`.
  std::unique_ptr<VexloOperationManager> manager(const std::vector<std::string>& set, const std::string& faults = "") {
    auto services = w.services();
    services.engineEnvironment = kovra.environment(faults);
    return w.walkingBackupManager(services, kBatch, set);
  }

  // The connection is refused unless the account's port is 4437 (a refusal
  // is the engine's to report; the runner relaunches on other failures).
  static constexpr const char* kRefused = "network=kovra: failed to connect to S: connection refused (111)";

  // Runs the clock until the run has given its outcome and no engine is left.
  bool untilOver(VexloOperationManager&) {
    return test::runClockUntil(*w.clock, [&] { return w.controller.outcomes() > 0 && w.controller.inFlight() == 0; },
                               std::chrono::seconds(240));
  }

  // Each engine's runs, told apart by engine two's shell.
  std::vector<nlohmann::json> runsOf(Engine engine) {
    std::vector<nlohmann::json> out;
    for (const auto& run : kovra.invocations())
      if ((run["env"].value("SHELL", "") == "/bin/sh") == (engine == Engine::Two)) out.push_back(run);
    return out;
  }

  std::string landed(const std::string& sourcePath) const {
    return kovra.serverRoot() + "/anna/home/Mac1" + sourcePath;
  }

  test::TwoEngineWorld w;
  test::KovraWorld kovra{w.root.at("world")};
};

TEST_F(TwoEngineBackups, AWalkedTreeLandsWholeThroughBothEnginesWithOneSuccess) {
  // A few hundred files in nested folders, names with blanks, one of 20 MiB.
  std::vector<std::string> files;
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 50; ++f)
      files.push_back(kovra.addSourceFile("/tree/folder " + std::to_string(d) + "/file " + std::to_string(f) + ".txt",
                                          "content of " + std::to_string(d) + "/" + std::to_string(f) + "\n"));
  std::string big(20u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  const std::string bigFile = kovra.addSourceFile("/tree/big one.bin", big);
  files.push_back(bigFile);

  auto m = manager({kovra.sourceRoot() + "/tree"});
  m->startBackup();
  ASSERT_TRUE(untilOver(*m));

  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  for (const auto& rel : files)
    ASSERT_EQ(fileText(landed(kovra.sourceRoot() + rel)), fileText(kovra.sourceRoot() + rel)) << rel;

  // Every batch held at most B paths; together they held every file once.
  std::multiset<std::string> listed;
  std::size_t bigBatch = 0;
  for (const auto& run : kovra.invocations()) {
    const auto list = run.value("list", nlohmann::json::array());
    EXPECT_LE(list.size(), static_cast<std::size_t>(kBatch));
    for (const auto& entry : list) {
      listed.insert(entry.get<std::string>());
      if (entry == kovra.sourceRoot() + bigFile) bigBatch = list.size();
    }
  }
  EXPECT_EQ(listed.size(), files.size());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), files.size());
  // Split by bytes: the big file's batch was closed early for the other engine's.
  EXPECT_GT(bigBatch, 0u);
  EXPECT_LT(bigBatch, static_cast<std::size_t>(kBatch));
  // Both engines took later batches.
  EXPECT_GT(runsOf(Engine::One).size(), 1u);
  EXPECT_GT(runsOf(Engine::Two).size(), 1u);
  EXPECT_EQ(m->batchFilesWritten(false), static_cast<std::int32_t>(kovra.invocationCount()));
  EXPECT_EQ(m->filesConsideredForBackup(), static_cast<std::int32_t>(files.size()));
  EXPECT_EQ(m->totalBytes(), [&] {
    std::uint64_t n = 0;
    for (const auto& rel : files) n += fs::file_size(kovra.sourceRoot() + rel);
    return n;
  }());
  // The run's end left the stop item queued.
  ASSERT_FALSE(w.channel->items.empty());
  EXPECT_NE(w.channel->items.back().find("desc=\"?stop\""), std::string::npos);
}

TEST_F(TwoEngineBackups, ANetworkFailureIsRetriedAfterAVirtualMinuteAndSucceeds) {
  // One file: engine one alone runs. The connection is refused until the
  // network comes back as the retry starts.
  const std::string a = kovra.addSourceFile("/net/a.txt", "alpha");
  w.controller.whenRetrying = [this] { w.user->setPort("--port=4437"); };
  auto m = manager({kovra.sourceRoot() + "/net"}, kRefused);
  const auto started = w.clock->now();
  m->startBackup();
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationStartedRetrying").size(), 1u);
  EXPECT_EQ(m->retryCount(Engine::One), 1);
  EXPECT_GE(w.clock->now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(w.traced("Retrying Engine 1 RetryCount = 1"));
  EXPECT_EQ(fileText(landed(kovra.sourceRoot() + a)), "alpha");
}

TEST_F(TwoEngineBackups, RetriesUsedUpEndInOneConnectionFailure) {
  kovra.addSourceFile("/net/a.txt", "alpha");
  auto m = manager({kovra.sourceRoot() + "/net"}, kRefused);
  m->startBackup();
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError Connection Failed. Unable to connect to the "
                                           "server. Try later")
                .size(),
            1u);
  // Nine retries after 60 s; the tenth request found the other engine never retried.
  EXPECT_EQ(w.controller.callsStartingWith("operationStartedRetrying").size(), 9u);
  EXPECT_EQ(m->retryCount(Engine::One), 10);
  EXPECT_TRUE(w.traced("Engine 1 (Retry count exceeded) Calling cleanup Section RetryCount = 10"));
  EXPECT_FALSE(m->runner(Engine::One).isRunning());
}

// An engine killed mid-batch writes no error line: the batch was not sent,
// so the run retries it and, the engine dying every time, ends in one
// failure, never a success.
TEST_F(TwoEngineBackups, AnEngineThatDiesWithoutAnErrorLineIsRetriedAndNeverASuccess) {
  for (int i = 0; i < 3; ++i) kovra.addSourceFile("/crash/f" + std::to_string(i) + ".txt", "data");
  auto m = manager({kovra.sourceRoot() + "/crash"}, "crash-after=1");
  m->startBackup();
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_TRUE(w.controller.callsStartingWith("operationDidFinishSuccessfully").empty());
  EXPECT_EQ(w.controller.callsStartingWith("operationStartedRetrying").size(), 9u);
  EXPECT_TRUE(w.traced("the engine ended with status 6 and no error text"));
  EXPECT_FALSE(m->runner(Engine::One).isRunning());
}

// Without a local user for the profile nothing of the set is read (the
// walk would run as root): one failure, no engine.
TEST_F(TwoEngineBackups, AProfileWithoutALocalUserIsNotWalked) {
  kovra.addSourceFile("/nouser/a.txt", "alpha");
  w.accounts.remove("mac");
  auto m = manager({kovra.sourceRoot() + "/nouser"});
  m->startBackup();
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError").size(), 1u);
  EXPECT_TRUE(w.traced("No local user for the profile mac: its backup set is not walked"));
  EXPECT_FALSE(w.traced("Start of the backup set's walk"));
  EXPECT_EQ(kovra.invocationCount(), 0u);
}

// A name holding a line feed cannot be one entry of an engine's list: it is
// left out with a trace line and the rest of the set is backed up.
TEST_F(TwoEngineBackups, ANameWithALineBreakIsLeftOutAndTheRestGoes) {
  const std::string good = kovra.addSourceFile("/lf/good.txt", "good");
  kovra.addSourceFile("/lf/bad\nname.txt", "bad");
  auto m = manager({kovra.sourceRoot() + "/lf"});
  m->startBackup();
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(fileText(landed(kovra.sourceRoot() + good)), "good");
  EXPECT_TRUE(w.traced("[Skipped] 1 paths holding a line break"));
}

TEST_F(TwoEngineBackups, AReleasedManagersPendingRetryStartsNothingAndGivesItsEngineBack) {
  kovra.addSourceFile("/net/a.txt", "alpha");
  auto m = manager({kovra.sourceRoot() + "/net"}, kRefused);
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return w.traced("Retrying Engine 1 RetryCount = 1"); }));
  // The waiting engine still counts: the controller cannot free the manager yet.
  EXPECT_EQ(w.controller.inFlight(), 1);
  m->cancleAllperformSelector();
  // The retry's time comes (the clock moves to it): it gives the engine back
  // and starts nothing.
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return w.controller.inFlight() == 0; }));
  EXPECT_TRUE(w.controller.callsStartingWith("operationStartedRetrying").empty());
  EXPECT_EQ(kovra.invocationCount(), 1u);
  EXPECT_FALSE(m->runner(Engine::One).isRunning());
}

TEST_F(TwoEngineBackups, ACancelOfAHangingEngineGivesOneCancelAndLeavesNoEngine) {
  for (int i = 0; i < 6; ++i) kovra.addSourceFile("/hang/f" + std::to_string(i) + ".txt", "x");
  auto m = manager({kovra.sourceRoot() + "/hang"}, "hang-after=1");
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] {
    return m->runner(Engine::One).isRunning() && m->runner(Engine::Two).isRunning();
  }));
  m->CancelBackupProcess();
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidCancel").size(), 1u);
  EXPECT_FALSE(m->runner(Engine::One).isRunning());
  EXPECT_FALSE(m->runner(Engine::Two).isRunning());
  EXPECT_TRUE(m->mIsBackupCancel());
  EXPECT_EQ(fileText(m->cancelFile()), "3");
  // The stop item went out with the cancel and once more with the end.
  {
    std::lock_guard<std::mutex> g(w.channel->mu);
    EXPECT_EQ(w.channel->stopItems, 2);
  }
}

TEST_F(TwoEngineBackups, ACancelBeforeAnyEngineRanEndsWithOneCancel) {
  auto m = manager({kovra.sourceRoot() + "/nothing"});
  m->setFlows({});  // no walk: nothing would end the run but the cancel
  m->CancelBackupProcess();
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidCancel").size(), 1u);
  // A later end of the same run tells nothing more.
  m->cleanUpSection();
  m->exitBackupFormally();
  EXPECT_EQ(w.controller.outcomes(), 1u);
}

TEST_F(TwoEngineBackups, EndsWithoutEnginesStillGiveOneOutcome) {
  struct Case {
    const char* name;
    std::function<void(VexloOperationManager&)> before;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"an empty folder: success", [](VexloOperationManager&) {}, "operationDidFinishSuccessfully"},
      {"under maintenance: its failure",
       [](VexloOperationManager& m) { m.noteCondition(VexloOperationManager::Condition::UnderMaintenance); },
       "operationDidFailWithError Account is under maintenance"},
      {"stopped by the controller: a failure, not silence",
       [](VexloOperationManager& m) { m.StopBackupSizeCalculation(); }, "operationDidFailWithError "},
  };
  for (const auto& c : cases) {
    w.controller.clear();
    fs::create_directories(kovra.sourceRoot() + "/empty");
    auto m = manager({kovra.sourceRoot() + "/empty"});
    VexloOperationManager::Flows flows;
    // The condition arrives while the walk runs.
    flows.enumeration = [&c](VexloOperationManager& mm) {
      c.before(mm);
      VexloOperationManager::diskWalkFlow()(mm);
    };
    m->setFlows(flows);
    m->startBackup();
    ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return w.controller.outcomes() > 0; })) << c.name;
    m.reset();  // the walk's thread is over
    EXPECT_EQ(w.controller.outcomes(), 1u) << c.name;
    EXPECT_EQ(w.controller.callsStartingWith(c.outcome).size(), 1u) << c.name;
  }
}

// A backup stopped while its set is still walked (StopBackupSizeCalculation
// after a failure or over quota): the walk stops at its next entry and hands
// the engines no further list; the run ends once, as a failure.
TEST_F(TwoEngineBackups, AStoppedBackupStopsItsDiskWalk) {
  for (int i = 0; i < 400; ++i) kovra.addSourceFile("/many/f" + std::to_string(i) + ".txt", "x");
  auto m = manager({kovra.sourceRoot() + "/many"});
  m->startBackup();
  // The walk paces itself on the clock: it waits at its first entry until
  // the clock moves.
  ASSERT_TRUE(test::eventually([&] { return w.traced("Start of the backup set's walk"); }));
  m->StopBackupSizeCalculation();
  ASSERT_TRUE(untilOver(*m));
  m.reset();  // the walk's thread is over
  std::size_t lists = 0;
  for (const auto& line : w.traceLines())
    if (line.find(" holds ") != std::string::npos && line.find(" paths") != std::string::npos) ++lists;
  EXPECT_EQ(lists, 0u);
  EXPECT_EQ(kovra.invocationCount(), 0u);
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError").size(), 1u);
}

TEST_F(TwoEngineBackups, ABlockedAccountEndsTheRunWithItsDescriptionOnce) {
  // Both engines read "ERROR: account has been blocked" from the server.
  for (int i = 0; i < 4; ++i) kovra.addSourceFile("/crit/f" + std::to_string(i) + ".txt", "x");
  auto m = manager({kovra.sourceRoot() + "/crit"}, "critical");
  m->startBackup();
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError Account has been blocked").size(), 1u);
  EXPECT_TRUE(m->errorState().accountBlocked);
  EXPECT_TRUE(w.controller.callsStartingWith("operationStartedRetrying").empty());
}

TEST_F(TwoEngineBackups, ACriticalErrorToldByAnotherReaderEndsTheRunOnce) {
  // A critical error noted through the manager's seam while both engines
  // run stops them; the run ends once with its description.
  for (int i = 0; i < 4; ++i) kovra.addSourceFile("/crit/f" + std::to_string(i) + ".txt", "x");
  auto m = manager({kovra.sourceRoot() + "/crit"}, "hang-after=1");
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] {
    return m->runner(Engine::One).isRunning() && m->runner(Engine::Two).isRunning();
  }));
  m->noteCriticalError(1009, "Device is deleted/removed");
  m->noteCriticalError(1001, "Error: Account has been cancelled");  // a second one tells nothing
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError Device is deleted/removed").size(), 1u);
  EXPECT_EQ(m->errorState().errorCode, 1009);
  EXPECT_FALSE(m->runner(Engine::One).isRunning());
  EXPECT_FALSE(m->runner(Engine::Two).isRunning());
}

TEST_F(TwoEngineBackups, AnEndThatArrivesAfterItsEngineRanAgainDecidesNothing) {
  const std::string a = kovra.addSourceFile("/again/a.txt", "alpha");
  auto m = manager({}, "slow=300");
  const std::string batch = m->batchFileBase(false) + "_0";
  ASSERT_TRUE(m->writeFile(batch, kovra.sourceRoot() + a, false));
  m->VexlofireBackupProcessForEngine(1, batch);
  // Engine one's end is queued behind this task, which starts it again on
  // the same list before the end is looked at.
  test::driven(*w.clock, [&] {
    m->onQueue([&] {
      while (m->runner(Engine::One).isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      m->VexloProcessLoadsharing(Engine::One);
    });
  });
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] {
    return m->engineEndCount(Engine::One) == 2 && w.controller.inFlight() == 0;
  }));
  // The first end found its engine running again and decided nothing; only
  // the second end was decided; every start was given back once.
  EXPECT_TRUE(w.traced("Engine 1 runs again: this earlier end decides nothing"));
  const auto lines = w.traceLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("mRetryCountEngine1 = ", 0) == 0; }),
            1);
  EXPECT_EQ(w.controller.callsStartingWith("setEnginesStopped YES").size(),
            w.controller.callsStartingWith("setEnginesStopped NO").size());
}

TEST_F(TwoEngineBackups, AnEndDecidedAsTheOtherEngineHandsOnItsLastTextsWaitsForThem) {
  // Split by bytes: the big file alone goes to engine one, the small ones to
  // engine two. Each engine's last record lacks its line end, so the runner
  // hands it on only with the run's end. Both engines hold their ends: engine
  // one is let go once engine two holds, and engine two from inside the
  // decision of engine one's end, so the order does not hang on the machine.
  const std::string big = kovra.addSourceFile("/late/a big one.bin", std::string(64 * 1024, 'b'));
  std::vector<std::string> small;
  for (int i = 0; i < 30; ++i)
    small.push_back(kovra.addSourceFile("/late/small/s" + std::to_string(i) + ".txt", "s" + std::to_string(i)));
  const std::string holdOne = kovra.folder() + "/hold-one";
  const std::string holdTwo = kovra.folder() + "/hold-two";
  for (const auto& hold : {holdOne, holdTwo}) {
    fs::create_directories(hold);
    ASSERT_EQ(::chown(hold.c_str(), kProfileUser, kProfileUser), 0);
  }
  auto m = manager({kovra.sourceRoot() + big, kovra.sourceRoot() + "/late/small"},
                   "no-final-newline;hold-end=a big one.bin@" + holdOne + ";hold-end=s0.txt@" + holdTwo);
  // The reading of an ended engine's error file comes between the first
  // facts of its end and the rest: there, an end of engine one waits until
  // engine two's runner has handed its last texts to the queue and stopped.
  std::atomic<bool> waited{false};
  m->setErrorFilePasses(
      [&](Engine engine) {
        if (engine == Engine::One && fs::exists(holdTwo + "/held") && m->runner(Engine::Two).isRunning()) {
          std::ofstream(holdTwo + "/go").put('\n');
          for (int i = 0; i < 12000 && m->runner(Engine::Two).isRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          waited = !m->runner(Engine::Two).isRunning();
        }
        m->parseErrorFileforEngine(engine);
      },
      [&] { m->parseError(); });
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] {
    return fs::exists(holdOne + "/held") && fs::exists(holdTwo + "/held");
  }, std::chrono::seconds(120)));
  std::ofstream(holdOne + "/go").put('\n');
  ASSERT_TRUE(untilOver(*m));
  ASSERT_EQ(runsOf(Engine::One).size(), 1u);
  ASSERT_EQ(runsOf(Engine::Two).size(), 1u);
  EXPECT_EQ(runsOf(Engine::One)[0].value("list", nlohmann::json::array()).size(), 1u);
  EXPECT_TRUE(waited);
  // One success that counts engine two's files too.
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  EXPECT_EQ(w.controller.succeededAtSuccess.load(), 31);
  EXPECT_EQ(m->engineEndCount(Engine::Two), 1);
  for (const auto& rel : small) EXPECT_EQ(fileText(landed(kovra.sourceRoot() + rel)), fileText(kovra.sourceRoot() + rel));
}

TEST_F(TwoEngineBackups, AFailureIsToldOnlyOnceTheRunningEnginesHaveEnded) {
  const std::string a = kovra.addSourceFile("/stuck/a.txt", "alpha");
  auto m = manager({}, "hang-after=0");
  const std::string batch = m->batchFileBase(false) + "_0";
  ASSERT_TRUE(m->writeFile(batch, kovra.sourceRoot() + a, false));
  m->VexlofireBackupProcessForEngine(1, batch);
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return kovra.invocationCount() == 1; }));
  const pid_t engine = m->runner(Engine::One).processId();
  ASSERT_GT(engine, 0);
  // The next list cannot be written (a folder stands at its path): the run fails.
  std::atomic<bool> aliveAtFailure{true};
  w.controller.whenFailing = [&] { aliveAtFailure = ::kill(engine, 0) == 0; };
  fs::create_directories(batch);
  EXPECT_FALSE(m->writeBackupSetList({kovra.sourceRoot() + a}, 0, false));
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError The list of an engine could not be written").size(),
            1u);
  EXPECT_FALSE(aliveAtFailure);
  EXPECT_FALSE(m->runner(Engine::One).isRunning());
}

TEST_F(TwoEngineBackups, AManagerDestroyedOnItsOwnQueueWhileItsWalkWaitsForThatQueueLetsGo) {
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) kovra.addSourceFile("/many/f" + std::to_string(i) + ".txt", "x");
  auto services = w.services();
  services.engineEnvironment = kovra.environment("hang-after=0");
  // One path a batch: the walk calls the queue every other file.
  auto owned = w.walkingBackupManager(services, 1, {kovra.sourceRoot() + "/many"});
  VexloOperationManager* m = owned.get();
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return m->batchFilesWritten(false) >= 2; }));
  std::atomic<bool> freed{false};
  std::atomic<int> writtenWhenFreed{-1};
  std::thread destroyer([&] {
    m->onQueue([&] {
      // Meanwhile the walk comes to wait for this queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      writtenWhenFreed = m->batchFilesWritten(false);
      owned.reset();
      freed = true;
    });
  });
  const bool letGo = test::runClockUntil(*w.clock, [&] { return freed.load(); }, std::chrono::seconds(30));
  if (!letGo) {
    destroyer.detach();  // stuck for good: the process ends with the test run
    FAIL() << "the manager's destruction on its own queue never returned";
  }
  destroyer.join();
  EXPECT_LT(writtenWhenFreed.load(), kFiles);  // the walk had not ended
  EXPECT_TRUE(w.traced("VexloOperationManager: destroyed on its own queue"));
  EXPECT_TRUE(test::eventually([] { return VexloOperationManager::queuesBeingLetGo() == 0; }));
}

TEST_F(TwoEngineBackups, AFatVolumeSkipsA4GiBFileAndTakesOneByteLess) {
  // The destination lies on a vfat volume; both files are sparse. The engine
  // holds after reading its list: what it was handed is the backup's batch.
  const std::string volume = w.root.at("media/stick");
  fs::create_directories(volume + "/TarselLocal/anna");
  w.mounts->add(volume, "vfat", "/dev/sdz1");
  const std::string dir = kovra.sourceRoot() + "/fat";
  fs::create_directories(dir);
  auto sparse = [](const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  sparse(dir + "/four.bin", 4294967296ULL);
  sparse(dir + "/almost.bin", 4294967295ULL);
  const std::string hold = kovra.folder() + "/hold";
  fs::create_directories(hold);
  ASSERT_EQ(::chown(hold.c_str(), kProfileUser, kProfileUser), 0);
  auto m = manager({dir}, "pause-after-list=" + hold);
  m->setMIsLocalBackup(true);
  m->setDestinationPath(volume + "/TarselLocal/anna/Mac1");
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return fs::exists(hold + "/listed"); }));
  ASSERT_EQ(kovra.invocationCount(), 1u);
  EXPECT_EQ(kovra.invocations()[0]["list"].get<std::vector<std::string>>(),
            std::vector<std::string>{dir + "/almost.bin"});
  EXPECT_TRUE(w.traced("[Skipped] File: " + dir + "/four.bin, File size: "));
  EXPECT_FALSE(w.traced("[Skipped] File: " + dir + "/almost.bin"));
  m->CancelBackupProcess();
  ASSERT_TRUE(untilOver(*m));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidCancel").size(), 1u);
}

}  // namespace
}  // namespace tarsel
