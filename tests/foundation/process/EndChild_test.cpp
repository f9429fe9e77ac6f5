// The tests' own way of ending a helper process they started (stub server,
// proxy): it must come back whatever the helper does with SIGTERM.

#include "tests/support/EndChild.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tarsel::test {
namespace {

pid_t spawnShell(const std::string& script) {
  std::vector<std::string> args = {"/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// The process's "SigIgn" or "SigCgt" mask as /proc shows it.
std::uint64_t signalMask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

constexpr std::uint64_t kTermBit = std::uint64_t{1} << (SIGTERM - 1);

TEST(EndChild, ComesBackWhetherTheHelperEndsMissesOrIgnoresSIGTERM) {
  struct Case {
    const char* name;
    const char* script;
    const char* readyMask;  // the mask that shows the script has set up its SIGTERM handling
    bool endsOnTerm;
  } cases[] = {
      {"ends on the first", "exec sleep 30", nullptr, true},
      // Takes the first SIGTERM without ending (as a lost signal would), ends on the next.
      {"misses the first", "trap 'trap - TERM' TERM; while :; do sleep 0.05; done", "SigCgt", true},
      {"ignores every one", "trap '' TERM; exec sleep 30", "SigIgn", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = spawnShell(c.script);
    ASSERT_GT(pid, 0);
    if (c.readyMask) {
      ASSERT_TRUE(eventually([&] { return (signalMask(pid, c.readyMask) & kTermBit) != 0; }));
    }
    EXPECT_EQ(endChild(pid, c.name, std::chrono::seconds(2)), c.endsOnTerm);
    EXPECT_EQ(kill(pid, 0), -1);  // gone and reaped
  }
}

// A process's state letter from /proc ('Z' for a zombie), or 0 when it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

#if defined(TARSEL_TEST_ADDRESS_SANITIZER)
int readFreed(const int* freed) {
  const volatile int* p = freed;
  return *p;
}
#endif

// The helper a test program watches dies with it when a sanitizer report ends
// the program at once, no destructor run: else it would hold the test
// runner's output pipe open.
TEST(EndChild, AWatchedHelperDiesWithTheProgramOnASanitizerReport) {
#if !defined(TARSEL_TEST_ADDRESS_SANITIZER)
  GTEST_SKIP() << "only the sanitizer build ends on a sanitizer report";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying program (run afresh for the death test) is the test program's child.
  const auto pidFileOf = [](pid_t testProgram) {
    return ::testing::TempDir() + "watched-helper-" + std::to_string(testProgram);
  };
  const std::string pidFile = pidFileOf(getpid());
  EXPECT_DEATH(
      {
        // The death test waits for the end of the dying program's pipes: they
        // stay with it, not with the helper.
        for (int fd = 3; fd < 1024; ++fd) {
          const int flags = fcntl(fd, F_GETFD);
          if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        const pid_t helper = spawnShell("exec sleep 30 >/dev/null 2>&1");
        watchChild(helper);
        std::ofstream(pidFileOf(getppid()), std::ios::trunc) << helper << "\n";
        int* freed = new int(1);
        delete freed;
        std::exit(readFreed(freed));
      },
      "heap-use-after-free");
  pid_t helper = 0;
  std::ifstream(pidFile) >> helper;
  std::remove(pidFile.c_str());
  ASSERT_GT(helper, 0);
  const bool gone = eventually([&] {
    const char state = processState(helper);
    return state == 0 || state == 'Z';
  });
  if (!gone) kill(helper, SIGKILL);  // the test's own helper, by its pid
  EXPECT_TRUE(gone);
#endif
}

}  // namespace
}  // namespace tarsel::test
