#include "foundation/process/TSCommandExcecuter.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/foundation/process/RunnerFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using std::chrono::milliseconds;

// An executer is made in a test body and so destroyed before the fixture. The delegate, the clock
// and the recorder it works with therefore outlive it.
class TSCommandExcecuterTest : public ::testing::Test, public TSCommandDelegate, protected test::RunnerFixture {
 protected:
  void getOutput(const std::string&) override {}
  void getError(const std::string&) override {}
  void onTaskCompletion() override {}
  void readOutPut(TSCommandExcecuter&) override { rec.event("readOutPut"); }
  void vexloTaskFinished(TSCommandExcecuter&) override { rec.finished(); }

  std::unique_ptr<TSCommandExcecuter> executer(const Args& options, const std::string& faults = "") {
    world.exportToProcess(faults);  // this command runs with the daemon's own environment
    auto e = std::make_unique<TSCommandExcecuter>(*clock, test::realSpawner());
    e->setCommandString(test::kovraPath());
    e->setCommandArguments(options);
    // This is the host name used in the default destinations, and the server IP below is what a
    // retry puts in its place. A test whose destination names another host has to set both again.
    e->setVexloServerIP("backup.example");
    e->setServerIP("127.0.0.1");
    e->setDelegate(this);
    return e;
  }

  Args searchOptions(const std::string& destination = "alice@backup.example::home/Docs") {
    return {"--search=*.txt", "--xml-output", "--port=443", destination};
  }
  // A run that only writes the synthetic records the faults ask for.
  Args emptyBackup(const std::string& destination = "alice@backup.example::home/") {
    // The empty list leaves the engine nothing to copy, so emit=3000 means exactly 3000 records,
    // and a lost or doubled line shows up in a plain count.
    return {"--files-from=" + world.writeList("empty", {}), "--relative", world.sourceRoot(), "--port=443",
            destination};
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<fs::path> pieces() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, and a run that writes no pieces may leave
    // none, so a missing folder counts as no pieces.
    if (!fs::exists(listing)) return out;
    for (const auto& e : fs::directory_iterator(listing)) out.push_back(e.path());
    // The iterator promises no order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // root belongs to a base class and is built before this member, so it can be used here. Only the
  // path is set; the folder is not made.
  std::string listing = root.at("listing/run-1");
};

TEST_F(TSCommandExcecuterTest, SynchronousSearchReturnsStandardOutput) {
  world.addServerFile("alice", "Docs/a.txt", "A");
  world.addServerFile("alice", "Docs/sub/b.txt", "BB");
  world.addServerFile("alice", "Docs/c.jpg", "C");
  auto e = executer(searchOptions());
  std::optional<std::string> error;
  pid_t pid = 0;
  auto out = e->excecute(&error, &pid);
  ASSERT_TRUE(out.has_value());
  auto lines = test::Recorder::split(*out);
  // Three files are on the server, but c.jpg does not match *.txt.
  ASSERT_EQ(lines.size(), 2u);
  // The size is that of the content "A", one byte.
  EXPECT_NE(lines[0].find("size=\"1\""), std::string::npos);
  EXPECT_NE(lines[0].find("fname=\"/Docs/a.txt\""), std::string::npos);
  EXPECT_NE(lines[1].find("fname=\"/Docs/sub/b.txt\""), std::string::npos);
  EXPECT_FALSE(error.has_value());
  EXPECT_GT(pid, 0);
}

TEST_F(TSCommandExcecuterTest, AVariableOfTheEngineAloneReachesOnlyItsEnvironment) {
  world.addServerFile("alice", "Docs/a.txt", "A");
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    auto e = executer(searchOptions());
    // This comes after executer() has exported the world to the process, so the password is put
    // only into the environment handed to the executer. The getenv check below would find it if it
    // had leaked into the test's own process.
    e->setEnvironment(world.environment().with({{"RSYNC_PASSWORD", "engine-only"}}));
    if (async) {
      e->performAsynchronousExecutionFor(0, std::nullopt);
      ASSERT_TRUE(rec.waitForFinish());
    } else {
      std::optional<std::string> error;
      ASSERT_TRUE(e->excecute(&error, nullptr).has_value());
    }
    // The world lives through both rounds of the loop, so the last invocation is the one of this
    // round.
    EXPECT_EQ(world.invocations().back()["env"]["RSYNC_PASSWORD"], "engine-only");
    EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
  }
}

