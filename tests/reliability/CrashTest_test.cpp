// The crash test: TarselDaemon backs up a generated tree of awkward names
// through the stand-in engine and is killed with SIGKILL at random points,
// from its start-up to the end of the backup, then started again. After each
// restart the interrupted job is in the trace, the current-jobs file is gone,
// no engine argument file or half-written temporary file is left, and every
// database passes its integrity check; after the last kill a backup runs to
// its end and the server holds every file of the tree byte for byte.
//
// Seeded: the seed (printed) fixes the tree and the kill points.
//   TARSEL_CRASH_SEED    replay a run (default: a fresh seed)
//   TARSEL_CRASH_ROUNDS  kill points (default 4; scripts/crash-test runs 50)
//   TARSEL_CRASH_FILES   files in the tree (default 2000)
//   TARSEL_CRASH_WINDOW_MS  kill points fall this long after a start (default 30000)

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "tests/reliability/DaemonSandbox.h"

namespace tarsel {
namespace {

using test::DaemonSandbox;
using test::eventually;
using test::joined;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return std::strtoull(value, nullptr, 10);
}


TEST(CrashTest, TheDaemonKilledAtRandomPointsLosesNothingAndTheNextBackupCompletes) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  const std::uint64_t seed = setting("TARSEL_CRASH_SEED", std::random_device{}());
  const std::uint64_t rounds = setting("TARSEL_CRASH_ROUNDS", 4);
  const int files = static_cast<int>(setting("TARSEL_CRASH_FILES", 2000));
  const auto window = std::chrono::milliseconds(setting("TARSEL_CRASH_WINDOW_MS", 30000));
  std::cout << "crash test: TARSEL_CRASH_SEED=" << seed << " TARSEL_CRASH_ROUNDS=" << rounds
            << " TARSEL_CRASH_FILES=" << files << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("TARSEL_CRASH_SEED=" + std::to_string(seed));

  DaemonSandbox s(seed, files);
  std::mt19937_64 random(seed ^ 0x6b696c6cULL);
  // At the last kill: whether the current-jobs file named a job, and how
  // many interrupted jobs the trace held (a start killed after logging one
  // but before removing the file logs it again at the next start).
  bool jobLeftOver = false;
  std::size_t loggedAtKill = 0;

  // What every start must have done before it listens: the previous run's
  // job logged and its file removed, no argument file of its engines, no
  // work file of its operation, none of the temporary files it left.
  std::vector<std::string> temporariesAtKill;
  auto checkStart = [&](std::uint64_t round) {
    SCOPED_TRACE("start after kill point " + std::to_string(round));
    EXPECT_EQ(s.interruptedJobsLogged(), loggedAtKill + (jobLeftOver ? 1 : 0)) << s.trace();
    EXPECT_FALSE(s.jobsFileNamesAJob()) << test::readWhole(s.jobsFile());
    EXPECT_EQ(joined(s.argumentFiles()), "");
    EXPECT_EQ(joined(s.workFiles()), "");
    std::vector<std::string> left;
    for (const auto& t : s.temporaryFiles())
      if (std::find(temporariesAtKill.begin(), temporariesAtKill.end(), t) != temporariesAtKill.end()) left.push_back(t);
    EXPECT_EQ(joined(left), "");
  };

  for (std::uint64_t round = 1; round <= rounds; ++round) {
    const auto killAt = std::chrono::milliseconds(random() % static_cast<std::uint64_t>(window.count() + 1));
    const auto started = std::chrono::steady_clock::now();
    s.startDaemon();
    // A kill point may fall in the start-up, before the daemon listens.
    const int port = s.waitForPort(killAt);
    if (port > 0) {
      if (round > 1) checkStart(round - 1);
      ASSERT_TRUE(s.requestBackup(port));
      std::this_thread::sleep_until(started + killAt);
    } else {
      ASSERT_TRUE(s.daemonRunning()) << "the daemon ended by itself: status " << s.lastStatus() << "\n"
                                     << s.allTraces();
    }
    s.killDaemon();
    jobLeftOver = s.jobsFileNamesAJob();
    std::cout << "kill point " << round << ": " << killAt.count() << " ms after the start"
              << (port > 0 ? "" : " (in the start-up)") << (jobLeftOver ? ", a job running" : "") << ", "
              << s.filesOnServer() << " files on the server" << std::endl;
    loggedAtKill = s.interruptedJobsLogged();
    EXPECT_EQ(joined(s.damagedDatabases()), "") << "after kill point " << round;
    temporariesAtKill = s.temporaryFiles();
    if (::testing::Test::HasFatalFailure()) return;
  }

  // The next run completes, and nothing of the tree is missing on the server.
  s.startDaemon();
  const int port = s.waitForPort();
  ASSERT_GT(port, 0) << s.allTraces();
  checkStart(rounds);
  const std::size_t doneBefore = s.completions();
  ASSERT_TRUE(s.requestBackup(port));
  ASSERT_TRUE(eventually([&] { return s.completions() > doneBefore && !s.jobsFileNamesAJob(); },
                         std::chrono::minutes(5)))
      << s.trace();
  EXPECT_EQ(s.lastCompletionStatus(), 0) << s.trace();
  EXPECT_EQ(joined(s.filesNotOnServer()), "") << s.serverListing() << s.allTraces();
  EXPECT_EQ(joined(s.damagedDatabases()), "");
  // The upload of the job's session log follows its completion and holds an
  // argument file while its engine runs: none may stay once it is done.
  EXPECT_TRUE(eventually([&] { return s.argumentFiles().empty(); }, std::chrono::seconds(20)))
      << joined(s.argumentFiles());
  EXPECT_EQ(joined(s.workFiles()), "");
  EXPECT_FALSE(s.databaseFiles().empty()) << "the backup wrote no database";
}

}  // namespace
}  // namespace tarsel
