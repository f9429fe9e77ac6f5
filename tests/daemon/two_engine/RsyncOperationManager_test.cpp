// The rsync-protocol manager with the stand-in engine: a backup's files land
// in the account's module with one success; the password only in the
// engines' environments and the engines run as the profile's user; a paused
// backup starts no engine until resumed; a tunnel that keeps failing is left
// at the fourth retry (stopped, stored off) and the run ends through the
// direct port; a cancel while nothing runs gives one cancel at once and no
// tunnel remains; a restore of chosen files brings them back.

#include "daemon/two_engine/rsync_protocol/RsyncOperationManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

class RsyncManager : public ::testing::Test {
 protected:
  RsyncManager() {
    ::chmod(w.root.path().c_str(), 0755);
    kovra.openTo(1000, 1000);
    w.user->setPassword(MervoExtension::encryptedString("plain-password"));
    services.clock = w.clock.get();
    services.spawner = &w.spawner;
    services.accounts = std::shared_ptr<const Accounts>(&w.accounts, [](const Accounts*) {});
    services.engineEnvironment = kovra.environment();
    services.trace = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      traces.push_back(line);
    };
  }

  std::unique_ptr<RsyncOperationManager> manager(bool restore) {
    auto m = std::make_unique<RsyncOperationManager>(services, w.controller);
    m->setUserType(3);
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(w.accountFolder());
    m->setBackupSourceFolder(restore ? target() : "/");
    m->setDestinationPath("Mac1");
    m->setForOB(true);
    m->setRestore(restore);
    m->deleteTempFilePaths();
    m->createTempFilePaths();
    m->setCancel(false);
    m->setExecutorPath(test::kovraPath());
    return m;
  }
  std::string target() const { return w.root.at("home/mac/Restored"); }
  std::string inModule(const std::string& path) const { return kovra.serverRoot() + "/Anna/mervo/Mac1" + path; }

  // The delegate calls the controller heard, in short: "started",
  // "progress <mode> <status>", "retrying" and the four ends.
  std::vector<std::string> calls() const {
    static const std::pair<const char*, const char*> kShort[] = {
        {"operationDidStart", "started"},
        {"operationStartedRetrying", "retrying"},
        {"operationDidFinishSuccessfully", "finished"},
        {"operationDidFailWithError", "failed"},
        {"operationDidCancel", "cancelled"},
        {"operationDidFailWithOverQuota", "overQuota"}};
    std::vector<std::string> out;
    for (const auto& c : w.controller.calls())
      for (const auto& [name, brief] : kShort)
        if (c.rfind(name, 0) == 0) out.push_back(brief + c.substr(std::string(name).size()));
    for (const auto& p : w.controller.progressReports())
      out.push_back("progress " + p.stringFor("tansferMode") + " " + p.stringFor("fileTransferedStatus"));
    return out;
  }
  std::vector<std::string> ends() {
    std::vector<std::string> out;
    for (const auto& c : calls())
      for (const char* e : {"finished", "failed", "cancelled", "overQuota"})
        if (c.rfind(e, 0) == 0) out.push_back(c);
    return out;
  }
  std::size_t count(const std::string& prefix) {
    const auto calls = this->calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
  bool untilEnded() {
    if (!test::runClockUntil(*w.clock, [&] { return !ends().empty(); })) return false;
    // A second end would come within a little more virtual time.
    const auto until = w.clock->now() + std::chrono::seconds(30);
    (void)test::runClockUntil(*w.clock, [&] { return w.clock->now() >= until; }, std::chrono::seconds(1));
    return true;
  }
  bool waitsForResume() {
    std::lock_guard<std::mutex> g(mu);
    return std::any_of(traces.begin(), traces.end(),
                       [](const std::string& t) { return t.find("waits for the resume") != std::string::npos; });
  }
  // The engine runs (not the size runs), oldest first.
  std::vector<nlohmann::json> engineRuns() {
    std::vector<nlohmann::json> out;
    for (auto& run : kovra.invocations())
      if (run.value("mode", "") == "backup" || run.value("mode", "") == "restore") out.push_back(run);
    return out;
  }

  test::TwoEngineWorld w{3};
  test::KovraWorld kovra{w.root.at("world")};
  RsyncOperationManager::Services services;
  std::mutex mu;
  std::vector<std::string> traces;
};

