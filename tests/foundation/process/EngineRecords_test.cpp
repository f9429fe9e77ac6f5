/*
 * Checks with real child processes that a leftover engine is ended by its recorded process id and
 * its program path together, and that the record folder is empty again afterwards. The first test
 * adds the records by hand, while the second lets ProcessRun keep its own. Both set up a TempRoot
 * first and are skipped unless they run as root.
 */
#include "foundation/process/EngineRecords.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/process/ProcessRun.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

// A child that waits: "sleep 60", or "cat" on a pipe we keep open.
std::unique_ptr<ChildProcess> start(const std::string& program) {
  SpawnRequest req;
  req.executable = program;
  if (program == "/bin/cat") {
    req.stdinSpec = StdioSpec::pipe();
  } else {
    req.arguments = {"60"};
  }
  auto child = test::realSpawner().spawn(req);
  EXPECT_TRUE(child.isOk());
  // A failed spawn gives a null pointer besides the test failure, so the caller checks it before
  // use.
  return child ? std::move(child.value()) : nullptr;
}

TEST(EngineRecords, StartUpEndsARecordedEngineButNotAnotherProgramUnderARecycledId) {
  if (::geteuid() != 0) GTEST_SKIP() << "records are kept by root only";
  test::TempRoot root;
  auto engine = start("/bin/sleep");
  auto other = start("/bin/cat");  // stands for a process that got a recorded id anew
  ASSERT_TRUE(engine && other);
  EngineRecords::add(engine->pid());
  EngineRecords::add(other->pid());
  EXPECT_TRUE(std::filesystem::exists(EngineRecords::folder() + "/" + std::to_string(engine->pid())));

  // The id alone is not enough: /bin/cat is on record too, but its path is not in this list, so
  // the count is 1, not 2.
  EXPECT_EQ(EngineRecords::endLeftovers({"/bin/sleep"}), 1);
  engine->waitForExit();
  EXPECT_TRUE(engine->exitStatus().signaled);
  EXPECT_EQ(engine->exitStatus().signal, SIGKILL);
  EXPECT_FALSE(other->hasExited());
  // The record of the process that was left alive is gone as well.
  EXPECT_TRUE(std::filesystem::is_empty(EngineRecords::folder()));
  (void)other->kill(SIGKILL);
}

TEST(EngineRecords, AnEngineOnRecordLeavesTheRecordWhenItsRunEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "records are kept by root only";
  test::TempRoot root;
  {
    ProcessRun run(test::realSpawner(), test::realClock());
    ProcessRunSpec spec;
    spec.arguments = {"/bin/true"};
    spec.dieWithParent = true;
    ASSERT_TRUE(run.start(spec).isOk());
    EXPECT_TRUE(std::filesystem::exists(EngineRecords::folder() + "/" + std::to_string(run.pid())));
    run.waitForExit();
  }
  // Looked at after the block, when the run object is already destroyed.
  EXPECT_TRUE(std::filesystem::is_empty(EngineRecords::folder()));
}

}  // namespace
}  // namespace tarsel
