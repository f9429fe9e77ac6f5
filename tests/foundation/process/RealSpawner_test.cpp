/*
 * Starts real programs and checks both sides of a spawn: what the child sees of arguments,
 * environment, descriptors and ids, and what the parent gets back as output, exit code, signal or
 * errno. runCapture goes through ProcessRun and collects both output streams, while runAsCapture
 * calls the spawner directly and reads standard output alone. Two tests that need changed ids are
 * skipped without root.
 */
#include "foundation/process/RealSpawner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/process/ProcessRun.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

// Runs a program with piped output and returns (stdout, stderr).
std::pair<std::string, std::string> runCapture(std::vector<std::string> argv, std::optional<Environment> env = {}) {
  ProcessRun run(test::realSpawner(), test::realClock());
  ProcessRunSpec spec;
  spec.arguments = std::move(argv);
  spec.environment = std::move(env);
  spec.pipeStdout = spec.pipeStderr = true;
  EXPECT_TRUE(run.start(spec).isOk());
  std::string out, err;
  // Both streams arrive through one callback and are told apart by their tag. Reading one pipe to
  // its end before the other could hang once the child has filled the unread one.
  run.pumpPipes([&](OutputStream s, std::string_view b) { (s == OutputStream::Stdout ? out : err).append(b); });
  return {out, err};
}

TEST(RealSpawner, ArgumentsReachTheChildVerbatimWithoutAShell) {
  test::TempRoot root;
  const std::string marker = root.at("created-by-shell");
  // printf repeats its format for every further argument, so each one comes back followed by "|".
  // A shell would have run touch, expanded "*" and split the line at ";".
  auto [out, err] = runCapture({"/usr/bin/printf", "%s|", "$(touch " + marker + ")", "*", "a b", "; ls"});
  EXPECT_EQ(out, "$(touch " + marker + ")|*|a b|; ls|");
  EXPECT_FALSE(root.exists("created-by-shell"));
}

TEST(RealSpawner, ChildGetsExactlyTheEnvironmentItIsGiven) {
  Environment env;
  env.set("ONLY_THIS", "1");
  auto [out, err] = runCapture({"/usr/bin/env"}, env);
  // The comparison is exact, so an added variable such as PATH would fail it.
  EXPECT_EQ(out, "ONLY_THIS=1\n");
}

TEST(RealSpawner, ChildInheritsNoDescriptorButItsStandardStreams) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Below 3 it would take the place of a standard stream, which the child is meant to have, and
  // the test would prove nothing.
  ASSERT_GE(leaky, 3);
  // If the open descriptor were passed on, say as 3, ls would open its folder as 4 and print five
  // numbers.
  auto [out, err] = runCapture({"/bin/ls", "/proc/self/fd"});
  ::close(leaky);
  // ls itself holds one descriptor on the folder it lists.
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(RealSpawner, MissingProgramFailsWithItsErrno) {
  // The failure must come back from spawn itself, not later as the exit code of a child.
  auto child = test::realSpawner().spawn({"/nonexistent/kovra", {}, {}, "", {}, {}, {}});
  ASSERT_FALSE(child.isOk());
  EXPECT_EQ(child.status().errorNumber(), ENOENT);
}

TEST(RealSpawner, KillEndsTheChildAndItsStatusNamesTheSignal) {
  SpawnRequest req;
  req.executable = "/bin/sleep";
  req.arguments = {"60"};
  auto child = test::realSpawner().spawn(req);
  ASSERT_TRUE(child.isOk());
  EXPECT_FALSE((*child)->hasExited());
  ASSERT_TRUE((*child)->kill(SIGKILL).isOk());
  (*child)->waitForExit();
  EXPECT_TRUE((*child)->exitStatus().signaled);
  // For a child ended by a signal, the termination status is the plain signal number.
  EXPECT_EQ((*child)->exitStatus().terminationStatus(), SIGKILL);
  // After the reap a second kill is a harmless no-op.
  EXPECT_TRUE((*child)->kill(SIGKILL).isOk());
}

TEST(RealSpawner, ExitCodeIsReported) {
  SpawnRequest req;
  req.executable = "/bin/sh";  // a program like any other here: no command string
  req.arguments = {"-c", "exit 7"};
  auto child = test::realSpawner().spawn(req);
  ASSERT_TRUE(child.isOk());
  (*child)->waitForExit();
  EXPECT_TRUE((*child)->exitStatus().exited);
  EXPECT_EQ((*child)->exitStatus().code, 7);
}

// ---- Children that work for a user ----

// Runs a program for a user and returns its standard output.
std::string runAsCapture(SpawnRequest req) {
  req.stdoutSpec = StdioSpec::pipe();
  auto child = test::realSpawner().spawn(req);
  EXPECT_TRUE(child.isOk()) << child.status().message();
  if (!child) return {};
  // The read end now belongs to this function and is closed when it returns.
  UniqueFd out = (*child)->takeStdout();
  std::string text;
  char buf[4096];
  // Reading comes before the wait, since a child that has filled the pipe would block and never
  // exit. The loop ends at end of file, which is 0, and also on an error, which is -1.
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  (*child)->waitForExit();
  return text;
}

