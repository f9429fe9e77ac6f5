/*
 * Runs the socket client tool as another user and collects what it prints. The overloads funnel
 * into the one that takes a list of messages, which forks, switches user, executes the tool and
 * reads its output to the end. The tool's exit status then decides the result: 0 gives the frames,
 * another status gives nullopt.
 */
#include "tests/support/SocketClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/TempRoot.h"

namespace tarsel::test {

std::optional<std::string> socketClientFrames(uid_t uid, std::uint16_t port, const std::string& message,
                                              const std::string& answer, const std::string& timeoutSeconds) {
  return socketClientFrames(uid, port, std::vector<std::string>{message}, answer, std::nullopt, timeoutSeconds);
}

std::optional<std::string> socketClientFrames(uid_t uid, std::uint16_t port, const std::vector<std::string>& messages,
                                              const std::string& answer, const std::optional<std::string>& state,
                                              const std::string& timeoutSeconds) {
  const std::string program = buildDir() + "/tools/socket-client/tarsel-socket-client";
  std::vector<std::string> words = {program, "--port", std::to_string(port)};
  for (const auto& m : messages) words.insert(words.end(), {"--send", m});
  words.insert(words.end(), {"--wait-for", answer, "--timeout", timeoutSeconds});
  if (state) words.insert(words.end(), {"--wait-for-state", *state});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close on exec, but the copy that dup2 puts on descriptor 1 does not, so the tool
  // keeps just its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // The group changes first, because after setuid the process no longer has the right to change
    // it. The uid's number serves as the group id too.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(120);
    ::dup2(out[1], 1);
    ::execv(program.c_str(), argv.data());
    _exit(121);
  }
  ::close(out[1]);
  std::string frames;
  char buffer[4096];
  // Reads to end of file before waitpid; waiting first could hang on a client blocked by a full
  // pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    frames.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // 120 and 121 are the child's own codes for a failed user switch and a failed exec. These, or
  // death by a signal, fail the test; a lower non-zero status just means nullopt.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 120) << "client could not run: " << status;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return std::nullopt;
  return frames;
}

bool socketClientGetsAnswer(uid_t uid, std::uint16_t port, const std::string& message, const std::string& answer,
                            const std::string& timeoutSeconds) {
  return socketClientFrames(uid, port, message, answer, timeoutSeconds).has_value();
}

}  // namespace tarsel::test