TEST_F(RsyncManager, BackupLandsInTheModuleWithOneSuccess) {
  const std::string a = kovra.addSourceFile("/docs/a.txt", "alpha");
  const std::string b = kovra.addSourceFile("/docs/b.txt", "bravo bravo");
  const std::string c = kovra.addSourceFile("/c.txt", "charlie");
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + "/docs", kovra.sourceRoot() + c});
  m->startBackup();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  for (const auto& [rel, text] : {std::pair{a, "alpha"}, {b, "bravo bravo"}, {c, "charlie"}})
    EXPECT_EQ(test::fileText(inModule(kovra.sourceRoot() + rel)), text) << rel;
  EXPECT_EQ(m->succesFileCount(), 3);
  EXPECT_EQ(m->filesConsideredForBackup(), 3);
  EXPECT_EQ(m->failureFileCount(), 0);
  EXPECT_GE(count("progress [Full Backup] Done"), 3u);
  // The set's size was told once it was listed: the clients show a percentage.
  EXPECT_EQ(w.controller.sizeReports(), (std::vector<std::string>{"size calculated", "file list 23"}));
  const auto runs = engineRuns();
  ASSERT_EQ(runs.size(), 2u);  // three files: two lists, one per engine
  for (const auto& run : runs) {
    EXPECT_EQ(run["uid"], 1000);
    EXPECT_EQ(run["env"].value("RSYNC_PASSWORD", ""), "plain-password");
    const auto options = test::optionsOf(run);
    EXPECT_NE(std::find(options.begin(), options.end(), "--bwlimit=32765"), options.end());
    EXPECT_NE(std::find(options.begin(), options.end(), "--port=65368"), options.end());
    EXPECT_EQ(options.back(), "Anna@S::mervo/Mac1");
  }
  // Never in the daemon's own environment.
  EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
  // The work folder is root's alone.
  struct stat st {};
  ASSERT_EQ(::stat(m->workFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(RsyncManager, AStartEmptiesTheWorkFolderOfAnEarlierRun) {
  auto m = manager(false);
  const std::string stale = m->workFolder() + "/File_1";
  w.root.writeFile(stale.substr(w.root.path().size()), "/etc/shadow");
  auto again = manager(false);
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(RsyncManager, APausedBackupStartsNoEngineUntilResumed) {
  const std::string a = kovra.addSourceFile("/a.txt", "alpha");
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + a});
  m->pause(true);
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return waitsForResume(); }));
  EXPECT_TRUE(engineRuns().empty());
  EXPECT_TRUE(ends().empty());
  m->pause(false);
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  const auto runs = engineRuns();
  ASSERT_EQ(runs.size(), 1u);
  const auto options = test::optionsOf(runs[0]);
  EXPECT_NE(std::find(options.begin(), options.end(), "--bwlimit=32765"), options.end());
  EXPECT_EQ(test::fileText(inModule(kovra.sourceRoot() + a)), "alpha");
}

TEST_F(RsyncManager, ATunnelThatKeepsFailingIsLeftAtTheFourthRetry) {
  std::atomic<int> launches{0}, stops{0}, disabled{0};
  services.tunnel = RsyncOperationManager::Tunnel{
      [] { return true; }, [&](const std::string&) { return ++launches, true; }, [&] { ++stops; },
      [&] { ++disabled; }};
  services.engineEnvironment = kovra.environment("tunnel-down");
  const std::string a = kovra.addSourceFile("/a.txt", "alpha");
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + a});
  m->startBackup();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(launches.load(), 1);
  EXPECT_EQ(disabled.load(), 1);
  EXPECT_FALSE(m->usesTunnel());
  EXPECT_EQ(m->retryCount(2), 4);
  EXPECT_EQ(count("retrying"), 4u);
  const auto runs = engineRuns();
  ASSERT_EQ(runs.size(), 5u);  // the first run and three retries through the tunnel, then direct
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto options = test::optionsOf(runs[i]);
    EXPECT_EQ(options.back(), i < 4 ? "Anna@localhost::mervo/Mac1" : "Anna@S::mervo/Mac1") << i;
  }
  EXPECT_EQ(test::fileText(inModule(kovra.sourceRoot() + a)), "alpha");
  EXPECT_GE(stops.load(), 2);  // left at the fourth retry, and once more as the run ends
}

