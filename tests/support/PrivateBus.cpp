/*
 * Starts a dbus-daemon on a socket in a fresh temporary folder and learns its address through a
 * pipe. The constructor does not throw when a step fails: it returns early with the address empty,
 * and the destructor cleans up whatever was reached. So callers ask running() before they use the
 * address.
 */
#include "tests/support/PrivateBus.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

extern char** environ;

namespace tarsel::test {

PrivateBus::PrivateBus() {
  char folder[] = "/tmp/tarsel-bus-XXXXXX";
  if (!mkdtemp(folder)) return;
  folder_ = folder;
  int out[2];
  if (pipe(out) != 0) return;
  const std::string listen = "--address=unix:path=" + folder_ + "/bus";
  // The child inherits the pipe's write end under the same number, so the number can go on its
  // command line.
  const std::string printTo = "--print-address=" + std::to_string(out[1]);
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen, printTo};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this close our own copy would keep the pipe open, and a daemon that dies early would
  // not show as end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return;
  }
  pid_ = pid;
  // The daemon prints its address once it listens.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  char buffer[512];
  // The 10 seconds apply to each wait, not to the whole loop.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the daemon before its socket folder is removed.
    waitpid(pid_, nullptr, 0);
  }
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

}  // namespace tarsel::test
