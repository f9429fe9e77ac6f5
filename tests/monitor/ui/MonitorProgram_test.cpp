// The built TarselMonitor program: offscreen, with no tray host and no session
// bus, it starts, keeps running, and ends with status 0 on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(MonitorProgram, RunsWithoutTrayHostOrBusAndEndsZeroOnSigterm) {
  test::TempRoot root;
  root.addUser("alice", static_cast<unsigned>(::getuid()));
  root.writeFile("var/lib/tarsel/shared/.keep", "");
  // Alice's own state folder, as the daemon makes it; her monitor traces there.
  const std::string own = root.at("var/lib/tarsel/user-state/alice");
  std::filesystem::create_directories(own);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  const std::string tracePath = "var/lib/tarsel/user-state/alice/MonitorTrace.log";
  const std::string program = test::buildDir() + "/TarselMonitor";
  const std::string rootEnv = "TARSEL_ROOT=" + root.path();
  const std::string runtime = "XDG_RUNTIME_DIR=" + root.at("run/user-none");
  pid_t pid = fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(rootEnv.c_str()), const_cast<char*>("QT_QPA_PLATFORM=offscreen"),
                    const_cast<char*>(runtime.c_str()), const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"),
                    const_cast<char*>("HOME=/nonexistent"), nullptr};
    execve(program.c_str(), argv, envp);
    _exit(121);
  }
  // Let it come up; it must still be running (no tray host, no bus is no reason to end).
  auto traceHas = [&](const char* text) {
    return root.exists(tracePath) &&
           root.readFile(tracePath).find(text) != std::string::npos;
  };
  EXPECT_TRUE(test::eventually([&] { return traceHas("Exit of awakeFromNib"); }, std::chrono::seconds(60)));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "TarselMonitor ended by itself, status " << status;
  kill(pid, SIGTERM);
  pid_t done = 0;
  (void)test::eventually([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, std::chrono::seconds(20));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "TarselMonitor did not end on SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string trace = root.readFile(tracePath);
  EXPECT_NE(trace.find("no tray host"), std::string::npos) << trace;
  EXPECT_NE(trace.find("no session bus"), std::string::npos) << trace;
  struct stat st {};
  ASSERT_EQ(::stat(root.at(tracePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the user's alone";
  EXPECT_FALSE(root.exists("var/lib/tarsel/shared/MonitorTrace.log")) << "nothing in the folder users share";
}

}  // namespace
}  // namespace tarsel