TEST_F(RsyncManager, AFailedFileIsCountedOnceAndTheRunFails) {
  services.engineEnvironment = kovra.environment("fail-upload=b.txt");
  const std::string a = kovra.addSourceFile("/a.txt", "alpha");
  const std::string b = kovra.addSourceFile("/b.txt", "bravo");
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + a, kovra.sourceRoot() + b});
  m->startBackup();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"failed "}));
  EXPECT_EQ(m->failureFileCount(), 1);
  EXPECT_EQ(m->succesFileCount(), 1);
  EXPECT_EQ(m->retryCount(1) + m->retryCount(2), 0);  // a file error is no connection trouble
  EXPECT_EQ(test::fileText(inModule(kovra.sourceRoot() + a)), "alpha");
}

// An engine that warns on its standard error that a file failed its
// verification: the file is counted off the successes at the end.
TEST_F(RsyncManager, AVerificationWarningOnStandardErrorIsTakenOffTheSuccesses) {
  services.engineEnvironment =
      kovra.environment("stderr=WARNING: a.txt failed verification -- update retained (will try again).");
  const std::string a = kovra.addSourceFile("/a.txt", "alpha");
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + a});
  m->startBackup();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(m->succesFileCount(), 0);
  EXPECT_EQ(m->failureFileCount(), 0);
}

// The account's scheduled or console job keeps its lists in the account's
// "Operation/Backup" folder while an interactive run of the same account
// starts, runs and ends: the interactive run works in a folder of its own
// and leaves the job's lists as they were.
TEST_F(RsyncManager, AnInteractiveRunLeavesTheListsOfTheAccountsOtherJobAlone) {
  const std::string jobFolder = w.accountFolder() + "/Operation/Backup";
  const std::string jobList = jobFolder + "/File_0";
  std::filesystem::create_directories(jobFolder);
  ASSERT_TRUE(writeFileAtomically(jobList, "/home/mac/Documents/job.txt", 0600).isOk());
  ASSERT_TRUE(writeFileAtomically(jobFolder + "/intCancel", "1", 0600).isOk());
  const std::string a = kovra.addSourceFile("/a.txt", "alpha");
  auto m = manager(false);
  EXPECT_NE(m->workFolder(), jobFolder);
  EXPECT_NE(m->workFolder().rfind(jobFolder + "/", 0), 0u);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + a});
  m->startBackup();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  m->deleteTempFilePaths();
  EXPECT_EQ(test::fileText(jobList), "/home/mac/Documents/job.txt");
  EXPECT_EQ(test::fileText(jobFolder + "/intCancel"), "1");
  // A restore of the same account keeps to its own folder too.
  auto r = manager(true);
  EXPECT_EQ(test::fileText(jobList), "/home/mac/Documents/job.txt");
}

// The walk reads the set with the rights of the profile's user: a folder
// only root may read is neither walked nor counted (its engines, run as the
// user, could not send it anyway).
TEST_F(RsyncManager, TheWalkReadsTheSetWithTheUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string a = kovra.addSourceFile("/set/a.txt", "alpha");
  const std::string hidden = kovra.addSourceFile("/set/roots/secret.txt", "root's");
  ASSERT_EQ(::chmod((kovra.sourceRoot() + "/set/roots").c_str(), 0700), 0);
  ASSERT_EQ(::chown((kovra.sourceRoot() + "/set/roots").c_str(), 0, 0), 0);
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + "/set"});
  m->startBackup();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(m->filesConsideredForBackup(), 1);
  EXPECT_EQ(test::fileText(inModule(kovra.sourceRoot() + a)), "alpha");
  EXPECT_FALSE(std::filesystem::exists(inModule(kovra.sourceRoot() + hidden)));
}

