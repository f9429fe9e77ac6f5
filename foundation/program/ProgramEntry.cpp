/*
 * Holds the daemon's start sequence: check the real user id, poll until a console user is known,
 * then call the registered start function. That function sits in a slot guarded by a mutex and
 * must be registered before daemonMain reads it.
 */
#include "foundation/program/ProgramEntry.h"

#include <unistd.h>

#include <mutex>

namespace tarsel {

namespace {

std::mutex gStartMu;
// A function-local static is built on first use, so registration works even from another file's
// static initialiser.
DaemonApplicationStart& startSlot() {
  static DaemonApplicationStart start;
  return start;
}

constexpr auto kConsoleUserRetry = std::chrono::seconds(5);

}  // namespace

void setDaemonApplicationStart(DaemonApplicationStart start) {
  std::lock_guard<std::mutex> g(gStartMu);
  startSlot() = std::move(start);
}

bool checkForRoot() { return getuid() == 0; }

std::optional<std::string> CopyCurrentConsoleUsername(const ConsoleUser& consoleUser,
                                                      const LoginHistoryService* loginHistory) {
  // An empty name counts as nobody and falls through to the history.
  if (auto name = consoleUser.currentConsoleUser(); name && !name->empty()) return name;
  if (!loginHistory) return std::nullopt;
  return loginHistory->lastConsoleUserName();
}

std::string waitForConsoleUser(const ConsoleUser& consoleUser, const LoginHistoryService* loginHistory,
                               Clock& clock) {
  for (;;) {
    if (auto name = CopyCurrentConsoleUsername(consoleUser, loginHistory); name && !name->empty())
      return *name;
    clock.sleepFor(kConsoleUserRetry);
  }
}

int daemonMain(int argc, char** argv, const DaemonEntryServices& services) {
  if (!checkForRoot()) return 0;
  waitForConsoleUser(services.consoleUser, services.loginHistory, services.clock);
  DaemonApplicationStart start;
  {
    // Copied out so that the lock is not held while the application runs.
    std::lock_guard<std::mutex> g(gStartMu);
    start = startSlot();
  }
  return start ? start(argc, argv) : 0;
}

}  // namespace tarsel
