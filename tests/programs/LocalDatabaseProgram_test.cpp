// The built TarselDaemon in a sandbox root with its local-database layer: the
// start-up skips no local-database step, and leftover pending files of an
// earlier run are gone once it is up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, so the caller can poll a log before it
// exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LocalDatabaseProgram, StartUpSkipsNoLocalDatabaseStepAndRemovesLeftoverPendingFiles) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  test::TempRoot root;
  root.addUser("alice", 1000, 1000);
  root.setConsoleUser("alice");
  fs::create_directories(root.at("var/lib/tarsel/logs"));
  // Written before the fork, so the leftover is already in place when the daemon starts.
  root.writeFile("var/lib/tarsel/users/a@x.com/LDB/2026-12-13 10:00:00.000 +0000.mvt.progress", "half written");

  const std::string program = test::buildDir() + "/TarselDaemon";
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    // Reached only if execv fails; without it the child would carry on as a second copy of the
    // test.
    _exit(121);
  }
  // Kills and reaps the daemon on every return from the test, including a failed ASSERT. Declared
  // after root, so it is destroyed first and the daemon is gone before root's destructor runs.
  struct EndDaemon {
    pid_t pid;
    ~EndDaemon() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } end{daemon};
  const std::string trace = root.at("var/lib/tarsel/logs/DaemonTrace.log");
  ASSERT_TRUE(test::eventually([&] { return readAll(trace).find("End of awakeFromNib") != std::string::npos; },
                               std::chrono::seconds(30)))
      << readAll(trace);
  // Read again once the marker is there: the absence checks below would pass trivially on an empty
  // or half-written trace.
  const std::string text = readAll(trace);
  EXPECT_EQ(text.find("local file database"), std::string::npos) << text;
  EXPECT_EQ(text.find("dbManager requested"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(root.at("var/lib/tarsel/users/a@x.com/LDB/2026-12-13 10:00:00.000 +0000.mvt.progress")));
}

}  // namespace
}  // namespace tarsel