TEST_F(TSCommandExcecuterTest, BothExecutableNamesOfTheEngineAnswer) {
  world.addServerFile("alice", "Docs/a.txt", "A");
  test::installKovra(root.path());
  for (const char* name : {"kovra", "kovra-dedup"}) {
    auto e = executer(searchOptions());
    e->setCommandString(root.at(std::string("opt/tarsel/bin/") + name));
    std::optional<std::string> error;
    auto out = e->excecute(&error, nullptr);
    ASSERT_TRUE(out.has_value()) << name;
    EXPECT_NE(out->find("fname=\"/Docs/a.txt\""), std::string::npos) << name;
  }
  auto runs = world.invocations();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["name"], "kovra");
  EXPECT_EQ(runs[1]["name"], "kovra-dedup");
}

TEST_F(TSCommandExcecuterTest, SynchronousNameFailureIsRetriedWithAddressAndPlainPort) {
  world.addServerFile("alice", "Docs/a.txt", "A");
  auto e = executer(searchOptions(), "getaddrinfo");
  std::optional<std::string> error;
  auto out = e->excecute(&error, nullptr);
  auto runs = world.invocations();
  ASSERT_EQ(runs.size(), 2u);
  auto second = runs[1]["options"].get<Args>();
  EXPECT_EQ(Args(second.end() - 2, second.end()), (Args{"--port=4437", "alice@127.0.0.1::home/Docs"}));
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("/Docs/a.txt"), std::string::npos);
  EXPECT_FALSE(error.has_value()) << "the second run had no error text";
}

TEST_F(TSCommandExcecuterTest, SynchronousNetworkFailureWithoutPortOptionReturnsAtOnce) {
  // The options are written out here because searchOptions() would add --port=443, and without a
  // port option the first network failure is final.
  auto e = executer({"--search=*", "alice@backup.example::home/"}, "network");
  std::optional<std::string> error;
  e->excecute(&error, nullptr);
  EXPECT_EQ(world.invocationCount(), 1u);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("Network is unreachable"), std::string::npos);
}

TEST_F(TSCommandExcecuterTest, SynchronousFourthFailureGoesToTheCallerUnchanged) {
  auto e = executer(emptyBackup(), "error=kovra: connect: Network is unreachable;emit=1");
  std::optional<std::string> error;
  auto out = e->excecute(&error, nullptr);
  // The fault strikes each attempt, so the first run and its three retries make four invocations,
  // after which the failure is handed over.
  EXPECT_EQ(world.invocationCount(), 4u);
  EXPECT_EQ(e->retryCount(), 3);
  EXPECT_EQ(error, std::optional<std::string>("kovra: connect: Network is unreachable\n"));
  ASSERT_TRUE(out.has_value());
  // Each of the four attempts emits one record; a single line shows that the output of the earlier
  // ones was dropped.
  EXPECT_EQ(test::Recorder::split(*out).size(), 1u);
}

