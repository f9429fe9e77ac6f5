// The direct runner's quota check of an rsync-module account's list through
// the stand-in engine's real size run: what stays in the list, the free quota
// left and the limit flag; the size run's argument vector and environment;
// accounts that are never checked; no size run as root for an unknown
// profile user.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/shared_flows/EngineSizeCheck.h"
#include "foundation/process/RealSpawner.h"
#include "platform/FakeAccounts.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1048576;

std::string madeFolder(const std::string& path) {
  fs::create_directories(path);
  return path;
}

class DirectRunnerQuota : public ::testing::Test {
 protected:
  DirectRunnerQuota() {
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    // Root's own profile: the size run may write into the root-only list folder.
    accounts->add("alice", 0, root.at("root"));
    SessionLogController::Services logs;
    logs.clock = &test::realClock();
    DirectRunner::Services s;
    s.clock = &test::realClock();
    s.spawner = &spawner;
    s.job = std::make_shared<test::RunnerJob>();
    s.onlineLog = OnlineLogController::make(logs);
    s.accounts = accounts;
    s.engineEnvironment = kovra.environment();
    runner = std::make_unique<DirectRunner>(std::move(s));
    runner->createEngineRunners();
  }

  // A sparse source file of `bytes`; its full path.
  std::string sourceFile(const std::string& name, std::uint64_t bytes) const {
    const std::string path = kovra.sourceRoot() + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    { std::ofstream{path}; }
    fs::resize_file(path, bytes);
    return path;
  }
  void account(double freeMiB, bool tunnel = false) {
    runner->updateState([&](DirectRunnerState& s) {
      s.guserName = "Anna";
      s.gServerName = "127.0.0.1";
      s.scriptPassword = "plain-password";
      s.mMervoExecutorPath = test::kovraPath();
      s.mIsUseSSL = tunnel;
      s.mTotalAvailableQuota = freeMiB;
    });
  }
  std::string listFile(char engine) const {
    return std::string("/var/lib/tarsel/users/acct/Scheduler/Source") + engine + ".txt";
  }
  std::vector<nlohmann::json> sizeRuns() const {
    std::vector<nlohmann::json> out;
    for (auto& run : kovra.invocations())
      if (run.value("mode", "") == "size") out.push_back(run);
    return out;
  }

  test::TempRoot root;
  test::KovraWorld kovra{madeFolder(root.at("world"))};
  RealSpawner spawner;
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::unique_ptr<DirectRunner> runner;
};