// Returns the value after "key:" without its leading blanks, so "Uid:\t4242" gives "4242".
// Trailing blanks stay, which is why the groups below end in a space. A key that is not there
// gives a marker text that shows up in the failed comparison.
std::string statusLine(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      // For a value of blanks alone the search gives npos, and the erase then empties the string.
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "<missing " + key + ">";
}

TEST(RealSpawner, ChildForAUserRunsWithItsIdsGroupsAndNoPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
  SpawnRequest req;
  req.executable = "/bin/cat";
  req.arguments = {"/proc/self/status"};
  req.runAs = ChildCredentials{4242, 4243, {4243, 4250}};
  const std::string status = runAsCapture(req);
  // The columns are the real, effective, saved and file system id. A saved id of 0 would let the
  // child become root again.
  EXPECT_EQ(statusLine(status, "Uid"), "4242\t4242\t4242\t4242");
  EXPECT_EQ(statusLine(status, "Gid"), "4243\t4243\t4243\t4243");
  // Exactly the groups asked for, so none of the starting process's own groups are left over.
  EXPECT_EQ(statusLine(status, "Groups"), "4243 4250 ");
  EXPECT_EQ(statusLine(status, "CapEff"), "0000000000000000");
  EXPECT_EQ(statusLine(status, "CapPrm"), "0000000000000000");
  EXPECT_EQ(statusLine(status, "CapAmb"), "0000000000000000");
  // With this flag set, even running a set-user-id program gives the child no new rights.
  EXPECT_EQ(statusLine(status, "NoNewPrivs"), "1");
}

TEST(RealSpawner, ChildForAUserReachesNoFileOfRootButTheDescriptorsItIsHanded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
  test::TempRoot root;
  const std::string folder = root.at("work");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string list = folder + "/list";
  std::ofstream(list) << "only through the descriptor\n";
  ASSERT_EQ(::chmod(list.c_str(), 0600), 0);
  // Close-on-exec keeps this number from the child; what survives is the copy made at 5.
  UniqueFd fd(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  SpawnRequest req;
  req.executable = "/bin/sh";
  // The handed descriptor reads; the same file by its path does not.
  req.arguments = {"-c", "cat <&5; cat '" + list + "' 2>/dev/null || echo refused; ls /proc/self/fd"};
  req.runAs = ChildCredentials{4242, 4243, {4243}};
  // The pair is the parent's descriptor, then its number in the child, which "<&5" in the command
  // relies on.
  req.inheritedFds = {{fd.get(), 5}};
  // ls holds one more descriptor of its own (3) on the folder it lists.
  EXPECT_EQ(runAsCapture(req), "only through the descriptor\nrefused\n0\n1\n2\n3\n5\n");
}

TEST(RealSpawner, ChildForAUserIsNeverStartedAsRoot) {
  SpawnRequest req;
  req.executable = "/bin/true";
  // Ids of 0 are an error here, not a wish to keep root's rights. The refusal is expected under
  // any user, so there is no skip.
  req.runAs = ChildCredentials{0, 0, {0}};
  auto child = test::realSpawner().spawn(req);
  ASSERT_FALSE(child.isOk());
  EXPECT_EQ(child.status().errorNumber(), EPERM);
}

TEST(RealSpawner, ChildForAUserThatCannotStartFailsWithItsErrno) {
  SpawnRequest req;
  req.executable = "/nonexistent/kovra";
  // Set without runAs. The exec fails in the child, yet its errno has to reach the parent as the
  // result of spawn.
  req.dieWithParent = true;
  auto child = test::realSpawner().spawn(req);
  ASSERT_FALSE(child.isOk());
  EXPECT_EQ(child.status().errorNumber(), ENOENT);
}

TEST(RealSpawner, ChildThatDiesWithItsParentEndsWhenTheStartingThreadEnds) {
  pid_t pid = 0;
  std::unique_ptr<ChildProcess> handle;
  // Linux ties the parent-death signal to the thread that made the child, not to the whole
  // process, so the end of this thread is enough.
  std::thread starter([&] {
    SpawnRequest req;
    req.executable = "/bin/sleep";
    req.arguments = {"60"};
    req.dieWithParent = true;
    if (::geteuid() == 0) req.runAs = ChildCredentials{4242, 4243, {4243}};
    auto child = test::realSpawner().spawn(req);
    ASSERT_TRUE(child.isOk()) << child.status().message();
    pid = (*child)->pid();
    // Moved out of the thread, so that the child can still be waited for after the thread has
    // ended.
    handle = std::move(child.value());
  });
  // The join also makes the thread's writes to pid and handle visible here without a lock.
  starter.join();
  // An ASSERT inside the lambda leaves just the lambda; pid is then still 0, and this line stops
  // the test before handle is used.
  ASSERT_GT(pid, 0);
  handle->waitForExit();  // bounded by the death signal, not by the 60 s
  EXPECT_TRUE(handle->exitStatus().signaled);
  EXPECT_EQ(handle->exitStatus().terminationStatus(), SIGKILL);
}

}  // namespace
}  // namespace tarsel
