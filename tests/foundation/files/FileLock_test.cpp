/*
 * Takes locks through a sibling file named after the data file with ".lock" added, and checks who
 * is let in and who is kept out. Holders compete inside one process, across a fork and against a
 * virtual clock, with lock, tryLock and lockWithTimeout all working on the same lock path. A lock
 * lives as long as the object that owns it, so several tests depend on scope, moves and
 * temporaries to release it. The last tests put something other than a regular file at the lock
 * path, or leave out its folder, and expect an error.
 */
#include "foundation/files/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "foundation/runtime/VirtualClock.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ClockDriver.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, LocksASiblingLockFileAndExcludesASecondHolder) {
  test::TempRoot root;
  const std::string file = root.at("/var/lib/tarsel/schedules.plist");
  auto first = FileLock::lock(file);
  ASSERT_TRUE(first) << first.status().message();
  EXPECT_EQ(first->lockPath(), file + ".lock");
  EXPECT_TRUE(root.exists("/var/lib/tarsel/schedules.plist.lock"));
  EXPECT_FALSE(root.exists("/var/lib/tarsel/schedules.plist"));  // the data file is not touched

  // Both holders are in this process, so the lock must conflict between two separate opens and not
  // merely between processes.
  auto second = FileLock::tryLock(file);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.status().errorNumber(), EWOULDBLOCK);

  first->unlock();
  EXPECT_FALSE(first->isLocked());
  // The lock taken here belongs to a temporary, so it is released again at the end of the
  // statement.
  EXPECT_TRUE(FileLock::tryLock(file));
}

TEST(FileLock, SharedHoldersCoexistAndKeepAWriterOut) {
  test::TempRoot root;
  const std::string file = root.at("/tmp/shared");
  auto r1 = FileLock::tryLock(file, FileLock::Mode::Shared);
  auto r2 = FileLock::tryLock(file, FileLock::Mode::Shared);
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(FileLock::tryLock(file, FileLock::Mode::Exclusive));
}

TEST(FileLock, ReleasedWhenTheHolderIsDestroyedOrMovedFrom) {
  test::TempRoot root;
  const std::string file = root.at("/tmp/f");
  {
    auto held = FileLock::lock(file);
    ASSERT_TRUE(held);
    // The move hands the lock over while held stays in scope, so line by line the lock must remain
    // taken until the block ends and moved is destroyed.
    FileLock moved = std::move(held).value();
    EXPECT_TRUE(moved.isLocked());
    EXPECT_FALSE(FileLock::tryLock(file));
  }
  EXPECT_TRUE(FileLock::tryLock(file));
}

TEST(FileLock, ExcludesAnotherProcessUntilItLetsGo) {
  test::TempRoot root;
  const std::string file = root.at("/tmp/schedules");
  // Worked out before the fork, so the child only has to pass a ready string to open.
  const std::string lockPath = FileLock::lockPathFor(file);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls in the child.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
    // Each failing step has its own exit code, 2 to 4, and the parent accepts only 0.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(2);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) _exit(3);
    if (::read(release[0], &c, 1) < 0) _exit(4);
    _exit(0);
  }
  char c;
  // Waits for the child's byte, which is sent after flock succeeds, so the attempt below cannot
  // run before the lock is held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto attempt = FileLock::tryLock(file);
  EXPECT_FALSE(attempt);

  // The byte lets the child exit, which closes its descriptor and drops the lock. The short delay
  // gives the main thread time to be waiting in lock, but the outcome is the same if it arrives
  // later.
  std::thread letGo([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::write(release[1], "x", 1), 1);
  });
  auto waited = FileLock::lock(file);  // blocks until the child exits
  EXPECT_TRUE(waited);
  letGo.join();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(FileLock, LockWithTimeoutGivesUpInVirtualTime) {
  test::TempRoot root;
  const std::string file = root.at("/tmp/busy");
  auto holder = FileLock::lock(file);
  ASSERT_TRUE(holder);
  VirtualClock clock(VirtualClock::defaultStart());
  const auto realStart = std::chrono::steady_clock::now();
  auto attempt = test::driven(clock, [&] { return FileLock::lockWithTimeout(file, clock, 30s); });
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.status().errorNumber(), ETIMEDOUT);
  EXPECT_GE(clock.uptime(), Clock::Duration(30s));
  // Not 30 s of real waiting (however loaded the machine).
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 20s);

  holder->unlock();
  EXPECT_TRUE(test::driven(clock, [&] { return FileLock::lockWithTimeout(file, clock, 30s); }));
}

TEST(FileLock, RefusesASymbolicLinkInPlaceOfTheLockFile) {
  test::TempRoot root;
  root.writeFile("/tmp/victim", "precious");
  const std::string file = root.at("/tmp/data");
  std::filesystem::create_symlink(root.at("/tmp/victim"), FileLock::lockPathFor(file));
  auto r = FileLock::lock(file);
  EXPECT_FALSE(r);
  EXPECT_EQ(root.readFile("/tmp/victim"), "precious");
}

TEST(FileLock, RefusesAFifoInPlaceOfTheLockFileWithoutBlocking) {
  // A user who can write the folder plants a FIFO where the lock file goes:
  // root neither waits on it nor takes it for a lock.
  test::TempRoot root;
  const std::string file = root.at("/tmp/state");
  ASSERT_EQ(::mkfifo(FileLock::lockPathFor(file).c_str(), 0444), 0);
  // An ASSERT returns only from this lambda, so the remaining lock variants are still tried after
  // one fails. EINVAL tells a wrong kind of file apart from a busy lock, which gives EWOULDBLOCK.
  const auto refused = [](const Result<FileLock>& attempt) {
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.status().errorNumber(), EINVAL);
    EXPECT_NE(attempt.status().message().find("no regular file"), std::string::npos);
  };
  refused(FileLock::lock(file));
  refused(FileLock::tryLock(file));
  refused(FileLock::tryLock(file, FileLock::Mode::Shared));
}

TEST(FileLock, FailsWhenTheFolderIsMissing) {
  test::TempRoot root;
  // Locking does not create parent folders; the ENOENT of the failed open reaches the caller.
  auto r = FileLock::lock(root.at("/no/such/folder/file"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.status().errorNumber(), ENOENT);
}

}  // namespace
}  // namespace tarsel