// What stays in engine one's list, the free quota left and the limit flag.
TEST_F(DirectRunnerQuota, TheSizeRunDecidesWhatOfTheListFitsIntoTheFreeQuota) {
  struct File {
    const char* name;
    std::uint64_t bytes;
    bool onServer = false;  // already there with its size: an increment entry
    bool relative = false;  // listed without its leading "/"
  };
  struct Case {
    const char* title;
    double freeMiB;
    std::vector<File> files;
    std::vector<std::string> kept;  // names, in the order of the written list; empty: the list stays as written
    double left;
    bool limit;
  };
  const Case cases[] = {
      {"room to spare: the list stays whole", 50, {{"a.bin", 4 * MiB}, {"b.bin", 7 * MiB}}, {}, 39, false},
      {"10 MiB free, 16 MiB measured: 4 and 5 MiB stay",
       10,
       {{"a.bin", 4 * MiB}, {"b.bin", 7 * MiB}, {"c.bin", 5 * MiB}},
       {"a.bin", "c.bin"},
       1,
       true},
      {"100.4 MiB free rounds to the 100 MiB measured: whole, flagged", 100.4, {{"big.bin", 100 * MiB}}, {}, 0.4, true},
      {"9.6 MiB free rounds to the 10 MiB measured: below 0 left", 9.6, {{"ten.bin", 10 * MiB}}, {}, -0.4, true},
      {"an entry without its leading slash is measured and written with one",
       3,
       {{"rel/x.bin", 2 * MiB, false, true}, {"rel/y.bin", 6 * MiB}},
       {"rel/x.bin"},
       1,
       true},
      {"an entry already on the server is kept without a size test",
       3,
       {{"inc.bin", 4 * MiB, true}, {"new.bin", 5 * MiB}},
       {"inc.bin"},
       3,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    account(c.freeMiB);
    runner->updateState([](DirectRunnerState& s) { s.bNoBackup2GBLimit = false; });
    std::string list;
    for (const auto& f : c.files) {
      const std::string path = sourceFile(f.name, f.bytes);
      if (f.onServer) {
        const std::string there = kovra.serverRoot() + "/Anna/mervo" + path;
        fs::create_directories(fs::path(there).parent_path());
        { std::ofstream{there}; }
        fs::resize_file(there, f.bytes);
      }
      list += (f.relative ? path.substr(1) : path) + "\n";
    }
    root.writeFile(listFile('A'), list);

    runner->checkforBackupQuotaLimitForEngine(*runner->mEngineOne());

    std::string expected = list;
    if (!c.kept.empty()) {
      expected.clear();
      for (std::size_t i = 0; i < c.kept.size(); ++i) expected += (i ? "\n" : "") + kovra.sourceRoot() + "/" + c.kept[i];
    }
    EXPECT_EQ(root.readFile(listFile('A')), expected);
    const auto s = runner->state();
    EXPECT_NEAR(s.mTotalAvailableQuota, c.left, 1e-9);
    EXPECT_EQ(s.bNoBackup2GBLimit, c.limit);
    fs::remove_all(kovra.sourceRoot());
    fs::remove_all(kovra.serverRoot() + "/Anna");
  }
  EXPECT_EQ(sizeRuns().size(), std::size(cases));
}

// The size run: "-j" or "-J" by engine, the key table's plain port or,
// through the tunnel, localhost on the runner's tunnel's accept port, the
// password only in its environment, the engine's three files under this
// runner's names.
TEST_F(DirectRunnerQuota, TheSizeRunIsAnArgumentVectorWithThePasswordInItsEnvironmentOnly) {
  struct Case {
    int engine;
    bool tunnel;
    const char* flag;
    const char* port;
    const char* destination;
    char letter;
  };
  const Case cases[] = {
      {1, false, "-j", "--port=65368", "Anna@127.0.0.1::mervo", 'A'},
      {2, true, "-J", "--port=43721", "Anna@localhost::mervo", 'B'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    account(100, c.tunnel);
    const std::string file = sourceFile("one.bin", 3 * MiB);
    root.writeFile(listFile(c.letter), file + "\n");
    const TarselProcessLib& engine = c.engine == 1 ? *runner->mEngineOne() : *runner->mEngineTwo();
    runner->calculateBackupDataSizeForEngine(engine);
    EXPECT_DOUBLE_EQ(runner->getBackupsetSize(engine), 3.0);

    const auto runs = sizeRuns();
    ASSERT_FALSE(runs.empty());
    const auto& run = runs.back();
    const auto options = test::optionsOf(run);
    EXPECT_NE(std::find(options.begin(), options.end(), c.flag), options.end());
    EXPECT_NE(std::find(options.begin(), options.end(), c.port), options.end());
    EXPECT_EQ(test::listOf(run), root.at(listFile(c.letter)));
    EXPECT_EQ(run["env"].value("RSYNC_PASSWORD", ""), "plain-password");
    // Nowhere else in the run: not in its arguments.
    for (const auto& o : options) EXPECT_EQ(o.find("plain-password"), std::string::npos) << o;
    for (const auto& a : run["argv"]) EXPECT_EQ(a.dump().find("plain-password"), std::string::npos);
    EXPECT_NE(run.dump().find(c.destination), std::string::npos) << run.dump();
    const std::string folder = "/var/lib/tarsel/users/acct/ScheduleBackup/";
    EXPECT_EQ(root.readFile(folder + "RequestList" + c.letter + ".txt"), file);
    EXPECT_EQ(root.readFile(folder + "RequestSize" + c.letter + ".txt"), std::to_string(3 * MiB));
    EXPECT_TRUE(root.exists(folder + "RequestIncrementList" + c.letter + ".txt"));
    EXPECT_EQ(runner->state().mDestinationPath, "/");
  }
  // The password is nowhere in the daemon's own environment.
  EXPECT_EQ(Environment::current().get("RSYNC_PASSWORD"), "");
}

// A business account and a storage-service account are never measured nor cut.
TEST_F(DirectRunnerQuota, ABusinessOrStorageServiceAccountIsNeverChecked) {
  for (const bool business : {true, false}) {
    account(1);
    runner->updateState([&](DirectRunnerState& s) {
      s.mIsBusinessUser = business;
      s.mIsVexloUser = !business;
    });
    const std::string list = sourceFile("big.bin", 20 * MiB) + "\n";
    root.writeFile(listFile('A'), list);
    runner->checkforBackupQuotaLimitForEngine(*runner->mEngineOne());
    EXPECT_EQ(root.readFile(listFile('A')), list);
    EXPECT_EQ(runner->state().mTotalAvailableQuota, 1);
    EXPECT_FALSE(runner->state().bNoBackup2GBLimit);
  }
  EXPECT_TRUE(sizeRuns().empty());
  for (const char* name : {"acct", "", "unknown", "../x"}) EXPECT_FALSE(runner->isQuotaExceededforUser(name)) << name;
}

// A root daemon never makes the size run with its own rights for a profile
// whose local user it does not know: the list reads as size 0 and stays.
TEST_F(DirectRunnerQuota, NoSizeRunAsRootForAnUnknownProfileUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon's own rights are the user's";
  accounts->remove("alice");
  account(10);
  root.writeFile("/var/lib/tarsel/users/acct/ScheduleBackup/RequestSizeA.txt", "999999999");
  const std::string list = sourceFile("big.bin", 20 * MiB) + "\n";
  root.writeFile(listFile('A'), list);
  runner->checkforBackupQuotaLimitForEngine(*runner->mEngineOne());
  EXPECT_TRUE(sizeRuns().empty());
  EXPECT_EQ(root.readFile("/var/lib/tarsel/users/acct/ScheduleBackup/RequestSizeA.txt"), "");
  EXPECT_EQ(root.readFile(listFile('A')), list);
  EXPECT_EQ(runner->state().mTotalAvailableQuota, 10);
}

// The verdict: the free quota rounded (halves away from zero) against the size.
TEST(EngineSizeCheckVerdict, TheRoundedFreeQuotaIsComparedWithTheSize) {
  using V = EngineSizeCheck::Verdict;
  struct Case {
    double size, available;
    V verdict;
  };
  const Case cases[] = {{100, 100.4, V::AtLimit}, {10, 9.6, V::AtLimit}, {10, 10.5, V::Fits},
                        {16, 10, V::Trimmed},     {0, 0, V::AtLimit},    {0.5, 0.4, V::Trimmed}};
  for (const auto& c : cases)
    EXPECT_EQ(EngineSizeCheck::verdict(c.size, c.available), c.verdict) << c.size << " " << c.available;
}

}  // namespace
}  // namespace tarsel
