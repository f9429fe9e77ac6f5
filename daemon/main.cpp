// TarselDaemon: the root backup daemon. The entry sequence lives in
// foundation/program and the application in daemon/core so that both can be
// tested; this file only wires the seams.
#include "daemon/core/DaemonApplication.h"
#include "daemon/core/DaemonCoreServices.h"
#include "foundation/program/ProgramEntry.h"
#include "foundation/runtime/Clock.h"
#include "foundation/utils/MVUtility.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"

int main(int argc, char** argv) {
  tarsel::RealAccounts accounts;
  tarsel::RealConsoleUser consoleUser(accounts);
  tarsel::LastConsoleUserName lastConsoleUser = []() -> std::optional<std::string> {
    return tarsel::MVUtility::lastConsoleUserName();
  };
  tarsel::setDaemonApplicationStart([](int, char**) {
    // The layers above the daemon core register their services here as they
    // are built; until then the start-up reports each one it has to skip.
    tarsel::DaemonServices services;
    // The daemon core's own services; kept here for the life of the program.
    static tarsel::DaemonCoreServiceSet core =
        tarsel::addDaemonCoreServices(services, std::make_shared<tarsel::RealAccounts>());
    return tarsel::runDaemonApplication(std::move(services));
  });
  tarsel::DaemonEntrySeams seams{consoleUser, lastConsoleUser, tarsel::Clock::system()};
  return tarsel::daemonMain(argc, argv, seams);
}
