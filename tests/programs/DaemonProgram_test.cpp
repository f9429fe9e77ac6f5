// The built TarselDaemon program, run for real in a temporary root.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// A daemon killed during an upload leaves the folder it lent to the user;
// the next start removes it, through whatever the user put in it, and
// nothing else: no link is followed, the lent folders' parent reached
// through a link is left alone.
TEST(DaemonProgram, StartUpRemovesTheLentUploadFoldersOfAKilledRunAndNothingElse) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  for (const bool parentIsALink : {false, true}) {
    SCOPED_TRACE(parentIsALink ? "the parent is a link" : "the parent is root's folder");
    test::TempRoot root;
    root.addUser("alice", 1000, 1000);
    root.setConsoleUser("alice");
    fs::create_directories(root.at("var/lib/tarsel/logs"));
    // What the links point at: root's, and must stay whole.
    root.writeFile("var/lib/tarsel/precious/keep.txt", "precious");
    root.writeFile("etc/precious.conf", "conf");
    const std::string parent = root.at("var/lib/tarsel/LentUploads");
    const std::string real = parentIsALink ? root.at("var/lib/tarsel/elsewhere") : parent;
    fs::create_directories(real);
    ::chmod(real.c_str(), 0711);
    if (parentIsALink) fs::create_directory_symlink(real, parent);
    // alice's folder of the killed upload, with her links in it.
    const std::string lent = real + "/upA1b2C3";
    fs::create_directories(lent + "/files/Users/alice");
    std::ofstream(lent + "/files/Users/alice/report.txt") << "copy";
    std::ofstream(lent + "/key") << "key";
    fs::create_directory_symlink(root.at("var/lib/tarsel/precious"), lent + "/files/escape");
    fs::create_symlink(root.at("etc/precious.conf"), lent + "/conf");
    for (const auto& e : fs::recursive_directory_iterator(lent))
      ASSERT_EQ(::lchown(e.path().c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chown(lent.c_str(), 1000, 1000), 0);
    // A link in a lent folder's place, and what is not a lent folder.
    fs::create_directory_symlink(root.at("var/lib/tarsel/precious"), real + "/upZZZZZZ");
    std::ofstream(real + "/notes.txt") << "not lent";
    fs::create_directories(real + "/upload-archive");

    const std::string program = test::buildDir() + "/TarselDaemon";
    pid_t pid = fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(121);
    }
    // The port opens after the start-up's clearing of the previous run.
    const bool started = test::eventually([&] { return fs::exists(root.at("run/tarsel/TCPPort.plist")); },
                                          std::chrono::seconds(120));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << "no port file";

    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(lent, ec)), parentIsALink) << "the lent folder";
    EXPECT_EQ(fs::exists(fs::symlink_status(real + "/upZZZZZZ", ec)), parentIsALink) << "the link in its place";
    EXPECT_EQ(root.readFile("var/lib/tarsel/precious/keep.txt"), "precious");
    EXPECT_EQ(root.readFile("etc/precious.conf"), "conf");
    EXPECT_EQ(root.readFile(real.substr(root.path().size()) + "/notes.txt"), "not lent");
    EXPECT_TRUE(fs::is_directory(real + "/upload-archive"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(real, ec)));
  }
}

}  // namespace
}  // namespace tarsel