// A restore's folder search that takes its time runs beside the manager's
// queue: the queue answers meanwhile, and a cancel returns at once and ends
// the run once, without waiting for the search.
TEST_F(RsyncManager, ACancelDuringAFolderSearchReturnsAtOnceAndTheQueueAnswersMeanwhile) {
  kovra.addServerFile("Anna", "x", "");
  std::filesystem::create_directories(target());
  ASSERT_EQ(::chown(target().c_str(), 1000, 1000), 0);
  std::promise<void> searching;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto m = manager(true);
  m->setFolderSearch([&, released](const RsyncOperationManager::FolderSearchRequest&) -> std::optional<Value> {
    searching.set_value();
    released.wait();
    return Value::makeArray({Value::makeDictionary({{"FileName", Value("x.txt")}, {"FileSize", Value("4")}})});
  });
  m->setRestoreItems(Value::makeArray({Value::makeDictionary({{"FileName", Value("/Mac1/Docs")}, {"FileType", Value("Folder")}})}));
  m->startRestore();
  searching.get_future().wait();
  // The queue answers while the search runs.
  auto ping = std::async(std::launch::async, [&] { return m->isRunning(); });
  const bool answered = ping.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  auto cancel = std::async(std::launch::async, [&] { m->CancelRestoreProcess(); });
  const bool returned = cancel.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();  // the search ends; what it found is dropped
  EXPECT_TRUE(answered);
  EXPECT_TRUE(returned);
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"cancelled"}));
  EXPECT_TRUE(engineRuns().empty());
}

TEST_F(RsyncManager, ACancelWhileNothingRunsEndsAtOnceAndLeavesNoTunnel) {
  std::atomic<int> stops{0};
  services.tunnel = RsyncOperationManager::Tunnel{[] { return true; }, [](const std::string&) { return true; },
                                                  [&] { ++stops; }, [] {}};
  const std::string a = kovra.addSourceFile("/a.txt", "alpha");
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + a});
  m->pause(true);  // the engine waits: nothing runs
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return count("started") == 1; }));
  const int before = stops.load();
  m->CancelBackupProcess();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"cancelled"}));
  EXPECT_GT(stops.load(), before);
  m->pause(false);
  const auto until = w.clock->now() + std::chrono::minutes(2);
  (void)test::runClockUntil(*w.clock, [&] { return w.clock->now() >= until; }, std::chrono::seconds(2));
  EXPECT_TRUE(engineRuns().empty());
  EXPECT_EQ(ends().size(), 1u);
  EXPECT_EQ(test::fileText(m->workFolder() + "/intCancel"), "3");
}

