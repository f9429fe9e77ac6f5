// TarselDaemon: the root backup daemon. The entry sequence lives in
// foundation/program and the application in daemon/core so that both can be
// tested; this file only wires the seams.
#include "daemon/core/DaemonApplication.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "foundation/program/ProgramEntry.h"
#include "foundation/runtime/Clock.h"
#include "foundation/utils/MVUtility.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"
#include "platform/mounts/RealMountTable.h"

int main(int argc, char** argv) {
  tarsel::RealAccounts accounts;
  tarsel::RealConsoleUser consoleUser(accounts);
  tarsel::LastConsoleUserName lastConsoleUser = []() -> std::optional<std::string> {
    return tarsel::MVUtility::lastConsoleUserName();
  };
  tarsel::setDaemonApplicationStart([&accounts, &consoleUser](int, char**) {
    // The layers above the daemon core register their services here as they
    // are built; the start-up reports each one it has to skip.
    tarsel::DaemonServices services;
    tarsel::TarselCoreOperations::Seams core;
    core.accounts = std::shared_ptr<const tarsel::Accounts>(&accounts, [](const tarsel::Accounts*) {});
    core.consoleUser = std::shared_ptr<const tarsel::ConsoleUser>(&consoleUser, [](const tarsel::ConsoleUser*) {});
    core.mounts = std::make_shared<tarsel::RealMountTable>();
    services.coreOperations = std::make_shared<tarsel::TarselCoreOperations>(std::move(core));
    return tarsel::runDaemonApplication(std::move(services));
  });
  tarsel::DaemonEntrySeams seams{consoleUser, lastConsoleUser, tarsel::Clock::system()};
  return tarsel::daemonMain(argc, argv, seams);
}
