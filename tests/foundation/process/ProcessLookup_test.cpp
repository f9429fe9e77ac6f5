/*
 * Runs the process lookups against the real process table, with copies of /bin/sleep as the
 * processes to find. ProbeProgram starts these children and reaps them, the fixture holds the
 * table, and fake accounts and a fake console user supply the user side. The tests fix the return
 * codes, the matching by short or exact name, the filter by owner, killing by name and the lock
 * file.
 */
#include "foundation/process/ProcessLookup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/FakeAccounts.h"
#include "platform/FakeConsoleUser.h"
#include "platform/processes/RealProcessTable.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

// POSIX leaves this declaration to the program; posix_spawn below passes the test's own
// environment on through it.
extern char** environ;

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// A copy of /bin/sleep under a name of our own, so that the lookups find our
// children and nothing else on the machine.
class ProbeProgram {
 public:
  // Tests declare the TempRoot before the probe. Destruction runs in reverse, so the children are
  // killed and reaped before the root goes.
  ProbeProgram(const test::TempRoot& root, const std::string& name) : path_(root.at(name)) {
    fs::copy_file("/bin/sleep", path_);
    fs::permissions(path_, fs::perms::owner_all);
  }
  pid_t start() {
    pid_t pid = 0;
    // argv needs writable characters, hence local strings rather than literals. They have to live
    // just until posix_spawn returns.
    std::string arg0 = path_;
    std::string seconds = "30";
    char* argv[] = {arg0.data(), seconds.data(), nullptr};
    if (posix_spawn(&pid, path_.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    // Noted before the wait, so the destructor ends the child even if its name never shows.
    children_.push_back(pid);
    // The kernel sets the short name at exec: wait until the child shows it.
    const std::string shortName = fs::path(path_).filename().string().substr(0, kShortProcessNameLength);
    RealProcessTable table;
    (void)test::eventually([&] {
      auto info = table.info(pid);
      return info && info->commandName == shortName;
    });
    // The result of the wait is ignored: the pid is returned even if the name did not show in
    // time, and the lookup in the test then fails.
    return pid;
  }
  ~ProbeProgram() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<pid_t> children_;
};

// The pid in the name keeps test programs that run at the same time from finding each other's
// children.
std::string uniqueName(const std::string& stem) { return stem + std::to_string(::getpid()); }

class ProcessLookupTest : public ::testing::Test {
 protected:
  RealProcessTable table_;
};

TEST_F(ProcessLookupTest, LongNameMatchesOnItsShortNamePrefix) {
  test::TempRoot root;
  const std::string name = uniqueName("tarselprobelongname");  // longer than the short name
  ProbeProgram probe(root, name);
  pid_t child = probe.start();
  ASSERT_GT(child, 0);

  pid_t pids[4];
  std::size_t count = 0;
  // Starts at -1, so that the 0 expected below proves the call has written it.
  int err = -1;
  EXPECT_EQ(GetAllPIDsForProcessName(table_, name.c_str(), pids, 4, &count, &err), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(pids[0], child);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(GetPIDForProcessName(table_, name.c_str()), child);
  // The cut name finds the same child as the full one. Linux keeps 15 characters of a name, here
  // "tarselprobelong".
  EXPECT_EQ(GetPIDForProcessName(table_, name.substr(0, kShortProcessNameLength).c_str()), child);
  // The path is not shortened, unlike the name.
  EXPECT_EQ(table_.info(child)->executablePath, probe.path());
}

TEST_F(ProcessLookupTest, TwoProcessesOfOneName) {
  test::TempRoot root;
  const std::string name = uniqueName("tsprobe2x");
  ProbeProgram probe(root, name);
  pid_t a = probe.start();
  pid_t b = probe.start();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  // Two matches give -1 here rather than one of the two pids.
  EXPECT_EQ(GetPIDForProcessName(table_, name.c_str()), -1);
  pid_t one[1];
  std::size_t count = 0;
  // Two matches do not fit into one slot, which gives -5; with four slots the same lookup returns
  // 0 and a count of 2.
  EXPECT_EQ(GetAllPIDsForProcessName(table_, name.c_str(), one, 1, &count), -5);
  pid_t many[4];
  EXPECT_EQ(GetAllPIDsForProcessName(table_, name.c_str(), many, 4, &count), 0);
  EXPECT_EQ(count, 2u);
}

TEST_F(ProcessLookupTest, ArgumentErrorsAndNoMatch) {
  pid_t pids[2];
  // Starts at 9, so that the 0 at the end proves that a lookup without a match resets it.
  std::size_t count = 9;
  // A null name, a null buffer, no capacity and a null count each give -2, which keeps them apart
  // from the -1 for no match.
  EXPECT_EQ(GetAllPIDsForProcessName(table_, nullptr, pids, 2, &count), -2);
  EXPECT_EQ(GetAllPIDsForProcessName(table_, "x", nullptr, 2, &count), -2);
  EXPECT_EQ(GetAllPIDsForProcessName(table_, "x", pids, 0, &count), -2);
  EXPECT_EQ(GetAllPIDsForProcessName(table_, "x", pids, 2, nullptr), -2);
  EXPECT_EQ(GetAllPIDsForProcessName(table_, uniqueName("nosuchprog").c_str(), pids, 2, &count), -1);
  EXPECT_EQ(count, 0u);
}

TEST_F(ProcessLookupTest, ExecutableAndOwnerMustBothMatch) {
  test::TempRoot root;
  const std::string name = uniqueName("tsowner");
  ProbeProgram probe(root, name);
  ASSERT_GT(probe.start(), 0);
  // The probe runs with the test's own uid, which belongs to "me"; "other" is one higher and owns
  // no probe.
  FakeAccounts accounts({{"me", ::geteuid(), ::getegid(), "", "/home/me", ""},
                                {"other", ::geteuid() + 1, 0, "", "/home/other", ""}});
  EXPECT_EQ(processIDsForUserName(table_, name, "me", accounts), 1);
  EXPECT_EQ(processIDsForUserName(table_, name, "other", accounts), 0);
  EXPECT_EQ(processIDsForUserName(table_, name.substr(1), "me", accounts), 0);  // exact name only
  EXPECT_EQ(getAllProcessIDsWithName(table_, name).size(), 1u);
}

TEST_F(ProcessLookupTest, ConsoleUsersProcessesByShortName) {
  test::TempRoot root;
  const std::string name = uniqueName("tsconsole");
  ProbeProgram probe(root, name);
  pid_t child = probe.start();
  ASSERT_GT(child, 0);
  FakeAccounts accounts({{"me", ::geteuid(), ::getegid(), "", "/home/me", ""},
                                {"other", ::geteuid() + 1, 0, "", "/home/other", ""}});
  EXPECT_EQ(processIDsForName(table_, name, FakeConsoleUser({std::string("me")}), accounts), std::vector<pid_t>{child});
  EXPECT_TRUE(processIDsForName(table_, name, FakeConsoleUser({std::string("other")}), accounts).empty());
  // Without a console user the result is a single -1, while a user who owns no such process gets
  // an empty list. Callers have to tell the two apart.
  EXPECT_EQ(processIDsForName(table_, name, FakeConsoleUser(), accounts), std::vector<pid_t>{-1});
}

TEST_F(ProcessLookupTest, KillAllEndsOnlyProcessesOfThatExecutable) {
  test::TempRoot root;
  const std::string name = uniqueName("tskill");
  ProbeProgram probe(root, name);
  ProbeProgram bystander(root, uniqueName("tsstay"));
  pid_t child = probe.start();
  pid_t other = bystander.start();
  ASSERT_GT(child, 0);
  ASSERT_GT(other, 0);

  EXPECT_EQ(killAllProcessesWithName(table_, name), 1);
  int status = 0;
  // The test is the parent, so the killed child stays a zombie until it is reaped here, and its
  // status shows which signal ended it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // With WNOHANG, waitpid returns 0 for a child that has not changed state.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // still running
}

TEST_F(ProcessLookupTest, LockFileIsExclusiveUntilCleanedUp) {
  test::TempRoot root;
  const std::string path = root.at("child.lock");
  struct flock lock1 {}, lock2 {};
  int fd1 = -1, fd2 = -1;
  ASSERT_EQ(ChildLockfile(path.c_str(), &lock1, &fd1), 1);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Classic POSIX record locks do not conflict within one process, so a change to them alone would
  // let this second call succeed.
  EXPECT_EQ(ChildLockfile(path.c_str(), &lock2, &fd2), 0);
  EXPECT_EQ(fd2, -1);
  EXPECT_EQ(cleanuplockfiles(&lock1, &fd1), 1);
  EXPECT_EQ(fd1, -1);
  // The first cleanup set the descriptor to -1, so a repeated one returns -1. The path can be
  // locked anew afterwards.
  EXPECT_EQ(cleanuplockfiles(&lock1, &fd1), -1);
  ASSERT_EQ(ChildLockfile(path.c_str(), &lock2, &fd2), 1);
  EXPECT_EQ(cleanuplockfiles(&lock2, &fd2), 1);
}

}  // namespace
}  // namespace tarsel
