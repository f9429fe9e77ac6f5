/*
 * Starts a real child process and checks that the process table finds it with its ids and names,
 * lists it, and loses it once it has ended; pids that cannot exist and a missing proc folder give
 * nothing. The child is a copy of cat that blocks on a pipe, so it lives until the test stops it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/processes/RealProcessTable.h"
#include "tests/support/TempRoot.h"

extern char** environ;

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// A child that waits on its standard input, under a name of our own.
class Child {
 public:
  explicit Child(const std::string& program) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    // Without this the child would hold a write end of its own pipe, and closing the parent's end
    // would never bring it to end of file.
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // A failed spawn leaves the pid unspecified, so it is set back to 0; stop() then neither
    // signals nor waits for a process that is not ours.
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    writeEnd_ = fds[1];
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    // Resetting the descriptor here and the pid below lets stop() run twice, as it does when a
    // test calls it before the destructor.
    if (writeEnd_ >= 0) ::close(writeEnd_), writeEnd_ = -1;  // EOF ends the child
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // The child must be reaped, not just killed: a zombie keeps its entry in /proc, and the
      // lookup after stop() expects it gone.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

 private:
  pid_t pid_ = 0;
  int writeEnd_ = -1;
};

TEST(RealProcessTableTest, FindsASpawnedChildByPidWithItsExecutable) {
  test::TempRoot root;
  const std::string program = root.at("/opt/tarsel/tarsel-probe-child");
  fs::copy_file("/bin/cat", program);
  fs::permissions(program, fs::perms::owner_all);
  Child child(program);
  ASSERT_GT(child.pid(), 0);

  RealProcessTable table;
  auto info = table.info(child.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, child.pid());
  EXPECT_EQ(info->parentPid, ::getpid());
  EXPECT_EQ(info->uid, ::getuid());
  EXPECT_EQ(info->executablePath, program);
  // The full 18 characters, longer than the kernel's own short name can hold, so they have to come
  // from somewhere else, such as the executable's path.
  EXPECT_EQ(info->name, "tarsel-probe-chi" "ld");
  EXPECT_EQ(info->commandName, "tarsel-probe-ch");  // the kernel keeps 15 bytes

  const auto all = table.processes();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pid == child.pid(); }));
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pid == ::getpid(); }));

  const pid_t gone = child.pid();
  child.stop();
  EXPECT_FALSE(table.info(gone));
}

TEST(RealProcessTableTest, RefusesPidsThatCannotExist) {
  RealProcessTable table;
  EXPECT_FALSE(table.info(0));
  EXPECT_FALSE(table.info(-5));
  EXPECT_FALSE(RealProcessTable("/no/such/proc").info(::getpid()));
  EXPECT_TRUE(RealProcessTable("/no/such/proc").processes().empty());
}

}  // namespace
}  // namespace tarsel
