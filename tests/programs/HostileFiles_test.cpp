// The built TarselDaemon facing files that a local user planted: a plist with
// NUL in a string in his own home, and the argument files an engine run killed
// in the middle left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/values/Plist.h"
#include "tests/support/Eventually.h"
#include "tests/support/SocketClient.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

bool clientGets(uid_t uid, int port, const std::string& message, const std::string& answer,
                const char* timeout = "5") {
  return test::socketClientGetsAnswer(uid, static_cast<std::uint16_t>(port), message, answer, timeout);
}

TEST(HostileFiles, ANulInAHomePlistNeitherStopsStartUpNorTheDaemonAndOldArgumentFilesGo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  test::TempRoot root;
  root.addUser("alice", 1000, 1000);
  root.addUser("bob", 1001, 1001);
  root.setConsoleUser("bob");
  fs::create_directories(root.at("var/lib/tarsel/logs"));
  const std::string nul =
      std::string("<plist version=\"1.0\"><dict><key>TarselUsername</key><string>a") + '\0' +
      "b</string></dict></plist>";
  root.writeFile("home/bob/.local/share/tarsel/LastUserLoginDetails.plist", nul);
  root.writeFile("home/bob/.local/share/tarsel/x@example.com/LoginDetails.plist", nul);
  // What a run killed in the middle left: its secrets.
  root.writeFile("run/tarsel/engine-arguments/run-Ab12Cd/arguments", "--password-file=c2VjcmV0\n--pvt-key=a2V5\n");

  const std::string program = test::buildDir() + "/TarselDaemon";
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    _exit(121);
  }
  struct EndDaemon {
    pid_t pid;
    ~EndDaemon() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } end{daemon};
  const std::string portFile = root.at("run/tarsel/TCPPort.plist");
  int status = 0;
  // Until the port file is there, or the daemon has ended (none will come then).
  (void)test::eventually([&] { return fs::exists(portFile) || ::waitpid(daemon, &status, WNOHANG) != 0; },
                         std::chrono::seconds(30));
  ASSERT_TRUE(fs::exists(portFile)) << "start-up did not reach the socket; wait status " << status;
  EXPECT_FALSE(fs::exists(root.at("run/tarsel/engine-arguments/run-Ab12Cd")));
  const auto portPlist = readPlistFile(portFile);
  ASSERT_TRUE(portPlist.isOk());
  const int port = static_cast<int>(portPlist->integerFor("port"));

  // Bob names an account; the daemon looks the claim up and must not fall
  // over his file.
  clientGets(1001, port, R"({"type":"StopSync","data":{"tarselUserName":"x@example.com"}})", "none", "0.2");
  clientGets(1001, port,
             R"({"type":"NormalLogin","data":{"profileName":"bob","tarselUserName":"x@example.com"}})", "none", "0.2");
  EXPECT_TRUE(test::eventually([&] {
    return root.readFile("var/lib/tarsel/logs/DaemonTrace.log").find("Message NormalLogin refused") !=
           std::string::npos;
  }));
  EXPECT_TRUE(clientGets(0, port,
                         R"({"type":"PingFromMonitor","data":{"profileName":"alice","tarselUserName":"a@example.com"}})",
                         "ResetProfileUser"));
  EXPECT_EQ(::waitpid(daemon, &status, WNOHANG), 0) << "the daemon ended, wait status " << status;
}

}  // namespace
}  // namespace tarsel