TEST_F(RsyncManager, ARestoreOfChosenFilesBringsThemBack) {
  const std::string file = "/Mac1/home/mac/Documents/n.txt";
  kovra.addServerFile("Anna", "x", "");  // makes the user's server folder
  w.root.writeFile(kovra.serverRoot().substr(w.root.path().size()) + "/Anna/mervo" + file, "november");
  kovra.openTo(1000, 1000);
  std::filesystem::create_directories(target());
  ASSERT_EQ(::chown(target().c_str(), 1000, 1000), 0);
  auto m = manager(true);
  m->setRestoreItems(Value::makeArray(
      {Value::makeDictionary({{"FileName", Value(file)}, {"FileType", Value("File")}, {"fileSize", Value("8")}})}));
  m->startRestore();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(test::fileText(target() + "/n.txt"), "november");
  EXPECT_EQ(w.controller.sizeReports(), (std::vector<std::string>{"file list 8"}));
  struct stat st {};
  ASSERT_EQ(::stat((target() + "/n.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  const auto runs = engineRuns();
  ASSERT_EQ(runs.size(), 1u);
  const auto options = test::optionsOf(runs[0]);
  EXPECT_EQ(options[options.size() - 2], "Anna@S::mervo/Mac1/home/mac/Documents/");
  EXPECT_EQ(std::find(options.begin(), options.end(), "--bwlimit=32765"), options.end());
}

TEST_F(RsyncManager, ARestoreThroughTheTunnelNamesLocalhostAndItsPortAndEndsTheTunnel) {
  std::atomic<int> launches{0}, stops{0};
  services.tunnel = RsyncOperationManager::Tunnel{
      [] { return true; }, [&](const std::string&) { return ++launches, true; }, [&] { ++stops; }, [] {}};
  const std::string file = "/Mac1/home/mac/Documents/t.txt";
  kovra.addServerFile("Anna", "x", "");
  w.root.writeFile(kovra.serverRoot().substr(w.root.path().size()) + "/Anna/mervo" + file, "tango");
  kovra.openTo(1000, 1000);
  std::filesystem::create_directories(target());
  ASSERT_EQ(::chown(target().c_str(), 1000, 1000), 0);
  auto m = manager(true);
  m->setRestoreItems(Value::makeArray(
      {Value::makeDictionary({{"FileName", Value(file)}, {"FileType", Value("File")}, {"fileSize", Value("5")}})}));
  m->startRestore();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(test::fileText(target() + "/t.txt"), "tango");
  EXPECT_EQ(launches.load(), 1);
  EXPECT_GE(stops.load(), 2);  // any earlier tunnel before the start, this one at the end
  const auto runs = engineRuns();
  ASSERT_EQ(runs.size(), 1u);
  const auto options = test::optionsOf(runs[0]);
  EXPECT_NE(std::find(options.begin(), options.end(), "--port=43720"), options.end());
  EXPECT_EQ(options[options.size() - 2], "Anna@localhost::mervo/Mac1/home/mac/Documents/");
  // The controller heard each entry of the final restore set.
  EXPECT_EQ(w.controller.callsStartingWith("addToRestoreSet"), std::vector<std::string>{"addToRestoreSet " + file});
}

TEST_F(RsyncManager, TheAccountsExclusionRulesLeaveWalkedFilesOut) {
  const std::string settings = w.root.at("home/mac/.local/share/tarsel/appDefaultSettings.plist");
  std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
  ASSERT_TRUE(writePlistFile(settings, Value::makeDictionary(
                                           {{"Anna", Value::makeDictionary({{"Partial File Exclusion",
                                                                             Value::makeDictionary({{"*.tmp", Value(true)}})}})}}))
                  .isOk());
  const std::string kept = kovra.addSourceFile("/ex/a.txt", "alpha");
  const std::string pattern = kovra.addSourceFile("/ex/b.TMP", "scratch");
  const std::string hidden = kovra.addSourceFile("/ex/.cache/c.txt", "hidden");
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + "/ex"});
  m->startBackup();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(test::fileText(inModule(kovra.sourceRoot() + kept)), "alpha");
  // A name pattern (case ignored) and, with the controller's switch on, a hidden folder.
  EXPECT_FALSE(std::filesystem::exists(inModule(kovra.sourceRoot() + pattern)));
  EXPECT_FALSE(std::filesystem::exists(inModule(kovra.sourceRoot() + hidden)));
  EXPECT_EQ(m->filesConsideredForBackup(), 1);
  EXPECT_TRUE(m->isExcludedFromBackupSet());
}

TEST_F(RsyncManager, ItMayBeFreedByItsControllerAsTheLastEngineIsGivenBack) {
  const std::string a = kovra.addSourceFile("/a.txt", "alpha");
  auto m = manager(false);
  std::atomic<bool> freed{false};
  // As the controllers may: free the manager inside the call that gives the
  // last engine back, on the manager's own queue.
  w.controller.whenNoneInFlight = [&] {
    m.reset();
    freed = true;
  };
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + a});
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return freed.load(); }));
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(test::fileText(inModule(kovra.sourceRoot() + a)), "alpha");
  std::lock_guard<std::mutex> g(mu);
  EXPECT_TRUE(std::any_of(traces.begin(), traces.end(),
                          [](const std::string& t) { return t.find("freed on its own queue") != std::string::npos; }));
}

