#pragma once
// Ends a helper process a test started (a stub server, a proxy): SIGTERM, a
// bounded wait for it to go, then SIGKILL. A helper that misses or ignores the
// polite signal costs the run a few seconds and a line on stderr, never a hang.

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
  const bool ended = eventually(
      [&] {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        return r == pid || r < 0;  // reaped, or not ours to wait for any more
      },
      grace);
  if (ended) return true;
  std::cerr << name << " (pid " << pid << ") did not end within " << grace.count() << " ms of SIGTERM; killed\n";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

}  // namespace tarsel::test
