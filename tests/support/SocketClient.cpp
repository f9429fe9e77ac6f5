#include "tests/support/SocketClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/TempRoot.h"

namespace tarsel::test {

bool socketClientGetsAnswer(uid_t uid, std::uint16_t port, const std::string& message, const std::string& answer,
                            const std::string& timeoutSeconds) {
  const std::string program = buildDir() + "/tools/socket-client/tarsel-socket-client";
  std::vector<std::string> words = {program,   "--port", std::to_string(port), "--send",        message,
                                    "--wait-for", answer, "--timeout",          timeoutSeconds};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(120);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(program.c_str(), argv.data());
    _exit(121);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 120) << "client could not run: " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tarsel::test