// A chosen folder is searched on the route the restore's engines take: the
// tunnel's local end and port while the restore goes through the tunnel, the
// server and the module's port otherwise.
TEST_F(RsyncManager, AFolderSearchTakesTheRestoresRoute) {
  for (const bool tunnelled : {true, false}) {
    SCOPED_TRACE(tunnelled ? "through the tunnel" : "straight to the module");
    services.tunnel = RsyncOperationManager::Tunnel{[tunnelled] { return tunnelled; },
                                                    [](const std::string&) { return true; }, [] {}, [] {}};
    std::vector<std::string> routes;
    auto m = manager(true);
    m->setFolderSearch([&](const RsyncOperationManager::FolderSearchRequest& request) -> std::optional<Value> {
      routes.push_back(request.host + ":" + std::to_string(request.port));
      return std::nullopt;
    });
    m->setRestoreItems(Value::makeArray({Value::makeDictionary({{"FileName", Value("/Mac1/home/mac/Docs")},
                                                                {"FileType", Value("Folder")}})}));
    m->startRestore();
    ASSERT_TRUE(untilEnded());
    m.reset();
    EXPECT_EQ(routes, std::vector<std::string>{tunnelled ? "localhost:43720" : "S:65368"});
    w.controller.clear();
  }
}

TEST_F(RsyncManager, AFolderRestoreTakesItsSearchAndMovesOnPastAFailedOne) {
  kovra.addServerFile("Anna", "x", "");
  w.root.writeFile(kovra.serverRoot().substr(w.root.path().size()) + "/Anna/mervo/Mac1/home/mac/Docs/x.txt", "xray");
  kovra.openTo(1000, 1000);
  std::filesystem::create_directories(target());
  ASSERT_EQ(::chown(target().c_str(), 1000, 1000), 0);
  std::vector<std::string> searched;
  auto m = manager(true);
  m->setFolderSearch([&](const RsyncOperationManager::FolderSearchRequest& request) -> std::optional<Value> {
    const std::string& folder = request.folder;
    searched.push_back(folder);
    if (folder != "/Mac1/home/mac/Docs") return std::nullopt;  // the server could not list it
    return Value::makeArray({Value::makeDictionary({{"FileName", Value("x.txt")}, {"FileSize", Value("4")}}),
                             Value::makeDictionary({{"FileName", Value("sub/")}, {"FileSize", Value("0")}})});
  });
  m->setRestoreItems(Value::makeArray(
      {Value::makeDictionary({{"FileName", Value("/Mac1/gone")}, {"FileType", Value("Folder")}}),
       Value::makeDictionary({{"FileName", Value("/Mac1/home/mac/Docs")}, {"FileType", Value("Folder")}})}));
  m->startRestore();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(searched, (std::vector<std::string>{"/Mac1/gone", "/Mac1/home/mac/Docs"}));
  EXPECT_EQ(test::fileText(target() + "/Mac1/home/mac/Docs/x.txt"), "xray");
  EXPECT_EQ(m->filesConsideredForBackup(), 1);
}

// Chosen files of several folders give engine one a list each; a folder's
// files then start engine two, which begins at the oldest list not handed
// out, so no chosen file's list is passed over.
TEST_F(RsyncManager, ListsWaitingForEngineOneAreNotPassedOverWhenEngineTwoStarts) {
  kovra.addServerFile("Anna", "x", "");
  const std::string server = kovra.serverRoot().substr(w.root.path().size()) + "/Anna/mervo";
  Value items = Value::makeArray();
  std::vector<std::string> flat;
  for (const char* folder : {"a", "b", "a", "c"}) {
    const std::string name = std::string(folder) + std::to_string(flat.size()) + ".txt";
    const std::string file = std::string("/Mac1/home/mac/") + folder + "/" + name;
    w.root.writeFile(server + file, "text of " + name);
    items.push(Value::makeDictionary({{"FileName", Value(file)}, {"FileType", Value("File")}, {"fileSize", Value("9")}}));
    flat.push_back(name);
  }
  for (const char* name : {"x.txt", "y.txt", "z.txt"}) w.root.writeFile(server + "/Mac1/home/mac/Docs/" + name, name);
  items.push(Value::makeDictionary({{"FileName", Value("/Mac1/home/mac/Docs")}, {"FileType", Value("Folder")}}));
  kovra.openTo(1000, 1000);
  std::filesystem::create_directories(target());
  ASSERT_EQ(::chown(target().c_str(), 1000, 1000), 0);
  auto m = manager(true);
  m->setFolderSearch([](const RsyncOperationManager::FolderSearchRequest&) -> std::optional<Value> {
    Value found = Value::makeArray();
    for (const char* name : {"x.txt", "y.txt", "z.txt"})
      found.push(Value::makeDictionary({{"FileName", Value(name)}, {"FileSize", Value("5")}}));
    return found;
  });
  m->setRestoreItems(items);
  m->startRestore();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  for (const auto& name : flat) EXPECT_EQ(test::fileText(target() + "/" + name), "text of " + name) << name;
  for (const char* name : {"x.txt", "y.txt", "z.txt"})
    EXPECT_EQ(test::fileText(target() + "/Mac1/home/mac/Docs/" + name), name) << name;
  EXPECT_EQ(m->filesConsideredForBackup(), 7);
}

