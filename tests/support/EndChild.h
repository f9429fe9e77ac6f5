#pragma once
// Ends a helper process a test started (a stub server, a proxy): SIGTERM, a
// bounded wait for it to go, then SIGKILL.
//
// The SIGTERM is repeated while waiting: a server whose handler only sets a
// "quit" flag that its loop checks before a poll without time-out loses a
// signal that lands between the check and the poll, and then waits for a
// connection that never comes. A second signal wakes that poll. A helper that
// still does not go costs the run the grace time and a line on stderr, never
// a hang.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <string>

#include "tests/support/Eventually.h"

namespace tarsel::test {

// True when the process ended on SIGTERM within `grace`; false when it had to be killed.
inline bool endChild(pid_t pid, const std::string& name, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  if (pid <= 0) return true;
  kill(pid, SIGTERM);
  auto nextSignal = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  const bool ended = eventually(
      [&] {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || r < 0) return true;  // reaped, or not ours to wait for any more
        if (std::chrono::steady_clock::now() >= nextSignal) {
          kill(pid, SIGTERM);
          nextSignal = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        }
        return false;
      },
      grace);
  if (ended) return true;
  std::cerr << name << " (pid " << pid << ") did not end within " << grace.count() << " ms of SIGTERM; killed\n";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

}  // namespace tarsel::test
