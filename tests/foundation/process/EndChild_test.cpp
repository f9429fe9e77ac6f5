// The tests' own way of ending a helper process they started (stub server,
// proxy): it must come back whatever the helper does with SIGTERM.

#include "tests/support/EndChild.h"

#include <spawn.h>
#include <unistd.h>

#include <cstdint>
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

}  // namespace
}  // namespace tarsel::test