TEST_F(TSCommandExcecuterTest, SynchronousRunReadsBothPipesTogetherSoAFullErrorPipeCannotStallIt) {
  // Two MiB of error text before any output: far more than a pipe holds.
  auto e = executer(emptyBackup(), "stderr-flood=2048;emit=2000");
  std::optional<std::string> error;
  auto out = e->excecute(&error, nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(test::Recorder::split(*out).size(), 2000u);
  ASSERT_TRUE(error.has_value());
  // The flood is counted in KiB: 2048 * 1024 = 2097152 bytes. A reader that waited for the end of
  // standard output first would leave the engine blocked on its full error pipe, and neither side
  // would go on.
  EXPECT_EQ(error->size(), 2048u * 1024u);
}

TEST_F(TSCommandExcecuterTest, SynchronousOutputThatIsNotUtf8YieldsNoResult) {
  auto e = executer(emptyBackup(), "invalid-utf8");
  std::optional<std::string> error;
  EXPECT_FALSE(e->excecute(&error, nullptr).has_value());
}

TEST_F(TSCommandExcecuterTest, AsynchronousListingWritesLineAlignedPiecesWithDistinctNames) {
  auto e = executer(emptyBackup(), "emit=3000");
  e->performAsynchronousExecutionFor(2, listing);
  ASSERT_TRUE(rec.waitForFinish());
  auto files = pieces();
  ASSERT_GE(files.size(), 10u);
  // readOutPut is the only event this fixture records. A file name used twice would overwrite a
  // piece and leave fewer files than events.
  EXPECT_EQ(rec.events().size(), files.size()) << "one readOutPut per piece";
  size_t lines = 0;
  std::set<std::string> names;
  for (const auto& f : files) {
    std::string text = read(f);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n') << "a piece's last line has no newline";
    for (const auto& line : test::Recorder::split(text)) {
      EXPECT_EQ(line.rfind("<item ", 0), 0u);
      EXPECT_EQ(line.substr(line.size() - 2), "/>");
      ++lines;
    }
    names.insert(f.filename().string());
  }
  EXPECT_EQ(names.size(), files.size());
  // What was not cut into a piece stays in outStr, without a file of its own. Pieces and rest
  // together must give the 3000 emitted lines.
  lines += test::Recorder::split(e->outStr()).size();
  EXPECT_EQ(lines, 3000u);
}

TEST_F(TSCommandExcecuterTest, AsynchronousRetryDropsThePiecesOfTheFailedAttempt) {
  auto e = executer(emptyBackup("alice@127.0.0.1::home/"), "emit=2000;error=kovra: getaddrinfo: lookup failed");
  e->setVexloServerIP("127.0.0.1");
  e->setServerIP("127.0.0.2");
  e->performAsynchronousExecutionFor(1, listing);
  ASSERT_TRUE(rec.waitForFinish());
  ASSERT_EQ(world.invocationCount(), 2u);
  size_t lines = test::Recorder::split(e->outStr()).size();
  for (const auto& f : pieces()) lines += test::Recorder::split(read(f)).size();
  // Both attempts emit 2000 records; pieces left over from the first would push the sum above
  // 2000.
  EXPECT_EQ(lines, 2000u) << "only the last attempt's listing is left";
  EXPECT_NE(e->errorStr().find("getaddrinfo"), std::string::npos);
}

TEST_F(TSCommandExcecuterTest, AsynchronousTypeZeroKeepsTheWholeOutput) {
  auto e = executer(emptyBackup(), "emit=500");
  e->performAsynchronousExecutionFor(0, listing);
  ASSERT_TRUE(rec.waitForFinish());
  // A folder was given, yet type 0 writes nothing into it.
  EXPECT_TRUE(pieces().empty());
  EXPECT_EQ(test::Recorder::split(e->outStr()).size(), 500u);
}

TEST_F(TSCommandExcecuterTest, AsynchronousStopIsSilent) {
  auto e = executer(emptyBackup(), "emit=5;hang-after=5");
  e->performAsynchronousExecutionFor(0, std::nullopt);
  // hang-after keeps the engine from ending by itself, and waiting for a process id makes sure the
  // stop meets a running process, not a run still to be launched.
  ASSERT_TRUE(test::eventually([&] { return e->processId() > 0; }));
  e->stopProcess();
  EXPECT_TRUE(test::eventually([&] { return !e->isRunning(); }));
  // A second run waits behind the stopped one on the executer's thread: once
  // it is told finished, the stopped run's job is over, and it told nothing.
  world.exportToProcess("");
  e->performAsynchronousExecutionFor(0, std::nullopt);
  ASSERT_TRUE(rec.waitForFinish());
  // The single finish belongs to the second run.
  EXPECT_EQ(rec.finishes(), 1);
}

}  // namespace
}  // namespace tarsel