TEST_F(RsyncManager, AListIsCutToTheFreeQuotaAndTheRestCountedAsSkipped) {
  // Root's own profile: the size run may write into the root-only work folder.
  FakeAccounts rootProfile;
  rootProfile.add("mac", 0, w.root.at("root"));
  services.accounts = std::shared_ptr<const Accounts>(&rootProfile, [](const Accounts*) {});
  services.freeQuotaMiB = [] { return 10.0; };
  constexpr std::size_t MiB = 1048576;
  const std::string a = kovra.addSourceFile("/a.bin", std::string(4 * MiB, 'a'));
  const std::string b = kovra.addSourceFile("/b.bin", std::string(7 * MiB, 'b'));
  const std::string c = kovra.addSourceFile("/c.bin", std::string(5 * MiB, 'c'));
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + a, kovra.sourceRoot() + b, kovra.sourceRoot() + c});
  m->startBackup();
  ASSERT_TRUE(untilEnded());
  // Engine one's list (b, 7 MiB) fits into 10 MiB; engine two's (a and c,
  // 9 MiB) then meets 3 MiB: both its entries are left out.
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(m->skippedFileCount(), 2u);
  EXPECT_TRUE(std::filesystem::exists(inModule(kovra.sourceRoot() + b)));
  EXPECT_FALSE(std::filesystem::exists(inModule(kovra.sourceRoot() + a)));
  EXPECT_FALSE(std::filesystem::exists(inModule(kovra.sourceRoot() + c)));
  std::size_t sizeRuns = 0;
  for (const auto& run : kovra.invocations()) sizeRuns += run.value("mode", "") == "size";
  EXPECT_EQ(sizeRuns, 2u);
}

TEST_F(RsyncManager, WithoutAKnownFreeQuotaNoSizeRunIsMade) {
  const std::string a = kovra.addSourceFile("/a.txt", "alpha");
  auto m = manager(false);
  m->initBandwidthThrottle();
  m->setFileFolderSetForOperation({kovra.sourceRoot() + a});
  m->startBackup();
  ASSERT_TRUE(untilEnded());
  EXPECT_EQ(ends(), (std::vector<std::string>{"finished"}));
  for (const auto& run : kovra.invocations()) EXPECT_NE(run.value("mode", ""), "size");
  EXPECT_EQ(m->skippedFileCount(), 0u);
}

TEST_F(RsyncManager, TheFreeQuotaComesFromTheAccountsQuotaRecord) {
  struct Case {
    const char* name;
    std::optional<AccountFiles::Quota> record;
    std::optional<double> free;
  };
  const Case cases[] = {
      {"no record: unknown, the check is skipped", std::nullopt, std::nullopt},
      {"total less used", AccountFiles::Quota{10240, 1024}, 9216.0},
      {"used beyond the total: none left", AccountFiles::Quota{100, 150}, 0.0},
      {"no total: unknown", AccountFiles::Quota{0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(AccountFiles::quotaRecordPath("Anna"));
    if (c.record) {
      std::filesystem::create_directories(std::filesystem::path(AccountFiles::quotaRecordPath("Anna")).parent_path());
      ASSERT_TRUE(AccountFiles::writeQuotaRecord("Anna", *c.record).isOk());
    }
    EXPECT_EQ(RsyncOperationManager::freeQuotaOfRecord("Anna"), c.free);
  }
}

}  // namespace
}  // namespace tarsel
