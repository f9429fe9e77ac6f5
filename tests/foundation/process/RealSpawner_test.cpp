#include "foundation/process/RealSpawner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/process/ProcessRun.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// Runs a program with piped output and returns (stdout, stderr).
std::pair<std::string, std::string> runCapture(std::vector<std::string> argv, std::optional<Environment> env = {}) {
  ProcessRun run(RealSpawner::shared(), Clock::system());
  ProcessRunSpec spec;
  spec.arguments = std::move(argv);
  spec.environment = std::move(env);
  spec.pipeStdout = spec.pipeStderr = true;
  EXPECT_TRUE(run.start(spec).isOk());
  std::string out, err;
  run.pumpPipes([&](OutputStream s, std::string_view b) { (s == OutputStream::Stdout ? out : err).append(b); });
  return {out, err};
}

TEST(RealSpawner, ArgumentsReachTheChildVerbatimWithoutAShell) {
  test::TempRoot root;
  const std::string marker = root.at("created-by-shell");
  auto [out, err] = runCapture({"/usr/bin/printf", "%s|", "$(touch " + marker + ")", "*", "a b", "; ls"});
  EXPECT_EQ(out, "$(touch " + marker + ")|*|a b|; ls|");
  EXPECT_FALSE(root.exists("created-by-shell"));
}

TEST(RealSpawner, ChildGetsExactlyTheEnvironmentItIsGiven) {
  Environment env;
  env.set("ONLY_THIS", "1");
  auto [out, err] = runCapture({"/usr/bin/env"}, env);
  EXPECT_EQ(out, "ONLY_THIS=1\n");
}

TEST(RealSpawner, ChildInheritsNoDescriptorButItsStandardStreams) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  auto [out, err] = runCapture({"/bin/ls", "/proc/self/fd"});
  ::close(leaky);
  // ls itself holds one descriptor on the folder it lists.
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(RealSpawner, MissingProgramFailsWithItsErrno) {
  auto child = RealSpawner::shared().spawn({"/nonexistent/kovra", {}, {}, "", {}, {}, {}});
  ASSERT_FALSE(child.isOk());
  EXPECT_EQ(child.status().errorNumber(), ENOENT);
}

TEST(RealSpawner, KillEndsTheChildAndItsStatusNamesTheSignal) {
  SpawnRequest req;
  req.executable = "/bin/sleep";
  req.arguments = {"60"};
  auto child = RealSpawner::shared().spawn(req);
  ASSERT_TRUE(child.isOk());
  EXPECT_FALSE((*child)->hasExited());
  ASSERT_TRUE((*child)->kill(SIGKILL).isOk());
  (*child)->waitForExit();
  EXPECT_TRUE((*child)->exitStatus().signaled);
  EXPECT_EQ((*child)->exitStatus().terminationStatus(), SIGKILL);
  // After the reap a second kill is a harmless no-op.
  EXPECT_TRUE((*child)->kill(SIGKILL).isOk());
}

TEST(RealSpawner, ExitCodeIsReported) {
  SpawnRequest req;
  req.executable = "/bin/sh";  // a program like any other here: no command string
  req.arguments = {"-c", "exit 7"};
  auto child = RealSpawner::shared().spawn(req);
  ASSERT_TRUE(child.isOk());
  (*child)->waitForExit();
  EXPECT_TRUE((*child)->exitStatus().exited);
  EXPECT_EQ((*child)->exitStatus().code, 7);
}

}  // namespace
}  // namespace tarsel
