// The built TarselDaemon running a core operation for real: a daemon killed
// while the operation runs leaves its job in the current-jobs file, and the
// next start writes it to the trace as interrupted and removes the file.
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
using test::eventually;

// Returns as soon as the fork is done, not when the daemon is ready, so callers poll for the port
// file before they use it. The child leaves with _exit(121) if execv fails, so it never runs on
// into the test's own code. The caller has to kill and reap the pid.
pid_t startDaemon() {
  const std::string program = test::buildDir() + "/TarselDaemon";
  pid_t pid = fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    _exit(121);
  }
  return pid;
}

// A file that can't be opened gives an empty string, so a poll may call this before the daemon has
// created the file.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CoreOperationProgram, ADaemonKilledDuringAnOperationLeavesAJobTheNextStartLogsAsInterrupted) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  test::TempRoot root;
  root.addUser("alice", 1000);
  root.setConsoleUser("alice");
  fs::create_directories(root.at("var/lib/tarsel/logs"));
  const std::string portFile = root.at("run/tarsel/TCPPort.plist");
  const std::string jobsFile = root.at("var/lib/tarsel/CurrentJobs.plist");

  pid_t pid = startDaemon();
  ASSERT_TRUE(eventually([&] { return fs::exists(portFile); }, std::chrono::seconds(30))) << "no port file";
  const std::string client = test::buildDir() + "/tools/socket-client/tarsel-socket-client";
  // The command goes through popen's shell: the single quotes keep each JSON frame one argument
  // with its double quotes intact.
  const std::string command =
      client + " --port-file " + portFile +
      " --send '{\"type\":\"PingFromMonitor\",\"data\":{\"profileName\":\"alice\",\"tarselUserName\":\"a@x.com\"}}'"
      " --send '{\"type\":\"clientCoreOperation\",\"data\":{\"userName\":\"a@x.com\",\"profileName\":\"alice\","
      "\"operationType\":0,\"operationDetailedType\":0,\"operationStartType\":1,\"actionType\":0}}'"
      " --wait-for operationProgress --timeout 10";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buffer[4096] = {};
  std::string progressLine;
  // Reads until the client closes its output and keeps the last matching line; with no match
  // progressLine stays empty and the check below fails.
  while (fgets(buffer, sizeof buffer, out) != nullptr)
    if (std::string(buffer).find("operationProgress") != std::string::npos) progressLine = buffer;
  pclose(out);
  EXPECT_NE(progressLine.find("\"progressType\":0"), std::string::npos) << progressLine;
  // The job is on record while the operation runs; the daemon dies mid-way.
  EXPECT_NE(readAll(jobsFile).find("a@x.com"), std::string::npos);
  // SIGKILL can't be caught, so the daemon gets no chance to tidy its jobs file.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(fs::exists(jobsFile));

  // The killed daemon's port file would satisfy the next wait at once, before the second daemon is
  // up.
  fs::remove(portFile);
  pid = startDaemon();
  ASSERT_TRUE(eventually([&] { return fs::exists(portFile); }, std::chrono::seconds(30)));
  const std::string trace = root.at("var/lib/tarsel/logs/InteractiveTrace.log");
  EXPECT_TRUE(eventually([&] {
    return readAll(trace).find("------Daemon quit during operation in progress : ") != std::string::npos;
  }, std::chrono::seconds(10)));
  EXPECT_NE(readAll(trace).find("\"profileName\": \"alice\""), std::string::npos) << readAll(trace);
  // Checked once, without polling: the file must be gone by the time the trace line has been seen.
  EXPECT_FALSE(fs::exists(jobsFile));
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace tarsel
