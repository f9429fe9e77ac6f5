// Fault runs: real backups by the built TarselDaemon through the stand-in
// engine, each meeting one fault: the engine aborting or killed mid-list,
// hanging until the user stops the backup, the server refusing the account
// or unreachable on the first port, the disk of the accounts' work folders
// full, a file that cannot be read, a file deleted after the walk listed it.
// Each ends with its own outcome and a trace line saying why, the daemon
// still running and every database passing its check; where the fault goes
// away, the next backup completes.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cstring>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "tests/reliability/DaemonSandbox.h"

namespace tarsel {
namespace {

using test::DaemonSandbox;
using test::eventually;
using test::joined;
namespace fs = std::filesystem;

constexpr std::uint64_t kSeed = 42;
constexpr int kFiles = 60;


class FaultRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    s = std::make_unique<DaemonSandbox>(kSeed, kFiles);
  }

  // Starts the daemon with `faults` and asks for a backup.
  void startBackup(const std::string& faults = "") {
    s->startDaemon(faults);
    port = s->waitForPort();
    ASSERT_GT(port, 0) << s->allTraces();
    doneBefore = s->completions();
    ASSERT_TRUE(s->requestBackup(port));
  }
  // Waits for the backup's completion; its status, -1 when none came.
  int awaitCompletion(std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    if (!eventually([&] { return s->completions() > doneBefore && !s->jobsFileNamesAJob(); }, limit)) return -1;
    return s->lastCompletionStatus();
  }
  // What every fault run ends with: the daemon alive, no engine left, the
  // databases sound, nothing secret or half-written left behind.
  void expectSoundEnd() {
    EXPECT_TRUE(s->daemonRunning()) << "status " << s->lastStatus();
    EXPECT_TRUE(eventually([&] { return s->engineProcesses().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(joined(s->damagedDatabases()), "");
    // An upload of the session log may still be between two tries of its
    // engine (each with an argument file while it runs): none may stay.
    EXPECT_TRUE(eventually([&] { return s->argumentFiles().empty(); }, std::chrono::seconds(20)))
        << joined(s->argumentFiles());
  }
  // The next backup, without the fault, completes and the server holds the tree.
  void expectNextBackupCompletes() {
    s->killDaemon();
    startBackup();
    EXPECT_EQ(awaitCompletion(), 0) << s->trace();
    EXPECT_EQ(joined(s->filesNotOnServer()), "");
  }

  std::unique_ptr<DaemonSandbox> s;
  int port = 0;
  std::size_t doneBefore = 0;
};

TEST_F(FaultRun, AnEngineThatAbortsOrIsKilledMidListEndsTheBackupWithTheRestCountedAsFailed) {
  struct Case {
    const char* name;
    const char* faults;
    bool killedByTest;
    const char* signal;
  };
  for (const Case& c : {Case{"the engine aborts after five files", "crash-after=5;slow=20", false, "6"},
                        Case{"the engine is killed", "slow=100", true, "9"}}) {
    SCOPED_TRACE(c.name);
    if (s->daemonRunning()) {
      s.reset();  // its root first: the next one takes TARSEL_ROOT
      s = std::make_unique<DaemonSandbox>(kSeed, kFiles);
    }
    const std::size_t missingBefore = s->filesNotOnServer().size();
    startBackup(c.faults);
    if (c.killedByTest) {
      std::vector<pid_t> engines;
      ASSERT_TRUE(eventually([&] { return !(engines = s->engineProcesses()).empty(); }, std::chrono::seconds(60)))
          << s->trace();
      // Mid-list: once the engine has brought a file of this run to the server.
      ASSERT_TRUE(eventually([&] { return s->filesNotOnServer().size() < missingBefore; }, std::chrono::seconds(60)))
          << s->trace();
      for (pid_t pid : engines) ::kill(pid, SIGKILL);
    }
    // The engines' end is taken as the end of their lists; what they did not
    // report is counted as failed, and the result is a failure: the status
    // the manager reports as well as the logs.
    EXPECT_EQ(awaitCompletion(), 2) << s->trace();
    const std::string trace = s->trace();
    EXPECT_NE(trace.find(std::string("ended unexpectedly by signal ") + c.signal), std::string::npos) << trace;
    EXPECT_NE(trace.find("Setting unexpected error and increasing Failure count"), std::string::npos) << trace;
    EXPECT_NE(trace.find("error string The transfer engine ended unexpectedly (signal " + std::string(c.signal) + ")"),
              std::string::npos)
        << trace;
    EXPECT_FALSE(s->filesNotOnServer().empty());
    expectSoundEnd();
  }
  expectNextBackupCompletes();
}

TEST_F(FaultRun, AHangingEngineIsEndedByTheStopAndTheBackupReportsCancelled) {
  const std::size_t missingBefore = s->filesNotOnServer().size();
  startBackup("hang-after=3");
  ASSERT_TRUE(eventually([&] { return !s->engineProcesses().empty(); }, std::chrono::seconds(60))) << s->trace();
  // The stop comes while the engine is at work: once it has brought a file to the server.
  ASSERT_TRUE(eventually([&] { return s->filesNotOnServer().size() < missingBefore; }, std::chrono::seconds(60)))
      << s->trace();
  ASSERT_TRUE(s->sendFrame(std::string("{\"type\":\"clientCoreOperation\",\"data\":{\"userName\":\"") +
                           DaemonSandbox::kAccount + "\",\"profileName\":\"" + DaemonSandbox::kProfile +
                           "\",\"operationType\":0,\"operationDetailedType\":0,\"operationStartType\":0,"
                           "\"serverType\":0,\"actionType\":3}}"));
  EXPECT_EQ(awaitCompletion(std::chrono::seconds(90)), 3) << s->trace();
  EXPECT_NE(s->trace().find("Terminate Engine Processing"), std::string::npos) << s->trace();
  expectSoundEnd();
  expectNextBackupCompletes();
}

TEST_F(FaultRun, ABlockedAccountFailsTheBackupWithTheServersReason) {
  startBackup("critical");
  EXPECT_EQ(awaitCompletion(), 2) << s->trace();
  EXPECT_NE(s->trace().find("terminated as encountered critical error: Reason: Account has been blocked."),
            std::string::npos)
      << s->trace();
  expectSoundEnd();
  expectNextBackupCompletes();
}

// The engines wait out the retry time (120 s of real time in the daemon).
TEST_F(FaultRun, AnUnreachableServerIsRetriedAndTheBackupCompletes) {
  startBackup("network");
  EXPECT_EQ(awaitCompletion(std::chrono::minutes(6)), 0) << s->trace();
  EXPECT_NE(s->trace().find("Found network error , retry"), std::string::npos) << s->trace();
  EXPECT_NE(s->trace().find("Starting Engine again after retry time"), std::string::npos) << s->trace();
  EXPECT_EQ(joined(s->filesNotOnServer()), "");
  expectSoundEnd();
}

TEST_F(FaultRun, AFullDiskUnderTheWorkFoldersFailsTheBackupCleanly) {
  // A small file system made full, mounted over the accounts' folders of the
  // daemon's state folder (where the engines' lists are written).
  const std::string users = s->root.at("var/lib/tarsel/users");
  fs::create_directories(users);
  ASSERT_EQ(::mount("tmpfs", users.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{users};
  {
    std::ofstream filler(users + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  startBackup();
  EXPECT_EQ(awaitCompletion(), 2) << s->trace();
  EXPECT_NE(s->trace().find("Unable to write the engine list"), std::string::npos) << s->trace();
  EXPECT_NE(s->trace().find("No space left on device"), std::string::npos);
  expectSoundEnd();
  fs::remove(users + "/filler");
  expectNextBackupCompletes();
}

TEST_F(FaultRun, WhatTheUserMayNotReadIsLeftOutAndNamedTheRestIsBackedUp) {
  // One file and one folder the user may not read (the engine runs as root).
  const std::string file = s->tree->files()[3];
  ASSERT_EQ(::chmod((s->tree->top() + file).c_str(), 0600), 0);
  ASSERT_EQ(::chown((s->tree->top() + file).c_str(), 0, 0), 0);
  const std::string folder = "/locked";
  fs::create_directories(s->tree->top() + folder);
  std::ofstream(s->tree->top() + folder + "/inside.txt") << "not for the engine";
  ASSERT_EQ(::chmod((s->tree->top() + folder).c_str(), 0700), 0);
  startBackup();
  EXPECT_EQ(awaitCompletion(), 0) << s->trace();
  EXPECT_EQ(joined(s->filesNotOnServer()), "  " + file + "\n");
  EXPECT_FALSE(fs::exists(s->serverCopy(folder + "/inside.txt")));
  // Both are named in the user's record of refused items.
  const auto refused = readPlistFile(
      fillPlaceholders(MVLocalizedString("PermissionDeniedFolderFilePath"), {s->home, DaemonSandbox::kAccount}));
  ASSERT_TRUE(refused && refused->isArray());
  std::vector<std::string> names;
  for (const Value& v : refused->array()) names.push_back(v.string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{s->tree->top() + file, s->tree->top() + folder};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  expectSoundEnd();
}

TEST_F(FaultRun, AFileDeletedAfterTheWalkListedItIsReportedTheRestIsBackedUp) {
  startBackup("slow=100");
  const std::string list =
      s->root.at(std::string("var/lib/tarsel/users/") + DaemonSandbox::kAccount + "/Operation/Backup/File_0");
  ASSERT_TRUE(eventually([&] { return !s->engineProcesses().empty() && fs::exists(list); }, std::chrono::seconds(60)));
  // The last two entries of the first list, which its engine reaches last.
  std::vector<std::string> entries;
  std::istringstream lines(test::readWhole(list));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) entries.push_back(line);
  ASSERT_GE(entries.size(), 3u);
  const std::vector<std::string> deleted(entries.end() - 2, entries.end());
  for (const auto& path : deleted) ASSERT_TRUE(fs::remove(path)) << path;
  EXPECT_EQ(awaitCompletion(), 0) << s->trace();
  for (const auto& path : deleted)
    EXPECT_NE(s->trace().find("SFERROR [" + path + "], : No such file or directory"), std::string::npos) << path;
  std::vector<std::string> missing;
  for (const auto& f : s->filesNotOnServer())
    if (std::find(deleted.begin(), deleted.end(), s->tree->top() + f) == deleted.end()) missing.push_back(f);
  EXPECT_EQ(joined(missing), "");
  expectSoundEnd();
}

}  // namespace
}  // namespace tarsel
