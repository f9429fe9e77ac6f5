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
//
// A helper watched with watchChild() is also killed when the test program
// dies at once: a sanitizer report ends the program without running a
// destructor, and a helper left running holds the test runner's output pipe
// (its stderr), so the run would wait for it until its time-out. The helper is
// unwatched only once it has exited and before it is reaped, so its pid
// cannot be another process's by then.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

// Set in a build with AddressSanitizer, by either compiler's own sign of it.
#if defined(__SANITIZE_ADDRESS__)
#define TARSEL_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARSEL_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(TARSEL_TEST_ADDRESS_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#endif

#include "tests/support/Eventually.h"

namespace tarsel::test {

namespace child_watch {
inline std::array<std::atomic<pid_t>, 64> watched{};
inline std::atomic<pid_t> watcher{0};  // the test program; not a child it forked (a death test)

// Only getpid() and kill(): it runs inside the sanitizer's death report.
inline void killWatched() {
  if (getpid() != watcher.load()) return;
  for (auto& slot : watched) {
    const pid_t pid = slot.load();
    if (pid > 0) kill(pid, SIGKILL);
  }
}
}  // namespace child_watch

inline void watchChild(pid_t pid) {
  if (pid <= 0) return;
#if defined(TARSEL_TEST_ADDRESS_SANITIZER)
  static std::once_flag once;
  std::call_once(once, [] { __sanitizer_set_death_callback(child_watch::killWatched); });
#endif
  // A forked test process (a death test) inherits its parent's list: those
  // are not its helpers, and its death must not kill them.
  const pid_t self = getpid();
  const pid_t before = child_watch::watcher.exchange(self);
  if (before != 0 && before != self)
    for (auto& slot : child_watch::watched) slot = 0;
  for (auto& slot : child_watch::watched) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// Call only for a child that has exited and is not reaped yet (or never was watched).
inline void unwatchChild(pid_t pid) {
  for (auto& slot : child_watch::watched) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// Reaps `pid` if it has exited, unwatching it first; true when it is gone.
inline bool reapIfExited(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    unwatchChild(pid);
    return true;  // not ours to wait for any more
  }
  if (info.si_pid != pid) return false;
  unwatchChild(pid);
  waitpid(pid, nullptr, 0);
  return true;
}

// Kills `pid` at once and reaps it.
inline void killChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  while (!reapIfExited(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// True when the process ended on SIGTERM within `grace`; false when it had to be killed.
inline bool endChild(pid_t pid, const std::string& name, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  if (pid <= 0) return true;
  kill(pid, SIGTERM);
  auto nextSignal = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  const bool ended = eventually(
      [&] {
        if (reapIfExited(pid)) return true;
        if (std::chrono::steady_clock::now() >= nextSignal) {
          kill(pid, SIGTERM);
          nextSignal = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        }
        return false;
      },
      grace);
  if (ended) return true;
  std::cerr << name << " (pid " << pid << ") did not end within " << grace.count() << " ms of SIGTERM; killed\n";
  killChild(pid);
  return false;
}

}  // namespace tarsel::test
