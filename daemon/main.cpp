// TarselDaemon: the root backup daemon. The entry sequence lives in
// foundation/program so that it can be tested; this file only wires the seams.
#include "foundation/program/ProgramEntry.h"
#include "foundation/runtime/Clock.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"

int main(int argc, char** argv) {
  tarsel::RealAccounts accounts;
  tarsel::RealConsoleUser consoleUser(accounts);
  // The login-history fallback of the console-user lookup is wired in with
  // the system utilities; until then only the console seam answers.
  tarsel::DaemonEntrySeams seams{consoleUser, {}, tarsel::Clock::system()};
  return tarsel::daemonMain(argc, argv, seams);
}
