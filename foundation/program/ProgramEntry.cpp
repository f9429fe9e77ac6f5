#include "foundation/program/ProgramEntry.h"

#include <unistd.h>

#include <mutex>

namespace tarsel {

namespace {

std::mutex gStartMu;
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
                                                      const LastConsoleUserName& lastConsoleUserName) {
  if (auto name = consoleUser.currentConsoleUser(); name && !name->empty()) return name;
  if (!lastConsoleUserName) return std::nullopt;
  return lastConsoleUserName();
}

std::string waitForConsoleUser(const ConsoleUser& consoleUser, const LastConsoleUserName& lastConsoleUserName,
                               Clock& clock) {
  for (;;) {
    if (auto name = CopyCurrentConsoleUsername(consoleUser, lastConsoleUserName); name && !name->empty())
      return *name;
    clock.sleepFor(kConsoleUserRetry);
  }
}

int daemonMain(int argc, char** argv, const DaemonEntrySeams& seams) {
  if (!checkForRoot()) return 0;
  waitForConsoleUser(seams.consoleUser, seams.lastConsoleUserName, seams.clock);
  DaemonApplicationStart start;
  {
    std::lock_guard<std::mutex> g(gStartMu);
    start = startSlot();
  }
  return start ? start(argc, argv) : 0;
}

}  // namespace tarsel
