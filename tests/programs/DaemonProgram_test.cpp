// The built TarselDaemon program, run for real in a temporary root.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

std::set<std::string> listing(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
  return out;
}

// Runs the daemon as `uid` (when set) and returns its wait status; kills it
// when it has not ended after a generous guard time. A daemon that goes on
// past its start waits for ever, so the guard tells "ended" from "went on"
// however slowly a loaded machine starts the program.
int runDaemon(std::optional<uid_t> uid, gid_t gid) {
  const std::string program = test::buildDir() + "/TarselDaemon";
  pid_t pid = fork();
  if (pid == 0) {
    if (uid) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*uid) != 0) _exit(120);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    _exit(121);
  }
  int status = 0;
  if (!test::eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; }, std::chrono::seconds(120))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "TarselDaemon did not end";
    return -1;
  }
  return status;
}

TEST(DaemonProgram, AnOrdinaryUserMakesItExitZeroAtOnceWithoutTouchingAFile) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  test::TempRoot root;
  root.addUser("alice", 1000);
  // No console user: a daemon that went on would wait here for ever.
  const auto before = listing(root.path());
  // runDaemon's guard fails the test if the daemon waits instead of exiting;
  // how fast a sanitizer build starts on a loaded machine is not measured here.
  int status = runDaemon(nobody->pw_uid, nobody->pw_gid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(listing(root.path()), before);
}

TEST(DaemonProgram, AsRootItPublishesItsPortAndAnswersAMonitorUntilStopped) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  test::TempRoot root;
  root.addUser("alice", 1000);
  root.setConsoleUser("alice");
  fs::create_directories(root.at("var/lib/tarsel/logs"));
  const std::string program = test::buildDir() + "/TarselDaemon";
  pid_t pid = fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    _exit(121);
  }
  const std::string portFile = root.at("run/tarsel/TCPPort.plist");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(portFile); }, std::chrono::seconds(120))) << "no port file";
  // The monitor's side: the port from the file, a frame out, a frame back.
  const std::string client = test::buildDir() + "/tools/socket-client/tarsel-socket-client";
  const std::string command = client + " --port-file " + portFile +
                              " --send '{\"type\":\"PingFromMonitor\",\"data\":{\"profileName\":\"alice\","
                              "\"tarselUserName\":\"a@example.com\"}}' --wait-for ResetProfileUser --timeout 10";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[512] = {};
  const bool got = fgets(line, sizeof line, out) != nullptr;
  const int clientStatus = pclose(out);
  EXPECT_TRUE(got);
  EXPECT_EQ(std::string(line), "{\"data\":{\"alice\":\"a@example.com\"},\"type\":\"ResetProfileUser\"}\n");
  EXPECT_EQ(clientStatus, 0);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace tarsel
